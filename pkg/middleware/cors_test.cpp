/*
 * Checks how the origin list is read and what the wrapper decides, by calling handlers directly
 * with a recorder as the response. ORV_ORIGINS belongs to the whole process, so each test holds a
 * guard that sets it and puts the old value back at scope end; such tests must not run
 * concurrently in one process. An inner handler that counts its calls shows whether a request
 * passed through or was answered by the wrapper.
 */
#include "pkg/middleware/cors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "pkg/http/recorder.h"

namespace middleware {
namespace {

// Sets or clears ORV_ORIGINS for one test and restores it afterwards.
class EnvOrigins {
 public:
  explicit EnvOrigins(std::optional<std::string> value) {
    // The value is copied into a string because the pointer from getenv may stop being valid once
    // Set changes the variable. If the variable was unset, old_ stays empty and the destructor
    // unsets it again.
    if (const char* old = std::getenv("ORV_ORIGINS")) old_ = old;
    Set(value);
  }
  ~EnvOrigins() { Set(old_); }
  // Static, so a test can change the variable in mid-run while its guard still restores the value
  // from before the test. An empty string sets the variable to "", which is a different case from
  // unsetting it.
  static void Set(const std::optional<std::string>& v) {
    if (v)
      ::setenv("ORV_ORIGINS", v->c_str(), 1);
    else
      ::unsetenv("ORV_ORIGINS");
  }

 private:
  std::optional<std::string> old_;
};

class Next final : public http::Handler {
 public:
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    ++calls;
    // What the wrapper set is already visible to the routes.
    seen_origin = w.Headers().Get("Access-Control-Allow-Origin");
    // Answering OPTIONS with 404 makes a passed-through preflight differ from the wrapper's own
    // 204.
    if (r.method == "OPTIONS") {
      http::Error(w, "not found", 404);
      return;
    }
    (void)w.Write("next");
  }
  int calls = 0;
  std::string seen_origin;
};

struct Reply {
  http::ResponseRecorder rec;
  int next_calls;
};

// Sends one request through h and reports only the calls this request caused, so the same next can
// serve several requests in a test. A nullopt origin leaves the header out, while "" sets it to an
// empty value.
Reply Serve(http::Handler& h, Next& next, std::string_view method, std::optional<std::string> origin) {
  Reply out{{}, 0};
  http::Request r = http::NewTestRequest(method, "/models");
  if (origin) r.header.Set("Origin", *origin);
  int before = next.calls;
  h.ServeHTTP(out.rec, r);
  out.next_calls = next.calls - before;
  return out;
}

// Covers both ways to get nullopt, an unset variable and one with only separators and blanks, and
// shows that order is kept and that "*" gets no special treatment at this stage.
TEST(GetAllowedOrigins, ReadsTheEnvironment) {
  struct Case {
    std::optional<std::string> env;
    std::optional<std::vector<std::string>> want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" , ,, \t,", std::nullopt},
      {"*", std::vector<std::string>{"*"}},
      {"http://a, https://b:8080 ,,\thttp://c\n", std::vector<std::string>{"http://a", "https://b:8080", "http://c"}},
      {"*,http://a", std::vector<std::string>{"*", "http://a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("<unset>"));
    // Scoped to the loop body, so each case restores the variable before the next one sets it.
    EnvOrigins env(c.env);
    EXPECT_EQ(getAllowedOrigins(), c.want);
  }
}

TEST(CorsMiddleware, NoOriginsLeavesTheHandlerUnwrapped) {
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>(" ,, ")}) {
    EnvOrigins env(value);
    auto next = std::make_shared<Next>();
    auto h = CorsMiddleware({}, next);
    // Comparing the pointers proves that no wrapper was put around the handler, which is stronger
    // than seeing no header.
    EXPECT_EQ(h.get(), next.get());
    Reply pre = Serve(*h, *next, "OPTIONS", "http://a");
    EXPECT_EQ(pre.next_calls, 1);
    EXPECT_EQ(pre.rec.code, 404);
    EXPECT_EQ(pre.rec.body, "not found\n");
    EXPECT_FALSE(pre.rec.header.Has("Access-Control-Allow-Origin"));
  }
}

// Each row is one request against a fresh handler. The rows with "*" beside another origin pin
// down that the wildcard works only as the sole entry, and the letter case and trailing slash rows
// that matching is plain string equality.
TEST(CorsMiddleware, Decisions) {
  struct Case {
    std::string name;
    std::vector<std::string> origins;
    std::string method;
    std::optional<std::string> origin;
    std::string want_allow_origin;  // "" for none
    bool preflight;                 // answered 204 here
  };
  const std::vector<Case> cases = {
      {"any origin echoed", {"*"}, "GET", "http://x", "http://x", false},
      {"any origin preflight", {"*"}, "OPTIONS", "http://x", "http://x", true},
      {"no origin header", {"*"}, "GET", std::nullopt, "", false},
      {"empty origin header", {"*"}, "GET", "", "", false},
      {"preflight without origin", {"*"}, "OPTIONS", std::nullopt, "", false},
      {"star beside others is literal", {"*", "http://a"}, "GET", "http://x", "", false},
      {"star beside others matches star", {"*", "http://a"}, "GET", "*", "*", false},
      {"star beside others keeps others", {"*", "http://a"}, "OPTIONS", "http://a", "http://a", true},
      {"exact origin", {"http://a"}, "POST", "http://a", "http://a", false},
      {"letter case differs", {"http://a"}, "GET", "HTTP://A", "", false},
      {"trailing slash differs", {"http://a"}, "GET", "http://a/", "", false},
      {"disallowed preflight passes through", {"http://a"}, "OPTIONS", "http://b", "", false},
      {"disallowed origin still served", {"http://a"}, "DELETE", "http://b", "", false},
  };
  // Cleared so that nothing in these cases can come from the environment of the test run.
  EnvOrigins env(std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto next = std::make_shared<Next>();
    auto h = CorsMiddleware(c.origins, next);
    Reply got = Serve(*h, *next, c.method, c.origin);
    const http::Header& hdr = got.rec.header;
    EXPECT_EQ(hdr.Get("Access-Control-Allow-Origin"), c.want_allow_origin);
    // Counts the values as well, since Get alone would not show a header that was added twice.
    EXPECT_EQ(hdr.Values("Access-Control-Allow-Origin").size(), c.want_allow_origin.empty() ? 0u : 1u);
    EXPECT_FALSE(hdr.Has("Vary"));
    if (c.preflight) {
      EXPECT_EQ(got.next_calls, 0);
      EXPECT_EQ(got.rec.code, 204);
      EXPECT_EQ(got.rec.body, "");
      EXPECT_EQ(hdr.Get("Access-Control-Allow-Credentials"), "true");
      EXPECT_EQ(hdr.Get("Access-Control-Allow-Methods"), "GET, POST, DELETE");
      EXPECT_EQ(hdr.Get("Access-Control-Allow-Headers"), "*");
    } else {
      EXPECT_EQ(got.next_calls, 1);
      // Read by the inner handler during its call, so this proves the header was set before the
      // request was passed on, not afterwards.
      EXPECT_EQ(next->seen_origin, c.want_allow_origin);
      EXPECT_FALSE(hdr.Has("Access-Control-Allow-Credentials"));
      EXPECT_FALSE(hdr.Has("Access-Control-Allow-Methods"));
      EXPECT_FALSE(hdr.Has("Access-Control-Allow-Headers"));
    }
  }
}

// The requested method PATCH is not in the allowed list, yet the reply is the same fixed 204: the
// wrapper decides on origin and method alone and does not read the Access-Control-Request headers.
TEST(CorsMiddleware, PreflightIgnoresWhatItAsksFor) {
  EnvOrigins env(std::nullopt);
  auto next = std::make_shared<Next>();
  auto h = CorsMiddleware({"http://a"}, next);
  http::ResponseRecorder rec;
  http::Request r = http::NewTestRequest("OPTIONS", "/engines/v1/chat/completions");
  r.header.Set("Origin", "http://a");
  r.header.Set("Access-Control-Request-Method", "PATCH");
  r.header.Set("Access-Control-Request-Headers", "x-custom");
  h->ServeHTTP(rec, r);
  EXPECT_EQ(rec.code, 204);
  EXPECT_EQ(rec.header.Get("Access-Control-Allow-Methods"), "GET, POST, DELETE");
  EXPECT_EQ(rec.header.Get("Access-Control-Allow-Headers"), "*");
  EXPECT_EQ(next->calls, 0);
}

TEST(CorsMiddleware, EnvironmentReadWhenBuilt) {
  EnvOrigins env(std::string("http://env"));
  auto next = std::make_shared<Next>();
  auto from_env = CorsMiddleware({}, next);
  auto explicit_list = CorsMiddleware({"http://explicit"}, next);
  EnvOrigins::Set("http://later");

  EXPECT_EQ(Serve(*from_env, *next, "GET", "http://env").rec.header.Get("Access-Control-Allow-Origin"), "http://env");
  EXPECT_FALSE(Serve(*from_env, *next, "GET", "http://later").rec.header.Has("Access-Control-Allow-Origin"));
  EXPECT_FALSE(Serve(*explicit_list, *next, "GET", "http://env").rec.header.Has("Access-Control-Allow-Origin"));
  EXPECT_EQ(Serve(*explicit_list, *next, "GET", "http://explicit").rec.header.Get("Access-Control-Allow-Origin"),
            "http://explicit");
}

// The blanks around " * " are trimmed before the wildcard check, so the single entry counts as
// "*". The origin "null" is an ordinary non-empty string here and is echoed like any other.
TEST(CorsMiddleware, StarFromEnvironmentAllowsEveryOrigin) {
  EnvOrigins env(std::string(" * "));
  auto next = std::make_shared<Next>();
  auto h = CorsMiddleware({}, next);
  Reply got = Serve(*h, *next, "OPTIONS", "null");
  EXPECT_EQ(got.rec.code, 204);
  EXPECT_EQ(got.rec.header.Get("Access-Control-Allow-Origin"), "null");
}

}  // namespace
}  // namespace middleware
