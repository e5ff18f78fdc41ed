// Loopback download throughput: the resumable layer against the plain
// transport it wraps and against curl fetching the same URL.
//   resumable_bench [MiB per run, default 1024] [runs, default 3]
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pkg/distribution/transport/resumable/resumable.h"
#include "pkg/http/transport.h"
#include "tests/support/testserver.h"

namespace {

using Clock = std::chrono::steady_clock;

// Times one download from sending the request to closing the body; building the request is not
// counted.
double ReadAllSeconds(http::Transport& t, const std::string& url, int64_t want) {
  auto req = http::NewRequest(ctx::Context::Background(), "GET", url);
  auto start = Clock::now();
  auto r = t.RoundTrip(*req);
  if (!r) {
    std::fprintf(stderr, "round trip: %s\n", r.error().Message().c_str());
    std::exit(1);
  }
  std::vector<char> buf(1 << 20);
  int64_t got = 0;
  for (;;) {
    auto n = r->body->Read(buf);
    // Both a normal end and a failure leave the loop here; the byte count below tells them apart,
    // so a broken download is never reported as a fast one.
    if (!n) break;
    got += static_cast<int64_t>(*n);
  }
  (void)r->body->Close();
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  if (got != want) {
    std::fprintf(stderr, "short body: %lld of %lld\n", static_cast<long long>(got), static_cast<long long>(want));
    std::exit(1);
  }
  return s;
}

// The time includes starting the shell and curl. --fail turns HTTP error statuses into a nonzero
// exit code, which stops the benchmark.
double CurlSeconds(const std::string& url) {
  std::string cmd = "curl -sS --fail -o /dev/null '" + url + "'";
  auto start = Clock::now();
  int rc = std::system(cmd.c_str());
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  if (rc != 0) {
    std::fprintf(stderr, "curl failed (%d)\n", rc);
    std::exit(1);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  // The argument is in MiB; the shift turns 1024 into 1073741824 bytes.
  const int64_t size = (argc > 1 ? std::atoll(argv[1]) : 1024) << 20;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  // A 4 MiB pattern repeated, so the server costs little next to the client.
  std::string pattern(4 << 20, '\0');
  // Spreads the index over the byte values: index 1 gives 2654435761 >> 24 = 158.
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>((i * 2654435761u) >> 24);
  // The handler refers to size and pattern, so both are declared before the server and outlive it.
  auto srv = testsupport::TestServer::Start([&](const testsupport::ServerRequest&, testsupport::Sink& w) {
    // Range support and a strong tag make the response eligible for the resuming body. The handler
    // never cuts the stream on purpose, so the figures show the wrapper's cost, not that of
    // resuming.
    if (!w.Write(testsupport::Head(200, {{"Accept-Ranges", "bytes"}, {"ETag", "\"b\""}}, size))) return;
    for (int64_t off = 0; off < size;) {
      size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(pattern.size()), size - off));
      if (!w.Write(std::string_view(pattern.data(), n))) return;
      off += static_cast<int64_t>(n);
    }
  });
  if (!srv) {
    std::fprintf(stderr, "%s\n", srv.error().Message().c_str());
    return 1;
  }
  const std::string url = (*srv)->URL("/blob");
  auto plain = http::NewTransport();
  // Wraps the same transport object that is measured alone, so the two differ only by the added
  // layer.
  auto resuming = resumable::New(plain);

  double best_plain = 1e9, best_resumable = 1e9, best_curl = 1e9;
  // The three clients take turns within each round, so a slow spell on the machine is less likely
  // to hit just one. Keeping the minimum discards disturbed runs.
  for (int i = 0; i < runs; ++i) {
    best_plain = std::min(best_plain, ReadAllSeconds(*plain, url, size));
    best_resumable = std::min(best_resumable, ReadAllSeconds(*resuming, url, size));
    best_curl = std::min(best_curl, CurlSeconds(url));
  }
  const double mib = static_cast<double>(size) / (1 << 20);
  std::printf("body %.0f MiB, best of %d runs\n", mib, runs);
  std::printf("plain transport     %8.1f MiB/s\n", mib / best_plain);
  std::printf("resumable transport %8.1f MiB/s\n", mib / best_resumable);
  std::printf("curl -o /dev/null   %8.1f MiB/s\n", mib / best_curl);
  // Speed is the inverse of time, so the divisor's time goes on top: 2 s plain against 2.5 s
  // resumable prints 0.80. Above 1 means the first-named is faster.
  std::printf("resumable / plain   %8.2f\n", best_plain / best_resumable);
  std::printf("resumable / curl    %8.2f\n", best_curl / best_resumable);
  std::printf("plain / curl        %8.2f\n", best_curl / best_plain);
  return 0;
}
