/*
 * Runs the resumable transport against a scripted base transport, with no network. FakeTransport
 * answers round trips from a queue of Steps, and keeps the requests it saw and the bodies it built
 * for later checks. The transport under test wraps it; a test sends one GET, and the reads on the
 * returned body then trigger the resume requests. Steps have to be queued before the read that
 * needs them, because an empty queue answers with an error of its own. Bodies are slices of one
 * 1000-byte resource, so lost, repeated or misplaced bytes show up as a string mismatch.
 */
#include "pkg/distribution/transport/resumable/resumable.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <limits>

#include "pkg/context/context.h"
#include "pkg/io/io.h"

namespace resumable {
namespace {

// The letters repeat every 26 bytes, so slices taken at different offsets normally differ: offset
// 400 starts with 'k' (400 % 26 = 10) and offset 300 with 'o' (300 % 26 = 14).
const std::string kResource = [] {
  std::string s(1000, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}();

// A body that delivers data up to cut, then fails with err.
class FakeBody final : public io::ReadCloser {
 public:
  FakeBody(std::string data, size_t cut, errors::Error err) : data_(std::move(data)), cut_(cut), err_(std::move(err)) {}
  errors::Result<size_t> Read(std::span<char> buf) override {
    if (closed) return errors::Fail(io::ErrClosed);
    // The default cut is npos, which this clamps to the data size, meaning no early break.
    size_t end = std::min(cut_, data_.size());
    // The data's own end wins over err_: a 1000-byte body cut at 400 fails with err_, but cut at
    // 1000 it reports a plain end of stream. A test that wants an error after the last useful byte
    // has to make the data longer than the cut.
    if (pos_ >= end) return errors::Fail(pos_ >= data_.size() ? io::ErrEOF : err_);
    // Bytes and the error never come from the same call. With a cut at 400 and a 128-byte buffer
    // the reads give 128, 128, 128 and 16, and the next one fails.
    size_t n = std::min(buf.size(), end - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  errors::Status Close() override {
    closed = true;
    return {};
  }
  bool closed = false;

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t cut_;
  errors::Error err_;
};

// One scripted answer. Left at its defaults it is a 200 with an empty body and a length of 0.
struct Step {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  size_t cut = std::string::npos;
  // By default a cut looks like a clean end of stream, so the reader can notice the loss only by
  // comparing with the length it expects.
  errors::Error cut_err = io::ErrEOF;
  int64_t content_length = -2;  // -2: the body's size
  errors::Error transport_err;  // set: the round trip fails
};

class FakeTransport final : public http::Transport {
 public:
  errors::Result<http::Response> RoundTrip(http::ClientRequest& req) override {
    // Recorded before anything can fail, so seen also counts round trips that end in an error. It
    // holds copies, which later changes to the caller's request headers don't reach.
    seen.push_back(req);
    // The hook gets the request's number, counted from 1, and runs before the response exists.
    // Whatever it does therefore happens while the request is in flight.
    if (on_round_trip) on_round_trip(seen.size());
    if (steps.empty()) return errors::Fail(errors::New("fake: no more steps"));
    Step s = std::move(steps.front());
    steps.pop_front();
    // No body is built for a failed round trip, so indexes into bodies can fall behind indexes
    // into seen.
    if (s.transport_err) return errors::Fail(s.transport_err);
    http::Response r;
    r.status_code = s.status;
    for (auto& [k, v] : s.headers) r.header.Add(k, v);
    // The marker is -2 because -1 already has a meaning here: a response of unknown length.
    r.content_length = s.content_length == -2 ? static_cast<int64_t>(s.body.size()) : s.content_length;
    auto b = std::make_shared<FakeBody>(s.body, s.cut, s.cut_err);
    // Shared with the response, so a test can still check closed after the transport has dropped
    // the body.
    bodies.push_back(b);
    r.body = b;
    r.request = req;
    return r;
  }
  std::deque<Step> steps;
  std::vector<http::ClientRequest> seen;
  std::vector<std::shared_ptr<FakeBody>> bodies;
  std::function<void(size_t)> on_round_trip;
};

// A 206 for kResource[first..last] of the whole.
Step Partial(int64_t first, int64_t last, std::string etag = "\"v1\"") {
  Step s;
  s.status = 206;
  // Content-Range has to stay at index 1: several tests overwrite headers[1] to make it unusable.
  s.headers = {{"Accept-Ranges", "bytes"},
               {"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/1000"}};
  if (!etag.empty()) s.headers.push_back({"ETag", etag});
  // Both ends are inclusive, hence the + 1: Partial(400, 999) carries 600 bytes.
  s.body = kResource.substr(first, last - first + 1);
  return s;
}

// A 200 whose Content-Length stays 1000 even when the body is cut short, which is what makes an
// early end detectable.
Step Full(size_t cut, errors::Error err = io::ErrEOF) {
  Step s;
  s.headers = {{"Accept-Ranges", "bytes"}, {"ETag", "\"v1\""}};
  s.body = kResource;
  s.cut = cut;
  s.cut_err = std::move(err);
  return s;
}

Step Status(int code) {
  Step s;
  s.status = code;
  s.body = "nope";
  return s;
}

// fake and waits are declared before tr because tr's initializer uses the first and its backoff
// writes to the second. The backoff captures this, so a Harness must not be copied or moved.
struct Harness {
  std::shared_ptr<FakeTransport> fake = std::make_shared<FakeTransport>();
  std::vector<int> waits;  // attempt numbers the backoff was asked for
  std::shared_ptr<ResumableTransport> tr =
      New(fake, {WithBackoff([this](int n) {
            // A zero wait keeps the tests fast; the recorded numbers are what they check.
            waits.push_back(n);
            return std::chrono::nanoseconds(0);
          })});

  // The request is a local that dies on return, while resumes are sent later from inside reads.
  // The body therefore has to work from its own copy.
  errors::Result<http::Response> Get(std::string range = "") {
    http::ClientRequest req;
    req.url = boost::urls::url("http://registry.test/v2/x/blobs/sha256:ab");
    if (!range.empty()) req.header.Set("Range", range);
    return tr->RoundTrip(req);
  }
};

// Reads to the end: the bytes and the error that ended the stream.
std::pair<std::string, errors::Error> Drain(io::Reader& r, size_t chunk = 128) {
  std::string out;
  std::vector<char> buf(chunk);
  // Only an error ends the loop, and a normal end counts as one (ErrEOF). A body that kept
  // returning zero bytes would hang the test.
  for (;;) {
    auto n = r.Read(buf);
    if (!n) return {out, n.error()};
    out.append(buf.data(), *n);
  }
}

// Tells whether a response was wrapped by comparing body pointers: an ineligible response must
// hand back the very body the fake built, an eligible one a different object.
TEST(RoundTrip, Eligibility) {
  struct Case {
    std::string name, method;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string range;
    bool uncompressed;
    bool want;
  };
  const std::vector<std::pair<std::string, std::string>> ok = {{"Accept-Ranges", "bytes"}, {"ETag", "\"v1\""}};
  // Some rows are easy to misread. The method match is case-sensitive, Accept-Ranges is a list
  // whose units match in any case, an empty Content-Encoding counts as none, and a blank Range
  // counts as no range. Multiple and suffix ranges are passed through unwrapped.
  const Case cases[] = {
      {"plain GET", "GET", 200, ok, "", false, true},
      {"206", "GET", 206, {{"Accept-Ranges", "bytes"}, {"Content-Range", "bytes 0-9/1000"}}, "bytes=0-9", false, true},
      {"HEAD", "HEAD", 200, ok, "", false, false},
      {"POST", "POST", 200, ok, "", false, false},
      {"lower-case get", "get", 200, ok, "", false, false},
      {"404", "GET", 404, ok, "", false, false},
      {"no Accept-Ranges", "GET", 200, {{"ETag", "\"v1\""}}, "", false, false},
      {"Accept-Ranges none", "GET", 200, {{"Accept-Ranges", "none"}}, "", false, false},
      {"none, BYTES", "GET", 200, {{"Accept-Ranges", "none, BYTES"}}, "", false, true},
      {"gzip", "GET", 200, {{"Accept-Ranges", "bytes"}, {"Content-Encoding", "gzip"}}, "", false, false},
      {"empty Content-Encoding", "GET", 200, {{"Accept-Ranges", "bytes"}, {"Content-Encoding", ""}}, "", false, true},
      {"decompressed by the client", "GET", 200, ok, "", true, false},
      {"two ranges", "GET", 206, ok, "bytes=0-1,5-6", false, false},
      {"suffix range", "GET", 206, ok, "bytes=-100", false, false},
      {"blank range", "GET", 200, ok, "   ", false, true},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeTransport>();
    Step s;
    s.status = c.status;
    s.headers = c.headers;
    s.body = "0123456789";
    fake->steps.push_back(s);
    auto tr = New(fake);
    http::ClientRequest req;
    req.method = c.method;
    req.url = boost::urls::url("http://registry.test/blob");
    if (!c.range.empty()) req.header.Set("Range", c.range);
    auto r = tr->RoundTrip(req);
    ASSERT_TRUE(r) << c.name;
    if (c.uncompressed) {
      // The flag is the transport's to set; redo the check with it set.
      auto fake2 = std::make_shared<FakeTransport>();
      struct Decoding final : http::Transport {
        std::shared_ptr<FakeTransport> inner;
        errors::Result<http::Response> RoundTrip(http::ClientRequest& q) override {
          auto x = inner->RoundTrip(q);
          if (x) x->uncompressed = true;
          return x;
        }
      };
      auto dec = std::make_shared<Decoding>();
      dec->inner = fake2;
      fake2->steps.push_back(s);
      // Replaces the first result: that round trip ran without the flag, so its body says nothing
      // about this case.
      r = New(dec)->RoundTrip(req);
      ASSERT_TRUE(r);
      // Compared with fake2's body, since this response came through the second fake.
      EXPECT_EQ(r->body == fake2->bodies.at(0), !c.want) << c.name;
      continue;
    }
    EXPECT_EQ(r->body != fake->bodies.at(0), c.want) << c.name;
  }
}

TEST(RoundTrip, BaseErrorsPassThroughUnchanged) {
  Harness h;
  const errors::Error boom = errors::New("dial tcp: refused");
  Step s;
  // Only this one step is queued. If the first request were retried, the empty queue would answer
  // with a different error and the last check would fail.
  s.transport_err = boom;
  h.fake->steps.push_back(s);
  auto r = h.Get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(boom));
}

TEST(RoundTrip, ContentLengthIsTheExpectedLength) {
  struct Case {
    Step step;
    std::string range;
    int64_t want;
  };
  Step unknown = Full(std::string::npos);
  unknown.content_length = -1;
  Step bad_cr = Partial(100, 199);
  // This form names no first or last byte, so it gives no position for the body.
  bad_cr.headers[1].second = "bytes */1000";
  // The length comes from the range, not from Content-Length: both bad_cr rows have a 100-byte
  // body, yet one expects -1 and the other 149 - 100 + 1 = 50. For Partial(100, 999) it is 999 -
  // 100 + 1 = 900.
  const Case cases[] = {
      {Full(std::string::npos), "", 1000},
      {unknown, "", -1},
      {Partial(100, 199), "bytes=100-199", 100},
      {Partial(100, 999), "bytes=100-", 900},
      {bad_cr, "bytes=100-", -1},           // no end known anywhere
      {bad_cr, "bytes=100-149", 50},        // the request's range stands
      {Full(std::string::npos), "bytes=5-9", 1000},  // a 200 is the whole resource
  };
  for (const auto& c : cases) {
    Harness h;
    h.fake->steps.push_back(c.step);
    auto r = h.Get(c.range);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->content_length, c.want) << c.range;
  }
}

TEST(Resume, RequestAsksForTheRestWithValidator) {
  Harness h;
  h.fake->steps.push_back(Full(400));
  h.fake->steps.push_back(Partial(400, 999));
  http::ClientRequest req;
  req.url = boost::urls::url("http://registry.test/v2/x/blobs/sha256:ab");
  req.header.Set("Authorization", "Bearer tok");
  // The four conditional headers must not reach the resume request. If-None-Match, for one, could
  // turn the answer into a 304 without the missing bytes.
  req.header.Set("If-None-Match", "\"old\"");
  req.header.Set("If-Modified-Since", "yesterday");
  req.header.Set("If-Match", "\"m\"");
  req.header.Set("If-Unmodified-Since", "today");
  // Has to become identity on the resume: the offset counts bytes of the unencoded body, and a
  // compressed answer could not be joined to them.
  req.header.Set("Accept-Encoding", "gzip");
  auto r = h.tr->RoundTrip(req);
  ASSERT_TRUE(r);
  // Larger than the cut, so the first read stops at the break with 400 bytes and the resume is
  // left to the next read.
  std::vector<char> buf(4096);
  auto n = r->body->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 400u);
  EXPECT_EQ(h.fake->seen.size(), 1u);  // the bytes go out before any resume

  auto [rest, err] = Drain(*r->body);
  EXPECT_TRUE(errors::Is(err, io::ErrEOF)) << err.Message();
  EXPECT_EQ(std::string(buf.data(), 400) + rest, kResource);
  ASSERT_EQ(h.fake->seen.size(), 2u);
  const auto& resume = h.fake->seen[1];
  EXPECT_EQ(resume.method, "GET");
  EXPECT_EQ(resume.url.buffer(), req.url.buffer());
  // Left open-ended because the caller's request had no Range and so set no end.
  EXPECT_EQ(resume.header.Get("Range"), "bytes=400-");
  EXPECT_EQ(resume.header.Get("If-Range"), "\"v1\"");
  EXPECT_EQ(resume.header.Get("Accept-Encoding"), "identity");
  EXPECT_EQ(resume.header.Get("Authorization"), "Bearer tok");
  for (const char* k : {"If-None-Match", "If-Modified-Since", "If-Match", "If-Unmodified-Since"})
    EXPECT_FALSE(resume.header.Has(k)) << k;
  EXPECT_FALSE(resume.body);
  EXPECT_EQ(resume.content_length, 0);
  // The caller's request is untouched.
  EXPECT_EQ(req.header.Get("If-None-Match"), "\"old\"");
  EXPECT_FALSE(req.header.Has("Range"));
  EXPECT_TRUE(h.waits.empty());  // no wait before the first attempt
  // The broken body is closed when the resumed one takes its place.
  EXPECT_TRUE(h.fake->bodies[0]->closed);
}

TEST(Resume, ZeroByteBreakResumesWithinTheSameRead) {
  Harness h;
  h.fake->steps.push_back(Full(400));
  h.fake->steps.push_back(Partial(400, 999));
  auto r = h.Get();
  ASSERT_TRUE(r);
  // Exactly as large as the cut: the first read uses up all 400 bytes without seeing the break,
  // and the second meets it with nothing to return.
  std::vector<char> buf(400);
  ASSERT_TRUE(r->body->Read(buf));
  auto n = r->body->Read(buf);  // the break shows up with no bytes: resumed here
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 400u);
  EXPECT_EQ(std::string(buf.data(), 400), kResource.substr(400, 400));
  EXPECT_EQ(h.fake->seen.size(), 2u);
  EXPECT_TRUE(h.waits.empty());
}

TEST(Resume, BoundedRangeKeepsItsEnd) {
  Harness h;
  Step first = Partial(100, 199);
  // The break comes at 100 + 50, so the resume must ask from absolute offset 150, not from 50.
  first.cut = 50;
  h.fake->steps.push_back(first);
  h.fake->steps.push_back(Partial(150, 999));  // another end: refused
  h.fake->steps.push_back(Partial(150, 199));
  auto r = h.Get("bytes=100-199");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->content_length, 100);
  // Chunks of 30 don't line up with the 50 bytes before the break, so the reads give 30 and 20
  // before the resume.
  auto [got, err] = Drain(*r->body, 30);
  EXPECT_TRUE(errors::Is(err, io::ErrEOF)) << err.Message();
  EXPECT_EQ(got, kResource.substr(100, 100));
  ASSERT_EQ(h.fake->seen.size(), 3u);
  EXPECT_EQ(h.fake->seen[1].header.Get("Range"), "bytes=150-199");
  EXPECT_EQ(h.fake->seen[2].header.Get("Range"), "bytes=150-199");
  EXPECT_TRUE(h.fake->bodies[1]->closed);
  // The refused 206 used up the first attempt, which has no wait; the second waits with number 1.
  EXPECT_EQ(h.waits, std::vector<int>{1});
}

// If-Range needs a strong validator, because joining byte ranges requires byte-for-byte equality.
// A weak ETag is passed over in favour of Last-Modified, and with neither left no resume request
// is sent.
TEST(Resume, Validators) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want_if_range;  // "" → ErrNoValidator
  };
  const Case cases[] = {
      {"strong tag", {{"ETag", "\"v1\""}, {"Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"}}, "\"v1\""},
      {"weak tag and date", {{"ETag", "W/\"v1\""}, {"Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"}},
       "Mon, 01 Jan 2024 00:00:00 GMT"},
      {"date only", {{"Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"}}, "Mon, 01 Jan 2024 00:00:00 GMT"},
      {"weak tag only", {{"ETag", "W/\"v1\""}}, ""},
      {"nothing", {}, ""},
  };
  for (const auto& c : cases) {
    Harness h;
    Step s = Full(400);
    // Replaces the headers from Full, whose strong ETag would otherwise decide each case.
    s.headers = {{"Accept-Ranges", "bytes"}};
    for (auto& kv : c.headers) s.headers.push_back(kv);
    h.fake->steps.push_back(s);
    // Sent without an ETag: a 206 that lacks one is still accepted.
    h.fake->steps.push_back(Partial(400, 999, ""));
    auto r = h.Get();
    ASSERT_TRUE(r);
    auto [got, err] = Drain(*r->body);
    if (c.want_if_range.empty()) {
      EXPECT_TRUE(errors::Is(err, ErrNoValidator)) << c.name << ": " << err.Message();
      EXPECT_EQ(err.Message(), "resumable: cannot resume without validator");
      EXPECT_EQ(got.size(), 400u) << c.name;
      EXPECT_EQ(h.fake->seen.size(), 1u) << c.name;
    } else {
      EXPECT_TRUE(errors::Is(err, io::ErrEOF)) << c.name << ": " << err.Message();
      EXPECT_EQ(got, kResource) << c.name;
      ASSERT_EQ(h.fake->seen.size(), 2u) << c.name;
      EXPECT_EQ(h.fake->seen[1].header.Get("If-Range"), c.want_if_range) << c.name;
    }
  }
}

// Every answer a resume request can get, after a break at 400 of 1000.
TEST(Resume, Answers) {
  // Unlike an early end of stream, this error shows a break by itself. In the failing cases the
  // reader must see the resume's error in its place.
  const errors::Error reset = errors::New("connection reset by peer");
  Step err_step;
  err_step.transport_err = errors::New("dial tcp: connection refused");
  Step wrong_offset = Partial(300, 999);
  Step bad_cr = Partial(400, 999);
  bad_cr.headers[1].second = "bytes */1000";
  Step r416 = Status(416);
  struct Case {
    std::string name;
    std::vector<Step> answers;  // to the resume requests, in order
    std::string want_error;     // "" → the whole resource then EOF
    size_t want_requests;       // round trips in all, the first included
  };
  const std::string budget = "resumable: exceeded retry budget after 3 attempts";
  // Answers fall into two groups. A 200 or one of the listed redirects ends the body at once, so
  // two requests are made; other failures use up an attempt and are retried. Three failed attempts
  // plus the first request make four.
  const Case cases[] = {
      {"206 at the offset", {Partial(400, 999)}, "", 2},
      {"200", {Status(200)}, "resumable: server returned 200 to a range request; resource may have changed", 2},
      {"300", {Status(300)}, "resumable: resume received redirect status 300", 2},
      {"301", {Status(301)}, "resumable: resume received redirect status 301", 2},
      {"302", {Status(302)}, "resumable: resume received redirect status 302", 2},
      {"303", {Status(303)}, "resumable: resume received redirect status 303", 2},
      {"304", {Status(304)}, "resumable: resume received redirect status 304", 2},
      {"305", {Status(305)}, "resumable: resume received redirect status 305", 2},
      {"307", {Status(307)}, "resumable: resume received redirect status 307", 2},
      {"308", {Status(308)}, "resumable: resume received redirect status 308", 2},
      {"306 is any other status", {Status(306), Partial(400, 999)}, "", 3},
      {"416 before the end", {r416, Partial(400, 999)}, "", 3},
      {"500 then 206", {Status(500), Partial(400, 999)}, "", 3},
      {"404 then 206", {Status(404), Partial(400, 999)}, "", 3},
      {"transport error then 206", {err_step, Partial(400, 999)}, "", 3},
      {"206 at another offset", {wrong_offset, Partial(400, 999)}, "", 3},
      {"206 without a usable Content-Range", {bad_cr, Partial(400, 999)}, "", 3},
      {"three failures", {Status(500), Status(503), err_step}, budget, 4},
  };
  for (const auto& c : cases) {
    Harness h;
    h.fake->steps.push_back(Full(400, reset));
    for (const auto& a : c.answers) h.fake->steps.push_back(a);
    auto r = h.Get();
    ASSERT_TRUE(r);
    auto [got, err] = Drain(*r->body);
    if (c.want_error.empty()) {
      EXPECT_TRUE(errors::Is(err, io::ErrEOF)) << c.name << ": " << err.Message();
      EXPECT_EQ(got, kResource) << c.name;
    } else {
      EXPECT_EQ(err.Message(), c.want_error) << c.name;
      EXPECT_EQ(got, kResource.substr(0, 400)) << c.name;
    }
    EXPECT_EQ(h.fake->seen.size(), c.want_requests) << c.name;
    // Every response that was not installed is closed; the last installed one
    // is closed once its end was read.
    for (size_t i = 1; i + 1 < h.fake->bodies.size(); ++i) EXPECT_TRUE(h.fake->bodies[i]->closed) << c.name << " " << i;
    // After a failure the last body was refused too, which the loop above leaves out. In the
    // three-failures case that is the 503's body, as the transport error built none.
    if (!c.want_error.empty() && h.fake->bodies.size() > 1) {
      EXPECT_TRUE(h.fake->bodies.back()->closed) << c.name;
    }
  }
}

TEST(Resume, RangeNotSatisfiableAtTheEndIsANormalEnd) {
  // All 1000 bytes arrived, then the stream failed: the resume at 1000 is
  // answered 416, and the reader sees a normal end.
  Harness h;
  Step s = Full(1000, errors::New("connection reset by peer"));
  // The extra byte lets the cut at 1000 fail with the reset; without it FakeBody would report a
  // plain end. The length is then set by hand, since the default would be 1001.
  s.body = kResource + "x";
  s.content_length = 1000;
  h.fake->steps.push_back(s);
  h.fake->steps.push_back(Status(416));
  auto r = h.Get();
  ASSERT_TRUE(r);
  auto [got, err] = Drain(*r->body);
  EXPECT_EQ(got, kResource);
  EXPECT_TRUE(errors::Is(err, io::ErrEOF)) << err.Message();
  ASSERT_EQ(h.fake->seen.size(), 2u);
  EXPECT_EQ(h.fake->seen[1].header.Get("Range"), "bytes=1000-");
  EXPECT_TRUE(h.fake->bodies[1]->closed);
  std::vector<char> buf(8);
  auto again = r->body->Read(buf);  // done: stays at the end
  ASSERT_FALSE(again);
  EXPECT_TRUE(errors::Is(again.error(), io::ErrEOF));
}

// Progress doesn't refill the budget: it covers the body's whole life. The stream breaks at 100,
// 300, 500 and 700, and the fourth break finds all three attempts spent.
TEST(Resume, BudgetOfThreeThenUnexpectedEOF) {
  Harness h;
  Step first = Full(100);
  h.fake->steps.push_back(first);
  for (int64_t at : {100, 300, 500}) {
    Step p = Partial(at, 999);
    p.cut = 200;  // each resumed stream breaks after 200 bytes
    h.fake->steps.push_back(p);
  }
  auto r = h.Get();
  ASSERT_TRUE(r);
  auto [got, err] = Drain(*r->body);
  // A bare end of stream at 700 of 1000 would pass for success, so it is turned into
  // ErrUnexpectedEOF.
  EXPECT_TRUE(errors::Is(err, io::ErrUnexpectedEOF)) << err.Message();
  EXPECT_EQ(got, kResource.substr(0, 700));
  EXPECT_EQ(h.fake->seen.size(), 4u);
  EXPECT_EQ(h.waits, (std::vector<int>{1, 2}));  // only the very first attempt goes without a wait
}

// Breaks come at 100, 200, 300 and 400, the last with no attempt left. Unlike an early end of
// stream, a real read error needs no translation and comes back as it was.
TEST(Resume, ReadErrorWithBudgetUsedIsReturnedUnchanged) {
  Harness h;
  const errors::Error reset = errors::New("connection reset by peer");
  h.fake->steps.push_back(Full(100, reset));
  for (int64_t at : {100, 200, 300}) {
    Step p = Partial(at, 999);
    p.cut = 100;
    p.cut_err = reset;
    h.fake->steps.push_back(p);
  }
  auto r = h.Get();
  ASSERT_TRUE(r);
  auto [got, err] = Drain(*r->body);
  EXPECT_TRUE(err.SameAs(reset)) << err.Message();
  EXPECT_EQ(got, kResource.substr(0, 400));
}

TEST(Resume, AttemptNumbersAndBackoffWaits) {
  Harness h;
  h.fake->steps.push_back(Full(100, errors::New("reset")));
  h.fake->steps.push_back(Status(503));
  h.fake->steps.push_back(Status(503));
  h.fake->steps.push_back(Partial(100, 999));
  auto r = h.Get();
  ASSERT_TRUE(r);
  auto [got, err] = Drain(*r->body);
  EXPECT_EQ(got, kResource);
  // All three attempts belong to one resume. The first goes out at once, the others wait with 1
  // and 2, and the third may still succeed.
  EXPECT_EQ(h.waits, (std::vector<int>{1, 2}));
}

TEST(Resume, LaterResumeWaitsFromItsFirstAttempt) {
  Harness h;
  Step first = Full(100, errors::New("reset"));
  h.fake->steps.push_back(first);
  Step p = Partial(100, 999);
  p.cut = 100;
  p.cut_err = errors::New("reset");
  h.fake->steps.push_back(p);           // resume 1, breaks again
  h.fake->steps.push_back(Status(500));  // resume 2, attempt 0 (waits 0 + 1)
  h.fake->steps.push_back(Partial(200, 999));  // attempt 1 (waits 1 + 1)
  auto r = h.Get();
  ASSERT_TRUE(r);
  auto [got, err] = Drain(*r->body);
  EXPECT_EQ(got, kResource);
  // The same numbers as for three attempts within one resume: the count runs on across resumes, so
  // a second resume already waits before its first attempt.
  EXPECT_EQ(h.waits, (std::vector<int>{1, 2}));
}

TEST(Resume, NoExpectedLength) {
  {  // an early end of stream is the real end
    Harness h;
    Step s = Full(400);
    // Without a length, a cut that looks like a clean end can't be told from the real end, so the
    // 400 bytes stand as the whole.
    s.content_length = -1;
    h.fake->steps.push_back(s);
    auto r = h.Get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->content_length, -1);
    auto [got, err] = Drain(*r->body);
    EXPECT_TRUE(errors::Is(err, io::ErrEOF));
    EXPECT_EQ(got.size(), 400u);
    EXPECT_EQ(h.fake->seen.size(), 1u);
  }
  {  // a 206 whose Content-Range does not parse, for an open range
    Harness h;
    Step s = Partial(0, 999);
    // The request's range is open and this header gives no end, so the 1000-byte Content-Length
    // must not be used in their place.
    s.headers[1].second = "bytes */1000";
    s.cut = 400;
    h.fake->steps.push_back(s);
    auto r = h.Get("bytes=0-");
    ASSERT_TRUE(r);
    auto [got, err] = Drain(*r->body);
    EXPECT_TRUE(errors::Is(err, io::ErrEOF));
    EXPECT_EQ(got.size(), 400u);
  }
  {  // a read error still resumes
    Harness h;
    // An error other than end of stream proves the break by itself, so no length is needed to
    // resume.
    Step s = Full(400, errors::New("reset"));
    s.content_length = -1;
    h.fake->steps.push_back(s);
    h.fake->steps.push_back(Partial(400, 999));
    auto r = h.Get();
    ASSERT_TRUE(r);
    auto [got, err] = Drain(*r->body);
    EXPECT_TRUE(errors::Is(err, io::ErrEOF));
    EXPECT_EQ(got, kResource);
  }
}

TEST(Resume, ShortRangeIsNotTakenAsTheNewEnd) {
  // The first answer has no end but a known size; a 206 that stops before
  // the total must not end the body there.
  Harness h;
  h.fake->steps.push_back(Full(400));
  h.fake->steps.push_back(Partial(400, 599));
  h.fake->steps.push_back(Partial(600, 999));
  auto r = h.Get();
  ASSERT_TRUE(r);
  auto [got, err] = Drain(*r->body);
  EXPECT_TRUE(errors::Is(err, io::ErrEOF)) << err.Message();
  EXPECT_EQ(got, kResource);
  ASSERT_EQ(h.fake->seen.size(), 3u);
  // The end is now spelled out: the size is known to be 1000, so the last byte is 999 and not the
  // 599 of the previous answer.
  EXPECT_EQ(h.fake->seen[2].header.Get("Range"), "bytes=600-999");
}

TEST(Resume, ShortRangesUntilTheBudgetFail) {
  Harness h;
  h.fake->steps.push_back(Full(400));
  h.fake->steps.push_back(Partial(400, 599));
  for (int i = 0; i < 3; ++i) h.fake->steps.push_back(Partial(600, 699));  // refused: another end
  auto r = h.Get();
  ASSERT_TRUE(r);
  auto [got, err] = Drain(*r->body);
  // The budget error, not ErrUnexpectedEOF, because here the attempts themselves failed. The
  // accepted 400-599 slice had already used one of them.
  EXPECT_EQ(err.Message(), "resumable: exceeded retry budget after 3 attempts");
  EXPECT_EQ(got, kResource.substr(0, 600));
}

TEST(Close, ReadAfterCloseIsAnError) {
  Harness h;
  h.fake->steps.push_back(Full(std::string::npos));
  auto r = h.Get();
  ASSERT_TRUE(r);
  std::vector<char> buf(10);
  ASSERT_TRUE(r->body->Read(buf));
  ASSERT_TRUE(r->body->Close());
  EXPECT_TRUE(h.fake->bodies[0]->closed);
  auto n = r->body->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(errors::Is(n.error(), io::ErrClosed)) << n.error().Message();
  EXPECT_TRUE(r->body->Close());  // a second close is harmless
}

// The hook calls Close from inside the Read that is resuming, on the same thread. Holding a lock
// that Close needs across the round trip would therefore deadlock here.
TEST(Close, DuringAResumeClosesTheNewResponse) {
  Harness h;
  h.fake->steps.push_back(Full(400));
  h.fake->steps.push_back(Partial(400, 999));
  auto r = h.Get();
  ASSERT_TRUE(r);
  auto body = r->body;
  h.fake->on_round_trip = [&](size_t n) {
    if (n == 2) (void)body->Close();  // the owner closes while the resume is in flight
  };
  auto [got, err] = Drain(*body);
  EXPECT_TRUE(errors::Is(err, io::ErrClosed)) << err.Message();
  EXPECT_EQ(got.size(), 400u);
  ASSERT_EQ(h.fake->bodies.size(), 2u);
  // The 206 arrives after the close, so the resume has to close it instead of installing it.
  EXPECT_TRUE(h.fake->bodies[1]->closed);
}

TEST(Resume, CancelledContextStopsTheResume) {
  auto fake = std::make_shared<FakeTransport>();
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  auto tr = New(fake, {WithBackoff([&, cancel = cancel](int) {
                  cancel();
                  // The test ends quickly only if the wait watches the context; a plain sleep
                  // would hold it for an hour.
                  return std::chrono::hours(1);
                })});
  fake->steps.push_back(Full(400, errors::New("reset")));
  fake->steps.push_back(Status(500));
  http::ClientRequest req;
  req.url = boost::urls::url("http://registry.test/blob");
  req.context = c;
  auto r = tr->RoundTrip(req);
  ASSERT_TRUE(r);
  auto [got, err] = Drain(*r->body);
  EXPECT_TRUE(errors::Is(err, ctx::ErrCanceled)) << err.Message();
  EXPECT_EQ(fake->seen.size(), 2u);  // the wait before the second attempt ended it
  // This request was recorded before the cancel, yet reports it, so its context is tied to the
  // caller's and is not a fresh one.
  EXPECT_EQ(fake->seen[1].context.Err().Message(), "context canceled");  // resumes carry the caller's context
}

TEST(DefaultBackoff, Bounds) {
  for (int n = 0; n <= 8; ++n) {
    // Doubles from 200 ms and is capped at 5 s: n = 1 gives 400 ms and so waits from 80 to 240 ms,
    // while n = 5 would give 6.4 s and is cut to 5 s.
    const double d = std::min(200e6 * std::pow(2.0, n), 5e9);
    // Repeated because the bounds have to hold for whatever value a call returns, not for one
    // lucky draw.
    for (int i = 0; i < 200; ++i) {
      auto w = DefaultBackoff(n).count();
      EXPECT_GE(w, static_cast<int64_t>(0.2 * d)) << n;
      EXPECT_LT(w, static_cast<int64_t>(0.6 * d) + 1) << n;
    }
  }
  EXPECT_GE(DefaultBackoff(1), std::chrono::milliseconds(80));
  EXPECT_LT(DefaultBackoff(2), std::chrono::milliseconds(480));
  // 200 ms times 2^40 is about 2.2e20 ns, more than an int64 holds, so the cap has to take effect
  // before any conversion to integer nanoseconds.
  EXPECT_GE(DefaultBackoff(40), std::chrono::seconds(1));  // capped, no overflow
  EXPECT_LT(DefaultBackoff(40), std::chrono::seconds(3));
}

TEST(New, Defaults) {
  auto tr = New(std::make_shared<FakeTransport>());
  EXPECT_EQ(tr->maxRetries(), 3);
  EXPECT_TRUE(tr->backoff());
  auto tr2 = New(nullptr, {WithMaxRetries(5), WithMaxRetries(1)});
  EXPECT_EQ(tr2->maxRetries(), 1);  // options apply in order
  EXPECT_TRUE(tr2->base());          // the default transport
}

}  // namespace
}  // namespace resumable
