#pragma once
// Proxy selection from HTTP_PROXY, HTTPS_PROXY and NO_PROXY (or their
// lower-case forms, the upper-case one winning).

#include <boost/url/url.hpp>
#include <optional>
#include <string>

#include "pkg/errors/error.h"

namespace http {

struct ProxyConfig {
  std::string http_proxy;   // for http:// requests
  std::string https_proxy;  // for https:// requests
  // Comma-separated: "*", host names (matching the name and its
  // subdomains; with a leading "." only subdomains), IP addresses, CIDR blocks, each
  // optionally with ":port".
  std::string no_proxy;

  static ProxyConfig FromEnvironment();

  // The proxy for u, or nullopt to go directly: no proxy for the scheme,
  // a NO_PROXY match, or a loopback host ("localhost", 127.0.0.0/8, ::1).
  // A proxy value without a scheme means "http://"; a value that does not
  // parse is an error.
  errors::Result<std::optional<boost::urls::url>> ProxyFor(const boost::urls::url_view_base& u) const;
};

// ProxyConfig::FromEnvironment(), read once per process, applied to u.
errors::Result<std::optional<boost::urls::url>> ProxyFromEnvironment(const boost::urls::url_view_base& u);

}  // namespace http
