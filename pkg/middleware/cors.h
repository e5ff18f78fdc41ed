#pragma once
// CORS for the model manager's and the scheduler's routes: an allowed
// "Origin" is echoed back and preflight requests are answered here.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/http/server_types.h"

namespace middleware {

// Wraps next. An empty list means the list of getAllowedOrigins; when that
// gives none either, next itself is returned and no CORS header is ever sent.
// A list of exactly "*" allows every origin; otherwise origins match exactly.
std::shared_ptr<http::Handler> CorsMiddleware(std::vector<std::string> allowedOrigins,
                                              std::shared_ptr<http::Handler> next);

// ORV_ORIGINS split at ",", pieces trimmed, empty pieces dropped; nullopt
// when nothing is left. Read on every call.
std::optional<std::vector<std::string>> getAllowedOrigins();

}  // namespace middleware
