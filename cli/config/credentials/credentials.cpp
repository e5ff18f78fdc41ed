/*
 * Reduces registry addresses to the host or host:port form that file keys are compared in, and
 * builds helper program names.
 */
#include "cli/config/credentials/credentials.h"

#include <boost/url/parse.hpp>

namespace config::credentials {

std::string ConvertToHostname(std::string_view maybe_url) {
  if (maybe_url.find("://") != std::string_view::npos) {
    auto u = boost::urls::parse_uri_reference(maybe_url);
    if (u && u->has_authority()) {
      std::string host = u->host_address();
      if (!host.empty()) {
        if (!u->has_port() || u->port().empty()) return host;
        // The parsed address comes without brackets; they are put back before a port, as
        // "::1:5000" would be ambiguous.
        if (u->host_type() == boost::urls::host_type::ipv6 || u->host_type() == boost::urls::host_type::ipvfuture) {
          host = "[" + host + "]";
        }
        return host + ":" + std::string(u->port());
      }
    }
  }
  return std::string(maybe_url.substr(0, maybe_url.find('/')));
}

std::string HelperProgram(std::string_view helper) { return "vornik-credential-" + std::string(helper); }

}  // namespace config::credentials
