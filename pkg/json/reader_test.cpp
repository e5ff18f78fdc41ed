/*
 * Checks the JSON reader from text to typed fields, mostly through tables of inputs with their
 * expected results. The Parse tests cover where a value ends and which error a blank, cut-off or
 * malformed text gives. The Member and Read tests parse a small object with Obj and then look up
 * or read its fields, comparing messages word for word and checking that failed reads leave
 * targets alone. The last tests send doubles through the writer and back, and try numbers outside
 * the range of a double.
 */
#include "pkg/json/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <boost/json/serialize.hpp>

#include "pkg/io/io.h"
#include "pkg/json/writer.h"

namespace json {
namespace {

// Uses EXPECT because the ASSERT macros need a function returning void. On bad text the test is
// marked as failed and goes on with an empty object, which avoids reading a value that is not
// there.
boost::json::object Obj(std::string_view text) {
  auto v = Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  if (!v || !v->is_object()) return {};
  return v->get_object();
}

TEST(Parse, FirstValueOnly) {
  struct Case {
    const char* in;
    const char* value;  // serialized by Boost for comparison
    std::size_t end;
  };
  // end is an offset into the whole input, leading white space included. In the second case three
  // bytes are skipped and the object takes seven, which gives 10. In "12" the number is ended by
  // the text itself, and in "{}x" an object needs no separator after it.
  const Case cases[] = {
      {"{} x", "{}", 2},
      {"  \n{\"a\":1}{\"b\":2}", "{\"a\":1}", 10},
      {"[1,2]]", "[1,2]", 5},
      {"12", "12", 2},
      {"\t\"s\" tail", "\"s\"", 4},
      {"true false", "true", 4},
      {"{}x", "{}", 2},
      {"[0]\"", "[0]", 3},
  };
  for (const auto& c : cases) {
    // Reset for each case, so that an offset left by the case before cannot pass for this one.
    std::size_t end = 0;
    auto v = ParseFirst(c.in, &end);
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().Message();
    EXPECT_EQ(boost::json::serialize(*v), c.value) << c.in;
    EXPECT_EQ(end, c.end) << c.in;
  }
}

TEST(Parse, EndOfInput) {
  // Blank text means that there was no value at all, which differs from a value that was begun and
  // not finished.
  for (const char* in : {"", " \n\t\r "}) {
    auto v = ParseFirst(in);
    ASSERT_FALSE(v.has_value());
    EXPECT_TRUE(errors::Is(v.error(), io::ErrEOF)) << v.error().Message();
    EXPECT_TRUE(errors::Is(Parse(in).error(), io::ErrEOF));
  }
  // Each of these could still become valid with more text: "-" lacks its digits and "1e" its
  // exponent. That is what sets them apart from the malformed inputs further down.
  for (const char* in : {"{\"a\":", "[1,", "tru", "\"abc", "{", "-", "1e"}) {
    auto v = ParseFirst(in);
    ASSERT_FALSE(v.has_value()) << in;
    EXPECT_TRUE(errors::Is(v.error(), io::ErrUnexpectedEOF)) << in << ": " << v.error().Message();
    EXPECT_TRUE(errors::Is(Parse(in).error(), io::ErrUnexpectedEOF)) << in;
  }
  // More text could not mend these, so neither end-of-input error may appear. The list covers a
  // missing separator after a scalar, wrong punctuation, a trailing comma, a comment, and a raw
  // control character inside a string.
  for (const char* in : {"123abc", "truex", "\"a\"x", "{]", "x", "[1 2]", "{\"a\" 1}", "[1,]", "/* c */ 1", "\"a\x01\""}) {
    auto v = ParseFirst(in);
    ASSERT_FALSE(v.has_value()) << in;
    EXPECT_FALSE(errors::Is(v.error(), io::ErrEOF)) << in;
    EXPECT_FALSE(errors::Is(v.error(), io::ErrUnexpectedEOF)) << in;
  }
}

TEST(Parse, WholeText) {
  for (const char* in : {"{} ", " [1]\n", "0", "\"s\""}) EXPECT_TRUE(Parse(in).has_value()) << in;
  // The first value in each text is complete and ParseFirst would accept it; the failure comes
  // from what follows. It must not look like the end of input, since a value was there.
  for (const char* in : {"{} x", "{}{}", "1 2", "[1]]"}) {
    auto v = Parse(in);
    ASSERT_FALSE(v.has_value()) << in;
    EXPECT_FALSE(errors::Is(v.error(), io::ErrEOF)) << in;
  }
}

TEST(Parse, DeepNestingAndInvalidUTF8) {
  // 500 levels is well beyond Boost's default limit of 32, so this fails if the raised depth
  // option gets lost.
  std::string deep = std::string(500, '[') + std::string(500, ']');
  EXPECT_TRUE(Parse(deep).has_value());

  // Bytes that are not UTF-8 read as U+FFFD, one per byte, in values and names.
  auto v = Parse("{\"k\xff\":\"a\xe2\x82z\"}");
  ASSERT_TRUE(v.has_value());
  const auto& obj = v->get_object();
  ASSERT_EQ(obj.size(), 1u);
  EXPECT_EQ(std::string_view(obj.begin()->key()), "k\xEF\xBF\xBD");
  // E2 82 is the start of a three-byte sequence that "z" breaks off. Each of the two bytes is
  // replaced by itself, so two U+FFFD appear and the "z" survives.
  EXPECT_EQ(std::string_view(obj.begin()->value().get_string()), "a\xEF\xBF\xBD\xEF\xBF\xBDz");
}

TEST(Member, ExactBeatsFolded) {
  struct Case {
    const char* json;
    const char* name;
    const char* want;  // nullptr: not found
  };
  // The first two cases put the exact name last and first, to show that position does not matter
  // for it. The last three need Unicode folding; in two of them the names even differ in byte
  // length, as KELVIN SIGN has three bytes and "k" one.
  const Case cases[] = {
      {R"({"From":"a","from":"b"})", "from", "b"},
      {R"({"from":"b","From":"a"})", "From", "a"},
      {R"({"FROM":"a","From":"b"})", "from", "a"},  // first folded match
      {R"({"FROM":"a"})", "from", "a"},
      {R"({"from":"a","from":"b"})", "from", "b"},  // a repeated name: the last counts
      {R"({"fro":"a"})", "from", nullptr},
      {R"({"froms":"a"})", "from", nullptr},
      {"{\"\xe2\x84\xaaind\":\"a\"}", "kind", "a"},  // KELVIN SIGN folds to k
      {"{\"\xc5\xbf\":\"a\"}", "S", "a"},              // LONG S folds to s
      {"{\"\xc3\x89t\xc3\xa9\":\"a\"}", "\xc3\xa9t\xc3\xa9", "a"},
  };
  for (const auto& c : cases) {
    // Kept in a variable because Member returns a pointer into the object, which has to live until
    // the value has been compared.
    auto obj = Obj(c.json);
    const boost::json::value* v = Member(obj, c.name);
    if (!c.want) {
      EXPECT_EQ(v, nullptr) << c.json;
      continue;
    }
    ASSERT_NE(v, nullptr) << c.json;
    EXPECT_EQ(std::string_view(v->get_string()), c.want) << c.json;
  }
}

TEST(Read, TypedFields) {
  // "u" is the largest uint64, which does not fit an int64, and "di" is an integer that gets read
  // as a double.
  auto obj = Obj(R"({"s":"x","b":true,"i":-42,"u":18446744073709551615,"d":0.5,"di":3,
                     "t":"2024-01-02T03:04:05.5+01:00","l":["a","b"],"m":{"k":"v"},"n":null})");
  std::string s;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0, di = 0;
  Time t;
  std::vector<std::string> l;
  // Starts with an entry that the JSON lacks, to show that reading a map adds to it and does not
  // replace it.
  std::map<std::string, std::string> m{{"old", "kept"}};
  // Asks for "S" while the member is "s", so this read goes through the folded lookup.
  ASSERT_TRUE(ReadString(obj, "S", s).has_value());
  ASSERT_TRUE(ReadBool(obj, "b", b).has_value());
  ASSERT_TRUE(ReadInt64(obj, "i", i).has_value());
  ASSERT_TRUE(ReadUint64(obj, "u", u).has_value());
  ASSERT_TRUE(ReadDouble(obj, "d", d).has_value());
  ASSERT_TRUE(ReadDouble(obj, "di", di).has_value());
  ASSERT_TRUE(ReadTime(obj, "t", t).has_value());
  ASSERT_TRUE(ReadStringList(obj, "l", l).has_value());
  ASSERT_TRUE(ReadStringMap(obj, "m", m).has_value());
  EXPECT_EQ(s, "x");
  EXPECT_TRUE(b);
  EXPECT_EQ(i, -42);
  EXPECT_EQ(u, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(d, 0.5);
  EXPECT_EQ(di, 3.0);
  // Formatting the time again checks the fraction and the offset together: ".5" gains no zeros and
  // +01:00 is not converted to UTC.
  EXPECT_EQ(FormatRFC3339Nano(t), "2024-01-02T03:04:05.5+01:00");
  EXPECT_EQ(l, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"k", "v"}, {"old", "kept"}}));

  // Absent and null leave the target alone.
  std::string keep = "keep";
  // One read finds no member and the other finds null. Both must succeed, and the preset text
  // shows that nothing was written.
  ASSERT_TRUE(ReadString(obj, "missing", keep).has_value());
  ASSERT_TRUE(ReadString(obj, "n", keep).has_value());
  EXPECT_EQ(keep, "keep");
  std::vector<std::string> keep_list{"x"};
  ASSERT_TRUE(ReadStringList(obj, "n", keep_list).has_value());
  EXPECT_EQ(keep_list, std::vector<std::string>{"x"});
}

TEST(Read, OptionalTellsAbsentFromZero) {
  // "zero", "empty" and "no" hold the values that a plain target would have by default, so just an
  // optional can tell them from a missing member.
  auto obj = Obj(R"({"zero":0,"empty":"","no":false,"n":null})");
  std::optional<std::int64_t> zero, absent, null_int;
  std::optional<std::uint64_t> uzero;
  std::optional<double> dzero;
  std::optional<std::string> empty, absent_s;
  std::optional<bool> no;
  std::optional<Time> t;
  ASSERT_TRUE(ReadInt64(obj, "zero", zero).has_value());
  ASSERT_TRUE(ReadInt64(obj, "absent", absent).has_value());
  ASSERT_TRUE(ReadInt64(obj, "n", null_int).has_value());
  // The same 0 is read as three number types, because an integer in the text is accepted by the
  // unsigned and double readers as well.
  ASSERT_TRUE(ReadUint64(obj, "zero", uzero).has_value());
  ASSERT_TRUE(ReadDouble(obj, "zero", dzero).has_value());
  ASSERT_TRUE(ReadString(obj, "empty", empty).has_value());
  ASSERT_TRUE(ReadString(obj, "absent", absent_s).has_value());
  ASSERT_TRUE(ReadBool(obj, "no", no).has_value());
  ASSERT_TRUE(ReadTime(obj, "absent", t).has_value());
  // A filled optional with 0 compares equal to 0, while an empty one does not, so these lines
  // check presence and value at once.
  EXPECT_EQ(zero, 0);
  EXPECT_EQ(absent, std::nullopt);
  EXPECT_EQ(null_int, std::nullopt);
  EXPECT_EQ(uzero, 0u);
  EXPECT_EQ(dzero, 0.0);
  EXPECT_EQ(empty, "");
  EXPECT_EQ(absent_s, std::nullopt);
  EXPECT_EQ(no, false);
  EXPECT_EQ(t, std::nullopt);
}

TEST(Read, TypeErrorsNameFieldAndTypeButNoValue) {
  auto obj = Obj(R"({"from":12345,"pw":"s3cret-token","flag":"s3cret-token","half":1.5,"one":1.0,
                     "exp":1e3,"neg":-1,"big":9223372036854775808,"huge":18446744073709551616,
                     "list":["a",7],"map":{"a":true},"obj":{},"t":"s3cret-token","tn":5})");
  std::string s;
  bool b;
  // The 7s and the "keep" entries are markers, compared at the end to prove that no failed read
  // wrote to its target.
  std::int64_t i = 7;
  std::uint64_t u = 7;
  double d;
  Time t;
  std::vector<std::string> l{"keep"};
  std::map<std::string, std::string> m{{"keep", "1"}};
  struct Case {
    errors::Status st;
    const char* msg;
  };
  // "one" and "exp" are whole numbers, but a fraction or exponent makes them doubles. "big" is
  // 2^63, one above the int64 maximum, and arrives as uint64. "huge" is 2^64 and arrives as a
  // double. "list" fails at its second element, so the message names the element type string,
  // while "pw" is no array and names []string.
  const Case cases[] = {
      {ReadString(obj, "from", s), "json: cannot unmarshal number into field \"from\" of type string"},
      {ReadBool(obj, "flag", b), "json: cannot unmarshal string into field \"flag\" of type bool"},
      {ReadInt64(obj, "pw", i), "json: cannot unmarshal string into field \"pw\" of type int64"},
      {ReadInt64(obj, "half", i), "json: cannot unmarshal number into field \"half\" of type int64"},
      {ReadInt64(obj, "one", i), "json: cannot unmarshal number into field \"one\" of type int64"},
      {ReadInt64(obj, "exp", i), "json: cannot unmarshal number into field \"exp\" of type int64"},
      {ReadInt64(obj, "big", i), "json: cannot unmarshal number into field \"big\" of type int64"},
      {ReadUint64(obj, "neg", u), "json: cannot unmarshal number into field \"neg\" of type uint64"},
      {ReadUint64(obj, "huge", u), "json: cannot unmarshal number into field \"huge\" of type uint64"},
      {ReadDouble(obj, "pw", d), "json: cannot unmarshal string into field \"pw\" of type float64"},
      {ReadStringList(obj, "list", l), "json: cannot unmarshal number into field \"list\" of type string"},
      {ReadStringList(obj, "pw", l), "json: cannot unmarshal string into field \"pw\" of type []string"},
      {ReadStringMap(obj, "map", m), "json: cannot unmarshal bool into field \"map\" of type string"},
      {ReadStringMap(obj, "list", m), "json: cannot unmarshal array into field \"list\" of type map[string]string"},
      {ReadString(obj, "obj", s), "json: cannot unmarshal object into field \"obj\" of type string"},
      {ReadTime(obj, "tn", t), "json: cannot unmarshal number into field \"tn\" of type time"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.st.has_value()) << c.msg;
    // The whole message is compared, which also proves that the 12345 and the token stay out of
    // it.
    EXPECT_EQ(c.st.error().Message(), c.msg);
  }
  auto bad_time = ReadTime(obj, "t", t);
  ASSERT_FALSE(bad_time.has_value());
  // The time reader passes on the message of the time parser, so the token could get in by that
  // way. The exact wording is left open; just the missing value and the present field name are
  // checked.
  EXPECT_EQ(bad_time.error().Message().find("s3cret"), std::string::npos) << bad_time.error().Message();
  EXPECT_NE(bad_time.error().Message().find("\"t\""), std::string::npos);
  // Failed reads change nothing.
  EXPECT_EQ(i, 7);
  EXPECT_EQ(u, 7u);
  EXPECT_EQ(l, std::vector<std::string>{"keep"});
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"keep", "1"}}));
}

TEST(Read, IntegerRange) {
  // Holds both ends of int64, the top of uint64 and a negative zero, which reads as the integer 0.
  auto obj = Obj(R"({"max":9223372036854775807,"min":-9223372036854775808,"umax":18446744073709551615,"mz":-0})");
  std::int64_t i = 0;
  std::uint64_t u = 0;
  ASSERT_TRUE(ReadInt64(obj, "max", i).has_value());
  EXPECT_EQ(i, std::numeric_limits<std::int64_t>::max());
  ASSERT_TRUE(ReadInt64(obj, "min", i).has_value());
  EXPECT_EQ(i, std::numeric_limits<std::int64_t>::min());
  // 9223372036854775807 arrives as int64, so this takes the signed branch of ToUint64; "umax"
  // below takes the unsigned one.
  ASSERT_TRUE(ReadUint64(obj, "max", u).has_value());
  EXPECT_EQ(u, 9223372036854775807u);
  ASSERT_TRUE(ReadUint64(obj, "umax", u).has_value());
  EXPECT_EQ(u, std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(ReadInt64(obj, "umax", i).has_value());
  // i still holds the minimum from above, so the 0 checked next must come from this read.
  ASSERT_TRUE(ReadInt64(obj, "mz", i).has_value());
  EXPECT_EQ(i, 0);
}

TEST(Read, RejectUnknown) {
  // Two spellings of one name are two members to the parser, and both must count as known.
  auto ok = Obj(R"({"auths":{},"AUTHS":{}})");
  EXPECT_TRUE(RejectUnknown(ok, {"auths"}).has_value());
  auto extra = Obj(R"({"auths":{},"credsStore":"x"})");
  auto st = RejectUnknown(extra, {"auths"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "json: unknown field \"credsStore\"");
  auto empty = Obj("{}");
  // An empty list of known names accepts an object without members.
  EXPECT_TRUE(RejectUnknown(empty, {}).has_value());
}

TEST(Read, AsObject) {
  auto v = Parse("[1]");
  ASSERT_TRUE(v.has_value());
  auto o = AsObject(*v);
  ASSERT_FALSE(o.has_value());
  EXPECT_EQ(o.error().Message(), "json: cannot unmarshal array into value of type object");
  auto n = Parse("null");
  // null gives a valid pointer to an empty object, so callers can read fields from it without a
  // check of their own.
  ASSERT_TRUE(AsObject(*n).has_value());
  EXPECT_TRUE((*AsObject(*n))->empty());
}

TEST(Read, ParseObject) {
  // White space on both sides is allowed, as in Parse. The test goes on to null, which gives an
  // empty object and no error.
  auto o = ParseObject(" {\"a\": 1, \"b\": {}}\n");
  ASSERT_TRUE(o.has_value()) << o.error().Message();
  EXPECT_EQ(o->size(), 2u);
  EXPECT_EQ(o->at("a").as_int64(), 1);
  auto n = ParseObject("null");
  ASSERT_TRUE(n.has_value());
  EXPECT_TRUE(n->empty());
  // The errors are those of Parse and AsObject, word for word.
  for (const char* in : {"[1]", "\"s\"", "0", "true"}) {
    auto got = ParseObject(in);
    ASSERT_FALSE(got.has_value()) << in;
    // The expected message is computed and not spelled out, so it follows any change of wording in
    // AsObject. The value from Parse is a temporary, but it lives until the end of this statement.
    EXPECT_EQ(got.error().Message(), AsObject(*Parse(in)).error().Message()) << in;
  }
  // Five ways for Parse itself to fail: empty, blank, cut short, text after the value, and bad
  // syntax.
  for (const char* in : {"", "  ", "{", "{} x", "{\"a\" 1}"}) {
    auto got = ParseObject(in);
    ASSERT_FALSE(got.has_value()) << in;
    EXPECT_EQ(got.error().Message(), Parse(in).error().Message()) << in;
  }
  EXPECT_TRUE(errors::Is(ParseObject("").error(), io::ErrEOF));
  EXPECT_TRUE(errors::Is(ParseObject("{\"a\":").error(), io::ErrUnexpectedEOF));
}

}  // namespace
}  // namespace json

namespace json {
namespace {

// Numbers read back exactly: what the writer wrote parses to the same double
// and is written again byte for byte.
TEST(Read, DoublesRoundTrip) {
  // A fixed seed makes a failure repeat on the next run.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> typical(0, 1e6);
  for (int i = 0; i < 20000; ++i) {
    double d;
    // Even rounds draw ordinary values below a million. Odd rounds take 64 random bits as a
    // double, which reaches tiny and huge exponents and both signs.
    if (i % 2 == 0) {
      d = typical(rng);
    } else {
      std::uint64_t bits = rng();
      std::memcpy(&d, &bits, sizeof d);
      // Some bit patterns are infinities or NaN, for which JSON has no number.
      if (!std::isfinite(d)) continue;
    }
    auto text = FormatDouble(d);
    ASSERT_TRUE(text.has_value());
    // Wrapping the number in an object lets the check cover the field reader as well as the
    // parser.
    auto v = Parse("{\"d\":" + *text + "}");
    ASSERT_TRUE(v.has_value()) << *text;
    double got = 0;
    ASSERT_TRUE(ReadDouble(v->get_object(), "d", got).has_value()) << *text;
    ASSERT_EQ(got, d) << *text;
    // The text is compared too, because == treats 0 and -0 as equal although they are written
    // differently.
    ASSERT_EQ(FormatDouble(got).value(), *text);
  }
}

TEST(Read, DoubleOutOfRange) {
  auto obj = Obj(R"({"big":1e400,"tiny":1e-400,"negbig":-1e400})");
  double d = 1;
  EXPECT_EQ(ReadDouble(obj, "big", d).error().Message(),
            "json: cannot unmarshal number into field \"big\" of type float64");
  EXPECT_FALSE(ReadDouble(obj, "negbig", d).has_value());
  ASSERT_TRUE(ReadDouble(obj, "tiny", d).has_value());
  // d began as 1 and the two failed reads left it alone, so this 0 was written by the read of
  // "tiny".
  EXPECT_EQ(d, 0.0);
}

}  // namespace
}  // namespace json
