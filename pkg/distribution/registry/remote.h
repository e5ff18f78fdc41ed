#pragma once
// The OCI distribution protocol as the registry client speaks it: the
// registry's scheme, credentials, the "/v2/" ping and its challenge, bearer
// token exchange, an authenticating transport, and manifest and blob reads
// and writes on one repository. Client (client.h) builds on these.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/config/keychain/keychain.h"
#include "pkg/context/context.h"
#include "pkg/distribution/digest/digest.h"
#include "pkg/distribution/internal/progress/progress.h"
#include "pkg/distribution/oci/oci.h"
#include "pkg/distribution/reference/reference.h"
#include "pkg/distribution/types/types.h"
#include "pkg/errors/error.h"
#include "pkg/http/client.h"
#include "pkg/io/io.h"

namespace registry {

// Put after the caller's user agent in every "User-Agent" header.
inline constexpr std::string_view kLibraryProductToken = "orv-oci/1.0";

inline constexpr std::string_view kMediaTypeDockerManifest = "application/vnd.docker.distribution.manifest.v2+json";

// Manifests and config blobs are read into memory; larger ones are refused.
inline constexpr size_t kMaxManifestBytes = 4 << 20;
inline constexpr size_t kMaxConfigBytes = 4 << 20;

// "http" for a registry treated as local: "localhost:" with a port, a name
// ending in ".local" or ".localhost" (port optional), a loopback address, an
// IPv4 address in 10/8, 172.16/12 or 192.168/16; "https" otherwise.
std::string RegistryScheme(std::string_view registry);

// "repository:<path>:<actions>", actions joined by ",".
std::string Scope(const reference::Repository& repo, const std::vector<std::string>& actions);

// Where a request's credentials come from; asked once per session.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual errors::Result<keychain::Credential> Authorization() const = 0;
};

std::shared_ptr<Authenticator> Anonymous();
std::shared_ptr<Authenticator> Basic(std::string username, std::string password);
// Fixed credentials (what a keychain resolved).
std::shared_ptr<Authenticator> FromCredential(keychain::Credential cred);
// Resolves the repository's credentials in kc: "resolving credentials: %w" on failure.
errors::Result<std::shared_ptr<Authenticator>> Resolve(keychain::Keychain& kc, const reference::Repository& repo);

// What the registry's "/v2/" answered.
struct PingResult {
  std::string registry;  // host[:port]
  std::string scheme;    // "http" or "https"
  // "anonymous" (200), or the lower-case scheme of the 401's challenge.
  std::string challenge;
  std::map<std::string, std::string> parameters;
};

// GET "<scheme>://<registry>/v2/"; 200 and 401 are answers, anything else an error.
errors::Result<PingResult> Ping(const ctx::Context& c, std::string_view registry,
                                const std::shared_ptr<http::Transport>& transport, std::string_view user_agent = {});

// Exchanges cred for a bearer token with the scopes at the ping's realm
// ("token" or "access_token" of the answer). Needs a bearer challenge; the
// realm must be http or https, and http only for an http registry.
errors::Result<std::string> ExchangeToken(const ctx::Context& c, const std::shared_ptr<http::Transport>& transport,
                                          const PingResult& ping, const keychain::Credential& cred,
                                          const std::vector<std::string>& scopes, std::string_view user_agent = {});

// Settings of one remote operation.
struct RemoteOptions {
  ctx::Context context = ctx::Context::Background();
  std::shared_ptr<http::Transport> transport;  // null: http::DefaultTransport()
  std::string user_agent;                      // the whole "User-Agent" text; empty sends none
  std::shared_ptr<Authenticator> auth;         // null: anonymous
};

class AuthTransport;

// One repository on a registry after the ping: requests carry the
// credentials (only to the registry's own host), redirects are followed, and
// a 401 to a bearer request fetches a token with the challenge's scopes added
// and is sent again, once.
class Session {
 public:
  static errors::Result<std::shared_ptr<Session>> New(const reference::Repository& repo, RemoteOptions opts,
                                                      std::vector<std::string> actions);

  const reference::Repository& repository() const { return repo_; }
  const ctx::Context& context() const { return opts_.context; }
  // "<scheme>://<registry>/v2/<path>/<suffix>".
  std::string URL(std::string_view suffix) const;
  // Sends req (context and user agent filled in) through the authenticating
  // transport, following redirects. Transport failures name the URL without
  // its query.
  errors::Result<http::Response> Do(http::ClientRequest req) const;

 private:
  Session() = default;
  reference::Repository repo_;
  RemoteOptions opts_;
  std::string scheme_;
  std::shared_ptr<AuthTransport> auth_;
};

// A failed status as the registry's error: codes from its body.
errors::Error ResponseFailure(const http::ClientRequest& req, http::Response& resp);

// Reads a stream through while hashing and counting; at its end, a size or
// digest that differs from the expected one fails the read instead of ErrEOF.
class VerifyingReader final : public io::ReadCloser {
 public:
  VerifyingReader(std::shared_ptr<io::ReadCloser> inner, digest::Digest want, std::int64_t size);
  errors::Result<size_t> Read(std::span<char> buf) override;
  errors::Status Close() override { return inner_->Close(); }

 private:
  std::shared_ptr<io::ReadCloser> inner_;
  digest::Digest want_;
  std::int64_t size_;
  std::int64_t seen_ = 0;
  std::optional<digest::Hasher> hasher_;
  errors::Error failed_;
};

struct FetchedManifest {
  std::string raw;
  std::string media_type;  // Content-Type, else the manifest's "mediaType"
};

// GET of a manifest by tag or digest with the OCI and Docker v2 manifest
// types accepted; capped at kMaxManifestBytes; one fetched by digest must
// have that digest.
errors::Result<FetchedManifest> GetManifest(Session& s, std::string_view ref);
// HEAD of a manifest: media type, size and the registry's digest.
errors::Result<oci::Descriptor> HeadManifest(Session& s, std::string_view ref);
// The blob's stream, verified against the descriptor's digest and size.
errors::Result<std::unique_ptr<io::ReadCloser>> GetBlob(Session& s, const oci::Descriptor& desc);
// A whole small blob, verified and capped at limit.
errors::Result<std::string> ReadBlob(Session& s, const oci::Descriptor& desc, size_t limit);
errors::Result<bool> BlobExists(Session& s, const digest::Digest& d);
// POST of an upload, then PUT of the whole body with its digest; on_bytes
// is told the running count while the body is sent.
errors::Status UploadBlob(Session& s, const digest::Digest& d, std::int64_t size, std::shared_ptr<io::Reader> body,
                          std::function<void(std::int64_t)> on_bytes = {});
// PUT of the exact bytes under the tag with their media type.
errors::Status PutManifest(Session& s, std::string_view tag, std::string_view raw, std::string_view media_type);

// A remote model: the manifest is fetched now, the config and the layers
// when first asked.
errors::Result<std::shared_ptr<types::ModelArtifact>> OpenImage(const reference::Reference& ref, RemoteOptions opts);

// Uploads every blob the registry lacks (layers in order, then the config)
// and puts the manifest under the tag. Updates carry the running byte count
// of the layers and their total; a failure sends one last update with the
// error and zero counts. The channel is closed in every case.
errors::Status WriteImage(const reference::Tag& tag, const types::ModelArtifact& image, RemoteOptions opts,
                          std::shared_ptr<progress::UpdateChan> updates);

// HEAD of the reference's manifest.
errors::Result<oci::Descriptor> Head(const reference::Reference& ref, RemoteOptions opts);

}  // namespace registry
