#pragma once
// The request multiplexer. A pattern is "[METHOD ]PATH"; PATH segments are
// literals, "{name}" (one segment), a final "{name...}" (the rest, slashes
// included) or a final "{$}" (the path ends right after the slash before it).
// A PATH ending in "/" matches its whole subtree. Host patterns are not
// supported: the service routes by path only.
//
// Matching works on the escaped path segment by segment, so "%2F" stays
// inside its segment; literals and wildcard values are compared and stored
// decoded. The most specific matching pattern wins: a literal beats a
// wildcard, a longer literal prefix beats a shorter one, a pattern with a
// method beats one without. Patterns that could match the same request with
// neither more specific are rejected when registered.

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/http/server_types.h"

namespace http {

// Path helpers shared by the multiplexers.
namespace paths {

// Decodes %XX escapes ("+" stays "+"); nullopt on a malformed escape.
std::optional<std::string> Unescape(std::string_view s);
// Escapes a decoded path so that it can be split at "/" again.
std::string Escape(std::string_view path);
// The lexical clean form: one slash per run, "." dropped, ".." removing the
// segment before it (never above the root), no trailing slash, "/" when empty.
std::string Clean(std::string_view path);
// Clean, but a trailing slash of the input is kept (the multiplexer's form).
std::string CleanKeepSlash(std::string_view path);
// The request's escaped path: raw_path when it decodes to path, else path escaped.
std::string Escaped(const Request& r);

}  // namespace paths

class ServeMux final : public Handler {
 public:
  struct Match {
    std::shared_ptr<http::Handler> handler;  // never null: 301, 404 and 405 have handlers too
    std::string pattern;                     // "" for 404 and 405
  };

  ServeMux();
  ~ServeMux() override;
  ServeMux(const ServeMux&) = delete;
  ServeMux& operator=(const ServeMux&) = delete;

  // Registers handler for pattern. A malformed pattern, a null handler or a
  // pattern conflicting with an earlier one is an error and changes nothing.
  errors::Status Handle(std::string_view pattern, std::shared_ptr<http::Handler> handler);
  errors::Status HandleFunc(std::string_view pattern, HandlerFunc fn);

  // The handler that would serve r and the pattern it matched, without
  // touching r. Redirects answer with the redirect target's path as pattern.
  Match Handler(const Request& r) const;

  // Sets r.pattern and r.path_values (only the matched pattern's wildcards)
  // and calls the handler.
  void ServeHTTP(ResponseWriter& w, Request& r) override;

  // Internals, named here so the implementation's helpers can reach them.
  struct Tree;
  struct Pattern;

 private:
  struct Found;
  Found Find(const Request& r) const;

  mutable std::shared_mutex mu_;
  std::unique_ptr<Tree> tree_;
  std::vector<std::shared_ptr<const Pattern>> patterns_;
};

}  // namespace http
