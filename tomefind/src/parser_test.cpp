/*
 * Checks parseArgs by its result, by the text it prints on descriptor 2 and by the blocks it
 * leaves allocated. The local parse helper adds the program name and captures the messages;
 * table-driven tests feed it valid and invalid command lines. Two further tests check that the
 * result points into the arguments and that running out of memory is reported without a message.
 */
#include "tomefind/src/parser.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tomefind/tests/testutil.h"

namespace tomefind {
namespace {

using testing::CaptureFd;

struct Parsed {
  Result<SearchConfig> result;
  std::string err;
};

// The returned configuration outlives the local vector, because its views refer to the characters
// behind the elements. The callers pass string literals, so those characters last for the whole
// program.
Parsed parse(CountingResource& res, std::vector<std::string_view> args) {
  args.insert(args.begin(), "tomefind");
  CaptureFd err(2);
  auto r = parseArgs(res, args);
  err.restore();
  return {std::move(r), err.contents()};
}

// The table fixes some less obvious rules: repeated sections are kept in the order given, "1abc"
// is a valid section, an empty argument before the keyword is passed over, and a keyword may
// contain a space.
TEST(ParseArgsTest, ValidCommandLines) {
  struct Case {
    std::vector<std::string_view> args;
    std::string_view keyword;
    std::vector<std::string_view> sections;  // empty: none given
    bool paths, verbose;
  };
  const std::vector<Case> cases = {
      {{"sleep"}, "sleep", {}, false, false},
      {{"--paths", "-v", "sleep"}, "sleep", {}, true, true},
      {{"sleep", "--verbose", "--paths"}, "sleep", {}, true, true},
      {{"-s", "1", "--section", "8", "sleep"}, "sleep", {"1", "8"}, false, false},
      {{"-s", "3ssl", "-s", "3ssl", "sleep"}, "sleep", {"3ssl", "3ssl"}, false, false},
      {{"-s", "1abc", "-s", "9", "x"}, "x", {"1abc", "9"}, false, false},
      {{"", "sleep"}, "sleep", {}, false, false},
      {{"SLEEP"}, "SLEEP", {}, false, false},
      {{"a b"}, "a b", {}, false, false},
  };
  for (const auto& c : cases) {
    CountingResource res;
    {
      // The result lives in an inner scope so that its section list is released before the live
      // blocks are counted.
      auto p = parse(res, c.args);
      ASSERT_TRUE(p.result) << c.args.size() << " " << errorName(p.result.error());
      EXPECT_EQ(p.err, "");
      EXPECT_EQ(p.result->keyword, c.keyword);
      EXPECT_EQ(p.result->show_paths, c.paths);
      EXPECT_EQ(p.result->verbose, c.verbose);
      // An absent list and an empty one are different results: without -s the optional itself must
      // be unset.
      if (c.sections.empty()) {
        EXPECT_FALSE(p.result->sections.has_value());
      } else {
        ASSERT_TRUE(p.result->sections.has_value());
        EXPECT_EQ(std::vector<std::string_view>(p.result->sections->begin(),
                                                p.result->sections->end()),
                  c.sections);
      }
    }
    EXPECT_EQ(res.liveBlocks(), 0u);
  }
}

TEST(ParseArgsTest, KeywordAndSectionsReferIntoTheArguments) {
  CountingResource res;
  std::string keyword = "sleep", section = "3ssl";
  std::vector<std::string_view> args = {"tomefind", "-s", section, keyword};
  CaptureFd err(2);
  auto r = parseArgs(res, args);
  ASSERT_TRUE(r);
  // Comparing addresses, not text, proves that no copy was made.
  EXPECT_EQ(r->keyword.data(), keyword.data());
  EXPECT_EQ((*r->sections)[0].data(), section.data());
}

// The first problem from the left decides both error and message. In `-s 1 -s 0 -s 12345` the 0 is
// reported and the overlong value is never reached, while `-s 1 -h -x` ends as a help request
// before the unknown option.
TEST(ParseArgsTest, ErrorsAndTheirMessages) {
  const std::string help(HELP_TEXT);
  struct Case {
    std::vector<std::string_view> args;
    Error error;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{}, Error::NoKeyword, help},
      {{"-h"}, Error::HelpRequested, help},
      {{"sleep", "--help"}, Error::HelpRequested, help},
      {{"-s", "1", "-h", "-x"}, Error::HelpRequested, help},
      {{"-x", "-h"}, Error::InvalidOption,
       "[X] Unknown option: -x\nUse -h or --help for usage information\n"},
      {{"-"}, Error::InvalidOption, "[X] Unknown option: -\nUse -h or --help for usage information\n"},
      {{"--"}, Error::InvalidOption, "[X] Unknown option: --\nUse -h or --help for usage information\n"},
      {{"-s"}, Error::InvalidOption, "[X] Option -s requires a section number (1-9)\n"},
      {{"sleep", "--section"}, Error::InvalidOption,
       "[X] Option --section requires a section number (1-9)\n"},
      {{"-s", "12345", "sleep"}, Error::InvalidSection,
       "[X] Invalid section '12345'. Use 1-9 or subsections like 3ssl\n"},
      {{"-s", "", "sleep"}, Error::InvalidSection,
       "[X] Invalid section ''. Use 1-9 or subsections like 3ssl\n"},
      {{"-s", "0", "sleep"}, Error::InvalidSection, "[X] Invalid section '0'. Section must be 1-9\n"},
      {{"-s", "x"}, Error::InvalidSection, "[X] Invalid section 'x'. Section must be 1-9\n"},
      {{"-s", "-v", "sleep"}, Error::InvalidSection, "[X] Invalid section '-v'. Section must be 1-9\n"},
      {{"-s", "1", "-s", "0", "-s", "12345"}, Error::InvalidSection,
       "[X] Invalid section '0'. Section must be 1-9\n"},
      {{"sleep", "wake"}, Error::MultipleKeywords, "[X] Multiple keywords not supported\n"},
      {{"sleep", ""}, Error::MultipleKeywords, "[X] Multiple keywords not supported\n"},
      {{""}, Error::NoKeyword, "[X] No keyword provided\n" + help},
      {{"-v"}, Error::NoKeyword, "[X] No keyword provided\n" + help},
      {{"-s", "1", "--paths"}, Error::NoKeyword, "[X] No keyword provided\n" + help},
  };
  for (const auto& c : cases) {
    CountingResource res;
    auto p = parse(res, c.args);
    // The first case has no arguments, so the message must not index into its vector.
    ASSERT_FALSE(p.result) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(p.result.error(), c.error) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(p.err, c.err);
    EXPECT_EQ(res.liveBlocks(), 0u) << "section list not released";
  }
}

// How often the list allocates while taking three values depends on how the standard library grows
// a vector. Failure is therefore certain just for n = 0, and later rounds accept either outcome.
TEST(ParseArgsTest, OutOfMemoryWhileCollectingSections) {
  for (std::size_t n = 0; n < 4; ++n) {
    CountingResource res;
    res.failAfter(n);
    auto p = parse(res, {"-s", "1", "-s", "2", "-s", "3", "sleep"});
    if (n == 0) {
      EXPECT_FALSE(p.result);
    }
    if (p.result) {
      EXPECT_EQ(p.result->sections->size(), 3u);
      // Overwriting the value with an error destroys the configuration and its list while `res`
      // still exists; otherwise the count below would include the list.
      p.result = std::unexpected(Error::Unexpected);  // release before the check
    } else {
      EXPECT_EQ(p.result.error(), Error::OutOfMemory) << n;
      EXPECT_EQ(p.err, "");
    }
    EXPECT_EQ(res.liveBlocks(), 0u);
  }
  CountingResource res;
  // Even the first allocation would fail here, so success shows that a command line without -s
  // allocates nothing.
  res.failAfter(0);
  auto p = parse(res, {"sleep"});  // no sections: nothing to allocate
  EXPECT_TRUE(p.result);
}

}  // namespace
}  // namespace tomefind
