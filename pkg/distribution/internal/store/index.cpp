// The index value and its file form.

#include "pkg/distribution/internal/store/store.h"
#include "pkg/json/writer.h"
#include "pkg/strfmt/strfmt.h"

namespace store {

// Callers may wrap these errors with a prefix, so test for them with errors::Is rather than by
// message.
const errors::Error ErrModelNotFound = errors::New("model not found");
const errors::Error ErrDigestMismatch = errors::New("digest mismatch");

// The exact ID is tried before parsing. A digest reference is decided by its digest alone,
// whatever its repository, and never falls through to the tags.
bool IndexEntry::MatchesReference(std::string_view ref) const {
  if (ref == id) return true;
  auto parsed = reference::Parse(ref);
  if (!parsed) return false;
  if (const auto* d = std::get_if<reference::DigestRef>(&*parsed)) return d->digest == id;
  return HasTag(ref);
}

bool IndexEntry::HasTag(std::string_view tag) const {
  auto t = reference::ParseTag(tag);
  if (!t) return false;
  return HasTag(*t);
}

// Full names are compared, not the stored text, so a stored "ai/x" also answers to "ai/x:latest".
// Stored tags that do not parse are passed over.
bool IndexEntry::HasTag(const reference::Tag& tag) const {
  std::string want = tag.Name();
  for (const auto& stored : tags) {
    auto r = reference::Parse(stored);
    if (r && reference::NameOf(*r) == want) return true;
  }
  return false;
}

IndexEntry IndexEntry::Tag(const reference::Tag& tag) const {
  if (HasTag(tag)) return *this;
  IndexEntry e = *this;
  // The tag is kept as the user wrote it; only comparisons use the full name.
  e.tags.push_back(tag.original);
  return e;
}

IndexEntry IndexEntry::UnTag(const reference::Tag& tag) const {
  IndexEntry e = *this;
  e.tags.clear();
  std::string drop = tag.Name();
  for (const auto& stored : tags) {
    auto r = reference::Parse(stored);
    // Only tags that parse and have another name are carried over.
    if (r && reference::NameOf(*r) != drop) e.tags.push_back(stored);
  }
  return e;
}

std::optional<std::pair<IndexEntry, size_t>> Index::Find(std::string_view ref) const {
  for (size_t i = 0; i < models.size(); ++i) {
    if (models[i].MatchesReference(ref)) return std::make_pair(models[i], i);
  }
  return std::nullopt;
}

// An ID already present leaves the index unchanged, so the existing entry keeps its tags and
// files.
Index Index::Add(const IndexEntry& entry) const {
  if (Find(entry.id)) return *this;
  Index out = *this;
  out.models.push_back(entry);
  out.null_models = false;
  return out;
}

Index Index::Remove(std::string_view ref) const {
  Index out;
  for (const auto& e : models) {
    if (!e.MatchesReference(ref)) out.models.push_back(e);
  }
  // An index emptied here is written as null, while a fresh one is written as an empty array.
  out.null_models = out.models.empty();
  return out;
}

// Moves a tag: matching entries gain it and all others lose it. With "ai/a" on the first entry and
// "ai/a:v2" on the second, Tag("ai/a:v2", "ai/a") leaves the first without tags and gives the
// second both. Matching looks at the unchanged entries, so a tag being moved can itself serve as
// ref.
errors::Result<Index> Index::Tag(std::string_view ref, std::string_view tag) const {
  auto t = reference::ParseTag(tag);
  if (!t) return errors::Fail(strfmt::Errorf("invalid tag: %w", t.error()));
  Index out;
  out.null_models = null_models;
  bool matched = false;
  for (const auto& e : models) {
    if (e.MatchesReference(ref)) {
      matched = true;
      out.models.push_back(e.Tag(*t));
    } else {
      out.models.push_back(e.UnTag(*t));
    }
  }
  // Checked only after the loop; the copy, already stripped of the tag, is then discarded.
  if (!matched) return errors::Fail(ErrModelNotFound);
  return out;
}

// A tag that no entry carries is not an error. The parsed tag is returned so that the caller can
// report its full name.
errors::Result<std::pair<reference::Tag, Index>> Index::UnTag(std::string_view tag) const {
  auto t = reference::ParseTag(tag);
  if (!t) return errors::Fail(t.error());
  Index out;
  out.null_models = null_models;
  for (const auto& e : models) out.models.push_back(e.UnTag(*t));
  return std::make_pair(std::move(*t), std::move(out));
}

namespace {

void WriteList(json::Writer& w, const std::vector<std::string>& list) {
  // An untagged model is stored with null tags, not with an empty array.
  if (list.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

}  // namespace

errors::Result<std::string> MarshalIndex(const Index& index) {
  json::Writer w(json::Style::Indent);
  w.BeginObject();
  w.Key("models");
  // Both conditions are needed: the flag matters only while there are no entries.
  if (index.models.empty() && index.null_models) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& e : index.models) {
      w.BeginObject();
      w.Key("id");
      w.String(e.id);
      w.Key("tags");
      WriteList(w, e.tags);
      w.Key("files");
      WriteList(w, e.files);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  if (auto st = w.Status(); !st) return errors::Fail(st.error());
  return w.Take();
}

errors::Result<std::string> MarshalLayout(std::string_view version) {
  json::Writer w(json::Style::Indent);
  w.BeginObject();
  w.Key("version");
  w.String(version);
  w.EndObject();
  if (auto st = w.Status(); !st) return errors::Fail(st.error());
  return w.Take();
}

}  // namespace store
