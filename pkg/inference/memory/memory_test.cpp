/*
 * Checks the memory verdicts against chosen totals, the reading of the real host's totals, and the
 * estimator's handling of its backend. The table test builds systemMemoryInfo directly; the
 * estimator tests put the same class under NewEstimator and plug in a FakeBackend, which records
 * its last call and returns a preset answer. The host test compares the RAM total with a second,
 * independent reading from /proc/meminfo, so it runs only on Linux. The last test works on a
 * process-wide flag and puts it back to off.
 */
#include "pkg/inference/memory/memory.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "pkg/io/io.h"
#include "pkg/strfmt/strfmt.h"

namespace memory {
namespace {

constexpr std::uint64_t GiB = 1ull << 30;

// A logger whose output can be read back. out must be declared before log, because members are
// initialised in declaration order and log's options take out.
struct CapturedLog {
  std::shared_ptr<io::StringWriter> out = std::make_shared<io::StringWriter>();
  std::shared_ptr<logging::Entry> log = logging::New(logging::Options{.out = out, .level = logging::InfoLevel, .clock = {}, .exit = {}});
};

// Each row is a need and a total, both as RAM then VRAM. Rows that differ from a limit by one
// byte, such as 8 GiB + 1 against 8 GiB, fix the comparison as "at least" and not "more than".
TEST(HaveSufficientMemory, Table) {
  struct Case {
    RequiredMemory required;
    RequiredMemory total;
    bool want;
    const char* err;  // nullptr: no error
  } cases[] = {
      {{4 * GiB, 2 * GiB}, {8 * GiB, 1}, false, "system VRAM unknown"},
      {{4 * GiB, 1}, {8 * GiB, 1}, true, nullptr},
      {{8 * GiB, 0}, {8 * GiB, 5 * GiB}, true, nullptr},
      {{8 * GiB + 1, 0}, {8 * GiB, 5 * GiB}, false, nullptr},
      {{1, 5 * GiB + 1}, {8 * GiB, 5 * GiB}, false, nullptr},
      {{2, 0}, {1, 5 * GiB}, false, "system RAM unknown"},
      // RAM is asked about first.
      {{2, 2}, {1, 1}, false, "system RAM unknown"},
      // 0 and 1 pass against unknown totals.
      {{1, 1}, {1, 1}, true, nullptr},
      {{0, 0}, {1, 1}, true, nullptr},
      // An unknown total still decides a need it can compare.
      {{1, 6 * GiB}, {1, 5 * GiB}, false, nullptr},
      {{0, 0}, {0, 0}, true, nullptr},
  };
  for (const auto& c : cases) {
    std::string name = strfmt::Sprintf("need %d/%d of %d/%d", c.required.RAM, c.required.VRAM, c.total.RAM, c.total.VRAM);
    systemMemoryInfo info(logging::New(), c.total);
    EXPECT_EQ(info.GetTotalMemory(), c.total) << name;
    auto got = info.HaveSufficientMemory(c.required);
    // When err is set, want is not looked at: an error is a third outcome beside true and false.
    if (c.err != nullptr) {
      ASSERT_FALSE(got) << name;
      EXPECT_EQ(got.error().Message(), c.err) << name;
    } else {
      ASSERT_TRUE(got) << name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << name;
    }
  }
}

// The kernel's MemTotal in bytes, or 0 when the key is not found, which the caller's check for
// more than 1 turns into a test failure.
std::uint64_t MemTotalFromProc() {
  std::ifstream in("/proc/meminfo");
  std::string key, unit;
  std::uint64_t kib = 0;
  // Reads three words at a time, as in "MemTotal: 16384 kB", which gives 16384 * 1024 = 16777216
  // bytes. MemTotal is the file's first entry, so the loop returns before it meets entries that
  // have no unit.
  while (in >> key >> kib >> unit) {
    if (key == "MemTotal:") return kib * 1024;
  }
  return 0;
}

TEST(NewSystemMemoryInfo, ReadsHostRAMAndMarksVRAMUnknownOnLinux) {
  CapturedLog c;
  auto info = NewSystemMemoryInfo(c.log, gpuinfo::New("/opt/server"));
  ASSERT_TRUE(info) << info.error().Message();
  std::uint64_t ram = MemTotalFromProc();
  // Rules out both 0, a failed read of /proc/meminfo, and 1, which would look like the unknown
  // marker in the comparison that follows.
  ASSERT_GT(ram, 1u);
  EXPECT_EQ((*info)->GetTotalMemory(), (RequiredMemory{ram, 1}));

  const std::string& text = c.out->str();
  EXPECT_NE(text.find("level=warning msg=\"Could not read VRAM size: could not get metal VRAM size\"\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(strfmt::Sprintf("level=info msg=\"Running on system with %d MB RAM\"\n", ram >> 20)),
            std::string::npos)
      << text;
  // The info line for a known VRAM total would end in VRAM and the closing quote. The warning ends
  // in "VRAM size" instead, so it does not match here.
  EXPECT_EQ(text.find("VRAM\""), std::string::npos) << text;
  // Exactly the two lines, VRAM first.
  EXPECT_LT(text.find("VRAM size"), text.find("MB RAM"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;

  // Unknown VRAM: a model that needs GPU memory gets no decision.
  auto sufficient = (*info)->HaveSufficientMemory({1, 2});
  ASSERT_FALSE(sufficient);
  EXPECT_EQ(sufficient.error().Message(), "system VRAM unknown");
  // A VRAM need of 0 gets past the unknown VRAM total, and one byte of RAM too many then gives a
  // plain false, not an error.
  EXPECT_EQ((*info)->HaveSufficientMemory({ram + 1, 0}), false);
}

// Records what it was asked and answers with a fixed result.
class FakeBackend final : public MemoryEstimatorBackend {
 public:
  explicit FakeBackend(errors::Result<RequiredMemory> answer) : answer_(std::move(answer)) {}
  errors::Result<RequiredMemory> GetRequiredMemoryForModel(const ctx::Context& ctx, const std::string& model,
                                                           const inference::BackendConfiguration* config) const override {
    ++calls;
    seenModel = model;
    seenConfig = config;
    // Sampled during the call, so a test can tell whether the caller's own context arrived here or
    // some other one.
    seenCtxDone = ctx.Done();
    return answer_;
  }
  // Mutable because the interface method is const, yet has to record what it was asked.
  mutable int calls = 0;
  mutable std::string seenModel;
  mutable const inference::BackendConfiguration* seenConfig = nullptr;
  mutable bool seenCtxDone = false;

 private:
  errors::Result<RequiredMemory> answer_;
};

std::shared_ptr<SystemMemoryInfo> Totals(RequiredMemory total) {
  return std::make_shared<systemMemoryInfo>(logging::New(), total);
}

TEST(MemoryEstimator, WithoutDefaultBackend) {
  auto estimator = NewEstimator(Totals({8 * GiB, 4 * GiB}));
  auto required = estimator->GetRequiredMemoryForModel(ctx::Context::Background(), "ai/smollm2", nullptr);
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().Message(), "default backend not configured");

  // The same failure seen through the check: it stops at the estimate, so the text has the
  // estimating prefix and the totals play no part.
  auto check = estimator->HaveSufficientMemoryForModel(ctx::Context::Background(), "ai/smollm2", nullptr);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().Message(), "estimating required memory for model: default backend not configured");
}

TEST(MemoryEstimator, PassesTheBackendsAnswerThrough) {
  auto estimator = NewEstimator(Totals({8 * GiB, 4 * GiB}));
  auto backend = std::make_shared<FakeBackend>(RequiredMemory{3 * GiB, 5 * GiB});
  estimator->SetDefaultBackend(backend);

  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  // Cancelled before the call: the estimator does not look at the context itself, so the answer
  // still comes back, and seenCtxDone proves that this context was handed on.
  cancel();
  inference::BackendConfiguration config{8192, {"--jinja"}};
  auto required = estimator->GetRequiredMemoryForModel(c, "ai/gemma3:latest", &config);
  ASSERT_TRUE(required) << required.error().Message();
  EXPECT_EQ(*required, (RequiredMemory{3 * GiB, 5 * GiB}));
  EXPECT_EQ(backend->seenModel, "ai/gemma3:latest");
  // Compares addresses: the backend must receive the caller's own object, not a copy.
  EXPECT_EQ(backend->seenConfig, &config);
  EXPECT_TRUE(backend->seenCtxDone);

  // VRAM over the total: not sufficient, no error, both sides reported.
  auto check = estimator->HaveSufficientMemoryForModel(ctx::Context::Background(), "ai/gemma3", nullptr);
  ASSERT_TRUE(check) << check.error().Message();
  EXPECT_EQ(*check, (ModelMemoryCheck{false, {3 * GiB, 5 * GiB}, {8 * GiB, 4 * GiB}}));
  EXPECT_EQ(backend->seenConfig, nullptr);
  EXPECT_FALSE(backend->seenCtxDone);

  // Needs equal to the totals in both kinds count as sufficient. Setting a second backend replaces
  // the first for the calls that follow.
  auto fits = std::make_shared<FakeBackend>(RequiredMemory{8 * GiB, 4 * GiB});
  estimator->SetDefaultBackend(fits);
  check = estimator->HaveSufficientMemoryForModel(ctx::Context::Background(), "ai/gemma3", nullptr);
  ASSERT_TRUE(check);
  EXPECT_EQ(*check, (ModelMemoryCheck{true, {8 * GiB, 4 * GiB}, {8 * GiB, 4 * GiB}}));
  // One direct estimate and one check make two calls, so a check asks its backend once, and the
  // replaced backend is not asked again.
  EXPECT_EQ(backend->calls, 2);
  EXPECT_EQ(fits->calls, 1);
}

TEST(MemoryEstimator, WrapsErrorsKeepingThemMatchable) {
  errors::Error sentinel = errors::New("registry unreachable");
  errors::Error gguf = errors::Make<inference::ErrGGUFParse>(errors::New("bad magic"));
  // One plain error and one typed error, to show that neither the pass-through nor the wrapping
  // depends on the kind of cause.
  for (const errors::Error& cause : {sentinel, gguf}) {
    auto estimator = NewEstimator(Totals({8 * GiB, 4 * GiB}));
    estimator->SetDefaultBackend(std::make_shared<FakeBackend>(errors::Fail(cause)));

    auto required = estimator->GetRequiredMemoryForModel(ctx::Context::Background(), "m", nullptr);
    ASSERT_FALSE(required);
    // SameAs asks for the very same error, so the direct estimate may not add a prefix as the
    // check does.
    EXPECT_TRUE(required.error().SameAs(cause)) << "passed through unchanged";

    auto check = estimator->HaveSufficientMemoryForModel(ctx::Context::Background(), "m", nullptr);
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error().Message(), "estimating required memory for model: " + cause.Message());
    EXPECT_TRUE(errors::Is(check.error(), cause));
  }
  auto estimator = NewEstimator(Totals({8 * GiB, 4 * GiB}));
  estimator->SetDefaultBackend(std::make_shared<FakeBackend>(errors::Fail(gguf)));
  auto check = estimator->HaveSufficientMemoryForModel(ctx::Context::Background(), "m", nullptr);
  ASSERT_FALSE(check);
  // Finding the error by its type must work through the check's prefix too, not just finding it by
  // identity as in the loop.
  EXPECT_NE(errors::As<inference::ErrGGUFParse>(check.error()), nullptr);
}

TEST(MemoryEstimator, UnknownTotalIsACheckError) {
  auto estimator = NewEstimator(Totals({8 * GiB, 1}));
  estimator->SetDefaultBackend(std::make_shared<FakeBackend>(RequiredMemory{4 * GiB, 2 * GiB}));
  auto check = estimator->HaveSufficientMemoryForModel(ctx::Context::Background(), "m", nullptr);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().Message(), "checking if system has sufficient memory: system VRAM unknown");

  // Same totals, but a VRAM need of 1 passes the unknown marker, so RAM decides: 4 GiB of 8 GiB is
  // sufficient.
  estimator->SetDefaultBackend(std::make_shared<FakeBackend>(RequiredMemory{4 * GiB, 1}));
  check = estimator->HaveSufficientMemoryForModel(ctx::Context::Background(), "m", nullptr);
  ASSERT_TRUE(check);
  EXPECT_EQ(*check, (ModelMemoryCheck{true, {4 * GiB, 1}, {8 * GiB, 1}}));
}

TEST(RuntimeMemoryCheck, OffUntilSwitchedOn) {
  // Nothing else in this program sets it.
  EXPECT_FALSE(RuntimeMemoryCheckEnabled());
  SetRuntimeMemoryCheck(true);
  EXPECT_TRUE(RuntimeMemoryCheckEnabled());
  // Also leaves the process-wide flag as it was found, so the first expectation holds again if the
  // test is repeated.
  SetRuntimeMemoryCheck(false);
  EXPECT_FALSE(RuntimeMemoryCheckEnabled());
}

}  // namespace
}  // namespace memory
