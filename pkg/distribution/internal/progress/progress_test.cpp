/*
 * Checks the progress lines byte for byte, the throttling of the reporter, its handling of errors
 * and the counting reader. The reporter tests replace the layer, the writer and, where timing
 * matters, the clock, then send updates by hand through the channel from Updates. Each closes the
 * channel and calls Wait before it looks at the recorded lines, because the lines are written on
 * the reporter's thread. The reader test uses a channel without a reporter, so it can choose when
 * the channel is full.
 */
#include "pkg/distribution/internal/progress/progress.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Stands in for a layer with a chosen digest and size. Given an error, DiffID and Digest fail with
// it while Size still succeeds, so a test can tell which of the two calls stopped the reporter.
class FakeLayer final : public oci::Layer {
 public:
  FakeLayer(std::string hex, std::int64_t size, errors::Error err = {}) : hex_(std::move(hex)), size_(size), err_(err) {}
  errors::Result<digest::Digest> Digest() const override { return DiffID(); }
  errors::Result<digest::Digest> DiffID() const override {
    if (err_) return errors::Fail(err_);
    return digest::Digest{"sha256", hex_};
  }
  errors::Result<std::unique_ptr<io::ReadCloser>> Compressed() const override { return Uncompressed(); }
  errors::Result<std::unique_ptr<io::ReadCloser>> Uncompressed() const override {
    return std::unique_ptr<io::ReadCloser>(std::make_unique<io::StringReader>(""));
  }
  errors::Result<std::int64_t> Size() const override { return size_; }
  errors::Result<std::string> MediaType() const override { return std::string("x"); }

 private:
  std::string hex_;
  std::int64_t size_;
  errors::Error err_;
};

// Records each write call as one element; fails from the n-th call on.
class Lines final : public io::Writer {
 public:
  explicit Lines(int fail_from = -1) : fail_from_(fail_from) {}
  errors::Result<size_t> Write(std::string_view data) override {
    std::lock_guard lk(mu_);
    // Failed calls are not recorded, so the count stays at fail_from_ and every later call fails
    // too. With 1, the first call is kept and the second fails; the default of -1 never fails.
    if (fail_from_ >= 0 && static_cast<int>(calls_.size()) >= fail_from_) return errors::Fail(errors::New("broken pipe"));
    calls_.emplace_back(data);
    return data.size();
  }
  std::vector<std::string> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  int fail_from_;
  std::vector<std::string> calls_;
};

const std::string kHex(64, 'd');

// A clock that hands out the given instants, one per call.
struct ScriptedClock {
  std::vector<std::chrono::milliseconds> at;
  size_t next = 0;
  // The function holds a pointer to this object, which must therefore outlive the reporter. Asking
  // for more instants than were scripted makes at() throw.
  progress::Reporter::Clock Fn() {
    return [this] { return std::chrono::steady_clock::time_point(at.at(next++)); };
  }
};

// Each step sends one update at a scripted instant and says whether it must produce a line.
TEST(Reporter, ThrottleTable) {
  constexpr std::int64_t kMiB = 1 << 20;
  struct Step {
    int ms;
    std::int64_t complete;
    bool line;
  };
  struct Case {
    std::string name;
    std::int64_t layer_size;
    std::vector<Step> steps;
  };
  // In the "99 ms later" case the third update is measured from the line at 0 ms, not from the
  // held-back one at 99. In the MiB case the last step is one byte short of a further MiB. In the
  // last case the mark stays at 0, so reaching kMiB is a full step; had it moved to kMiB - 1, the
  // step would be a single byte.
  const Case cases[] = {
      {"first update of one byte", 10 * kMiB, {{0, 1, true}}},
      {"10 ms and 100 bytes later", 10 * kMiB, {{0, 100, true}, {10, 200, false}}},
      {"100 ms later", 10 * kMiB, {{0, 100, true}, {100, 200, true}}},
      {"99 ms later", 10 * kMiB, {{0, 100, true}, {99, 200, false}, {199, 300, true}}},
      {"a MiB beyond the last line", 10 * kMiB, {{0, 100, true}, {1, 100 + kMiB, true}, {2, 100 + 2 * kMiB - 1, false}}},
      {"completing 1 ms after a line", 1000, {{0, 10, true}, {1, 1000, true}}},
      {"dropped updates do not move the mark", 10 * kMiB, {{0, 0, true}, {50, kMiB - 1, false}, {60, kMiB, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the reporter, as is the writer, so both are destroyed after its thread has
    // been joined.
    ScriptedClock clock;
    for (const auto& s : c.steps) clock.at.push_back(std::chrono::milliseconds(s.ms));
    Lines out;
    progress::Reporter r(&out, progress::PullMsg, 12345, std::make_shared<FakeLayer>(kHex, c.layer_size), clock.Fn());
    auto ch = r.Updates();
    std::vector<std::string> want;
    for (const auto& s : c.steps) {
      // Send waits for room, so every step reaches the reporter in order; TrySend could lose one
      // and shift the scripted instants.
      ASSERT_TRUE(ch->Send(ctx::Context::Background(), progress::Update{0, s.complete, {}}));
      if (s.line) {
        // The total is the image size given to the reporter, while pulled and the layer's current
        // both carry the bytes complete.
        want.push_back(*progress::Encode(progress::Message{
            "progress", progress::PullMsg({0, s.complete, {}}), 12345, static_cast<std::uint64_t>(s.complete),
            {"sha256:" + kHex, static_cast<std::uint64_t>(c.layer_size), static_cast<std::uint64_t>(s.complete)}}));
      }
    }
    ch->Close();
    EXPECT_FALSE(r.Wait());
    EXPECT_EQ(out.calls(), want);
  }
}

TEST(Lines, ExactBytes) {
  Lines out;
  ASSERT_TRUE(progress::WriteProgress(&out, "Downloaded: 1.50 MB", 30, 1572864, "sha256:" + kHex, 20, 1572864));
  ASSERT_TRUE(progress::WriteSuccess(&out, "Model pulled successfully"));
  ASSERT_TRUE(progress::WriteError(&out, "Error: a <b> & c"));
  EXPECT_EQ(out.calls(), (std::vector<std::string>{
                             "{\"type\":\"progress\",\"message\":\"Downloaded: 1.50 MB\",\"total\":30,\"pulled\":1572864,"
                             "\"layer\":{\"ID\":\"sha256:" + kHex + "\",\"Size\":20,\"Current\":1572864}}\n",
                             "{\"type\":\"success\",\"message\":\"Model pulled successfully\",\"total\":0,\"pulled\":0,"
                             "\"layer\":{\"ID\":\"\",\"Size\":0,\"Current\":0}}\n",
                             "{\"type\":\"error\",\"message\":\"Error: a \\u003cb\\u003e \\u0026 c\",\"total\":0,"
                             "\"pulled\":0,\"layer\":{\"ID\":\"\",\"Size\":0,\"Current\":0}}\n",
                         }));
  EXPECT_TRUE(progress::WriteSuccess(nullptr, "nobody listens"));
}

TEST(Lines, Messages) {
  EXPECT_EQ(progress::PullMsg({0, 1572864, {}}), "Downloaded: 1.50 MB");
  EXPECT_EQ(progress::PullMsg({0, 0, {}}), "Downloaded: 0.00 MB");
  EXPECT_EQ(progress::PushMsg({0, 1048576 * 3, {}}), "Uploaded: 3.00 MB");
  EXPECT_EQ(progress::SafeUint64(-5), 0u);
}

// Each block runs its own reporter through one case outside the normal path.
TEST(Reporter, PushTotalsNegativeSizeAndFailures) {
  {  // without a layer the size is the update's total; a negative image size is 0
    Lines out;
    progress::Reporter r(&out, progress::PushMsg, -1, nullptr);
    auto ch = r.Updates();
    ch->Send(ctx::Context::Background(), {30, 30, {}});
    ch->Close();
    EXPECT_FALSE(r.Wait());
    ASSERT_EQ(out.calls().size(), 1u);
    // The total of 0 comes from the image size -1, and the layer size 30 from the update itself.
    // 30 bytes round to 0.00 MB.
    EXPECT_EQ(out.calls()[0], *progress::Encode({"progress", "Uploaded: 0.00 MB", 0, 30, {"", 30, 30}}));
  }
  {  // a layer of negative size reports Size 0
    Lines out;
    progress::Reporter r(&out, progress::PullMsg, 5, std::make_shared<FakeLayer>(kHex, -7));
    auto ch = r.Updates();
    ch->Send(ctx::Context::Background(), {0, 3, {}});
    ch->Close();
    r.Wait();
    ASSERT_EQ(out.calls().size(), 1u);
    EXPECT_NE(out.calls()[0].find("\"Size\":0,"), std::string::npos);
  }
  {  // a layer without diff ID: no lines, the error kept
    Lines out;
    errors::Error bad = errors::New("no diff id");
    progress::Reporter r(&out, progress::PullMsg, 5, std::make_shared<FakeLayer>(kHex, 5, bad));
    auto ch = r.Updates();
    ch->Send(ctx::Context::Background(), {0, 3, {}});
    ch->Close();
    EXPECT_TRUE(r.Wait().SameAs(bad));
    EXPECT_TRUE(out.calls().empty());
  }
  {  // a failing writer stops the lines; updates are still taken
    Lines out(1);
    // The instants are 200 ms apart, so throttling holds nothing back and a missing line can only
    // come from the failing writer.
    ScriptedClock clock{{0ms, 200ms, 400ms}};
    progress::Reporter r(&out, progress::PullMsg, 5, std::make_shared<FakeLayer>(kHex, 100), clock.Fn());
    auto ch = r.Updates();
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(ch->Send(ctx::Context::Background(), {0, i, {}}));
    ch->Close();
    auto err = r.Wait();
    EXPECT_EQ(err.Message(), "broken pipe");
    EXPECT_EQ(out.calls().size(), 1u);
    EXPECT_EQ(clock.next, 2u);  // the third update was dropped before the clock was read
  }
}

// Hands out the data in pieces of at most 3 bytes.
class Chunks final : public io::Reader {
 public:
  explicit Chunks(std::string d) : d_(std::move(d)) {}
  errors::Result<size_t> Read(std::span<char> buf) override {
    // The end is reported by a read of its own, after the last bytes have been handed out, so no
    // read returns both data and the end.
    if (pos_ >= d_.size()) return errors::Fail(io::ErrEOF);
    size_t n = std::min<size_t>({3, buf.size(), d_.size() - pos_});
    std::copy_n(d_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string d_;
  size_t pos_ = 0;
};

// Ten bytes arrive as 3, 3, 3 and 1, giving running totals of 3, 6, 9 and 10. The channel holds
// one update, and a full channel drops the new total rather than replacing the old, so 3 and 9 are
// received.
TEST(Reader, OffersEveryReadAndDeliversTheEnd) {
  auto ch = std::make_shared<progress::UpdateChan>(1);
  Chunks src("0123456789");
  progress::Reader r(src, ch);
  char buf[16];
  ASSERT_EQ(*r.Read(buf), 3u);
  ASSERT_EQ(*r.Read(buf), 3u);  // the channel is full: this update is dropped
  EXPECT_EQ(ch->TryRecv()->complete, 3);
  EXPECT_FALSE(ch->TryRecv());
  ASSERT_EQ(*r.Read(buf), 3u);
  ASSERT_EQ(*r.Read(buf), 1u);
  EXPECT_EQ(ch->TryRecv()->complete, 9);  // 10 was dropped, 9 stayed
  std::thread reader([&] { EXPECT_TRUE(r.Read(buf).error().SameAs(io::ErrEOF)); });
  // The end waits for room, so it is never lost.
  auto last = ch->Recv(ctx::Context::Background());
  // Total reads a plain counter that the other thread changes, so that thread must have ended
  // first.
  reader.join();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->complete, 10);
  // The reader does not know the length of its stream and leaves the total at 0.
  EXPECT_EQ(last->total, 0);
  EXPECT_EQ(r.Total(), 10);
}

}  // namespace
