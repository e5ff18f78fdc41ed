#pragma once
// The service's top-level multiplexer. It differs from http::ServeMux in one
// way: a path holding "//" is cleaned and routed instead of being redirected,
// so clients that join a base URL and a path with an extra slash still reach
// the route.

#include <memory>
#include <string_view>

#include "pkg/errors/error.h"
#include "pkg/http/server_types.h"
#include "pkg/http/servemux.h"

namespace routing {

class NormalizedServeMux final : public http::Handler {
 public:
  errors::Status Handle(std::string_view pattern, std::shared_ptr<http::Handler> handler) {
    return mux_.Handle(pattern, std::move(handler));
  }
  errors::Status HandleFunc(std::string_view pattern, http::HandlerFunc fn) {
    return mux_.HandleFunc(pattern, std::move(fn));
  }
  http::ServeMux::Match Handler(const http::Request& r) const { return mux_.Handler(r); }

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

 private:
  http::ServeMux mux_;
};

std::shared_ptr<NormalizedServeMux> NewNormalizedServeMux();

}  // namespace routing
