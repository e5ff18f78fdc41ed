/*
 * Routes requests to handlers by method and path pattern. Handle parses a pattern, compares it
 * with those registered before and refuses it on a conflict, then adds it to a tree with one level
 * per path segment. ServeHTTP calls Find, which cleans the escaped path, walks the tree and
 * returns the matching handler, or one that redirects or answers 405 or 404. The tree holds raw
 * pointers into patterns_, which owns the patterns. Handle changes both under an exclusive lock on
 * mu_, and Find reads the tree under a shared one.
 */
#include "pkg/http/servemux.h"

#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "pkg/http/server.h"
#include "pkg/strfmt/strfmt.h"

namespace http {

// ---------------------------------------------------------------------------
// Path helpers

namespace paths {

namespace {

// '%' is not in the set, so Escape turns it into %25 and decoding gives back the original text.
// '/' is kept because Escape works on whole paths.
bool KeptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
    case '!': case '\'': case '(': case ')': case '*':
      return true;
    default:
      return false;
  }
}

void AppendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

}  // namespace

std::optional<std::string> Unescape(std::string_view s) { return detail::Unescape(s, false); }

std::string Escape(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (KeptInPath(c))
      out.push_back(ch);
    else
      AppendEscaped(out, c);
  }
  return out;
}

// Uses kept as a stack that ".." pops: "/a/./b//../c" becomes "/a/c". A ".." at the root is
// dropped, so the result can't climb above "/". A trailing slash is lost here; CleanKeepSlash puts
// it back.
std::string Clean(std::string_view path) {
  std::vector<std::string_view> kept;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // dropped
    } else if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
    } else {
      kept.push_back(seg);
    }
    i = j + 1;
  }
  if (kept.empty()) return "/";
  std::string out;
  for (auto seg : kept) {
    out.push_back('/');
    out.append(seg);
  }
  return out;
}

std::string CleanKeepSlash(std::string_view path) {
  if (path.empty()) return "/";
  std::string out = Clean(path);
  if (path.back() == '/' && out != "/") out.push_back('/');
  return out;
}

std::string Escaped(const Request& r) {
  if (!r.raw_path.empty()) {
    // raw_path keeps what decoding loses, such as "%2F" inside a segment. It is used only while it
    // still decodes to path; once path has been changed, the escaped form is built afresh.
    auto decoded = Unescape(r.raw_path);
    if (decoded && *decoded == r.path) return r.raw_path;
  }
  return Escape(r.path);
}

}  // namespace paths

// ---------------------------------------------------------------------------
// Patterns

struct ServeMux::Pattern {
  // A literal has no flag set, a remainder has both wild and multi, and "{$}" has end alone. multi
  // and end occur only in the last segment.
  struct Segment {
    std::string s;       // decoded literal, or the wildcard's name
    bool wild = false;   // "{name}" or a remainder
    bool multi = false;  // "{name...}", or "" for a trailing slash
    bool end = false;    // "{$}"
  };
  std::string text;
  std::string method;  // "" for every method
  std::vector<Segment> segments;
  // Find pairs these by index with the values MatchNode collects, so both must keep the same
  // order.
  std::vector<std::string> names;  // named wildcards in order
  std::shared_ptr<http::Handler> handler;

  bool EndsInMulti() const { return !segments.empty() && segments.back().multi; }
};

namespace {

using Pattern = ServeMux::Pattern;

bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool ValidMethod(std::string_view m) {
  if (m.empty()) return false;
  for (char c : m)
    if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
  return true;
}

bool ValidWildcardName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

// Example: "GET /a/{id}/{rest...}" gives method GET, the literal "a", the wildcard "id" and the
// remainder "rest", with the names id and rest.
errors::Result<std::shared_ptr<Pattern>> ParsePattern(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return errors::Fail(strfmt::Errorf("parsing %q: %s", text, why));
  };
  if (text.empty()) return errors::Fail(errors::New("empty pattern"));
  auto p = std::make_shared<Pattern>();
  p->text = std::string(text);

  std::string_view rest = text;
  size_t blank = text.find_first_of(" \t");
  if (blank != std::string_view::npos) {
    p->method = std::string(text.substr(0, blank));
    rest = text.substr(blank + 1);
    size_t start = rest.find_first_not_of(" \t");
    rest = start == std::string_view::npos ? std::string_view() : rest.substr(start);
    if (!p->method.empty() && !ValidMethod(p->method)) return fail(strfmt::Sprintf("invalid method %q", p->method));
  }
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return fail("host/path missing /");
  if (slash != 0) return fail("host patterns are not supported");
  // Requests are matched on their clean path, so an unclean pattern could never match.
  if (paths::CleanKeepSlash(rest) != rest) return fail("unclean path can never match");

  std::set<std::string, std::less<>> seen;
  // rest starts with "/" at the top of each round: the check above ensures it at first, and later
  // rounds resume at the next slash.
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the "/"
    if (rest.empty()) {
      // A trailing slash is a remainder without a name: "/tree/" matches everything below it, and
      // "/" matches every path.
      p->segments.push_back({.s = "", .wild = true, .multi = true});
      break;
    }
    size_t next = rest.find('/');
    if (next == std::string_view::npos) next = rest.size();
    std::string_view seg = rest.substr(0, next);
    rest.remove_prefix(next);
    size_t brace = seg.find('{');
    if (brace == std::string_view::npos) {
      // Literals are stored decoded because the tree compares them with decoded request segments.
      // Splitting came first, so "a%2Fb" stays one segment, "a/b".
      auto decoded = paths::Unescape(seg);
      p->segments.push_back({.s = decoded ? *decoded : std::string(seg)});
      continue;
    }
    if (brace != 0) return fail("bad wildcard segment (must start with '{')");
    if (seg.back() != '}') return fail("bad wildcard segment (must end with '}')");
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!rest.empty()) return fail("{$} not at end");
      p->segments.push_back({.s = "", .wild = false, .multi = false, .end = true});
      break;
    }
    bool multi = name.ends_with("...");
    if (multi) {
      name.remove_suffix(3);
      if (!rest.empty()) return fail("{...} wildcard not at end");
    }
    if (name.empty()) return fail("empty wildcard");
    if (!ValidWildcardName(name)) return fail(strfmt::Sprintf("bad wildcard name %q", name));
    if (seen.contains(name)) return fail(strfmt::Sprintf("duplicate wildcard name %q", name));
    seen.emplace(name);
    p->segments.push_back({.s = std::string(name), .wild = true, .multi = multi});
    p->names.emplace_back(name);
  }
  return p;
}

// How two patterns' sets of matching requests relate.
enum class Rel { kEquivalent, kMoreGeneral, kMoreSpecific, kDisjoint, kOverlaps };

Rel Inverse(Rel r) {
  if (r == Rel::kMoreGeneral) return Rel::kMoreSpecific;
  if (r == Rel::kMoreSpecific) return Rel::kMoreGeneral;
  return r;
}

// Joins the relations of two parts of a pattern, both of which a request must match. One disjoint
// part makes the whole disjoint. For "/a/{x}" and "/{y}/b" the first segment is more specific and
// the second more general; together they overlap, since both match "/a/b" and neither is narrower.
Rel Combine(Rel a, Rel b) {
  switch (a) {
    case Rel::kEquivalent:
      return b;
    case Rel::kDisjoint:
      return Rel::kDisjoint;
    case Rel::kOverlaps:
      return b == Rel::kDisjoint ? Rel::kDisjoint : Rel::kOverlaps;
    case Rel::kMoreGeneral:
    case Rel::kMoreSpecific:
      if (b == Rel::kEquivalent) return a;
      if (b == Inverse(a)) return Rel::kOverlaps;
      return b;
  }
  return Rel::kDisjoint;
}

Rel CompareMethods(const Pattern& a, const Pattern& b) {
  if (a.method == b.method) return Rel::kEquivalent;
  if (a.method.empty()) return Rel::kMoreGeneral;
  if (b.method.empty()) return Rel::kMoreSpecific;
  // GET patterns also serve HEAD, in step with MatchRequest.
  if (a.method == "GET" && b.method == "HEAD") return Rel::kMoreGeneral;
  if (a.method == "HEAD" && b.method == "GET") return Rel::kMoreSpecific;
  return Rel::kDisjoint;
}

Rel CompareSegments(const Pattern::Segment& a, const Pattern::Segment& b) {
  // Remainders are tested first because they also take the empty segment that "{$}" matches, which
  // makes them more general than it.
  if (a.multi && b.multi) return Rel::kEquivalent;
  if (a.multi) return Rel::kMoreGeneral;
  if (b.multi) return Rel::kMoreSpecific;
  // "{$}" matches only the empty segment after a trailing slash, which no
  // other segment kind matches.
  if (a.end || b.end) return a.end && b.end ? Rel::kEquivalent : Rel::kDisjoint;
  if (a.wild && b.wild) return Rel::kEquivalent;
  if (a.wild) return Rel::kMoreGeneral;
  if (b.wild) return Rel::kMoreSpecific;
  return a.s == b.s ? Rel::kEquivalent : Rel::kDisjoint;
}

// Compares segment by segment, then settles the lengths. "/a/" against "/a/b/c": the literals are
// equal, the remainder is more general than "b" and also covers "c", so the result is more
// general.
Rel ComparePaths(const Pattern& a, const Pattern& b) {
  if (a.segments.size() != b.segments.size() && !a.EndsInMulti() && !b.EndsInMulti()) return Rel::kDisjoint;
  Rel rel = Rel::kEquivalent;
  size_t n = std::min(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < n; ++i) {
    rel = Combine(rel, CompareSegments(a.segments[i], b.segments[i]));
    if (rel == Rel::kDisjoint) return rel;
  }
  if (a.segments.size() == b.segments.size()) return rel;
  if (a.segments.size() < b.segments.size() && a.EndsInMulti()) return Combine(rel, Rel::kMoreGeneral);
  if (b.segments.size() < a.segments.size() && b.EndsInMulti()) return Combine(rel, Rel::kMoreSpecific);
  // The shorter pattern has no remainder, so it can't match the additional segments the longer one
  // needs: "/a" and "/a/" are disjoint.
  return Rel::kDisjoint;
}

Rel Compare(const Pattern& a, const Pattern& b) {
  Rel m = CompareMethods(a, b);
  if (m == Rel::kDisjoint) return m;
  return Combine(m, ComparePaths(a, b));
}

// One segment of a request's clean escaped path.
struct PathSeg {
  size_t start;         // offset of the segment in the escaped path
  std::string_view raw;
  std::string decoded;  // the raw text when it holds a malformed escape
};

std::string DecodeOrKeep(std::string_view raw) {
  auto d = paths::Unescape(raw);
  return d ? std::move(*d) : std::string(raw);
}

// Expects a leading slash, which CleanKeepSlash provides. "/a/b/" gives "a" at 1, "b" at 3 and an
// empty segment at 5, while "/" gives one empty segment. Decoding after the split keeps "%2F" from
// separating segments.
std::vector<PathSeg> SplitPath(std::string_view escaped) {
  std::vector<PathSeg> segs;
  size_t i = 1;  // past the leading "/"
  while (true) {
    size_t j = escaped.find('/', i);
    if (j == std::string_view::npos) j = escaped.size();
    std::string_view raw = escaped.substr(i, j - i);
    segs.push_back({i, raw, DecodeOrKeep(raw)});
    if (j == escaped.size()) break;
    i = j + 1;
  }
  return segs;
}

}  // namespace

// ---------------------------------------------------------------------------
// Routing tree: method, then one level per segment. At each level a literal
// is tried before a wildcard and a wildcard before a remainder; registration
// has ruled out every pair where that order would not pick the most specific.

struct Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> wild;
  // These point into patterns owned by patterns_, so a pattern must outlive the tree's use of it.
  const Pattern* leaf = nullptr;   // a pattern whose segments end here
  const Pattern* end = nullptr;    // ".../{$}"
  const Pattern* multi = nullptr;  // ".../{name...}" or ".../"
};

struct ServeMux::Tree {
  std::map<std::string, Node, std::less<>> by_method;
  Node any;
};

namespace {

struct PathMatch {
  const Pattern* pattern = nullptr;
  std::vector<std::string> values;
  bool exact = false;  // no remainder, or a remainder that took nothing
};

// Searches depth first and backtracks. With "/a/b" and "/{x}/c" registered, "/a/c" first enters
// the literal "a", finds no "c" there, returns, and then matches through "{x}" with the value "a".
// values holds the wildcards on the current branch, and out is written only on success.
bool MatchNode(const Node* n, std::string_view escaped, const std::vector<PathSeg>& segs, size_t i,
               std::vector<std::string>& values, PathMatch& out) {
  if (n == nullptr) return false;
  if (i == segs.size()) {
    if (n->leaf == nullptr) return false;
    out = {n->leaf, values, true};
    return true;
  }
  const PathSeg& seg = segs[i];
  // A clean path has an empty segment only at its end. "{name}" doesn't take it, so "/{x}" does
  // not match "/".
  if (seg.raw.empty()) {
    // The empty segment after a trailing slash: only "{$}" or a remainder.
    if (n->end != nullptr && i + 1 == segs.size()) {
      out = {n->end, values, true};
      return true;
    }
  } else {
    auto it = n->literals.find(seg.decoded);
    if (it != n->literals.end() && MatchNode(it->second.get(), escaped, segs, i + 1, values, out)) return true;
    if (n->wild) {
      values.push_back(seg.decoded);
      if (MatchNode(n->wild.get(), escaped, segs, i + 1, values, out)) return true;
      // Undoes the push so that a remainder below doesn't inherit a value from the failed branch.
      values.pop_back();
    }
  }
  // Reached when no literal, wildcard or "{$}" led to a match. The rest is cut from the escaped
  // path and decoded whole, so "a%2Fb/c" yields "a/b/c".
  if (n->multi != nullptr) {
    std::string_view rest = escaped.substr(seg.start);
    out = {n->multi, values, rest.empty()};
    // A plain trailing slash has no name, so adding a value for it would upset the pairing with
    // names.
    if (!n->multi->segments.back().s.empty()) out.values.push_back(DecodeOrKeep(rest));
    return true;
  }
  return false;
}

bool MatchPath(const Node* n, std::string_view escaped, PathMatch& out) {
  std::vector<PathSeg> segs = SplitPath(escaped);
  std::vector<std::string> values;
  return MatchNode(n, escaped, segs, 0, values, out);
}

// Tries the request's own method, then GET for HEAD, then patterns without a method. The first hit
// is the most specific, since Handle refuses pairs such as "GET /a/" and "/a/b", where the method
// is narrower but the path is wider.
bool MatchRequest(const ServeMux::Tree& t, std::string_view method, std::string_view escaped, PathMatch& out) {
  auto it = t.by_method.find(method);
  if (it != t.by_method.end() && MatchPath(&it->second, escaped, out)) return true;
  if (method == "HEAD") {
    it = t.by_method.find("GET");
    if (it != t.by_method.end() && MatchPath(&it->second, escaped, out)) return true;
  }
  return MatchPath(&t.any, escaped, out);
}

// Methods of patterns that match the path (or the path with a slash added).
std::vector<std::string> MatchingMethods(const ServeMux::Tree& t, std::string_view escaped) {
  std::set<std::string> methods;
  std::string slashed = std::string(escaped) + "/";
  for (const auto& [method, node] : t.by_method) {
    PathMatch m;
    if (MatchPath(&node, escaped, m) || (!escaped.ends_with('/') && MatchPath(&node, slashed, m)))
      methods.insert(method);
  }
  if (methods.contains("GET")) methods.insert("HEAD");
  return {methods.begin(), methods.end()};
}

// Location values carry no raw control or non-ASCII bytes.
std::string HexEscapeUnsafe(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // Covers CR and LF, which would otherwise end the header line. '%' passes through, so escapes
    // already present are not escaped twice.
    if (c <= 0x20 || c >= 0x7f) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::shared_ptr<Handler> RedirectTo(std::string_view escaped_path, std::string_view raw_query) {
  std::string location(escaped_path);
  if (!raw_query.empty()) {
    location.push_back('?');
    location.append(raw_query);
  }
  location = HexEscapeUnsafe(location);
  // Captures location by value, because the handler runs after Find's local strings are gone.
  return MakeHandler([location](ResponseWriter& w, Request& r) {
    Header& h = w.Headers();
    bool had_type = h.Has("Content-Type");
    h.Set("Location", location);
    if (!had_type && (r.method == "GET" || r.method == "HEAD")) h.Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(StatusMovedPermanently);
    if (!had_type && r.method == "GET") (void)w.Write("<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n");
  });
}

std::shared_ptr<Handler> MethodNotAllowed(std::vector<std::string> methods) {
  std::string allow;
  for (const auto& m : methods) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  return MakeHandler([allow](ResponseWriter& w, Request&) {
    w.Headers().Set("Allow", allow);
    Error(w, "Method Not Allowed", StatusMethodNotAllowed);
  });
}

const std::shared_ptr<Handler>& NotFound() {
  static const std::shared_ptr<Handler> h =
      MakeHandler([](ResponseWriter& w, Request&) { Error(w, "404 page not found", StatusNotFound); });
  return h;
}

}  // namespace

// ---------------------------------------------------------------------------
// ServeMux

struct ServeMux::Found {
  // Shared ownership keeps the handler alive after Find has released the lock.
  std::shared_ptr<http::Handler> handler;
  std::string pattern;
  std::map<std::string, std::string> values;
};

ServeMux::ServeMux() : tree_(std::make_unique<Tree>()) {}
ServeMux::~ServeMux() = default;

errors::Status ServeMux::Handle(std::string_view pattern, std::shared_ptr<http::Handler> handler) {
  auto parsed = ParsePattern(pattern);
  if (!parsed) return errors::Fail(parsed.error());
  if (!handler) return errors::Fail(errors::New("http: nil handler"));
  std::shared_ptr<Pattern> p = std::move(*parsed);
  p->handler = std::move(handler);

  std::unique_lock lock(mu_);
  // Checked against each earlier pattern before the tree is touched, so a refused pattern leaves
  // no trace.
  for (const auto& old : patterns_) {
    Rel rel = Compare(*p, *old);
    if (rel == Rel::kEquivalent)
      return errors::Fail(strfmt::Errorf("pattern %q conflicts with pattern %q: they match the same requests",
                                         p->text, old->text));
    if (rel == Rel::kOverlaps)
      return errors::Fail(strfmt::Errorf(
          "pattern %q conflicts with pattern %q: both match some requests and neither is more specific", p->text,
          old->text));
  }
  Node* n = p->method.empty() ? &tree_->any : &tree_->by_method[p->method];
  // A remainder or "{$}" is the last segment and is recorded on the node reached so far, so no
  // leaf is set for it.
  bool terminal = false;
  for (const auto& seg : p->segments) {
    if (seg.multi) {
      n->multi = p.get();
      terminal = true;
    } else if (seg.end) {
      n->end = p.get();
      terminal = true;
    } else if (seg.wild) {
      if (!n->wild) n->wild = std::make_unique<Node>();
      n = n->wild.get();
    } else {
      auto& child = n->literals[seg.s];
      if (!child) child = std::make_unique<Node>();
      n = child.get();
    }
  }
  if (!terminal) n->leaf = p.get();
  patterns_.push_back(std::move(p));
  return {};
}

errors::Status ServeMux::HandleFunc(std::string_view pattern, HandlerFunc fn) {
  if (!fn) return errors::Fail(errors::New("http: nil handler"));
  return Handle(pattern, MakeHandler(std::move(fn)));
}

ServeMux::Found ServeMux::Find(const Request& r) const {
  std::string escaped = paths::Escaped(r);
  std::string path = paths::CleanKeepSlash(escaped);

  std::shared_lock lock(mu_);
  PathMatch m;
  bool found = MatchRequest(*tree_, r.method, path, m);
  // "/tree" served by "/tree/" (or "/tree/{$}", "/tree/{rest...}") is sent there.
  if (!(found && m.exact) && !path.ends_with('/')) {
    // Requires an exact match so that just the directory itself redirects. With "/tree/"
    // registered, "/tree" becomes "/tree/", where the remainder is empty. With "/" alone, "/x"
    // also matches as "/x/", but with the remainder "x/", so it is served without a redirect.
    std::string slashed = path + "/";
    PathMatch m2;
    if (MatchRequest(*tree_, r.method, slashed, m2) && m2.exact)
      return {RedirectTo(slashed, r.raw_query), DecodeOrKeep(slashed), {}};
  }
  // Comes after the slash test so that one redirect can fix both: with "/tree/" registered,
  // "//tree" goes straight to "/tree/".
  if (path != escaped) return {RedirectTo(path, r.raw_query), found ? m.pattern->text : "", {}};
  if (!found) {
    // Tells a known path with the wrong method, answered by 405 and Allow, from an unknown path,
    // answered by 404.
    auto methods = MatchingMethods(*tree_, path);
    if (!methods.empty()) return {MethodNotAllowed(std::move(methods)), "", {}};
    return {NotFound(), "", {}};
  }
  Found f{m.pattern->handler, m.pattern->text, {}};
  for (size_t i = 0; i < m.pattern->names.size() && i < m.values.size(); ++i)
    f.values[m.pattern->names[i]] = std::move(m.values[i]);
  return f;
}

ServeMux::Match ServeMux::Handler(const Request& r) const {
  Found f = Find(r);
  return {std::move(f.handler), std::move(f.pattern)};
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) {
  if (r.target == "*") {
    // "OPTIONS *" names the server, not a route.
    w.WriteHeader(StatusBadRequest);
    return;
  }
  // Find's lock is released on return, so a slow handler doesn't hold up Handle. pattern and
  // path_values are set first because the handler may read them.
  Found f = Find(r);
  r.pattern = std::move(f.pattern);
  r.path_values = std::move(f.values);
  f.handler->ServeHTTP(w, r);
}

}  // namespace http
