/*
 * Wraps the body of an eligible GET response so that an early end or read error becomes a Range
 * request for the missing rest. Read counts delivered bytes against the expected length; on a
 * shortfall it drops the stream, and Resume asks the base transport for the remainder and installs
 * a matching 206 as the next stream. One mutex guards the state shared by Read, Resume and Close.
 * It is released during stream reads, round trips and waits, so closed_ is tested again before a
 * read's bytes or a new stream are accepted.
 */
#include "pkg/distribution/transport/resumable/resumable.h"

#include <cmath>
#include <mutex>
#include <optional>
#include <random>

#include "pkg/context/wait.h"
#include "pkg/distribution/transport/internal/common/common.h"
#include "pkg/http/transport.h"
#include "pkg/strfmt/strfmt.h"

namespace resumable {

const errors::Error ErrNoValidator = errors::New("resumable: cannot resume without validator");
const errors::Error ErrResourceChanged =
    errors::New("resumable: server returned 200 to a range request; resource may have changed");

namespace {

constexpr int kStatusOK = 200;
constexpr int kStatusPartialContent = 206;
constexpr int kStatusRangeNotSatisfiable = 416;

double SharedRandom() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  // The engine is shared by all callers and is not thread-safe, so each draw takes the lock.
  std::lock_guard lk(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

bool IsBlank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

void CloseBody(http::Response& r) {
  if (r.body) (void)r.body->Close();
}

class ResumableBody final : public io::ReadCloser {
 public:
  ResumableBody(const http::ClientRequest& req, const http::Response& resp,
                std::shared_ptr<const ResumableTransport> tr)
      : ctx_(req.context), tr_(std::move(tr)), base_(tr_->base()), orig_req_(req), rc_(resp.body) {
    current_status_ = resp.status_code;
    // The requested range is only a first guess; the response overrides it. If "bytes=100-199" is
    // answered by "bytes 100-149/1000", the end becomes 149.
    if (auto r = common::ParseSingleRange(req.header.Get("Range")); r.ok) {
      initial_start_ = r.first;
      if (r.last >= 0) initial_end_ = r.last;
    }
    if (resp.status_code == kStatusPartialContent) {
      if (auto cr = common::ParseContentRange(resp.header.Get("Content-Range")); cr.ok) {
        initial_start_ = cr.first;
        if (cr.last >= 0) initial_end_ = cr.last;
        if (cr.size >= 0) total_size_ = cr.size;
      }
    } else {
      // A 200 carries the whole resource whatever range was asked for, so counting restarts at 0
      // with no range end.
      initial_start_ = 0;
      initial_end_.reset();
      if (resp.content_length >= 0) total_size_ = resp.content_length;
    }
    std::string etag = resp.header.Get("ETag");
    // If-Range needs a strong validator, so a weak tag is passed over in favour of Last-Modified.
    if (!etag.empty() && !common::IsWeakETag(etag)) {
      etag_ = etag;
    } else if (std::string lm = resp.header.Get("Last-Modified"); !lm.empty()) {
      last_modified_ = lm;
    }
  }

  ~ResumableBody() override {
    if (rc_) (void)rc_->Close();
  }

  std::optional<int64_t> ExpectedLength() {
    std::lock_guard lk(mu_);
    return ExpectedLocked();
  }

  errors::Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      std::unique_lock lk(mu_);
      if (closed_) return errors::Fail(io::ErrClosed);
      if (done_) return errors::Fail(io::ErrEOF);
      // This local reference keeps the stream alive while the lock is released, even if Close
      // takes rc_ meanwhile.
      std::shared_ptr<io::ReadCloser> rc = rc_;
      std::optional<int64_t> expected = ExpectedLocked();
      int64_t snapshot = bytes_read_;
      lk.unlock();

      // There is no stream after an earlier Resume failed. A further Read tries again from the
      // bytes already delivered.
      if (!rc) {
        if (auto st = Resume(snapshot); !st) return errors::Fail(st.error());
        continue;
      }

      auto got = rc->Read(buf);
      size_t n = got ? *got : 0;
      lk.lock();
      bytes_read_ += static_cast<int64_t>(n);
      if (closed_) return errors::Fail(io::ErrClosed);  // Close released rc under us
      if (got && n > 0) return n;
      if (got) return n;  // an empty read is no end

      const errors::Error& err = got.error();
      if (errors::Is(err, io::ErrEOF)) {
        // An end of stream counts as final only if enough bytes came. With 1000 expected and 400
        // read, the rest is requested from offset 400; with no known length, the end is believed.
        if (expected && snapshot + static_cast<int64_t>(n) < *expected) {
          DropLocked(rc);
          if (retries_used_ >= tr_->maxRetries()) return errors::Fail(io::ErrUnexpectedEOF);
          int64_t offset = bytes_read_;
          lk.unlock();
          if (auto st = Resume(offset); !st) return errors::Fail(st.error());
          continue;
        }
        done_ = true;
        return errors::Fail(io::ErrEOF);
      }
      DropLocked(rc);
      // With the budget spent, the reader gets the stream's own error rather than a message about
      // retries.
      if (retries_used_ >= tr_->maxRetries()) return errors::Fail(err);
      int64_t offset = bytes_read_;
      lk.unlock();
      if (auto st = Resume(offset); !st) return errors::Fail(st.error());
    }
  }

  errors::Status Close() override {
    std::shared_ptr<io::ReadCloser> rc;
    {
      std::lock_guard lk(mu_);
      rc = std::move(rc_);
      rc_.reset();
      done_ = true;
      closed_ = true;
    }
    // Closed outside the lock, so Read and Resume can take the lock and see closed_. A second
    // Close finds no stream and succeeds.
    if (rc) return rc->Close();
    return {};
  }

 private:
  // The body's expected length, counted from its first byte.
  std::optional<int64_t> ExpectedLocked() const {
    // Both ends are inclusive: 100 to 199 is 100 bytes. initial_start_ stays put across resumes,
    // so the length still covers the whole spliced body.
    if (initial_end_) return *initial_end_ - initial_start_ + 1;
    // Restricted to 200 because the total in a 206 describes the resource, not this body.
    if (current_status_ == kStatusOK && total_size_) return *total_size_;
    return std::nullopt;
  }

  // Closes rc and forgets it when it is still the current stream.
  void DropLocked(const std::shared_ptr<io::ReadCloser>& rc) {
    if (rc_ == rc) rc_.reset();
    (void)rc->Close();
  }

  bool RangeIsComplete(int64_t pos) const {
    // pos is an offset in the resource. The total is one past the last byte, while the range end
    // is the last byte itself, hence the + 1.
    return (total_size_ && pos >= *total_size_) || (initial_end_ && pos >= *initial_end_ + 1);
  }

  http::ClientRequest CloneBaseRequest(const std::string& range) const {
    http::ClientRequest r = orig_req_;
    r.context = ctx_;
    r.body.reset();
    r.content_length = 0;
    r.header.Set("Range", range);
    // The caller's own conditions could turn the answer into a 304 or 412 instead of data.
    // If-Range then ties the range to the version already partly delivered.
    common::ScrubConditionalHeaders(r.header);
    if (!etag_.empty()) {
      r.header.Set("If-Range", etag_);
    } else if (!last_modified_.empty()) {
      r.header.Set("If-Range", last_modified_);
    }
    // Offsets count unencoded bytes, so a compressed answer could not be joined on.
    r.header.Set("Accept-Encoding", "identity");
    return r;
  }

  errors::Status WaitBackoff(int attempt) const {
    std::chrono::nanoseconds d{0};
    if (tr_->backoff()) d = tr_->backoff()(attempt);
    if (d <= std::chrono::nanoseconds::zero()) return {};
    if (!ctx::Sleep(ctx_, d)) return errors::Fail(ctx_.Err());
    return {};
  }

  // Asks for the rest from offset on and installs the answer.
  errors::Status Resume(int64_t offset) {
    int retries_used, max_retries = tr_->maxRetries();
    {
      std::lock_guard lk(mu_);
      retries_used = retries_used_;
    }
    // Failed attempts limit only this call; retries_used_ grows on success alone. With a maximum
    // of 3 and one resume done, two attempts remain here.
    const int attempts = max_retries - retries_used;
    for (int i = 0; i < attempts; ++i) {
      if (ctx_.Done()) return errors::Fail(ctx_.Err());
      http::ClientRequest req;
      int64_t pos;
      std::optional<int64_t> end;
      {
        std::lock_guard lk(mu_);
        if (closed_) return errors::Fail(io::ErrClosed);
        // Without a validator, bytes from a different version could be joined on unnoticed.
        if (etag_.empty() && last_modified_.empty()) return errors::Fail(ErrNoValidator);
        // offset counts from the body's first byte: a body starting at 100 with 50 bytes read
        // resumes at 150.
        pos = initial_start_ + offset;
        end = initial_end_;
        std::string range = end ? strfmt::Sprintf("bytes=%d-%d", pos, *end) : strfmt::Sprintf("bytes=%d-", pos);
        req = CloneBaseRequest(range);
      }
      // The very first attempt goes out at once. Later ones pass i + retries_used, so waits keep
      // growing across resumes: the first attempt of the second resume waits as attempt 1.
      if (!(i == 0 && retries_used == 0)) {
        if (auto st = WaitBackoff(i + retries_used); !st) return st;
      }
      auto maybe_resp = base_->RoundTrip(req);
      if (!maybe_resp) continue;
      http::Response resp = std::move(*maybe_resp);
      const int code = resp.status_code;
      // The full resource starts at byte 0 and cannot continue a partial body, so this is final
      // and not retried.
      if (code == kStatusOK) {
        CloseBody(resp);
        return errors::Fail(ErrResourceChanged);
      }
      if (code == kStatusPartialContent) {
        auto cr = common::ParseContentRange(resp.header.Get("Content-Range"));
        // The answer must start exactly at pos, or bytes would repeat or go missing, and must
        // agree with a known end. A mismatch costs an attempt.
        if (cr.ok && cr.first == pos && !(end && cr.last >= 0 && cr.last != *end)) {
          std::unique_lock lk(mu_);
          // Close may have run during the round trip. The new stream is not in rc_ yet, so it has
          // to be closed here.
          if (closed_) {
            lk.unlock();
            CloseBody(resp);
            return errors::Fail(io::ErrClosed);
          }
          InstallResponseLocked(resp, cr);
          ++retries_used_;
          return {};
        }
        CloseBody(resp);
        continue;
      }
      if (code == 300 || code == 301 || code == 302 || code == 303 || code == 304 || code == 305 || code == 307 ||
          code == 308) {
        CloseBody(resp);
        return errors::Fail(strfmt::Errorf("resumable: resume received redirect status %d", code));
      }
      if (code == kStatusRangeNotSatisfiable) {
        std::unique_lock lk(mu_);
        // Possible when the stream failed after its last byte: at pos 1000 of 1000 nothing is
        // left, so the refusal becomes a normal end.
        if (RangeIsComplete(pos)) {
          done_ = true;
          lk.unlock();
          CloseBody(resp);
          return errors::Fail(io::ErrEOF);
        }
        lk.unlock();
        CloseBody(resp);
        continue;
      }
      CloseBody(resp);
    }
    return errors::Fail(strfmt::Errorf("resumable: exceeded retry budget after %d attempts", max_retries));
  }

  // The caller holds mu_. Validators and sizes are replaced only by usable values, so a sparse 206
  // keeps what was known.
  void InstallResponseLocked(http::Response& resp, const common::ContentRange& cr) {
    if (rc_ && rc_ != resp.body) (void)rc_->Close();
    current_status_ = resp.status_code;
    rc_ = resp.body;
    std::string etag = resp.header.Get("ETag");
    if (!etag.empty() && !common::IsWeakETag(etag)) etag_ = etag;
    if (std::string lm = resp.header.Get("Last-Modified"); !lm.empty()) last_modified_ = lm;
    if (cr.size >= 0) total_size_ = cr.size;
    if (cr.last >= 0) {
      // With an open end and a known total, a range that stops short of the
      // total is not the body's end: the rest is asked for again.
      if (!initial_end_ && total_size_ && cr.last + 1 < *total_size_) {
        // With a total of 1000 and an answer of 400-599, the end is set to 999, so the stream's
        // end at 600 counts as early and leads to another resume.
        initial_end_ = *total_size_ - 1;
      } else {
        initial_end_ = cr.last;
      }
    }
  }

  std::mutex mu_;
  const ctx::Context ctx_;
  // Keeps the transport alive as long as the body. It must stay declared before base_, which is
  // initialized from it.
  const std::shared_ptr<const ResumableTransport> tr_;
  const std::shared_ptr<http::Transport> base_;
  const http::ClientRequest orig_req_;
  int current_status_ = 0;
  std::shared_ptr<io::ReadCloser> rc_;
  int64_t bytes_read_ = 0;
  int64_t initial_start_ = 0;
  // Inclusive offset in the resource; empty while no end is known.
  std::optional<int64_t> initial_end_;
  std::optional<int64_t> total_size_;
  std::string etag_;
  std::string last_modified_;
  int retries_used_ = 0;
  bool done_ = false;
  bool closed_ = false;
};

}  // namespace

std::chrono::nanoseconds DefaultBackoff(int attempt) {
  double d = 200e6 * std::pow(2.0, static_cast<double>(attempt));
  d = std::floor(d);
  // The cap comes before the random scaling: attempt 5 gives 6.4 s, cut to 5 s, so the wait falls
  // between 1 s and 3 s.
  if (d > 5e9) d = 5e9;
  double scaled = d * (0.2 + 0.4 * SharedRandom());
  return std::chrono::nanoseconds(static_cast<int64_t>(scaled));
}

// With zero, the first early end or read error goes straight to the reader.
Option WithMaxRetries(int n) {
  return [n](ResumableTransport& t) { t.max_retries_ = n; };
}

Option WithBackoff(BackoffFunc f) {
  return [f = std::move(f)](ResumableTransport& t) { t.backoff_ = f; };
}

std::shared_ptr<ResumableTransport> New(std::shared_ptr<http::Transport> base, std::vector<Option> opts) {
  std::shared_ptr<ResumableTransport> t(new ResumableTransport());
  t->base_ = base ? std::move(base) : http::DefaultTransport();
  t->max_retries_ = 3;
  t->backoff_ = DefaultBackoff;
  // Options run after the defaults are set and so override them; empty ones are skipped.
  for (auto& o : opts)
    if (o) o(*t);
  return t;
}

errors::Result<http::Response> ResumableTransport::RoundTrip(http::ClientRequest& req) {
  auto maybe_resp = base_->RoundTrip(req);
  if (!maybe_resp) return maybe_resp;
  http::Response& resp = *maybe_resp;
  if (!resp.body) return maybe_resp;
  // Offsets must mean the same to client and server, which rules out decoded or encoded bodies. A
  // range list is excluded because its answer is not one contiguous run of bytes.
  const bool eligible = req.method == "GET" &&
                        (resp.status_code == kStatusOK || resp.status_code == kStatusPartialContent) &&
                        common::SupportsRange(resp.header) && !resp.uncompressed &&
                        resp.header.Get("Content-Encoding").empty() &&
                        (IsBlank(req.header.Get("Range")) || common::ParseSingleRange(req.header.Get("Range")).ok);
  if (!eligible) return maybe_resp;
  // Must come before the two assignments below: the constructor takes the original stream and
  // content length from resp.
  auto body = std::make_shared<ResumableBody>(req, resp, shared_from_this());
  auto expected = body->ExpectedLength();
  resp.content_length = expected ? *expected : -1;
  resp.body = std::move(body);
  return maybe_resp;
}

}  // namespace resumable
