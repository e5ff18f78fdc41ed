/*
 * Parses image references and builds their full names. Both forms cut off their own suffix, a tag
 * or a digest, and hand the rest to one repository parser, which splits off the registry, fills in
 * the default one and checks the characters. The caller's text is kept beside the parsed parts, so
 * a reference can be shown as written or in full. The functions over the variant visit whichever
 * form it holds.
 */
#include "pkg/distribution/reference/reference.h"

#include "pkg/distribution/digest/digest.h"
#include "pkg/strfmt/strfmt.h"

namespace reference {

namespace {

// Upper case and ":" are left out on purpose of the checks below: a ":" that ParseTag could not
// read as a tag separator makes the repository invalid.
bool RepositoryChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' || c == '/';
}

bool TagChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

// A host with an optional port (IPv6 literals in brackets).
bool RegistryChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_' || c == ':' || c == '[' || c == ']';
}

errors::Result<Repository> ParseRepository(std::string_view base) {
  Repository r;
  std::string_view repo = base;
  if (size_t slash = base.find('/'); slash != std::string_view::npos) {
    std::string_view first = base.substr(0, slash);
    // "host:5000/foo" has a ":" in its first part, so the registry is "host:5000" and the
    // repository "foo". "host/foo" has neither "." nor ":", so all of it is the repository.
    if (first.find_first_of(".:") != std::string_view::npos) {
      for (char c : first) {
        if (!RegistryChar(c)) return errors::Fail(strfmt::Errorf("invalid registry %q", first));
      }
      r.registry = std::string(first);
      repo = base.substr(slash + 1);
    }
  }
  // Mapping the short domain to the full one here lets Path() compare against a single registry
  // name.
  if (r.registry.empty() || r.registry == kDefaultRegistryShortDomain) r.registry = std::string(kDefaultRegistry);
  // The length is that of the repository alone, after the registry was cut off. Once ok is false,
  // the && in the loop keeps it false.
  bool ok = repo.size() >= 2 && repo.size() <= 255;
  for (char c : repo) ok = ok && RepositoryChar(c);
  if (!ok) {
    return errors::Fail(strfmt::Errorf(
        "repository must be 2 to 255 characters of a-z, 0-9, \"_\", \"-\", \".\" and \"/\": %q", repo));
  }
  r.repository = std::string(repo);
  return r;
}

}  // namespace

// "smollm2" on the default registry gives "library/smollm2"; "ai/smollm2", or any name on another
// registry, comes back as stored.
std::string Repository::Path() const {
  if (registry == kDefaultRegistry && repository.find('/') == std::string::npos) {
    return std::string(kOfficialNamespace) + repository;
  }
  return repository;
}

std::string Repository::Name() const { return registry + "/" + Path(); }

std::string Tag::Name() const { return Repository::Name() + ":" + tag; }

std::string DigestRef::Name() const { return Repository::Name() + "@" + digest; }

errors::Result<Tag> ParseTag(std::string_view text) {
  std::string_view base = text;
  std::string_view tag = kDefaultTag;
  if (size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    std::string_view after = text.substr(colon + 1);
    // In "host:5000/foo" the text after the last ":" is "5000/foo"; its "/" shows that the colon
    // belongs to a port, so the whole text stays the base and the default tag applies.
    if (after.find('/') == std::string_view::npos) {
      base = text.substr(0, colon);
      tag = after;
      bool ok = !tag.empty() && tag.size() <= 128;
      for (char c : tag) ok = ok && TagChar(c);
      if (!ok) {
        return errors::Fail(strfmt::Errorf(
            "tag must be 1 to 128 characters of letters, digits, \"_\", \"-\" and \".\": %q", tag));
      }
    }
  }
  auto repo = ParseRepository(base);
  if (!repo) return errors::Fail(repo.error());
  Tag t;
  // Fills only the Repository part of t; the tag and the original text are set separately.
  static_cast<Repository&>(t) = std::move(*repo);
  t.tag = std::string(tag);
  t.original = std::string(text);
  return t;
}

errors::Result<DigestRef> ParseDigest(std::string_view text) {
  size_t at = text.find('@');
  if (at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos) {
    return errors::Fail(strfmt::Errorf("a digest reference needs exactly one \"@\": %q", text));
  }
  // The digest is parsed before the repository, so its error is the one returned when both are
  // bad.
  auto d = digest::Parse(text.substr(at + 1));
  if (!d) return errors::Fail(d.error());
  auto repo = ParseRepository(text.substr(0, at));
  if (!repo) return errors::Fail(repo.error());
  DigestRef r;
  static_cast<Repository&>(r) = std::move(*repo);
  r.digest = d->String();
  r.original = std::string(text);
  return r;
}

errors::Result<Reference> Parse(std::string_view text) {
  // Trying the tag first is unambiguous: "@" is in none of the character sets for registry,
  // repository or tag, so a digest reference always fails here and goes on to ParseDigest.
  if (auto t = ParseTag(text)) return Reference(std::move(*t));
  if (auto d = ParseDigest(text)) return Reference(std::move(*d));
  return errors::Fail(strfmt::Errorf("could not parse reference: %s", text));
}

const Repository& RepositoryOf(const Reference& ref) {
  // The explicit return type matters: plain deduction would return a copy of a different type for
  // each form. The result refers into ref and is valid only as long as ref is.
  return std::visit([](const auto& r) -> const Repository& { return r; }, ref);
}

std::string NameOf(const Reference& ref) {
  // Name() is not virtual, so the call must be made on the concrete form; through a Repository& it
  // would lose the tag or digest.
  return std::visit([](const auto& r) { return r.Name(); }, ref);
}

std::string StringOf(const Reference& ref) {
  return std::visit([](const auto& r) { return r.String(); }, ref);
}

}  // namespace reference
