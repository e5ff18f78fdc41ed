#pragma once
// Listening sockets for the server: TCP on a host and port (":PORT" is every
// local address) and Unix stream sockets. Accept can be interrupted from any
// thread by Close; no descriptor is closed while another thread uses it.

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace http {

// What Accept returns once the listener has been closed: "use of closed network connection".
extern const errors::Error ErrListenerClosed;

// An accepted connection; the caller owns fd.
struct AcceptedConn {
  int fd = -1;
  std::string remote_addr;  // "127.0.0.1:5123", "[::1]:5123"; "@" for an unnamed Unix peer
};

class Listener {
 public:
  enum class Kind { kTCP, kUnix };

  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits for the next connection; ErrListenerClosed once Close was called.
  errors::Result<AcceptedConn> Accept();
  // Stops accepting and frees the address; a Unix listener removes its socket
  // file when that path still names the socket it made. Later calls do nothing.
  errors::Status Close();

  Kind kind() const { return kind_; }
  // "[::]:8080", "127.0.0.1:41234", or the socket path.
  const std::string& Addr() const { return addr_; }
  // The bound TCP port; 0 for a Unix listener.
  int Port() const { return port_; }

 private:
  friend errors::Result<std::shared_ptr<Listener>> ListenTCP(std::string_view addr);
  friend errors::Result<std::shared_ptr<Listener>> ListenUnix(std::string_view path);
  Listener() = default;
  static errors::Result<std::shared_ptr<Listener>> Adopt(int fd, Kind kind);

  Kind kind_ = Kind::kTCP;
  int fd_ = -1;
  int wake_[2] = {-1, -1};  // written once by Close to end a waiting Accept
  std::string addr_;
  int port_ = 0;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int accepting_ = 0;
};

// Listens on "host:port", ":port" (every local address, IPv6 and IPv4) or
// "[v6addr]:port"; port 0 picks a free one.
errors::Result<std::shared_ptr<Listener>> ListenTCP(std::string_view addr);
// Listens on a Unix stream socket at path; fails when the path exists.
errors::Result<std::shared_ptr<Listener>> ListenUnix(std::string_view path);

}  // namespace http
