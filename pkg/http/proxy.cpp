/*
 * Decides whether a request goes through a proxy, and which one. ProxyFor picks the value for the
 * request's scheme, lets loopback hosts and NO_PROXY matches go directly, and only then parses the
 * proxy address. Bypass compares names as plain text, so ProxyFor hands it the host in lower case
 * and without brackets. ParseIP is used on both the host and the list entries, so that both sides
 * compare in one form.
 */
#include "pkg/http/proxy.h"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <cstdlib>
#include <vector>

#include "pkg/http/header.h"
#include "pkg/strfmt/strfmt.h"

namespace http {
namespace {

namespace ip = boost::asio::ip;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Env(const char* upper, const char* lower) {
  // An empty variable counts as unset, so the lower-case name is still tried.
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return "";
}

std::optional<ip::address> ParseIP(std::string_view s) {
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

bool InCIDR(const ip::address& a, std::string_view cidr) {
  size_t slash = cidr.find('/');
  auto net = ParseIP(cidr.substr(0, slash));
  if (!net || net->is_v4() != a.is_v4()) return false;
  int bits = 0;
  for (char c : cidr.substr(slash + 1)) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + (c - '0');
    // Stops a long run of digits before it can overflow bits.
    if (bits > 128) return false;
  }
  std::vector<unsigned char> x, y;
  if (a.is_v4()) {
    auto p = a.to_v4().to_bytes(), q = net->to_v4().to_bytes();
    x.assign(p.begin(), p.end());
    y.assign(q.begin(), q.end());
  } else {
    auto p = a.to_v6().to_bytes(), q = net->to_v6().to_bytes();
    x.assign(p.begin(), p.end());
    y.assign(q.begin(), q.end());
  }
  if (bits > static_cast<int>(x.size() * 8)) return false;
  for (int i = 0; i < bits; ++i) {
    int mask = 0x80 >> (i % 8);
    if ((x[i / 8] & mask) != (y[i / 8] & mask)) return false;
  }
  return true;
}

// Whether NO_PROXY lets host:port go directly.
bool Bypass(std::string_view no_proxy, const std::string& host, const std::string& port) {
  auto host_ip = ParseIP(host);
  std::string_view rest = no_proxy;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string entry = AsciiLower(Trim(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (host_ip && InCIDR(*host_ip, entry)) return true;
      continue;
    }
    if (auto e = ParseIP(entry)) {
      if (host_ip && *host_ip == *e) return true;
      continue;
    }
    // name[:port] or [v6]:port
    std::string name = entry, want_port;
    size_t colon = entry.rfind(':');
    // One colon means name:port. An IPv6 entry has several, so its port is recognised only after
    // "]:", as in "[::1]:8080".
    if (colon != std::string::npos && entry.find(':') == colon) {
      name = entry.substr(0, colon);
      want_port = entry.substr(colon + 1);
    } else if (entry.front() == '[' && (colon = entry.rfind("]:")) != std::string::npos) {
      name = entry.substr(0, colon + 1);
      want_port = entry.substr(colon + 2);
    }
    if (!want_port.empty() && want_port != port) continue;
    if (auto e = ParseIP(name)) {
      if (host_ip && *host_ip == *e) return true;
      continue;
    }
    if (name.rfind("*.", 0) == 0) name = name.substr(1);
    if (name.front() == '.') {
      // ".example.com": subdomains only.
      if (host.size() > name.size() && host.compare(host.size() - name.size(), name.size(), name) == 0) return true;
      continue;
    }
    if (host == name) return true;
    // The character before the suffix must be a dot: for example.com, api.example.com matches and
    // badexample.com does not.
    if (host.size() > name.size() + 1 && host.compare(host.size() - name.size(), name.size(), name) == 0 &&
        host[host.size() - name.size() - 1] == '.')
      return true;
  }
  return false;
}

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment() {
  ProxyConfig c;
  c.http_proxy = Env("HTTP_PROXY", "http_proxy");
  c.https_proxy = Env("HTTPS_PROXY", "https_proxy");
  c.no_proxy = Env("NO_PROXY", "no_proxy");
  return c;
}

errors::Result<std::optional<boost::urls::url>> ProxyConfig::ProxyFor(const boost::urls::url_view_base& u) const {
  const std::string scheme = AsciiLower(u.scheme());
  // The conditional yields a temporary copy, which this reference keeps alive to the end of the
  // function. Schemes other than http and https get an empty value and go directly.
  const std::string& value = scheme == "https" ? https_proxy : scheme == "http" ? http_proxy : std::string();
  if (Trim(value).empty()) return std::nullopt;
  std::string host = AsciiLower(u.host_address());
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port = u.has_port() ? std::string(u.port()) : (scheme == "https" ? "443" : "80");
  if (host == "localhost" || host.ends_with(".localhost")) return std::nullopt;
  if (auto a = ParseIP(host); a && a->is_loopback()) return std::nullopt;
  if (Bypass(no_proxy, host, port)) return std::nullopt;

  // Parsed last, so a malformed value causes no error for hosts that go directly.
  std::string text(Trim(value));
  // Without this, the parser would take the name in "proxy:3128" for a scheme.
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || parsed->encoded_host().empty())
    return errors::Fail(errors::New("invalid proxy address"));  // never echoes credentials
  if (AsciiLower(parsed->scheme()) != "http")
    return errors::Fail(strfmt::Errorf("unsupported proxy scheme %q", parsed->scheme()));
  return boost::urls::url(*parsed);
}

errors::Result<std::optional<boost::urls::url>> ProxyFromEnvironment(const boost::urls::url_view_base& u) {
  // Initialised once even when threads race here; later changes to the environment are not seen.
  static const ProxyConfig config = ProxyConfig::FromEnvironment();
  return config.ProxyFor(u);
}

}  // namespace http
