// WriteBlob throughput: copying a file into the store while hashing it.
// Compare with `openssl dgst -sha256` of the same file (writeblob_bench.sh).
// ORV_BENCH_FILE names the input; without it a 512 MiB file of random bytes
// is made in $TMPDIR.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "pkg/distribution/internal/fsutil/fsutil.h"
#include "pkg/distribution/internal/store/store.h"

namespace {

std::string TempBase() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

struct Input {
  std::string path;
  digest::Digest digest;
  std::int64_t size = 0;
  bool owned = false;
};

Input& TheInput() {
  static Input in = [] {
    Input i;
    if (const char* f = std::getenv("ORV_BENCH_FILE"); f && *f) {
      i.path = f;
    } else {
      i.path = TempBase() + "/orv-writeblob-bench.bin";
      i.owned = true;
      std::ofstream out(i.path, std::ios::binary | std::ios::trunc);
      std::mt19937_64 rng(42);
      std::string chunk(1 << 20, '\0');
      for (int mb = 0; mb < 512; ++mb) {
        for (size_t k = 0; k < chunk.size(); k += 8) {
          std::uint64_t v = rng();
          std::memcpy(&chunk[k], &v, 8);
        }
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      }
    }
    int fd = ::open(i.path.c_str(), O_RDONLY);
    io::FdReader r(fd);
    auto h = digest::Hasher::New("sha256");
    std::string buf(1 << 20, '\0');
    for (;;) {
      auto n = r.Read(buf);
      if (!n) break;
      h->Write(std::string_view(buf.data(), *n));
      i.size += static_cast<std::int64_t>(*n);
    }
    ::close(fd);
    i.digest = h->Sum();
    return i;
  }();
  return in;
}

// Hands out at most cap bytes per read, as a socket does.
class Capped final : public io::Reader {
 public:
  Capped(io::Reader& r, size_t cap) : r_(r), cap_(cap) {}
  errors::Result<size_t> Read(std::span<char> buf) override {
    return r_.Read(buf.first(std::min(buf.size(), cap_)));
  }

 private:
  io::Reader& r_;
  size_t cap_;
};

// state.range(0): the most bytes one read of the source yields (0: no cap).
void BM_WriteBlob(benchmark::State& state) {
  Input& in = TheInput();
  std::string root = TempBase() + "/orv-writeblob-bench-store";
  fsutil::RemoveAll(root);
  auto s = store::LocalStore::New(root);
  if (!s) {
    state.SkipWithError(s.error().Message().c_str());
    return;
  }
  std::string blob = *(*s)->BlobPath(in.digest);
  for (auto _ : state) {
    state.PauseTiming();
    ::unlink(blob.c_str());
    int fd = ::open(in.path.c_str(), O_RDONLY);
    state.ResumeTiming();
    io::FdReader file(fd);
    Capped capped(file, static_cast<size_t>(state.range(0)));
    io::Reader& r = state.range(0) == 0 ? static_cast<io::Reader&>(file) : capped;
    auto st = (*s)->WriteBlob(in.digest, r);
    state.PauseTiming();
    ::close(fd);
    if (!st) state.SkipWithError(st.error().Message().c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * in.size);
  fsutil::RemoveAll(root);
}
BENCHMARK(BM_WriteBlob)->Arg(0)->Arg(64 << 10)->Arg(16 << 10)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (TheInput().owned) ::unlink(TheInput().path.c_str());
  return 0;
}
