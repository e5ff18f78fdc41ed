/*
 * Keeps a handler's response in memory and builds requests to drive it. The first WriteHeader
 * fixes the status and copies the live headers; Write and Flush trigger it with StatusOK if
 * needed.
 */
#include "pkg/http/recorder.h"

#include <memory>

#include "pkg/http/servemux.h"
#include "pkg/io/io.h"

namespace http {

void ResponseRecorder::WriteHeader(int status) {
  if (wrote_header) return;
  wrote_header = true;
  code = status;
  header = live_;
}

errors::Result<size_t> ResponseRecorder::Write(std::string_view data) {
  if (!wrote_header) WriteHeader(StatusOK);
  body.append(data);
  return data.size();
}

errors::Status ResponseRecorder::Flush() {
  if (!wrote_header) WriteHeader(StatusOK);
  ++flushes;
  return {};
}

Request NewTestRequest(std::string_view method, std::string_view target, std::string body) {
  Request r;
  r.method = std::string(method);
  r.target = std::string(target);
  size_t q = target.find('?');
  r.raw_path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.raw_query = std::string(target.substr(q + 1));
  auto decoded = paths::Unescape(r.raw_path);
  // A malformed escape leaves the path as it was written.
  r.path = decoded ? *decoded : r.raw_path;
  // Read before the move below, which may empty body.
  r.content_length = static_cast<int64_t>(body.size());
  r.body = std::make_shared<io::StringReader>(std::move(body));
  return r;
}

}  // namespace http
