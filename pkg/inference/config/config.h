#pragma once
// Turning a model bundle into an inference server's command line.

#include <string>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/inference/inference.h"

// The paths of a model's runtime bundle, defined by the distribution types.
namespace types {
class ModelBundle;
}

namespace config {

class BackendConfig {
 public:
  virtual ~BackendConfig();
  // The server's arguments for the bundle, listening on socket, in mode,
  // with config (null: none).
  virtual errors::Result<std::vector<std::string>> GetArgs(const types::ModelBundle& bundle, const std::string& socket,
                                                           inference::BackendMode mode,
                                                           const inference::BackendConfiguration* config) const = 0;
};

}  // namespace config
