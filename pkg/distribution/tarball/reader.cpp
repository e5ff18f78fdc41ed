/*
 * Walks a tar stream forward, turning entry names into blob digests and leaving each blob's bytes
 * in tr_ for Read to pass on. A manifest met on the way is consumed inside Next and kept in
 * raw_manifest_ and digest_, so it may sit anywhere among the blobs. Manifest answers once Next
 * has hit the end and set done_.
 */
#include "pkg/distribution/tarball/reader.h"

#include <vector>

#include "pkg/distribution/internal/fsutil/fsutil.h"
#include "pkg/strfmt/strfmt.h"

namespace tarball {

errors::Result<digest::Digest> Reader::Next() {
  for (;;) {
    auto h = tr_.Next();
    if (!h) {
      if (errors::Is(h.error(), io::ErrEOF)) done_ = true;
      return errors::Fail(h.error());
    }
    if (h->typeflag != tar::kTypeReg) continue;
    if (h->name == "manifest.json") {
      // Checked before ReadAll, so an oversized manifest fails without being buffered.
      if (h->size > kMaxManifestSize) {
        return errors::Fail(strfmt::Errorf("manifest.json is %d bytes, more than the limit of %d", h->size,
                                           kMaxManifestSize));
      }
      auto raw = io::ReadAll(tr_);
      if (!raw) return errors::Fail(raw.error());
      // Hashed before the move below, which gives up the contents of raw.
      digest_ = digest::FromBytes(*raw);
      raw_manifest_ = std::move(*raw);
      have_manifest_ = true;
      continue;
    }
    std::string clean = fsutil::CleanPath(h->name);
    if (clean.find("..") != std::string::npos) {
      return errors::Fail(strfmt::Errorf("invalid path detected: %s", h->name));
    }
    // "blobs/md5/xyz" splits into "blobs", "md5", "xyz"; a leading slash would add an empty first
    // part.
    std::vector<std::string_view> parts;
    std::string_view rest(clean);
    for (;;) {
      size_t slash = rest.find('/');
      parts.push_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    if (parts.size() == 3 && (parts[0] == "blobs" || parts[0] == "manifests")) {
      return digest::Digest{std::string(parts[1]), std::string(parts[2])};
    }
  }
}

errors::Result<size_t> Reader::Read(std::span<char> buf) { return tr_.Read(buf); }

errors::Result<std::pair<std::string, digest::Digest>> Reader::Manifest() const {
  if (!done_) return errors::Fail(errors::New("must read all blobs first before getting manifest"));
  if (!have_manifest_) return errors::Fail(errors::New("manifest not found"));
  return std::make_pair(raw_manifest_, digest_);
}

}  // namespace tarball
