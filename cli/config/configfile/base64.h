#pragma once
// Standard base64 with padding, as the "auth" entries are written.

#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace config::configfile {

// The most bytes text can decode to.
size_t DecodedLen(size_t text_len);

// Decodes text into out, which is resized to DecodedLen and zero-filled past
// the decoded bytes; returns how many bytes were decoded. Line ends in the
// text are skipped. Errors name the offending input offset, never the text.
errors::Result<size_t> DecodeBase64(std::string_view text, std::string& out);

}  // namespace config::configfile
