/*
 * Sends HTTP/1.1 requests over TCP, TLS or a Unix socket with blocking calls and streams the
 * response bodies. RoundTrip picks the proxy, builds a pool key, takes an idle connection or dials
 * one, writes the request and reads the header; connection, parser and cancellation hook then move
 * into the Body. The Body returns the connection to the pool when the message is complete and
 * another may follow, and closes it otherwise. Cancellation comes from other threads through a
 * shared Abort that shuts the socket down, so its descriptor has to be cleared before the socket
 * is closed or pooled.
 */
#include "pkg/http/transport.h"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/decode_view.hpp>
#include <map>
#include <mutex>
#include <variant>

#include "pkg/http/proxy.h"
#include "pkg/strfmt/strfmt.h"

namespace http {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using unix_socket = net::local::stream_protocol;
using Clock = std::chrono::steady_clock;
using Parser = bhttp::response_parser<bhttp::buffer_body>;
constexpr uint32_t kHeaderLimit = 1 << 20;

// Shuts a socket down from another thread (a context's end, a Close during a
// read) without closing it: the owner closes it once its call returns.
struct Abort {
  std::mutex mu;
  int fd = -1;
  // Stays true once set, as Clear resets only the descriptor: an Abort serves one request.
  bool fired = false;
  void Set(int f) {
    std::lock_guard lk(mu);
    fd = f;
    // Covers a context that ended before there was a socket: the new one is shut down at once.
    if (fired && fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  // Has to run before the descriptor is closed or handed on; a later Fire could otherwise hit an
  // unrelated socket that got the same number.
  void Clear() {
    std::lock_guard lk(mu);
    fd = -1;
  }
  void Fire() {
    std::lock_guard lk(mu);
    fired = true;
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  bool Fired() {
    std::lock_guard lk(mu);
    return fired;
  }
};

using Stream = std::variant<tcp::socket, ssl::stream<tcp::socket>, unix_socket::socket>;

struct Conn {
  // Beast reads at most the buffer's free capacity per call: without room
  // reserved, a body arrives in header-sized pieces.
  explicit Conn(net::io_context& ioc) : stream(std::in_place_index<0>, ioc) { buf.reserve(kReadBuffer); }
  static constexpr size_t kReadBuffer = 256 * 1024;
  // At most this much not yet parsed: a header or chunk header that never
  // ends fails the read instead of growing the buffer.
  static constexpr size_t kBufferLimit = kHeaderLimit + kReadBuffer;
  // Starts as a plain TCP socket; Dial replaces it with a TLS stream or a Unix socket when needed.
  Stream stream;
  beast::flat_buffer buf{kBufferLimit};
  std::string key;
  Clock::time_point idle_since;

  int fd() {
    switch (stream.index()) {
      case 0: return std::get<0>(stream).native_handle();
      case 1: return std::get<1>(stream).next_layer().native_handle();
      default: return std::get<2>(stream).native_handle();
    }
  }
  // True when the peer closed or sent something while the connection sat idle.
  bool Stale() {
    // Bytes left over after a response would be taken for the answer to the next request.
    if (buf.size() > 0) return true;
    pollfd p{fd(), POLLIN, 0};
    // A timeout of 0 asks without waiting. Readable data, a hang-up and a poll error each give a
    // nonzero result and count as stale.
    return ::poll(&p, 1, 0) != 0;
  }
};

template <class F>
auto Visit(Conn& c, F&& f) {
  return std::visit(std::forward<F>(f), c.stream);
}

// Keeps idle connections by key. Each list runs from longest to most recently idle: Put appends at
// the back and evicts from the front, Take starts at the back.
class Pool {
 public:
  Pool(size_t max_idle, std::chrono::seconds idle_timeout) : max_idle_(max_idle), idle_timeout_(idle_timeout) {}

  std::unique_ptr<Conn> Take(const std::string& key) {
    std::vector<std::unique_ptr<Conn>> discard;  // closed outside the lock
    std::unique_ptr<Conn> found;
    {
      std::lock_guard lk(mu_);
      auto it = idle_.find(key);
      if (it == idle_.end()) return nullptr;
      auto& list = it->second;
      const auto now = Clock::now();
      while (!list.empty()) {
        // The most recently used connection comes first, being the least likely to have been
        // closed by the server.
        std::unique_ptr<Conn> c = std::move(list.back());
        list.pop_back();
        if (now - c->idle_since > idle_timeout_ || c->Stale()) {
          discard.push_back(std::move(c));
          continue;
        }
        found = std::move(c);
        break;
      }
      if (list.empty()) idle_.erase(it);
    }
    return found;
  }

  void Put(std::unique_ptr<Conn> c) {
    if (max_idle_ == 0) return;
    // Declared before the lock guard, so an evicted connection is destroyed after the mutex is
    // released.
    std::unique_ptr<Conn> oldest;
    std::lock_guard lk(mu_);
    c->idle_since = Clock::now();
    auto& list = idle_[c->key];
    if (list.size() >= max_idle_) {
      oldest = std::move(list.front());
      list.erase(list.begin());
    }
    list.push_back(std::move(c));
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::unique_ptr<Conn>>> idle_;
  size_t max_idle_;
  std::chrono::seconds idle_timeout_;
};

class TransportImpl;

// The response body: reads straight into the caller's buffer; a complete
// body hands its connection back to the pool.
class Body final : public io::ReadCloser {
 public:
  Body(std::shared_ptr<TransportImpl> tr, std::unique_ptr<Conn> conn, std::unique_ptr<Parser> parser,
       std::shared_ptr<Abort> abort, ctx::Registration reg, ctx::Context c)
      : tr_(std::move(tr)),
        conn_(std::move(conn)),
        parser_(std::move(parser)),
        abort_(std::move(abort)),
        reg_(std::move(reg)),
        ctx_(std::move(c)) {
    // A message without a body, such as a 204 or the answer to a HEAD, is complete after its
    // header, so the connection goes back without a Read. No lock is needed, as no other thread
    // has the object yet.
    if (parser_->is_done()) {
      finished_ = true;
      ReleaseLocked();
    }
  }
  ~Body() override {
    std::lock_guard lk(mu_);
    ReleaseLocked();
  }

  errors::Result<size_t> Read(std::span<char> buf) override;
  errors::Status Close() override;

 private:
  // Gives the connection back (a clean, complete, keep-alive body) or drops it.
  void ReleaseLocked();
  errors::Error MapError(const boost::system::error_code& ec);

  // Keeps the pool and the io_context alive while a body is open, even if the caller drops the
  // transport.
  std::shared_ptr<TransportImpl> tr_;
  // Null once released; parser_ goes with it, so neither may be used after ReleaseLocked.
  std::unique_ptr<Conn> conn_;
  std::unique_ptr<Parser> parser_;
  std::shared_ptr<Abort> abort_;
  ctx::Registration reg_;
  ctx::Context ctx_;
  std::mutex mu_;
  bool closed_ = false;
  // Set while a Read uses the connection without holding mu_; Close must then leave the release to
  // that reader.
  bool in_read_ = false;
  bool finished_ = false;
  errors::Error err_;  // sticky once the stream broke
};

class TransportImpl final : public Transport, public std::enable_shared_from_this<TransportImpl> {
 public:
  explicit TransportImpl(TransportOptions opts)
      : opts_(std::move(opts)), pool_(opts_.max_idle_per_host, opts_.idle_timeout) {}

  errors::Result<Response> RoundTrip(ClientRequest& req) override;
  Pool& pool() { return pool_; }

 private:
  struct Target {
    bool tls = false;
    std::string host;       // for dialling, SNI and verification (no brackets)
    std::string port;
    std::string authority;  // host[:port] as in the URL, for Host and CONNECT
  };

  errors::Result<std::unique_ptr<Conn>> Dial(const ClientRequest& req, const Target& t,
                                             const std::optional<boost::urls::url>& proxy, Abort& abort,
                                             const std::string& key);
  errors::Result<ssl::context*> TLSContext();
  errors::Status WriteRequest(Conn& c, const ClientRequest& req, const Target& t,
                              const std::optional<boost::urls::url>& proxy, bool& body_started);

  TransportOptions opts_;
  // Needed to construct sockets and resolvers; it is not run, since the operations block. Declared
  // before pool_, so it outlives the pooled sockets.
  net::io_context ioc_;
  Pool pool_;
  std::once_flag tls_once_;
  std::unique_ptr<ssl::context> tls_;
  errors::Error tls_err_;
};

// Cancelling shuts the socket down, which shows up as an ordinary socket error; this reports the
// context's reason instead.
errors::Error ContextOr(const ctx::Context& c, errors::Error e) {
  if (c.Done()) return c.Err();
  return e;
}

std::string BasicAuth(const boost::urls::url& u) {
  std::string cred = std::string(u.user()) + ":" + std::string(u.password());
  // Base64 turns each group of up to 3 bytes into 4 characters: "a:b" needs 4 and becomes "YTpi".
  std::string out(beast::detail::base64::encoded_size(cred.size()), '\0');
  out.resize(beast::detail::base64::encode(out.data(), cred.data(), cred.size()));
  return "Basic " + out;
}

errors::Result<ssl::context*> TransportImpl::TLSContext() {
  // Runs on the first TLS dial only. A trust store failure is kept in tls_err_ and returned to
  // later dials without another attempt.
  std::call_once(tls_once_, [this] {
    auto c = std::make_unique<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    c->set_default_verify_paths(ec);  // honours SSL_CERT_FILE and SSL_CERT_DIR
    if (ec) {
      tls_err_ = strfmt::Errorf("tls: loading trust store: %s", ec.message());
      return;
    }
    c->set_verify_mode(ssl::verify_peer, ec);
    tls_ = std::move(c);
  });
  if (!tls_) return errors::Fail(tls_err_);
  return tls_.get();
}

errors::Result<std::unique_ptr<Conn>> TransportImpl::Dial(const ClientRequest& req, const Target& t,
                                                          const std::optional<boost::urls::url>& proxy, Abort& abort,
                                                          const std::string& key) {
  auto c = std::make_unique<Conn>(ioc_);
  c->key = key;
  // Declared after c, so on a failed return abort forgets the descriptor
  // before the socket closes and its number can be reused.
  struct ClearOnFail {
    Abort& a;
    bool ok = false;
    ~ClearOnFail() {
      if (!ok) a.Clear();
    }
  } guard{abort};
  boost::system::error_code ec;
  if (!opts_.unix_socket.empty()) {
    auto& s = c->stream.emplace<2>(ioc_);
    s.open(unix_socket(), ec);
    if (!ec) {
      abort.Set(s.native_handle());
      s.connect(unix_socket::endpoint(opts_.unix_socket), ec);
    }
    if (ec) {
      abort.Clear();
      return errors::Fail(ContextOr(req.context, strfmt::Errorf("dial unix %s: %s", opts_.unix_socket, ec.message())));
    }
    guard.ok = true;
    return c;
  }

  // A proxy changes only the address to dial; t.host stays the name for SNI and certificate
  // checks.
  const std::string dial_host = proxy ? std::string(proxy->host_address()) : t.host;
  const std::string dial_port = proxy ? (proxy->has_port() ? std::string(proxy->port()) : "80") : t.port;
  const std::string addr = strfmt::Sprintf("%s:%s", dial_host, dial_port);
  tcp::resolver resolver(ioc_);
  auto endpoints = resolver.resolve(dial_host, dial_port, ec);
  // Resolving has no descriptor that Abort could shut down, so a context that ended meanwhile is
  // noticed only here.
  if (req.context.Done()) return errors::Fail(req.context.Err());
  if (ec) return errors::Fail(strfmt::Errorf("dial tcp %s: %s", addr, ec.message()));
  auto& sock = std::get<0>(c->stream);
  // Stands as the error if the list is empty and the loop body does not run.
  boost::system::error_code last = net::error::host_not_found;
  for (const auto& ep : endpoints) {
    // The socket of a failed connect is still open; it is closed so that the next address, perhaps
    // of another family, can open its own.
    if (sock.is_open()) {
      abort.Clear();
      sock.close(ec);
    }
    sock.open(ep.endpoint().protocol(), ec);
    if (ec) {
      last = ec;
      continue;
    }
    abort.Set(sock.native_handle());
    sock.connect(ep.endpoint(), last);
    if (!last || req.context.Done()) break;
  }
  if (last) {
    abort.Clear();
    return errors::Fail(ContextOr(req.context, strfmt::Errorf("dial tcp %s: %s", addr, last.message())));
  }
  // Header and body go out in separate writes, which Nagle's algorithm could hold back.
  sock.set_option(tcp::no_delay(true), ec);

  if (proxy && t.tls) {
    // Tunnel through the proxy, then speak TLS inside.
    bhttp::request<bhttp::empty_body> creq{bhttp::verb::connect, t.authority, 11};
    creq.set(bhttp::field::host, t.authority);
    if (proxy->has_userinfo()) creq.set(bhttp::field::proxy_authorization, BasicAuth(*proxy));
    bhttp::write(sock, creq, ec);
    bhttp::response_parser<bhttp::empty_body> cp;
    // What follows an accepted CONNECT is the tunnel itself, so only the header is read.
    cp.skip(true);
    if (!ec) bhttp::read_header(sock, c->buf, cp, ec);
    if (ec) return errors::Fail(ContextOr(req.context, strfmt::Errorf("proxyconnect tcp: %s", ec.message())));
    if (cp.get().result_int() != 200)
      return errors::Fail(strfmt::Errorf("proxyconnect tcp: proxy answered %d %s", cp.get().result_int(),
                                         std::string(cp.get().reason())));
    // buf is used again for the decrypted response, so bytes left here would be parsed as its
    // beginning.
    if (c->buf.size() != 0) return errors::Fail(errors::New("proxyconnect tcp: proxy sent data before TLS"));
  }

  if (t.tls) {
    auto tls = TLSContext();
    if (!tls) return errors::Fail(tls.error());
    // emplace destroys the variant's current socket before it builds the stream, so the socket is
    // moved out first and sock must not be used afterwards. The descriptor stays the same, so
    // abort needs no update.
    tcp::socket raw = std::move(sock);
    auto& s = c->stream.emplace<1>(std::move(raw), **tls);
    // SNI carries host names only. A literal IP address parses, leaves addr_ec clear and so skips
    // the call.
    boost::system::error_code addr_ec;
    net::ip::make_address(t.host, addr_ec);
    if (addr_ec && !SSL_set_tlsext_host_name(s.native_handle(), t.host.c_str()))
      return errors::Fail(errors::New("tls: cannot set server name"));
    s.set_verify_mode(ssl::verify_peer, ec);
    s.set_verify_callback(ssl::host_name_verification(t.host), ec);
    s.handshake(ssl::stream_base::client, ec);
    if (ec) {
      abort.Clear();
      std::string msg = ec.message();
      long verify = SSL_get_verify_result(s.native_handle());
      if (verify != X509_V_OK) msg = X509_verify_cert_error_string(verify);
      return errors::Fail(ContextOr(req.context, strfmt::Errorf("tls: handshake with %s: %s", addr, msg)));
    }
  }
  guard.ok = true;
  return c;
}

errors::Status TransportImpl::WriteRequest(Conn& c, const ClientRequest& req, const Target& t,
                                           const std::optional<boost::urls::url>& proxy, bool& body_started) {
  std::string target;
  // Path /a with query x=1 goes to an origin server, or through a tunnel, as "/a?x=1". A proxy for
  // plain HTTP gets the whole URL, since it has to know the host, but without user info and
  // fragment.
  if (proxy && !t.tls) {
    boost::urls::url abs = req.url;
    abs.remove_userinfo();
    abs.remove_fragment();
    if (abs.encoded_path().empty()) abs.set_encoded_path("/");
    target = std::string(abs.buffer());
  } else {
    target = std::string(req.url.encoded_path());
    if (target.empty()) target = "/";
    if (req.url.has_query()) target += "?" + std::string(req.url.encoded_query());
  }

  bhttp::request<bhttp::buffer_body> r;
  r.version(11);
  r.method_string(req.method);
  r.target(target);
  bool has_host = false;
  for (const auto& [name, value] : req.header.Fields()) {
    // Framing is derived below from req.content_length, so header values set by the caller cannot
    // contradict it.
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding")) continue;
    if (EqualFold(name, "Host")) has_host = true;
    r.insert(name, value);
  }
  if (!has_host) r.set(bhttp::field::host, t.authority);
  if (proxy && !t.tls && proxy->has_userinfo()) r.set(bhttp::field::proxy_authorization, BasicAuth(*proxy));
  // A length of 0 means no body even if one is set; a positive length is sent as Content-Length, a
  // negative one as chunked.
  const bool has_body = req.body && req.content_length != 0;
  if (has_body) {
    if (req.content_length > 0) {
      r.content_length(static_cast<uint64_t>(req.content_length));
    } else {
      r.chunked(true);
    }
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    r.content_length(0);
  }
  r.body().data = nullptr;
  r.body().size = 0;
  r.body().more = has_body;

  bhttp::request_serializer<bhttp::buffer_body> sr{r};
  boost::system::error_code ec;
  Visit(c, [&](auto& s) { bhttp::write_header(s, sr, ec); });
  if (ec) return errors::Fail(strfmt::Errorf("writing request: %s", ec.message()));
  if (!has_body) return {};

  // From here on bytes are taken from req.body, which may not be readable twice, so the request
  // must not be resent.
  body_started = true;
  std::vector<char> chunk(64 * 1024);
  int64_t sent = 0;
  for (;;) {
    std::span<char> room(chunk);
    if (req.content_length > 0) {
      // For 100000 bytes and full reads, the rounds take 65536 and then 34464. Data beyond the
      // declared length is not read.
      int64_t left = req.content_length - sent;
      if (left <= 0) break;
      if (static_cast<int64_t>(room.size()) > left) room = room.first(static_cast<size_t>(left));
    }
    auto n = req.body->Read(room);
    if (!n) {
      if (!errors::Is(n.error(), io::ErrEOF)) return errors::Fail(strfmt::Errorf("reading request body: %w", n.error()));
      // The header already promised more bytes, so a body that ends early fails the call.
      if (req.content_length > 0)
        return errors::Fail(strfmt::Errorf("http: ContentLength=%d with Body length %d", req.content_length, sent));
      break;
    }
    // In chunked coding a zero-length chunk marks the end of the body, so an empty read must not
    // be written.
    if (*n == 0) continue;
    sent += static_cast<int64_t>(*n);
    r.body().data = chunk.data();
    r.body().size = *n;
    r.body().more = true;
    Visit(c, [&](auto& s) { bhttp::write(s, sr, ec); });
    // buffer_body reports need_buffer when a piece is used up while more is set; it asks for the
    // next piece and is no failure.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) return errors::Fail(strfmt::Errorf("writing request body: %s", ec.message()));
  }
  // Clearing more ends the message; for a chunked body this write sends the final chunk.
  r.body().data = nullptr;
  r.body().size = 0;
  r.body().more = false;
  Visit(c, [&](auto& s) { bhttp::write(s, sr, ec); });
  if (ec == bhttp::error::need_buffer) ec = {};
  if (ec) return errors::Fail(strfmt::Errorf("writing request body: %s", ec.message()));
  return {};
}

errors::Result<Response> TransportImpl::RoundTrip(ClientRequest& req) {
  const std::string scheme = AsciiLower(req.url.scheme());
  if (scheme != "http" && scheme != "https")
    return errors::Fail(strfmt::Errorf("unsupported protocol scheme %q", req.url.scheme()));
  if (req.url.encoded_host().empty()) return errors::Fail(errors::New("http: no Host in request URL"));
  if (req.method.empty()) return errors::Fail(errors::New("http: empty method"));
  Target t;
  t.tls = scheme == "https";
  if (t.tls && !opts_.unix_socket.empty())
    return errors::Fail(errors::New("https over a Unix socket is not supported"));
  t.host = std::string(req.url.host_address());
  t.port = req.url.has_port() ? std::string(req.url.port()) : (t.tls ? "443" : "80");
  t.authority = std::string(req.url.encoded_host_and_port());

  std::optional<boost::urls::url> proxy;
  // A Unix socket leads to one fixed peer, so proxies are not consulted and the URL's host plays
  // no part in the key.
  if (opts_.unix_socket.empty()) {
    auto p = opts_.proxy ? opts_.proxy(req.url) : ProxyFromEnvironment(req.url);
    if (!p) return errors::Fail(strfmt::Errorf("proxy: %w", p.error()));
    proxy = std::move(*p);
  }
  // Connections are shared only where scheme, host, port and proxy agree, as in "https|host|443"
  // for a direct one.
  std::string key = opts_.unix_socket.empty() ? strfmt::Sprintf("%s|%s|%s", scheme, AsciiLower(t.host), t.port)
                                              : "unix|" + opts_.unix_socket;
  if (proxy) key += "|" + std::string(proxy->buffer());

  auto abort = std::make_shared<Abort>();
  ctx::Registration reg = req.context.OnDone([abort] { abort->Fire(); });
  // Checked after registering, so a context that ends between the two steps is not missed.
  if (req.context.Done()) return errors::Fail(req.context.Err());

  // HTTP defines these methods as read-only, so sending one twice does no harm when the first try
  // brings no answer.
  const bool replayable = !req.body && (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS" ||
                                        req.method == "TRACE");
  for (int attempt = 0;; ++attempt) {
    // Only the first round asks the pool. A retry requires a reused connection, so there are at
    // most two rounds.
    std::unique_ptr<Conn> c = attempt == 0 ? pool_.Take(key) : nullptr;
    const bool reused = c != nullptr;
    if (!c) {
      auto d = Dial(req, t, proxy, *abort, key);
      if (!d) return errors::Fail(d.error());
      c = std::move(*d);
    }
    // A pooled connection is not yet known to abort; for a dialled one this sets the same
    // descriptor again.
    abort->Set(c->fd());

    bool body_started = false;
    auto st = WriteRequest(*c, req, t, proxy, body_started);
    if (!st) {
      abort->Clear();
      if (reused && !body_started && replayable && !req.context.Done()) continue;
      return errors::Fail(ContextOr(req.context, st.error()));
    }

    auto parser = std::make_unique<Parser>();
    boost::system::error_code ec;
    for (;;) {
      // A parser handles one message, so each interim answer needs a fresh one; bytes read ahead
      // stay in c->buf for it.
      parser = std::make_unique<Parser>();
      parser->header_limit(kHeaderLimit);
      // Beast's default limit would fail long downloads; the body is streamed, so its length costs
      // no memory here.
      parser->body_limit(boost::none);
      // The answer to a HEAD may state a length, but no body follows; without skip the parser
      // would wait for one.
      if (req.method == "HEAD") parser->skip(true);
      Visit(*c, [&](auto& s) { bhttp::read_header(s, c->buf, *parser, ec); });
      if (ec) break;
      int code = parser->get().result_int();
      if (code >= 100 && code < 200 && code != 101) continue;  // interim answers
      break;
    }
    if (ec) {
      abort->Clear();
      // A kept-alive connection the server closed meanwhile: try once afresh.
      if (reused && replayable && !parser->got_some() && !req.context.Done()) continue;
      return errors::Fail(ContextOr(req.context, strfmt::Errorf("reading response: %s", ec.message())));
    }

    Response resp;
    auto& msg = parser->get();
    resp.status_code = msg.result_int();
    resp.status = std::string(msg.reason());
    for (const auto& f : msg) resp.header.Add(f.name_string(), f.value());
    const int code = resp.status_code;
    if (code == 204 || code == 304) {
      resp.content_length = 0;
    } else if (auto n = parser->content_length(); n && !parser->chunked()) {
      // For a HEAD this is the length stated in the header, although the body is empty.
      resp.content_length = static_cast<int64_t>(*n);
    }
    resp.request = req;
    // The registration moves along, so the context can still interrupt body reads after this call
    // has returned.
    resp.body = std::make_shared<Body>(shared_from_this(), std::move(c), std::move(parser), abort, std::move(reg),
                                       req.context);
    return resp;
  }
}

void Body::ReleaseLocked() {
  if (!conn_) return;
  // Comes first, so the context's callback cannot fire between the check of Fired and Clear.
  // Waiting here with mu_ held does not deadlock, as the callback takes only the Abort's mutex.
  reg_.Reset();  // waits for a callback that is running now
  const bool reuse = finished_ && !err_ && parser_ && parser_->keep_alive() && !abort_->Fired();
  abort_->Clear();
  if (reuse) {
    tr_->pool().Put(std::move(conn_));
  } else {
    conn_.reset();
  }
  parser_.reset();
}

errors::Error Body::MapError(const boost::system::error_code& ec) {
  // Asked first, since a cancelled read can look like a peer that closed early.
  if (ctx_.Done()) return ctx_.Err();
  if (ec == bhttp::error::partial_message || ec == net::error::eof || ec == bhttp::error::end_of_stream ||
      ec == ssl::error::stream_truncated)
    return io::ErrUnexpectedEOF;
  return strfmt::Errorf("reading response body: %s", ec.message());
}

errors::Result<size_t> Body::Read(std::span<char> buf) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return errors::Fail(io::ErrClosed);
    if (err_) return errors::Fail(err_);
    if (finished_) return errors::Fail(io::ErrEOF);
    if (buf.empty()) return 0;
    // mu_ is released during the blocking read so that Close can get in; in_read_ tells it that
    // the connection is in use.
    in_read_ = true;
  }
  size_t n = 0;
  boost::system::error_code ec;
  // Repeats while a step yields no body bytes, for instance only a chunk header, so the caller
  // does not get a result of 0 for a non-empty buffer.
  while (!parser_->is_done()) {
    auto& body = parser_->get().body();
    body.data = buf.data();
    body.size = buf.size();
    Visit(*conn_, [&](auto& s) { bhttp::read_some(s, conn_->buf, *parser_, ec); });
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec == ssl::error::stream_truncated && parser_->need_eof()) {
      // A TLS peer that ends a read-until-close body without close_notify.
      ec = {};
      parser_->put_eof(ec);
    }
    // size now holds the unused room: 4096 offered and 3096 left make 1000 bytes read.
    n = buf.size() - parser_->get().body().size;
    if (ec || n > 0) break;
  }
  std::lock_guard lk(mu_);
  in_read_ = false;
  // Close came during the read and left the release to this thread; bytes read meanwhile are
  // dropped.
  if (closed_) {
    ReleaseLocked();
    return errors::Fail(io::ErrClosed);
  }
  if (ec) {
    err_ = MapError(ec);
    ReleaseLocked();
    // Bytes that came before the failure are delivered first; the next Read returns err_.
    if (n > 0) return n;
    return errors::Fail(err_);
  }
  if (parser_->is_done()) {
    finished_ = true;
    ReleaseLocked();
    // The last step may bring only the final chunk, without data. Otherwise the bytes are returned
    // now and the next Read reports the end.
    if (n == 0) return errors::Fail(io::ErrEOF);
  }
  return n;
}

errors::Status Body::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return {};
  closed_ = true;
  if (in_read_) {
    abort_->Fire();  // the reader drops the connection once it wakes
    return {};
  }
  // Closing before the end drops the connection instead of reading the rest; after the end it is
  // already released and this does nothing.
  ReleaseLocked();
  return {};
}

}  // namespace

// The object has to be owned by a shared_ptr, since RoundTrip calls shared_from_this.
std::shared_ptr<Transport> NewTransport(TransportOptions opts) { return std::make_shared<TransportImpl>(std::move(opts)); }

std::shared_ptr<Transport> DefaultTransport() {
  // Built on first use, which C++ makes thread-safe; the callers share one pool.
  static const std::shared_ptr<Transport> t = NewTransport();
  return t;
}

std::shared_ptr<Transport> NewUnixSocketTransport(std::string socket_path) {
  TransportOptions o;
  o.unix_socket = std::move(socket_path);
  return NewTransport(std::move(o));
}

}  // namespace http
