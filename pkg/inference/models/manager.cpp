/*
 * Builds the manager, wires its routes and carries out pulls, pushes and lookups. NewManager
 * creates the two clients, fills the route table once, wraps it in CORS handling and then hands
 * out the pull tokens. A request enters at ServeHTTP, which passes it under a shared lock through
 * the CORS wrapper to the router and on to a handler; pulls and pushes then stream through
 * progressResponseWriter. The lookups go straight to a client without the HTTP layer.
 * distributionClient_ may be null, so the methods here that use it check it first.
 */
#include "pkg/inference/models/manager.h"

#include <mutex>

#include "pkg/diskusage/diskusage.h"
#include "pkg/middleware/cors.h"
#include "pkg/strfmt/strfmt.h"

namespace models {

// Returned bare, without a prefix, so callers can match it with errors::Is and show its text as it
// stands.
const errors::Error ErrDistributionUnavailable = errors::New("model distribution service unavailable");

// Works in one pass over the bytes, so the & of an entity just written is not escaped again: "<&"
// becomes "&lt;&amp;". UTF-8 sequences pass through whole, because their bytes never equal one of
// these ASCII characters.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

errors::Result<size_t> progressResponseWriter::Write(std::string_view data) {
  // Declared outside the branch because out may view it until the write below is done.
  std::string escaped;
  std::string_view out = data;
  if (!isJSON_) {
    escaped = HTMLEscape(data);
    out = escaped;
  }
  auto n = writer_.Write(out);
  if (!n) return errors::Fail(n.error());
  // Each line goes out as it is written; a failed flush shows at the next write.
  (void)writer_.Flush();
  return *n;
}

// Leaves the object unfinished: httpHandler_ is still null, the router is empty and pullTokens_
// holds nothing. NewManager completes it before anyone else sees it.
Manager::Manager(std::shared_ptr<logging::Logger> log, std::unique_ptr<distribution::Client> dc, registry::Client rc,
                 std::shared_ptr<memory::MemoryEstimator> estimator)
    : log_(std::move(log)),
      router_(std::make_shared<http::ServeMux>()),
      distributionClient_(std::move(dc)),
      registryClient_(std::move(rc)),
      memoryEstimator_(std::move(estimator)) {}

std::shared_ptr<Manager> NewManager(std::shared_ptr<logging::Logger> log, ClientConfig client, std::string userAgent,
                                    std::vector<std::string> allowedOrigins,
                                    std::shared_ptr<memory::MemoryEstimator> memoryEstimator) {
  std::unique_ptr<distribution::Client> dc;
  auto built = distribution::NewClient({
      distribution::WithStoreRootPath(client.StoreRootPath),
      distribution::WithLogger(client.Logger),
      distribution::WithTransport(client.Transport),
      distribution::WithUserAgent(userAgent),
  });
  // A failed build leaves dc null, which is the state the methods below test for.
  if (built) {
    dc = std::move(*built);
  } else {
    log->Errorf("Failed to create distribution client: %v", built.error());
  }
  registry::Client rc = registry::NewClient({registry::WithTransport(client.Transport), registry::WithUserAgent(userAgent)});

  // Uses plain new because the constructor is private: this function is a friend, std::make_shared
  // is not. log is moved away here, so it must not be used after this line.
  std::shared_ptr<Manager> m(new Manager(std::move(log), std::move(dc), std::move(rc), std::move(memoryEstimator)));
  m->RegisterRoutes();
  // Must run before the first request, since ServeHTTP dereferences httpHandler_ unchecked.
  m->RebuildRoutes(std::move(allowedOrigins));
  // The semaphore starts at 0, so these two releases are what allow two pulls at a time; without
  // them every pull would wait until its context ends.
  m->pullTokens_.Release();
  m->pullTokens_.Release();
  return m;
}

// The handlers capture a raw this, so they may run only while the manager lives. Patterns ending
// in "..." take the rest of the path, slashes included, as in "org/m:v1".
void Manager::RegisterRoutes() {
  auto add = [this](std::string_view pattern, void (Manager::*h)(http::ResponseWriter&, http::Request&)) {
    auto st = router_->HandleFunc(pattern, [this, h](http::ResponseWriter& w, http::Request& r) { (this->*h)(w, r); });
    // The table is fixed; a rejected pattern is a programming error.
    if (!st) log_->Fatalf("model manager route %s: %v", pattern, st.error());
  };
  // Catches what no other pattern matches, wrong methods included: PUT /models/x answers 404 "not
  // found".
  auto st = router_->HandleFunc("/", [](http::ResponseWriter& w, http::Request&) { http::Error(w, "not found", 404); });
  if (!st) log_->Fatalf("model manager route /: %v", st.error());
  add("POST /models/create", &Manager::handleCreateModel);
  add("POST /models/load", &Manager::handleLoadModel);
  add("GET /models", &Manager::handleGetModels);
  add("GET /models/{name...}", &Manager::handleGetModel);
  add("DELETE /models/{name...}", &Manager::handleDeleteModel);
  // The action is the last path segment, as in "org/m:v1/tag". The fixed create and load paths are
  // more specific and win over this pattern.
  add("POST /models/{nameAndAction...}", &Manager::handleModelAction);
  add("GET /engines/{backend}/v1/models", &Manager::handleOpenAIGetModels);
  add("GET /engines/{backend}/v1/models/{name...}", &Manager::handleOpenAIGetModel);
  add("GET /engines/v1/models", &Manager::handleOpenAIGetModels);
  add("GET /engines/v1/models/{name...}", &Manager::handleOpenAIGetModel);
}

void Manager::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  std::shared_lock lk(lock_);
  httpHandler_->ServeHTTP(w, r);
}

// The exclusive lock waits for the requests now being served, so a long pull delays the swap, and
// a handler that called this would block on its own read lock. The route table is reused; only the
// wrapper around it changes.
void Manager::RebuildRoutes(std::vector<std::string> allowedOrigins) {
  std::unique_lock lk(lock_);
  httpHandler_ = middleware::CorsMiddleware(std::move(allowedOrigins), router_);
}

namespace {

// Sets the streaming headers and the progress mode from the Accept header.
bool PrepareStream(http::ResponseWriter& w, const http::Request& r) {
  // Sets headers without writing, so a failure before the first progress line can still choose its
  // own status.
  http::Header& h = w.Headers();
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
  h.Set("Transfer-Encoding", "chunked");
  auto accept = r.header.Values("Accept");
  // Compares the first Accept value as a whole: "application/json; charset=utf-8" selects text
  // mode.
  bool isJSON = !accept.empty() && accept.front() == "application/json";
  h.Set("Content-Type", isJSON ? "application/json" : "text/plain");
  return isJSON;
}

}  // namespace

errors::Status Manager::PullModel(std::string_view model, http::Request& r, http::ResponseWriter& w) {
  if (!distributionClient_) return errors::Fail(ErrDistributionUnavailable);
  // Waits before any header is touched, so a request that gives up here leaves the response as it
  // was.
  if (!pullTokens_.Acquire(r.context)) {
    // Falls back to ErrCanceled so that the failure carries an error even if the context reports
    // none.
    errors::Error err = r.context.Err();
    return errors::Fail(err ? err : ctx::ErrCanceled);
  }
  // Created only after a successful Acquire, so a waiter that left gives back no token; from here
  // on every return path releases it.
  ctx::SemaphoreGuard token(pullTokens_);
  // The platform's response writers can always flush, so "streaming not
  // supported" never arises here.
  progressResponseWriter progress(w, PrepareStream(w, r));
  log_->Infoln("Pulling model:", model);
  if (auto st = distributionClient_->PullModel(r.context, model, &progress); !st)
    return errors::Fail(strfmt::Errorf("error while pulling model: %w", st.error()));
  return {};
}

// Works as PullModel does but takes no token, so pushes neither wait for pulls nor count against
// them.
errors::Status Manager::PushModel(std::string_view model, http::Request& r, http::ResponseWriter& w) {
  if (!distributionClient_) return errors::Fail(ErrDistributionUnavailable);
  progressResponseWriter progress(w, PrepareStream(w, r));
  log_->Infoln("Pushing model:", model);
  if (auto st = distributionClient_->PushModel(r.context, model, &progress); !st)
    return errors::Fail(strfmt::Errorf("error while pushing model: %w", st.error()));
  return {};
}

errors::Result<std::shared_ptr<types::Model>> Manager::GetModel(std::string_view ref) const {
  if (!distributionClient_) return errors::Fail(ErrDistributionUnavailable);
  auto m = distributionClient_->GetModel(ref);
  if (!m) return errors::Fail(strfmt::Errorf("error while getting model: %w", m.error()));
  return *m;
}

// Passes the client's result on as it is, without the prefix the other store lookups add.
errors::Result<bool> Manager::IsModelInStore(std::string_view ref) const {
  if (!distributionClient_) return errors::Fail(ErrDistributionUnavailable);
  return distributionClient_->IsModelInStore(ref);
}

errors::Result<std::shared_ptr<types::ModelBundle>> Manager::GetBundle(std::string_view ref) const {
  if (!distributionClient_) return errors::Fail(ErrDistributionUnavailable);
  auto b = distributionClient_->GetBundle(ref);
  if (!b) return errors::Fail(strfmt::Errorf("error while getting model bundle: %w", b.error()));
  return *b;
}

// Looks up and logs the cleaned text, so a name holding line breaks cannot split a log line. Both
// failures return that text, so the result alone does not tell a caller whether the lookup
// succeeded.
std::string Manager::ResolveModelID(std::string_view ref) const {
  std::string cleaned;
  cleaned.reserve(ref.size());
  for (char c : ref)
    if (c != '\n' && c != '\r') cleaned.push_back(c);
  auto m = GetModel(cleaned);
  if (!m) {
    log_->Warnf("Failed to resolve model ref %s to ID: %v", cleaned, m.error());
    return cleaned;
  }
  auto id = (*m)->ID();
  if (!id) {
    log_->Warnf("Failed to get model ID for ref %s: %v", cleaned, id.error());
    return cleaned;
  }
  return *id;
}

// This and the next two methods use the registry client alone, hence no check for a store.
errors::Result<std::shared_ptr<types::ModelArtifact>> Manager::GetRemoteModel(const ctx::Context& c,
                                                                              std::string_view ref) const {
  auto a = registryClient_.Model(c, ref);
  if (!a) return errors::Fail(strfmt::Errorf("error while getting remote model: %w", a.error()));
  return *a;
}

errors::Result<std::string> Manager::GetRemoteModelBlobURL(std::string_view ref, const digest::Digest& d) const {
  auto u = registryClient_.BlobURL(ref, d);
  if (!u) return errors::Fail(strfmt::Errorf("error while getting remote model blob URL: %w", u.error()));
  return *u;
}

errors::Result<std::string> Manager::BearerTokenForModel(const ctx::Context& c, std::string_view ref) const {
  auto t = registryClient_.BearerToken(c, ref);
  if (!t) return errors::Fail(strfmt::Errorf("error while getting bearer token for model: %w", t.error()));
  return *t;
}

DiskUsage Manager::GetDiskUsage() const {
  if (!distributionClient_) return DiskUsage{0, ErrDistributionUnavailable, 503};
  auto size = diskusage::Size(distributionClient_->GetStorePath());
  // Formats with %v, not %w: the cause's text is kept, but errors::Is cannot reach the cause.
  if (!size) return DiskUsage{0, strfmt::Errorf("error while getting store size: %v", size.error()), 500};
  return DiskUsage{*size, errors::Error(), 200};
}

}  // namespace models
