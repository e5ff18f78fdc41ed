#pragma once
// An OCI registry for tests, on the service's own HTTP server: repositories
// in memory, the "/v2/" ping, anonymous, Basic or Bearer access (with a token
// endpoint), manifests by tag and digest, blobs with Range and ETag, an
// optional 307 of blob reads to a second server on another loopback address,
// chunked and monolithic uploads, the registry's error bodies, counters per
// route and injected faults (cut, wrong and slow bodies).
//
//   auto reg = testregistry::Registry::Start({.auth = testregistry::Auth::kBearer});
//   auto pushed = (*reg)->PushModel("ai/tiny", "latest", {{types::kMediaTypeGGUF, "weights"}});
//   client.Model(ctx, (*reg)->Host() + "/ai/tiny:latest");

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/distribution/digest/digest.h"
#include "pkg/distribution/oci/oci.h"
#include "pkg/errors/error.h"
#include "pkg/http/server.h"

namespace testregistry {

enum class Auth { kAnonymous, kBasic, kBearer };

enum class Route : int {
  kPing,
  kToken,
  kManifestGet,
  kManifestHead,
  kManifestPut,
  kBlobGet,
  kBlobHead,
  kRedirectedBlobGet,  // on the second host
  kUploadStart,
  kUploadPatch,
  kUploadPut,
  kUploadStatus,
  kCount,
};

struct Options {
  Auth auth = Auth::kAnonymous;
  std::string username = "tester";
  std::string password = "not-a-real-secret";
  // Bearer: tokens for anonymous requests grant pull access.
  bool anonymous_pull = false;
  // Bearer: the member the token endpoint answers with: "token",
  // "access_token", or "" for both.
  std::string token_key = "token";
  // Blob GETs answer 307 to the second server.
  bool redirect_blobs = false;
  // Address of the second server; it must differ from 127.0.0.1.
  std::string blob_host = "127.0.0.2";
};

// A fault on the responses for one blob (both hosts).
struct Fault {
  std::int64_t cut_after = -1;   // send this many body bytes, then drop the connection
  std::int64_t corrupt_at = -1;  // flip the byte at this offset of the blob
  std::chrono::milliseconds delay{0};  // wait between chunks
  size_t chunk = 64 * 1024;
  int times = -1;  // responses that get it; -1 every one
};

// One request as the registry saw it.
struct Seen {
  std::string server;  // "registry" or "blobs"
  std::string method;
  std::string path;
  std::string query;
  std::string authorization;  // as sent ("" when none)
  std::string user_agent;
  std::string range;
};

inline constexpr std::string_view kService = "testregistry";

class Registry {
 public:
  static errors::Result<std::unique_ptr<Registry>> Start(Options opts = {});
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // "127.0.0.1:PORT": the registry part of a reference.
  std::string Host() const;
  // "http://127.0.0.1:PORT" + path.
  std::string URL(std::string_view path = "/") const;
  // "127.0.0.2:PORT" of the redirect target.
  std::string BlobHost() const;
  const Options& options() const { return opts_; }

  // Seeding. Each creates the repository when needed.
  digest::Digest PutBlob(std::string_view repo, std::string bytes);
  // Any bytes under any digest (a blob that does not match its name).
  void PutBlobAs(std::string_view repo, const digest::Digest& d, std::string bytes);
  // Under its digest and, when tag is not empty, under the tag.
  digest::Digest PutManifest(std::string_view repo, std::string_view tag, std::string raw,
                             std::string media_type = std::string(oci::kMediaTypeImageManifest));
  void DeleteManifest(std::string_view repo, std::string_view ref);

  struct Layer {
    std::string media_type;
    std::string data;
  };
  struct Pushed {
    std::string manifest;
    digest::Digest manifest_digest;  // the model ID's digest
    std::string config;
    digest::Digest config_digest;
    std::vector<oci::Descriptor> layers;
  };
  // A model: its layers, a model config naming their diff IDs, and an OCI
  // manifest under tag. config_json replaces the made-up config when given.
  Pushed PushModel(std::string_view repo, std::string_view tag, const std::vector<Layer>& layers,
                   std::string config_json = {});
  // The config PushModel writes for these layer digests.
  static std::string ModelConfig(const std::vector<digest::Digest>& diff_ids);
  // The OCI manifest PushModel writes.
  static std::string ModelManifest(const oci::Descriptor& config, const std::vector<oci::Descriptor>& layers);

  // Reading back what clients pushed.
  std::optional<std::string> Blob(std::string_view repo, const digest::Digest& d) const;
  std::optional<std::string> Manifest(std::string_view repo, std::string_view ref) const;
  std::optional<std::string> ManifestMediaType(std::string_view repo, std::string_view ref) const;

  // Counters and the request log.
  int Count(Route r) const { return counters_[static_cast<int>(r)].load(); }
  void ResetCounters();
  std::vector<Seen> Requests() const;

  // Faults.
  void SetBlobFault(const digest::Digest& d, Fault f);
  void ClearFaults();
  // Bearer: manifest requests need this scope too; a 401 names it.
  void RequireExtraScope(std::string scope);
  // Bearer: no token is accepted any more (tokens still issued).
  void RejectAllTokens(bool reject);
  // Bearer: forgets every token issued so far.
  void RevokeTokens();

  struct State;

 private:
  Registry() = default;
  Options opts_;
  std::unique_ptr<State> st_;
  std::array<std::atomic<int>, static_cast<int>(Route::kCount)> counters_{};
  std::unique_ptr<http::Server> server_, blob_server_;
  std::thread serve_thread_, blob_thread_;
  int port_ = 0, blob_port_ = 0;

  friend struct Handlers;
};

}  // namespace testregistry
