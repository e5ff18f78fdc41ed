#include "pkg/routing/routing.h"

#include <gtest/gtest.h>

#include "pkg/http/recorder.h"

namespace routing {
namespace {

// Reports which handler ran and what request it saw.
http::HandlerFunc Echo(std::string name) {
  return [name](http::ResponseWriter& w, http::Request& r) {
    std::string out = name + " path=" + r.path + " raw=" + r.raw_path + " query=" + r.raw_query;
    for (const auto& [k, v] : r.path_values) out += " " + k + "=" + v;
    (void)w.Write(out);
  };
}

class NormalizedServeMuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service's mounts, plus one method-specific route below "/engines".
    ASSERT_TRUE(mux->HandleFunc("/models", Echo("models")));
    ASSERT_TRUE(mux->HandleFunc("/models/", Echo("models-tree")));
    ASSERT_TRUE(mux->HandleFunc("/engines/", Echo("engines")));
    ASSERT_TRUE(mux->HandleFunc("POST /engines/v1/chat/completions", Echo("chat")));
    ASSERT_TRUE(mux->HandleFunc("GET /engines/{backend}/info", Echo("info")));
  }

  http::ResponseRecorder Serve(std::string_view method, std::string_view target) {
    http::ResponseRecorder rec;
    http::Request r = http::NewTestRequest(method, target);
    mux->ServeHTTP(rec, r);
    return rec;
  }

  std::shared_ptr<NormalizedServeMux> mux = NewNormalizedServeMux();
};

TEST_F(NormalizedServeMuxTest, DoubleSlashesAreCleanedNotRedirected) {
  struct Case {
    std::string method, target, body;
  };
  const std::vector<Case> cases = {
      {"POST", "/engines//v1/chat/completions", "chat path=/engines/v1/chat/completions raw=/engines/v1/chat/completions query="},
      {"POST", "//engines///v1//chat/completions?stream=1",
       "chat path=/engines/v1/chat/completions raw=/engines/v1/chat/completions query=stream=1"},
      // The trailing slash goes in the same step.
      {"GET", "/engines/v1/models//", "engines path=/engines/v1/models raw=/engines/v1/models query="},
      {"GET", "/models//ai/x/", "models-tree path=/models/ai/x raw=/models/ai/x query="},
      {"GET", "/models//", "models path=/models raw=/models query="},
      // Dot segments go with the doubled slash.
      {"GET", "/engines//a/../v1/./x", "engines path=/engines/v1/x raw=/engines/v1/x query="},
      // An escaped slash stays inside its segment.
      {"GET", "/engines//a%2Fb/info", "info path=/engines/a/b/info raw=/engines/a%2Fb/info query= backend=a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    http::ResponseRecorder rec = Serve(c.method, c.target);
    EXPECT_EQ(rec.code, 200);
    EXPECT_EQ(rec.body, c.body);
    EXPECT_FALSE(rec.header.Has("Location"));
  }
}

TEST_F(NormalizedServeMuxTest, EscapedDotsDecidedByTheDecodedPath) {
  // "%2E%2E" decodes to ".."; the decoded path is what gets cleaned, so the
  // request leaves "/engines" instead of being routed inside it.
  http::ResponseRecorder rec = Serve("GET", "/engines//%2E%2E/secret");
  EXPECT_EQ(rec.code, 404);
  EXPECT_EQ(rec.body, "404 page not found\n");
}

TEST_F(NormalizedServeMuxTest, OtherUncleanPathsAreRedirectedByTheInnerMux) {
  struct Case {
    std::string method, target, location;
  };
  const std::vector<Case> cases = {
      {"GET", "/engines/./v1/x", "/engines/v1/x"},
      {"POST", "/engines/a/../v1/chat/completions?x=1", "/engines/v1/chat/completions?x=1"},
      {"GET", "/engines", "/engines/"},
      {"GET", "/engines?x=1", "/engines/?x=1"},
      // A doubled slash cleaned to the bare path is then sent to the slash form.
      {"GET", "/engines//", "/engines/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    http::ResponseRecorder rec = Serve(c.method, c.target);
    EXPECT_EQ(rec.code, 301);
    EXPECT_EQ(rec.header.Get("Location"), c.location);
  }
}

TEST_F(NormalizedServeMuxTest, CleanPathsPassUntouched) {
  http::ResponseRecorder rec = Serve("GET", "/engines/v1/models/");
  EXPECT_EQ(rec.body, "engines path=/engines/v1/models/ raw=/engines/v1/models/ query=");
  rec = Serve("GET", "/models");
  EXPECT_EQ(rec.body, "models path=/models raw=/models query=");
}

TEST_F(NormalizedServeMuxTest, UnmountedPathsAreNotFound) {
  for (const char* target : {"/", "/metrics", "/modelsx", "//other//path"}) {
    http::ResponseRecorder rec = Serve("GET", target);
    EXPECT_EQ(rec.code, 404) << target;
    EXPECT_EQ(rec.body, "404 page not found\n") << target;
  }
}

TEST_F(NormalizedServeMuxTest, MethodMismatchBelowMount) {
  // "POST /engines/v1/chat/completions" is more specific than "/engines/",
  // which still serves the other methods.
  http::ResponseRecorder rec = Serve("GET", "/engines/v1/chat/completions");
  EXPECT_EQ(rec.code, 200);
  EXPECT_EQ(rec.body, "engines path=/engines/v1/chat/completions raw=/engines/v1/chat/completions query=");
}

TEST_F(NormalizedServeMuxTest, HandlerAndRegistrationPassThrough) {
  http::Request r = http::NewTestRequest("POST", "/engines/v1/chat/completions");
  EXPECT_EQ(mux->Handler(r).pattern, "POST /engines/v1/chat/completions");
  EXPECT_FALSE(mux->HandleFunc("/engines/", Echo("again")));
  EXPECT_FALSE(mux->Handle("/x", nullptr));
}

}  // namespace
}  // namespace routing
