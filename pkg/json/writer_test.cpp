/*
 * Makes sequences of calls on a streaming JSON Writer and compares str() with the exact text
 * expected. Containers are opened and closed by explicit calls, and inside an object a Key must
 * come before each value. An error sticks: after a refused value or a call out of order, Status()
 * holds the error and str() is empty, so a test can go on calling and look at the result once at
 * the end. Table rows each get a new Writer, since a writer takes a single top-level value.
 */
#include "pkg/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace json {
namespace {

TEST(Writer, StringEscapes) {
  struct Case {
    // A std::string rather than a C pointer, because one row begins with a NUL byte and passes its
    // length of 5; a bare pointer would end there.
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"/", R"("/")"},
      {"x\u2028y\u2029z", R"("x\u2028y\u2029z")"},
      {"é日本🙂\u2027\u202a", "\"é日本🙂\u2027\u202a\""},
      {"\xff", R"("\ufffd")"},
      {"a\xe2\x82", R"("a\ufffd\ufffd")"},             // cut short: one per byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},      // surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                // overlong
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe2\x82\xac\x80", "\"\xe2\x82\xac\\ufffd\""},  // stray continuation byte
  };
  for (const auto& c : cases) {
    Writer w;
    w.String(c.in);
    // Bad UTF-8 is replaced, not refused, so the status stays good for those rows too.
    ASSERT_TRUE(w.Status().has_value());
    EXPECT_EQ(w.str(), c.out) << c.in;
    // Keys take the same escapes.
    Writer k;
    k.BeginObject();
    k.Key(c.in);
    k.Int(1);
    k.EndObject();
    EXPECT_EQ(k.str(), "{" + c.out + ":1}");
  }
}

TEST(Writer, Numbers) {
  struct Case {
    double in;
    const char* out;
  };
  // The rows pin where the form changes: 1e20 is written out in full but 1e21 gets an exponent,
  // and 0.000001 stays plain while 1e-7 does not. A positive exponent carries a plus sign and a
  // small one is not padded to two digits. Negative zero keeps its sign.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {0.7, "0.7"},
      {1.0, "1"},
      {100, "100"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {0.000001, "0.000001"},
      {123456789.125, "123456789.125"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.5e300, "1.5e+300"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.Double(c.in);
    ASSERT_TRUE(w.Status().has_value());
    EXPECT_EQ(w.str(), c.out);
  }

  // Integers must not pass through double: the largest uint64 would round up to
  // 18446744073709551616.
  Writer w;
  w.BeginArray();
  w.Int(std::numeric_limits<std::int64_t>::max());
  w.Int(std::numeric_limits<std::int64_t>::min());
  w.Uint(std::numeric_limits<std::uint64_t>::max());
  w.Int(0);
  w.Bool(true);
  w.Bool(false);
  w.Null();
  w.EndArray();
  EXPECT_EQ(w.str(), "[9223372036854775807,-9223372036854775808,18446744073709551615,0,true,false,null]");
}

TEST(Writer, RefusesNonFiniteNumbers) {
  struct Case {
    double in;
    const char* msg;
  };
  const Case cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.BeginObject();
    w.Key("a");
    w.Int(1);
    w.Key("b");
    w.Double(c.in);
    // These calls are in legal order, yet after the refused double they must neither add output
    // nor replace the first error.
    w.Key("c");
    w.Int(2);
    w.EndObject();
    ASSERT_FALSE(w.Status().has_value());
    EXPECT_EQ(w.Status().error().Message(), c.msg);
    EXPECT_EQ(w.str(), "");  // nothing half-written survives
    EXPECT_FALSE(w.Complete());
  }
}

TEST(Writer, CompactRecordKeepsOrder) {
  Writer w;
  w.BeginObject();
  w.Key("zeta");
  w.String("z");
  w.Key("alpha");
  w.BeginArray();
  w.String("a");
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  w.Key("m");
  // Keys passed to Key() stay in call order, zeta before alpha, but the map's come out in byte
  // order, so "B" (0x42) precedes "a" (0x61).
  WriteStringMap(w, std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}, {"B", "3"}});
  w.EndObject();
  ASSERT_TRUE(w.Status().has_value());
  EXPECT_TRUE(w.Complete());
  EXPECT_EQ(w.Take(), R"({"zeta":"z","alpha":["a",{},[]],"m":{"B":"3","a":"1","b":"2"}})");
}

TEST(Writer, UnorderedMapIsSorted) {
  // Iteration order here is unspecified, so the function has to sort. Bytes compare as unsigned:
  // "é" starts with 0xC3 in UTF-8 and lands after "x".
  std::unordered_map<std::string, std::string> m;
  for (const char* k : {"q", "c", "x", "a", "m", "é", "Z"}) m[k] = k;
  Writer w;
  WriteStringMap(w, m);
  EXPECT_EQ(w.str(), R"({"Z":"Z","a":"a","c":"c","m":"m","q":"q","x":"x","é":"é"})");
}

TEST(Writer, IndentForm) {
  Writer w(Style::Indent);
  w.BeginObject();
  w.Key("a");
  w.BeginObject();
  w.EndObject();
  w.Key("b");
  w.BeginArray();
  w.EndArray();
  w.Key("c");
  w.BeginObject();
  w.Key("d");
  w.BeginArray();
  w.Int(1);
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.String("x");
  w.EndArray();
  w.EndArray();
  w.EndObject();
  w.Key("e");
  w.String("x");
  w.EndObject();
  ASSERT_TRUE(w.Status().has_value());
  // Each level adds two spaces, but an empty container stays on one line at any depth, and no
  // newline follows the last brace.
  EXPECT_EQ(w.str(),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [],\n"
            "  \"c\": {\n"
            "    \"d\": [\n"
            "      1,\n"
            "      {},\n"
            "      [\n"
            "        \"x\"\n"
            "      ]\n"
            "    ]\n"
            "  },\n"
            "  \"e\": \"x\"\n"
            "}");

  Writer empty(Style::Indent);
  empty.BeginArray();
  empty.EndArray();
  EXPECT_EQ(empty.str(), "[]");
}

TEST(Writer, Raw) {
  struct Case {
    Style style;
    const char* raw;
    const char* out;
  };
  const Case cases[] = {
      // Numbers and escapes stay as written; HTML characters are escaped.
      {Style::Compact, " [ 1.0 , 1e3, \"<\\u0041>\", {} ] ", R"({"k":[1.0,1e3,"\u003c\u0041\u003e",{}]})"},
      {Style::Compact, "\"a\u2028\"", R"({"k":"a\u2028"})"},
      {Style::Compact, "[\"\xff\"]", R"({"k":["\ufffd"]})"},
      {Style::Compact, "{\"x\" : {\"y\":[]}, \"z\":null}", R"({"k":{"x":{"y":[]},"z":null}})"},
      {Style::Indent, "{\"x\":[1,2],\"y\":{}}",
       "{\n  \"k\": {\n    \"x\": [\n      1,\n      2\n    ],\n    \"y\": {}\n  }\n}"},
  };
  // In the indented style the raw text is laid out afresh at the writer's depth, so "x" gets four
  // spaces because it sits inside "k".
  for (const auto& c : cases) {
    Writer w(c.style);
    w.BeginObject();
    w.Key("k");
    w.Raw(c.raw);
    w.EndObject();
    // The streamed part runs only when the assertion fails, so error() is not called on a good
    // status.
    ASSERT_TRUE(w.Status().has_value()) << c.raw << ": " << w.Status().error().Message();
    EXPECT_EQ(w.str(), c.out) << c.raw;
  }

  // A raw string is a value even where the object wants a name.
  Writer misuse;
  misuse.BeginObject();
  misuse.Raw("\"name\"");
  EXPECT_FALSE(misuse.Status().has_value());

  // Raw text must be exactly one whole JSON value. A bad one also discards the bracket already
  // opened before it.
  for (const char* bad : {"", "{", "[1,]", "{} {}", "nul", "{\"a\" 1}"}) {
    Writer w;
    w.BeginArray();
    w.Raw(bad);
    w.EndArray();
    EXPECT_FALSE(w.Status().has_value()) << bad;
    EXPECT_EQ(w.str(), "") << bad;
  }
}

TEST(Writer, Times) {
  auto t = ParseRFC3339("2024-01-02T03:04:05.5+01:00");
  ASSERT_TRUE(t.has_value());
  Writer w;
  w.BeginArray();
  w.Time(*t);
  w.Time(Time{});
  w.EndArray();
  EXPECT_EQ(w.str(), R"(["2024-01-02T03:04:05.5+01:00","0001-01-01T00:00:00Z"])");

  Writer far;
  Time t10000;
  // One second past the last moment of year 9999; RFC 3339 has four digits for the year, so this
  // time is refused.
  t10000.unix_seconds = 253402300800;  // 10000-01-01T00:00:00Z
  far.Time(t10000);
  EXPECT_FALSE(far.Status().has_value());
  EXPECT_EQ(far.str(), "");
}

TEST(Writer, MisuseFails) {
  auto expect_fail = [](const char* what, auto steps) {
    Writer w;
    steps(w);
    EXPECT_FALSE(w.Status().has_value()) << what;
    EXPECT_EQ(w.str(), "") << what;
  };
  expect_fail("value without key", [](Writer& w) { w.BeginObject(); w.Int(1); });
  expect_fail("key in array", [](Writer& w) { w.BeginArray(); w.Key("a"); });
  expect_fail("two keys", [](Writer& w) { w.BeginObject(); w.Key("a"); w.Key("b"); });
  expect_fail("end object with pending key", [](Writer& w) { w.BeginObject(); w.Key("a"); w.EndObject(); });
  expect_fail("mismatched end", [](Writer& w) { w.BeginArray(); w.EndObject(); });
  expect_fail("end without begin", [](Writer& w) { w.EndArray(); });
  // The first value was complete by itself, but the second call discards it as well.
  expect_fail("second top-level value", [](Writer& w) { w.Int(1); w.Int(2); });

  // An open container is no error, so Status() alone does not tell that the text is finished;
  // Complete() does.
  Writer open;
  open.BeginObject();
  EXPECT_TRUE(open.Status().has_value());
  EXPECT_FALSE(open.Complete());
}

// The free functions follow the same escaping and number rules without a Writer.
TEST(Writer, QuoteAndFormatDouble) {
  EXPECT_EQ(Quote("a<b"), R"("a\u003cb")");
  EXPECT_EQ(FormatDouble(0.7).value(), "0.7");
  EXPECT_FALSE(FormatDouble(std::nan("")).has_value());
}

}  // namespace
}  // namespace json
