/*
 * Opens listening sockets and hands out accepted connections in a way that another thread can
 * interrupt. ListenTCP and ListenUnix turn an address into a bound descriptor through BindListen,
 * and Listener::Adopt then takes ownership of it and adds a wake pipe. Accept polls the socket and
 * the pipe together, counting itself in accepting_ while it does so. Close sets closed_, writes
 * one byte to the pipe and waits for that count to reach zero before it closes the socket. closed_
 * and accepting_ are guarded by mu_.
 */
#include "pkg/http/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "pkg/io/io.h"
#include "pkg/strfmt/strfmt.h"

namespace http {

const errors::Error ErrListenerClosed = errors::New("use of closed network connection");

namespace {

bool SetCloexec(int fd) { return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0; }

bool SetNonblocking(int fd, bool on) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0) return false;
  fl = on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, fl) == 0;
}

int NewSocket(int family) {
#ifdef SOCK_CLOEXEC
  return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
  int fd = ::socket(family, SOCK_STREAM, 0);
  if (fd >= 0) SetCloexec(fd);
  return fd;
#endif
}

std::string FormatAddr(const sockaddr* sa, socklen_t len) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return strfmt::Sprintf("%s:%d", host, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
      return strfmt::Sprintf("%s:%d", host, ntohs(in6->sin6_port));
    }
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return strfmt::Sprintf("[%s]:%d", host, ntohs(in6->sin6_port));
  }
  if (sa->sa_family == AF_UNIX) {
    auto* un = reinterpret_cast<const sockaddr_un*>(sa);
    size_t off = offsetof(sockaddr_un, sun_path);
    if (len > off && un->sun_path[0] != '\0') return std::string(un->sun_path, strnlen(un->sun_path, len - off));
    return "@";
  }
  return "";
}

int PortOf(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
  return 0;
}

// Binds and listens on one address; the descriptor or the errno error.
errors::Result<int> BindListen(const sockaddr* sa, socklen_t len, bool dual_stack) {
  int fd = NewSocket(sa->sa_family);
  if (fd < 0) return errors::Fail(io::FromErrno("socket", errno));
  int one = 1, zero = 0;
  // Lets a restarted server bind its port while old connections still sit in TIME_WAIT.
  if (sa->sa_family != AF_UNIX) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (dual_stack) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd, sa, len) != 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(fd);
    return errors::Fail(io::FromErrno("bind", e));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return errors::Fail(io::FromErrno("listen", e));
  }
  return fd;
}

}  // namespace

// Takes ownership of fd at once: on failure the new Listener is destroyed and closes it, so a
// caller must not close fd after this call, whatever the result.
errors::Result<std::shared_ptr<Listener>> Listener::Adopt(int fd, Kind kind) {
  std::shared_ptr<Listener> l(new Listener());
  l->fd_ = fd;
  l->kind_ = kind;
  // A connection that poll reported can be gone, or taken by another thread, by the time accept
  // runs. A blocking accept would then hang where the wake pipe can't reach it.
  if (!SetNonblocking(fd, true)) {
    int e = errno;
    return errors::Fail(io::FromErrno("fcntl", e));  // l's destructor closes fd
  }
  if (::pipe(l->wake_) != 0) {
    int e = errno;
    l->wake_[0] = l->wake_[1] = -1;
    return errors::Fail(io::FromErrno("pipe", e));
  }
  SetCloexec(l->wake_[0]);
  SetCloexec(l->wake_[1]);
  // Asks the kernel for the bound address, which gives the real port when port 0 was requested.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && kind == Kind::kTCP) {
    l->addr_ = FormatAddr(reinterpret_cast<sockaddr*>(&ss), len);
    l->port_ = PortOf(ss);
  }
  return l;
}

// Splits at the last colon, because an IPv6 host has colons of its own: "[::1]:8080" gives host
// "[::1]", stripped to "::1", and port 8080.
errors::Result<std::shared_ptr<Listener>> ListenTCP(std::string_view addr) {
  auto fail = [&](errors::Error e) { return errors::Fail(errors::Wrap(std::move(e), "listen tcp " + std::string(addr))); };
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail(errors::New("missing port in address"));
  std::string_view host = addr.substr(0, colon), port_text = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = -1;
  // from_chars must consume the whole text: "" and "http" fail to parse, "80x" stops early, and a
  // value outside 0 to 65535 is refused.
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 || port > 65535)
    return fail(errors::New("invalid port " + strfmt::Quote(port_text)));

  if (host.empty()) {
    // Every local address: one IPv6 socket that takes IPv4 too, else IPv4 alone.
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_any;
    in6.sin6_port = htons(static_cast<uint16_t>(port));
    auto fd = BindListen(reinterpret_cast<sockaddr*>(&in6), sizeof in6, true);
    if (!fd && io::ErrnoOf(fd.error()) == EAFNOSUPPORT) {
      sockaddr_in in{};
      in.sin_family = AF_INET;
      in.sin_addr.s_addr = htonl(INADDR_ANY);
      in.sin_port = htons(static_cast<uint16_t>(port));
      fd = BindListen(reinterpret_cast<sockaddr*>(&in), sizeof in, false);
    }
    if (!fd) return fail(fd.error());
    auto l = Listener::Adopt(*fd, Listener::Kind::kTCP);
    if (!l) return fail(l.error());
    return l;
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string host_s(host), port_s = std::to_string(port);
  if (int rc = ::getaddrinfo(host_s.c_str(), port_s.c_str(), &hints, &res); rc != 0)
    return fail(errors::New(std::string("lookup ") + host_s + ": " + ::gai_strerror(rc)));
  errors::Error last = errors::New("no address");
  // Takes the first resolved address that binds; if none does, the error reported is that of the
  // last one tried.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    auto fd = BindListen(ai->ai_addr, ai->ai_addrlen, false);
    if (!fd) {
      last = fd.error();
      continue;
    }
    ::freeaddrinfo(res);
    auto l = Listener::Adopt(*fd, Listener::Kind::kTCP);
    if (!l) return fail(l.error());
    return l;
  }
  ::freeaddrinfo(res);
  return fail(last);
}

errors::Result<std::shared_ptr<Listener>> ListenUnix(std::string_view path) {
  auto fail = [&](errors::Error e) { return errors::Fail(errors::Wrap(std::move(e), "listen unix " + std::string(path))); };
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  // The size must stay below that of sun_path so that the zeroed buffer still ends in a NUL after
  // the copy.
  if (path.empty() || path.size() >= sizeof un.sun_path) return fail(io::FromErrno("bind", EINVAL));
  std::memcpy(un.sun_path, path.data(), path.size());
  auto fd = BindListen(reinterpret_cast<sockaddr*>(&un), sizeof un, false);
  if (!fd) return fail(fd.error());
  std::string p(path);
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) {
    int e = errno;
    ::close(*fd);
    return fail(io::FromErrno("stat", e));
  }
  auto l = Listener::Adopt(*fd, Listener::Kind::kUnix);
  if (!l) {
    ::unlink(p.c_str());
    return fail(l.error());
  }
  (*l)->path_ = p;
  (*l)->addr_ = p;
  (*l)->dev_ = st.st_dev;
  (*l)->ino_ = st.st_ino;
  return l;
}

// Close comes first because it writes to the pipe, which is closed only here.
Listener::~Listener() {
  (void)Close();
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

errors::Result<AcceptedConn> Listener::Accept() {
  {
    // The count is raised under the same lock as the check, so this call either sees closed_ or is
    // waited for by Close.
    std::lock_guard lk(mu_);
    if (closed_) return errors::Fail(ErrListenerClosed);
    ++accepting_;
  }
  // Runs on each return below, so that no exit leaves Close waiting for a count that stays above
  // zero.
  struct Done {
    Listener* l;
    ~Done() {
      std::lock_guard lk(l->mu_);
      --l->accepting_;
      l->cv_.notify_all();
    }
  } done{this};

  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(io::FromErrno("poll", errno));
    }
    // Checked before the socket, so a connection found pending in the same poll is not accepted
    // after Close. The byte is never read, which keeps the pipe readable for each thread waiting
    // in Accept.
    if (p[1].revents != 0) return errors::Fail(ErrListenerClosed);
    if (p[0].revents == 0) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
#ifdef __linux__
    int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
#else
    int c = ::accept(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    if (c >= 0) SetCloexec(c);
#endif
    if (c < 0) {
      int e = errno;
      // These errors concern one connection attempt or a signal, not the listener, so the wait
      // starts again.
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED) continue;
      return errors::Fail(io::FromErrno("accept", e));
    }
    // On some systems the accepted socket inherits the listener's non-blocking mode.
    SetNonblocking(c, false);
    int one = 1;
#ifdef SO_NOSIGPIPE
    ::setsockopt(c, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    if (kind_ == Kind::kTCP) ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return AcceptedConn{c, FormatAddr(reinterpret_cast<sockaddr*>(&ss), len)};
  }
}

errors::Status Listener::Close() {
  std::unique_lock lk(mu_);
  if (closed_) return {};
  closed_ = true;
  if (wake_[1] >= 0) {
    char b = 1;
    while (::write(wake_[1], &b, 1) < 0 && errno == EINTR) {
    }
  }
  // The descriptor is closed only once no Accept is using it.
  cv_.wait(lk, [&] { return accepting_ == 0; });
  errors::Error err;
  if (fd_ >= 0 && ::close(fd_) != 0) err = io::FromErrno("close", errno);
  fd_ = -1;
  if (!path_.empty()) {
    struct stat st{};
    // Unlinks just the socket this listener made: lstat doesn't follow a symbolic link, and a file
    // put there by another program normally has a different inode number and stays.
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_ && S_ISSOCK(st.st_mode)) {
      if (::unlink(path_.c_str()) != 0 && errno != ENOENT && !err) err = io::FromErrno("unlink", errno);
    }
  }
  if (err) return errors::Fail(errors::Wrap(err, "close " + addr_));
  return {};
}

}  // namespace http
