/*
 * Drives the HTTP server end to end over real Unix and TCP sockets, checking the exact bytes,
 * framing and connection lifetime a client sees. Tests write raw requests through RawConn, or run
 * curl as a child process, while a handler lambda plays the server side on another thread. The
 * ServerTest fixture listens first, then runs Serve on a background thread; stopping means Close,
 * join, then destroying the server. Test body and handlers share captured locals, so these are
 * handed over through atomics, mutexes or ctx::Event, and must outlive the handlers using them.
 * CtxProbe carries the end of a request's context from the handler back to the test.
 */
#include "pkg/http/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <cstdlib>
#include <map>
#include <thread>

#include "pkg/context/wait.h"
#include "pkg/io/io.h"
#include "tests/support/testutil.h"

namespace http {
namespace {

using namespace std::chrono_literals;

// Makes header names and coding names comparable without regard to case. The cast to unsigned char
// is needed because std::tolower is undefined for negative char values.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A client connection on a raw socket, reading responses byte by byte as they come.
class RawConn {
 public:
  // A failed connect is recorded as a non-fatal test failure and the object is still returned, so
  // later sends and reads on it report failure by their return values.
  static RawConn Unix(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    // Copying at most size - 1 bytes into the zeroed struct keeps the final NUL. A path longer
    // than that would be cut short, so the temporary directory's path has to stay small.
    std::strncpy(un.sun_path, path.c_str(), sizeof un.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&un), sizeof un), 0) << std::strerror(errno);
    return RawConn(fd);
  }
  // Takes ownership of fd, which the destructor closes.
  explicit RawConn(int fd) : fd_(fd) {}
  // The source gives up its descriptor by going to -1; otherwise both destructors would close the
  // same number, possibly after it had been reused. Bytes already received move along with it.
  RawConn(RawConn&& o) noexcept : fd_(o.fd_), in_(std::move(o.in_)) { o.fd_ = -1; }
  ~RawConn() { CloseNow(); }
  // Can be called repeatedly, and the destructor calls it again: after the first call fd_ is -1
  // and nothing more is closed.
  void CloseNow() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

  // Loops because send may take just part of the data. MSG_NOSIGNAL turns a write to a closed peer
  // into an error return; without it SIGPIPE would kill the test process. Returns false on the
  // first failure, when part of s may already be sent.
  bool Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads more bytes; false at the end of the stream or after a 10 s silence.
  bool Fill() {
    pollfd p{fd_, POLLIN, 0};
    // A timeout (0) and a poll error (-1) both give false, so callers can't tell a silent server
    // from an ended connection. The 10 s apply to a single call and start anew with the next one.
    if (::poll(&p, 1, 10000) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }

  // Returns the next line without its CRLF. The buffer is searched from its start after each Fill,
  // so a CRLF split over two reads is still found. If the stream ends first, the partial line
  // stays in in_.
  std::optional<std::string> ReadLine() {
    for (;;) {
      size_t e = in_.find("\r\n");
      if (e != std::string::npos) {
        std::string line = in_.substr(0, e);
        // Bytes after the CRLF stay buffered for the next read, which is what makes pipelined
        // responses readable. With in_ as "abc\r\nde", e is 3, "abc" is returned and "de" remains.
        in_.erase(0, e + 2);
        return line;
      }
      if (!Fill()) return std::nullopt;
    }
  }

  // Returns exactly n bytes and leaves the surplus in in_. For n of 0 it returns an empty string
  // without touching the socket, so a response with Content-Length 0 doesn't wait.
  std::optional<std::string> ReadN(size_t n) {
    while (in_.size() < n)
      if (!Fill()) return std::nullopt;
    std::string out = in_.substr(0, n);
    in_.erase(0, n);
    return out;
  }

  struct Resp {
    int code = 0;
    std::map<std::string, std::string> header;  // lower-case names
    std::string body;
    // The payload of each data chunk in order of arrival, without the closing zero chunk; body
    // holds the same bytes joined.
    std::vector<std::string> chunks;
    bool chunked = false;
    bool Has(const std::string& k) const { return header.count(k) > 0; }
    // An absent header and an empty one both give "", so a test that cares about absence has to
    // use Has.
    std::string Get(const std::string& k) const {
      auto it = header.find(k);
      return it == header.end() ? "" : it->second;
    }
  };

  // Reads the status line and headers.
  std::optional<Resp> ReadHead() {
    auto status = ReadLine();
    if (!status) return std::nullopt;
    Resp r;
    // "HTTP/1.1 " is 9 characters long, so the three digits start at offset 9. A status line
    // shorter than that makes substr throw.
    r.code = std::atoi(status->substr(9, 3).c_str());
    for (;;) {
      auto line = ReadLine();
      if (!line) return std::nullopt;
      if (line->empty()) break;
      size_t c = line->find(':');
      // Skips the colon and the single space after it: in "Content-Length: 5" c is 14 and the
      // value starts at 16. A repeated header overwrites the earlier value.
      r.header[Lower(line->substr(0, c))] = line->substr(c + 2);
    }
    return r;
  }

  // Reads a whole response; no_body for an answer to HEAD.
  std::optional<Resp> ReadResponse(bool no_body = false) {
    auto r = ReadHead();
    if (!r) return std::nullopt;
    // 100 is an interim answer without a body. The final response follows on the same connection,
    // so the caller sends its body and calls ReadResponse again.
    if (r->code == 100) return r;
    // These answers end with their headers even if they carry a Content-Length. Going on would
    // wait for body bytes that don't come.
    if (no_body || r->code == 204 || r->code == 304) return r;
    if (Lower(r->Get("transfer-encoding")) == "chunked") {
      r->chunked = true;
      for (;;) {
        auto size_line = ReadLine();
        if (!size_line) return std::nullopt;
        // Chunk sizes are hexadecimal, so "a" means 10 bytes. stoul stops at the first character
        // that isn't a hex digit, which would also skip an extension after ';'.
        size_t n = std::stoul(*size_line, nullptr, 16);
        if (n == 0) {
          // Expects the blank line directly after the zero chunk; a trailer field would be taken
          // for that blank line and the rest left in the buffer.
          if (!ReadLine()) return std::nullopt;
          break;
        }
        auto data = ReadN(n);
        // The CRLF that closes a chunk's data reads as an empty line. An empty optional also
        // compares unequal to the empty string, so a stream ending here fails as well.
        if (!data || ReadLine() != std::string()) return std::nullopt;
        r->chunks.push_back(*data);
        r->body += *data;
      }
    } else if (r->Has("content-length")) {
      auto data = ReadN(std::stoul(r->Get("content-length")));
      if (!data) return std::nullopt;
      r->body = *data;
    } else {
      // With neither framing header the body runs to the end of the connection. Fill also gives
      // false after 10 s of silence, so a connection left open ends the body too, just late.
      while (Fill()) {
      }
      r->body = std::move(in_);
      in_.clear();
    }
    return r;
  }

  // Reads what is left; true when the server ends the connection within 10 s.
  bool DrainToEOF() {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return false;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // An error such as a connection reset counts as the end, just like an orderly close. The 10
      // s limit starts again after each batch of bytes, and what was read is kept in in_.
      if (n <= 0) return true;
      in_.append(buf, static_cast<size_t>(n));
    }
  }

  // True when the server ends the connection (no further byte) within 10 s.
  bool AtEOF() {
    // Bytes already buffered mean the server sent more than the test consumed, so this is a
    // failure even if the connection has ended since.
    if (!in_.empty()) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    char b;
    return ::recv(fd_, &b, 1, 0) <= 0;
  }

 private:
  // Owned descriptor; -1 once closed or moved away.
  int fd_;
  // Bytes received but not yet handed out. The reading methods take from the front, so their order
  // of calls has to follow the layout of the response.
  std::string in_;
};

// status is the raw value from waitpid, not an exit code: 0 means a normal exit with code 0, while
// other values need the WIFEXITED family of macros. It stays -1 if waitpid fails.
struct Proc {
  int status = -1;
  std::string out, err;
};

// Runs a program with arguments; stdout and stderr collected through files.
Proc RunProgram(const std::vector<std::string>& args, const std::string& dir) {
  // With files there is no pipe that could fill up and block the child while the parent sits in
  // waitpid. The names are fixed, so two runs in the same dir must not overlap.
  std::string out = dir + "/proc.out", err = dir + "/proc.err";
  pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen(out.c_str(), "w", stdout);
    std::freopen(err.c_str(), "w", stderr);
    std::vector<char*> argv;
    // The pointers borrow from args, which outlives the exec call. execvp needs the null pointer
    // at the end to find the end of the list.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    // Reached when exec fails. _exit skips the exit handlers and stdio flushing inherited from the
    // test process; 127 is the shell's usual code for a command that could not be run.
    _exit(127);
  }
  Proc p;
  ::waitpid(pid, &p.status, 0);
  // Read after waitpid, when the child has exited and its output is complete.
  p.out = testutil::ReadFile(out);
  p.err = testutil::ReadFile(err);
  return p;
}

// Owns one server, the thread running its Serve and a temporary directory for the socket. A test
// may stop and restart the server, or ignore it and run its own; StopServer copes with a server
// that was not started.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { sock_ = dir_ + "/s.sock"; }
  // Runs after the test body has returned and its locals are gone. A test whose handler could
  // still touch captured locals at that point has to call StopServer itself.
  void TearDown() override { StopServer(); }

  // Listens on the calling thread before the serving thread starts, so a client may connect as
  // soon as this returns: the kernel queues it until Serve accepts. A failed ASSERT leaves this
  // function, not the calling test.
  void StartServer(HandlerFunc fn) {
    srv_ = Server::New(MakeHandler(std::move(fn)));
    auto l = ListenUnix(sock_);
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    // The listener is captured by value because the local l ends with this function. served_ is
    // written on this thread, so it may be read only after serve_ is joined.
    serve_ = std::thread([this, l = *l] { served_ = srv_->Serve(l); });
  }

  // Close makes Serve return, the join waits for that, and only then is the server destroyed,
  // because Serve still uses it until the join. Does nothing without a server, so TearDown may
  // follow an explicit call.
  void StopServer() {
    if (!srv_) return;
    (void)srv_->Close();
    // Some tests join serve_ themselves to inspect served_; joining twice would throw.
    if (serve_.joinable()) serve_.join();
    srv_.reset();
  }

  Proc Curl(std::vector<std::string> args) {
    std::vector<std::string> full = {"curl", "-sS", "--unix-socket", sock_};
    full.insert(full.end(), args.begin(), args.end());
    return RunProgram(full, dir_);
  }

  testutil::TempDir tmp_;
  // Initialised from tmp_, so tmp_ has to be declared first. sock_ stays empty until SetUp.
  std::string dir_ = tmp_.path(), sock_;
  std::unique_ptr<Server> srv_;
  std::thread serve_;
  errors::Status served_;
};

TEST_F(ServerTest, KeepAliveServesSequentialAndPipelinedRequestsOnOneConnection) {
  // Counts handler calls over the whole test, so the "#n" in a body shows both the order and that
  // no request was served twice.
  std::atomic<int> n = 0;
  StartServer([&](ResponseWriter& w, Request& r) { (void)w.Write(r.path + " #" + std::to_string(++n)); });
  RawConn c = RawConn::Unix(sock_);
  ASSERT_TRUE(c.Send("GET /one HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r1 = c.ReadResponse();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->code, 200);
  EXPECT_EQ(r1->body, "/one #1");
  // HTTP/1.1 connections persist by default, so no Connection header is expected until the close
  // at the end.
  EXPECT_FALSE(r1->Has("connection"));
  ASSERT_TRUE(c.Send("GET /two HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r2 = c.ReadResponse();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body, "/two #2");
  // Two requests in one write are answered in order.
  ASSERT_TRUE(c.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  // The two declarators are evaluated left to right, so ra gets the first response. If both arrive
  // in one read, the second waits in the connection's buffer.
  auto ra = c.ReadResponse(), rb = c.ReadResponse();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->body, "/a #3");
  EXPECT_EQ(rb->body, "/b #4");
  EXPECT_EQ(rb->Get("connection"), "close");
  EXPECT_TRUE(c.AtEOF());
}

TEST_F(ServerTest, EachFlushSendsOneChunkAtOnce) {
  // Holds the handler between its first and second chunk until the client has proved that it
  // received the first.
  ctx::Event next;
  StartServer([&](ResponseWriter& w, Request& r) {
    w.Headers().Set("Content-Type", "text/event-stream");
    (void)w.Write("alpha");
    (void)w.Write("-1");
    EXPECT_TRUE(w.Flush().has_value());
    // The client has the first chunk before the handler goes on.
    EXPECT_TRUE(next.Wait(r.context));
    (void)w.Write("beta");
    EXPECT_TRUE(w.Flush().has_value());
    (void)w.Write("gamma");
  });
  RawConn c = RawConn::Unix(sock_);
  ASSERT_TRUE(c.Send("GET /s HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = c.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Get("transfer-encoding"), "chunked");
  EXPECT_FALSE(head->Has("content-length"));
  EXPECT_EQ(head->Get("content-type"), "text/event-stream");
  // The two writes before the flush, 5 and 2 bytes, leave as one chunk of 7. ReadN then takes
  // those 7 bytes and the CRLF, 9 in total.
  EXPECT_EQ(c.ReadLine(), "7");
  EXPECT_EQ(c.ReadN(9), "alpha-1\r\n");
  next.Fire();
  std::string rest;
  while (auto line = c.ReadLine()) {
    rest += *line + "|";
    if (*line == "0") break;
  }
  // "beta" goes out with its flush as a chunk of 4; "gamma" is not flushed by the handler and is
  // sent when it returns, as a chunk of 5 before the closing zero chunk.
  EXPECT_EQ(rest, "4|beta|5|gamma|0|");
  EXPECT_EQ(c.ReadLine(), "");
}

TEST_F(ServerTest, FramingFollowsWhatTheHandlerDid) {
  struct Case {
    const char* name;
    std::function<void(ResponseWriter&)> handler;
    int code;
    const char* content_length;  // nullptr: absent
    bool chunked;
    std::string body;
  };
  // Too large for the server's buffer, so the headers have to leave before the total length is
  // known and the response becomes chunked.
  std::string big(100000, 'b');
  std::vector<Case> cases = {
      {"no write", [](ResponseWriter&) {}, 200, "0", false, ""},
      {"buffered writes", [](ResponseWriter& w) { (void)w.Write("hello "); (void)w.Write("world"); }, 200, "11", false,
       "hello world"},
      {"status only", [](ResponseWriter& w) { w.WriteHeader(201); }, 201, "0", false, ""},
      {"larger than the buffer", [&](ResponseWriter& w) { (void)w.Write(big); }, 200, nullptr, true, big},
      {"declared length, flushed",
       [](ResponseWriter& w) {
         // A length set by the handler survives the flush, so the response is not chunked. "abc"
         // and "def" use up the 6 bytes and the seventh is refused.
         w.Headers().Set("Content-Length", "6");
         (void)w.Write("abc");
         (void)w.Flush();
         (void)w.Write("def");
         EXPECT_FALSE(w.Write("g").has_value());
       },
       200, "6", false, "abcdef"},
      {"no content",
       [](ResponseWriter& w) {
         w.WriteHeader(204);
         auto n = w.Write("x");
         ASSERT_FALSE(n.has_value());
         EXPECT_TRUE(errors::Is(n.error(), ErrBodyNotAllowed));
       },
       204, nullptr, false, ""},
      {"headers after the status are ignored",
       [](ResponseWriter& w) {
         // The first WriteHeader fixes both status and headers: X-Late is not sent and the later
         // 500 does not replace 202.
         w.WriteHeader(202);
         w.Headers().Set("X-Late", "1");
         w.WriteHeader(500);
       },
       202, "0", false, ""},
  };
  // Shared with the handler to pick the case. It advances only after the current response was
  // read, so one request is in flight at a time.
  size_t i = 0;
  StartServer([&](ResponseWriter& w, Request&) { cases[i].handler(w); });
  // One connection serves the whole table, so a response with a wrong length or leftover bytes
  // would also upset the case after it.
  RawConn c = RawConn::Unix(sock_);
  for (; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, cases[i].code);
    if (cases[i].content_length) EXPECT_EQ(r->Get("content-length"), cases[i].content_length);
    else EXPECT_FALSE(r->Has("content-length"));
    EXPECT_EQ(r->chunked, cases[i].chunked);
    EXPECT_EQ(r->body, cases[i].body);
    EXPECT_FALSE(r->Has("content-type"));  // no sniffing
    EXPECT_FALSE(r->Has("x-late"));
    EXPECT_TRUE(r->Has("date"));
  }
}

TEST_F(ServerTest, HeadAnswersHeadersOnly) {
  StartServer([](ResponseWriter& w, Request& r) {
    w.Headers().Set("Content-Type", "text/plain");
    auto n = w.Write("hello");
    // The write reports all 5 bytes as accepted although none reach the client, so a handler need
    // not treat HEAD specially.
    EXPECT_EQ(n.value_or(0), 5u);
    EXPECT_EQ(r.method == "HEAD", true) << r.method;
  });
  RawConn c = RawConn::Unix(sock_);
  ASSERT_TRUE(c.Send("HEAD /h HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The argument is needed because Content-Length says 5 while no body follows; without it the
  // read would wait for those bytes.
  auto r = c.ReadResponse(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 200);
  EXPECT_EQ(r->Get("content-length"), "5");
  // Had a body been sent it would now stand where the next status line is read.
  ASSERT_TRUE(c.Send("HEAD /h HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r2 = c.ReadResponse(true);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->code, 200);
}

TEST_F(ServerTest, ExpectContinueWithCurlAndLargeBody) {
  StartServer([](ResponseWriter& w, Request& r) {
    auto all = io::ReadAll(*r.body);
    ASSERT_TRUE(all.has_value()) << all.error().Message();
    uint64_t sum = 0;
    // The hash depends on the order of the bytes and wraps modulo 2^64, so lost, repeated or
    // swapped parts of the upload show up and not just a wrong size.
    for (unsigned char ch : *all) sum = sum * 31 + ch;
    (void)w.Write(std::to_string(all->size()) + " " + std::to_string(sum));
  });
  std::string data;
  // 7 and 26 share no factor, so the pattern runs through the whole alphabet before repeating: a,
  // h, o, v, c and so on.
  for (int i = 0; i < 3 * 1024 * 1024; ++i) data.push_back(static_cast<char>('a' + (i * 7) % 26));
  uint64_t sum = 0;
  for (unsigned char ch : data) sum = sum * 31 + ch;
  testutil::WriteFile(dir_ + "/body", data);
  auto p = Curl({"-v", "-H", "Expect: 100-continue", "--data-binary", "@" + dir_ + "/body", "http://x/upload"});
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out, std::to_string(data.size()) + " " + std::to_string(sum));
  // With -v curl logs the received header lines to stderr, which is where the interim response
  // becomes visible.
  EXPECT_NE(p.err.find("HTTP/1.1 100 Continue"), std::string::npos) << p.err;
}

TEST_F(ServerTest, ContinueIsSentOnlyWhenTheHandlerReads) {
  StartServer([](ResponseWriter& w, Request& r) {
    if (r.path == "/read") {
      // Reading the body is what triggers the 100 answer; the other branch replies without
      // touching the body.
      auto all = io::ReadAll(*r.body);
      (void)w.Write(all ? *all : all.error().Message());
    } else {
      Error(w, "no thanks", StatusForbidden);
    }
  });
  {
    RawConn c = RawConn::Unix(sock_);
    // Sends the headers alone. The body follows after the 100 has arrived, so a server that waited
    // silently for it would fail the test.
    ASSERT_TRUE(c.Send("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    auto cont = c.ReadResponse();
    ASSERT_TRUE(cont);
    EXPECT_EQ(cont->code, 100);
    ASSERT_TRUE(c.Send("hello"));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 200);
    EXPECT_EQ(r->body, "hello");
  }
  {
    RawConn c = RawConn::Unix(sock_);
    ASSERT_TRUE(c.Send("POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 403);
    // The client announced 5 bytes that it may or may not still send, so the next request's start
    // is unknown and the connection can't be reused.
    EXPECT_EQ(r->Get("connection"), "close");
    EXPECT_TRUE(c.AtEOF());
  }
}

TEST_F(ServerTest, LimitBodyFailsPastTheLimitAndClosesTheConnection) {
  // Written on handler threads and read by the test, so both sides hold mu.
  std::vector<std::string> seen;
  std::mutex mu;
  StartServer([&](ResponseWriter& w, Request& r) {
    LimitBody(r, 1000);
    auto all = io::ReadAll(*r.body);
    std::lock_guard lk(mu);
    if (!all) {
      seen.push_back(errors::Is(all.error(), ErrBodyTooLarge) ? "too large" : all.error().Message());
      Error(w, "request too large", StatusBadRequest);
      return;
    }
    seen.push_back(std::to_string(all->size()));
    (void)w.Write("ok");
  });
  // Exactly at the limit: served, connection kept.
  RawConn c = RawConn::Unix(sock_);
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'x')));
  auto ok = c.ReadResponse();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->code, 200);
  // Past it, in chunks: 400, and the connection ends after the reply.
  std::string chunked = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 3e8 is hexadecimal for 1000, so this makes 40 chunks and 40000 bytes in total. The closing
  // zero chunk is left out on purpose: the refusal has to come from the limit, not from reaching
  // the body's end.
  for (int i = 0; i < 40; ++i) chunked += "3e8\r\n" + std::string(1000, 'y') + "\r\n";
  ASSERT_TRUE(c.Send(chunked));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 400);
  // The newline is added by Error, as are the content type and nosniff headers checked below.
  EXPECT_EQ(r->body, "request too large\n");
  EXPECT_EQ(r->Get("connection"), "close");
  EXPECT_EQ(r->Get("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->Get("x-content-type-options"), "nosniff");
  EXPECT_TRUE(c.AtEOF());
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{"1000", "too large"}));
  }

  // curl sees the reply, not a reset, although it is still sending.
  testutil::WriteFile(dir_ + "/big", std::string(4 << 20, 'z'));
  // -w prints the status code right after the body, hence "400" following the newline. The exit
  // status is not checked, since the point is that the reply got through.
  auto p = Curl({"-w", "%{http_code}", "--data-binary", "@" + dir_ + "/big", "http://x/"});
  EXPECT_EQ(p.out, "request too large\n400") << p.err;
  StopServer();  // the handler uses seen
}

// Waits until a handler saw its context end; fails after 20 s.
struct CtxProbe {
  // started fires when the handler is entered, ended after err has been stored. Use a fresh probe
  // for each expected request, as the tests here do.
  ctx::Event started, ended;
  std::mutex mu;
  errors::Error err;
  // Called from inside a handler and blocks it until the request's context ends. err is stored
  // before ended fires, so a test that has seen ended can read err without the lock.
  void Serve(Request& r) {
    started.Fire();
    errors::Error e = r.context.Wait();
    {
      std::lock_guard lk(mu);
      err = e;
    }
    ended.Fire();
  }
  bool WaitStarted() {
    // The time limit turns a cancellation that doesn't come into a failed expectation instead of a
    // hanging test.
    auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), 20s);
    return started.Wait(c);
  }
  bool WaitEnded() {
    auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), 20s);
    return ended.Wait(c);
  }
};

TEST_F(ServerTest, ClientDisconnectCancelsTheRequestContext) {
  struct Case {
    const char* name;
    std::string request;
  };
  // The three states the server can be in when the client leaves: nothing to read, body consumed,
  // and body still pending. The last announces 100000 bytes but sends 3, so unread input must not
  // hide the disconnect.
  std::vector<Case> cases = {
      {"no body", "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"body read", "POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"},
      {"body left unread", "POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nabc"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    CtxProbe probe;
    StartServer([&](ResponseWriter&, Request& r) {
      if (r.path == "/read") (void)io::ReadAll(*r.body);
      probe.Serve(r);
    });
    RawConn c = RawConn::Unix(sock_);
    ASSERT_TRUE(c.Send(tc.request));
    // Closing before the handler runs could lose the request altogether, and the test would then
    // prove nothing about cancellation.
    ASSERT_TRUE(probe.WaitStarted());
    c.CloseNow();
    ASSERT_TRUE(probe.WaitEnded());
    EXPECT_TRUE(errors::Is(probe.err, ctx::ErrCanceled)) << probe.err.Message();
    // The handler refers to this iteration's probe, so the server has to be gone before the next
    // turn. Stopping also frees the socket path for the next StartServer.
    StopServer();
  }
}

TEST_F(ServerTest, TCPClientDisconnectCancelsTheRequestContext) {
  CtxProbe probe;
  auto srv = Server::New(MakeHandler([&](ResponseWriter&, Request& r) { probe.Serve(r); }));
  // Port 0 lets the kernel choose a free port, which Port then reports, so parallel test runs
  // don't collide.
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().Message();
  int port = (*l)->Port();
  // This test runs its own server, so it closes and joins by hand; the fixture's srv_ stays null
  // and TearDown does nothing.
  std::thread t([&, l = *l] { (void)srv->Serve(l); });
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(port));
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  RawConn c(fd);
  ASSERT_TRUE(c.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(probe.WaitStarted());
  c.CloseNow();
  EXPECT_TRUE(probe.WaitEnded());
  EXPECT_TRUE(errors::Is(probe.err, ctx::ErrCanceled));
  (void)srv->Close();
  t.join();
}

TEST_F(ServerTest, KilledCurlCancelsTheRequestContext) {
  CtxProbe probe;
  StartServer([&](ResponseWriter&, Request& r) { probe.Serve(r); });
  pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    ::execlp("curl", "curl", "-sS", "--unix-socket", sock_.c_str(), "http://x/wait", nullptr);
    _exit(127);
  }
  // Once the handler has started, curl is known to have sent its request. After the kill it is the
  // kernel that closes the socket, without curl taking part.
  ASSERT_TRUE(probe.WaitStarted());
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(probe.WaitEnded());
  EXPECT_TRUE(errors::Is(probe.err, ctx::ErrCanceled));
}

TEST_F(ServerTest, CloseCancelsRequestsEndsConnectionsAndRemovesTheSocket) {
  CtxProbe probe;
  StartServer([&](ResponseWriter& w, Request& r) {
    if (r.path == "/wait") probe.Serve(r);
    else (void)w.Write("idle");
  });
  RawConn busy = RawConn::Unix(sock_);
  ASSERT_TRUE(busy.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  RawConn idle = RawConn::Unix(sock_);
  ASSERT_TRUE(idle.Send("GET /idle HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Reading the full response leaves this connection in its keep-alive state, so Close meets one
  // connection inside a handler and one between requests.
  ASSERT_TRUE(idle.ReadResponse());
  ASSERT_TRUE(probe.WaitStarted());

  struct stat st{};
  // Shows that the socket file exists while serving; otherwise its absence after Close would mean
  // nothing.
  ASSERT_EQ(::stat(sock_.c_str(), &st), 0);
  EXPECT_TRUE(srv_->Close().has_value());
  // Needed before served_ is read. StopServer later finds serve_ not joinable and skips its own
  // join.
  serve_.join();
  ASSERT_FALSE(served_.has_value());
  EXPECT_TRUE(errors::Is(served_.error(), ErrServerClosed));
  EXPECT_EQ(served_.error().Message(), "http: Server closed");
  EXPECT_TRUE(probe.ended.IsSet());  // Close waited for the handler
  EXPECT_TRUE(errors::Is(probe.err, ctx::ErrCanceled));
  EXPECT_NE(::stat(sock_.c_str(), &st), 0);
  EXPECT_TRUE(busy.AtEOF());
  EXPECT_TRUE(idle.AtEOF());
  // Serving again after Close fails at once.
  auto l = ListenUnix(sock_);
  // Listening on the same path works because the first Close removed the file.
  ASSERT_TRUE(l);
  auto again = srv_->Serve(*l);
  ASSERT_FALSE(again);
  EXPECT_TRUE(errors::Is(again.error(), ErrServerClosed));
  // The refused Serve has also cleaned up the new listener: its socket file is gone although the
  // test did not close it.
  EXPECT_NE(::stat(sock_.c_str(), &st), 0);
}

TEST_F(ServerTest, CloseLeavesASocketFileThatIsNoLongerItsOwn) {
  StartServer([](ResponseWriter&, Request&) {});
  // Unlinking removes just the name. The server goes on listening on its nameless socket while the
  // path is free for another one.
  ASSERT_EQ(::unlink(sock_.c_str()), 0);
  auto other = ListenUnix(sock_);  // someone else's socket at the same path now
  ASSERT_TRUE(other);
  StopServer();
  struct stat st{};
  // The file now belongs to the other listener, so stopping the first server must not remove it by
  // path alone. The other's own Close then does.
  EXPECT_EQ(::stat(sock_.c_str(), &st), 0);
  (void)(*other)->Close();
  EXPECT_NE(::stat(sock_.c_str(), &st), 0);
}

TEST_F(ServerTest, ListenUnixFailsOnAnExistingPath) {
  // Even a plain file blocks the path: bind on a Unix address fails with EADDRINUSE for an
  // existing file of whatever type, and the test expects that file not to be replaced.
  testutil::WriteFile(sock_, "x");
  auto l = ListenUnix(sock_);
  ASSERT_FALSE(l);
  EXPECT_EQ(io::ErrnoOf(l.error()), EADDRINUSE) << l.error().Message();
}

TEST_F(ServerTest, TCPServesAndAnAddressInUseIsAnError) {
  auto srv = Server::New(MakeHandler([](ResponseWriter& w, Request& r) { (void)w.Write("tcp " + r.remote_addr.substr(0, 10)); }));
  auto l = ListenTCP(":0");
  ASSERT_TRUE(l) << l.error().Message();
  int port = (*l)->Port();
  ASSERT_GT(port, 0);
  // Written by the serving thread and read after t.join().
  errors::Status served;
  std::thread t([&, l = *l] { served = srv->Serve(l); });
  auto p = RunProgram({"curl", "-sS", "http://127.0.0.1:" + std::to_string(port) + "/"}, dir_);
  EXPECT_EQ(p.out, "tcp 127.0.0.1:") << p.err;

  auto other = Server::New(MakeHandler([](ResponseWriter&, Request&) {}));
  auto st = other->ListenAndServe(":" + std::to_string(port));
  ASSERT_FALSE(st);
  EXPECT_EQ(io::ErrnoOf(st.error()), EADDRINUSE) << st.error().Message();
  EXPECT_NE(st.error().Message().find("listen tcp :" + std::to_string(port)), std::string::npos);

  (void)srv->Close();
  t.join();
  EXPECT_TRUE(errors::Is(served.error(), ErrServerClosed));
  // The port is free again once closed.
  auto again = ListenTCP("127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(again) << again.error().Message();
}

TEST_F(ServerTest, RequestTargetIsDecoded) {
  std::mutex mu;
  // Receives the fields under test from the handler thread, guarded by mu, so they can be checked
  // after the response.
  Request seen;
  StartServer([&](ResponseWriter&, Request& r) {
    std::lock_guard lk(mu);
    seen.path = r.path;
    seen.raw_path = r.raw_path;
    seen.raw_query = r.raw_query;
    seen.host = r.host;
    seen.target = r.target;
    seen.content_length = r.content_length;
  });
  // Opens a new connection for each request, because the refused ones below may end theirs. Gives
  // 0 when no response came.
  auto get = [&](const std::string& req) {
    RawConn c = RawConn::Unix(sock_);
    EXPECT_TRUE(c.Send(req));
    auto r = c.ReadResponse();
    return r ? r->code : 0;
  };
  ASSERT_EQ(get("GET /a%2Fb/c%20d+e?x=1+2&y=%41 HTTP/1.1\r\nHost: here\r\n\r\n"), 200);
  {
    std::lock_guard lk(mu);
    // Decoding turns %2F into a plain slash that can't be told from a separator; raw_path keeps
    // the difference. A '+' stays as it is in the path but means a space in the query, so "1+2"
    // gives "1 2".
    EXPECT_EQ(seen.path, "/a/b/c d+e");
    EXPECT_EQ(seen.raw_path, "/a%2Fb/c%20d+e");
    EXPECT_EQ(seen.raw_query, "x=1+2&y=%41");
    EXPECT_EQ(seen.Query("x"), "1 2");
    EXPECT_EQ(seen.Query("y"), "A");
    EXPECT_EQ(seen.host, "here");
    EXPECT_EQ(seen.content_length, 0);
  }
  ASSERT_EQ(get("GET http://example.com:8080/p%41?q=1 HTTP/1.1\r\nHost: other\r\n\r\n"), 200);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(seen.path, "/pA");
    EXPECT_EQ(seen.raw_query, "q=1");
    // With a full URL as target, its host and port win over the Host header.
    EXPECT_EQ(seen.host, "example.com:8080");
    EXPECT_EQ(seen.target, "http://example.com:8080/p%41?q=1");
  }
  // One request for each way of being refused: an escape that isn't hex, a missing Host in
  // HTTP/1.1, an unknown expectation (417), and a line that is no request at all.
  EXPECT_EQ(get("GET /bad%zz HTTP/1.1\r\nHost: x\r\n\r\n"), 400);
  EXPECT_EQ(get("GET /nohost HTTP/1.1\r\n\r\n"), 400);
  EXPECT_EQ(get("GET / HTTP/1.1\r\nHost: x\r\nExpect: teapot\r\n\r\n"), 417);
  EXPECT_EQ(get("GARBAGE\r\n\r\n"), 400);
}

TEST_F(ServerTest, ClientGoneMidResponseIsAWriteErrorAndTheServerGoesOn) {
  ctx::Event failed;
  std::atomic<bool> ctx_done = false;
  StartServer([&](ResponseWriter& w, Request& r) {
    if (r.path == "/throw") throw std::runtime_error("handler bug");
    if (r.path == "/ping") {
      (void)w.Write("pong");
      return;
    }
    std::string block(64 * 1024, 'x');
    // At most 100000 blocks of 64 KiB, over 6 GB and far beyond what socket buffers hold, so a
    // write has to notice the missing client long before the loop ends.
    for (int i = 0; i < 100000; ++i) {
      if (!w.Write(block)) {
        // Recorded at the moment the write fails: the context has to be done by then, not some
        // time later.
        ctx_done = r.context.Done();
        failed.Fire();
        EXPECT_FALSE(w.Flush().has_value());
        return;
      }
    }
  });
  {
    RawConn c = RawConn::Unix(sock_);
    ASSERT_TRUE(c.Send("GET /flood HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Having the headers proves the response is under way; leaving the block then closes the
    // connection in the middle of the body.
    ASSERT_TRUE(c.ReadHead());
  }
  auto [wait, cancel] = ctx::WithTimeout(ctx::Context::Background(), 20s);
  ASSERT_TRUE(failed.Wait(wait));
  EXPECT_TRUE(ctx_done);
  // A handler that throws loses its connection, not the server.
  {
    RawConn c = RawConn::Unix(sock_);
    ASSERT_TRUE(c.Send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(c.AtEOF());
  }
  // A client that stops in the middle of its request does no harm either.
  {
    RawConn c = RawConn::Unix(sock_);
    // Stops inside a header name, so the server sees the stream end while still parsing.
    ASSERT_TRUE(c.Send("POST /flood HTTP/1.1\r\nHost: x\r\nContent-Le"));
  }
  RawConn c = RawConn::Unix(sock_);
  ASSERT_TRUE(c.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "pong");
}

TEST_F(ServerTest, HTTP10StreamsUntilClose) {
  StartServer([](ResponseWriter& w, Request& r) {
    (void)w.Write("one ");
    (void)w.Flush();
    (void)w.Write(r.proto);
  });
  RawConn c = RawConn::Unix(sock_);
  ASSERT_TRUE(c.Send("GET / HTTP/1.0\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  // HTTP/1.0 has no chunked coding, so a flushed response of unknown length is ended by closing
  // the connection. ReadResponse takes its read-to-the-end branch here.
  EXPECT_FALSE(r->chunked);
  EXPECT_EQ(r->Get("connection"), "close");
  EXPECT_EQ(r->body, "one HTTP/1.0");
}


// A TCP client connection to 127.0.0.1:port.
RawConn ConnectTCP(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  // Port and address have to be in network byte order in the struct.
  in.sin_port = htons(static_cast<uint16_t>(port));
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0) << std::strerror(errno);
  return RawConn(fd);
}

TEST_F(ServerTest, AmbiguousBodyFramingIsRefusedBeforeTheHandler) {
  // Counts handler calls for the refused requests and the smuggled one alike; it must still be 0
  // after the table.
  std::atomic<int> served = 0;
  StartServer([&](ResponseWriter& w, Request& r) {
    ++served;
    (void)io::ReadAll(*r.body);
    (void)w.Write("served " + r.path);
  });
  // Each body carries a second request that a differently framing proxy in
  // front would not see: it must never be served.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;
    int code;
  };
  const Case cases[] = {
      {"length and chunked", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", 400},
      {"chunked and length", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", 400},
      {"two different lengths", "Content-Length: 3\r\nContent-Length: 40\r\n", 400},
      {"the same length twice", "Content-Length: 3\r\nContent-Length: 3\r\n", 400},
      {"a list of lengths", "Content-Length: 3, 3\r\n", 400},
      {"identity coding with a length", "Transfer-Encoding: identity\r\nContent-Length: 3\r\n", 400},
      {"chunked not last", "Transfer-Encoding: chunked, gzip\r\n", 400},
      {"no chunked at all", "Transfer-Encoding: gzip\r\n", 400},
      {"a coding before chunked", "Transfer-Encoding: gzip, chunked\r\n", 501},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConn c = RawConn::Unix(sock_);
    // The readings differ in where the body ends. By a length of 3 it is "3\r\n" and the rest
    // would be parsed as a new request; as chunked it is the 13 bytes through the zero chunk; a
    // length of 40 would swallow 27 bytes of the second request.
    ASSERT_TRUE(c.Send("POST /upload HTTP/1.1\r\nHost: x\r\n" + tc.head + "\r\n3\r\nabc\r\n0\r\n\r\n" + smuggled));
    auto r = c.ReadHead();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, tc.code);
    EXPECT_EQ(r->Get("connection"), "close");
    // ReadHead leaves the error body unread, so the rest is drained instead of using AtEOF, which
    // fails on leftover bytes.
    EXPECT_TRUE(c.DrainToEOF());
  }
  EXPECT_EQ(served, 0);
  // A plain chunked body is still served.
  RawConn c = RawConn::Unix(sock_);
  // The capital letter checks that the coding name is matched without regard to case.
  ASSERT_TRUE(c.Send("POST /ok HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "served /ok");
}

TEST_F(ServerTest, RequestBodiesAreFramedExactlyForTheNextRequest) {
  StartServer([&](ResponseWriter& w, Request& r) {
    // Leaves the body unread, so the server itself has to skip it before parsing the next request.
    if (r.path == "/skip") return (void)w.Write("skipped");
    auto all = io::ReadAll(*r.body);
    (void)w.Write(all ? "[" + *all + "]" : all.error().Message());
  });
  RawConn c = RawConn::Unix(sock_);
  // Extensions and trailers, a small unread body of either framing, then a
  // request that must be read from exactly where the last body ended.
  ASSERT_TRUE(c.Send(
      "POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3;name=value\r\nabc\r\nA\r\n0123456789\r\n0\r\nX-Trailer: t\r\n\r\n"
      "POST /skip HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\n\r\nGET /no HTTP"
      "POST /skip HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nGET \r\n0\r\n\r\n"
      "POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok"));
  std::vector<std::string> bodies;
  for (int i = 0; i < 4; ++i) {
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << i;
    bodies.push_back(r->body);
  }
  // The first body joins chunks of 3 and A (hex for 10) bytes, without the extension or the
  // trailer. The skipped bodies look like the start of a request, so wrong skipping would spoil
  // the final "[ok]".
  EXPECT_EQ(bodies, (std::vector<std::string>{"[abc0123456789]", "skipped", "skipped", "[ok]"}));
}

TEST_F(ServerTest, AnEndlessChunkHeaderIsCutOffNotBuffered) {
  StartServer([&](ResponseWriter& w, Request& r) {
    auto all = io::ReadAll(*r.body);
    (void)w.Write(all ? "read" : all.error().Message());
  });
  RawConn c = RawConn::Unix(sock_);
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3;"));
  // The server has to give up on a chunk extension that never ends long
  // before it has taken all of this.
  const std::string block(64 * 1024, 'e');
  // Counts what send accepted, including bytes still in kernel buffers, so it overstates what the
  // server read. Send fails once the server has closed, which ends the loop well before 256 MiB.
  size_t sent = 0;
  while (sent < (256u << 20) && c.Send(block)) sent += block.size();
  EXPECT_LT(sent, 64u << 20);

  // A header field that never ends is refused for its size.
  RawConn h = RawConn::Unix(sock_);
  ASSERT_TRUE(h.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Long: "));
  sent = 0;
  while (sent < (4u << 20) && h.Send(block)) sent += block.size();
  auto r = h.ReadHead();
  ASSERT_TRUE(r);
  // 431 is the status for header fields that are too large. The loop ends at 4 MiB at the latest,
  // or sooner if sending fails.
  EXPECT_EQ(r->code, 431);
}

TEST_F(ServerTest, TCPClientGoneWhileTheBodyIsPartlyUnreadCancelsTheRequestContext) {
  // As a handler that decodes one JSON value and stops before the body's end.
  CtxProbe probe;
  auto srv = Server::New(MakeHandler([&](ResponseWriter& w, Request& r) {
    // Exactly the length of {"a":1}, the JSON value sent below. The loop is needed because Read
    // may return fewer bytes, and it stops there without seeing the end of the body.
    char buf[7];
    size_t got = 0;
    while (got < sizeof buf) {
      auto n = r.body->Read(std::span<char>(buf + got, sizeof buf - got));
      if (!n) break;
      got += *n;
    }
    w.Headers().Set("Content-Type", "application/x-ndjson");
    (void)w.Write("{\"status\":\"started\"}\n");
    (void)w.Flush();
    probe.Serve(r);
  }));
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().Message();
  int port = (*l)->Port();
  std::thread t([&, l = *l] { (void)srv->Serve(l); });
  {
    RawConn c = ConnectTCP(port);
    ASSERT_TRUE(c.Send("POST /create HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n7\r\n{\"a\":1}\r\n"));
    ASSERT_TRUE(probe.WaitStarted());
    ASSERT_TRUE(c.Send("0\r\n\r\n"));  // the body's end arrives after the handler read its value
    auto head = c.ReadHead();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->code, 200);
    // Read all that was sent, so that closing sends a plain end of stream, not a reset.
    ASSERT_TRUE(c.ReadLine());
    // The line before was the chunk size. The data holds a bare "\n", which doesn't end a line for
    // ReadLine, so it shows up in the result.
    EXPECT_EQ(c.ReadLine(), "{\"status\":\"started\"}\n");
    c.CloseNow();
    EXPECT_TRUE(probe.WaitEnded());
    EXPECT_TRUE(errors::Is(probe.err, ctx::ErrCanceled)) << probe.err.Message();
  }
  (void)srv->Close();
  t.join();
}

TEST_F(ServerTest, AClientThatNeverReadsBlocksTheStreamAndCloseStillEndsIt) {
  std::atomic<int64_t> written = 0;
  std::atomic<bool> failed = false;
  ctx::Event started;
  StartServer([&](ResponseWriter& w, Request&) {
    started.Fire();
    const std::string block(64 * 1024, 's');
    for (;;) {
      // Flushing each block pushes it to the socket at once, so the handler blocks as soon as the
      // client's side is full. written counts a block only after both calls succeeded.
      if (!w.Write(block) || !w.Flush()) {
        failed = true;
        return;
      }
      written += static_cast<int64_t>(block.size());
    }
  });
  RawConn c = RawConn::Unix(sock_);
  ASSERT_TRUE(c.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  {
    auto [wait, cancel] = ctx::WithTimeout(ctx::Context::Background(), 20s);
    ASSERT_TRUE(started.Wait(wait));
  }
  // The writes stall once the socket buffers are full; nothing piles up.
  int64_t before = -1;
  // Samples every 100 ms, for 10 s at most, until two samples agree; that is taken as the stall.
  for (int i = 0; i < 100 && written != before; ++i) {
    before = written;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(written.load(), before) << "the handler's writes never stalled";
  // What was accepted has to fit in the socket buffers plus the server's own small buffer. A
  // server that queued output in memory would run far past 64 MiB.
  EXPECT_LT(written.load(), int64_t{64} << 20);
  EXPECT_FALSE(failed);
  std::atomic<bool> closed = false;
  // Close runs on its own thread so that the test can poll for 10 s (200 times 50 ms) and report a
  // Close stuck behind the blocked write.
  std::thread closer([&] {
    (void)srv_->Close();
    closed = true;
  });
  for (int i = 0; i < 200 && !closed; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(closed) << "Close did not return";
  closer.join();
  EXPECT_TRUE(failed);
}


TEST_F(ServerTest, CloseFromAHandlerAndDestructionFromAHandlerEndTheServer) {
  // Close from inside a handler must not wait for its own thread.
  ctx::Event closed;
  StartServer([&](ResponseWriter& w, Request& r) {
    if (r.path == "/close") {
      (void)srv_->Close();
      closed.Fire();
    }
    (void)w.Write("bye");
  });
  RawConn c = RawConn::Unix(sock_);
  ASSERT_TRUE(c.Send("GET /close HTTP/1.1\r\nHost: x\r\n\r\n"));
  {
    auto [wait, cancel] = ctx::WithTimeout(ctx::Context::Background(), 20s);
    ASSERT_TRUE(closed.Wait(wait));
  }
  // The handler's Close makes Serve return. Joining and resetting here leaves nothing for TearDown
  // to do and frees the socket path for the second half.
  serve_.join();
  EXPECT_TRUE(errors::Is(served_.error(), ErrServerClosed));
  EXPECT_TRUE(c.DrainToEOF());
  srv_.reset();

  // The last owner may drop the server from one of its own handlers, once
  // Serve has returned.
  std::atomic<Server*> owned = nullptr;
  // serve_returned lets the handler delete the server only when Serve no longer runs on it;
  // dropped tells the test that the deletion is done.
  ctx::Event serve_returned, dropped;
  auto srv = Server::New(MakeHandler([&](ResponseWriter& w, Request&) {
    (void)w.Write("x");
    // Takes the pointer out of owned, so this handler becomes the one owner and the delete below
    // happens once.
    Server* s = owned.exchange(nullptr);
    (void)s->Close();
    (void)serve_returned.Wait(ctx::Context::Background());
    delete s;
    dropped.Fire();
  }));
  auto l = ListenUnix(sock_);
  ASSERT_TRUE(l);
  // Gives up the unique_ptr's ownership; otherwise the server would be deleted a second time at
  // the end of the test.
  Server* raw = srv.release();
  owned = raw;
  std::thread t([&, raw, l = *l] {
    (void)raw->Serve(l);
    serve_returned.Fire();
  });
  RawConn d = RawConn::Unix(sock_);
  ASSERT_TRUE(d.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  {
    auto [wait, cancel] = ctx::WithTimeout(ctx::Context::Background(), 20s);
    ASSERT_TRUE(dropped.Wait(wait));
  }
  t.join();
  EXPECT_TRUE(d.DrainToEOF());
  std::this_thread::sleep_for(200ms);  // the handler's thread finishes after the server is gone
}


TEST_F(ServerTest, CloseWhileConnectionsComeAndGoEndsEveryOne) {
  // Connections arriving, idling, waiting in handlers, reading bodies and
  // hanging up while Close runs: Close returns and every descriptor is freed
  // by its own thread.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Counts the /wait requests that have arrived so far; it doesn't go down when they end.
    std::atomic<int> waiting = 0;
    StartServer([&](ResponseWriter& w, Request& r) {
      if (r.path == "/wait") {
        ++waiting;
        (void)r.context.Wait();
        return;
      }
      (void)io::ReadAll(*r.body);
      (void)w.Write("ok");
    });
    std::vector<std::thread> clients;
    std::atomic<bool> stop = false;
    // Eight clients share four behaviours by i % 4, so two threads run each of them.
    for (int i = 0; i < 8; ++i) {
      clients.emplace_back([&, i] {
        while (!stop) {
          int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
          sockaddr_un un{};
          un.sun_family = AF_UNIX;
          std::strncpy(un.sun_path, sock_.c_str(), sizeof un.sun_path - 1);
          // Fails once the server has stopped listening, which is how most loops are expected to
          // end; stop covers the rest.
          if (::connect(fd, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0) {
            ::close(fd);
            return;
          }
          // Lives for one turn of the loop, so each turn ends by hanging up, including on requests
          // still waiting or half sent.
          RawConn c(fd);
          switch (i % 4) {
            case 0: (void)c.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"); break;
            // Announces 5 bytes and sends 2, so the handler is still reading the body when the
            // client leaves.
            case 1: (void)c.Send("POST /r HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nab"); break;
            case 2: (void)c.Send("GET /r HTTP/1.1\r\nHost: x\r\n\r\n"); (void)c.ReadResponse(); break;
            default: break;  // connects and leaves
          }
        }
      });
    }
    // Gives the clients up to 1 s to get four waiting requests in, so that Close meets real
    // traffic.
    for (int i = 0; i < 100 && waiting < 4; ++i) std::this_thread::sleep_for(10ms);
    auto start = std::chrono::steady_clock::now();
    StopServer();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // Set after the server has stopped, so clients keep connecting while Close runs. They are
    // joined before the locals they use go away.
    stop = true;
    for (auto& t : clients) t.join();
  }
}

}  // namespace
}  // namespace http
