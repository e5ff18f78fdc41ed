#pragma once
// Progress lines of pulls, pushes and loads: one compact JSON object and a
// newline per write call. A Reporter turns byte counts into throttled lines
// on a thread of its own; a Reader counts the bytes of a stream for it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/context/wait.h"
#include "pkg/distribution/oci/oci.h"
#include "pkg/errors/error.h"
#include "pkg/io/io.h"

namespace progress {

struct Layer {
  std::string id;             // "ID"
  std::uint64_t size = 0;     // "Size"
  std::uint64_t current = 0;  // "Current"
};

struct Message {
  std::string type;          // "type": "progress", "success" or "error"
  std::string message;       // "message"
  std::uint64_t total = 0;   // "total"
  std::uint64_t pulled = 0;  // "pulled"
  Layer layer;               // "layer"
};

// The line form of m, newline included.
errors::Result<std::string> Encode(const Message& m);

struct Update {
  std::int64_t total = 0;
  std::int64_t complete = 0;
  errors::Error err;
};
using UpdateChan = ctx::Chan<Update>;

// Negative values become 0.
std::uint64_t SafeUint64(std::int64_t v);

// "Downloaded: %.2f MB" and "Uploaded: %.2f MB" of complete / 1024 / 1024.
std::string PullMsg(const Update& u);
std::string PushMsg(const Update& u);

// Each writes one line in one call; a null writer is a silent success.
errors::Status WriteProgress(io::Writer* w, std::string_view msg, std::uint64_t total, std::uint64_t pulled,
                             std::string_view layer_id, std::uint64_t layer_size, std::uint64_t layer_current);
errors::Status WriteSuccess(io::Writer* w, std::string_view msg);
errors::Status WriteError(io::Writer* w, std::string_view msg);

// Turns updates into progress lines: the first update, then at most one
// line per 100 ms unless a further MiB has passed or the layer is complete.
class Reporter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Format = std::function<std::string(const Update&)>;

  // out may be null (updates are then dropped); layer may be null (a push:
  // the size comes from each update's total). clock defaults to steady_clock.
  Reporter(io::Writer* out, Format format, std::int64_t image_size, std::shared_ptr<const oci::Layer> layer,
           Clock clock = {});
  // Closes the channel if the owner has not, and waits for the thread.
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // Starts the reporter's thread; call once. The caller closes the channel
  // when it has no more updates.
  std::shared_ptr<UpdateChan> Updates();
  // Waits until the thread has ended; the first error it met (a failed
  // write, a layer whose diff ID or size cannot be read), or none.
  errors::Error Wait();

 private:
  void Run();

  std::shared_ptr<UpdateChan> progress_;
  ctx::Event done_;
  errors::Error err_;
  io::Writer* out_;
  Format format_;
  std::shared_ptr<const oci::Layer> layer_;
  std::uint64_t image_size_;
  Clock clock_;
  std::thread thread_;
};

std::unique_ptr<Reporter> NewProgressReporter(io::Writer* out, Reporter::Format format, std::int64_t image_size,
                                              std::shared_ptr<const oci::Layer> layer);

// Counts what is read and reports it: every read is offered without
// waiting (dropped when the reporter is busy); the end of the stream is
// always delivered.
class Reader final : public io::Reader {
 public:
  Reader(io::Reader& r, std::shared_ptr<UpdateChan> ch) : r_(r), ch_(std::move(ch)) {}
  errors::Result<size_t> Read(std::span<char> buf) override;
  std::int64_t Total() const { return total_; }

 private:
  io::Reader& r_;
  std::shared_ptr<UpdateChan> ch_;
  std::int64_t total_ = 0;
};

}  // namespace progress
