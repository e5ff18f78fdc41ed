/*
 * Encodes progress messages as JSON lines and decides which byte counts get one. Reader adds up
 * the bytes read and offers the running total to a channel that holds one update. Run takes
 * updates off that channel on the reporter's own thread, throttles them and passes the rest
 * through WriteProgress to the writer. The order is Updates, then closing the channel after the
 * last update, then Wait: err_ has no lock, so it is read only once done_ has fired.
 */
#include "pkg/distribution/internal/progress/progress.h"

#include "pkg/json/writer.h"
#include "pkg/strfmt/strfmt.h"

namespace progress {

namespace {

constexpr auto kMinInterval = std::chrono::milliseconds(100);
constexpr std::int64_t kMinStep = 1 << 20;

errors::Status Write(io::Writer* w, std::string_view type, std::string_view msg, std::uint64_t total,
                     std::uint64_t pulled, std::string_view layer_id, std::uint64_t layer_size,
                     std::uint64_t layer_current) {
  if (w == nullptr) return {};
  Message m{std::string(type), std::string(msg), total, pulled,
            Layer{std::string(layer_id), layer_size, layer_current}};
  // The line is encoded before the writer is touched, so a message that fails to encode leaves no
  // partial line behind.
  auto line = Encode(m);
  if (!line) return errors::Fail(line.error());
  auto n = w->Write(*line);
  if (!n) return errors::Fail(n.error());
  return {};
}

}  // namespace

errors::Result<std::string> Encode(const Message& m) {
  json::Writer w;
  w.BeginObject();
  w.Key("type");
  w.String(m.type);
  w.Key("message");
  w.String(m.message);
  w.Key("total");
  w.Uint(m.total);
  w.Key("pulled");
  w.Uint(m.pulled);
  w.Key("layer");
  w.BeginObject();
  w.Key("ID");
  w.String(m.layer.id);
  w.Key("Size");
  w.Uint(m.layer.size);
  w.Key("Current");
  w.Uint(m.layer.current);
  w.EndObject();
  w.EndObject();
  if (auto st = w.Status(); !st) return errors::Fail(st.error());
  std::string out = w.Take();
  out += '\n';
  return out;
}

std::uint64_t SafeUint64(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// The cast comes before the divisions, so fractions survive: 1572864 bytes give "1.50".
std::string PullMsg(const Update& u) {
  return strfmt::Sprintf("Downloaded: %.2f MB", static_cast<double>(u.complete) / 1024 / 1024);
}

std::string PushMsg(const Update& u) {
  return strfmt::Sprintf("Uploaded: %.2f MB", static_cast<double>(u.complete) / 1024 / 1024);
}

errors::Status WriteProgress(io::Writer* w, std::string_view msg, std::uint64_t total, std::uint64_t pulled,
                             std::string_view layer_id, std::uint64_t layer_size, std::uint64_t layer_current) {
  return Write(w, "progress", msg, total, pulled, layer_id, layer_size, layer_current);
}

errors::Status WriteSuccess(io::Writer* w, std::string_view msg) { return Write(w, "success", msg, 0, 0, "", 0, 0); }

errors::Status WriteError(io::Writer* w, std::string_view msg) { return Write(w, "error", msg, 0, 0, "", 0, 0); }

Reporter::Reporter(io::Writer* out, Format format, std::int64_t image_size, std::shared_ptr<const oci::Layer> layer,
                   Clock clock)
    : progress_(std::make_shared<UpdateChan>(1)),
      out_(out),
      format_(std::move(format)),
      layer_(std::move(layer)),
      image_size_(SafeUint64(image_size)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

Reporter::~Reporter() {
  progress_->Close();
  // A std::thread that is still joinable must not be destroyed, and Run uses the members until it
  // returns. Without a call to Updates there is no thread to join.
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<UpdateChan> Reporter::Updates() {
  // Assigning over a joinable thread terminates the process, hence the single call.
  thread_ = std::thread([this] { Run(); });
  return progress_;
}

errors::Error Reporter::Wait() {
  done_.Wait(ctx::Context::Background());
  return err_;
}

void Reporter::Run() {
  std::int64_t last_complete = 0;
  std::optional<std::chrono::steady_clock::time_point> last_time;
  for (;;) {
    std::optional<Update> u = progress_->Recv(ctx::Context::Background());
    if (!u) break;
    // After an error, or without a writer, updates are still taken off the channel, so a sender
    // waiting for room can go on. Nothing below runs again once err_ is set, which keeps the first
    // error.
    if (out_ == nullptr || err_) continue;
    auto now = clock_();
    std::string layer_id;
    std::uint64_t layer_size = 0;
    if (layer_) {
      auto id = layer_->DiffID();
      if (!id) {
        err_ = id.error();
        continue;
      }
      auto size = layer_->Size();
      if (!size) {
        err_ = size.error();
        continue;
      }
      layer_id = id->String();
      layer_size = SafeUint64(*size);
    } else {
      layer_size = SafeUint64(u->total);
    }
    std::uint64_t current = SafeUint64(u->complete);
    // One condition is enough. After a line at 100 bytes, 200 bytes 10 ms later is held back, but
    // 100 bytes plus one MiB 1 ms later passes. The last test lets a completed layer through
    // however soon it follows.
    bool emit = !last_time || now - *last_time >= kMinInterval || u->complete - last_complete >= kMinStep ||
                layer_size == current;
    if (!emit) continue;
    auto st = WriteProgress(out_, format_(*u), image_size_, current, layer_id, layer_size, current);
    // Only an emitted line moves the marks, so small held-back steps add up until they reach
    // kMinStep.
    last_complete = u->complete;
    last_time = now;
    if (!st) err_ = st.error();
  }
  done_.Fire();
}

std::unique_ptr<Reporter> NewProgressReporter(io::Writer* out, Reporter::Format format, std::int64_t image_size,
                                              std::shared_ptr<const oci::Layer> layer) {
  return std::make_unique<Reporter>(out, std::move(format), image_size, std::move(layer));
}

errors::Result<size_t> Reader::Read(std::span<char> buf) {
  auto n = r_.Read(buf);
  if (n) total_ += static_cast<std::int64_t>(*n);
  // The end uses the waiting Send because no later read would make up for a lost final total.
  // Errors other than the end of the stream send no update.
  if (!n && n.error().SameAs(io::ErrEOF)) {
    ch_->Send(ctx::Context::Background(), Update{0, total_, {}});
  } else if (n && *n > 0) {
    ch_->TrySend(Update{0, total_, {}});
  }
  return n;
}

}  // namespace progress
