#pragma once
// The model tar stream of the load endpoint: blobs under "blobs/<alg>/<hex>"
// or "manifests/<alg>/<hex>", and the raw manifest in "manifest.json". The
// stream is read once, front to back; each blob is read through this reader
// right after Next has returned its digest.

#include <cstddef>
#include <string>
#include <utility>

#include "pkg/distribution/digest/digest.h"
#include "pkg/distribution/internal/tar/tar.h"
#include "pkg/errors/error.h"
#include "pkg/io/io.h"

namespace tarball {

// "manifest.json" is held in memory; a larger one is refused.
inline constexpr std::int64_t kMaxManifestSize = 4 << 20;

class Reader final : public io::Reader {
 public:
  explicit Reader(io::Reader& stream) : tr_(stream) {}

  // Moves to the next blob entry and returns the digest its name gives
  // (unvalidated). io::ErrEOF itself at the end of the stream; other tar
  // failures unwrapped; "invalid path detected: %s" for a name leaving its
  // tree.
  errors::Result<digest::Digest> Next();

  // The contents of the blob that Next moved to; io::ErrEOF at its end.
  errors::Result<size_t> Read(std::span<char> buf) override;

  // After Next returned io::ErrEOF: the raw manifest and its SHA-256 digest.
  errors::Result<std::pair<std::string, digest::Digest>> Manifest() const;

 private:
  tar::Reader tr_;
  std::string raw_manifest_;
  digest::Digest digest_;
  bool have_manifest_ = false;
  bool done_ = false;
};

}  // namespace tarball
