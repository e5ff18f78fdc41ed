#pragma once
// The default HTTP transport: HTTP/1.1 over TCP, TLS or a Unix socket with
// Boost.Beast, keep-alive connection reuse, proxies from the environment, no
// body size limit and no transparent decompression. Blocking calls are
// aborted by shutting the socket down when the request's context ends.

#include <boost/url/url.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pkg/http/client.h"

namespace http {

// Picks the proxy for a request URL: nullopt to connect directly.
using ProxyFunc = std::function<errors::Result<std::optional<boost::urls::url>>(const boost::urls::url_view_base&)>;

struct TransportOptions {
  // When set, every request is sent over this Unix socket whatever the URL's
  // host (the Host header still comes from the URL); no proxy is used.
  std::string unix_socket;
  // Unset: ProxyFromEnvironment. Only "http://" proxies are supported; https
  // requests tunnel through them with CONNECT.
  ProxyFunc proxy;
  // Idle connections kept per host, and how long one may stay idle.
  size_t max_idle_per_host = 16;
  std::chrono::seconds idle_timeout{90};
};

// A transport with its own connection pool. TLS peers are verified against
// the system's trust store, or the CA file/directory named by SSL_CERT_FILE /
// SSL_CERT_DIR as read when the first TLS connection is made.
std::shared_ptr<Transport> NewTransport(TransportOptions opts = {});

// The process-wide transport every outbound request uses by default.
std::shared_ptr<Transport> DefaultTransport();

// A transport that dials socket_path for every request (runners' sockets).
std::shared_ptr<Transport> NewUnixSocketTransport(std::string socket_path);

}  // namespace http
