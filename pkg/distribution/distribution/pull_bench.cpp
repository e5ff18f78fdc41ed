// Pull throughput of a single-layer model from the test registry over
// loopback (resumable transport, store write with hashing and fsync), next
// to `curl URL | tee file | openssl dgst -sha256` of the same blob: one
// stream that downloads, writes and hashes. Prints both and their ratio.
//
//   pull_bench [--benchmark_...]        ORV_BENCH_MB=1024 by default

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "pkg/distribution/distribution/client.h"
#include "tests/support/testutil.h"
#include "pkg/distribution/transport/resumable/resumable.h"
#include "pkg/http/transport.h"
#include "pkg/logging/logging.h"
#include "tests/registry/registry.h"

namespace {

// State shared by both benchmarks. Members are destroyed in reverse order of declaration, so the
// client goes first, then the registry, and the temporary directory that holds the store goes
// last.
struct Fixture {
  std::unique_ptr<testutil::TempDir> dir;
  std::unique_ptr<testregistry::Registry> reg;
  std::unique_ptr<distribution::Client> client;
  std::string ref, blob_url;
  std::int64_t bytes = 0;
};

// The function-local static runs the lambda on the first call only. Both benchmarks call this
// before their timed loop, so generating and publishing the layer never counts as download time.
Fixture& Shared() {
  static Fixture f = [] {
    Fixture f;
    f.dir = std::make_unique<testutil::TempDir>();
    std::filesystem::create_directories(*f.dir / "config");
    ::setenv("VORNIK_CONFIG", (*f.dir / "config").c_str(), 1);
    ::unsetenv("VORNIK_AUTH_CONFIG");
    ::unsetenv("REGISTRY_AUTH_FILE");
    ::unsetenv("XDG_RUNTIME_DIR");
    const char* mb = std::getenv("ORV_BENCH_MB");
    // The variable is read in MiB, and the shift by 20 turns it into bytes: 1024 becomes
    // 1073741824.
    f.bytes = static_cast<std::int64_t>(mb ? std::atoll(mb) : 1024) << 20;
    std::string layer(static_cast<size_t>(f.bytes), '\0');
    // The xorshift state must start nonzero, because zero would stay zero and fill the layer with
    // zeros. A fixed seed gives the same bytes, and so the same digest, for a given size.
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i + 8 <= layer.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(&layer[i], &x, 8);
    }
    auto reg = testregistry::Registry::Start();
    if (!reg) {
      std::fprintf(stderr, "registry: %s\n", reg.error().Message().c_str());
      std::exit(1);
    }
    f.reg = std::move(*reg);
    // The layer is moved out here, so from now on only f.bytes knows its size.
    auto pushed = f.reg->PushModel("ai/big", "latest", {{std::string(types::kMediaTypeGGUF), std::move(layer)}});
    f.ref = f.reg->Host() + "/ai/big:latest";
    f.blob_url = f.reg->URL("/v2/ai/big/blobs/" + pushed.layers[0].digest.String());
    logging::Options lo;
    lo.level = logging::WarnLevel;
    auto c = distribution::NewClient({distribution::WithStoreRootPath(*f.dir / "store"),
                                      distribution::WithLogger(logging::New(lo)),
                                      distribution::WithTransport(resumable::New(http::DefaultTransport()))});
    if (!c) {
      std::fprintf(stderr, "client: %s\n", c.error().Message().c_str());
      std::exit(1);
    }
    f.client = std::move(*c);
    return f;
  }();
  return f;
}

// Fastest run of each benchmark in seconds. Zero means no time was recorded, and main then prints
// no summary.
double pull_seconds = 0, curl_seconds = 0;

void BM_Pull(benchmark::State& state) {
  Fixture& f = Shared();
  double best = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Without emptying the store, the second and third iterations would find the model cached and
    // download nothing.
    if (auto st = f.client->ResetStore(); !st) state.SkipWithError(st.error().Message().c_str());
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    auto st = f.client->PullModel(ctx::Context::Background(), f.ref, nullptr);
    // Timed by hand as well, because the summary needs the fastest iteration.
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
    if (best == 0 || s < best) best = s;
  }
  pull_seconds = best;
  state.SetBytesProcessed(state.iterations() * f.bytes);
}

void BM_CurlTeeDgst(benchmark::State& state) {
  Fixture& f = Shared();
  std::string out = *f.dir / "curl.out";
  // With pipefail a failing curl fails the whole pipeline; otherwise only the exit status of
  // openssl would count. The -f flag makes curl fail on an HTTP error status.
  std::string cmd = "set -o pipefail; curl -sf " + testutil::ShQuote(f.blob_url) + " | tee " + testutil::ShQuote(out) +
                    " | openssl dgst -sha256 >/dev/null";
  // Quoted a second time because std::system hands the line to sh, which must pass the whole
  // pipeline to bash as one argument.
  std::string bash = "bash -c " + testutil::ShQuote(cmd);
  double best = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(out);
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    int rc = std::system(bash.c_str());
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (rc != 0) {
      state.SkipWithError("curl | tee | openssl failed");
      break;
    }
    if (best == 0 || s < best) best = s;
  }
  curl_seconds = best;
  state.SetBytesProcessed(state.iterations() * f.bytes);
}

// Real time is used because the work happens in child processes or other threads, which the CPU
// time of the calling thread would miss. Three iterations match the "best of 3" printed by main.
BENCHMARK(BM_CurlTeeDgst)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Pull)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // If a filter selects just one benchmark, the other time stays zero and there is nothing to
  // compare.
  if (pull_seconds > 0 && curl_seconds > 0) {
    double mb = static_cast<double>(Shared().bytes) / (1 << 20);
    std::printf("best of 3, %.0f MiB single layer over loopback:\n", mb);
    std::printf("  curl | tee | openssl dgst: %8.1f MiB/s\n", mb / curl_seconds);
    std::printf("  PullModel:                 %8.1f MiB/s\n", mb / pull_seconds);
    // Both rates cover the same size, so their ratio is the inverse ratio of the times: curl at
    // 2.0 s and the pull at 2.5 s give 0.80.
    std::printf("  ratio PullModel/curl:      %8.2f (goal: at least 0.80)\n", curl_seconds / pull_seconds);
  }
  return 0;
}
