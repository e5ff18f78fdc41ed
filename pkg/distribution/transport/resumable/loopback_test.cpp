// A large download over a real loopback connection that the server cuts.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstring>

#include "pkg/distribution/transport/internal/common/common.h"
#include "pkg/distribution/transport/resumable/resumable.h"
#include "pkg/http/transport.h"
#include "tests/support/testserver.h"

namespace resumable {
namespace {

// 256 MiB is 268435456 bytes, so the last valid offset is 268435455.
constexpr int64_t kSize = int64_t{256} << 20;
// A strong tag, so the resuming body may send it back in If-Range.
const std::string kETag = "\"gen-1\"";

// A pure function of its input: the server and the expected digest derive the same bytes
// independently, with no shared buffer.
uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// The resource's bytes at [offset, offset + n): generated, never stored whole.
void Fill(char* dst, int64_t offset, size_t n) {
  // Works for unaligned starts: offset 13 lies in word 1 at byte 5, so 3 bytes are taken and the
  // next round begins at word 2. Splitting a range into several calls therefore gives the same
  // bytes as one call, which the odd cut offsets depend on.
  for (size_t i = 0; i < n;) {
    uint64_t pos = static_cast<uint64_t>(offset) + i;
    uint64_t word = Mix(pos / 8);
    size_t in_word = pos % 8;
    size_t take = std::min<size_t>(8 - in_word, n - i);
    std::memcpy(dst + i, reinterpret_cast<const char*>(&word) + in_word, take);
    i += take;
  }
}

// Owns one OpenSSL digest context. Hex finalizes it, so it comes last, after the final Update.
class Sha256 {
 public:
  Sha256() : c_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(c_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(c_); }
  void Update(const char* p, size_t n) { EVP_DigestUpdate(c_, p, n); }
  std::string Hex() {
    unsigned char d[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(c_, d, &len);
    std::string out;
    for (unsigned i = 0; i < len; ++i) out += "0123456789abcdef"[d[i] >> 4], out += "0123456789abcdef"[d[i] & 15];
    return out;
  }

 private:
  EVP_MD_CTX* c_;
};

// Hashes the first size bytes in 1 MiB steps, the last one shorter if needed. A smaller size gives
// the digest of a prefix, which is how a truncated download is checked.
std::string ExpectedSha(int64_t size) {
  Sha256 h;
  std::vector<char> buf(1 << 20);
  for (int64_t off = 0; off < size; off += static_cast<int64_t>(buf.size())) {
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size - off));
    Fill(buf.data(), off, n);
    h.Update(buf.data(), n);
  }
  return h.Hex();
}

// Serves the generated resource with ranges; the k-th request is cut after
// the absolute offset cuts[k].
class CuttingServer {
 public:
  explicit CuttingServer(std::vector<int64_t> cuts) : cuts_(std::move(cuts)) {
    auto s = testsupport::TestServer::Start([this](const testsupport::ServerRequest& r, testsupport::Sink& w) {
      Serve(r, w);
    });
    EXPECT_TRUE(s);
    server_ = std::move(*s);
  }
  std::string URL() const { return server_->URL("/v2/model/blobs/sha256:big"); }
  std::vector<std::string> ranges() {
    std::lock_guard lk(mu_);
    return ranges_;
  }

 private:
  void Serve(const testsupport::ServerRequest& r, testsupport::Sink& w) {
    // The post-increment gives the first request index 0, matching cuts_[0].
    const size_t k = requests_++;
    int64_t first = 0, last = kSize - 1;
    bool partial = false;
    const std::string range = r.header.Get("Range");
    {
      std::lock_guard lk(mu_);
      // Range and If-Range are joined by a bar, so a request with neither is recorded as "|".
      ranges_.push_back(range + "|" + r.header.Get("If-Range"));
    }
    // The range is honoured only when If-Range matches the current tag; otherwise the whole
    // resource goes out with status 200.
    if (auto sr = common::ParseSingleRange(range); sr.ok && r.header.Get("If-Range") == kETag) {
      first = sr.first;
      if (sr.last >= 0) last = std::min(sr.last, kSize - 1);
      partial = true;
    }
    std::vector<std::pair<std::string, std::string>> fields = {{"Accept-Ranges", "bytes"}, {"ETag", kETag}};
    if (partial)
      fields.push_back({"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                             std::to_string(kSize)});
    // The promised length covers the full remainder even when a cut will come sooner. That gap is
    // what lets the client notice the early end.
    if (!w.Write(testsupport::Head(partial ? 206 : 200, fields, last - first + 1))) return;
    const int64_t cut = k < cuts_.size() ? cuts_[k] : kSize;
    std::vector<char> buf(256 << 10);
    for (int64_t off = first; off <= last;) {
      // Cuts are offsets in the resource, not in the response. The chunk size below is also
      // limited by cut - off, so sending stops exactly at the cut.
      if (off >= cut) {
        w.Cut();
        return;
      }
      size_t n = static_cast<size_t>(std::min<int64_t>({static_cast<int64_t>(buf.size()), last + 1 - off, cut - off}));
      Fill(buf.data(), off, n);
      if (!w.Write(std::string_view(buf.data(), n))) return;
      off += static_cast<int64_t>(n);
    }
  }

  std::vector<int64_t> cuts_;
  std::atomic<size_t> requests_{0};
  std::mutex mu_;
  std::vector<std::string> ranges_;
  // Declared last and so destroyed first, before the mutex, counter and lists that its handler
  // reaches through this.
  std::unique_ptr<testsupport::TestServer> server_;
};

struct Download {
  int64_t bytes = 0;
  std::string sha;
  errors::Error end;
  int64_t content_length = 0;
};

// Reads until the body reports an error and keeps that error in end, so the tests can tell a
// complete end from a broken one. If the round trip fails, the result stays at its defaults.
Download Fetch(const std::string& url) {
  auto tr = New(http::NewTransport());
  auto req = http::NewRequest(ctx::Context::Background(), "GET", url);
  EXPECT_TRUE(req);
  auto r = tr->RoundTrip(*req);
  EXPECT_TRUE(r) << r.error().Message();
  Download d;
  if (!r) return d;
  d.content_length = r->content_length;
  Sha256 h;
  std::vector<char> buf(1 << 20);
  for (;;) {
    auto n = r->body->Read(buf);
    if (!n) {
      d.end = n.error();
      break;
    }
    h.Update(buf.data(), *n);
    d.bytes += static_cast<int64_t>(*n);
  }
  (void)r->body->Close();
  d.sha = h.Hex();
  return d;
}

TEST(Loopback, ThreeCutsArriveWholeWithFlatMemory) {
  const std::string want = ExpectedSha(kSize);
  // Three cuts equal the default budget of three resumes. The second and third are not multiples
  // of 8, so those resumes begin inside a generated word.
  CuttingServer srv({int64_t{40} << 20, (int64_t{110} << 20) + 12345, (int64_t{200} << 20) + 1});
  // Taken after the expected digest is computed, so that work's memory is already in the baseline.
  const int64_t before = testsupport::PeakRSSKiB();
  Download d = Fetch(srv.URL());
  const int64_t grew_kib = testsupport::PeakRSSKiB() - before;
  EXPECT_TRUE(errors::Is(d.end, io::ErrEOF)) << d.end.Message();
  EXPECT_EQ(d.content_length, kSize);
  EXPECT_EQ(d.bytes, kSize);
  EXPECT_EQ(d.sha, want);
  // Nothing close to the body's size is ever held: a few buffers at most.
  EXPECT_LT(grew_kib, 48 * 1024) << "peak RSS grew by " << grew_kib << " KiB";
  auto ranges = srv.ranges();
  ASSERT_EQ(ranges.size(), 4u);
  EXPECT_EQ(ranges[0], "|");
  // The first response was a 200, which gives a total but no range end, so the first resume is
  // open-ended from 40 MiB.
  EXPECT_EQ(ranges[1], "bytes=41943040-|" + kETag);
  // Once a 206 named the end, later resumes ask for a closed range.
  EXPECT_EQ(ranges[3], "bytes=209715201-268435455|" + kETag);
}

TEST(Loopback, FourthCutGivesTheBytesSoFarAndAnUnexpectedEnd) {
  const int64_t fourth = (int64_t{230} << 20) + 7;
  CuttingServer srv({int64_t{10} << 20, int64_t{60} << 20, int64_t{150} << 20, fourth});
  Download d = Fetch(srv.URL());
  // Three resumes have used up the budget, so the fourth early end must reach the reader as an
  // error and not as a normal end.
  EXPECT_TRUE(errors::Is(d.end, io::ErrUnexpectedEOF)) << d.end.Message();
  EXPECT_EQ(d.bytes, fourth);
  // The bytes delivered before the failure must still be the exact prefix, with no gap or repeat
  // at the three joins.
  EXPECT_EQ(d.sha, ExpectedSha(fourth));
  EXPECT_EQ(srv.ranges().size(), 4u);
}

}  // namespace
}  // namespace resumable
