#pragma once
// The inference service's shared vocabulary: the backend mode, a model's
// runner configuration, memory requirements, the GGUF parse error and the
// Backend interface the scheduler drives an inference engine through.

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/json/writer.h"

// The platform HTTP client of pkg/http. Backends only pass it on to their
// downloads, so a declaration is all this interface needs.
namespace http {
class Client;
}

namespace inference {

// Completion or embedding. A struct rather than an enum so that it prints
// itself ("%v", "%s") through its String member; any byte is a valid value.
struct BackendMode {
  std::uint8_t value = 0;

  constexpr BackendMode() = default;
  constexpr explicit BackendMode(std::uint8_t v) : value(v) {}

  // "completion", "embedding", or "unknown" for any other value.
  std::string String() const;

  friend constexpr bool operator==(BackendMode, BackendMode) = default;
  friend constexpr auto operator<=>(BackendMode, BackendMode) = default;
};

inline constexpr BackendMode BackendModeCompletion{0};  // chat completions and completions
inline constexpr BackendMode BackendModeEmbedding{1};   // embeddings

// The runner configuration of one model.
struct BackendConfiguration {
  // Context size in tokens; only a value above 0 counts as set (-1: the
  // client gave none).
  std::int64_t ContextSize = 0;
  // Extra server arguments, in order.
  std::vector<std::string> RuntimeFlags;

  friend bool operator==(const BackendConfiguration&, const BackendConfiguration&) = default;
};

// {"context-size":N,"runtime-flags":[...]}, each member left out when 0 or
// empty, so an unset configuration is {}.
void WriteJSON(json::Writer& w, const BackendConfiguration& c);
std::string ToJSON(const BackendConfiguration& c);
// Reads the two members of an object leniently (absent leaves the field as
// it is); a member of the wrong type is an error.
errors::Status ReadJSON(const boost::json::object& obj, BackendConfiguration& c);

// Memory in bytes. In a host total, 1 marks a kind the host did not report.
struct RequiredMemory {
  std::uint64_t RAM = 0;
  std::uint64_t VRAM = 0;  // GPU memory

  friend bool operator==(const RequiredMemory&, const RequiredMemory&) = default;
};

// A model's GGUF metadata was unreadable, so no memory estimate is possible.
// Found by type (errors::As) through any wraps; its cause gives the message
// only and is not offered for matching.
struct ErrGGUFParse final : errors::Base {
  explicit ErrGGUFParse(errors::Error err) : Err(std::move(err)) {}
  // "failed to parse GGUF: " and the cause's message.
  std::string Message() const override;

  errors::Error Err;
};

// An inference engine. Every operation may be called from any thread at any
// time.
class Backend {
 public:
  virtual ~Backend() = default;

  // Disk space taken by the backend's own files, in bytes.
  virtual errors::Result<std::int64_t> GetDiskUsage() const = 0;

  // Estimated RAM and VRAM to run model (an ID or a reference) with config
  // (null: none). An ErrGGUFParse means no estimate was possible; any other
  // error stops the load.
  virtual errors::Result<RequiredMemory> GetRequiredMemoryForModel(const ctx::Context& ctx, const std::string& model,
                                                                   const BackendConfiguration* config) const = 0;

  // Makes the backend ready to run, downloading what it needs through client
  // (not owned, never null). An error while ctx is live marks the backend
  // failed for good; one after ctx ended leaves it retryable.
  virtual errors::Status Install(const ctx::Context& ctx, http::Client* client) = 0;

  // Key in the backend table and in runner keys ("llama.cpp").
  virtual std::string Name() const = 0;

  // Runs the server for model (an ID) in mode on the Unix socket path, with
  // config (null: none); blocks until the server ends or ctx ends. No error
  // when ctx was cancelled; an error when the server ended by itself.
  virtual errors::Status Run(const ctx::Context& ctx, const std::string& socket, const std::string& model,
                             BackendMode mode, const BackendConfiguration* config) = 0;

  // One human-readable line on the backend's state.
  virtual std::string Status() const = 0;

  // True when the backend finds models itself, outside the service's store.
  virtual bool UsesExternalModelManagement() const = 0;
};

// Backend name to backend; built once at start-up, then only read.
using BackendTable = std::map<std::string, std::shared_ptr<Backend>>;

}  // namespace inference
