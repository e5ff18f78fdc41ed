// The built program run as a child process: argv in; standard output,
// standard error and exit status out.
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tomefind/src/parser.h"
#include "tomefind/src/search.h"
#include "tomefind/tests/testutil.h"

namespace tomefind {
namespace {

using testing::ProcessResult;
using testing::runProcess;
using testing::splitLines;
using testing::TempDir;
using testing::writeFile;
namespace fs = std::filesystem;

const std::string HELP(HELP_TEXT);
// The rows that expect zero hits rely on no manual page of the machine having this text in its
// name.
const std::string NO_HIT = "zzqxnomatch";

// The separator line of verbose runs: 47 copies of a three-byte UTF-8 sequence, 141 bytes in all.
std::string rule() {
  std::string r;
  for (int i = 0; i < 47; ++i) r += "\xE2\x94\x80";
  return r;
}

// Takes the arguments by value so that the program path can be put in front as argv[0], which
// runProcess spawns without a PATH search.
ProcessResult tomefind(std::vector<std::string> args, bool closed_stdout = false) {
  args.insert(args.begin(), TOMEFIND_BIN);
  return runProcess(args, closed_stdout);
}

// The verbose scan lines for this machine: one per manual root present.
std::string scanLines() {
  std::string s = "[=] Scanning man page directories directly...\n";
  // Keeps the order of MAN_DIRS, because the result is compared with standard error as one exact
  // string.
  for (auto root : MAN_DIRS) {
    // The error_code overload makes a root that is missing or cannot be examined count as "not a
    // directory" instead of throwing.
    std::error_code ec;
    if (fs::is_directory(root, ec)) s += "[=] Scanning " + std::string(root) + "...\n";
  }
  return s;
}

bool containsIgnoringCase(std::string hay, std::string needle) {
  // The cast to unsigned char is required: std::tolower is undefined for negative values, which
  // bytes above 127 have where char is signed.
  for (auto& c : hay) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : needle) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return hay.find(needle) != std::string::npos;
}

// Checks a result listing: header count, entry form, names, sections and
// path lines, and returns the "name(section)" of every entry.
std::vector<std::string> checkListing(const std::string& out, const std::string& keyword,
                                      const std::string& header_tail,
                                      const std::set<std::string>& sections, bool paths) {
  auto lines = splitLines(out);
  std::vector<std::string> found;
  // The header and the blank line after it are read by index below, so shorter output ends the
  // check here.
  if (lines.size() < 2) {
    ADD_FAILURE() << "no header: " << out;
    return found;
  }
  std::smatch m;
  // Splits the header into count, keyword and tail: "[=] Found 3 entries matching 'sleep' in
  // section 1" gives 3, sleep and " in section 1". The keyword group is greedy and runs to the
  // last quote on the line.
  const std::regex header("\\[=\\] Found ([0-9]+) entries matching '(.*)'(.*)");
  EXPECT_TRUE(std::regex_match(lines[0], m, header)) << lines[0];
  std::size_t count = std::stoul(m[1]);
  EXPECT_EQ(m[2], keyword);
  EXPECT_EQ(m[3], header_tail);
  EXPECT_EQ(lines[1], "");
  // The name group is greedy, so a name may itself contain spaces or parentheses; the section is
  // the last parenthesised part that still leaves " - " after it.
  const std::regex entry("\\[.\\] (?:Command|Syscall|OpenSSL|Tcl API|Perl|POSIX|X11/ncurses|C Library|"
      "Device|Format|Game|Misc|Admin|Kernel|Unknown) (.+)\\(([^()]+)\\) - (.*)");
  const std::size_t per_entry = paths ? 2 : 1;
  // Three entries with paths must give 2 + 3 * 2 = 8 lines. A stray or missing line is caught here
  // even if each entry looks right by itself.
  EXPECT_EQ(lines.size() - 2, count * per_entry);
  // The bound covers the whole entry, so lines[i + 1] exists whenever paths are expected.
  for (std::size_t i = 2; i + per_entry - 1 < lines.size(); i += per_entry) {
    if (!std::regex_match(lines[i], m, entry)) {
      ADD_FAILURE() << "entry line: " << lines[i];
      continue;
    }
    std::string name = m[1], section = m[2];
    EXPECT_TRUE(containsIgnoringCase(name, keyword)) << lines[i];
    // An empty set means that the search was not limited to sections.
    if (!sections.empty()) {
      EXPECT_TRUE(sections.count(section)) << lines[i];
    }
    if (!paths) {
      EXPECT_EQ(m[3], "") << "descriptions are read only with --paths";
    }
    if (paths) {
      const std::string& p = lines[i + 1];
      EXPECT_TRUE(p.starts_with("    -> ")) << p;
      // The arrow prefix is 7 characters long: four spaces, "->" and one space.
      std::string path = p.substr(7);
      // symlink_status does not follow links, so a listed path that is itself a symbolic link
      // fails this check.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << path;
      // For sleep in section 1 the path must contain "/man1/sleep.1". Searching within the path,
      // not at its end, lets a compression suffix such as ".gz" follow.
      EXPECT_NE(path.find("/man" + section + "/" + name + "." + section), std::string::npos) << path;
    }
    found.push_back(name + "(" + section + ")");
  }
  return found;
}

// One run of the program. An unset out or err is not compared at all, unlike an empty string,
// which demands that nothing was printed; check is for output that varies with the machine or with
// time.
struct Case {
  std::vector<std::string> args;
  int status;
  std::optional<std::string> out;  // exact, when given
  std::optional<std::string> err;  // exact, when given
  std::function<void(const ProcessResult&)> check;
};

TEST(EndToEndTest, CommandLineTable) {
  const std::string unknown_tail = "\nUse -h or --help for usage information\n";
  const std::string bad_length = "'. Use 1-9 or subsections like 3ssl\n";
  const std::string bad_first = "'. Section must be 1-9\n";
  const std::string none_found = "[=] Found 0 entries matching '" + NO_HIT + "'";
  // Checks that a verbose run prints `before` exactly, then the separator and the elapsed time.
  // The time differs from run to run, so only its form is matched, with one digit after the point.
  // The lambda returns nothing because ASSERT_TRUE needs a void function.
  auto verbose_tail = [](const std::string& out, const std::string& before) {
    ASSERT_TRUE(out.starts_with(before)) << out;
    std::string rest = out.substr(before.size());
    EXPECT_TRUE(std::regex_match(rest, std::regex(rule() + "\n\\[=\\] Completed in [0-9]+\\.[0-9]ms\n")))
        << rest;
  };

  // The rows pin down several rules. Arguments are handled from left to right and the first
  // decisive one ends the parsing: "-h" before "-x" prints help with status 0, "-x" before "-h" is
  // an error. An empty first keyword counts as none, so "" followed by a word is accepted, while a
  // word followed by "" is a second keyword. Repeated sections are joined with commas and kept
  // twice. Zero hits still exit with 0, the header on standard output and the notice on standard
  // error.
  const std::vector<Case> cases = {
      // No arguments, help, and the order in which arguments are examined.
      {{}, 1, "", HELP, {}},
      {{"-h"}, 0, "", HELP, {}},
      {{"--help"}, 0, "", HELP, {}},
      {{"sleep", "--help"}, 0, "", HELP, {}},
      {{"--paths", "-h"}, 0, "", HELP, {}},
      {{"-s", "1", "-h", "-x"}, 0, "", HELP, {}},
      {{"-x", "-h"}, 1, "", "[X] Unknown option: -x" + unknown_tail, {}},
      {{"-"}, 1, "", "[X] Unknown option: -" + unknown_tail, {}},
      {{"--"}, 1, "", "[X] Unknown option: --" + unknown_tail, {}},
      {{"--Paths", "sleep"}, 1, "", "[X] Unknown option: --Paths" + unknown_tail, {}},
      // Section values.
      {{"-s"}, 1, "", "[X] Option -s requires a section number (1-9)\n", {}},
      {{"--section"}, 1, "", "[X] Option --section requires a section number (1-9)\n", {}},
      {{"sleep", "-s"}, 1, "", "[X] Option -s requires a section number (1-9)\n", {}},
      {{"-s", "12345", "sleep"}, 1, "", "[X] Invalid section '12345" + bad_length, {}},
      {{"-s", "", "sleep"}, 1, "", "[X] Invalid section '" + bad_length, {}},
      {{"-s", "0", "sleep"}, 1, "", "[X] Invalid section '0" + bad_first, {}},
      {{"--section", "x", "sleep"}, 1, "", "[X] Invalid section 'x" + bad_first, {}},
      {{"-s", "-v", "sleep"}, 1, "", "[X] Invalid section '-v" + bad_first, {}},
      {{"-s", "0", "-s", "12345"}, 1, "", "[X] Invalid section '0" + bad_first, {}},
      {{"-s", "3ssl", "-s", "3ssl", NO_HIT}, 0, none_found + " in section 3ssl,3ssl\n\n",
       "[X] No matches found for '" + NO_HIT + "' in section 3ssl,3ssl\n", {}},
      {{"-s", "1", "--section", "8", NO_HIT}, 0, none_found + " in section 1,8\n\n",
       "[X] No matches found for '" + NO_HIT + "' in section 1,8\n", {}},
      // Keywords.
      {{"sleep", "wake"}, 1, "", "[X] Multiple keywords not supported\n", {}},
      {{"sleep", ""}, 1, "", "[X] Multiple keywords not supported\n", {}},
      {{""}, 1, "", "[X] No keyword provided\n" + HELP, {}},
      {{"-v"}, 1, "", "[X] No keyword provided\n" + HELP, {}},
      {{"--paths", "-s", "1"}, 1, "", "[X] No keyword provided\n" + HELP, {}},
      {{NO_HIT}, 0, none_found + "\n\n", "[X] No matches found for '" + NO_HIT + "'\n", {}},
      {{"", NO_HIT}, 0, none_found + "\n\n", "[X] No matches found for '" + NO_HIT + "'\n", {}},
      // Verbose runs.
      {{"-v", NO_HIT}, 0, std::nullopt, scanLines() + "[X] No matches found for '" + NO_HIT + "'\n",
       [&](const ProcessResult& r) {
         // The search line and the header belong to standard output, while the scan progress is
         // expected on standard error through scanLines().
         verbose_tail(r.out, "[=] Searching for '" + NO_HIT + "' in man pages database...\n" +
                                 none_found + "\n\n");
       }},
      {{"--verbose", "-s", "1", "-s", "8", NO_HIT}, 0, std::nullopt,
       scanLines() + "[X] No matches found for '" + NO_HIT + "' in section 1,8\n",
       [&](const ProcessResult& r) {
         // Verbose headers say "in section(s)", quiet ones "in section", so the two texts cannot
         // be shared.
         verbose_tail(r.out, "[=] Searching for '" + NO_HIT +
                                 "' in man pages database (section 1,8)...\n" + none_found +
                                 " in section(s) 1,8\n\n");
       }},
      // Searches with results on this machine's pages.
      {{"sleep"}, 0, std::nullopt, "",
       [](const ProcessResult& r) {
         auto found = checkListing(r.out, "sleep", "", {}, false);
         // The machine must have the sleep(1) page installed; this row and several below depend on
         // it.
         EXPECT_NE(std::find(found.begin(), found.end(), "sleep(1)"), found.end());
         // Without --paths no description is read, so the line ends in the dash and one space.
         EXPECT_NE(r.out.find("[*] Command sleep(1) - \n"), std::string::npos);
       }},
      {{"SLEEP"}, 0, std::nullopt, "",
       [](const ProcessResult& r) {
         // The header repeats the keyword as typed, but the entries have to be the same as for the
         // lower-case search, in the same order, since the vectors are compared element by
         // element.
         auto upper = checkListing(r.out, "SLEEP", "", {}, false);
         auto lower = checkListing(tomefind({"sleep"}).out, "sleep", "", {}, false);
         EXPECT_EQ(upper, lower);
       }},
      {{"-s", "1", "-s", "8", "sleep"}, 0, std::nullopt, "",
       [](const ProcessResult& r) {
         auto found = checkListing(r.out, "sleep", " in section 1,8", {"1", "8"}, false);
         EXPECT_NE(std::find(found.begin(), found.end(), "sleep(1)"), found.end());
       }},
      {{"-s", "1", "-s", "1", "sleep"}, 0, std::nullopt, "",
       [](const ProcessResult& r) {
         auto twice = checkListing(r.out, "sleep", " in section 1,1", {"1"}, false);
         auto once = checkListing(tomefind({"-s", "1", "sleep"}).out, "sleep", " in section 1", {"1"}, false);
         // A section given twice is searched twice and nothing removes the duplicates, so the
         // listing has exactly double the entries.
         EXPECT_EQ(twice.size(), 2 * once.size());
       }},
      {{"--paths", "-s", "1", "sleep"}, 0, std::nullopt, "",
       [](const ProcessResult& r) {
         auto found = checkListing(r.out, "sleep", " in section 1", {"1"}, true);
         EXPECT_NE(std::find(found.begin(), found.end(), "sleep(1)"), found.end());
       }},
      {{"-v", "--paths", "-s", "1", "sleep"}, 0, std::nullopt, scanLines(),
       [&](const ProcessResult& r) {
         const std::string start = "[=] Searching for 'sleep' in man pages database (section 1)...\n";
         ASSERT_TRUE(r.out.starts_with(start));
         auto body = r.out.substr(start.size());
         // The listing sits between the search line and the first separator. It is cut out so that
         // checkListing can count its lines; the timing line would spoil the count.
         auto cut = body.find(rule());
         ASSERT_NE(cut, std::string::npos);
         checkListing(body.substr(0, cut), "sleep", " in section(s) 1", {"1"}, true);
         // Passing the listing itself as the expected start leaves just the separator and the time
         // to be checked.
         verbose_tail(body, body.substr(0, cut));
       }},
  };

  for (const auto& c : cases) {
    std::string label;
    // Quotes around each argument keep an empty one visible in the failure trace.
    for (const auto& a : c.args) label += "'" + a + "' ";
    SCOPED_TRACE(label);
    auto r = tomefind(c.args);
    // Checked apart from the status so that a crash is reported as a signal and not just as status
    // -1.
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, c.status);
    if (c.out) {
      EXPECT_EQ(r.out, *c.out);
    }
    if (c.err) {
      EXPECT_EQ(r.err, *c.err);
    }
    // Rows that end in {} hold an empty std::function, which tests as false; calling it would
    // throw.
    if (c.check) c.check(r);
  }
}

// Writing to a pipe without a reader raises SIGPIPE, which by default kills the process. Signal 0
// together with status 1 shows that the program gets the write error instead and turns it into
// WriteFailed.
TEST(EndToEndTest, ClosedStandardOutputIsWriteFailed) {
  for (auto args : {std::vector<std::string>{"a"}, std::vector<std::string>{"-v", "--paths", "a"},
                    std::vector<std::string>{"-h"}}) {
    auto r = tomefind(args, true);
    EXPECT_EQ(r.signal, 0) << "killed by a signal";
    if (args[0] == "-h") {
      EXPECT_EQ(r.status, 0);  // help goes to standard error
      EXPECT_EQ(r.err, HELP);
    } else {
      EXPECT_EQ(r.status, 1);
      // This also holds for the "-v" run, whose scan lines would otherwise be on standard error:
      // the first line of standard output must therefore fail before the scan announces anything.
      EXPECT_EQ(r.err, "error: WriteFailed\n");
    }
  }
}

TEST(EndToEndTest, ReaderThatStopsEarly) {
  // `head` reads a little and goes away while far more output than a pipe
  // holds is still to come.
  auto r = runProcess({"/bin/bash", "-c",
                       std::string("err=$(mktemp); '") + TOMEFIND_BIN +
                           "' a 2>\"$err\" | head -c 100 >/dev/null; s=${PIPESTATUS[0]}; "
                           "cat \"$err\"; rm -f \"$err\"; echo \"status $s\""});
  // The script prints the saved standard error and then PIPESTATUS[0], the status of the program
  // and not that of head, which is why it needs bash. Had SIGPIPE killed the program, the status
  // would read 141, that is 128 + 13.
  EXPECT_EQ(r.out, "error: WriteFailed\nstatus 1\n");
}

// The program in a private mount namespace whose first manual root,
// "/usr/share/man", is a symbolic link to itself: the direct scan fails with
// SymLinkLoop and the `man -k` found through PATH decides the outcome.
class FailingScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tries the same unshare options as run() on a harmless command. Where user or mount
    // namespaces are not permitted, the tests are skipped, not failed.
    if (runProcess({"/usr/bin/unshare", "-rm", "/bin/true"}).status != 0)
      GTEST_SKIP() << "no private mount namespaces on this machine";
    // An empty directory; used as PATH it makes the lookup of `man` fail.
    fs::create_directories(dir.path() / "nobin");
  }

  ProcessResult run(const std::string& path_env, const std::vector<std::string>& args) {
    // With `sh -c`, the first argument after the script becomes $0 and the rest "$@", so path_env
    // arrives as $0 and the program with its arguments as "$@". PATH is changed only for the final
    // command, and the tools before it are named by absolute path. The tmpfs covers /usr/share in
    // the private namespace alone, leaving the machine's own tree untouched. Because of exec the
    // program replaces the shell, and its status or signal reaches runProcess directly.
    std::vector<std::string> argv = {
        "/usr/bin/unshare", "-rm", "/bin/sh", "-c",
        "/usr/bin/mount -t tmpfs none /usr/share && /usr/bin/ln -s /usr/share/man /usr/share/man "
        "&& PATH=\"$0\" exec \"$@\"",
        path_env, TOMEFIND_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv);
  }

  // A `man` that records its arguments, prints `output` and exits with `status`.
  std::string fakeMan(const std::string& name, const std::string& output, int status) {
    fs::path bin = dir.path() / name;
    // The text is kept in a file and printed with cat, so quotes in it, as in "systems'", need no
    // shell escaping.
    writeFile(bin / "output", output);
    // The script calls /bin/cat by its full path because PATH holds nothing but this directory
    // while it runs. The arguments are recorded one per line, and each call overwrites the record
    // of the one before.
    writeFile(bin / "man",
              "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (bin / "args").string() + "'\n/bin/cat '" +
                  (bin / "output").string() + "'\nexit " + std::to_string(status) + "\n",
              true);
    return bin.string();
  }

  TempDir dir;
};

TEST_F(FailingScanTest, FallbackOutcomes) {
  // Three lines that yield four entries: the last names two pages, which share its description.
  // The spaces before the dash vary as well.
  const std::string listing =
      "sleep (1)            - delay for a specified amount of time\n"
      "sleep (3)            - sleep for a specified number of seconds\n"
      "usleep(3), ualarm(3) - other systems' forms\n";
  const std::string found = fakeMan("found", listing, 0);
  // Status 16 is what man-db's man returns when nothing matched; the program has to treat it as an
  // empty result and not as a failed search.
  const std::string empty = fakeMan("empty", "", 16);
  const std::string nobin = (dir.path() / "nobin").string();
  // The length is that of the raw `man` output, taken before sections are filtered, so both rows
  // using `found` expect the same number.
  const std::string len = "ouptut_list len: " + std::to_string(listing.size()) + "\n";
  // No line for a single root stands between these two, since the scan fails on the very first
  // root before announcing it.
  const std::string fell_back =
      "[=] Scanning man page directories directly...\n"
      "[W] Fast search failed (error.SymLinkLoop), falling back to man -k...\n";

  // One run of the program; path becomes the PATH in which it looks for `man`.
  struct Row {
    std::string path;
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // The warning about falling back appears in verbose rows only, while the length line is expected
  // in every row.
  const std::vector<Row> rows = {
      // Both searches fail: the failure is not reported as success.
      {nobin, {"sleep"}, 1, "", "ouptut_list len: 0\n[X] Search failed: error.FileNotFound\n"},
      {nobin, {"-v", "-s", "1", "sleep"}, 1,
       "[=] Searching for 'sleep' in man pages database (section 1)...\n",
       fell_back + "ouptut_list len: 0\n[X] Search failed: error.FileNotFound\n"},
      // The fallback's entries are displayed like the scan's, without paths,
      // and only those of the requested sections are kept.
      {found, {"--paths", "sleep"}, 0,
       "[=] Found 4 entries matching 'sleep'\n\n"
       "[*] Command sleep(1) - delay for a specified amount of time\n"
       "[L] C Library sleep(3) - sleep for a specified number of seconds\n"
       "[L] C Library usleep(3) - other systems' forms\n"
       "[L] C Library ualarm(3) - other systems' forms\n",
       len},
      {found, {"-s", "1", "-s", "8", "sleep"}, 0,
       "[=] Found 1 entries matching 'sleep' in section 1,8\n\n"
       "[*] Command sleep(1) - delay for a specified amount of time\n",
       len},
      // A `man` that finds nothing: zero hits are a normal run.
      {empty, {"-v", "sleep"}, 0, "", fell_back + "ouptut_list len: 0\n[X] No matches found for 'sleep'\n"},
  };
  for (const auto& r : rows) {
    // Drops the random temporary directory from the label, leaving for example "/found 'sleep'".
    std::string label = r.path.substr(dir.str().size());
    for (const auto& a : r.args) label += " '" + a + "'";
    SCOPED_TRACE(label);
    auto got = run(r.path, r.args);
    EXPECT_EQ(got.signal, 0);
    EXPECT_EQ(got.status, r.status);
    EXPECT_EQ(got.err, r.err);
    // The elapsed time varies, so for the successful verbose row only the start of the output is
    // compared and its `out` field stays unused.
    if (r.args[0] == "-v" && r.status == 0) {
      EXPECT_TRUE(got.out.starts_with("[=] Searching for 'sleep' in man pages database...\n"
                                      "[=] Found 0 entries matching 'sleep'\n\n" + rule() +
                                      "\n[=] Completed in "))
          << got.out;
    } else {
      EXPECT_EQ(got.out, r.out);
    }
  }
  std::ifstream args(dir.path() / "found/args");
  // The record comes from the last run that used `found`, the one with "-s 1 -s 8". Only "-k" and
  // the keyword were passed on, so the section filter is applied to the output of `man` by the
  // program itself.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(args)), {}), "-k\nsleep\n");
}

}  // namespace
}  // namespace tomefind
