#include "pkg/http/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <exception>

#include "pkg/context/wait.h"
#include "pkg/io/io.h"
#include "pkg/strfmt/strfmt.h"

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0  // macOS: SO_NOSIGPIPE is set on accepted sockets instead
#endif

namespace http {

const errors::Error ErrServerClosed = errors::New("http: Server closed");
const errors::Error ErrBodyNotAllowed = errors::New("http: request method or response status code does not allow body");
const errors::Error ErrContentLength = errors::New("http: wrote more than the declared Content-Length");
const errors::Error ErrBodyReadAfterClose = errors::New("http: invalid Read on closed Body");

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace detail {

std::optional<std::string> Unescape(std::string_view s, bool plus_as_space) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace detail

namespace {

// Bodies up to this size are sent with a Content-Length when the handler does not flush.
constexpr size_t kBufferBeforeChunking = 32 * 1024;
// Unread request body the server reads away to keep the connection; more closes it.
constexpr uint64_t kMaxDrain = 256 * 1024;
constexpr uint32_t kHeaderLimit = 1 << 20;
// What the connection may hold of bytes the parser has not taken yet: a
// header or a chunk header that never ends fails here instead of growing.
constexpr size_t kReadLimit = kHeaderLimit + 64 * 1024;
// How long a closing connection keeps reading so the client sees the reply, not a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

// A connected socket as Beast's synchronous read stream.
class SocketStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}

  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      for (;;) {
        ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          ec.assign(errno, boost::system::system_category());
          return 0;
        }
        if (n == 0) ec = boost::asio::error::eof;
        return static_cast<size_t>(n);
      }
    }
    return 0;
  }

 private:
  int fd_;
};

// Writes every part, in order, with as few system calls as the kernel allows.
errors::Status SendAll(int fd, std::initializer_list<std::string_view> parts) {
  iovec iov[8];
  size_t n = 0;
  for (std::string_view p : parts)
    if (!p.empty() && n < std::size(iov)) iov[n++] = iovec{const_cast<char*>(p.data()), p.size()};
  size_t first = 0;
  while (first < n) {
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = n - first;
    ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(io::FromErrno("write", errno));
    }
    size_t left = static_cast<size_t>(sent);
    while (first < n && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (first < n) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return {};
}

std::string HTTPDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  }
  return true;
}

void AppendFields(std::string& out, const Header& h) {
  for (const auto& [k, v] : h.Fields()) {
    if (!ValidFieldName(k)) continue;
    out.append(k).append(": ");
    // A line break in a value would start a new header field.
    for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
    out.append("\r\n");
  }
}

std::string StatusLine(int code) {
  std::string_view text = StatusText(code);
  if (text.empty()) return strfmt::Sprintf("HTTP/1.1 %d status code %d\r\n", code, code);
  return strfmt::Sprintf("HTTP/1.1 %d %s\r\n", code, text);
}

bool BodyAllowedForStatus(int code) { return !((code >= 100 && code < 200) || code == 204 || code == 304); }

// Parses the request-target into path, escaped path, query and, for the
// absolute form, the host. False for a malformed target.
bool SplitTarget(std::string_view target, Request& r) {
  std::string_view rest = target;
  if (target == "*") {
    r.raw_path = r.path = "*";
    return true;
  }
  if (rest.empty()) return false;
  if (rest.front() != '/') {
    // Absolute form: scheme "://" authority path-and-query.
    size_t sep = rest.find("://");
    if (sep == std::string_view::npos || sep == 0) return false;
    for (size_t i = 0; i < sep; ++i) {
      char c = rest[i];
      bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
                (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
      if (!ok) return false;
    }
    rest = rest.substr(sep + 3);
    size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    r.host = std::string(authority);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  size_t q = rest.find('?');
  r.raw_path = std::string(rest.substr(0, q));
  r.raw_query = q == std::string_view::npos ? std::string() : std::string(rest.substr(q + 1));
  if (r.raw_path.empty()) r.raw_path = "/";
  auto decoded = detail::Unescape(r.raw_path, false);
  if (!decoded) return false;
  r.path = std::move(*decoded);
  return true;
}

// Where a request's body ends must be beyond doubt: a proxy in front that
// framed it differently would see one request where this server sees two.
// The status to refuse the request with and its text; 0 when the framing is sound.
std::pair<int, std::string_view> RefusedFraming(const Header& h) {
  auto lengths = h.Values("Content-Length");
  auto codings = h.Values("Transfer-Encoding");
  if (lengths.size() > 1 || (lengths.size() == 1 && lengths[0].find(',') != std::string::npos))
    return {400, "400 Bad Request: multiple Content-Length headers"};
  if (codings.empty()) return {0, {}};
  if (!lengths.empty()) return {400, "400 Bad Request: both Transfer-Encoding and Content-Length"};
  if (codings.size() > 1) return {400, "400 Bad Request: multiple Transfer-Encoding headers"};
  std::vector<std::string_view> list;
  std::string_view rest = codings[0];
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    list.push_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!EqualFold(list.back(), "chunked")) return {400, "400 Bad Request: chunked must be the last transfer coding"};
  if (list.size() > 1) return {501, "501 Not Implemented: unsupported transfer encoding"};
  return {0, {}};
}

// Watches an otherwise idle socket while a handler runs, so a client that
// went away cancels the request. kHangup notices only a hang-up or error
// (the next request is already arriving); kBody also the end of the
// client's sending side, as a TCP peer that closes shows no more than that
// while unread body bytes wait (the bytes stay readable); kFull also an end
// of stream behind no data.
class PeerWatcher {
 public:
  enum class Mode { kOff, kHangup, kBody, kFull };

  explicit PeerWatcher(int fd) : fd_(fd) {}
  ~PeerWatcher() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      Wake();
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    for (int p : wake_)
      if (p >= 0) ::close(p);
  }

  bool Start() {
    if (::pipe(wake_) != 0) {
      wake_[0] = wake_[1] = -1;
      return false;
    }
    for (int p : wake_) {
      ::fcntl(p, F_SETFD, FD_CLOEXEC);
      ::fcntl(p, F_SETFL, ::fcntl(p, F_GETFL) | O_NONBLOCK);
    }
    try {
      thread_ = std::thread([this] { Loop(); });
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }

  // Watches in mode m; gone is called (once) when the client is found gone.
  // Once Set returns, a callback given earlier is no longer called.
  void Set(Mode m, ctx::CancelFunc gone = {}) {
    {
      std::lock_guard lk(mu_);
      ++gen_;
      mode_ = m;
      gone_ = std::move(gone);
      Wake();
    }
    cv_.notify_all();
  }

 private:
  void Wake() {
    char b = 1;
    if (wake_[1] >= 0) (void)!::write(wake_[1], &b, 1);
  }

  void Loop() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      if (mode_ == Mode::kOff) {
        cv_.wait(lk);
        continue;
      }
      Mode m = mode_;
      uint64_t gen = gen_;
      lk.unlock();
      short events = 0;
      if (m == Mode::kFull) events = POLLIN;
#ifdef POLLRDHUP
      if (m == Mode::kFull || m == Mode::kBody) events |= POLLRDHUP;
#endif
      pollfd p[2] = {{fd_, events, 0}, {wake_[0], POLLIN, 0}};
      int rc = ::poll(p, 2, -1);
      if (p[1].revents != 0) {
        char tmp[64];
        while (::read(wake_[0], tmp, sizeof tmp) > 0) {
        }
      }
      enum { kNothing, kGone, kData, kDead } verdict = kNothing;
      if (rc > 0 && p[0].revents != 0) {
        short rev = p[0].revents;
        if (rev & POLLNVAL) {
          verdict = kDead;
        } else if (rev & (POLLHUP | POLLERR)) {
          verdict = kGone;
#ifdef POLLRDHUP
        } else if (rev & POLLRDHUP) {
          verdict = kGone;
#endif
        } else if (rev & POLLIN) {
          char c;
          ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n == 0) verdict = kGone;
          else if (n > 0) verdict = kData;
          else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) verdict = kGone;
        }
      }
      lk.lock();
      if (gen != gen_ || m != mode_) continue;
      switch (verdict) {
        case kGone:
          gone_();
          mode_ = Mode::kOff;
          break;
        case kData:
          // The next request is already arriving: from now on only a hang-up counts.
          mode_ = Mode::kHangup;
          break;
        case kDead:
          mode_ = Mode::kOff;
          break;
        case kNothing:
          break;
      }
    }
  }

  int fd_;
  int wake_[2] = {-1, -1};
  std::mutex mu_;
  std::condition_variable cv_;
  Mode mode_ = Mode::kOff;
  uint64_t gen_ = 0;
  bool stop_ = false;
  ctx::CancelFunc gone_;
  std::thread thread_;
};

using Parser = bhttp::request_parser<bhttp::buffer_body>;

}  // namespace

namespace server_detail {

class Conn;

namespace {

// The request body: reads from the socket through the connection's parser.
class BodyReader final : public io::ReadCloser, public detail::BodyLimitNotifier {
 public:
  explicit BodyReader(Conn* c) : conn_(c) {}
  errors::Result<size_t> Read(std::span<char> buf) override;
  errors::Status Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    return {};
  }
  void NoteBodyTooLarge() override;
  // Called when the handler has returned: the connection is no longer reachable.
  void Detach() {
    std::lock_guard lk(mu_);
    conn_ = nullptr;
  }

 private:
  std::mutex mu_;
  Conn* conn_;
  bool closed_ = false;
};

}  // namespace

class Response;

// One accepted connection, served by its own thread.
class Conn {
 public:
  Conn(std::shared_ptr<Handler> handler, const ctx::Context& server_ctx, AcceptedConn c)
      : handler_(std::move(handler)), fd_(c.fd), remote_(std::move(c.remote_addr)), stream_(c.fd) {
    auto [cctx, cancel] = ctx::WithCancel(server_ctx);
    ctx_ = cctx;
    cancel_ = cancel;
    // The buffer's constructor argument is its maximum, not its capacity;
    // without room reserved Beast reads a body 512 bytes per call.
    buf_.reserve(64 * 1024);
  }

  void Run();

  // Body reading, called by the BodyReader under its lock.
  errors::Result<size_t> ReadBody(std::span<char> buf);
  void NoteBodyTooLarge() { close_after_ = true; }

  // Sends response bytes; a failure cancels the connection.
  errors::Status Send(std::initializer_list<std::string_view> parts) {
    std::lock_guard lk(write_mu_);
    response_started_ = true;
    auto st = SendAll(fd_, parts);
    if (!st) {
      close_after_ = true;
      cancel_();
    }
    return st;
  }

  bool CloseAfterReply() const { return close_after_; }
  // The client asked whether to send its body and was not told to.
  bool ContinueWithheld() {
    std::lock_guard lk(write_mu_);
    return expect_continue_ && !continue_sent_ && !body_done_;
  }
  // Reads away a small unread body so the connection can serve the next
  // request; otherwise marks it to be closed after the reply.
  void SettleBody();
  void SetCloseAfterReply() { close_after_ = true; }

 private:
  friend class Response;
  bool ServeOne(Parser& parser);
  void ReplyError(int code, std::string_view text);
  void Linger();
  errors::Status MaybeSendContinue();

  // Its own reference: a handler may drop the server while it runs.
  std::shared_ptr<Handler> handler_;
  int fd_;
  std::string remote_;
  ctx::Context ctx_ = ctx::Context::Background();
  ctx::CancelFunc cancel_;
  SocketStream stream_;
  beast::flat_buffer buf_{kReadLimit};
  std::unique_ptr<PeerWatcher> watcher_;
  bool watcher_failed_ = false;

  // The request being served.
  Parser* parser_ = nullptr;
  ctx::CancelFunc req_cancel_;
  bool handler_running_ = false;
  errors::Error body_err_;
  std::atomic<bool> close_after_ = false;
  std::atomic<bool> body_done_ = false;  // the parser's state, for threads that do not read the body

  std::mutex write_mu_;  // socket writes: the handler's and an automatic 100 Continue
  bool response_started_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
};

namespace {

errors::Result<size_t> BodyReader::Read(std::span<char> buf) {
  std::lock_guard lk(mu_);
  if (closed_ || !conn_) return errors::Fail(ErrBodyReadAfterClose);
  return conn_->ReadBody(buf);
}

void BodyReader::NoteBodyTooLarge() {
  std::lock_guard lk(mu_);
  if (conn_) conn_->NoteBodyTooLarge();
}

}  // namespace

// What the handler writes to; frames the body once its size is known or the
// handler flushes.
class Response final : public ResponseWriter {
 public:
  Response(Conn& c, bool head, bool http10) : c_(c), head_(head), http10_(http10) {}

  Header& Headers() override { return header_; }

  void WriteHeader(int code) override {
    if (wrote_header_) return;
    if (code < 100 || code > 999) code = StatusInternalServerError;  // not a status a client can read
    if (code >= 100 && code < 200 && code != 101) {
      // Informational: goes out at once; the final status follows later.
      std::string head = StatusLine(code);
      AppendFields(head, header_);
      head.append("\r\n");
      if (code == 100) {
        std::lock_guard lk(c_.write_mu_);
        c_.continue_sent_ = true;
      }
      if (auto st = c_.Send({head}); !st) failed_ = st.error();
      return;
    }
    wrote_header_ = true;
    status_ = code;
    sent_ = header_;
    if (std::string cl = sent_.Get("Content-Length"); !cl.empty()) {
      int64_t v = -1;
      auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
      if (ec == std::errc() && end == cl.data() + cl.size() && v >= 0) declared_ = v;
      else sent_.Del("Content-Length");
    }
  }

  errors::Result<size_t> Write(std::string_view data) override {
    if (!wrote_header_) WriteHeader(StatusOK);
    if (!BodyAllowedForStatus(status_)) return errors::Fail(ErrBodyNotAllowed);
    if (failed_) return errors::Fail(failed_);
    if (data.empty()) return size_t{0};
    if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) return errors::Fail(ErrContentLength);
    written_ += static_cast<int64_t>(data.size());
    if (head_) return data.size();
    if (buf_.size() + data.size() <= kBufferBeforeChunking) {
      buf_.append(data);
      return data.size();
    }
    if (framing_ == Framing::kUndecided) {
      if (auto st = SendHead(false); !st) return errors::Fail(st.error());
    }
    if (auto st = SendBody(buf_, data, false); !st) return errors::Fail(st.error());
    buf_.clear();
    return data.size();
  }

  errors::Status Flush() override {
    if (!wrote_header_) WriteHeader(StatusOK);
    if (failed_) return errors::Fail(failed_);
    if (framing_ == Framing::kUndecided) {
      if (auto st = SendHead(false); !st) return st;
    }
    if (buf_.empty()) return {};
    auto st = SendBody(buf_, {}, false);
    buf_.clear();
    return st;
  }

  bool WroteHeader() const override { return wrote_header_; }

  // After the handler returned: sends what is left and ends the body.
  errors::Status Finish() {
    if (!wrote_header_) WriteHeader(StatusOK);
    if (failed_) return errors::Fail(failed_);
    errors::Status st;
    if (framing_ == Framing::kUndecided) {
      // Settled before the head, so the head can say whether the connection stays.
      c_.SettleBody();
      st = SendHead(true);
    } else {
      st = SendBody(buf_, {}, true);
    }
    buf_.clear();
    if (!st) return st;
    if (framing_ == Framing::kLength && declared_ >= 0 && written_ < declared_ && !head_) {
      // The client waits for bytes that will never come: end the connection.
      c_.SetCloseAfterReply();
    }
    return {};
  }

 private:
  enum class Framing { kUndecided, kNone, kLength, kChunked, kUntilClose };

  // Sends the status line and headers; with done, also the whole buffered body.
  errors::Status SendHead(bool done) {
    Header& h = sent_;
    h.Del("Transfer-Encoding");
    bool body_allowed = BodyAllowedForStatus(status_);
    if (status_ == 204 || (status_ >= 100 && status_ < 200)) h.Del("Content-Length");
    if (EqualFold(h.Get("Connection"), "close")) c_.SetCloseAfterReply();
    if (c_.ContinueWithheld()) c_.SetCloseAfterReply();  // the client may never send that body
    if (head_ || !body_allowed) {
      framing_ = Framing::kNone;
      if (head_ && done && declared_ < 0 && written_ > 0 && body_allowed)
        h.Set("Content-Length", std::to_string(written_));
    } else if (declared_ >= 0) {
      framing_ = Framing::kLength;
    } else if (done) {
      framing_ = Framing::kLength;
      h.Set("Content-Length", std::to_string(buf_.size()));
    } else if (!http10_) {
      framing_ = Framing::kChunked;
      h.Set("Transfer-Encoding", "chunked");
    } else {
      framing_ = Framing::kUntilClose;
      c_.SetCloseAfterReply();
    }
    if (!h.Has("Date")) h.Set("Date", HTTPDate());
    if (c_.CloseAfterReply()) {
      h.Set("Connection", "close");
    } else if (http10_) {
      h.Set("Connection", "keep-alive");
    }
    std::string head = StatusLine(status_);
    AppendFields(head, h);
    head.append("\r\n");
    auto st = c_.Send({head, done && framing_ == Framing::kLength ? std::string_view(buf_) : std::string_view()});
    if (!st) failed_ = st.error();
    return st;
  }

  // Sends a and b as body bytes (one chunk when chunked); last ends the body.
  errors::Status SendBody(std::string_view a, std::string_view b, bool last) {
    errors::Status st;
    if (framing_ == Framing::kNone) return {};
    if (framing_ == Framing::kChunked) {
      size_t n = a.size() + b.size();
      std::string size_line = n ? strfmt::Sprintf("%x\r\n", n) : std::string();
      std::string_view tail = n ? (last ? "\r\n0\r\n\r\n" : "\r\n") : (last ? "0\r\n\r\n" : "");
      if (n == 0 && !last) return {};
      st = c_.Send({size_line, a, b, tail});
    } else {
      if (a.empty() && b.empty()) return {};
      st = c_.Send({a, b});
    }
    if (!st) failed_ = st.error();
    return st;
  }

  Conn& c_;
  bool head_;
  bool http10_;
  Header header_;
  Header sent_;
  int status_ = 0;
  bool wrote_header_ = false;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string buf_;
  Framing framing_ = Framing::kUndecided;
  errors::Error failed_;
};

errors::Status Conn::MaybeSendContinue() {
  std::lock_guard lk(write_mu_);
  if (!expect_continue_ || continue_sent_ || response_started_) return {};
  continue_sent_ = true;
  auto st = SendAll(fd_, {"HTTP/1.1 100 Continue\r\n\r\n"});
  if (!st) {
    close_after_ = true;
    cancel_();
  }
  return st;
}

errors::Result<size_t> Conn::ReadBody(std::span<char> buf) {
  if (body_err_) return errors::Fail(body_err_);
  if (parser_->is_done()) return errors::Fail(io::ErrEOF);
  if (buf.empty()) return size_t{0};
  if (auto st = MaybeSendContinue(); !st) return errors::Fail(st.error());
  auto& body = parser_->get().body();
  for (;;) {
    body.data = buf.data();
    body.size = buf.size();
    body.more = true;
    beast::error_code ec;
    bhttp::read_some(stream_, buf_, *parser_, ec);
    size_t got = buf.size() - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      close_after_ = true;
      if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream || ec == boost::asio::error::eof)
        body_err_ = io::ErrUnexpectedEOF;
      else if (ec.category() == boost::system::system_category())
        body_err_ = io::FromErrno("read", ec.value());
      else
        body_err_ = errors::New("malformed request body: " + ec.message());
      if (got > 0) return got;
      return errors::Fail(body_err_);
    }
    if (parser_->is_done()) {
      body_done_ = true;
      if (handler_running_ && watcher_) watcher_->Set(PeerWatcher::Mode::kFull, req_cancel_);
    }
    if (got > 0) return got;
    if (parser_->is_done()) return errors::Fail(io::ErrEOF);
  }
}

void Conn::SettleBody() {
  if (!parser_ || parser_->is_done() || body_err_ || close_after_) return;
  if (ContinueWithheld()) {
    close_after_ = true;
    return;
  }
  char scratch[16 * 1024];
  uint64_t drained = 0;
  while (drained < kMaxDrain) {
    auto n = ReadBody(scratch);
    if (!n) break;
    drained += *n;
  }
  if (!parser_->is_done() || body_err_) close_after_ = true;
}

void Conn::ReplyError(int code, std::string_view text) {
  std::string msg = StatusLine(code) +
                    "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + std::string(text);
  (void)Send({msg});
}

void Conn::Linger() {
  // Half-close and read away what the client still sends, so closing with
  // unread data does not reset the connection before it has read the reply.
  ::shutdown(fd_, SHUT_WR);
  auto deadline = std::chrono::steady_clock::now() + kLingerTime;
  char scratch[16 * 1024];
  size_t total = 0;
  while (total < (4u << 20)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    ssize_t n = ::recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
}

void Conn::Run() {
  {
    // Close and client failures wake every blocked socket call of this connection.
    ctx::Registration reg = ctx_.OnDone([fd = fd_] { ::shutdown(fd, SHUT_RDWR); });
    try {
      for (;;) {
        if (ctx_.Done()) break;
        Parser parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(boost::none);
        beast::error_code ec;
        bhttp::read_header(stream_, buf_, parser, ec);
        if (ec) {
          if (ctx_.Done() || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
              ec.category() == boost::system::system_category() || ec == boost::asio::error::eof)
            break;
          if (ec == bhttp::error::header_limit)
            ReplyError(431, "431 Request Header Fields Too Large");
          else
            ReplyError(400, "400 Bad Request");
          Linger();
          break;
        }
        if (!ServeOne(parser)) break;
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "http: connection from %s: %s\n", remote_.c_str(), e.what());
    }
    watcher_.reset();
    cancel_();
    reg.Reset();
  }
  ::close(fd_);
}

bool Conn::ServeOne(Parser& parser) {
  auto& msg = parser.get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  unsigned version = msg.version();
  req.proto = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& f : msg) req.header.Add(f.name_string(), f.value());
  req.remote_addr = remote_;
  if (!SplitTarget(req.target, req)) {
    ReplyError(400, "400 Bad Request");
    Linger();
    return false;
  }
  if (req.host.empty()) {
    if (version >= 11 && !req.header.Has("Host")) {
      ReplyError(400, "400 Bad Request: missing required Host header");
      Linger();
      return false;
    }
    req.host = req.header.Get("Host");
  }
  if (auto [code, text] = RefusedFraming(req.header); code != 0) {
    ReplyError(code, text);
    Linger();
    return false;
  }
  if (auto cl = parser.content_length()) req.content_length = static_cast<int64_t>(*cl);
  else if (parser.chunked()) req.content_length = -1;
  else req.content_length = 0;

  expect_continue_ = false;
  continue_sent_ = false;
  response_started_ = false;
  std::string expect = req.header.Get("Expect");
  if (EqualFold(expect, "100-continue")) {
    expect_continue_ = version >= 11 && !parser.is_done();
  } else if (!expect.empty()) {
    ReplyError(417, "417 Expectation Failed");
    Linger();
    return false;
  }
  close_after_ = !msg.keep_alive();
  body_done_ = parser.is_done();
  body_err_ = errors::Error();
  parser_ = &parser;

  auto [rctx, rcancel] = ctx::WithCancel(ctx_);
  req.context = rctx;
  req_cancel_ = rcancel;
  auto body = std::make_shared<BodyReader>(this);
  req.body = body;

  if (!watcher_ && !watcher_failed_) {
    watcher_ = std::make_unique<PeerWatcher>(fd_);
    if (!watcher_->Start()) {
      watcher_.reset();
      watcher_failed_ = true;
    }
  }
  handler_running_ = true;
  if (watcher_) watcher_->Set(parser.is_done() ? PeerWatcher::Mode::kFull : PeerWatcher::Mode::kBody, rcancel);

  Response w(*this, req.method == "HEAD", version == 10);
  bool crashed = false;
  try {
    if (handler_) handler_->ServeHTTP(w, req);
    else Error(w, "no handler", StatusInternalServerError);
  } catch (const std::exception& e) {
    crashed = true;
    std::fprintf(stderr, "http: panic serving %s: %s\n", remote_.c_str(), e.what());
  } catch (...) {
    crashed = true;
    std::fprintf(stderr, "http: panic serving %s: unknown exception\n", remote_.c_str());
  }
  body->Detach();
  handler_running_ = false;
  if (watcher_) watcher_->Set(PeerWatcher::Mode::kOff);
  rcancel();
  req_cancel_ = ctx::CancelFunc();
  if (crashed) return false;

  auto st = w.Finish();
  if (!st || ctx_.Done()) return false;
  SettleBody();
  bool body_done = parser.is_done() && !body_err_;
  parser_ = nullptr;
  if (close_after_) {
    if (!body_done) Linger();
    return false;
  }
  return true;
}

}  // namespace server_detail

using server_detail::Conn;

// ---------------------------------------------------------------------------

Server::Server(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  ctx_ = c;
  cancel_ = cancel;
}

std::unique_ptr<Server> Server::New(std::shared_ptr<Handler> handler) {
  return std::unique_ptr<Server>(new Server(std::move(handler)));
}

Server::~Server() {
  (void)Close();
  std::vector<std::thread> rest;
  {
    std::lock_guard lk(threads_->mu);
    for (auto& [id, t] : threads_->running) rest.push_back(std::move(t));
    threads_->running.clear();
    for (auto& t : threads_->finished) rest.push_back(std::move(t));
    threads_->finished.clear();
  }
  for (auto& t : rest)
    if (t.joinable()) {
      // Dropped by one of its own handlers: that thread ends on its own,
      // touching nothing of the server but what it shares.
      if (t.get_id() == std::this_thread::get_id()) t.detach();
      else t.join();
    }
}

errors::Status Server::Serve(std::shared_ptr<Listener> l) {
  if (!l) return errors::Fail(errors::New("http: nil listener"));
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      (void)l->Close();
      return errors::Fail(ErrServerClosed);
    }
    listeners_.push_back(l);
  }
  auto forget = [&] {
    std::lock_guard lk(mu_);
    std::erase(listeners_, l);
  };
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    auto maybe_conn = l->Accept();
    if (!maybe_conn) {
      {
        std::lock_guard lk(mu_);
        if (closed_) return errors::Fail(ErrServerClosed);
      }
      int e = io::ErrnoOf(maybe_conn.error());
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors or memory for now: wait a little and retry.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
        std::fprintf(stderr, "http: Accept error: %s; retrying in %lldms\n", maybe_conn.error().Message().c_str(),
                     static_cast<long long>(backoff.count()));
        ctx::Sleep(ctx_, backoff);
        continue;
      }
      forget();
      (void)l->Close();
      return errors::Fail(maybe_conn.error());
    }
    backoff = std::chrono::milliseconds(0);
    StartConn(std::move(*maybe_conn));
    JoinFinished();
  }
}

errors::Status Server::ListenAndServe(std::string_view addr) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return errors::Fail(ErrServerClosed);
  }
  auto l = ListenTCP(addr);
  if (!l) return errors::Fail(l.error());
  return Serve(std::move(*l));
}

void Server::StartConn(AcceptedConn c) {
  std::lock_guard lk(mu_);
  if (closed_) {
    ::close(c.fd);
    return;
  }
  std::lock_guard tlk(threads_->mu);
  uint64_t id = ++threads_->next_id;
  try {
    threads_->running.emplace(id, std::thread([threads = threads_, handler = handler_, server_ctx = ctx_, id,
                                               c = std::move(c)]() mutable {
      {
        Conn conn(std::move(handler), server_ctx, std::move(c));
        conn.Run();
      }
      ConnEnded(*threads, id);
    }));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "http: no thread for connection: %s\n", e.what());
    ::close(c.fd);
  }
}

void Server::ConnEnded(Threads& threads, uint64_t id) {
  std::lock_guard lk(threads.mu);
  auto it = threads.running.find(id);
  if (it == threads.running.end()) return;  // Close already took it to join, or it was detached
  threads.finished.push_back(std::move(it->second));
  threads.running.erase(it);
}

void Server::JoinFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lk(threads_->mu);
    done.swap(threads_->finished);
  }
  for (auto& t : done) t.join();
}

errors::Status Server::Close() {
  std::vector<std::shared_ptr<Listener>> ls;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    ls.swap(listeners_);
  }
  std::vector<errors::Error> errs;
  for (auto& l : ls)
    if (auto st = l->Close(); !st) errs.push_back(st.error());
  cancel_();
  // Join every connection thread but the caller's own (Close from a handler).
  for (;;) {
    std::vector<std::thread> join;
    {
      std::lock_guard lk(threads_->mu);
      auto& running = threads_->running;
      for (auto it = running.begin(); it != running.end();) {
        if (it->second.get_id() == std::this_thread::get_id()) {
          ++it;
          continue;
        }
        join.push_back(std::move(it->second));
        it = running.erase(it);
      }
      for (auto& t : threads_->finished) join.push_back(std::move(t));
      threads_->finished.clear();
    }
    if (join.empty()) break;
    for (auto& t : join) t.join();
  }
  if (!errs.empty()) return errors::Fail(errors::Join(std::move(errs)));
  return {};
}

}  // namespace http
