#pragma once
// A small HTTP/1.1 server for tests: one thread per connection, a handler
// that writes raw response bytes (so tests can cut a connection anywhere),
// optional TLS with a CA made at test time by the real openssl command, and
// Unix socket listening.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/http/header.h"
#include "tests/support/testutil.h"

namespace testsupport {

struct ServerRequest {
  std::string method;
  std::string target;  // as sent: origin form, or absolute form through a proxy
  http::Header header;
  std::string body;
};

// Where a handler writes its answer.
class Sink {
 public:
  virtual ~Sink() = default;
  // False once the peer is gone.
  virtual bool Write(std::string_view bytes) = 0;
  // Drops the connection at once (a broken download).
  virtual void Cut() = 0;
};

using ServerHandler = std::function<void(const ServerRequest&, Sink&)>;

struct ServerOptions {
  std::string cert_file, key_file;  // both set: TLS
  std::string unix_path;            // set: listen there instead of 127.0.0.1
};

class TestServer {
 public:
  static errors::Result<std::unique_ptr<TestServer>> Start(ServerHandler handler, ServerOptions opts = {});
  ~TestServer();
  int port() const { return port_; }
  // "http://127.0.0.1:PORT" + path (https with TLS).
  std::string URL(std::string_view path = "/") const;
  int connections() const { return connections_.load(); }
  int requests() const { return requests_.load(); }

  struct Impl;

 private:
  TestServer() = default;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  bool tls_ = false;
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
};

// "HTTP/1.1 <status> <reason>\r\n" with the fields, a Content-Length when
// content_length >= 0, and the blank line.
std::string Head(int status, const std::vector<std::pair<std::string, std::string>>& fields,
                 int64_t content_length);

// A throw-away CA and a server certificate signed by it, for the given DNS
// names and IP addresses, made with the openssl command in a temp directory
// that goes with the last copy.
struct TestCA {
  std::shared_ptr<testutil::TempDir> tmp;
  std::string dir, ca_cert, server_cert, server_key;
  static errors::Result<TestCA> Make(const std::vector<std::string>& dns_names,
                                     const std::vector<std::string>& ips = {});
};

// The process's VmHWM and VmRSS in KiB, from /proc/self/status.
int64_t PeakRSSKiB();
int64_t RSSKiB();

}  // namespace testsupport
