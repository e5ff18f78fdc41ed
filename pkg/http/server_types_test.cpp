/*
 * Checks query and path lookups, reason phrases, error replies, body limits and percent-decoding
 * on values in memory, without a server or socket.
 */
#include "pkg/http/server_types.h"

#include <gtest/gtest.h>

#include "pkg/http/recorder.h"
#include "pkg/http/server.h"

namespace http {
namespace {

TEST(RequestTest, QueryDecodesFormValues) {
  Request r;
  // The key "%62" decodes to "b", but the earlier "b=%41%2B" wins, and "c=x=y" splits at its first
  // '='.
  r.raw_query = "a=1+2&b=%41%2B&a=second&empty=&flag&bad=%zz&semi=1;x=2&%62=k&c=x=y";
  struct Case {
    const char* name;
    const char* value;
    bool has;
  };
  for (const Case& c : std::vector<Case>{
           {"a", "1 2", true},      // '+' is a space, the first value wins
           {"b", "A+", true},       // an escaped '+' stays one
           {"empty", "", true},
           {"flag", "", true},
           {"bad", "", false},      // malformed escape: pair dropped
           {"semi", "", false},     // ';' is no separator: pair dropped
           {"c", "x=y", true},
           {"missing", "", false},
       }) {
    SCOPED_TRACE(c.name);
    // Query gives "" both for "empty" and for "missing", so only HasQuery tells them apart.
    EXPECT_EQ(r.Query(c.name), c.value);
    EXPECT_EQ(r.HasQuery(c.name), c.has);
  }
  EXPECT_EQ(r.Query("b"), "A+");
  EXPECT_EQ(Request{}.Query("a"), "");
}

TEST(RequestTest, PathValue) {
  Request r;
  r.SetPathValue("name", "ai/smollm2");
  EXPECT_EQ(r.PathValue("name"), "ai/smollm2");
  EXPECT_EQ(r.PathValue("other"), "");
}

TEST(StatusTextTest, KnownAndUnknownCodes) {
  EXPECT_EQ(StatusText(200), "OK");
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(413), "Request Entity Too Large");
  EXPECT_EQ(StatusText(507), "Insufficient Storage");
  EXPECT_EQ(StatusText(299), "");
}

TEST(ErrorTest, PlainTextReplyReplacesALength) {
  ResponseRecorder w;
  // Stands for a JSON reply that was prepared and then given up: Error has to remove the length
  // and replace the type.
  w.Headers().Set("Content-Length", "99");
  w.Headers().Set("Content-Type", "application/json");
  Error(w, "model not found", StatusNotFound);
  EXPECT_EQ(w.code, 404);
  EXPECT_EQ(w.body, "model not found\n");
  EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.header.Has("Content-Length"));
}

TEST(LimitBodyTest, ReadsUpToTheLimitOnly) {
  struct Case {
    size_t body;
    int64_t limit;
    bool too_large;
  };
  // The sizes sit on both sides of the limit: 10 of 10 passes, 11 of 10 fails. A limit of -1
  // counts as 0, so 3 bytes are too many.
  for (const Case& c : std::vector<Case>{{0, 0, false}, {10, 10, false}, {11, 10, true}, {5000, 10, true},
                                         {3, -1, true}, {100000, 65536, true}, {65536, 65536, false}}) {
    SCOPED_TRACE(std::to_string(c.body) + " over " + std::to_string(c.limit));
    Request r;
    r.body = std::make_shared<io::StringReader>(std::string(c.body, 'x'));
    LimitBody(r, c.limit);
    // ReadAll fails as a whole, although the reads before the failure delivered the bytes within
    // the limit.
    auto all = io::ReadAll(*r.body);
    if (!c.too_large) {
      ASSERT_TRUE(all.has_value()) << all.error().Message();
      EXPECT_EQ(all->size(), c.body);
      continue;
    }
    ASSERT_FALSE(all.has_value());
    EXPECT_TRUE(errors::Is(all.error(), ErrBodyTooLarge));
    EXPECT_EQ(all.error().Message(), "http: request body too large");
    // It stays failed.
    char b[4];
    auto again = r.body->Read(b);
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(errors::Is(again.error(), ErrBodyTooLarge));
  }
}

TEST(UnescapeTest, PercentEscapes) {
  // The flag selects form rules, where '+' means a space; without it, as for a path, '+' stays as
  // it is.
  EXPECT_EQ(detail::Unescape("/a%2Fb%20c+d", false), "/a/b c+d");
  EXPECT_EQ(detail::Unescape("a+b%2B", true), "a b+");
  // An escape needs two hex digits; anything less yields nullopt instead of a partial result.
  EXPECT_EQ(detail::Unescape("%", false), std::nullopt);
  EXPECT_EQ(detail::Unescape("%4", false), std::nullopt);
  EXPECT_EQ(detail::Unescape("%4g", false), std::nullopt);
  EXPECT_EQ(detail::Unescape("%41", false), "A");
}

}  // namespace
}  // namespace http
