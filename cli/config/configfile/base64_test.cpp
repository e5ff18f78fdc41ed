/*
 * Runs one table of texts through DecodeBase64, covering full and padded quanta, embedded line
 * ends and malformed input. A case expects either decoded bytes or an exact error text, so the
 * reported offsets are pinned too. Successful cases also check the buffer beyond the decoded
 * bytes, whose size and zero fill are part of the contract.
 */
#include "cli/config/configfile/base64.h"

#include <gtest/gtest.h>

namespace config::configfile {
namespace {

TEST(Base64Test, Table) {
  struct Case {
    std::string in;
    std::string want;  // decoded bytes
    std::string err;   // non-empty: the error text
  } cases[] = {
      {"", "", ""},
      {"YQ==", "a", ""},
      {"YWI=", "ab", ""},
      {"YWJj", "abc", ""},
      {"dXNlcjpwYXNz", "user:pass", ""},
      {"dXNl\r\ncjpw\nYXNz", "user:pass", ""},
      {"YQ", "", "illegal base64 data at input byte 0"},
      {"YWJ", "", "illegal base64 data at input byte 0"},
      {"Y===", "", "illegal base64 data at input byte 1"},
      {"YQ=", "", "illegal base64 data at input byte 2"},
      {"YQ==YQ==", "", "illegal base64 data at input byte 4"},
      {"YW*j", "", "illegal base64 data at input byte 2"},
      {"YWJj-A==", "", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    std::string out;
    auto n = DecodeBase64(c.in, out);
    // A non-empty err marks a failing case; the buffer is not looked at then.
    if (!c.err.empty()) {
      ASSERT_FALSE(n) << c.in;
      EXPECT_EQ(n.error().Message(), c.err) << c.in;
      continue;
    }
    ASSERT_TRUE(n) << c.in << ": " << n.error().Message();
    // The buffer can be longer than the result: "YQ==" gives three bytes of which only the first
    // is decoded, so the count has to cut it.
    EXPECT_EQ(out.substr(0, *n), c.want) << c.in;
    // The rest of the buffer is zero bytes.
    EXPECT_EQ(out.size(), DecodedLen(c.in.size()));
    EXPECT_EQ(out.find_first_not_of('\0', *n), std::string::npos) << c.in;
  }
}

}  // namespace
}  // namespace config::configfile
