// The model manager and its API through ResponseRecorder: a scratch store,
// model tars made with GNU tar, and the test registry over loopback for
// pulls, pushes and remote lookups.

#include "pkg/inference/models/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "pkg/distribution/distribution/testenv.h"
#include "pkg/distribution/registry/errors.h"
#include "pkg/http/recorder.h"
#include "pkg/strfmt/strfmt.h"
#include "tests/registry/registry.h"

namespace {

using namespace std::chrono_literals;
using disttest::MakeTar;
const std::string kGGUF(types::kMediaTypeGGUF);

// A ResponseWriter that other threads may watch.
class SyncRecorder final : public http::ResponseWriter {
 public:
  // Handed out without the lock, so only the thread serving the request may touch the headers;
  // watching threads use the locked accessors below.
  http::Header& Headers() override { return live_; }
  // The first status wins and later calls change nothing, as on a real response. Setting wrote_
  // also wakes WaitWritten.
  void WriteHeader(int code) override {
    std::lock_guard lk(mu_);
    if (wrote_) return;
    wrote_ = true;
    code_ = code;
    cv_.notify_all();
  }
  errors::Result<size_t> Write(std::string_view data) override {
    // Called before mu_ is taken, because WriteHeader locks the same non-recursive mutex. It
    // supplies the implicit 200 when no status was set and does nothing otherwise.
    WriteHeader(200);
    std::lock_guard lk(mu_);
    body_.append(data);
    cv_.notify_all();
    return data.size();
  }
  errors::Status Flush() override { return {}; }
  bool WroteHeader() const override {
    std::lock_guard lk(mu_);
    return wrote_;
  }
  // Returns true as soon as a status or body has been written, even if that came before the call,
  // and false once d has passed. The pull tests read false as "still waiting for a token".
  bool WaitWritten(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return wrote_; });
  }
  std::string Body() const {
    std::lock_guard lk(mu_);
    return body_;
  }
  int Code() const {
    std::lock_guard lk(mu_);
    return code_;
  }

 private:
  // Guards wrote_, code_ and body_; mutable so that the const accessors can lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  http::Header live_;
  bool wrote_ = false;
  int code_ = 0;
  std::string body_;
};

// Answers from the check and err that a test sets, and records how often and for which model it
// was asked, so a test can tell a skipped estimate from one that passed.
class FakeEstimator final : public memory::MemoryEstimator {
 public:
  errors::Result<inference::RequiredMemory> GetRequiredMemoryForModel(const ctx::Context&, const std::string&,
                                                                      const inference::BackendConfiguration*) const override {
    return check.Required;
  }
  errors::Result<memory::ModelMemoryCheck> HaveSufficientMemoryForModel(
      const ctx::Context&, const std::string& model, const inference::BackendConfiguration*) const override {
    // Counts before looking at err, so failed estimates are included.
    ++calls;
    last_model = model;
    if (err) return errors::Fail(err);
    return check;
  }
  void SetDefaultBackend(std::shared_ptr<memory::MemoryEstimatorBackend>) override {}

  // The default is "enough memory", with zero amounts, so a test has to ask for a refusal.
  memory::ModelMemoryCheck check{true, {}, {}};
  errors::Error err;
  // Mutable because the interface method that records them is const. last_model has no lock, so
  // read it after the request has returned.
  mutable std::atomic<int> calls{0};
  mutable std::string last_model;
};

// Gives each test its own scratch directory, logs and fake estimator. The manager is built at the
// first M() call, so a test can install one with other settings beforehand.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tmp / "config");
    disttest::IsolateCredentials(tmp / "config");
    memory::SetRuntimeMemoryCheck(false);
  }
  // The memory check switch lives outside the fixture, so it is turned off again here in case the
  // test turned it on.
  void TearDown() override { memory::SetRuntimeMemoryCheck(false); }

  // The manager and its distribution client log to separate writers, so Logs() shows what the
  // manager itself reported. The transport is null and the user agent and origins are empty, which
  // leaves the defaults in place.
  std::shared_ptr<models::Manager> Make(std::string root) {
    return models::NewManager(disttest::NewLogger(logs), {root, disttest::NewLogger(client_logs), nullptr}, "", {},
                              estimator);
  }
  // Builds on first use and without a lock; call it from the test's thread. A manager assigned
  // earlier is kept.
  models::Manager& M() {
    if (!manager) manager = Make(tmp / "store");
    return *manager;
  }

  // Serves the request on the calling thread, so the returned recorder already holds the complete
  // answer, streamed lines included.
  http::ResponseRecorder Do(std::string method, std::string target, std::string body = "",
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request r = http::NewTestRequest(method, target, std::move(body));
    for (auto& [k, v] : headers) r.header.Add(k, v);
    http::ResponseRecorder w;
    M().ServeHTTP(w, r);
    return w;
  }

  // Loads a one-layer GGUF model and returns it.
  disttest::TarModel Load(const std::string& weights = "GGUF weights") {
    // The counter gives each archive its own directory, so a test can load more than once.
    auto t = MakeTar(tmp / ("tar" + std::to_string(tars++)), {{kGGUF, weights}});
    auto w = Do("POST", "/models/load", t.tar);
    EXPECT_EQ(w.code, 200) << w.body;
    return t;
  }

  std::string Logs() const { return logs->Text(); }

  // Member order matters: tmp is initialised from tmpdir, so tmpdir comes first. Destruction runs
  // the other way, so the manager goes before the scratch directory it works in.
  testutil::TempDir tmpdir;
  std::filesystem::path tmp{tmpdir.path()};
  std::shared_ptr<disttest::SafeWriter> logs = std::make_shared<disttest::SafeWriter>();
  std::shared_ptr<disttest::SafeWriter> client_logs = std::make_shared<disttest::SafeWriter>();
  // Shared with the manager, so changes a test makes to check or err apply to the next request.
  std::shared_ptr<FakeEstimator> estimator = std::make_shared<FakeEstimator>();
  std::shared_ptr<models::Manager> manager;
  int tars = 0;
};

// Building the manager is enough to lay out the store; no request is served here.
TEST_F(ManagerTest, NewManagerCreatesTheStoreFiles) {
  M();
  EXPECT_TRUE(testutil::Exists(tmp / "store/layout.json"));
  EXPECT_TRUE(testutil::Exists(tmp / "store/models.json"));
  EXPECT_TRUE(M().HasDistributionClient());
}

// Follows one model through its whole life. The order matters: each step relies on the tags left
// by the one before, and the deletes at the end need the model to hold two tags.
TEST_F(ManagerTest, LoadListTagGetDelete) {
  auto t = Load();
  auto list = Do("GET", "/models");
  EXPECT_EQ(list.code, 200);
  EXPECT_EQ(list.header.Get("Content-Type"), "application/json");
  // An untagged model is listed without a "tags" key, unlike the reply after tagging below.
  EXPECT_EQ(list.body, R"([{"id":")" + t.id + R"(","created":1735787045,"config":{"format":"gguf","size":"1.2 MB"}}])"
                       "\n");

  // A bare model ID reaches the model.
  auto tag = Do("POST", "/models/" + t.id + "/tag?repo=org/m&tag=v1");
  EXPECT_EQ(tag.code, 201);
  EXPECT_EQ(tag.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(tag.body, "Model \"" + t.id + "\" tagged successfully with \"org/m:v1\"");
  // The name before "/tag" may itself hold slashes and a colon; here an existing tag is the source
  // of a second one.
  EXPECT_EQ(Do("POST", "/models/org/m:v1/tag?repo=org/m&tag=v2").code, 201);

  auto get = Do("GET", "/models/org/m:v1");
  EXPECT_EQ(get.code, 200);
  // Asked for by one tag, the model still reports both.
  EXPECT_EQ(get.body, R"({"id":")" + t.id +
                          R"(","tags":["org/m:v1","org/m:v2"],"created":1735787045,"config":{"format":"gguf","size":"1.2 MB"}})"
                          "\n");
  EXPECT_EQ(Do("GET", "/models/" + t.id).code, 200);

  // The OpenAI form shows the first tag as the id, even when the model was requested by its ID or
  // by v2, as the second loop checks.
  std::string openai_entry = R"({"id":"org/m:v1","object":"model","created":1735787045,"owned_by":"vornik"})";
  for (std::string path : {"/engines/v1/models", "/engines/llama.cpp/v1/models"}) {
    auto l = Do("GET", path);
    EXPECT_EQ(l.code, 200) << path;
    EXPECT_EQ(l.body, R"({"object":"list","data":[)" + openai_entry + "]}\n") << path;
  }
  for (std::string path : {std::string("/engines/v1/models/") + t.id, std::string("/engines/llama.cpp/v1/models/org/m:v2")}) {
    auto one = Do("GET", path);
    EXPECT_EQ(one.code, 200) << path;
    EXPECT_EQ(one.body, openai_entry + "\n") << path;
  }

  // Two tags point at the model, so deleting it by ID without force is refused.
  auto conflict = Do("DELETE", "/models/" + t.id);
  EXPECT_EQ(conflict.code, 409);
  EXPECT_NE(conflict.body.find("resource conflict"), std::string::npos) << conflict.body;
  // Deleting by tag while another tag remains removes just that tag: the reply holds an "Untagged"
  // entry with the full name, registry host included, and no "Deleted" one.
  auto untag = Do("DELETE", "/models/org/m:v2");
  EXPECT_EQ(untag.code, 200);
  EXPECT_EQ(untag.body, R"([{"Untagged":"registry.vornik.ai/org/m:v2"}])"
                        "\n");
  // Brings the count back to two tags, the state that gave the conflict above, so the forced
  // delete has something to override.
  EXPECT_EQ(Do("POST", "/models/org/m:v1/tag?repo=org/m&tag=v3").code, 201);
  auto forced = Do("DELETE", "/models/" + t.id + "?force=true");
  EXPECT_EQ(forced.code, 200) << forced.body;
  // Searches for the entry instead of comparing the whole body, so other entries in the reply do
  // not matter.
  EXPECT_NE(forced.body.find(R"({"Deleted":")" + t.id + "\"}"), std::string::npos) << forced.body;
  // The forced delete took the tags along with the model, so the old name is gone too.
  EXPECT_EQ(Do("GET", "/models/org/m:v1").code, 404);
  EXPECT_EQ(Do("GET", "/models").body, "[]\n");
}

// Covers requests that must fail, with their status and, where given, the exact reply. The model
// loaded first is there to show that none of them damages the store.
TEST_F(ManagerTest, StatusTable) {
  auto t = Load();
  // The longest body holds 11 << 20 = 11,534,336 letters, over the 10 << 20 = 10,485,760 limit,
  // and is answered like malformed JSON. The body with "FROM" and trailing text gets through
  // decoding: the key matches in upper case and what follows the object is ignored, so it fails
  // later, on the reference.
  struct Case {
    std::string method, target, body;
    int code;
    std::string reply;  // "" leaves the body unchecked
  } cases[] = {
      {"PUT", "/models/x", "", 404, "not found\n"},
      {"PATCH", "/models", "", 404, "not found\n"},
      {"GET", "/other", "", 404, "not found\n"},
      {"POST", "/models/x", "", 404, "unknown action \"x\"\n"},
      {"POST", "/models/org/model/tags", "", 404, "unknown action \"tags\"\n"},
      {"POST", "/models/org/model/tag?repo=org/other", "", 400, "missing repo or tag query parameter\n"},
      {"POST", "/models/org/model/tag?repo=org/other&tag=q4", "", 404, ""},
      {"POST", "/models/tag?repo=org/a&tag=b", "", 404, ""},
      {"GET", "/models/org/missing", "", 404, ""},
      {"GET", "/models/sha256:" + std::string(64, 'b'), "", 404, ""},
      {"DELETE", "/models/org/missing", "", 404, ""},
      {"DELETE", "/models/org/missing?force=maybe", "", 404, ""},
      {"GET", "/engines/v1/models/org/missing", "", 404, ""},
      {"POST", "/models/create", "not json", 400, "invalid request body\n"},
      {"POST", "/models/create", "", 400, "invalid request body\n"},
      {"POST", "/models/create", "[1,2]", 400, "invalid request body\n"},
      {"POST", "/models/create", R"({"from":7})", 400, "invalid request body\n"},
      {"POST", "/models/create", R"({"from":"x")", 400, "invalid request body\n"},
      {"POST", "/models/create", "{}", 400, "Invalid model reference\n"},
      {"POST", "/models/create", R"({"FROM":"Bad Name"} trailing)", 400, "Invalid model reference\n"},
      {"POST", "/models/create", "{\"from\":\"" + std::string(11 << 20, 'a') + "\"}", 400, "invalid request body\n"},
      {"POST", "/models/org/missing/push", "", 404, "Model not found\n"},
      {"POST", "/models/load", "not a tar", 500, ""},
  };
  for (const auto& c : cases) {
    auto w = Do(c.method, c.target, c.body);
    // Target and body are cut short in messages so that the oversized case does not flood the test
    // output.
    std::string what = c.method + " " + c.target.substr(0, 80);
    EXPECT_EQ(w.code, c.code) << what << ": " << w.body.substr(0, 200);
    if (!c.reply.empty()) {
      EXPECT_EQ(w.body, c.reply) << what;
    }
    // Checked for each failure, whatever content type a success of the same request would have
    // had.
    if (w.code >= 400) {
      EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; charset=utf-8") << what;
    }
  }
  // The stored model is untouched by all of it.
  EXPECT_EQ(Do("GET", "/models/" + t.id).code, 200);
}

// A boolean query value that cannot be parsed does not fail the request: it is logged and counts
// as false.
TEST_F(ManagerTest, BadBooleanQueriesAreLoggedAndReadAsFalse) {
  auto t = Load();
  // Two tags make an unforced delete by ID conflict, which is how the test sees whether force was
  // taken as true.
  EXPECT_EQ(Do("POST", "/models/" + t.id + "/tag?repo=org/m&tag=a").code, 201);
  EXPECT_EQ(Do("POST", "/models/" + t.id + "/tag?repo=org/m&tag=b").code, 201);
  // "remote=yes" and "remote=" look locally.
  for (std::string q : {"yes", ""}) {
    auto w = Do("GET", "/models/org/m:a?remote=" + q);
    EXPECT_EQ(w.code, 200) << q;
    EXPECT_NE(w.body.find(t.id), std::string::npos);
  }
  EXPECT_NE(Logs().find("Error while parsing remote query parameter: "), std::string::npos) << Logs();
  // "force=yes" is no force: deleting by ID with two tags still conflicts.
  EXPECT_EQ(Do("DELETE", "/models/" + t.id + "?force=yes").code, 409);
  EXPECT_NE(Logs().find("Error while parsing force query parameter: "), std::string::npos);
  // These spellings are tried on a tag that does not exist, so each gets 404 and the real model
  // stays in place for the forced delete below.
  for (std::string yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    auto w = Do("DELETE", "/models/org/m:nope?force=" + yes);
    EXPECT_EQ(w.code, 404) << yes;
  }
  // Succeeds although both tags remain, which shows that "T" was read as true; "yes" gave 409
  // above.
  EXPECT_EQ(Do("DELETE", "/models/" + t.id + "?force=T").code, 200);
}

// Runs the API and the facade with a null distribution client. Construction must still succeed,
// and the cause appears only in the log.
TEST_F(ManagerTest, WithoutAStore) {
  // Nothing can be created under /proc, not even by root.
  manager = Make("/proc/orvane-no-store/store");
  EXPECT_FALSE(M().HasDistributionClient());
  EXPECT_NE(Logs().find("level=error msg=\"Failed to create distribution client: "), std::string::npos) << Logs();
  const std::string unavailable = "model distribution service unavailable\n";
  // The last row differs on purpose: fetching a single model answers 500 where the other routes
  // answer 503, with the same body text.
  struct Case {
    std::string method, target, body;
    int code;
  } cases[] = {
      {"POST", "/models/create", R"({"from":"ai/x"})", 503},
      {"POST", "/models/load", "", 503},
      {"GET", "/models", "", 503},
      {"DELETE", "/models/ai/x", "", 503},
      {"POST", "/models/ai/x/tag?repo=a&tag=b", "", 503},
      {"POST", "/models/ai/x/push", "", 503},
      {"GET", "/engines/v1/models", "", 503},
      {"GET", "/engines/v1/models/ai/x", "", 503},
      {"GET", "/models/ai/x", "", 500},
  };
  for (const auto& c : cases) {
    auto w = Do(c.method, c.target, c.body);
    EXPECT_EQ(w.code, c.code) << c.method << " " << c.target;
    EXPECT_EQ(w.body, unavailable) << c.method << " " << c.target;
  }
  // An unknown action is rejected by its name before the store is needed, so it stays 404 here.
  EXPECT_EQ(Do("POST", "/models/ai/x/nope").code, 404);

  auto du = M().GetDiskUsage();
  EXPECT_EQ(du.Status, 503);
  EXPECT_EQ(du.Size, 0);
  EXPECT_TRUE(errors::Is(du.Err, models::ErrDistributionUnavailable));
  // The exact message shows that the sentinel comes back without the "error while getting ..."
  // prefix.
  for (auto err : {M().GetModel("ai/x").error(), M().IsModelInStore("ai/x").error(), M().GetBundle("ai/x").error()})
    EXPECT_EQ(err.Message(), "model distribution service unavailable");
  // With no store to ask, the name comes back with its line breaks removed.
  EXPECT_EQ(M().ResolveModelID("ai/x\r\n"), "ai/x");

  // The streaming halves called directly fail the same way and write nothing.
  for (bool pull : {true, false}) {
    http::Request r = http::NewTestRequest("POST", "/models/create", "");
    http::ResponseRecorder w;
    auto st = pull ? M().PullModel("ai/x:latest", r, w) : M().PushModel("ai/x:latest", r, w);
    ASSERT_FALSE(st) << pull;
    EXPECT_TRUE(errors::Is(st.error(), models::ErrDistributionUnavailable)) << pull;
    // Nothing written means the caller is still free to choose a status.
    EXPECT_FALSE(w.wrote_header) << pull;
  }
}

// Calls the lookups directly. The steps share one store: the bundle must be unpacked before the
// disk usage is measured, and the store is moved away only at the end.
TEST_F(ManagerTest, Facade) {
  auto t = Load();
  EXPECT_EQ(Do("POST", "/models/" + t.id + "/tag?repo=org/m&tag=v1").code, 201);

  // The line breaks are dropped before the lookup; otherwise the tag would not be found and the
  // text itself would come back.
  EXPECT_EQ(M().ResolveModelID("org/m:v1\r\n"), t.id);
  // Breaks inside the name go too, not just those at its end: "org/\nnone\r" becomes "org/none".
  EXPECT_EQ(M().ResolveModelID("org/\nnone\r"), "org/none");
  EXPECT_NE(Logs().find("Failed to resolve model ref org/none to ID: "), std::string::npos) << Logs();

  auto missing = M().GetModel("org/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("error while getting model: ")) << missing.error().Message();
  // The prefix is added with %w, so the store's own error can still be matched beneath it.
  EXPECT_TRUE(errors::Is(missing.error(), store::ErrModelNotFound));
  EXPECT_EQ(M().IsModelInStore("org/m:v1").value(), true);
  // A missing model is the value false, not an error; value() relies on that.
  EXPECT_EQ(M().IsModelInStore("org/none").value(), false);

  auto bundle = M().GetBundle("org/m:v1");
  ASSERT_TRUE(bundle) << bundle.error().Message();
  EXPECT_EQ(testutil::ReadFile((*bundle)->GGUFPath()), "GGUF weights");
  EXPECT_TRUE(M().GetBundle("org/none").error().Message().starts_with("error while getting model bundle: "));

  // The bundle hard-links the blob: counted once.
  auto du = M().GetDiskUsage();
  EXPECT_EQ(du.Status, 200);
  EXPECT_FALSE(du.Err);
  // Computes the expected size apart from the manager: find prints inode and size per file, sort
  // -u folds hard links to one line, and awk adds up the sizes. The 12 bytes of "GGUF weights"
  // thus count once, though blob and bundle both name them.
  std::int64_t files = std::stoll(testutil::ShOut("find " + testutil::ShQuote(tmp / "store") +
                                                  " -type f -printf '%i %s\\n' | sort -u | awk '{s+=$2} END {print s}'"));
  EXPECT_EQ(du.Size, files);

  // A store that can no longer be measured: 500 and the cause's text, not wrapped.
  std::filesystem::rename(tmp / "store", tmp / "moved");
  auto gone = M().GetDiskUsage();
  EXPECT_EQ(gone.Status, 500);
  EXPECT_EQ(gone.Size, 0);
  EXPECT_TRUE(gone.Err.Message().starts_with("error while getting store size: lstat ")) << gone.Err.Message();
  // The cause was formatted with %v, so its text survives in the message but no errno can be found
  // in the chain.
  EXPECT_EQ(io::ErrnoOf(gone.Err), 0) << "the cause is not kept";
  std::filesystem::rename(tmp / "moved", tmp / "store");
}

TEST_F(ManagerTest, ProgressWriterEscapesInTextMode) {
  http::ResponseRecorder w;
  models::progressResponseWriter text(w, false);
  auto n = text.Write("{\"a\":\"<&'>\"}\n");
  ASSERT_TRUE(n);
  EXPECT_EQ(w.body, "{&#34;a&#34;:&#34;&lt;&amp;&#39;&gt;&#34;}\n");
  // The count covers the escaped text: the 13 bytes written become 43, as four quotes take 5 bytes
  // each and the characters <&'> take 4, 5, 5 and 4.
  EXPECT_EQ(*n, w.body.size());
  // One write gives one flush, so a line does not wait for the next.
  EXPECT_EQ(w.flushes, 1);
  http::ResponseRecorder j;
  models::progressResponseWriter raw(j, true);
  // In JSON mode the 10 bytes pass through unchanged, "<" included.
  EXPECT_EQ(*raw.Write("{\"a\":\"<\"}\n"), 10u);
  EXPECT_EQ(j.body, "{\"a\":\"<\"}\n");
}

// Checks when the estimate is consulted and what follows from it. No case here needs a registry:
// the first stops at the refusal and the others at an invalid reference.
TEST_F(ManagerTest, MemoryCheck) {
  memory::SetRuntimeMemoryCheck(true);
  // Not sufficient: 2000 RAM and 300 VRAM are required, the system has 1000 and 1. The reply must
  // show the four numbers in that order.
  estimator->check = {false, {2000, 300}, {1000, 1}};
  auto w = Do("POST", "/models/create", R"({"from":"big"})");
  EXPECT_EQ(w.code, 507);
  EXPECT_EQ(w.body,
            "Runtime memory requirement for model \"ai/big:latest\" exceeds total system memory: required 2000 RAM 300 "
            "VRAM, system 1000 RAM 1 VRAM\n");
  // The estimator is given the completed name, not the "big" of the request.
  EXPECT_EQ(estimator->last_model, "ai/big:latest");

  // Skipped on request; an estimate that fails does not stop the pull (which
  // then fails on the reference).
  EXPECT_EQ(Do("POST", "/models/create", R"({"from":"","ignore-runtime-memory-check":true})").code, 400);
  // Still 1 from the refused request above, so the ignore flag skipped the estimator altogether.
  EXPECT_EQ(estimator->calls, 1);
  // From here the estimator fails. The count rises to 2, yet the 400 comes from the empty
  // reference and not from the estimate.
  estimator->err = errors::New("no GGUF");
  EXPECT_EQ(Do("POST", "/models/create", R"({"from":""})").code, 400);
  EXPECT_EQ(estimator->calls, 2);
  // The model name is empty, so only its quotes appear, with a backslash before each in the log
  // line.
  EXPECT_NE(Logs().find("Failed to validate sufficient system memory for model \\\"\\\": no GGUF"), std::string::npos)
      << Logs();

  memory::SetRuntimeMemoryCheck(false);
  // Off: no estimate at all.
  EXPECT_EQ(Do("POST", "/models/create", R"({"from":"Bad Name"})").code, 400);
  // Unchanged, so with the check off the estimator is not asked even for a request without the
  // ignore flag.
  EXPECT_EQ(estimator->calls, 2);
}

// Every round trip times out inside the service.
class TimingOutTransport final : public http::Transport {
 public:
  errors::Result<http::Response> RoundTrip(http::ClientRequest&) override {
    // Wraps a deadline error that does not come from the request's context, which stays live. The
    // test below depends on that difference.
    return errors::Fail(strfmt::Errorf("dial tcp: %w", ctx::ErrDeadlineExceeded));
  }
};

// A timeout on the service's side and a client that left can carry similar errors. What decides is
// the request's own context: while it is live the client gets an answer, once it has ended nothing
// is written.
TEST_F(ManagerTest, InternalTimeOutIsReportedToAConnectedClient) {
  manager = models::NewManager(disttest::NewLogger(logs),
                               {tmp / "store", disttest::NewLogger(client_logs), std::make_shared<TimingOutTransport>()},
                               "", {}, estimator);
  auto w = Do("POST", "/models/create", R"({"from":"registry.example.com/ai/x:v1"})");
  EXPECT_EQ(w.code, 500);
  EXPECT_NE(w.body.find("context deadline exceeded"), std::string::npos) << w.body;
  // The client is still connected, so the failure must not be logged as its departure.
  EXPECT_EQ(Logs().find("Request canceled/timed out"), std::string::npos) << Logs();

  // A client that has gone is answered nothing at all.
  http::Request r = http::NewTestRequest("POST", "/models/create", R"({"from":"registry.example.com/ai/x:v1"})");
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  // Cancelled before the request is served, so the context has already ended when the pull begins.
  cancel();
  r.context = c;
  http::ResponseRecorder gone;
  M().ServeHTTP(gone, r);
  EXPECT_FALSE(gone.wrote_header);
  EXPECT_EQ(gone.body, "");
  EXPECT_NE(Logs().find("Request canceled/timed out while pulling model"), std::string::npos) << Logs();
}

// Adds a registry on loopback, so pulls, pushes and remote lookups run over real HTTP without
// leaving the machine.
class RegistryTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    auto r = testregistry::Registry::Start();
    // A fatal failure in SetUp keeps the test body from running, so tests may use reg without
    // checking it.
    ASSERT_TRUE(r) << r.error().Message();
    reg = std::move(*r);
  }
  // Puts the test registry's host in front, which makes the reference complete and keeps it from
  // going to the default registry.
  std::string Ref(std::string_view repo_tag) const { return reg->Host() + "/" + std::string(repo_tag); }
  // A member of the derived class is destroyed before those of the base, so the registry stops
  // before the manager goes. Pulls must have ended by then.
  std::unique_ptr<testregistry::Registry> reg;
};

// Pulls the same model in both modes. The default is text, in which the JSON lines arrive
// HTML-escaped.
TEST_F(RegistryTest, CreateStreamsProgressInTextAndJSON) {
  reg->PushModel("ai/tiny", "latest", {{kGGUF, std::string(300000, 'w')}});
  auto text = Do("POST", "/models/create", R"({"from":")" + Ref("ai/tiny") + R"("})");
  EXPECT_EQ(text.code, 200);
  EXPECT_EQ(text.header.Get("Content-Type"), "text/plain");
  EXPECT_EQ(text.header.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(text.header.Get("Connection"), "keep-alive");
  EXPECT_NE(text.body.find("{&#34;type&#34;:&#34;success&#34;"), std::string::npos) << text.body;
  // Not one raw quote may remain, which shows that each line went through the escaping and not
  // just the last.
  EXPECT_EQ(text.body.find('"'), std::string::npos) << text.body;
  // Each progress write flushes once, so two or more flushes mean that the answer went out in
  // pieces.
  EXPECT_GE(text.flushes, 2);

  // Only the exact value "application/json" selects JSON; a parameter or a wildcard leaves text
  // mode on.
  for (std::string accept : {"application/json; charset=utf-8", "*/*"}) {
    auto w = Do("POST", "/models/create", R"({"from":")" + Ref("ai/tiny") + R"("})", {{"Accept", accept}});
    EXPECT_EQ(w.header.Get("Content-Type"), "text/plain") << accept;
  }
  auto json = Do("POST", "/models/create", R"({"from":")" + Ref("ai/tiny:latest") + R"("})",
                 {{"Accept", "application/json"}});
  EXPECT_EQ(json.code, 200);
  EXPECT_EQ(json.header.Get("Content-Type"), "application/json");
  auto lines = disttest::ParseLines(json.body);
  // Stops here when there are no lines, since back() on an empty vector is undefined.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().type, "success");

  auto list = Do("GET", "/models");
  // The same full name is held once, as first written.
  EXPECT_NE(list.body.find("\"tags\":[\"" + Ref("ai/tiny") + "\"]"), std::string::npos) << list.body;
}

// These pulls fail before the first progress line, so each still gets its own status and a short
// plain reply.
TEST_F(RegistryTest, CreateErrors) {
  reg->PushModel("ai/st", "latest", {{std::string(types::kMediaTypeSafetensors), "st"}},
                 disttest::ConfigFor({"st"}, "safetensors"));
  // A second registry that asks for basic authentication, for which the test supplies no
  // credentials.
  auto basic = testregistry::Registry::Start({.auth = testregistry::Auth::kBasic});
  ASSERT_TRUE(basic);
  (*basic)->PushModel("ai/locked", "latest", {{kGGUF, "w"}});
  struct Case {
    std::string from;
    int code;
    std::string reply;
  } cases[] = {
      {Ref("ai/missing"), 404, "Model not found\n"},
      {Ref("ai/st"), 415, distribution::ErrUnsupportedFormat.Message() + "\n"},
      {(*basic)->Host() + "/ai/locked", 401, "Unauthorized\n"},
      {"Not/A Reference", 400, "Invalid model reference\n"},
  };
  for (const auto& c : cases) {
    auto w = Do("POST", "/models/create", R"({"from":")" + c.from + R"("})");
    EXPECT_EQ(w.code, c.code) << c.from << ": " << w.body;
    EXPECT_EQ(w.body, c.reply) << c.from;
    // The streaming header is already set when the pull fails, which shows that preparing the
    // stream does not commit the status.
    EXPECT_EQ(w.header.Get("Cache-Control"), "no-cache") << c.from;
  }
}

// Once a progress line is out the status is fixed, so a later error can only be appended to the
// body. Runs in both modes, as the appended text must be plain in each.
TEST_F(RegistryTest, FailureAfterTheFirstLineKeepsTheStatusAndAppendsTheTextUnescaped) {
  auto p = reg->PushModel("ai/bad", "latest", {{kGGUF, std::string(300000, 'b')}});
  // Damages a byte near the end of the 300000-byte layer. In chunks of 4096 bytes, byte 299000
  // falls in the 73rd, after 72 * 4096 = 294912 sound bytes, so progress is reported well before
  // the digest check can fail.
  testregistry::Fault f;
  f.corrupt_at = 299000;
  f.chunk = 4096;
  reg->SetBlobFault(p.layers[0].digest, f);
  for (bool json : {false, true}) {
    std::vector<std::pair<std::string, std::string>> accept;
    if (json) accept.push_back({"Accept", "application/json"});
    auto w = Do("POST", "/models/create", R"({"from":")" + Ref("ai/bad") + R"("})", accept);
    // The 200 went out with the first progress line and can no longer become an error status.
    EXPECT_EQ(w.code, 200) << w.body;
    EXPECT_EQ(w.header.Get("Content-Type"), json ? "application/json" : "text/plain") << w.body;
    EXPECT_EQ(w.header.Get("X-Content-Type-Options"), "") << json;
    ASSERT_TRUE(w.body.ends_with("\n")) << w.body;
    // Drops the final newline so that rfind finds the break before the error line: "p1\np2\nerr\n"
    // splits into "p1\np2\n" and "err".
    std::string body = w.body.substr(0, w.body.size() - 1);
    size_t last = body.rfind('\n');
    ASSERT_NE(last, std::string::npos) << "no progress line before the error: " << w.body;
    std::string progress = body.substr(0, last + 1), error = body.substr(last + 1);
    EXPECT_NE(progress.find(json ? "\"type\":\"progress\"" : "&#34;type&#34;:&#34;progress&#34;"), std::string::npos)
        << progress;
    EXPECT_TRUE(error.starts_with("error while pulling model: ")) << error;
    // The error text does not pass through progressResponseWriter, so it holds no entities even in
    // text mode.
    EXPECT_EQ(error.find("&#"), std::string::npos) << error;
    // The error text quotes the blob: its quotes arrive as they are.
    EXPECT_NE(error.find("copy blob \"sha256:"), std::string::npos) << error;
  }
  // Neither failed pull leaves a model behind in the list.
  EXPECT_EQ(Do("GET", "/models").body, "[]\n");
}

TEST_F(RegistryTest, RemoteGetAndPush) {
  auto pushed = reg->PushModel("ai/remote", "v1", {{kGGUF, "remote weights"}});
  // The model exists only in the registry, so a local lookup could not have found it.
  auto w = Do("GET", "/models/" + Ref("ai/remote:v1") + "?remote=true");
  EXPECT_EQ(w.code, 200) << w.body;
  // A remote model is described without tags, and its id is the digest of its manifest.
  EXPECT_EQ(w.body.find("\"tags\""), std::string::npos);
  EXPECT_NE(w.body.find("\"id\":\"" + pushed.manifest_digest.String() + "\""), std::string::npos) << w.body;
  auto missing = Do("GET", "/models/" + Ref("ai/none") + "?remote=1");
  EXPECT_EQ(missing.code, 404) << missing.body;

  // Push a loaded model under a tag of the registry.
  auto t = Load("pushed weights");
  std::string target = Ref("ai/pushed");
  EXPECT_EQ(Do("POST", "/models/" + t.id + "/tag?repo=" + target + "&tag=v2").code, 201);
  auto push = Do("POST", "/models/" + target + ":v2/push");
  EXPECT_EQ(push.code, 200) << push.body;
  EXPECT_NE(push.body.find("&#34;success&#34;"), std::string::npos) << push.body;
  auto got = reg->Manifest("ai/pushed", "v2");
  ASSERT_TRUE(got);
  // Hashing the manifest the registry received gives the ID of the loaded model, so the push sent
  // it unchanged.
  EXPECT_EQ(digest::FromBytes(*got).String(), t.id);

  // A reference by digest names no tag to push to; it is refused as invalid, not reported as
  // missing.
  auto bad = Do("POST", "/models/" + target + "@sha256:" + std::string(64, 'c') + "/push");
  EXPECT_EQ(bad.code, 400) << bad.body;
  EXPECT_EQ(bad.body, "Invalid model reference\n");
}

// A pull blocked until its context ends or its body arrives.
struct Pull {
  // first is the context that the request runs under, second the function that cancels it, which
  // plays the client leaving.
  std::pair<ctx::Context, ctx::CancelFunc> c = ctx::WithCancel(ctx::Context::Background());
  SyncRecorder w;
  std::thread t;
  std::atomic<bool> done{false};
  // The thread uses this object and the manager by reference, so both must outlive it; the
  // destructor's join sees to the first. from is captured by copy because the thread runs on after
  // Start returns.
  void Start(models::Manager& m, std::string from) {
    t = std::thread([this, &m, from] {
      http::Request r = http::NewTestRequest("POST", "/models/create", R"({"from":")" + from + R"("})");
      r.context = c.first;
      m.ServeHTTP(w, r);
      done = true;
    });
  }
  // Cancels before joining, or the join would wait for a slow layer to finish. A test may have
  // done both already: a joined thread is no longer joinable and is skipped.
  ~Pull() {
    c.second();
    if (t.joinable()) t.join();
  }
};

TEST_F(RegistryTest, AtMostTwoPullsAndLeaversFreeNothing) {
  // Each layer takes about 20 s to send unless its pull is cancelled.
  std::vector<std::string> refs;
  // A different fill letter per repository gives each layer its own digest, so each gets its own
  // delay.
  for (int i = 0; i < 4; ++i) {
    std::string repo = "ai/slow" + std::to_string(i);
    auto p = reg->PushModel(repo, "latest", {{kGGUF, std::string(64 * 1024, static_cast<char>('a' + i))}});
    testregistry::Fault f;
    f.delay = 2000ms;
    f.chunk = 4096;
    reg->SetBlobFault(p.layers[0].digest, f);
    refs.push_back(Ref(repo));
  }
  M();
  // Held by pointer so that each stays at a fixed address for its thread. Should an assertion end
  // the test early, the destructors still cancel and join.
  auto a = std::make_unique<Pull>(), b = std::make_unique<Pull>(), c = std::make_unique<Pull>();
  a->Start(M(), refs[0]);
  b->Start(M(), refs[1]);
  // A written header means the pull holds a token and has begun to stream. Both must be there
  // before the third starts, or the third could take a token first.
  ASSERT_TRUE(a->w.WaitWritten(10s));
  ASSERT_TRUE(b->w.WaitWritten(10s));
  c->Start(M(), refs[2]);
  EXPECT_FALSE(c->w.WaitWritten(500ms)) << "a third pull ran beside two";

  // A fourth waiter whose client leaves writes nothing and frees nothing.
  auto d = std::make_unique<Pull>();
  d->Start(M(), refs[3]);
  // Gives the fourth request time to join the queue for a token before its client leaves.
  std::this_thread::sleep_for(100ms);
  d->c.second();
  d->t.join();
  // It never held a token, so it had not begun a stream and has nothing to answer.
  EXPECT_FALSE(d->w.WroteHeader());
  EXPECT_NE(Logs().find("Request canceled/timed out while pulling model"), std::string::npos) << Logs();
  // If the departing waiter had released a token it did not hold, the third pull would start now.
  EXPECT_FALSE(c->w.WaitWritten(300ms)) << "a leaving waiter let another pull in";

  // One of the first two ends (its client leaves): the third goes ahead.
  a->c.second();
  // After the join the first pull has returned and its guard has given the token back, so the
  // third can take it.
  a->t.join();
  EXPECT_TRUE(c->w.WaitWritten(10s));
  // Still two at most: a new pull waits.
  auto e = std::make_unique<Pull>();
  e->Start(M(), refs[3]);
  // The second and third pulls hold both tokens, so the limit still stands after one has changed
  // hands.
  EXPECT_FALSE(e->w.WaitWritten(500ms));
  // Ending the second pull shows that a token is handed on again, not just once.
  b->c.second();
  b->t.join();
  EXPECT_TRUE(e->w.WaitWritten(10s));
}

}  // namespace
