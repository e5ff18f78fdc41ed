#pragma once
// OCI references as clients write them: [registry/]repository[:tag] or
// [registry/]repository@digest. The registry client, the credential chain,
// the store and the model manager all read references through this parser.

#include <string>
#include <string_view>
#include <variant>

#include "pkg/errors/error.h"

namespace reference {

// Settings of the registry client: the registry a name without a host refers
// to, and the short domain that stands for it.
inline constexpr std::string_view kDefaultRegistry = "registry.vornik.ai";
inline constexpr std::string_view kDefaultRegistryShortDomain = "vornik.ai";
// The tag of a name written without one.
inline constexpr std::string_view kDefaultTag = "latest";
// The namespace a one-part repository on the default registry lives in.
inline constexpr std::string_view kOfficialNamespace = "library/";

// A registry host and a repository, shared by both reference forms.
struct Repository {
  std::string registry;    // host[:port], the default registry when none was written
  std::string repository;  // as written, without the "library/" namespace
  // The repository with "library/" in front of a one-part name on the
  // default registry.
  std::string Path() const;
  // registry "/" Path().
  std::string Name() const;
};

// A tag reference; a missing tag reads as "latest".
struct Tag : Repository {
  std::string tag;
  std::string original;  // the text exactly as the caller wrote it
  // The full name: registry "/" repository path ":" tag.
  std::string Name() const;
  std::string String() const { return original; }
};

// A digest reference.
struct DigestRef : Repository {
  std::string digest;  // "sha256:<64 hex>"
  std::string original;
  // registry "/" repository path "@" digest.
  std::string Name() const;
  std::string String() const { return original; }
};

using Reference = std::variant<Tag, DigestRef>;

// [registry/]repository[:tag]. The first "/"-separated part is a registry
// only when it holds "." or ":"; the tag is what follows the last ":" unless
// that holds a "/"; an empty tag is invalid.
errors::Result<Tag> ParseTag(std::string_view text);
// [registry/]repository@sha256:<64 lower-case hex>.
errors::Result<DigestRef> ParseDigest(std::string_view text);
// A tag reference when the text reads as one, else a digest reference.
errors::Result<Reference> Parse(std::string_view text);

// Accessors over either form.
const Repository& RepositoryOf(const Reference& ref);
std::string NameOf(const Reference& ref);
std::string StringOf(const Reference& ref);

}  // namespace reference
