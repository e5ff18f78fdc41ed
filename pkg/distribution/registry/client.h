#pragma once
// The registry client: reads remote model artifacts, builds blob URLs and
// pull tokens for callers that download blobs themselves, and pushes models
// under a tag with upload progress lines. Holds settings only; safe to use
// from any number of threads.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/config/keychain/keychain.h"
#include "pkg/context/context.h"
#include "pkg/distribution/digest/digest.h"
#include "pkg/distribution/reference/reference.h"
#include "pkg/distribution/registry/errors.h"
#include "pkg/distribution/registry/remote.h"
#include "pkg/distribution/types/types.h"
#include "pkg/errors/error.h"
#include "pkg/http/client.h"
#include "pkg/io/io.h"

namespace registry {

inline constexpr std::string_view kDefaultUserAgent = "arvelle";

// The registry library's default HTTP transport.
std::shared_ptr<http::Transport> DefaultTransport();

// A push destination: a tag and the client's settings.
class Target {
 public:
  // Pushes the model under the tag, writing "Uploaded: %.2f MB" progress
  // lines (total: the sum of the layer sizes) to progress (may be null).
  // Fails with "write to registry %q: %w".
  errors::Status Write(const ctx::Context& c, const types::ModelArtifact& model, io::Writer* progress) const;

  const reference::Tag& reference() const { return reference_; }

 private:
  friend class Client;
  reference::Tag reference_;
  std::shared_ptr<http::Transport> transport_;
  std::string user_agent_;
  std::shared_ptr<keychain::Keychain> keychain_;
  std::shared_ptr<Authenticator> auth_;
};

class Client;
using ClientOption = std::function<void(Client&)>;

class Client {
 public:
  // The remote model; its manifest is fetched now. Fails with a
  // ReferenceError or a registry Error whose Code classifies the failure.
  errors::Result<std::shared_ptr<types::ModelArtifact>> Model(const ctx::Context& c, std::string_view reference) const;
  // "<scheme>://<registry>/v2/<path>/blobs/<digest>"; sends nothing.
  errors::Result<std::string> BlobURL(std::string_view reference, const digest::Digest& d) const;
  // A pull token for the reference's repository.
  errors::Result<std::string> BearerToken(const ctx::Context& c, std::string_view reference) const;
  // A push target; the reference must be a tag form.
  errors::Result<Target> NewTarget(std::string_view reference) const;

  const std::shared_ptr<http::Transport>& transport() const { return transport_; }
  const std::string& userAgent() const { return user_agent_; }
  const std::shared_ptr<keychain::Keychain>& keychain() const { return keychain_; }
  // Null unless WithAuthConfig set one.
  const std::shared_ptr<Authenticator>& auth() const { return auth_; }

 private:
  friend Client NewClient(std::vector<ClientOption> opts);
  friend ClientOption WithTransport(std::shared_ptr<http::Transport> t);
  friend ClientOption WithUserAgent(std::string ua);
  friend ClientOption WithAuthConfig(std::string username, std::string password);
  Client() = default;

  std::shared_ptr<http::Transport> transport_;
  std::string user_agent_;
  std::shared_ptr<keychain::Keychain> keychain_;
  std::shared_ptr<Authenticator> auth_;
};

// Defaults: DefaultTransport(), "arvelle", the default keychain, no
// authenticator; then the options in order. Never fails.
Client NewClient(std::vector<ClientOption> opts = {});
// Ignored when t is null.
ClientOption WithTransport(std::shared_ptr<http::Transport> t);
// Ignored when empty.
ClientOption WithUserAgent(std::string ua);
// A Basic authenticator when both are non-empty; otherwise nothing changes.
ClientOption WithAuthConfig(std::string username, std::string password);

}  // namespace registry
