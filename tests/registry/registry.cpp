/*
 * Serves an in-memory container registry from two HTTP servers, so tests can drive a client
 * against it and then inspect what arrived. Start binds both listeners and launches a thread per
 * server; a request goes through Main or BlobHost, which log it before routing it to a handler
 * that checks access, touches the stored repositories and answers. Under Bearer access a client is
 * refused with a challenge, fetches a token from the token route and retries with it. Handlers and
 * the test-side methods of Registry share one State behind one mutex, while the route counters are
 * atomics outside it. Seeding, fault and token controls can therefore be called while the servers
 * run.
 */
#include "tests/registry/registry.h"

#include <openssl/evp.h>

#include <random>
#include <vector>

#include "pkg/context/wait.h"
#include "pkg/http/listener.h"
#include "pkg/io/io.h"
#include "pkg/json/reader.h"
#include "pkg/json/writer.h"
#include "pkg/strfmt/strfmt.h"

namespace testregistry {

namespace {

// The bytes sit behind a shared pointer to const, so copying this struct under the lock is cheap
// and a response can still write the body after the lock is released.
struct StoredManifest {
  std::shared_ptr<const std::string> raw;
  std::string media_type;
};

// One manifest usually has two entries here, one per key, that share the same raw bytes. Removing
// or retagging one key leaves the other as it was.
struct Repo {
  std::map<std::string, std::shared_ptr<const std::string>> blobs;  // by digest text
  std::map<std::string, StoredManifest> manifests;                  // by tag and by digest text
};

// An upload in progress. The repository is kept so that Uploads can refuse an id that is continued
// under a different repository path.
struct Upload {
  std::string repo;
  std::string data;
};

// Counts how many responses have already taken the fault, which ServeBlob compares with the
// fault's times.
struct FaultState {
  Fault fault;
  int used = 0;
};

std::string Base64(std::string_view in) {
  // Base64 gives 4 characters per started group of 3 bytes, and EVP_EncodeBlock also writes a
  // terminating NUL, hence the extra byte. For 5 input bytes: 4 * (7 / 3) + 1 = 9 bytes of room,
  // cut back to the 8 returned characters below.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string RandomHex(size_t n) {
  // One generator per thread, so concurrent handlers can draw from it without a lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* kHex = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(kHex[rng() & 15]);
  return s;
}

// {"errors":[{"code":...,"message":...}]}
void RegistryError(http::ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  json::Writer j;
  j.BeginObject();
  j.Key("errors");
  j.BeginArray();
  j.BeginObject();
  j.Key("code");
  j.String(code);
  j.Key("message");
  j.String(message);
  j.EndObject();
  j.EndArray();
  j.EndObject();
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(j.str());
}

errors::Result<std::string> ReadBody(http::Request& r) {
  // 8 GiB. The cast comes first because 8 << 30 does not fit a 32-bit int.
  constexpr size_t kLimit = size_t{8} << 30;
  static const errors::Error kLong = errors::New("body too large");
  std::string out;
  // A declared length is reserved up front, so a large blob is not copied
  // over and over while it grows.
  if (r.content_length > 0 && static_cast<uint64_t>(r.content_length) <= kLimit)
    out.reserve(static_cast<size_t>(r.content_length));
  // The 1 MiB read buffer lives on the heap rather than on the serving thread's stack, and is
  // reused for each read.
  std::vector<char> buf(1 << 20);
  for (;;) {
    auto n = r.body->Read(buf);
    if (!n) {
      if (errors::Is(n.error(), io::ErrEOF)) return out;
      return errors::Fail(n.error());
    }
    // Tested before the append, so the result never grows past the limit whatever length was
    // declared; a body of exactly the limit still passes.
    if (out.size() + *n > kLimit) return errors::Fail(kLong);
    out.append(buf.data(), *n);
  }
}

// Turns one "bytes=a-b" or "bytes=a-" into inclusive offsets. With size 10, "bytes=4-" gives 4 to
// 9, "bytes=4-99" is clamped to 4 to 9, and "bytes=10-" is refused. Lists of ranges and the suffix
// form "bytes=-5" are refused too. The outputs may have been changed even when the result is
// false, so use them only after true.
bool ParseRange(std::string_view spec, std::int64_t size, std::int64_t& start, std::int64_t& end) {
  if (!spec.starts_with("bytes=")) return false;
  spec.remove_prefix(6);
  if (spec.find(',') != std::string_view::npos) return false;
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos || dash == 0) return false;
  // stoll throws when there is no number or it does not fit; both count as a range that cannot be
  // satisfied.
  try {
    start = std::stoll(std::string(spec.substr(0, dash)));
    std::string_view e = spec.substr(dash + 1);
    end = e.empty() ? size - 1 : std::stoll(std::string(e));
  } catch (...) {
    return false;
  }
  // The start is checked against the size before the end is clamped. For an empty blob no start
  // can pass, so a Range request on it is refused.
  if (start < 0 || start >= size || end < start) return false;
  if (end >= size) end = size - 1;
  return true;
}

}  // namespace

// Everything the handlers and the test share, guarded by mu. The mutex is not recursive: code that
// holds it must not call FindBlob, Finish, Record, Allowed, Challenge or the public Registry
// methods that lock it, or the thread deadlocks.
struct Registry::State {
  mutable std::mutex mu;
  std::map<std::string, Repo> repos;
  std::map<std::string, Upload> uploads;
  // A token may map to an empty set: it is known, yet grants nothing.
  std::map<std::string, std::set<std::string>> tokens;  // token → granted scopes ("repository:r:pull")
  std::map<std::string, FaultState> faults;             // by digest text
  std::vector<Seen> seen;
  std::string extra_scope;
  bool reject_tokens = false;
};

// Request logic, built anew for a request around a reference to the registry. It must stay outside
// the unnamed namespace, because the friend declaration in Registry names testregistry::Handlers;
// a type of that name inside the unnamed namespace would be a different one without access to the
// private members.
struct Handlers {
  Registry& reg;

  Registry::State& st() { return *reg.st_; }
  void Count(Route r) { reg.counters_[static_cast<int>(r)].fetch_add(1); }

  // Called before routing and before any access check, so refused and unknown requests appear in
  // the log as well.
  void Record(std::string_view server, const http::Request& r) {
    std::lock_guard lk(st().mu);
    st().seen.push_back(Seen{std::string(server), r.method, r.path, r.raw_query, r.header.Get("Authorization"),
                             r.header.Get("User-Agent"), r.header.Get("Range")});
  }

  // Scopes a request needs: "repository:<repo>:<action>".
  bool Allowed(const http::Request& r, const std::string& repo, std::string_view action, bool manifest) {
    // Anonymous mode lets everything through, Basic compares the whole header with the expected
    // one and ignores repository and action, and Bearer looks the token up among those issued.
    const Options& o = reg.opts_;
    std::string authz = r.header.Get("Authorization");
    if (o.auth == Auth::kAnonymous) return true;
    if (o.auth == Auth::kBasic) return authz == "Basic " + Base64(o.username + ":" + o.password);
    if (!authz.starts_with("Bearer ")) return false;
    std::lock_guard lk(st().mu);
    if (st().reject_tokens) return false;
    auto it = st().tokens.find(authz.substr(7));
    if (it == st().tokens.end()) return false;
    // Scopes are matched as whole strings with a single action, which is how Token stores them. A
    // push grant does not include pull.
    if (!it->second.contains("repository:" + repo + ":" + std::string(action))) return false;
    if (manifest && !st().extra_scope.empty() && !it->second.contains(st().extra_scope)) return false;
    return true;
  }

  // Answers 401 and says how to get in. Pass the same repository, action and manifest flag that
  // Allowed was given, so that the scope named here is the one the retry will be checked for. An
  // empty repository, as in the ping, leads to a challenge without a scope.
  void Challenge(http::ResponseWriter& w, const std::string& repo, std::string_view action, bool manifest) {
    const Options& o = reg.opts_;
    if (o.auth == Auth::kBasic) {
      w.Headers().Set("WWW-Authenticate", "Basic realm=\"testregistry\"");
    } else if (o.auth == Auth::kBearer) {
      std::string scope = repo.empty() ? "" : "repository:" + repo + ":" + std::string(action);
      {
        std::lock_guard lk(st().mu);
        // The extra scope joins the first one in the same quoted value, separated by a space, so a
        // client has to ask for both to read a manifest.
        if (manifest && !st().extra_scope.empty()) scope += " " + st().extra_scope;
      }
      std::string v = "Bearer realm=\"" + reg.URL("/token") + "\",service=\"" + std::string(kService) + "\"";
      if (!scope.empty()) v += ",scope=\"" + scope + "\"";
      w.Headers().Set("WWW-Authenticate", v);
    }
    RegistryError(w, http::StatusUnauthorized, "UNAUTHORIZED", "authentication required");
  }

  // Issues a token for the scopes asked for. POST takes a refresh token in a form body; other
  // methods take the query, with Basic credentials or none. Scopes that are not granted are left
  // out without an error, so the client still gets a token and learns of the refusal from the 401
  // of its next request.
  void Token(http::ResponseWriter& w, http::Request& r) {
    Count(Route::kToken);
    const Options& o = reg.opts_;
    if (o.auth != Auth::kBearer) return RegistryError(w, 404, "NOT_FOUND", "no token service");
    std::vector<std::string> scopes;
    bool authenticated = false;
    std::string authz = r.header.Get("Authorization");
    if (r.method == "POST") {
      auto body = ReadBody(r);
      if (!body) return RegistryError(w, 400, "BAD_REQUEST", "unreadable body");
      // A form body has the syntax of a query string, so it is placed in a scratch request to
      // reuse the Query parsing.
      http::Request form;
      form.raw_query = *body;
      if (form.Query("grant_type") != "refresh_token" || form.Query("refresh_token") != o.password)
        return RegistryError(w, 401, "UNAUTHORIZED", "bad refresh token");
      authenticated = true;
      std::string joined = form.Query("scope");
      // Splits on spaces and drops empty pieces, so doubled or trailing spaces add no scope.
      for (size_t pos = 0; pos <= joined.size();) {
        size_t sp = joined.find(' ', pos);
        if (sp == std::string::npos) sp = joined.size();
        if (sp > pos) scopes.push_back(joined.substr(pos, sp - pos));
        pos = sp + 1;
      }
    } else {
      // Missing credentials mean an anonymous request, but wrong ones are refused rather than
      // treated as anonymous.
      if (!authz.empty()) {
        if (authz != "Basic " + Base64(o.username + ":" + o.password))
          return RegistryError(w, 401, "UNAUTHORIZED", "incorrect username or password");
        authenticated = true;
      }
      // Every "scope" parameter of the query.
      std::string_view q = r.raw_query;
      // Walks the raw query by hand because the scope parameter may be repeated. A value that
      // cannot be unescaped is skipped.
      while (!q.empty()) {
        size_t amp = q.find('&');
        std::string_view kv = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
        if (kv.starts_with("scope=")) {
          auto v = http::detail::Unescape(kv.substr(6), true);
          if (v) scopes.push_back(*v);
        }
      }
    }
    std::set<std::string> granted;
    for (const auto& s : scopes) {
      // "repository:<name>:<a>,<b>"; other scopes are granted as written.
      size_t last = s.rfind(':');
      // The prefix "repository:" is 11 characters long, so a last colon at index 10 or 11 means
      // there is no action part or the name is empty, as in "repository::pull".
      if (!s.starts_with("repository:") || last <= 11) {
        if (authenticated) granted.insert(s);
        continue;
      }
      // Stores one entry per action: "repository:ai/tiny:pull,push" becomes
      // "repository:ai/tiny:pull" and "repository:ai/tiny:push", the form Allowed looks up. Taking
      // the last colon keeps a name that itself contains a colon whole.
      std::string prefix = s.substr(0, last + 1);
      std::string_view actions = std::string_view(s).substr(last + 1);
      while (!actions.empty()) {
        size_t comma = actions.find(',');
        std::string a(actions.substr(0, comma));
        actions = comma == std::string_view::npos ? std::string_view() : actions.substr(comma + 1);
        if (authenticated || (o.anonymous_pull && a == "pull")) granted.insert(prefix + a);
      }
    }
    std::string token = "tok-" + RandomHex(24);
    {
      std::lock_guard lk(st().mu);
      st().tokens[token] = std::move(granted);
    }
    json::Writer j;
    j.BeginObject();
    if (o.token_key.empty() || o.token_key == "token") {
      j.Key("token");
      j.String(token);
    }
    if (o.token_key.empty() || o.token_key == "access_token") {
      j.Key("access_token");
      j.String(token);
    }
    // The lifetime is only announced to the client. The stored token carries no expiry and stays
    // known until RevokeTokens.
    j.Key("expires_in");
    j.Int(300);
    j.EndObject();
    w.Headers().Set("Content-Type", "application/json");
    (void)w.Write(j.str());
  }

  // The blob's bytes with Range, ETag and faults.
  void ServeBlob(http::ResponseWriter& w, http::Request& r, const std::string& dig,
                 std::shared_ptr<const std::string> data) {
    const auto size = static_cast<std::int64_t>(data->size());
    std::string etag = "\"" + dig + "\"";
    w.Headers().Set("Content-Type", "application/octet-stream");
    w.Headers().Set("Docker-Content-Digest", dig);
    w.Headers().Set("ETag", etag);
    w.Headers().Set("Accept-Ranges", "bytes");
    // Offsets are inclusive, and the defaults cover the whole blob.
    std::int64_t start = 0, end = size - 1;
    bool partial = false;
    std::string range = r.header.Get("Range");
    std::string if_range = r.header.Get("If-Range");
    // With If-Range, the range counts only if the validator equals this blob's ETag. Otherwise the
    // header is ignored and the full body goes out with 200, so a client never joins parts of
    // different content.
    if (!range.empty() && (if_range.empty() || if_range == etag)) {
      if (!ParseRange(range, size, start, end)) {
        w.Headers().Set("Content-Range", strfmt::Sprintf("bytes */%d", size));
        w.WriteHeader(http::StatusRequestedRangeNotSatisfiable);
        return;
      }
      partial = true;
    }
    // Both ends are included: 4 to 9 is 9 - 4 + 1 = 6 bytes.
    const std::int64_t n = size == 0 ? 0 : end - start + 1;
    // The full length is declared even if a fault will shorten the body below; that difference is
    // what lets the client notice a cut.
    w.Headers().Set("Content-Length", std::to_string(n));
    if (partial) w.Headers().Set("Content-Range", strfmt::Sprintf("bytes %d-%d/%d", start, end, size));
    w.WriteHeader(partial ? http::StatusPartialContent : http::StatusOK);
    // Leaves before the fault lookup, so HEAD requests and empty bodies do not use up a limited
    // fault.
    if (r.method == "HEAD" || n == 0) return;

    Fault f;
    bool faulty = false;
    {
      std::lock_guard lk(st().mu);
      if (auto it = st().faults.find(dig); it != st().faults.end()) {
        // A negative times never runs out; times = 2 affects the first two responses. Test and
        // increment happen under one lock, so parallel downloads cannot take more than that.
        if (it->second.fault.times < 0 || it->second.used < it->second.fault.times) {
          // Copied so that the body can be sent, delays included, without holding the lock.
          f = it->second.fault;
          faulty = true;
          ++it->second.used;
        }
      }
    }
    // cut_after counts bytes of this response, whereas corrupt_at is an offset in the blob. For a
    // range starting at 100, cut_after = 10 sends blob bytes 100 to 109.
    std::int64_t limit = faulty && f.cut_after >= 0 ? std::min(n, f.cut_after) : n;
    // A chunk of 0 falls back to 256 KiB; used as it is, it would never advance the loop.
    const size_t chunk = faulty && f.chunk ? f.chunk : 256 * 1024;
    std::string buf;
    for (std::int64_t off = 0; off < limit;) {
      size_t len = static_cast<size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(chunk), limit - off));
      std::string_view piece(data->data() + start + off, len);
      // Does this piece contain the byte to damage? With start 100, off 0 and len 50, corrupt_at =
      // 120 falls inside and changes index 20 of the piece. The default of -1 lies before any
      // piece.
      if (faulty && f.corrupt_at >= start + off && f.corrupt_at < start + off + static_cast<std::int64_t>(len)) {
        // The stored blob is const and shared with other responses, so the damage is done to a
        // copy. XOR with a nonzero value guarantees that the byte changes.
        buf.assign(piece);
        buf[static_cast<size_t>(f.corrupt_at - start - off)] ^= 0x5a;
        piece = buf;
      }
      if (!w.Write(piece)) return;
      off += static_cast<std::int64_t>(len);
      // Flushed before the wait, so the client gets the chunk now and sees a slow body rather than
      // a late one. The wait is tied to the request's context, and the body ends if it reports
      // failure.
      if (faulty && f.delay.count() > 0) {
        (void)w.Flush();
        if (!ctx::Sleep(r.context, f.delay)) return;
      }
    }
    // A cut body: the server drops the connection when fewer bytes than
    // declared were written.
  }

  // Hands out shared ownership, so a response keeps its bytes after the lock is gone, even if the
  // entry is replaced meanwhile. An unknown repository and an unknown digest both give null, and
  // looking up does not create the repository.
  std::shared_ptr<const std::string> FindBlob(const std::string& repo, const std::string& dig) {
    std::lock_guard lk(st().mu);
    auto it = st().repos.find(repo);
    if (it == st().repos.end()) return nullptr;
    auto b = it->second.blobs.find(dig);
    return b == it->second.blobs.end() ? nullptr : b->second;
  }

  void Main(http::ResponseWriter& w, http::Request& r) {
    Record("registry", r);
    const std::string& path = r.path;
    if (path == "/token") return Token(w, r);
    if (path == "/v2/" || path == "/v2") {
      Count(Route::kPing);
      if (reg.opts_.auth == Auth::kBasic && !Allowed(r, "", "", false)) return Challenge(w, "", "", false);
      // Any Bearer header passes the ping; the token itself is looked up on manifest, blob and
      // upload requests.
      if (reg.opts_.auth == Auth::kBearer && !r.header.Get("Authorization").starts_with("Bearer "))
        return Challenge(w, "", "", false);
      w.Headers().Set("Content-Type", "application/json");
      (void)w.Write("{}");
      return;
    }
    if (!path.starts_with("/v2/")) return RegistryError(w, 404, "NOT_FOUND", "not found");
    std::string rest = path.substr(4);
    // Must come before the "/blobs/" match below, which would otherwise take "uploads/<id>" for a
    // digest. The id is empty when an upload is being started, with or without a trailing slash.
    if (size_t p = rest.find("/blobs/uploads"); p != std::string::npos) {
      std::string repo = rest.substr(0, p);
      std::string id = rest.substr(p + 14);
      if (!id.empty() && id[0] == '/') id.erase(0, 1);
      return Uploads(w, r, repo, id);
    }
    // Searching from the end keeps repository names that contain such a segment whole:
    // "a/manifests/b/manifests/latest" splits into "a/manifests/b" and "latest".
    if (size_t p = rest.rfind("/manifests/"); p != std::string::npos)
      return Manifests(w, r, rest.substr(0, p), rest.substr(p + 11));
    if (size_t p = rest.rfind("/blobs/"); p != std::string::npos) return Blobs(w, r, rest.substr(0, p), rest.substr(p + 7));
    return RegistryError(w, 404, "NOT_FOUND", "not found");
  }

  void Manifests(http::ResponseWriter& w, http::Request& r, const std::string& repo, const std::string& ref) {
    if (r.method == "PUT") {
      Count(Route::kManifestPut);
      if (!Allowed(r, repo, "push", true)) return Challenge(w, repo, "push", true);
      return PutManifest(w, r, repo, ref);
    }
    if (r.method != "GET" && r.method != "HEAD") return RegistryError(w, 405, "UNSUPPORTED", "method not allowed");
    Count(r.method == "GET" ? Route::kManifestGet : Route::kManifestHead);
    // Access is checked before the lookup, so a client without it gets 401 whether or not the
    // manifest exists.
    if (!Allowed(r, repo, "pull", true)) return Challenge(w, repo, "pull", true);
    StoredManifest m;
    {
      std::lock_guard lk(st().mu);
      auto it = st().repos.find(repo);
      if (it == st().repos.end()) return RegistryError(w, 404, "NAME_UNKNOWN", "repository name not known to registry");
      auto mi = it->second.manifests.find(ref);
      if (mi == it->second.manifests.end()) return RegistryError(w, 404, "MANIFEST_UNKNOWN", "manifest unknown");
      m = mi->second;
    }
    w.Headers().Set("Content-Type", m.media_type);
    // Hashed from the stored bytes instead of taken from the reference, so a request by tag also
    // tells the client the digest.
    w.Headers().Set("Docker-Content-Digest", digest::FromBytes(*m.raw).String());
    w.Headers().Set("Content-Length", std::to_string(m.raw->size()));
    w.WriteHeader(200);
    if (r.method == "GET") (void)w.Write(*m.raw);
  }

  // Stores the body exactly as received, since its digest is taken over those bytes. Unlike
  // Registry::PutManifest, it insists that the manifest parses and that the config and layers are
  // already in this repository, so clients must push blobs first.
  void PutManifest(http::ResponseWriter& w, http::Request& r, const std::string& repo, const std::string& ref) {
    auto body = ReadBody(r);
    if (!body) return RegistryError(w, 400, "MANIFEST_INVALID", "unreadable body");
    auto parsed = oci::ParseManifest(*body);
    if (!parsed) return RegistryError(w, 400, "MANIFEST_INVALID", "manifest invalid");
    digest::Digest d = digest::FromBytes(*body);
    if (ref.starts_with("sha256:") && ref != d.String())
      return RegistryError(w, 400, "DIGEST_INVALID", "provided digest did not match uploaded content");
    // Filled in under the lock and reported after it; just the first absent blob is named.
    std::string missing;
    {
      std::lock_guard lk(st().mu);
      Repo& rp = st().repos[repo];
      std::vector<digest::Digest> needed{parsed->config.digest};
      for (const auto& l : parsed->layers) needed.push_back(l.digest);
      for (const auto& n : needed)
        if (missing.empty() && !rp.blobs.contains(n.String())) missing = n.String();
      if (missing.empty()) {
        // The request's Content-Type becomes the media type that later reads send back.
        StoredManifest m{std::make_shared<const std::string>(*body), r.header.Get("Content-Type")};
        rp.manifests[d.String()] = m;
        if (!ref.starts_with("sha256:")) rp.manifests[ref] = m;
      }
    }
    if (!missing.empty()) return RegistryError(w, 400, "MANIFEST_BLOB_UNKNOWN", "blob unknown to registry: " + missing);
    w.Headers().Set("Location", "/v2/" + repo + "/manifests/" + d.String());
    w.Headers().Set("Docker-Content-Digest", d.String());
    w.WriteHeader(http::StatusCreated);
  }

  void Blobs(http::ResponseWriter& w, http::Request& r, const std::string& repo, const std::string& dig) {
    if (r.method != "GET" && r.method != "HEAD") return RegistryError(w, 405, "UNSUPPORTED", "method not allowed");
    Count(r.method == "GET" ? Route::kBlobGet : Route::kBlobHead);
    if (!Allowed(r, repo, "pull", false)) return Challenge(w, repo, "pull", false);
    auto data = FindBlob(repo, dig);
    if (!data) {
      // A HEAD reply has no body, so the status goes out without the JSON error.
      if (r.method == "HEAD") {
        w.WriteHeader(404);
        return;
      }
      return RegistryError(w, 404, "BLOB_UNKNOWN", "blob unknown to registry");
    }
    // Only GET is redirected, after the access check here, because the second host asks for no
    // credentials. HEAD is answered by this server. The random sig makes each location different;
    // BlobHost does not check it, though it shows up in the request log.
    if (r.method == "GET" && reg.opts_.redirect_blobs) {
      w.Headers().Set("Location", "http://" + reg.BlobHost() + "/blobs/" + repo + "/" + dig + "?sig=" + RandomHex(8));
      w.WriteHeader(http::StatusTemporaryRedirect);
      return;
    }
    ServeBlob(w, r, dig, std::move(data));
  }

  // Two ways in: a POST with a digest parameter carries the whole blob, while a plain POST opens
  // an upload that PATCH requests extend and a PUT closes. The PUT may bring the last bytes
  // itself.
  void Uploads(http::ResponseWriter& w, http::Request& r, const std::string& repo, const std::string& id) {
    Route route = r.method == "POST"    ? Route::kUploadStart
                  : r.method == "PATCH" ? Route::kUploadPatch
                  : r.method == "PUT"   ? Route::kUploadPut
                                        : Route::kUploadStatus;
    Count(route);
    if (!Allowed(r, repo, "push", false)) return Challenge(w, repo, "push", false);
    if (r.method == "POST") {
      if (!id.empty()) return RegistryError(w, 405, "UNSUPPORTED", "method not allowed");
      std::string want = r.Query("digest");
      if (!want.empty()) {  // monolithic
        auto body = ReadBody(r);
        if (!body) return RegistryError(w, 400, "BLOB_UPLOAD_INVALID", "unreadable body");
        return Finish(w, repo, want, std::move(*body));
      }
      std::string uuid = RandomHex(32);
      {
        std::lock_guard lk(st().mu);
        st().uploads[uuid] = Upload{repo, {}};
      }
      w.Headers().Set("Location", "/v2/" + repo + "/blobs/uploads/" + uuid);
      w.Headers().Set("Range", "0-0");
      w.Headers().Set("Docker-Upload-UUID", uuid);
      w.Headers().Set("Content-Length", "0");
      w.WriteHeader(http::StatusAccepted);
      return;
    }
    // Read before taking the lock, so a slow sender does not hold up the other requests.
    auto body = ReadBody(r);
    if (!body) return RegistryError(w, 400, "BLOB_UPLOAD_INVALID", "unreadable body");
    std::string data;
    {
      std::lock_guard lk(st().mu);
      auto it = st().uploads.find(id);
      if (it == st().uploads.end() || it->second.repo != repo)
        return RegistryError(w, 404, "BLOB_UPLOAD_UNKNOWN", "blob upload unknown to registry");
      if (r.method == "GET") {
        w.Headers().Set("Range", strfmt::Sprintf("0-%d", static_cast<std::int64_t>(it->second.data.size()) - 1));
        w.WriteHeader(http::StatusNoContent);
        return;
      }
      if (std::string cr = r.header.Get("Content-Range"); r.method == "PATCH" && !cr.empty()) {
        // A chunk must start where the data ends: with 10 bytes stored, "10-19" is accepted and
        // "0-9" gets 416. Including the dash in the comparison keeps "100-" from matching 10.
        if (!cr.starts_with(std::to_string(it->second.data.size()) + "-"))
          return RegistryError(w, 416, "BLOB_UPLOAD_INVALID", "range does not follow the data so far");
      }
      // The first chunk is moved in rather than copied, which matters for large blobs sent in one
      // piece.
      if (it->second.data.empty()) it->second.data = std::move(*body);
      else it->second.data += *body;
      if (r.method == "PATCH") {
        w.Headers().Set("Location", "/v2/" + repo + "/blobs/uploads/" + id);
        w.Headers().Set("Range", strfmt::Sprintf("0-%d", static_cast<std::int64_t>(it->second.data.size()) - 1));
        w.Headers().Set("Docker-Upload-UUID", id);
        w.WriteHeader(http::StatusAccepted);
        return;
      }
      if (r.method != "PUT") return RegistryError(w, 405, "UNSUPPORTED", "method not allowed");
      // The upload is removed before its digest is checked, so after a mismatch the client has to
      // start a new one. Finish runs outside this block because it takes the same lock.
      data = std::move(it->second.data);
      st().uploads.erase(it);
    }
    Finish(w, repo, r.Query("digest"), std::move(data));
  }

  // Common end of both upload styles: the blob is stored only if its content hashes to the digest
  // the client named. Hashing happens before the lock is taken, as it can be long for a big blob.
  void Finish(http::ResponseWriter& w, const std::string& repo, const std::string& want, std::string data) {
    digest::Digest got = digest::FromBytes(data);
    if (want != got.String())
      return RegistryError(w, 400, "DIGEST_INVALID", "provided digest did not match uploaded content");
    {
      std::lock_guard lk(st().mu);
      st().repos[repo].blobs[got.String()] = std::make_shared<const std::string>(std::move(data));
    }
    w.Headers().Set("Location", "/v2/" + repo + "/blobs/" + got.String());
    w.Headers().Set("Docker-Content-Digest", got.String());
    w.WriteHeader(http::StatusCreated);
  }

  // The second host: "/blobs/<repo>/<digest>", no credentials asked.
  void BlobHost(http::ResponseWriter& w, http::Request& r) {
    Record("blobs", r);
    Count(Route::kRedirectedBlobGet);
    std::string rest = r.path.starts_with("/blobs/") ? r.path.substr(7) : "";
    // Repository names contain slashes, so the last one is the divider: "ai/tiny/sha256:ab" is
    // split into "ai/tiny" and "sha256:ab".
    size_t slash = rest.rfind('/');
    if (slash == std::string::npos) return RegistryError(w, 404, "BLOB_UNKNOWN", "blob unknown");
    auto data = FindBlob(rest.substr(0, slash), rest.substr(slash + 1));
    if (!data) return RegistryError(w, 404, "BLOB_UNKNOWN", "blob unknown");
    // Shares ServeBlob with the first host, so ranges behave alike and a fault's times is used up
    // by responses from either host. The redirect itself does not use one.
    ServeBlob(w, r, rest.substr(slash + 1), std::move(data));
  }
};

// Brings both servers up, or returns the error with nothing left running. Options, state and both
// ports must be set before the threads start, because handlers read them without a lock for the
// ports and options.
errors::Result<std::unique_ptr<Registry>> Registry::Start(Options opts) {
  // The constructor is private, which rules out make_unique.
  std::unique_ptr<Registry> reg(new Registry());
  reg->opts_ = std::move(opts);
  reg->st_ = std::make_unique<State>();
  // Port 0 lets the system choose a free port, so several registries can run at once; the actual
  // number is read back from the listener.
  auto l = http::ListenTCP("127.0.0.1:0");
  if (!l) return errors::Fail(l.error());
  auto bl = http::ListenTCP(reg->opts_.blob_host + ":0");
  if (!bl) return errors::Fail(errors::Wrap(bl.error(), "listening on the blob host"));
  reg->port_ = (*l)->Port();
  reg->blob_port_ = (*bl)->Port();
  // The handlers may keep this pointer: the object is on the heap, so its address stays the same
  // when the unique_ptr is moved, and the destructor joins the serving threads before the members
  // go away.
  Registry* raw = reg.get();
  reg->server_ = http::Server::New(http::MakeHandler([raw](http::ResponseWriter& w, http::Request& r) {
    Handlers{*raw}.Main(w, r);
  }));
  reg->blob_server_ = http::Server::New(http::MakeHandler([raw](http::ResponseWriter& w, http::Request& r) {
    Handlers{*raw}.BlobHost(w, r);
  }));
  reg->serve_thread_ = std::thread([s = reg->server_.get(), l = *l] { (void)s->Serve(l); });
  reg->blob_thread_ = std::thread([s = reg->blob_server_.get(), l = *bl] { (void)s->Serve(l); });
  return reg;
}

// Closing has to come before joining, since a thread ends when its Serve call returns. The checks
// cover a Start that failed before the servers or threads existed.
Registry::~Registry() {
  if (server_) (void)server_->Close();
  if (blob_server_) (void)blob_server_->Close();
  if (serve_thread_.joinable()) serve_thread_.join();
  if (blob_thread_.joinable()) blob_thread_.join();
}

std::string Registry::Host() const { return "127.0.0.1:" + std::to_string(port_); }
std::string Registry::URL(std::string_view path) const { return "http://" + Host() + std::string(path); }
std::string Registry::BlobHost() const { return opts_.blob_host + ":" + std::to_string(blob_port_); }

digest::Digest Registry::PutBlob(std::string_view repo, std::string bytes) {
  // Hashed before the bytes are moved away.
  digest::Digest d = digest::FromBytes(bytes);
  PutBlobAs(repo, d, std::move(bytes));
  return d;
}

// Replaces an entry already stored under that digest. Responses in progress keep the old bytes
// through their own pointer.
void Registry::PutBlobAs(std::string_view repo, const digest::Digest& d, std::string bytes) {
  std::lock_guard lk(st_->mu);
  st_->repos[std::string(repo)].blobs[d.String()] = std::make_shared<const std::string>(std::move(bytes));
}

// Seeds without parsing or looking for the referenced blobs, so a test can offer a broken or
// incomplete manifest.
digest::Digest Registry::PutManifest(std::string_view repo, std::string_view tag, std::string raw,
                                     std::string media_type) {
  digest::Digest d = digest::FromBytes(raw);
  StoredManifest m{std::make_shared<const std::string>(std::move(raw)), std::move(media_type)};
  std::lock_guard lk(st_->mu);
  Repo& rp = st_->repos[std::string(repo)];
  rp.manifests[d.String()] = m;
  if (!tag.empty()) rp.manifests[std::string(tag)] = m;
  return d;
}

// Removes a single key: deleting a tag leaves the manifest readable by digest, and the reverse.
// Blobs stay, and an absent reference is no error.
void Registry::DeleteManifest(std::string_view repo, std::string_view ref) {
  std::lock_guard lk(st_->mu);
  st_->repos[std::string(repo)].manifests.erase(std::string(ref));
}

// All other values are fixed, so the same layer digests give the same bytes and hence the same
// config digest.
std::string Registry::ModelConfig(const std::vector<digest::Digest>& diff_ids) {
  json::Writer j;
  j.BeginObject();
  j.Key("config");
  j.BeginObject();
  j.Key("format");
  j.String("gguf");
  j.Key("parameters");
  j.String("1M");
  j.EndObject();
  j.Key("descriptor");
  j.BeginObject();
  j.Key("created");
  j.String("2025-01-02T03:04:05Z");
  j.EndObject();
  j.Key("rootfs");
  j.BeginObject();
  j.Key("type");
  j.String("rootfs");
  j.Key("diff_ids");
  j.BeginArray();
  for (const auto& d : diff_ids) j.String(d.String());
  j.EndArray();
  j.EndObject();
  j.EndObject();
  return j.Take();
}

std::string Registry::ModelManifest(const oci::Descriptor& config, const std::vector<oci::Descriptor>& layers) {
  // Writes one descriptor at the writer's current position, so it serves both as the value of
  // "config" and as an element of "layers".
  auto desc = [](json::Writer& j, const oci::Descriptor& d) {
    j.BeginObject();
    j.Key("mediaType");
    j.String(d.media_type);
    j.Key("size");
    j.Int(d.size);
    j.Key("digest");
    j.String(d.digest.String());
    j.EndObject();
  };
  json::Writer j;
  j.BeginObject();
  j.Key("schemaVersion");
  j.Int(2);
  j.Key("mediaType");
  j.String(oci::kMediaTypeImageManifest);
  j.Key("config");
  desc(j, config);
  j.Key("layers");
  j.BeginArray();
  for (const auto& l : layers) desc(j, l);
  j.EndArray();
  j.EndObject();
  return j.Take();
}

// The order follows the references: layers are stored first because the config lists their
// digests, then the config because the manifest names its digest and size. Layer data is stored as
// given, so a layer's digest doubles as its diff ID.
Registry::Pushed Registry::PushModel(std::string_view repo, std::string_view tag, const std::vector<Layer>& layers,
                                     std::string config_json) {
  Pushed p;
  std::vector<digest::Digest> ids;
  for (const auto& l : layers) {
    oci::Descriptor d;
    d.media_type = l.media_type;
    d.size = static_cast<std::int64_t>(l.data.size());
    d.digest = PutBlob(repo, l.data);
    ids.push_back(d.digest);
    p.layers.push_back(d);
  }
  p.config = config_json.empty() ? ModelConfig(ids) : std::move(config_json);
  p.config_digest = PutBlob(repo, p.config);
  oci::Descriptor cd;
  cd.media_type = "application/vnd.vornik.ai.model.config.v0.1+json";
  cd.size = static_cast<std::int64_t>(p.config.size());
  cd.digest = p.config_digest;
  p.manifest = ModelManifest(cd, p.layers);
  p.manifest_digest = PutManifest(repo, tag, p.manifest);
  return p;
}

// Returns a copy taken under the lock. An absent blob gives nullopt, which keeps it apart from a
// stored blob of zero bytes.
std::optional<std::string> Registry::Blob(std::string_view repo, const digest::Digest& d) const {
  std::lock_guard lk(st_->mu);
  auto it = st_->repos.find(std::string(repo));
  if (it == st_->repos.end()) return std::nullopt;
  auto b = it->second.blobs.find(d.String());
  if (b == it->second.blobs.end()) return std::nullopt;
  return *b->second;
}

std::optional<std::string> Registry::Manifest(std::string_view repo, std::string_view ref) const {
  std::lock_guard lk(st_->mu);
  auto it = st_->repos.find(std::string(repo));
  if (it == st_->repos.end()) return std::nullopt;
  auto m = it->second.manifests.find(std::string(ref));
  if (m == it->second.manifests.end()) return std::nullopt;
  return *m->second.raw;
}

// The type that came with the manifest, from the pushing client's Content-Type header or from the
// seeding call; the manifest's own mediaType member is not consulted.
std::optional<std::string> Registry::ManifestMediaType(std::string_view repo, std::string_view ref) const {
  std::lock_guard lk(st_->mu);
  auto it = st_->repos.find(std::string(repo));
  if (it == st_->repos.end()) return std::nullopt;
  auto m = it->second.manifests.find(std::string(ref));
  if (m == it->second.manifests.end()) return std::nullopt;
  return m->second.media_type;
}

// Clears the counters and the request log but keeps repositories, tokens and faults. The two are
// not cleared as one step, so call it while no request is running if the numbers have to agree.
void Registry::ResetCounters() {
  for (auto& c : counters_) c.store(0);
  std::lock_guard lk(st_->mu);
  st_->seen.clear();
}

std::vector<Seen> Registry::Requests() const {
  std::lock_guard lk(st_->mu);
  return st_->seen;
}

// Keyed by digest alone, so it applies in all repositories holding that blob. Setting it again
// restarts the count of used responses; a response already under way keeps the fault it copied.
void Registry::SetBlobFault(const digest::Digest& d, Fault f) {
  std::lock_guard lk(st_->mu);
  st_->faults[d.String()] = FaultState{f, 0};
}

void Registry::ClearFaults() {
  std::lock_guard lk(st_->mu);
  st_->faults.clear();
}

// An empty scope lifts the requirement. Tokens issued earlier are affected at once, since the
// check is made per request.
void Registry::RequireExtraScope(std::string scope) {
  std::lock_guard lk(st_->mu);
  st_->extra_scope = std::move(scope);
}

// Issued tokens are kept while this is on, so passing false makes them valid again.
void Registry::RejectAllTokens(bool reject) {
  std::lock_guard lk(st_->mu);
  st_->reject_tokens = reject;
}

// Unlike RejectAllTokens, this cannot be undone for the old tokens, but a newly fetched one works,
// which lets a test check that a client renews its token.
void Registry::RevokeTokens() {
  std::lock_guard lk(st_->mu);
  st_->tokens.clear();
}

}  // namespace testregistry
