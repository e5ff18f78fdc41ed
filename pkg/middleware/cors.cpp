/*
 * Adds CORS headers for accepted origins around another HTTP handler. The factory settles the
 * origin list once, from its argument or else from the environment, and stores it in a handler
 * whose members are const, so later changes to the environment do not reach a handler already
 * built. A refused or missing origin is not an error here: the request still goes to the wrapped
 * handler, just without the header.
 */
#include "pkg/middleware/cors.h"

#include <cstdlib>
#include <set>
#include <string_view>

#include "pkg/strfmt/strfmt.h"

namespace middleware {

namespace {

class Cors final : public http::Handler {
 public:
  Cors(bool allow_all, std::set<std::string, std::less<>> origins, std::shared_ptr<http::Handler> next)
      : allow_all_(allow_all), origins_(std::move(origins)), next_(std::move(next)) {}

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    std::string origin = r.header.Get("Origin");
    bool allowed = !origin.empty() && (allow_all_ || origins_.contains(origin));
    // Set before next_ runs, so the header is in place before the wrapped handler starts its
    // reply.
    if (allowed) w.Headers().Set("Access-Control-Allow-Origin", origin);
    // An OPTIONS request without an accepted origin is not answered here and falls through to
    // next_.
    if (allowed && r.method == "OPTIONS") {
      http::Header& h = w.Headers();
      h.Set("Access-Control-Allow-Credentials", "true");
      h.Set("Access-Control-Allow-Methods", "GET, POST, DELETE");
      h.Set("Access-Control-Allow-Headers", "*");
      w.WriteHeader(http::StatusNoContent);
      return;
    }
    next_->ServeHTTP(w, r);
  }

 private:
  const bool allow_all_;
  const std::set<std::string, std::less<>> origins_;
  const std::shared_ptr<http::Handler> next_;
};

}  // namespace

std::optional<std::vector<std::string>> getAllowedOrigins() {
  const char* env = std::getenv("ORV_ORIGINS");
  if (env == nullptr) return std::nullopt;
  std::vector<std::string> out;
  std::string_view rest(env);
  while (true) {
    size_t comma = rest.find(',');
    // Without a further comma the length is npos, which takes the whole rest: "a, b" yields "a",
    // then "b".
    std::string_view piece = strfmt::TrimSpace(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::shared_ptr<http::Handler> CorsMiddleware(std::vector<std::string> allowedOrigins,
                                              std::shared_ptr<http::Handler> next) {
  if (allowedOrigins.empty()) {
    auto env = getAllowedOrigins();
    if (!env) return next;
    allowedOrigins = std::move(*env);
  }
  bool allow_all = allowedOrigins.size() == 1 && allowedOrigins[0] == "*";
  std::set<std::string, std::less<>> origins(allowedOrigins.begin(), allowedOrigins.end());
  return std::make_shared<Cors>(allow_all, std::move(origins), std::move(next));
}

}  // namespace middleware
