#pragma once
// Test doubles for handler tests: a ResponseWriter that keeps what a handler
// wrote, and a Request built from a method and a target as the server would.

#include <string>
#include <string_view>

#include "pkg/http/server_types.h"

namespace http {

class ResponseRecorder final : public ResponseWriter {
 public:
  int code = StatusOK;       // the status written (200 when the handler wrote none)
  Header header;             // the headers as they were when the status was written
  std::string body;
  int flushes = 0;
  bool wrote_header = false;

  // The live headers; what the handler sets after the status is not kept.
  Header& Headers() override { return live_; }
  void WriteHeader(int status) override;
  errors::Result<size_t> Write(std::string_view data) override;
  errors::Status Flush() override;
  bool WroteHeader() const override { return wrote_header; }

 private:
  Header live_;
};

// A request for target ("/a%2Fb?x=1"): path decoded, raw_path, raw_query and
// a body that reads body; content_length is body's size.
Request NewTestRequest(std::string_view method, std::string_view target, std::string body = "");

}  // namespace http
