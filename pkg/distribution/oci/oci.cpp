/*
 * Turns the JSON text of image manifests and image configurations into typed structs. The text is
 * parsed to an object first, then members are read into a local struct that is returned only when
 * every read succeeded, so callers never see a half-filled result. Absent members leave the
 * struct's defaults in place, while a wrong type or a bad digest fails the whole parse. Nested
 * objects go through their own readers, whose errors are passed up unchanged.
 */
#include "pkg/distribution/oci/oci.h"

#include <boost/json.hpp>

#include "pkg/json/reader.h"
#include "pkg/strfmt/strfmt.h"

namespace oci {

namespace {

namespace bj = boost::json;

// Reads through an optional so that a member that was not there (out stays as it was, success)
// differs from one that holds text, which must then parse as a digest.
errors::Status ReadDigest(const bj::object& obj, std::string_view name, digest::Digest& out) {
  std::optional<std::string> text;
  if (auto st = json::ReadString(obj, name, text); !st) return st;
  if (!text) return {};
  auto d = digest::Parse(*text);
  if (!d) return errors::Fail(d.error());
  out = std::move(*d);
  return {};
}

errors::Result<Platform> ReadPlatform(const bj::value& v) {
  auto obj = json::AsObject(v);
  if (!obj) return errors::Fail(obj.error());
  Platform p;
  const bj::object& o = **obj;
  // The braced list runs all the readers, left to right, before the loop body starts. The loop
  // then returns the first failure in list order, so the order here decides which error is
  // reported when several members are bad.
  for (auto st : {json::ReadString(o, "architecture", p.architecture), json::ReadString(o, "os", p.os),
                  json::ReadString(o, "os.version", p.os_version),
                  json::ReadStringList(o, "os.features", p.os_features), json::ReadString(o, "variant", p.variant),
                  json::ReadStringList(o, "features", p.features)}) {
    if (!st) return errors::Fail(st.error());
  }
  return p;
}

// Shared by the config, each layer and the subject, so a rule changed here changes all of them.
errors::Result<Descriptor> ReadDescriptor(const bj::value& v) {
  auto obj = json::AsObject(v);
  if (!obj) return errors::Fail(obj.error());
  const bj::object& o = **obj;
  Descriptor d;
  for (auto st : {json::ReadString(o, "mediaType", d.media_type), json::ReadInt64(o, "size", d.size),
                  ReadDigest(o, "digest", d.digest), json::ReadString(o, "data", d.data),
                  json::ReadStringList(o, "urls", d.urls), json::ReadStringMap(o, "annotations", d.annotations),
                  json::ReadString(o, "artifactType", d.artifact_type)}) {
    if (!st) return errors::Fail(st.error());
  }
  // An explicit null counts as absent and leaves the optional unset; an object sets it, even when
  // it fills no field.
  if (const bj::value* p = json::Member(o, "platform"); p && !p->is_null()) {
    auto plat = ReadPlatform(*p);
    if (!plat) return errors::Fail(plat.error());
    d.platform = std::move(*plat);
  }
  return d;
}

}  // namespace

errors::Result<Manifest> ParseManifest(std::string_view raw) {
  auto obj = json::ParseObject(raw);
  if (!obj) return errors::Fail(obj.error());
  // o refers into obj, so obj has to stay alive until the last member is read.
  const bj::object& o = *obj;
  Manifest m;
  for (auto st : {json::ReadInt64(o, "schemaVersion", m.schema_version), json::ReadString(o, "mediaType", m.media_type),
                  json::ReadStringMap(o, "annotations", m.annotations)}) {
    if (!st) return errors::Fail(st.error());
  }
  // Without a config, m.config stays a default Descriptor: size 0 and an empty digest.
  if (const bj::value* c = json::Member(o, "config"); c && !c->is_null()) {
    auto d = ReadDescriptor(*c);
    if (!d) return errors::Fail(d.error());
    m.config = std::move(*d);
  }
  if (const bj::value* l = json::Member(o, "layers"); l && !l->is_null()) {
    // The kind is checked before as_array(), which requires an array; an object such as {"a":1}
    // ends here with a type error.
    if (!l->is_array()) return errors::Fail(json::TypeError(*l, "layers", "[]v1.Descriptor"));
    for (const bj::value& e : l->as_array()) {
      auto d = ReadDescriptor(e);
      if (!d) return errors::Fail(d.error());
      // Layers keep the order of the JSON array, and one bad entry fails the whole manifest.
      m.layers.push_back(std::move(*d));
    }
  }
  if (const bj::value* s = json::Member(o, "subject"); s && !s->is_null()) {
    auto d = ReadDescriptor(*s);
    if (!d) return errors::Fail(d.error());
    m.subject = std::move(*d);
  }
  return m;
}

errors::Result<ConfigFile> ParseConfigFile(std::string_view raw) {
  auto obj = json::ParseObject(raw);
  if (!obj) return errors::Fail(obj.error());
  const bj::object& o = *obj;
  ConfigFile c;
  for (auto st : {json::ReadString(o, "architecture", c.architecture), json::ReadString(o, "os", c.os)}) {
    if (!st) return errors::Fail(st.error());
  }
  if (const bj::value* r = json::Member(o, "rootfs"); r && !r->is_null()) {
    auto ro = json::AsObject(*r);
    if (!ro) return errors::Fail(ro.error());
    // The IDs are read as plain text first and parsed one by one below, which keeps their order
    // and refuses the file at the first one that is no digest.
    std::vector<std::string> ids;
    for (auto st : {json::ReadString(**ro, "type", c.rootfs.type), json::ReadStringList(**ro, "diff_ids", ids)}) {
      if (!st) return errors::Fail(st.error());
    }
    for (const std::string& id : ids) {
      auto d = digest::Parse(id);
      if (!d) return errors::Fail(d.error());
      c.rootfs.diff_ids.push_back(std::move(*d));
    }
  }
  return c;
}

}  // namespace oci
