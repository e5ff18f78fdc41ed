// Two test registries (anonymous and Basic) driven by commands on standard
// input, one answer line each, for the model API script:
//   seed REPO TAG SIZE [gguf|safetensors] [basic]  -> "layer <digest>"
//   slow DIGEST DELAY_MS CHUNK                     -> "ok" (every read of that blob)
//   manifest REPO REF                              -> "<digest>" or "none"
// First prints "registry HOST" and "basic HOST"; exits when input ends.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "pkg/distribution/types/types.h"
#include "tests/registry/registry.h"

namespace {

std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

std::string Config(const digest::Digest& layer, const std::string& format) {
  return R"({"config":{"format":")" + format +
         R"(","architecture":"llama"},"descriptor":{"created":"2025-01-02T03:04:05Z"},"rootfs":{"type":"rootfs","diff_ids":[")" +
         layer.String() + R"("]}})";
}

}  // namespace

int main() {
  auto anon = testregistry::Registry::Start();
  testregistry::Options bo;
  bo.auth = testregistry::Auth::kBasic;
  auto basic = testregistry::Registry::Start(bo);
  if (!anon || !basic) {
    std::fprintf(stderr, "registry: %s\n", (!anon ? anon.error() : basic.error()).Message().c_str());
    return 1;
  }
  std::printf("registry %s\nbasic %s\n", (*anon)->Host().c_str(), (*basic)->Host().c_str());
  std::fflush(stdout);
  unsigned seeds = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::string answer = "error: bad command";
    if (cmd == "seed") {
      std::string repo, tag, format = "gguf", where;
      size_t size = 0;
      in >> repo >> tag >> size >> format >> where;
      auto& reg = where == "basic" ? *basic : *anon;
      std::string data = Bytes(size, ++seeds);
      auto layer = digest::FromBytes(data);
      std::string media(format == "safetensors" ? types::kMediaTypeSafetensors : types::kMediaTypeGGUF);
      reg->PushModel(repo, tag, {{media, data}}, Config(layer, format));
      answer = "layer " + layer.String();
    } else if (cmd == "slow") {
      std::string d;
      long delay = 0;
      size_t chunk = 0;
      in >> d >> delay >> chunk;
      auto parsed = digest::Parse(d);
      if (parsed) {
        testregistry::Fault f;
        f.delay = std::chrono::milliseconds(delay);
        f.chunk = chunk;
        (*anon)->SetBlobFault(*parsed, f);
        answer = "ok";
      }
    } else if (cmd == "manifest") {
      std::string repo, ref;
      in >> repo >> ref;
      auto m = (*anon)->Manifest(repo, ref);
      answer = m ? digest::FromBytes(*m).String() : "none";
    }
    std::printf("%s\n", answer.c_str());
    std::fflush(stdout);
  }
  return 0;
}
