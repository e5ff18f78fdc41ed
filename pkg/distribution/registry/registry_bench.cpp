// Pull and push throughput of one large layer over loopback against the test
// registry, next to curl moving the same blob. Figures, not a test:
//   registry_bench [MiB]   (default 1024)
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "pkg/distribution/internal/partial/partial.h"
#include "pkg/distribution/registry/client.h"
#include "tests/registry/artifact.h"
#include "tests/registry/registry.h"
#include "tests/support/testutil.h"

namespace {

using Clock = std::chrono::steady_clock;

// A steady clock, so that a change of the system time during a transfer cannot distort the figure.
double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// curl's own figure (bytes per second) for a transfer with fixed arguments;
// 0 when the server did not accept it, so a refused request never shows as speed.
double CurlSpeed(const std::string& args, const char* what) {
  // The -w format prints the status, a space and the speed, for example "200 1234567". The string
  // goes through a shell, so callers have to quote URLs and paths within args themselves.
  std::string cmd = "curl -sS -o /dev/null -w '%{http_code} %{" + std::string(what) + "}' " + args;
  const std::string out = testutil::ShOut(cmd);
  // atoi stops at the space and so yields the status. Empty output gives 0, which the range check
  // below treats as a refusal.
  int code = std::atoi(out.c_str());
  if (code < 200 || code > 299) {
    std::fprintf(stderr, "curl: status %d for %s\n", code, args.c_str());
    return 0;
  }
  const char* speed = std::strchr(out.c_str(), ' ');
  return speed ? std::atof(speed + 1) : 0;
}


}  // namespace

int main(int argc, char** argv) {
  const std::int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  // A shift by 20 turns MiB into bytes: the default 1024 becomes 1073741824.
  const std::int64_t size = mib << 20;
  auto reg = testregistry::Registry::Start();
  if (!reg) {
    std::fprintf(stderr, "registry: %s\n", reg.error().Message().c_str());
    return 1;
  }
  std::string data(static_cast<size_t>(size), '\0');
  // Each 8-byte word is its offset times a large odd constant, so the layer is not one repeated
  // pattern. The min keeps the last copy inside the buffer.
  for (std::int64_t i = 0; i < size; i += 8) {
    std::uint64_t v = static_cast<std::uint64_t>(i) * 0x9e3779b97f4a7c15ull;
    std::memcpy(data.data() + i, &v, std::min<std::int64_t>(8, size - i));
  }
  auto pushed = (*reg)->PushModel("bench/pull", "v1", {{std::string(types::kMediaTypeGGUF), data}});
  const double mb = static_cast<double>(size) / (1 << 20);

  registry::Client client = registry::NewClient();
  // The clock starts before Model, so the pull figure includes opening the session and fetching
  // the manifest as well as the layer.
  auto start = Clock::now();
  auto model = client.Model(ctx::Context::Background(), (*reg)->Host() + "/bench/pull:v1");
  if (!model) {
    std::fprintf(stderr, "model: %s\n", model.error().Message().c_str());
    return 1;
  }
  auto layer = (*model)->Layers().value()[0];
  auto stream = layer->Compressed();
  if (!stream) return 1;
  std::string buf(1 << 20, '\0');
  std::int64_t got = 0;
  for (;;) {
    auto n = (*stream)->Read(buf);
    if (!n) {
      // End of stream is the success case. The client's stream reports it only after size and
      // digest have matched, so a corrupt pull ends here as an error and gives no figure.
      if (!errors::Is(n.error(), io::ErrEOF)) {
        std::fprintf(stderr, "pull: %s\n", n.error().Message().c_str());
        return 1;
      }
      break;
    }
    got += static_cast<std::int64_t>(*n);
  }
  (void)(*stream)->Close();
  const double pull_s = Seconds(start);
  if (got != size) return 1;
  std::string blob_url = (*reg)->URL("/v2/bench/pull/blobs/" + pushed.layers[0].digest.String());
  const double curl_pull = CurlSpeed("'" + blob_url + "'", "speed_download") / (1 << 20);

  testutil::TempDir dir;
  // The push reads the layer from disk. The braces around the ofstream on the next line close and
  // flush it before anything opens the file.
  std::string file = dir / "layer.gguf";
  { std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size())); }
  // The layer is on disk now, so its memory is given up before the push is timed; clear alone
  // would keep the capacity.
  data.clear();
  data.shrink_to_fit();
  // A pushed model whose one layer is a file.
  testregistry::LayeredModel fm({std::make_shared<partial::Layer>(file, pushed.layers[0])}, {pushed.layers[0]});
  auto target = client.NewTarget((*reg)->Host() + "/bench/push:v1");
  if (!target) return 1;
  // Restarted after the target is built, so the push figure covers what Write does: session,
  // existence checks, uploads and manifest.
  start = Clock::now();
  if (auto st = target->Write(ctx::Context::Background(), fm, nullptr); !st) {
    std::fprintf(stderr, "push: %s\n", st.error().Message().c_str());
    return 1;
  }
  const double push_s = Seconds(start);
  // No "/" before the query: curl -T appends the file's name to a URL that ends in one.
  const double curl_push =
      CurlSpeed("-X POST -H 'Expect:' -H 'Content-Type: application/octet-stream' -T '" + file + "' '" +
                    (*reg)->URL("/v2/bench/curl/blobs/uploads?digest=" + pushed.layers[0].digest.String()) + "'",
                "speed_upload") /
      (1 << 20);

  std::printf("layer %lld MiB over loopback (test registry, verified digest on pull)\n", static_cast<long long>(mib));
  // Both client figures divide the same size in MiB by the elapsed seconds, whereas the curl
  // figures are curl's own bytes per second divided by 1048576.
  std::printf("%-28s %10.1f MiB/s  (%.2f s)\n", "pull registry client", mb / pull_s, pull_s);
  std::printf("%-28s %10.1f MiB/s\n", "pull curl, same blob", curl_pull);
  std::printf("%-28s %10.1f MiB/s  (%.2f s, HEAD+POST+PUT+manifest)\n", "push registry client", mb / push_s, push_s);
  std::printf("%-28s %10.1f MiB/s  (one monolithic POST)\n", "push curl, same blob", curl_push);
  return 0;
}
