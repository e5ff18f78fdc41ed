/*
 * Drives the multiplexer end to end: a pattern set is registered, a request built from a method
 * and target goes through ServeHTTP, and a recorder holds the status, headers and body to compare.
 * Handlers echo their own name, the matched pattern and the wildcard values, so one body string
 * shows which route won and what it captured. Most routing cases share a fixture with a fixed
 * pattern set, while registration, root and concurrency cases build their own mux. The last cases
 * check the path helpers and the recorder and request builder that the other tests rely on.
 */
#include "pkg/http/servemux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/http/recorder.h"

namespace http {
namespace {

// A handler that names itself, the pattern it was reached by and the
// wildcard values it was given.
HandlerFunc Echo(std::string name) {
  // The name is captured by copy because the handler outlives this call inside the mux.
  return [name](ResponseWriter& w, Request& r) {
    std::string out = name + " " + r.pattern;
    // Values are appended in the container's iteration order, so a pattern with two wildcards
    // expects "id=7 rest=..." in exactly that order.
    for (const auto& [k, v] : r.path_values) out += " " + k + "=" + v;
    (void)w.Write(out);
  };
}

// The request is local and gone on return, so tests that inspect it after serving build their own
// and call ServeHTTP directly.
ResponseRecorder Serve(ServeMux& mux, std::string_view method, std::string_view target) {
  ResponseRecorder rec;
  Request r = NewTestRequest(method, target);
  mux.ServeHTTP(rec, r);
  return rec;
}

// GoogleTest constructs a new fixture for each test, so every case starts from the same pattern
// set and nothing registered or served leaks between tests.
class ServeMuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These patterns must coexist without conflict. A fatal failure here skips the test body, and
    // the streamed pattern says which registration was refused. Each handler is named after its
    // pattern, which is why expected bodies show the pattern twice.
    for (const char* p : {
             "GET /items/{id}",
             "GET /items/new",
             "POST /items/{id}",
             "/items/{id}/parts/{rest...}",
             "/files/",
             "/files/special/",
             "/exact/{$}",
             "/exact/{name}",
             "GET /both",
             "/both",
             "DELETE /only",
             "PUT /only",
             "GET /getonly",
             "POST /sub/",
             "/models/{name...}",
             "/a%20b",
         })
      ASSERT_TRUE(mux.HandleFunc(p, Echo(p))) << p;
  }
  ServeMux mux;
};

TEST_F(ServeMuxTest, Routes) {
  struct Case {
    std::string method, target;
    int code;
    std::string body;
  };
  // Body is handler name, matched pattern, then values: "/items/7" gives "GET /items/{id}" twice
  // and " id=7". A malformed escape such as "%zz" still routes, with its literal text as the
  // value. "/items" is a plain 404 rather than a redirect, since no subtree, "{$}" or remainder
  // pattern sits directly below it.
  const std::vector<Case> cases = {
      // Literal beats wildcard; values are decoded per segment.
      {"GET", "/items/new", 200, "GET /items/new GET /items/new"},
      {"GET", "/items/7", 200, "GET /items/{id} GET /items/{id} id=7"},
      {"GET", "/items/a%2Fb", 200, "GET /items/{id} GET /items/{id} id=a/b"},
      {"GET", "/items/caf%C3%A9", 200, "GET /items/{id} GET /items/{id} id=caf\xc3\xa9"},
      {"GET", "/items/%zz", 200, "GET /items/{id} GET /items/{id} id=%zz"},
      {"POST", "/items/7", 200, "POST /items/{id} POST /items/{id} id=7"},
      {"HEAD", "/items/7", 200, "GET /items/{id} GET /items/{id} id=7"},
      // The remainder takes slashes; "%2F" inside it is decoded as well.
      {"PUT", "/items/7/parts/a/b%2Fc/", 200,
       "/items/{id}/parts/{rest...} /items/{id}/parts/{rest...} id=7 rest=a/b/c/"},
      {"GET", "/items/7/parts/", 200, "/items/{id}/parts/{rest...} /items/{id}/parts/{rest...} id=7 rest="},
      {"GET", "/models/ai/llama%2F3:latest", 200, "/models/{name...} /models/{name...} name=ai/llama/3:latest"},
      // Subtrees: the longer literal prefix wins.
      {"GET", "/files/", 200, "/files/ /files/"},
      {"GET", "/files/a/b", 200, "/files/ /files/"},
      {"GET", "/files/special/x", 200, "/files/special/ /files/special/"},
      {"GET", "/files/specialist", 200, "/files/ /files/"},
      // "{$}" only matches the slash itself.
      {"GET", "/exact/", 200, "/exact/{$} /exact/{$}"},
      {"GET", "/exact/x", 200, "/exact/{name} /exact/{name} name=x"},
      {"GET", "/exact/x/y", 404, "404 page not found\n"},
      // With a method beats without; GET also serves HEAD.
      {"GET", "/both", 200, "GET /both GET /both"},
      {"HEAD", "/both", 200, "GET /both GET /both"},
      {"POST", "/both", 200, "/both /both"},
      // Literal pattern segments are compared decoded.
      {"GET", "/a%20b", 200, "/a%20b /a%20b"},
      {"GET", "/a b", 200, "/a%20b /a%20b"},
      {"GET", "/nothing", 404, "404 page not found\n"},
      {"GET", "/items", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    ResponseRecorder rec = Serve(mux, c.method, c.target);
    EXPECT_EQ(rec.code, c.code);
    // The recorder keeps what a handler writes even for HEAD, which lets the HEAD cases show that
    // a GET pattern served them.
    EXPECT_EQ(rec.body, c.body);
    // Guards against a path that is already clean being answered with a redirect.
    EXPECT_FALSE(rec.header.Has("Location"));
  }
}

TEST_F(ServeMuxTest, NotFoundIsPlainText) {
  ResponseRecorder rec = Serve(mux, "GET", "/nothing");
  EXPECT_EQ(rec.code, 404);
  EXPECT_EQ(rec.body, "404 page not found\n");
  EXPECT_EQ(rec.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(rec.header.Get("X-Content-Type-Options"), "nosniff");
}

TEST_F(ServeMuxTest, Redirects) {
  struct Case {
    std::string method, target, location;
  };
  // A "{$}" or "{name...}" pattern makes its bare path redirect just as a subtree does, hence
  // "/exact" and "/models". Cleaning does not depend on a route existing: "/nothing/./x" is
  // redirected although "/nothing/x" would be a 404. "/x/../files" cleans to "/files", which then
  // gains its slash, so the client sees one 301 instead of two.
  const std::vector<Case> cases = {
      // A bare subtree path goes to the slash form, query kept.
      {"GET", "/files", "/files/"},
      {"GET", "/files?x=1&y=%20", "/files/?x=1&y=%20"},
      {"GET", "/files/special", "/files/special/"},
      {"GET", "/exact", "/exact/"},
      {"GET", "/models", "/models/"},
      {"POST", "/sub", "/sub/"},
      // Unclean paths go to their clean form; the plain mux redirects "//" too.
      {"GET", "/items/./7", "/items/7"},
      {"GET", "/items/x/../7?q=1", "/items/7?q=1"},
      {"GET", "/items//7", "/items/7"},
      {"GET", "/../../items/7", "/items/7"},
      {"GET", "/nothing/./x", "/nothing/x"},
      {"GET", "/files/a/./", "/files/a/"},
      // Clean and slash-added in one step.
      {"GET", "/x/../files", "/files/"},
      // Escapes survive the redirect; raw bytes are escaped.
      {"GET", "/items/./a%2Fb", "/items/a%2Fb"},
      {"GET", "/items/./caf\xc3\xa9", "/items/caf%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    ResponseRecorder rec = Serve(mux, c.method, c.target);
    EXPECT_EQ(rec.code, 301);
    EXPECT_EQ(rec.header.Get("Location"), c.location);
  }
}

TEST_F(ServeMuxTest, RedirectBodyOnlyForGet) {
  ResponseRecorder get = Serve(mux, "GET", "/files");
  EXPECT_EQ(get.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get.body, "<a href=\"/files/\">Moved Permanently</a>.\n\n");

  // HEAD gets the same Content-Type as GET but no body, while other methods get neither.
  ResponseRecorder head = Serve(mux, "HEAD", "/files");
  EXPECT_EQ(head.code, 301);
  EXPECT_EQ(head.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.body, "");

  ResponseRecorder post = Serve(mux, "POST", "/sub");
  EXPECT_EQ(post.code, 301);
  EXPECT_FALSE(post.header.Has("Content-Type"));
  EXPECT_EQ(post.body, "");
}

TEST_F(ServeMuxTest, MethodNotAllowed) {
  struct Case {
    std::string method, target, allow;
  };
  // Allow is the sorted union over every pattern matching the path, with HEAD implied by GET. For
  // DELETE "/items/new", "GET /items/new" and "POST /items/{id}" both match, giving "GET, HEAD,
  // POST". GET "/sub" is a 405 and not a redirect, because only POST could be served at "/sub/".
  const std::vector<Case> cases = {
      {"GET", "/only", "DELETE, PUT"},
      {"POST", "/getonly", "GET, HEAD"},
      {"PUT", "/items/5", "GET, HEAD, POST"},
      {"DELETE", "/items/new", "GET, HEAD, POST"},
      // A method-restricted subtree also answers for its bare path.
      {"GET", "/sub", "POST"},
      {"GET", "/sub/x", "POST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    ResponseRecorder rec = Serve(mux, c.method, c.target);
    EXPECT_EQ(rec.code, 405);
    EXPECT_EQ(rec.header.Get("Allow"), c.allow);
    EXPECT_EQ(rec.body, "Method Not Allowed\n");
    EXPECT_EQ(rec.header.Get("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(ServeMuxTest, HandlerReportsWithoutServing) {
  Request r = NewTestRequest("GET", "/items/7");
  ServeMux::Match m = mux.Handler(r);
  // Fatal on purpose, as is the later check, since the handler is dereferenced further down.
  ASSERT_TRUE(m.handler);
  EXPECT_EQ(m.pattern, "GET /items/{id}");
  // Looking up a route must leave the request as it was; only ServeHTTP fills in these two fields.
  EXPECT_TRUE(r.pattern.empty());
  EXPECT_TRUE(r.path_values.empty());

  Request missing = NewTestRequest("GET", "/nothing");
  m = mux.Handler(missing);
  ASSERT_TRUE(m.handler);
  EXPECT_EQ(m.pattern, "");
  ResponseRecorder rec;
  m.handler->ServeHTTP(rec, missing);
  EXPECT_EQ(rec.code, 404);

  Request bare = NewTestRequest("GET", "/files");
  // The reported pattern is the redirect target's path, not a registered pattern text with a
  // method.
  EXPECT_EQ(mux.Handler(bare).pattern, "/files/");
}

TEST_F(ServeMuxTest, ValuesOfAnEarlierRouteAreReplaced) {
  Request r = NewTestRequest("GET", "/items/7");
  // Simulates a request that an outer router has already matched; its value must not show up
  // beside "id".
  r.SetPathValue("stale", "x");
  r.pattern = "old";
  ResponseRecorder rec;
  mux.ServeHTTP(rec, r);
  EXPECT_EQ(rec.body, "GET /items/{id} GET /items/{id} id=7");
  EXPECT_EQ(r.path_values.size(), 1u);
}

TEST_F(ServeMuxTest, AsteriskTargetIsBadRequest) {
  ResponseRecorder rec;
  Request r = NewTestRequest("OPTIONS", "*");
  mux.ServeHTTP(rec, r);
  EXPECT_EQ(rec.code, 400);
}

TEST(ServeMuxRegistration, Conflicts) {
  struct Case {
    std::string first, second;
    bool conflict;
  };
  // A conflict needs a request both patterns match and no clear winner. "/a/{x}/c" and "/a/b/{y}"
  // both match "/a/b/c", each being more literal in a different segment. "GET /{x}" is narrower by
  // method while "/a" is narrower by path, so GET "/a" is ambiguous. "HEAD /{x}" meets "GET /a"
  // because GET also serves HEAD, yet "GET /a" with "HEAD /a" is fine as HEAD is the narrower one.
  const std::vector<Case> cases = {
      {"/a/{x}", "/a/{y}", true},
      {"GET /a", "GET /a", true},
      {"/a/", "/a/{rest...}", true},
      {"/a/{x}/c", "/a/b/{y}", true},
      {"GET /{x}", "/a", true},
      {"HEAD /{x}", "GET /a", true},
      {"/{$}", "/{$}", true},
      {"GET /a", "POST /a", false},
      {"GET /a", "HEAD /a", false},
      {"GET /a", "/a", false},
      {"/a/{x}", "/a/b", false},
      {"/a/", "/a/b/", false},
      {"/a/{$}", "/a/", false},
      {"/a/{$}", "/a/{x}", false},
      {"/a", "/a/", false},
      {"/{rest...}", "/a/{x}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first + " | " + c.second);
    ServeMux mux;
    ASSERT_TRUE(mux.HandleFunc(c.first, Echo("first")));
    auto st = mux.HandleFunc(c.second, Echo("second"));
    EXPECT_EQ(!st.has_value(), c.conflict);
    if (!st) {
      // The message has to name the earlier pattern, so whoever registers the second can find what
      // it collides with.
      EXPECT_NE(st.error().Message().find(c.first), std::string::npos) << st.error().Message();
    }
  }
}

TEST(ServeMuxRegistration, RejectedPatternChangesNothing) {
  ServeMux mux;
  ASSERT_TRUE(mux.HandleFunc("GET /a/{x}", Echo("first")));
  ASSERT_FALSE(mux.HandleFunc("GET /a/{y}", Echo("second")));
  // Fails on the repeated wildcard name, after a valid prefix. The 404 for "/b/1/2" below shows
  // that no part of the pattern was left behind.
  ASSERT_FALSE(mux.HandleFunc("/b/{x}/{x}", Echo("bad")));
  EXPECT_EQ(Serve(mux, "GET", "/a/1").body, "first GET /a/{x} x=1");
  EXPECT_EQ(Serve(mux, "GET", "/b/1/2").code, 404);
}

TEST(ServeMuxRegistration, MalformedPatterns) {
  for (const char* p : {
           "",
           "GET",
           "GET example.com/a",
           "a/b",
           "G@T /a",
           "/a/{x",
           "/a/x{y}",
           "/a/{x...}/b",
           "/a/{$}/b",
           "/a/{}",
           "/a/{...}",
           "/a/{1x}",
           "/a/{x-y}",
           "/a/{x}/{x}",
           "/a/../b",
           "/a//b",
           "GET /a/./",
       }) {
    // A new mux per pattern means a rejection can only come from the pattern itself, not from a
    // conflict with an earlier one.
    ServeMux mux;
    auto st = mux.HandleFunc(p, Echo(p));
    EXPECT_FALSE(st) << "pattern \"" << p << "\" accepted";
  }
  ServeMux mux;
  EXPECT_FALSE(mux.Handle("/a", nullptr));
  EXPECT_FALSE(mux.HandleFunc("/a", HandlerFunc()));
  // A mix of tabs and spaces may separate method and path, and the pattern reported to the handler
  // keeps its original spelling.
  EXPECT_TRUE(mux.HandleFunc("GET\t /a", Echo("tab")));
  EXPECT_EQ(Serve(mux, "GET", "/a").body, "tab GET\t /a");
}

TEST(ServeMuxRoot, RootPatternCatchesEverything) {
  ServeMux mux;
  ASSERT_TRUE(mux.HandleFunc("/", Echo("root")));
  ASSERT_TRUE(mux.HandleFunc("/engines/", Echo("engines")));
  // With no method in the pattern, "/" accepts DELETE as well, at any depth.
  EXPECT_EQ(Serve(mux, "DELETE", "/anything/at/all").body, "root /");
  EXPECT_EQ(Serve(mux, "GET", "/").body, "root /");
  // The subtree's bare path is redirected even though "/" would serve it.
  ResponseRecorder rec = Serve(mux, "POST", "/engines");
  EXPECT_EQ(rec.code, 301);
  EXPECT_EQ(rec.header.Get("Location"), "/engines/");
}

TEST(ServeMuxRoot, RootOnlyExact) {
  ServeMux mux;
  ASSERT_TRUE(mux.HandleFunc("GET /{$}", Echo("home")));
  EXPECT_EQ(Serve(mux, "GET", "/").body, "home GET /{$}");
  EXPECT_EQ(Serve(mux, "GET", "/x").code, 404);
  // The path matches and only the method does not, so this is a 405, whereas "/x" above matches no
  // pattern at all.
  EXPECT_EQ(Serve(mux, "POST", "/").code, 405);
}

TEST(ServeMuxConcurrency, ServesWhileRegistering) {
  ServeMux mux;
  ASSERT_TRUE(mux.HandleFunc("GET /fixed/{id}", Echo("fixed")));
  // Atomic because four threads may set it; they record a mismatch here and the main thread
  // asserts once they are done.
  std::atomic<bool> bad{false};
  std::vector<std::thread> servers;
  for (int t = 0; t < 4; ++t)
    servers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i)
        if (Serve(mux, "GET", "/fixed/" + std::to_string(i)).body != "fixed GET /fixed/{id} id=" + std::to_string(i))
          bad = true;
    });
  // These 500 registrations run while 8000 requests are being served, so lookups must keep finding
  // the fixed route with the right id as the pattern set grows.
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(mux.HandleFunc("/added/" + std::to_string(i), Echo("added")));
  // Joining first ensures every result is in before the flag is read, and that no thread still
  // uses the mux when it goes out of scope.
  for (auto& t : servers) t.join();
  EXPECT_FALSE(bad);
  EXPECT_EQ(Serve(mux, "GET", "/added/499").body, "added /added/499");
}

TEST(Paths, Clean) {
  // A ".." at the root is dropped, relative input gains a leading slash, and "..." is an ordinary
  // segment name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},         {"/", "/"},           {"//", "/"},         {"/a//b", "/a/b"},
      {"/a/b/", "/a/b"}, {"/a/./b", "/a/b"},   {"/a/../b", "/b"},   {"/../a", "/a"},
      {"/a/b/..", "/a"}, {"/a/b/../..", "/"},  {"a/b", "/a/b"},     {"/a/...", "/a/..."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(paths::Clean(in), want) << in;
  EXPECT_EQ(paths::CleanKeepSlash("/a//b/"), "/a/b/");
  EXPECT_EQ(paths::CleanKeepSlash("/a/.."), "/");
  // The kept trailing slash must not double the root: the result is "/", not "//".
  EXPECT_EQ(paths::CleanKeepSlash("/a/../"), "/");
}

TEST(Paths, UnescapeAndEscape) {
  EXPECT_EQ(paths::Unescape("/a%2Fb%20c+d"), "/a/b c+d");
  EXPECT_EQ(paths::Unescape("%e2%82%AC"), "\xe2\x82\xac");
  // An escape needs two hex digits after the percent sign, so a cut-off one fails just like a
  // non-hex digit.
  EXPECT_FALSE(paths::Unescape("%"));
  EXPECT_FALSE(paths::Unescape("a%2"));
  EXPECT_FALSE(paths::Unescape("%g0"));
  // Slashes stay as separators, while "?" and "#" are escaped so they cannot end the path, and "%"
  // becomes "%25".
  EXPECT_EQ(paths::Escape("/a b/%/\xc3\xa9?#"), "/a%20b/%25/%C3%A9%3F%23");
  // The literal "%41" must survive the round trip: it is escaped to "%2541" and decodes back to
  // "%41", not to "A".
  EXPECT_EQ(paths::Unescape(paths::Escape("/x y/%41?")), "/x y/%41?");
}

TEST(Paths, EscapedPrefersMatchingRawPath) {
  Request r = NewTestRequest("GET", "/a%2Fb");
  EXPECT_EQ(r.path, "/a/b");
  EXPECT_EQ(paths::Escaped(r), "/a%2Fb");
  // A handler that rewrites path leaves raw_path stale. It no longer decodes to path, so it is
  // ignored and the new path is escaped instead.
  r.path = "/changed";
  EXPECT_EQ(paths::Escaped(r), "/changed");
}

TEST(Recorder, RecordsWhatTheHandlerWrote) {
  ResponseRecorder rec;
  rec.Headers().Set("X-Before", "1");
  // The first Write fixes the status at 200 and takes the headers as they are, which is why
  // "X-After" and the later 500 have no effect.
  ASSERT_TRUE(rec.Write("ab"));
  rec.Headers().Set("X-After", "1");
  rec.WriteHeader(500);
  ASSERT_TRUE(rec.Flush());
  ASSERT_TRUE(rec.Write("c"));
  EXPECT_EQ(rec.code, 200);
  EXPECT_TRUE(rec.wrote_header);
  EXPECT_EQ(rec.header.Get("X-Before"), "1");
  EXPECT_FALSE(rec.header.Has("X-After"));
  EXPECT_EQ(rec.body, "abc");
  EXPECT_EQ(rec.flushes, 1);
}

TEST(Recorder, NewTestRequest) {
  Request r = NewTestRequest("POST", "/a%20b/c?x=1&y=%2F", "payload");
  EXPECT_EQ(r.method, "POST");
  // The target keeps the request text untouched; only path is decoded, while raw_path and
  // raw_query stay escaped.
  EXPECT_EQ(r.target, "/a%20b/c?x=1&y=%2F");
  EXPECT_EQ(r.path, "/a b/c");
  EXPECT_EQ(r.raw_path, "/a%20b/c");
  EXPECT_EQ(r.raw_query, "x=1&y=%2F");
  // The length comes from the body text: "payload" is 7 bytes.
  EXPECT_EQ(r.content_length, 7);
  ASSERT_TRUE(r.body);
  auto body = io::ReadAll(*r.body);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "payload");
}

}  // namespace
}  // namespace http
