// The service frame with test routes, for the frame's end-to-end script:
//   /engines/...  echoes the path it was routed with
//   /slow         streams a line every 50 ms until its context ends, then
//                 writes "cancelled" to the file named by FRAME_PROBE_MARK.

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "main/frame.h"
#include "pkg/context/wait.h"
#include "pkg/routing/routing.h"

int main() {
  return orvane::RunService(logging::Default(), [](const std::shared_ptr<logging::Logger>&) {
    auto mux = routing::NewNormalizedServeMux();
    (void)mux->HandleFunc("/engines/", [](http::ResponseWriter& w, http::Request& r) {
      (void)w.Write("routed " + r.path + "\n");
    });
    (void)mux->HandleFunc("GET /slow", [](http::ResponseWriter& w, http::Request& r) {
      while (!r.context.Done()) {
        if (!w.Write("tick\n") || !w.Flush()) break;
        ctx::Sleep(r.context, std::chrono::milliseconds(50));
      }
      if (const char* mark = std::getenv("FRAME_PROBE_MARK")) std::ofstream(mark) << "cancelled\n";
    });
    orvane::Assembly a;
    a.handler = mux;
    a.run_scheduler = [](const ctx::Context& c) -> errors::Status {
      c.Wait();
      return {};
    };
    return a;
  });
}
