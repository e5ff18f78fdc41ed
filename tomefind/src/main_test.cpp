/*
 * Runs runMain from arguments to exit status against small man trees built in a temporary
 * directory. The tests go through the fixture's run helper, which supplies the program name,
 * captures descriptor 2 and collects the output, and then compare status and text. Those that
 * share no timing concern also check that the counting allocator has no live blocks left. The
 * timing test replaces the output with a pipe whose reader is slow.
 */
#include "tomefind/src/main.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tomefind/tests/testutil.h"

namespace tomefind {
namespace {

using testing::CaptureFd;
using testing::MemWriter;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeFile;
namespace fs = std::filesystem;

// loop-a and loop-b link to each other, so opening `loop` fails with an error that the scan does
// not skip as it would a missing directory. nobin stays empty and serves as a PATH without
// programs.
class RunMainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(dir.path() / "root/man1/sleep.1", ".SH NAME\nsleep \\- pause\n");
    writeFile(dir.path() / "root/man8/sleepd.8", ".SH NAME\nsleepd \\- daemon\n");
    good = (dir.path() / "root").string();
    fs::create_symlink(dir.path() / "loop-b", dir.path() / "loop-a");
    fs::create_symlink(dir.path() / "loop-a", dir.path() / "loop-b");
    loop = (dir.path() / "loop-a").string();
    fs::create_directories(dir.path() / "nobin");
  }

  struct Run {
    Result<int> result;
    std::string out, err;
  };

  Run run(CountingResource& res, std::vector<std::string> args,
          std::vector<std::string_view> roots, Writer* out_override = nullptr) {
    // The name goes in before the pointers are taken, because an insertion can move the strings
    // they point to.
    args.insert(args.begin(), "tomefind");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    MemWriter out(4096);
    CaptureFd capture(2);
    char buf[1024];
    Writer err(2, buf);
    auto r = runMain(res, argv, err, out_override ? *out_override : out.writer(), roots);
    capture.restore();
    return {r, out.contents(), capture.contents()};
  }

  TempDir dir;
  std::string good, loop;
};

// The scan of `good` succeeds, but the looping root then fails and the search falls back to man
// -k. PATH holds one directory without a man program, so exec fails with ENOENT. The child has
// printed nothing, hence the length 0 ahead of the FileNotFound line.
TEST_F(RunMainTest, ASearchThatFailsEndsWithStatusOne) {
  ScopedEnv path("PATH", (dir.path() / "nobin").c_str());
  CountingResource res;
  auto r = run(res, {"sleep"}, {good, loop});
  ASSERT_TRUE(r.result);
  EXPECT_EQ(*r.result, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ouptut_list len: 0\n[X] Search failed: error.FileNotFound\n");
  EXPECT_EQ(res.liveBlocks(), 0u);
}

TEST_F(RunMainTest, ResultsHelpAndCommandLineErrors) {
  CountingResource res;
  // The upper-case keyword matches the lower-case file names, while the heading shows it as typed.
  auto found = run(res, {"-s", "1", "-s", "8", "--paths", "SLEEP"}, {good});
  ASSERT_TRUE(found.result);
  EXPECT_EQ(*found.result, 0);
  EXPECT_EQ(found.out, "[=] Found 2 entries matching 'SLEEP' in section 1,8\n\n"
                       "[*] Command sleep(1) - pause\n    -> " + good + "/man1/sleep.1\n"
                       "[A] Admin sleepd(8) - daemon\n    -> " + good + "/man8/sleepd.8\n");
  EXPECT_EQ(found.err, "");

  auto help = run(res, {"--help"}, {good});
  EXPECT_EQ(*help.result, 0);
  auto bad = run(res, {"-s", "0", "x"}, {good});
  EXPECT_EQ(*bad.result, 1);
  EXPECT_EQ(res.liveBlocks(), 0u);
}

// Writes to /dev/full fail for lack of space. Unlike a failed search, this must come back as an
// error and not as status 1.
TEST_F(RunMainTest, StandardOutputFailureIsReturned) {
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  char buf[4096];
  Writer out(full, buf);
  CountingResource res;
  auto r = run(res, {"-v", "sleep"}, {good}, &out);
  ::close(full);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error(), Error::WriteFailed);
  EXPECT_EQ(res.liveBlocks(), 0u);
}

// A reader that leaves standard output blocked for a while, once before the
// search (a full pipe under the start line) and once after it (far more
// results than the pipe holds): neither wait may count as search time.
TEST_F(RunMainTest, ElapsedTimeCoversOnlyTheSearch) {
  const auto delay = std::chrono::milliseconds(600);
  const std::string many = (dir.path() / "many").string();
  // Each name has at least 67 characters, so 2000 of them exceed 130,000 bytes, about twice the
  // usual 64 KiB of a Linux pipe.
  for (int i = 0; i < 2000; ++i)
    writeFile(dir.path() / "many/man1" / ("sleep_" + std::string(60, 'x') + std::to_string(i) + ".1"), "");

  struct Case { const char* what; bool prefill; std::string root; };
  for (const auto& c : {Case{"start line blocked", true, good}, Case{"results blocked", false, many}}) {
    SCOPED_TRACE(c.what);
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    if (c.prefill) {
      ::fcntl(p[1], F_SETFL, O_NONBLOCK);
      // Non-blocking mode lets the fill loop stop when the pipe is full. Blocking mode is then
      // restored, so that the first write of the run has to wait for the reader.
      std::string chunk(4096, 'f');
      while (::write(p[1], chunk.data(), chunk.size()) > 0) {}
      ::fcntl(p[1], F_SETFL, 0);
    }
    std::string got;
    std::thread reader([&] {
      std::this_thread::sleep_for(delay);
      char buf[65536];
      ssize_t n;
      while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    });
    char buf[4096];
    Writer out(p[1], buf);
    CountingResource res;
    auto start = std::chrono::steady_clock::now();
    auto r = run(res, {"-v", "sleep"}, {c.root}, &out);
    auto wall = std::chrono::steady_clock::now() - start;
    ::close(p[1]);
    // The reader ends at end of file, which needs the write end closed first; joining before that
    // would hang.
    reader.join();
    ::close(p[0]);
    ASSERT_TRUE(r.result);
    EXPECT_EQ(*r.result, 0);
    EXPECT_GE(wall, delay) << "the output never blocked";
    std::smatch m;
    ASSERT_TRUE(std::regex_search(got, m, std::regex("\\[=\\] Completed in ([0-9]+\\.[0-9])ms\n$")));
    // The limit is half of the 600 ms delay, so a time that included the wait would fail.
    EXPECT_LT(std::stod(m[1]), 300.0);
  }
}

// Raises the allocation at which memory runs out by one each round until a run gets through. Early
// failures, in the argument copy or the parser's section list, return an error; later ones, inside
// the search, give status 1. The bound of 100 ends the loop if no round succeeds, and the last
// checks then fail.
TEST_F(RunMainTest, OutOfMemoryAtEveryStep) {
  bool succeeded = false;
  bool saw_copy_failure = false, saw_search_failure = false;
  for (std::size_t n = 0; !succeeded && n < 100; ++n) {
    CountingResource res;
    res.failAfter(n);
    auto r = run(res, {"-s", "1", "-s", "8", "--paths", "sleep"}, {good});
    if (!r.result) {
      EXPECT_EQ(r.result.error(), Error::OutOfMemory) << n;
      EXPECT_EQ(r.out, "");
      saw_copy_failure = true;
    } else if (*r.result == 1) {
      // The fallback cannot allocate either.
      EXPECT_EQ(r.err, "[X] Search failed: error.OutOfMemory\n") << n;
      saw_search_failure = true;
    } else {
      EXPECT_EQ(*r.result, 0);
      EXPECT_TRUE(r.out.starts_with("[=] Found 2 entries")) << r.out;
      succeeded = true;
    }
    EXPECT_EQ(res.liveBlocks(), 0u) << n;
  }
  EXPECT_TRUE(succeeded);
  EXPECT_TRUE(saw_copy_failure);
  EXPECT_TRUE(saw_search_failure);
}

}  // namespace
}  // namespace tomefind
