/*
 * Names the backend modes and converts a runner configuration to and from JSON, with ToJSON
 * running WriteJSON on a writer of its own.
 */
#include "pkg/inference/inference.h"

#include "pkg/json/reader.h"

namespace inference {

std::string BackendMode::String() const {
  switch (value) {
    case 0: return "completion";
    case 1: return "embedding";
    default: return "unknown";
  }
}

void WriteJSON(json::Writer& w, const BackendConfiguration& c) {
  w.BeginObject();
  // Only 0 is left out; -1 is written like any other number.
  if (c.ContextSize != 0) {
    w.Key("context-size");
    w.Int(c.ContextSize);
  }
  if (!c.RuntimeFlags.empty()) {
    w.Key("runtime-flags");
    w.BeginArray();
    for (const auto& flag : c.RuntimeFlags) w.String(flag);
    w.EndArray();
  }
  w.EndObject();
}

std::string ToJSON(const BackendConfiguration& c) {
  json::Writer w;
  WriteJSON(w, c);
  return w.Take();
}

errors::Status ReadJSON(const boost::json::object& obj, BackendConfiguration& c) {
  // A bad context-size returns here, before the flags are read, so c.RuntimeFlags keeps its old
  // value.
  if (auto st = json::ReadInt64(obj, "context-size", c.ContextSize); !st) return st;
  return json::ReadStringList(obj, "runtime-flags", c.RuntimeFlags);
}

std::string ErrGGUFParse::Message() const { return "failed to parse GGUF: " + Err.Message(); }

}  // namespace inference
