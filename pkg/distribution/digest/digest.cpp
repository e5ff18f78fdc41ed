/*
 * Parses and formats digest texts and computes hashes through OpenSSL. New selects the algorithm
 * and starts a context, Write feeds it, and Sum finalizes it into lower-case hex. Parse accepts
 * sha256 only, while Hasher and HexLength also know sha512, so the text of a sha512 digest does
 * not parse back.
 */
#include "pkg/distribution/digest/digest.h"

#include <openssl/evp.h>

#include "pkg/strfmt/strfmt.h"

namespace digest {

std::string Digest::String() const { return algorithm + ":" + hex; }

errors::Result<Digest> Parse(std::string_view text) {
  auto fail = [&](std::string_view why) { return errors::Fail(strfmt::Errorf("invalid digest %q: %s", text, why)); };
  size_t colon = text.find(':');
  // The second search starts past the first colon, so "sha256:ab:cd" fails for its extra colon and
  // not for its length.
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return fail("want exactly one colon");
  }
  std::string_view alg = text.substr(0, colon);
  std::string_view hex = text.substr(colon + 1);
  if (alg != kSHA256) return fail("unsupported algorithm");
  if (hex.size() != 64) return fail("want 64 hex digits");
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return fail("want lower-case hex digits");
  }
  return Digest{std::string(alg), std::string(hex)};
}

size_t HexLength(std::string_view algorithm) {
  if (algorithm == kSHA256) return 64;
  if (algorithm == kSHA512) return 128;
  return 0;
}

struct Hasher::Impl {
  std::string algorithm;
  EVP_MD_CTX* ctx = nullptr;
  // EVP_MD_CTX_free accepts null, so an Impl whose context could not be allocated can still be
  // destroyed.
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Hasher::Hasher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because destroying the unique_ptr needs the complete Impl. A moved-from Hasher
// holds null and must not be written to or summed.
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;
Hasher::~Hasher() = default;

errors::Result<Hasher> Hasher::New(std::string_view algorithm) {
  const EVP_MD* md = nullptr;
  if (algorithm == kSHA256) md = EVP_sha256();
  if (algorithm == kSHA512) md = EVP_sha512();
  if (md == nullptr) return errors::Fail(strfmt::Errorf("unsupported hash algorithm %q", algorithm));
  auto impl = std::make_unique<Impl>();
  impl->algorithm = std::string(algorithm);
  impl->ctx = EVP_MD_CTX_new();
  if (impl->ctx == nullptr || EVP_DigestInit_ex(impl->ctx, md, nullptr) != 1) {
    return errors::Fail(errors::New("initializing hash: openssl failure"));
  }
  return Hasher(std::move(impl));
}

void Hasher::Write(std::string_view data) {
  // EVP_DigestUpdate only fails on a broken context, which New rules out.
  EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
}

Digest Hasher::Sum() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(impl_->ctx, out, &n);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(n * 2);
  for (unsigned int i = 0; i < n; ++i) {
    // High four bits first: the byte 0xa7 gives index 10, 'a', then index 7, '7'.
    hex.push_back(kHex[out[i] >> 4]);
    hex.push_back(kHex[out[i] & 15]);
  }
  return Digest{impl_->algorithm, std::move(hex)};
}

Digest FromBytes(std::string_view data) {
  auto h = Hasher::New(kSHA256);
  h->Write(data);
  return h->Sum();
}

}  // namespace digest
