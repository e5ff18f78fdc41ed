/*
 * Turns reference text and the client's settings into registry operations: opening a remote model,
 * building blob URLs, getting pull tokens and pushing. Reference text is parsed before credentials
 * are looked up or a request is made, so bad text fails early. A push takes two steps: the client
 * copies its settings into a target bound to one tag, and the target's write later does the
 * upload. Operations leave the settings unchanged; only the options applied during construction
 * alter them.
 */
#include "pkg/distribution/registry/client.h"

#include "pkg/distribution/internal/progress/progress.h"
#include "pkg/http/transport.h"
#include "pkg/strfmt/strfmt.h"

namespace registry {
namespace {

// Joined when a request is prepared, so user_agent_ itself stays as configured and userAgent()
// returns it without the library token.
std::string FullUserAgent(const std::string& ua) { return ua + " " + std::string(kLibraryProductToken); }

// The explicit authenticator, else the keychain's credentials for the repository.
errors::Result<std::shared_ptr<Authenticator>> AuthFor(const std::shared_ptr<Authenticator>& auth,
                                                       const std::shared_ptr<keychain::Keychain>& kc,
                                                       const reference::Repository& repo) {
  // The order sets the precedence: an explicit authenticator wins without the keychain being
  // asked, and a null keychain means anonymous access instead of a null dereference in the last
  // line.
  if (auth) return auth;
  if (!kc) return Anonymous();
  return Resolve(*kc, repo);
}

}  // namespace

std::shared_ptr<http::Transport> DefaultTransport() { return http::DefaultTransport(); }

Client NewClient(std::vector<ClientOption> opts) {
  Client c;
  c.transport_ = DefaultTransport();
  c.user_agent_ = std::string(kDefaultUserAgent);
  c.keychain_ = std::make_shared<keychain::Default>();
  // Options run after the defaults are set, so an option that ignores its argument leaves the
  // default, and of two that set the same field the later wins. Empty functions are skipped
  // because calling one would throw.
  for (auto& o : opts)
    if (o) o(c);
  return c;
}

ClientOption WithTransport(std::shared_ptr<http::Transport> t) {
  return [t = std::move(t)](Client& c) {
    // Copies the captured pointer instead of moving it, so one option can be applied to several
    // clients, which then share the transport.
    if (t) c.transport_ = t;
  };
}

ClientOption WithUserAgent(std::string ua) {
  return [ua = std::move(ua)](Client& c) {
    if (!ua.empty()) c.user_agent_ = ua;
  };
}

ClientOption WithAuthConfig(std::string username, std::string password) {
  return [username = std::move(username), password = std::move(password)](Client& c) {
    // With only a name or only a password auth_ is left alone: if nothing set it earlier, AuthFor
    // goes on to the keychain.
    if (!username.empty() && !password.empty()) c.auth_ = Basic(username, password);
  };
}

errors::Result<std::shared_ptr<types::ModelArtifact>> Client::Model(const ctx::Context& c,
                                                                    std::string_view ref_text) const {
  auto ref = reference::Parse(ref_text);
  if (!ref) return errors::Fail(NewReferenceError(std::string(ref_text), ref.error()));
  // Every failure after parsing goes through here, credentials included, so callers get a code and
  // message from Classify with the cause attached. Parse failures are a separate error kind and
  // are not classified.
  auto fail = [&](const errors::Error& err) {
    Classification k = Classify(err);
    return errors::Fail(NewRegistryError(std::string(ref_text), k.code, k.message, err));
  };
  auto auth = AuthFor(auth_, keychain_, reference::RepositoryOf(*ref));
  if (!auth) return fail(auth.error());
  RemoteOptions opts{c, transport_, FullUserAgent(user_agent_), *auth};
  auto image = OpenImage(*ref, std::move(opts));
  if (!image) return fail(image.error());
  return image;
}

// The tag or digest inside the reference plays no part; d alone picks the blob. Path() is used so
// that "smollm2" on the default registry is addressed as "library/smollm2".
errors::Result<std::string> Client::BlobURL(std::string_view ref_text, const digest::Digest& d) const {
  auto ref = reference::Parse(ref_text);
  if (!ref) return errors::Fail(NewReferenceError(std::string(ref_text), ref.error()));
  const auto& repo = reference::RepositoryOf(*ref);
  return strfmt::Sprintf("%s://%s/v2/%s/blobs/%s", RegistryScheme(repo.registry), repo.registry, repo.Path(),
                         d.algorithm + ":" + d.hex);
}

errors::Result<std::string> Client::BearerToken(const ctx::Context& c, std::string_view ref_text) const {
  auto ref = reference::Parse(ref_text);
  if (!ref) return errors::Fail(NewReferenceError(std::string(ref_text), ref.error()));
  const auto& repo = reference::RepositoryOf(*ref);
  auto auth = AuthFor(auth_, keychain_, repo);
  if (!auth) return errors::Fail(auth.error());  // already "resolving credentials: %w"
  auto cred = (*auth)->Authorization();
  if (!cred) return errors::Fail(strfmt::Errorf("resolving credentials: %w", cred.error()));
  // The ping result is an input to the token exchange, so it has to come first. Each step wraps
  // its error with its own prefix to show where the sequence stopped.
  auto ping = Ping(c, repo.registry, transport_);
  if (!ping) return errors::Fail(strfmt::Errorf("pinging registry: %w", ping.error()));
  // Asks for "pull" on this one repository only, so the token is not requested for pushing.
  auto token = ExchangeToken(c, transport_, *ping, *cred, {Scope(repo, {"pull"})});
  if (!token) return errors::Fail(strfmt::Errorf("getting registry token: %w", token.error()));
  return token;
}

errors::Result<Target> Client::NewTarget(std::string_view ref_text) const {
  // Uses ParseTag rather than Parse, so a digest reference is refused: a push needs a tag to write
  // to.
  auto tag = reference::ParseTag(ref_text);
  if (!tag) return errors::Fail(strfmt::Errorf("invalid tag: %q: %w", ref_text, tag.error()));
  Target t;
  t.reference_ = std::move(*tag);
  // The target takes its own copies, sharing the pointed-to objects, so it stays usable after the
  // client is gone.
  t.transport_ = transport_;
  t.user_agent_ = user_agent_;
  t.keychain_ = keychain_;
  t.auth_ = auth_;
  return t;
}

errors::Status Target::Write(const ctx::Context& c, const types::ModelArtifact& model, io::Writer* out) const {
  auto layers = model.Layers();
  if (!layers) return errors::Fail(strfmt::Errorf("getting layers: %w", layers.error()));
  std::int64_t image_size = 0;
  // Sizes are added up before the reporter exists, since it needs the total at the start. A
  // failure here returns with no progress to finish and nothing uploaded.
  for (const auto& l : *layers) {
    auto n = l->Size();
    if (!n) return errors::Fail(strfmt::Errorf("getting layer size: %w", n.error()));
    image_size += *n;
  }
  auto reporter = progress::NewProgressReporter(out, progress::PushMsg, image_size < 0 ? 0 : image_size, nullptr);
  auto updates = reporter->Updates();

  // Holds the outcome until the reporter has been waited for; returning from inside a branch would
  // skip that Wait.
  errors::Status st;
  auto auth = AuthFor(auth_, keychain_, reference_);
  if (!auth) {
    (void)updates->Send(ctx::Context::Background(), progress::Update{0, 0, auth.error()});
    // WriteImage does not run on this path, so the error update and the Close must come from here,
    // before the Wait. The update is sent with a background context so that it does not depend on
    // c, which may already be cancelled.
    updates->Close();
    st = errors::Fail(auth.error());
  } else {
    st = WriteImage(reference_, model, RemoteOptions{c, transport_, FullUserAgent(user_agent_), *auth}, updates);
  }
  (void)reporter->Wait();  // a failed progress line does not fail the push
  // Uses the full name, so a push to "ai/x" is reported with its registry and the tag "latest".
  if (!st) return errors::Fail(strfmt::Errorf("write to registry %q: %w", reference_.Name(), st.error()));
  return {};
}

}  // namespace registry
