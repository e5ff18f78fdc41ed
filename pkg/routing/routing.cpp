#include "pkg/routing/routing.h"

namespace routing {

std::shared_ptr<NormalizedServeMux> NewNormalizedServeMux() { return std::make_shared<NormalizedServeMux>(); }

void NormalizedServeMux::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  if (r.path.find("//") != std::string::npos) {
    std::string path = http::paths::Clean(r.path);
    // Clean the escaped form alongside so "%2F" stays inside its segment;
    // when that no longer decodes to the clean path (an escaped dot segment
    // turned into ".." by decoding), the clean path decides.
    std::string raw = http::paths::Clean(http::paths::Escaped(r));
    auto decoded = http::paths::Unescape(raw);
    r.raw_path = decoded && *decoded == path ? std::move(raw) : http::paths::Escape(path);
    r.path = std::move(path);
  }
  mux_.ServeHTTP(w, r);
}

}  // namespace routing
