/*
 * Speaks the registry HTTP protocol: it opens sessions, moves manifests and blobs, and presents a
 * remote model as an artifact. Session::New pings the registry to learn its challenge, then builds
 * an AuthTransport that fetches tokens and adds credentials to later requests. The manifest and
 * blob functions go through Session::Do and turn unexpected statuses into ResponseError values.
 * OpenImage fetches the manifest at once but config and layers on demand, sharing one ImageState;
 * blob downloads pass through VerifyingReader. WriteImage uploads layers, then config, then the
 * manifest, which refers to both.
 */
#include "pkg/distribution/registry/remote.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <boost/url/parse.hpp>

#include "cli/config/challenge/challenge.h"
#include "pkg/distribution/internal/partial/partial.h"
#include "pkg/distribution/registry/errors.h"
#include "pkg/http/header.h"
#include "pkg/http/server_types.h"
#include "pkg/http/transport.h"
#include "pkg/json/reader.h"
#include "pkg/strfmt/strfmt.h"

namespace registry {
namespace {

// The length test comes first because size() - suffix.size() would wrap around for a string
// shorter than the suffix.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string Base64(std::string_view in) {
  // Four output characters for every three input bytes, rounded up, plus one for the terminating
  // NUL that EVP_EncodeBlock writes. For "user:pw", 7 bytes, that is 4 * 3 + 1 = 13; the call
  // returns 12 and the resize drops the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// The URL as errors may show it: no user info, query or fragment, which may
// carry signatures or state.
std::string Redact(const boost::urls::url_view_base& u) {
  boost::urls::url copy(u);
  copy.remove_userinfo();
  copy.remove_query();
  copy.remove_fragment();
  return std::string(copy.buffer());
}

std::string EffectivePort(const boost::urls::url_view_base& u) {
  if (u.has_port()) return std::string(u.port());
  return http::AsciiLower(u.scheme()) == "https" ? "443" : "80";
}

bool SameHost(const boost::urls::url_view_base& a, const boost::urls::url_view_base& b) {
  return http::AsciiLower(a.encoded_host()) == http::AsciiLower(b.encoded_host()) &&
         EffectivePort(a) == EffectivePort(b);
}

// The media type without parameters.
std::string BareMediaType(std::string_view ct) {
  // Without a semicolon find returns npos and substr keeps the whole value. "Application/JSON ;
  // charset=utf-8" comes out as "application/json", so callers can compare with == against
  // lowercase constants.
  std::string_view s = ct.substr(0, ct.find(';'));
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return http::AsciiLower(s);
}

void Drain(http::Response& r) {
  if (!r.body) return;
  char buf[4096];
  // Reads at most 16 * 4096 = 65536 bytes before closing, so a very long body is cut off and not
  // read to its end. Any read error, end of stream included, ends the loop early.
  for (int i = 0; i < 16; ++i) {
    auto n = r.body->Read(buf);
    if (!n) break;
  }
  (void)r.body->Close();
}

// An authenticator that hands out the same credential on every call. With an empty credential it
// stands for anonymous access.
class StaticAuth final : public Authenticator {
 public:
  explicit StaticAuth(keychain::Credential c) : c_(std::move(c)) {}
  errors::Result<keychain::Credential> Authorization() const override { return c_; }

 private:
  keychain::Credential c_;
};

// The Basic header value of a credential, or "" when it has none.
std::string BasicValue(const keychain::Credential& c) {
  // Username and password take precedence over the auth field, which is sent as it stands and so
  // must already be encoded. The token fields play no part here; ExchangeToken deals with those.
  if (!c.username.empty() || !c.password.empty()) return "Basic " + Base64(c.username + ":" + c.password);
  if (!c.auth.empty()) return "Basic " + c.auth;
  return {};
}

class CountingReader final : public io::Reader {
 public:
  CountingReader(std::shared_ptr<io::Reader> r, std::function<void(std::int64_t)> fn)
      : r_(std::move(r)), fn_(std::move(fn)) {}
  errors::Result<size_t> Read(std::span<char> buf) override {
    auto n = r_->Read(buf);
    if (n && *n > 0) {
      // The callback gets the running total, not the size of the last read: reads of 4 and 6 bytes
      // report 4 and then 10. Empty and failed reads report nothing.
      total_ += static_cast<std::int64_t>(*n);
      if (fn_) fn_(total_);
    }
    return n;
  }

 private:
  std::shared_ptr<io::Reader> r_;
  std::function<void(std::int64_t)> fn_;
  std::int64_t total_ = 0;
};

bool Success(int code) { return code >= 200 && code < 300; }

}  // namespace

// ---- scheme and scopes ----

std::string RegistryScheme(std::string_view registry) {
  std::string reg = http::AsciiLower(registry);
  // The colon is part of the prefix, so "localhost:5000" is http while a bare "localhost" goes on
  // to the tests below and ends as https.
  if (reg.starts_with("localhost:")) return "http";
  std::string host = reg;
  if (!host.empty() && host[0] == '[') {
    // Takes the text between the brackets: in "[::1]:5000" the closing bracket is at index 4, so
    // substr(1, 3) gives "::1". Without a closing bracket the rest of the string is taken.
    host = host.substr(1, host.find(']') == std::string::npos ? std::string::npos : host.find(']') - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string::npos && host.find(':') == colon) {
    // Reached only when there is exactly one colon, which then separates host and port. A bare
    // IPv6 address has several and is kept whole.
    host = host.substr(0, colon);
  }
  if (EndsWith(host, ".local") || EndsWith(host, ".localhost")) return "http";
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    uint32_t a = ntohl(v4.s_addr);
    if ((a >> 24) == 127 || (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1) || (a >> 16) == ((192u << 8) | 168))
      return "http";
  }
  in6_addr v6{};
  // Of the IPv6 addresses only loopback gets http; private IPv6 ranges are treated like public
  // hosts.
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6)) return "http";
  return "https";
}

std::string Scope(const reference::Repository& repo, const std::vector<std::string>& actions) {
  // Actions are joined by commas in the caller's order, for example
  // "repository:ai/model:pull,push". AuthTransport compares scopes as text, so the same actions in
  // another order would count as a different scope.
  std::string joined;
  for (size_t i = 0; i < actions.size(); ++i) {
    if (i) joined += ",";
    joined += actions[i];
  }
  return "repository:" + repo.Path() + ":" + joined;
}

// ---- credentials ----

std::shared_ptr<Authenticator> Anonymous() { return std::make_shared<StaticAuth>(keychain::Credential{}); }

std::shared_ptr<Authenticator> Basic(std::string username, std::string password) {
  keychain::Credential c;
  c.username = std::move(username);
  c.password = std::move(password);
  return std::make_shared<StaticAuth>(std::move(c));
}

std::shared_ptr<Authenticator> FromCredential(keychain::Credential cred) {
  return std::make_shared<StaticAuth>(std::move(cred));
}

errors::Result<std::shared_ptr<Authenticator>> Resolve(keychain::Keychain& kc, const reference::Repository& repo) {
  auto cred = kc.Resolve(repo.Name());
  // A failed lookup is returned as an error; it does not quietly turn into anonymous access.
  if (!cred) return errors::Fail(strfmt::Errorf("resolving credentials: %w", cred.error()));
  return FromCredential(std::move(*cred));
}

// ---- ping and tokens ----

errors::Error ResponseFailure(const http::ClientRequest& req, http::Response& resp) {
  std::string body;
  if (resp.body) {
    static const errors::Error kLong = errors::New("error body too long");
    // Reads at most 64 KiB of the error body. If it is longer or the read fails, body stays empty
    // and the error carries just the status, or UNAUTHORIZED for a 401.
    if (auto b = io::ReadAllLimited(*resp.body, 64 * 1024, kLong)) body = std::move(*b);
    (void)resp.body->Close();
  }
  auto e = std::make_shared<ResponseError>();
  e->method = req.method;
  // Prefers the URL recorded in the response's own request, which can differ from the one first
  // asked for after a redirect.
  e->url = Redact(resp.request.url.empty() ? req.url : resp.request.url);
  e->status_code = resp.status_code;
  e->errors = ParseErrorBody(body, resp.status_code);
  return errors::Error(std::move(e));
}

namespace {

// Client::Do names the full URL in its errors; keep the cause, drop the query.
errors::Error TransportFailure(const http::ClientRequest& req, const errors::Error& err) {
  // Takes the first cause from under the client's error, because the outer text holds the URL with
  // its query. An error without causes is used itself. Wrapping with %w keeps the cause within
  // reach of errors::Is.
  std::vector<errors::Error> causes = err.Node() ? err.Node()->Unwrap() : std::vector<errors::Error>{};
  errors::Error inner = causes.empty() ? err : causes.front();
  return strfmt::Errorf("%s %s: %w", req.method, Redact(req.url), inner);
}

errors::Result<http::Response> Send(const std::shared_ptr<http::Transport>& t, http::ClientRequest& req,
                                    std::string_view user_agent) {
  // Changes the caller's request. Ping and ExchangeToken use this function because they run
  // outside the authenticating transport; the HTTP status is left for them to check.
  if (!user_agent.empty()) req.header.Set("User-Agent", user_agent);
  http::Client client(t);
  auto resp = client.Do(req);
  if (!resp) return errors::Fail(TransportFailure(req, resp.error()));
  return resp;
}

std::string QueryEscape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // The unsigned char matters: with a signed type a byte above 127 would give a negative index
  // into kHex. Everything outside the unreserved set becomes a percent escape, so ':' turns into
  // "%3A" and a space into "%20", not "+".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

errors::Result<PingResult> Ping(const ctx::Context& c, std::string_view registry,
                                const std::shared_ptr<http::Transport>& transport, std::string_view user_agent) {
  PingResult out;
  out.registry = std::string(registry);
  out.scheme = RegistryScheme(registry);
  auto req = http::NewRequest(c, "GET", out.scheme + "://" + out.registry + "/v2/");
  if (!req) return errors::Fail(req.error());
  auto resp = Send(transport ? transport : http::DefaultTransport(), *req, user_agent);
  if (!resp) return errors::Fail(resp.error());
  // A 200 means the registry asks for no credentials, and a 401 carries the challenge to answer.
  // Other statuses are failures, so a registry that is down is not mistaken for an open one.
  if (resp->status_code == http::StatusOK) {
    Drain(*resp);
    out.challenge = "anonymous";
    return out;
  }
  if (resp->status_code != http::StatusUnauthorized) return errors::Fail(ResponseFailure(*req, *resp));
  auto challenges = challenge::parseAuthHeader(resp->header);
  if (!challenges.empty()) {
    // When the registry offers several challenges, the first one decides how the whole session
    // authenticates.
    out.challenge = challenges.front().Scheme;
    out.parameters = challenges.front().Parameters;
  } else {
    // When no challenge could be parsed, the lowercased header value stands in for the scheme.
    // Later code acts on exactly "bearer" or "basic"; with other values, the empty one included,
    // requests go out without credentials.
    out.challenge = http::AsciiLower(resp->header.Get("WWW-Authenticate"));
  }
  Drain(*resp);
  return out;
}

errors::Result<std::string> ExchangeToken(const ctx::Context& c, const std::shared_ptr<http::Transport>& transport,
                                          const PingResult& ping, const keychain::Credential& cred,
                                          const std::vector<std::string>& scopes, std::string_view user_agent) {
  if (ping.challenge != "bearer")
    return errors::Fail(strfmt::Errorf("registry %s does not offer bearer tokens (challenge %q)", ping.registry,
                                       ping.challenge));
  // A ready registry token is used as it is, without any request; the realm, the scopes and the
  // other credential fields are then not looked at.
  if (!cred.registry_token.empty()) return cred.registry_token;
  auto realm_it = ping.parameters.find("realm");
  if (realm_it == ping.parameters.end() || realm_it->second.empty())
    return errors::Fail(errors::New("bearer challenge has no realm"));
  // The realm comes from the registry's answer and names the server that will receive the
  // credentials, so it is checked before any request is built.
  auto realm = boost::urls::parse_uri(realm_it->second);
  if (!realm) return errors::Fail(strfmt::Errorf("token realm %q does not parse", realm_it->second));
  std::string realm_scheme = http::AsciiLower(realm->scheme());
  if (realm_scheme != "http" && realm_scheme != "https")
    return errors::Fail(strfmt::Errorf("token realm %q: scheme must be http or https", Redact(*realm)));
  // An https registry may not send the login to a plain http token server, as the credentials
  // would cross the network unencrypted. A registry reached over http may name either scheme.
  if (ping.scheme == "https" && realm_scheme == "http")
    return errors::Fail(strfmt::Errorf("token realm %q is plain http for an https registry", Redact(*realm)));
  std::string service;
  if (auto it = ping.parameters.find("service"); it != ping.parameters.end()) service = it->second;

  const auto& t = transport ? transport : http::DefaultTransport();
  // The parsed realm is a view into the ping parameters. This owning copy can be extended with
  // query parameters, and those already in the realm are kept.
  boost::urls::url u(*realm);
  errors::Result<http::ClientRequest> req;
  if (!cred.identity_token.empty()) {
    std::string joined;
    // The form sends all scopes as one space-separated value, whereas the GET below repeats the
    // scope parameter for each.
    for (size_t i = 0; i < scopes.size(); ++i) joined += (i ? " " : "") + scopes[i];
    std::string form = "grant_type=refresh_token&service=" + QueryEscape(service) + "&client_id=" +
                       QueryEscape(kLibraryProductToken) + "&scope=" + QueryEscape(joined) +
                       "&refresh_token=" + QueryEscape(cred.identity_token);
    // The length is taken before form is moved into the reader; inside the call the order in which
    // arguments are evaluated is not fixed.
    int64_t n = static_cast<int64_t>(form.size());
    req = http::NewRequest(c, "POST", u.buffer(), std::make_shared<io::StringReader>(std::move(form)), n);
    if (req) req->header.Set("Content-Type", "application/x-www-form-urlencoded");
  } else {
    for (const auto& s : scopes) u.params().append({"scope", s});
    if (!service.empty()) u.params().append({"service", service});
    req = http::NewRequest(c, "GET", u.buffer());
    if (req) {
      // Without a username, password or auth value no header is set, and the request asks for an
      // anonymous token.
      if (std::string basic = BasicValue(cred); !basic.empty()) req->header.Set("Authorization", basic);
    }
  }
  if (!req) return errors::Fail(req.error());
  auto resp = Send(t, *req, user_agent);
  if (!resp) return errors::Fail(resp.error());
  if (resp->status_code != http::StatusOK) return errors::Fail(ResponseFailure(*req, *resp));
  static const errors::Error kLong = errors::New("token response larger than 1 MiB");
  auto body = io::ReadAllLimited(*resp->body, 1 << 20, kLong);
  (void)resp->body->Close();
  if (!body) return errors::Fail(strfmt::Errorf("reading token response: %w", body.error()));
  auto v = json::Parse(*body);
  if (!v || !v->is_object()) return errors::Fail(errors::New("token response is no JSON object"));
  std::string token, access_token;
  (void)json::ReadString(v->as_object(), "token", token);
  (void)json::ReadString(v->as_object(), "access_token", access_token);
  // Servers may name the token either way. "token" wins when both are present, and "access_token"
  // is used only if the first is missing or empty.
  if (token.empty()) token = access_token;
  if (token.empty()) return errors::Fail(errors::New("token response has no token"));
  return token;
}

// ---- the authenticating transport ----

class AuthTransport final : public http::Transport {
 public:
  // Sits between the session's HTTP client and the real transport, so that each request passing
  // through gets its credentials here. The challenge from the ping is fixed for the life of the
  // object; scopes and cached tokens may grow.
  AuthTransport(std::shared_ptr<http::Transport> base, boost::urls::url registry_url, std::string user_agent,
                keychain::Credential cred, PingResult ping, std::vector<std::string> scopes, ctx::Context c)
      : base_(std::move(base)),
        registry_url_(std::move(registry_url)),
        user_agent_(std::move(user_agent)),
        cred_(std::move(cred)),
        ping_(std::move(ping)),
        scopes_(std::move(scopes)),
        ctx_(std::move(c)) {}

  errors::Result<http::Response> RoundTrip(http::ClientRequest& req) override {
    // Works on a copy, so the Authorization header does not end up in the caller's request. The
    // retry further down starts from the untouched request again.
    http::ClientRequest copy = req;
    if (!user_agent_.empty()) copy.header.Set("User-Agent", user_agent_);
    // Credentials go to the registry's own host only, never to where it redirects.
    if (!SameHost(req.url, registry_url_)) return base_->RoundTrip(copy);
    if (auto st = Authorize(copy, false); !st) return errors::Fail(st.error());
    auto resp = base_->RoundTrip(copy);
    // Only a bearer session gets a second try, since a new token with wider scopes may help. With
    // basic credentials the same header would be sent again, so the 401 goes straight back.
    if (!resp || resp->status_code != http::StatusUnauthorized || ping_.challenge != "bearer") return resp;
    if (req.body && req.content_length != 0) return resp;  // the body cannot be sent twice
    {
      // The lock covers just the update of scopes_. It has to be released before Authorize,
      // because Token locks the same non-recursive mutex and would deadlock.
      std::lock_guard lk(mu_);
      for (const auto& ch : challenge::parseAuthHeader(resp->header)) {
        if (ch.Scheme != "bearer") continue;
        auto it = ch.Parameters.find("scope");
        if (it == ch.Parameters.end()) continue;
        std::string_view rest = it->second;
        // Splits the scope value at spaces and appends what is not yet known. "repository:a:pull
        // repository:b:pull" yields two entries, and a repeated challenge adds none.
        while (!rest.empty()) {
          size_t sp = rest.find(' ');
          std::string one(rest.substr(0, sp));
          rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
          if (!one.empty() && std::find(scopes_.begin(), scopes_.end(), one) == scopes_.end()) scopes_.push_back(one);
        }
      }
    }
    Drain(*resp);
    http::ClientRequest again = req;
    if (!user_agent_.empty()) again.header.Set("User-Agent", user_agent_);
    // Passing true skips the cache, which may still hold the token that was just refused when the
    // challenge added no new scope.
    if (auto st = Authorize(again, true); !st) return errors::Fail(st.error());
    // The second answer is returned whatever its status, so a request is retried at most once.
    return base_->RoundTrip(again);
  }

  // Fetches the first token of a bearer session.
  errors::Status Prepare() {
    // Basic and open sessions have nothing to fetch in advance, so wrong basic credentials show up
    // at the first real request and not while the session is being opened.
    if (ping_.challenge != "bearer") return {};
    auto t = Token(false);
    if (!t) return errors::Fail(t.error());
    return {};
  }

 private:
  errors::Status Authorize(http::ClientRequest& req, bool refresh) {
    if (ping_.challenge == "bearer") {
      auto t = Token(refresh);
      if (!t) return errors::Fail(t.error());
      req.header.Set("Authorization", "Bearer " + *t);
    } else if (ping_.challenge == "basic") {
      // Other challenges, and a basic challenge without a credential, leave the request as it is
      // and still succeed; the registry's answer then decides.
      if (std::string v = BasicValue(cred_); !v.empty()) req.header.Set("Authorization", v);
    }
    return {};
  }

  // The token for the current scopes, from the cache unless refresh.
  errors::Result<std::string> Token(bool refresh) {
    // Held during the token request too, so callers that arrive meanwhile wait and then find the
    // cached token in place of fetching their own.
    std::lock_guard lk(mu_);
    std::string key;
    // The key is the scopes in order, each followed by a space. A scope added after a 401 changes
    // the key, so a token for the narrower set is no longer picked up.
    for (const auto& s : scopes_) key += s + " ";
    if (!refresh) {
      if (auto it = tokens_.find(key); it != tokens_.end()) return it->second;
    }
    // Goes through base_ and not through this object; RoundTrip could come back here for a token
    // and wait on the mutex already held.
    auto t = ExchangeToken(ctx_, base_, ping_, cred_, scopes_, user_agent_);
    if (!t) return errors::Fail(t.error());
    // Replaces an older token for the same scopes. No expiry is recorded: a token stays in use
    // until the registry answers 401.
    tokens_[key] = *t;
    return t;
  }

  std::shared_ptr<http::Transport> base_;
  boost::urls::url registry_url_;
  std::string user_agent_;
  keychain::Credential cred_;
  PingResult ping_;
  // Guards scopes_ and tokens_, the two members that change after construction.
  std::mutex mu_;
  std::vector<std::string> scopes_;
  std::map<std::string, std::string> tokens_;  // by scope set
  // Used for token requests, which therefore follow the session's context and not that of the
  // request that caused them.
  ctx::Context ctx_;
};

// ---- sessions ----

errors::Result<std::shared_ptr<Session>> Session::New(const reference::Repository& repo, RemoteOptions opts,
                                                      std::vector<std::string> actions) {
  std::shared_ptr<Session> s(new Session());
  s->repo_ = repo;
  if (!opts.transport) opts.transport = http::DefaultTransport();
  s->opts_ = std::move(opts);
  s->scheme_ = RegistryScheme(repo.registry);
  // Stays empty when no authenticator is set, which leads to an anonymous token or to requests
  // without credentials.
  keychain::Credential cred;
  if (s->opts_.auth) {
    auto c = s->opts_.auth->Authorization();
    if (!c) return errors::Fail(c.error());
    cred = std::move(*c);
  }
  // The ping uses the plain transport, because the authenticating one cannot be built until the
  // challenge is known.
  auto ping = Ping(s->opts_.context, repo.registry, s->opts_.transport, s->opts_.user_agent);
  if (!ping) return errors::Fail(ping.error());
  const std::string registry_url = s->scheme_ + "://" + repo.registry + "/";
  auto url = boost::urls::parse_uri(registry_url);
  if (!url) return errors::Fail(strfmt::Errorf("invalid registry %q", repo.registry));
  s->auth_ = std::make_shared<AuthTransport>(s->opts_.transport, boost::urls::url(*url), s->opts_.user_agent,
                                             std::move(cred), std::move(*ping),
                                             std::vector<std::string>{Scope(repo, actions)}, s->opts_.context);
  // Fetching the first token here makes a refused login fail the opening of the session, before
  // any manifest or blob request is made.
  if (auto st = s->auth_->Prepare(); !st) return errors::Fail(st.error());
  return s;
}

std::string Session::URL(std::string_view suffix) const {
  return scheme_ + "://" + repo_.registry + "/v2/" + repo_.Path() + "/" + std::string(suffix);
}

// Takes the request by value, so callers can still use their own for ResponseFailure afterwards.
// The session's context replaces the one in the request, and an HTTP error status is returned as a
// normal response.
errors::Result<http::Response> Session::Do(http::ClientRequest req) const {
  req.context = opts_.context;
  http::Client client(auth_);
  auto resp = client.Do(req);
  if (!resp) return errors::Fail(TransportFailure(req, resp.error()));
  return resp;
}

// ---- verified streams ----

VerifyingReader::VerifyingReader(std::shared_ptr<io::ReadCloser> inner, digest::Digest want, std::int64_t size)
    : inner_(std::move(inner)), want_(std::move(want)), size_(size) {
  // An algorithm without a hasher cannot be reported from a constructor, so the error is stored
  // and the first Read returns it.
  auto h = digest::Hasher::New(want_.algorithm);
  if (h) hasher_.emplace(std::move(*h));
  else failed_ = h.error();
}

errors::Result<size_t> VerifyingReader::Read(std::span<char> buf) {
  // failed_ holds the final outcome, including a normal end of stream. Later reads repeat it
  // without touching inner_ or finishing the hash a second time.
  if (failed_) return errors::Fail(failed_);
  auto n = inner_->Read(buf);
  if (!n) {
    if (!errors::Is(n.error(), io::ErrEOF)) return n;
    // Size and digest are judged at the end of the stream, so bytes handed out earlier are not yet
    // verified. Callers must read to the end and discard what they have if an error comes instead
    // of ErrEOF.
    if (seen_ != size_) {
      failed_ = strfmt::Errorf("blob %s: size mismatch: expected %d bytes, got %d", want_.String(), size_, seen_);
      return errors::Fail(failed_);
    }
    digest::Digest got = hasher_->Sum();
    if (got != want_) {
      failed_ = strfmt::Errorf("blob %s: digest mismatch: got %s", want_.String(), got.String());
      return errors::Fail(failed_);
    }
    failed_ = io::ErrEOF;
    return n;
  }
  seen_ += static_cast<std::int64_t>(*n);
  // Stops a stream that is too long at once and does not wait for its end. With size 10 and reads
  // of 8 and 8, the second read makes 16 and fails; a stream that ends after 8 is caught by the
  // check above.
  if (seen_ > size_) {
    failed_ = strfmt::Errorf("blob %s: size mismatch: more than the expected %d bytes", want_.String(), size_);
    return errors::Fail(failed_);
  }
  hasher_->Write(std::string_view(buf.data(), *n));
  return n;
}

// ---- manifests and blobs ----

namespace {
const std::string kAcceptManifests =
    std::string(oci::kMediaTypeImageManifest) + ", " + std::string(kMediaTypeDockerManifest);
const errors::Error kManifestTooLarge =
    strfmt::Errorf("manifest larger than the %d-byte limit", static_cast<std::int64_t>(kMaxManifestBytes));
}  // namespace

errors::Result<FetchedManifest> GetManifest(Session& s, std::string_view ref) {
  auto req = http::NewRequest(s.context(), "GET", s.URL("manifests/" + std::string(ref)));
  if (!req) return errors::Fail(req.error());
  req->header.Set("Accept", kAcceptManifests);
  auto resp = s.Do(*req);
  if (!resp) return errors::Fail(resp.error());
  if (resp->status_code != http::StatusOK) return errors::Fail(ResponseFailure(*req, *resp));
  auto raw = io::ReadAllLimited(*resp->body, kMaxManifestBytes, kManifestTooLarge);
  (void)resp->body->Close();
  if (!raw) return errors::Fail(strfmt::Errorf("reading manifest: %w", raw.error()));
  // A digest reference can be checked against the bytes received. For a tag there is nothing to
  // compare with, so the registry's answer is taken as it is.
  if (ref.starts_with("sha256:")) {
    digest::Digest got = digest::FromBytes(*raw);
    if (got.String() != ref)
      return errors::Fail(strfmt::Errorf("manifest digest mismatch: requested %s, got %s", ref, got.String()));
  }
  // The raw bytes are kept unchanged because the manifest's digest is computed over them.
  return FetchedManifest{std::move(*raw), BareMediaType(resp->header.Get("Content-Type"))};
}

errors::Result<oci::Descriptor> HeadManifest(Session& s, std::string_view ref) {
  auto req = http::NewRequest(s.context(), "HEAD", s.URL("manifests/" + std::string(ref)));
  if (!req) return errors::Fail(req.error());
  req->header.Set("Accept", kAcceptManifests);
  auto resp = s.Do(*req);
  if (!resp) return errors::Fail(resp.error());
  if (resp->status_code != http::StatusOK) return errors::Fail(ResponseFailure(*req, *resp));
  (void)resp->body->Close();
  // All three fields come from response headers and no content is checked. The digest keeps its
  // default value when the registry sends no Docker-Content-Digest, so callers have to allow for
  // that.
  oci::Descriptor d;
  d.media_type = BareMediaType(resp->header.Get("Content-Type"));
  d.size = resp->content_length;
  if (std::string dig = resp->header.Get("Docker-Content-Digest"); !dig.empty()) {
    auto parsed = digest::Parse(dig);
    if (!parsed) return errors::Fail(strfmt::Errorf("registry digest: %w", parsed.error()));
    d.digest = *parsed;
  }
  return d;
}

errors::Result<std::unique_ptr<io::ReadCloser>> GetBlob(Session& s, const oci::Descriptor& desc) {
  auto req = http::NewRequest(s.context(), "GET", s.URL("blobs/" + desc.digest.String()));
  if (!req) return errors::Fail(req.error());
  auto resp = s.Do(*req);
  if (!resp) return errors::Fail(resp.error());
  if (resp->status_code != http::StatusOK) return errors::Fail(ResponseFailure(*req, *resp));
  // The caller owns the stream and has to close it. The expected digest and size come from the
  // descriptor, not from the response headers.
  return std::unique_ptr<io::ReadCloser>(new VerifyingReader(resp->body, desc.digest, desc.size));
}

errors::Result<std::string> ReadBlob(Session& s, const oci::Descriptor& desc, size_t limit) {
  // The declared size is checked before any request is made. The test for negative values comes
  // first, since the cast to size_t would turn them into huge numbers.
  if (desc.size < 0 || static_cast<size_t>(desc.size) > limit)
    return errors::Fail(strfmt::Errorf("blob %s: size %d is over the %d-byte limit", desc.digest.String(), desc.size,
                                       static_cast<std::int64_t>(limit)));
  auto body = GetBlob(s, desc);
  if (!body) return errors::Fail(body.error());
  static const errors::Error kLong = errors::New("blob larger than its limit");
  auto data = io::ReadAllLimited(**body, limit, kLong);
  (void)(*body)->Close();
  if (!data) return errors::Fail(data.error());
  return data;
}

errors::Result<bool> BlobExists(Session& s, const digest::Digest& d) {
  auto req = http::NewRequest(s.context(), "HEAD", s.URL("blobs/" + d.String()));
  if (!req) return errors::Fail(req.error());
  auto resp = s.Do(*req);
  if (!resp) return errors::Fail(resp.error());
  if (resp->status_code == http::StatusOK) {
    (void)resp->body->Close();
    return true;
  }
  // Only a 404 means the blob is absent. Other statuses are errors, so that a refused check does
  // not start an upload.
  if (resp->status_code == http::StatusNotFound) {
    (void)resp->body->Close();
    return false;
  }
  return errors::Fail(ResponseFailure(*req, *resp));
}

errors::Status UploadBlob(Session& s, const digest::Digest& d, std::int64_t size, std::shared_ptr<io::Reader> body,
                          std::function<void(std::int64_t)> on_bytes) {
  // The upload takes two requests: an empty POST that must be answered with 202 and a Location,
  // then one PUT to that place with the whole content.
  auto post = http::NewRequest(s.context(), "POST", s.URL("blobs/uploads/"));
  if (!post) return errors::Fail(post.error());
  auto started = s.Do(*post);
  if (!started) return errors::Fail(started.error());
  if (started->status_code != http::StatusAccepted) return errors::Fail(ResponseFailure(*post, *started));
  std::string location = started->header.Get("Location");
  boost::urls::url base = started->request.url.empty() ? post->url : started->request.url;
  Drain(*started);
  if (location.empty()) return errors::Fail(errors::New("upload: the registry gave no Location"));
  auto ref = boost::urls::parse_uri_reference(location);
  if (!ref) return errors::Fail(errors::New("upload: the registry's Location does not parse"));
  boost::urls::url target;
  if (auto r = boost::urls::resolve(base, *ref, target); !r)
    return errors::Fail(errors::New("upload: the registry's Location does not resolve"));
  // Appended as a further parameter, because the Location's own query may hold upload state the
  // registry needs back.
  target.params().append({"digest", d.String()});

  // Progress counts bytes as the transport reads them, which can run ahead of what the registry
  // has accepted.
  std::shared_ptr<io::Reader> counted = std::make_shared<CountingReader>(std::move(body), std::move(on_bytes));
  // size is announced as the content length, so body has to deliver exactly that many bytes.
  // AuthTransport does not repeat a request with a non-empty body after a 401.
  auto put = http::NewRequest(s.context(), "PUT", target.buffer(), counted, size);
  if (!put) return errors::Fail(put.error());
  put->header.Set("Content-Type", "application/octet-stream");
  auto done = s.Do(*put);
  if (!done) return errors::Fail(done.error());
  if (!Success(done->status_code)) return errors::Fail(ResponseFailure(*put, *done));
  Drain(*done);
  return {};
}

errors::Status PutManifest(Session& s, std::string_view tag, std::string_view raw, std::string_view media_type) {
  // The reader gets its own copy of raw, so the request does not depend on the caller's buffer.
  // The bytes are sent unchanged, which keeps the manifest's digest the same.
  auto req = http::NewRequest(s.context(), "PUT", s.URL("manifests/" + std::string(tag)),
                              std::make_shared<io::StringReader>(std::string(raw)), static_cast<int64_t>(raw.size()));
  if (!req) return errors::Fail(req.error());
  req->header.Set("Content-Type", media_type);
  auto resp = s.Do(*req);
  if (!resp) return errors::Fail(resp.error());
  if (!Success(resp->status_code)) return errors::Fail(ResponseFailure(*req, *resp));
  Drain(*resp);
  return {};
}

// ---- remote images ----

namespace {

// What an image and its layers share. They hold it by shared_ptr, so a layer keeps the session and
// the manifest alive after the image is gone.
struct ImageState {
  std::shared_ptr<Session> session;
  std::string raw_manifest;
  oci::Manifest manifest;
  std::string media_type;
  mutable std::mutex mu;
  mutable std::optional<std::string> raw_config;

  errors::Result<std::string> RawConfig() const {
    // Held during the download, so simultaneous callers fetch the config once. A failure is not
    // stored, and the next call tries again.
    std::lock_guard lk(mu);
    if (raw_config) return *raw_config;
    auto data = ReadBlob(*session, manifest.config, kMaxConfigBytes);
    if (!data) return errors::Fail(strfmt::Errorf("fetching config blob: %w", data.error()));
    raw_config = std::move(*data);
    return *raw_config;
  }

  errors::Result<std::vector<digest::Digest>> DiffIDs() const {
    auto raw = RawConfig();
    if (!raw) return errors::Fail(raw.error());
    auto cf = oci::ParseConfigFile(*raw);
    if (!cf) return errors::Fail(strfmt::Errorf("parsing config file: %w", cf.error()));
    return cf->rootfs.diff_ids;
  }
};

class RemoteLayer final : public oci::Layer {
 public:
  RemoteLayer(std::shared_ptr<const ImageState> st, size_t index) : st_(std::move(st)), index_(index) {}
  // index_ must be below the number of manifest layers; RemoteImage creates layers only for such
  // positions. The reference stays valid as long as st_ is held.
  const oci::Descriptor& Desc() const { return st_->manifest.layers[index_]; }

  errors::Result<digest::Digest> Digest() const override { return Desc().digest; }
  // From the config's "rootfs.diff_ids", by the layer's position.
  errors::Result<digest::Digest> DiffID() const override {
    auto ids = st_->DiffIDs();
    if (!ids) return errors::Fail(ids.error());
    // The config is a separate document and may list fewer diff IDs than the manifest has layers.
    if (index_ >= ids->size())
      return errors::Fail(strfmt::Errorf("config has no diff ID for layer %s", Desc().digest.String()));
    return (*ids)[index_];
  }
  errors::Result<std::unique_ptr<io::ReadCloser>> Compressed() const override {
    // Every call starts a new download from the first byte, and the stream it returns checks
    // itself against the layer's descriptor.
    return GetBlob(*st_->session, Desc());
  }
  // Model layers are stored as they are: no decompression.
  errors::Result<std::unique_ptr<io::ReadCloser>> Uncompressed() const override { return Compressed(); }
  errors::Result<std::int64_t> Size() const override { return Desc().size; }
  errors::Result<std::string> MediaType() const override { return Desc().media_type; }

 private:
  std::shared_ptr<const ImageState> st_;
  size_t index_;
};

// Answers from the shared state. Manifest, digest and layer lookups by digest need no network,
// while whatever depends on the config triggers one download on first use.
class RemoteImage final : public types::ModelArtifact {
 public:
  explicit RemoteImage(std::shared_ptr<const ImageState> st) : st_(std::move(st)) {}

  errors::Result<types::Config> Config() const override { return partial::Config(*this); }
  errors::Result<oci::ConfigFile> ConfigFile() const override {
    auto raw = RawConfigFile();
    if (!raw) return errors::Fail(raw.error());
    return oci::ParseConfigFile(*raw);
  }
  errors::Result<digest::Digest> ConfigName() const override {
    auto raw = RawConfigFile();
    if (!raw) return errors::Fail(raw.error());
    return digest::FromBytes(*raw);
  }
  errors::Result<types::Descriptor> Descriptor() const override { return partial::Descriptor(*this); }
  // Hashes the bytes as received; serialising the parsed manifest again could change them and so
  // the digest.
  errors::Result<digest::Digest> Digest() const override { return digest::FromBytes(st_->raw_manifest); }
  errors::Result<std::string> ID() const override { return partial::ID(*this); }
  errors::Result<std::shared_ptr<oci::Layer>> LayerByDiffID(const digest::Digest& d) const override {
    auto ids = st_->DiffIDs();
    if (!ids) return errors::Fail(ids.error());
    // Pairs diff IDs with layers by position and stops at the shorter of the two lists. If a diff
    // ID occurs twice, the first layer with it is returned.
    for (size_t i = 0; i < ids->size() && i < st_->manifest.layers.size(); ++i)
      if ((*ids)[i] == d) return std::shared_ptr<oci::Layer>(std::make_shared<RemoteLayer>(st_, i));
    return errors::Fail(strfmt::Errorf("unknown diff_id: %s", d.String()));
  }
  errors::Result<std::shared_ptr<oci::Layer>> LayerByDigest(const digest::Digest& d) const override {
    for (size_t i = 0; i < st_->manifest.layers.size(); ++i)
      if (st_->manifest.layers[i].digest == d) return std::shared_ptr<oci::Layer>(std::make_shared<RemoteLayer>(st_, i));
    return errors::Fail(strfmt::Errorf("unknown blob %s", d.String()));
  }
  errors::Result<std::vector<std::shared_ptr<oci::Layer>>> Layers() const override {
    std::vector<std::shared_ptr<oci::Layer>> out;
    for (size_t i = 0; i < st_->manifest.layers.size(); ++i) out.push_back(std::make_shared<RemoteLayer>(st_, i));
    return out;
  }
  errors::Result<oci::Manifest> Manifest() const override { return st_->manifest; }
  errors::Result<std::string> MediaType() const override { return st_->media_type; }
  errors::Result<std::string> RawConfigFile() const override { return st_->RawConfig(); }
  errors::Result<std::string> RawManifest() const override { return st_->raw_manifest; }
  // The size of the manifest itself, not of the layers it lists.
  errors::Result<std::int64_t> Size() const override { return static_cast<std::int64_t>(st_->raw_manifest.size()); }

 private:
  std::shared_ptr<const ImageState> st_;
};

std::string RefText(const reference::Reference& ref) {
  if (const auto* t = std::get_if<reference::Tag>(&ref)) return t->tag;
  // A reference that is not a tag is taken to be a digest. Its text is what GetManifest compares
  // with the hash of the bytes it receives.
  return std::get<reference::DigestRef>(ref).digest;
}

}  // namespace

errors::Result<std::shared_ptr<types::ModelArtifact>> OpenImage(const reference::Reference& ref, RemoteOptions opts) {
  auto s = Session::New(reference::RepositoryOf(ref), std::move(opts), {"pull"});
  if (!s) return errors::Fail(s.error());
  auto fetched = GetManifest(**s, RefText(ref));
  if (!fetched) return errors::Fail(fetched.error());
  auto manifest = oci::ParseManifest(fetched->raw);
  if (!manifest) return errors::Fail(strfmt::Errorf("parsing manifest: %w", manifest.error()));
  // The type stated inside the manifest wins over the Content-Type header. If both are empty the
  // manifest is still accepted, and MediaType later returns an empty string.
  std::string mt = manifest->media_type.empty() ? fetched->media_type : manifest->media_type;
  if (!mt.empty() && mt != oci::kMediaTypeImageManifest && mt != kMediaTypeDockerManifest)
    return errors::Fail(strfmt::Errorf("unsupported manifest media type %q", mt));
  auto st = std::make_shared<ImageState>();
  st->session = std::move(*s);
  st->raw_manifest = std::move(fetched->raw);
  st->manifest = std::move(*manifest);
  st->media_type = mt;
  return std::shared_ptr<types::ModelArtifact>(std::make_shared<RemoteImage>(std::move(st)));
}

errors::Result<oci::Descriptor> Head(const reference::Reference& ref, RemoteOptions opts) {
  // Opens a session of its own on each call, so a ping and possibly a token request come before
  // the HEAD.
  auto s = Session::New(reference::RepositoryOf(ref), std::move(opts), {"pull"});
  if (!s) return errors::Fail(s.error());
  return HeadManifest(**s, RefText(ref));
}

errors::Status WriteImage(const reference::Tag& tag, const types::ModelArtifact& image, RemoteOptions opts,
                          std::shared_ptr<progress::UpdateChan> updates) {
  // Progress is sent under a background context, so that cancelling the push does not by itself
  // keep the final error from the receiver.
  const ctx::Context bg = ctx::Context::Background();
  auto finish = [&](errors::Error err) -> errors::Status {
    if (updates) {
      // The error goes out as the last update before the channel closes. The close happens on
      // success and failure alike, so a receiver waiting for it is released.
      if (err) (void)updates->Send(bg, progress::Update{0, 0, err});
      updates->Close();
    }
    if (err) return errors::Fail(err);
    return {};
  };
  // The work sits in a lambda so that its many early returns all lead through finish.
  auto run = [&]() -> errors::Status {
    // Asks for pull as well as push, because the existence checks read from the repository.
    auto s = Session::New(tag, std::move(opts), {"pull", "push"});
    if (!s) return errors::Fail(s.error());
    auto layers = image.Layers();
    if (!layers) return errors::Fail(layers.error());
    // Summed before the first upload so that every progress update can carry the final total. It
    // covers the layers; config and manifest are not counted.
    std::int64_t total = 0;
    for (const auto& l : *layers) {
      auto n = l->Size();
      if (!n) return errors::Fail(n.error());
      total += *n;
    }
    std::int64_t complete = 0;
    for (const auto& l : *layers) {
      auto d = l->Digest();
      if (!d) return errors::Fail(d.error());
      auto size = l->Size();
      if (!size) return errors::Fail(size.error());
      auto exists = BlobExists(**s, *d);
      if (!exists) return errors::Fail(exists.error());
      if (!*exists) {
        auto stream = l->Compressed();
        if (!stream) return errors::Fail(stream.error());
        // Shared ownership lets UploadBlob hold the stream while this function can still close it,
        // on failure as well.
        std::shared_ptr<io::ReadCloser> body(std::move(*stream));
        const std::int64_t before = complete;
        // TrySend is used for the frequent updates so that a slow receiver does not hold up the
        // upload. With 10 bytes complete and 5 of this layer read, the update says 15. The lambda
        // refers to locals and must not outlive this pass of the loop.
        auto st = UploadBlob(**s, *d, *size, body, [&](std::int64_t n) {
          if (updates) (void)updates->TrySend(progress::Update{total, before + n, {}});
        });
        (void)body->Close();
        if (!st) return st;
      }
      // Layers the registry already had count too, so the sum reaches total after the last layer.
      complete += *size;
      if (updates) (void)updates->Send(bg, progress::Update{total, complete, {}});
    }
    auto raw_config = image.RawConfigFile();
    if (!raw_config) return errors::Fail(raw_config.error());
    auto config_digest = image.ConfigName();
    if (!config_digest) return errors::Fail(config_digest.error());
    auto config_exists = BlobExists(**s, *config_digest);
    if (!config_exists) return errors::Fail(config_exists.error());
    if (!*config_exists) {
      // The length is read before raw_config is moved into the reader.
      auto n = static_cast<std::int64_t>(raw_config->size());
      if (auto st = UploadBlob(**s, *config_digest, n, std::make_shared<io::StringReader>(std::move(*raw_config)));
          !st)
        return st;
    }
    auto raw_manifest = image.RawManifest();
    if (!raw_manifest) return errors::Fail(raw_manifest.error());
    auto mt = image.MediaType();
    if (!mt) return errors::Fail(mt.error());
    // The manifest goes last: it makes the tag visible, and by then the blobs it refers to are in
    // place. An artifact without a media type is sent as an OCI image manifest.
    return PutManifest(**s, tag.tag, *raw_manifest, mt->empty() ? std::string(oci::kMediaTypeImageManifest) : *mt);
  };
  auto st = run();
  // An empty error tells finish that the push succeeded.
  return finish(st ? errors::Error() : st.error());
}

}  // namespace registry
