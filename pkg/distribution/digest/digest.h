#pragma once
// Content digests: "<algorithm>:<hex>" texts and streaming hashes over
// OpenSSL's EVP interface.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace digest {

inline constexpr std::string_view kSHA256 = "sha256";
inline constexpr std::string_view kSHA512 = "sha512";

struct Digest {
  std::string algorithm;
  std::string hex;

  // "<algorithm>:<hex>".
  std::string String() const;
  bool Empty() const { return algorithm.empty() && hex.empty(); }
  friend bool operator==(const Digest&, const Digest&) = default;
};

// The strict form that manifests, configs and model IDs carry: exactly one
// colon, the algorithm "sha256" and 64 digits 0-9 or a-f. Anything else fails
// with "invalid digest %q: <reason>".
errors::Result<Digest> Parse(std::string_view text);

// The SHA-256 digest of data.
Digest FromBytes(std::string_view data);

// Hex digits expected for a supported algorithm (sha256, sha512), else 0.
size_t HexLength(std::string_view algorithm);

// A running hash; feed it with Write, read it once with Sum.
class Hasher {
 public:
  // Fails with "unsupported hash algorithm %q" for anything but sha256 and sha512.
  static errors::Result<Hasher> New(std::string_view algorithm);

  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  ~Hasher();

  void Write(std::string_view data);
  // The digest of everything written; the hasher is spent afterwards.
  Digest Sum();

 private:
  struct Impl;
  explicit Hasher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace digest
