/*
 * Runs a small HTTP server for tests on loopback TCP, with or without TLS, or on a Unix socket,
 * and adds helpers for response heads, throwaway certificates and the process's memory use. Start
 * binds the listener and spawns an accept thread, which gives each connection a thread of its own.
 * That thread parses requests and passes them to the handler with a sink for raw response bytes,
 * so the handler writes status line, headers and framing itself; Head can build the first two. The
 * destructor shuts the sockets down to wake blocked threads, then joins them.
 */
#include "tests/support/testserver.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "pkg/strfmt/strfmt.h"

namespace testsupport {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using unix_socket = net::local::stream_protocol;

// Passes the handler's bytes to the connection unchanged. fd is the socket beneath s, held
// separately because Cut acts below any TLS layer.
template <class Stream>
class StreamSink final : public Sink {
 public:
  StreamSink(Stream& s, int fd) : s_(s), fd_(fd) {}
  bool Write(std::string_view bytes) override {
    if (cut_) return false;
    boost::system::error_code ec;
    net::write(s_, net::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }
  // Ends both directions at socket level. Over TLS no closing alert is sent, so the client sees
  // the connection break. Later writes return false, and Serve leaves its loop once the handler
  // returns.
  void Cut() override {
    cut_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }
  bool cut() const { return cut_; }

 private:
  Stream& s_;
  int fd_;
  bool cut_ = false;
};

// Serves one connection until a read fails, the handler cuts it or the request rules out
// keep-alive. All connection threads share one handler object, so a handler must guard its own
// state when clients overlap.
template <class Stream>
void Serve(Stream& s, int fd, const ServerHandler& handler, std::atomic<int>& requests) {
  // Kept across requests because a read may already take in bytes of the next one. The parser
  // handles a single message, so it is made anew in the loop.
  boost::beast::flat_buffer buf;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> p;
    // 64 << 20 is 67108864 bytes (64 MiB). A larger body makes the read fail, and the connection
    // ends without a reply.
    p.body_limit(64 << 20);
    boost::system::error_code ec;
    bhttp::read(s, buf, p, ec);
    if (ec) return;
    ServerRequest r;
    auto& m = p.get();
    r.method = std::string(m.method_string());
    r.target = std::string(m.target());
    for (const auto& f : m) r.header.Add(f.name_string(), f.value());
    r.body = std::move(m.body());
    ++requests;
    StreamSink<Stream> sink(s, fd);
    handler(r, sink);
    if (sink.cut() || !p.keep_alive()) return;
  }
}

}  // namespace

struct TestServer::Impl {
  net::io_context ioc;
  std::unique_ptr<tcp::acceptor> tcp_acceptor;
  std::unique_ptr<unix_socket::acceptor> unix_acceptor;
  std::unique_ptr<ssl::context> tls;
  ServerHandler handler;
  std::thread accept_thread;
  // Guards stopping, fds and threads while the accept thread runs.
  std::mutex mu;
  bool stopping = false;
  std::vector<int> fds;
  std::vector<std::thread> threads;

  int listen_fd() {
    return tcp_acceptor ? tcp_acceptor->native_handle() : unix_acceptor->native_handle();
  }
};

errors::Result<std::unique_ptr<TestServer>> TestServer::Start(ServerHandler handler, ServerOptions opts) {
  std::unique_ptr<TestServer> s(new TestServer());
  s->impl_ = std::make_unique<Impl>();
  Impl& im = *s->impl_;
  im.handler = std::move(handler);
  boost::system::error_code ec;
  if (!opts.cert_file.empty()) {
    im.tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    im.tls->use_certificate_chain_file(opts.cert_file, ec);
    if (!ec) im.tls->use_private_key_file(opts.key_file, ssl::context::pem, ec);
    if (ec) return errors::Fail(strfmt::Errorf("test server: loading certificate: %s", ec.message()));
    s->tls_ = true;
  }
  if (!opts.unix_path.empty()) {
    ::unlink(opts.unix_path.c_str());
    im.unix_acceptor = std::make_unique<unix_socket::acceptor>(im.ioc);
    im.unix_acceptor->open(unix_socket(), ec);
    if (!ec) im.unix_acceptor->bind(unix_socket::endpoint(opts.unix_path), ec);
    if (!ec) im.unix_acceptor->listen(64, ec);
  } else {
    im.tcp_acceptor = std::make_unique<tcp::acceptor>(im.ioc);
    // Port 0 lets the kernel pick a free port, so servers running side by side don't collide; the
    // number is read back once the socket listens.
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    im.tcp_acceptor->open(ep.protocol(), ec);
    if (!ec) im.tcp_acceptor->bind(ep, ec);
    if (!ec) im.tcp_acceptor->listen(64, ec);
    if (!ec) s->port_ = im.tcp_acceptor->local_endpoint().port();
  }
  if (ec) return errors::Fail(strfmt::Errorf("test server: listen: %s", ec.message()));

  // The threads keep this raw pointer. It stays valid when s is returned, since the object itself
  // does not move, and the destructor joins them before the object goes.
  TestServer* self = s.get();
  im.accept_thread = std::thread([self] {
    Impl& im = *self->impl_;
    for (;;) {
      boost::system::error_code ec;
      std::function<void()> work;
      int fd = -1;
      if (im.tcp_acceptor) {
        // std::function needs a copyable callable and a socket can only be moved, hence the
        // shared_ptr.
        auto sock = std::make_shared<tcp::socket>(im.ioc);
        im.tcp_acceptor->accept(*sock, ec);
        if (ec) return;
        fd = sock->native_handle();
        if (im.tls) {
          work = [self, sock, fd] {
            ssl::stream<tcp::socket&> tls(*sock, *self->impl_->tls);
            boost::system::error_code hec;
            // Done on the connection's thread, so a slow client does not hold up accept. A failed
            // handshake reaches no handler but still counts as a connection.
            tls.handshake(ssl::stream_base::server, hec);
            if (!hec) Serve(tls, fd, self->impl_->handler, self->requests_);
          };
        } else {
          work = [self, sock, fd] { Serve(*sock, fd, self->impl_->handler, self->requests_); };
        }
      } else {
        auto sock = std::make_shared<unix_socket::socket>(im.ioc);
        im.unix_acceptor->accept(*sock, ec);
        if (ec) return;
        fd = sock->native_handle();
        work = [self, sock, fd] { Serve(*sock, fd, self->impl_->handler, self->requests_); };
      }
      std::lock_guard lk(im.mu);
      // A connection added after the destructor has gone through fds would miss its shutdown and
      // could block the join, so it is dropped here.
      if (im.stopping) return;
      ++self->connections_;
      im.fds.push_back(fd);
      im.threads.emplace_back([self, fd, work = std::move(work)]() mutable {
        work();
        {
          // Forget the descriptor before the socket closes, so shutdown at
          // stop never reaches a reused number.
          std::lock_guard lk(self->impl_->mu);
          auto& fds = self->impl_->fds;
          // The search can't miss: fd was added before this thread started, under the same lock.
          fds.erase(std::find(fds.begin(), fds.end(), fd));
        }
        // Releases the last owner of the socket, which closes it.
        work = nullptr;
      });
    }
  });
  return s;
}

TestServer::~TestServer() {
  if (!impl_) return;
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
    ::shutdown(impl_->listen_fd(), SHUT_RDWR);
    // Wakes threads blocked in a read or write. Unlike close, shutdown leaves the descriptor with
    // its owner, so its number can't be reused yet.
    for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
  }
  // The lock is released by now because connection threads take it to remove their descriptor. The
  // accept thread goes first, as until it ends it may still add to threads.
  impl_->accept_thread.join();
  for (auto& t : impl_->threads) t.join();
}

std::string TestServer::URL(std::string_view path) const {
  return strfmt::Sprintf("%s://127.0.0.1:%d%s", tls_ ? "https" : "http", port_, path);
}

// A negative content_length leaves that header out, while 0 still writes it. Head(200, {{"ETag",
// "x"}}, 5) gives "HTTP/1.1 200 OK", "ETag: x", "Content-Length: 5" and the blank line.
std::string Head(int status, const std::vector<std::pair<std::string, std::string>>& fields, int64_t content_length) {
  std::string out = strfmt::Sprintf("HTTP/1.1 %d %s\r\n", status,
                                    std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status))));
  for (const auto& [k, v] : fields) out += k + ": " + v + "\r\n";
  if (content_length >= 0) out += strfmt::Sprintf("Content-Length: %d\r\n", content_length);
  return out + "\r\n";
}

errors::Result<TestCA> TestCA::Make(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips) {
  TestCA ca;
  ca.tmp = std::make_shared<testutil::TempDir>();
  ca.dir = ca.tmp->path();
  ca.ca_cert = ca.dir + "/ca.crt";
  ca.server_cert = ca.dir + "/server.crt";
  ca.server_key = ca.dir + "/server.key";
  std::string san = "subjectAltName=";
  bool first = true;
  for (const auto& d : dns_names) san += (first ? "" : ",") + std::string("DNS:") + d, first = false;
  for (const auto& ip : ips) san += (first ? "" : ",") + std::string("IP:") + ip, first = false;
  {
    // The block closes the file, and so flushes it, before openssl reads it.
    std::ofstream ext(ca.dir + "/ext.cnf");
    ext << san << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  }
  const std::string d = ca.dir;
  // The order matters: the third command signs the second's request with the key and certificate
  // from the first.
  const std::string cmds[] = {
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=orvane test CA' "
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign "
      "-keyout " + d + "/ca.key -out " + d + "/ca.crt",
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=orvane test server' "
      "-keyout " + d + "/server.key -out " + d + "/server.csr",
      "openssl x509 -req -days 2 -in " + d + "/server.csr -CA " + d + "/ca.crt -CAkey " + d +
          "/ca.key -CAcreateserial -extfile " + d + "/ext.cnf -out " + d + "/server.crt",
  };
  for (const auto& c : cmds) {
    // Each command overwrites the log, so after a failure it holds the output of the one that
    // failed.
    std::string full = c + " >" + d + "/openssl.log 2>&1";
    if (std::system(full.c_str()) != 0) return errors::Fail(strfmt::Errorf("test CA: %q failed", c));
  }
  return ca;
}

namespace {
// Reads a line such as "VmRSS:    1234 kB": strtoll skips the blanks and stops before "kB", giving
// 1234. Returns -1 when the file or the field is missing.
int64_t StatusField(const char* name) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(name) + ":";
  while (std::getline(f, line))
    if (line.rfind(prefix, 0) == 0) return std::strtoll(line.c_str() + prefix.size(), nullptr, 10);
  return -1;
}
}  // namespace

// The peak covers the whole process, so earlier tests in the same run can raise it.
int64_t PeakRSSKiB() { return StatusField("VmHWM"); }
int64_t RSSKiB() { return StatusField("VmRSS"); }

}  // namespace testsupport
