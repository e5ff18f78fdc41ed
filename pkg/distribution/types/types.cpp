/*
 * Converts the model config between JSON and the C++ structs. Reading fills default-constructed
 * structs section by section and gives up with the first error, so a caller gets a complete result
 * or none. Writing streams the members in a fixed order and drops empty ones.
 */
#include "pkg/distribution/types/types.h"

#include <boost/json.hpp>

#include "pkg/json/reader.h"

namespace types {

namespace bj = boost::json;

namespace {

// The statuses are computed before the call, so all the reads in the list run even when an early
// one fails; only the error reported depends on the order.
errors::Status FirstError(std::initializer_list<errors::Status> steps) {
  for (const auto& st : steps) {
    if (!st) return st;
  }
  return {};
}

}  // namespace

errors::Result<Config> ReadConfig(const bj::value& v) {
  auto obj = json::AsObject(v);
  if (!obj) return errors::Fail(obj.error());
  const bj::object& o = **obj;
  Config c;
  auto st = FirstError({json::ReadString(o, "format", c.format), json::ReadString(o, "quantization", c.quantization),
                        json::ReadString(o, "parameters", c.parameters),
                        json::ReadString(o, "architecture", c.architecture), json::ReadString(o, "size", c.size),
                        json::ReadStringMap(o, "gguf", c.gguf), json::ReadStringMap(o, "safetensors", c.safetensors),
                        json::ReadUint64(o, "context_size", c.context_size)});
  if (!st) return errors::Fail(st.error());
  return c;
}

errors::Result<ConfigFile> ParseConfigFile(std::string_view raw) {
  auto obj = json::ParseObject(raw);
  if (!obj) return errors::Fail(obj.error());
  const bj::object& o = *obj;
  ConfigFile f;
  // A missing section is no error: its struct keeps the defaults.
  if (const bj::value* c = json::Member(o, "config")) {
    auto cfg = ReadConfig(*c);
    if (!cfg) return errors::Fail(cfg.error());
    f.config = std::move(*cfg);
  }
  if (const bj::value* d = json::Member(o, "descriptor")) {
    auto dobj = json::AsObject(*d);
    if (!dobj) return errors::Fail(dobj.error());
    if (auto st = json::ReadTime(**dobj, "created", f.descriptor.created); !st) return errors::Fail(st.error());
  }
  if (const bj::value* r = json::Member(o, "rootfs")) {
    auto robj = json::AsObject(*r);
    if (!robj) return errors::Fail(robj.error());
    std::vector<std::string> ids;
    auto st = FirstError({json::ReadString(**robj, "type", f.rootfs.type), json::ReadStringList(**robj, "diff_ids", ids)});
    if (!st) return errors::Fail(st.error());
    // IDs keep their order from the file, and one that doesn't parse fails the whole file.
    for (const std::string& id : ids) {
      auto d = digest::Parse(id);
      if (!d) return errors::Fail(d.error());
      f.rootfs.diff_ids.push_back(std::move(*d));
    }
  }
  return f;
}

void WriteConfig(json::Writer& w, const Config& c) {
  w.BeginObject();
  auto text = [&](std::string_view key, const std::string& value) {
    // An empty string and an absent member are the same here, so a member read as "" is not
    // written back.
    if (value.empty()) return;
    w.Key(key);
    w.String(value);
  };
  text("format", c.format);
  text("quantization", c.quantization);
  text("parameters", c.parameters);
  text("architecture", c.architecture);
  text("size", c.size);
  if (!c.gguf.empty()) {
    w.Key("gguf");
    json::WriteStringMap(w, c.gguf);
  }
  if (!c.safetensors.empty()) {
    w.Key("safetensors");
    json::WriteStringMap(w, c.safetensors);
  }
  // Tests for presence, not value: a context size of 0 is still written.
  if (c.context_size) {
    w.Key("context_size");
    w.Uint(*c.context_size);
  }
  w.EndObject();
}

}  // namespace types
