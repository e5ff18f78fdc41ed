#pragma once
// A transport layer for large downloads: eligible GET responses get a body
// that, when the stream ends early or fails, asks the server for the rest
// with a Range request guarded by the response's validator and splices the
// new response into the same stream. The reader sees one uninterrupted body.

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/http/client.h"

namespace resumable {

// The wait before resume attempt n.
using BackoffFunc = std::function<std::chrono::nanoseconds(int attempt)>;

extern const errors::Error ErrNoValidator;       // "resumable: cannot resume without validator"
extern const errors::Error ErrResourceChanged;   // "resumable: server returned 200 to a range request; resource may have changed"

// 200 ms × 2^n capped at 5 s, then scaled by a random factor in [0.2, 0.6).
std::chrono::nanoseconds DefaultBackoff(int attempt);

class ResumableTransport;
using Option = std::function<void(ResumableTransport&)>;

// Successful resumptions allowed per body (default 3).
Option WithMaxRetries(int n);
// The wait between attempts (default DefaultBackoff); null means no wait.
Option WithBackoff(BackoffFunc f);

// Shared by all requests; never changed after New.
class ResumableTransport final : public http::Transport, public std::enable_shared_from_this<ResumableTransport> {
 public:
  // Passes req to the base transport; an eligible response (GET, 200 or 206,
  // "Accept-Ranges: bytes", no content coding, at most one requested range)
  // gets a resuming body and the content length it will deliver (-1 when not
  // known). Errors of the base transport are returned unchanged.
  errors::Result<http::Response> RoundTrip(http::ClientRequest& req) override;

  const std::shared_ptr<http::Transport>& base() const { return base_; }
  int maxRetries() const { return max_retries_; }
  const BackoffFunc& backoff() const { return backoff_; }

 private:
  friend std::shared_ptr<ResumableTransport> New(std::shared_ptr<http::Transport>, std::vector<Option>);
  friend Option WithMaxRetries(int);
  friend Option WithBackoff(BackoffFunc);
  ResumableTransport() = default;

  std::shared_ptr<http::Transport> base_;
  int max_retries_ = 3;
  BackoffFunc backoff_;
};

// A null base means http::DefaultTransport(). Options apply in order.
std::shared_ptr<ResumableTransport> New(std::shared_ptr<http::Transport> base = nullptr, std::vector<Option> opts = {});

}  // namespace resumable
