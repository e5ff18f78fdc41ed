/*
 * Sends a request and follows its redirects. Do works on a copy, cur, passes it to the transport
 * for one round trip, and then either returns the response or builds the next hop's request from
 * cur and the Location header. A response that is not returned has its body closed first, and a
 * returned one is left open for the caller. NewRequest rejects unusable URLs before anything is
 * sent.
 */
#include "pkg/http/client.h"

#include <boost/url/parse.hpp>

#include "pkg/http/transport.h"
#include "pkg/strfmt/strfmt.h"

namespace http {
namespace {

// "GET" → "Get", as errors name the operation.
std::string MethodOp(std::string_view method) {
  std::string out = AsciiLower(method);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::string EffectivePort(const boost::urls::url_view_base& u) {
  // The default port is filled in below so that, for http, a URL without a port and one with :80
  // compare equal, while http and https on the same name differ, 80 against 443.
  if (u.has_port()) return std::string(u.port());
  return AsciiLower(u.scheme()) == "https" ? "443" : "80";
}

bool SameHost(const boost::urls::url_view_base& a, const boost::urls::url_view_base& b) {
  return AsciiLower(a.encoded_host()) == AsciiLower(b.encoded_host()) && EffectivePort(a) == EffectivePort(b);
}

bool IsRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

class EmptyReader final : public io::ReadCloser {
 public:
  errors::Result<size_t> Read(std::span<char>) override { return errors::Fail(io::ErrEOF); }
  errors::Status Close() override { return {}; }
};

// Reads a little of a redirect's body so its connection can be reused.
void DrainAndClose(Response& r) {
  if (!r.body) return;
  char buf[4096];
  size_t total = 0;
  // No read starts once 8192 bytes are in, so a long body is closed early, which gives up its
  // connection.
  while (total < sizeof(buf) * 2) {
    auto n = r.body->Read(buf);
    if (!n) break;
    total += *n;
  }
  (void)r.body->Close();
}

}  // namespace

std::shared_ptr<io::ReadCloser> EmptyBody() { return std::make_shared<EmptyReader>(); }

errors::Result<ClientRequest> NewRequest(const ctx::Context& c, std::string_view method, std::string_view url,
                                         std::shared_ptr<io::Reader> body, int64_t content_length) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return errors::Fail(strfmt::Errorf("parse %q: %s", url, parsed.error().message()));
  std::string scheme = AsciiLower(parsed->scheme());
  if (scheme != "http" && scheme != "https")
    return errors::Fail(strfmt::Errorf("parse %q: unsupported protocol scheme %q", url, parsed->scheme()));
  if (parsed->encoded_host().empty()) return errors::Fail(strfmt::Errorf("parse %q: no host in request URL", url));
  if (method.empty()) return errors::Fail(strfmt::Errorf("invalid method %q", method));
  ClientRequest r;
  r.method = std::string(method);
  r.url = *parsed;
  r.body = std::move(body);
  // A length without a body would promise bytes that never come, so it is forced to 0.
  r.content_length = r.body ? content_length : 0;
  r.context = c;
  return r;
}

Client::Client(std::shared_ptr<Transport> transport)
    : transport_(transport ? std::move(transport) : DefaultTransport()) {}

errors::Result<Response> Client::Do(ClientRequest& req) {
  // The copy leaves the caller's method, URL and headers as they were, but the body reader is
  // shared and gets consumed.
  ClientRequest cur = req;
  for (int hops = 0;; ++hops) {
    auto maybe_resp = transport_->RoundTrip(cur);
    if (!maybe_resp)
      return errors::Fail(strfmt::Errorf("%s %q: %w", MethodOp(cur.method), cur.url.buffer(), maybe_resp.error()));
    Response& resp = *maybe_resp;
    const int code = resp.status_code;
    if (!IsRedirect(code)) return maybe_resp;
    const std::string location = resp.header.Get("Location");
    if (location.empty()) return maybe_resp;
    const bool keeps_body = code == 307 || code == 308;
    // This round trip may already have read the body. An unknown length of -1 counts as a body
    // here, while 0 does not.
    if (keeps_body && cur.body && cur.content_length != 0) return maybe_resp;
    // hops counts the redirects already followed: ten are followed, and the eleventh redirect
    // response fails here.
    if (hops >= kMaxRedirects) {
      (void)resp.body->Close();
      return errors::Fail(
          strfmt::Errorf("%s %q: stopped after %d redirects", MethodOp(cur.method), cur.url.buffer(), kMaxRedirects));
    }
    auto ref = boost::urls::parse_uri_reference(location);
    boost::urls::url next_url;
    if (ref) {
      auto resolved = boost::urls::resolve(cur.url, *ref, next_url);
      // A failed resolve is stored in ref, so the one branch below reports both kinds of failure.
      if (!resolved) ref = resolved.error();
    }
    if (!ref) {
      (void)resp.body->Close();
      return errors::Fail(strfmt::Errorf("%s %q: failed to parse Location header %q: %s", MethodOp(cur.method),
                                         cur.url.buffer(), location, ref.error().message()));
    }
    next_url.remove_fragment();
    std::string scheme = AsciiLower(next_url.scheme());
    if (scheme != "http" && scheme != "https") {
      (void)resp.body->Close();
      return errors::Fail(strfmt::Errorf("%s %q: unsupported protocol scheme %q", MethodOp(cur.method),
                                         next_url.buffer(), next_url.scheme()));
    }
    DrainAndClose(resp);

    ClientRequest next = cur;
    next.url = next_url;
    if ((code == 301 || code == 302) && cur.method == "POST") next.method = "GET";
    if (code == 303 && cur.method != "GET" && cur.method != "HEAD") next.method = "GET";
    if (!keeps_body) {
      next.body.reset();
      next.content_length = 0;
      next.header.Del("Content-Type");
    }
    // next is a copy of cur, so a dropped header stays dropped, even if a later hop returns to the
    // first host.
    if (!SameHost(cur.url, next.url)) next.header.Del("Authorization");
    cur = std::move(next);
  }
}

}  // namespace http
