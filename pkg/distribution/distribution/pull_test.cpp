// The distribution client against the test registry over loopback: pulls,
// cached pulls, refused models, failures mid-download, pushes and pulls
// running beside tags and deletions.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "pkg/distribution/distribution/client.h"
#include "pkg/distribution/distribution/testenv.h"
#include "pkg/distribution/registry/errors.h"
#include "pkg/distribution/transport/resumable/resumable.h"
#include "pkg/http/transport.h"
#include "tests/registry/registry.h"

namespace {

using disttest::ConfigFor;
using disttest::Line;
using disttest::ParseLines;
using testregistry::Registry;
using testregistry::Route;

const std::string kGGUF(types::kMediaTypeGGUF);

// Ends an answer for the blob after n bytes, so a client has to resume to get the rest.
testregistry::Fault CutAfter(std::int64_t n) {
  testregistry::Fault f;
  f.cut_after = n;
  return f;
}
testregistry::Fault CorruptAt(std::int64_t n) {
  testregistry::Fault f;
  f.corrupt_at = n;
  return f;
}
// Sends the body in pieces of the given size with a pause for each, which stretches a download to
// a predictable length: 256 pieces at 20 ms take about five seconds.
testregistry::Fault Slow(std::chrono::milliseconds delay, size_t chunk) {
  testregistry::Fault f;
  f.delay = delay;
  f.chunk = chunk;
  return f;
}
testregistry::Options WithAuth(testregistry::Auth a) {
  testregistry::Options o;
  o.auth = a;
  return o;
}
oci::Descriptor Desc(std::string media_type, std::int64_t size, digest::Digest d) {
  oci::Descriptor o;
  o.media_type = std::move(media_type);
  o.size = size;
  o.digest = std::move(d);
  return o;
}

// Repeatable pseudo-random content: the same length and seed give the same bytes and digest, so a
// test can rebuild what it expects. The multiplier is odd, so different seeds start from different
// states even after the product wraps.
std::string Bytes(size_t n, char seed) {
  std::string s(n, '\0');
  unsigned x = static_cast<unsigned char>(seed) * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23, because the low bits of this kind of generator repeat after a short
    // cycle.
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// Joins the client fixture with a registry of its own. The members are public because the setup
// functions of the parameterized cases reach reg and Push from outside the class.
class PullTest : public disttest::ClientFixture {
 public:
  // The base fixture is set up first, since MakeClient belongs to it. The client isn't tied to the
  // registry: each reference carries the host, so a test may replace either one later.
  void SetUp() override {
    ClientFixture::SetUp();
    StartRegistry({});
    client = MakeClient({distribution::WithTransport(resumable::New(http::DefaultTransport()))});
  }

  // Also called in the middle of a test to swap in a registry with other options. Models must then
  // be pushed again and references rebuilt with Ref. A failed assertion leaves only this helper,
  // not the calling test.
  void StartRegistry(testregistry::Options o) {
    auto r = Registry::Start(o);
    ASSERT_TRUE(r) << r.error().Message();
    reg = std::move(*r);
  }

  // Pushes a model whose config names its layers and has a size.
  Registry::Pushed Push(const std::string& repo, const std::string& tag,
                        const std::vector<std::string>& layers, const std::string& size = "1.2 MB") {
    // All layers get the GGUF type. The size is plain text placed in the config and isn't worked
    // out from the layers, which is why cached pulls in these tests report "1.2 MB" for a few
    // thousand bytes.
    std::vector<Registry::Layer> ls;
    for (const auto& l : layers) ls.push_back({kGGUF, l});
    return reg->PushModel(repo, tag, ls, ConfigFor(layers, "gguf", size));
  }

  // Reads the host at the time of the call, so a string built before StartRegistry runs again
  // still names the earlier registry.
  std::string Ref(const std::string& repo_tag) const { return reg->Host() + "/" + repo_tag; }

  // GETs of the given blob seen by the registry.
  int BlobGets(const digest::Digest& d) const {
    // Counts requests, not finished downloads: each resumed attempt adds one. The count starts
    // over at ResetCounters.
    int n = 0;
    for (const auto& s : reg->Requests())
      if (s.method == "GET" && s.path.find("/blobs/" + d.String()) != std::string::npos) ++n;
    return n;
  }

  std::unique_ptr<Registry> reg;
};

TEST_F(PullTest, FreshPullWritesProgressAndStoresTheTaggedModel) {
  // Different sizes let the checks below tell the two layers apart by their byte counts.
  std::string a = Bytes(3 << 20, 'a'), b = Bytes(2 << 20, 'b');
  auto pushed = Push("ai/fresh", "v1", {a, b});
  std::string ref = Ref("ai/fresh:v1");
  disttest::SafeWriter out;
  auto st = client->PullModel(ctx::Context::Background(), ref, &out);
  ASSERT_TRUE(st) << st.error().Message();

  auto lines = ParseLines(out.Text());
  // At least one progress line for each of the two layers, plus the closing success line.
  ASSERT_GE(lines.size(), 3u) << out.Text();
  EXPECT_EQ(lines.back().type, "success");
  EXPECT_EQ(lines.back().message, "Model pulled successfully");
  std::set<std::string> layers_seen;
  std::uint64_t last_pulled = 0;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i].type, "progress");
    // The total covers the whole model, here 3 MiB + 2 MiB = 5242880 bytes, on the lines of either
    // layer.
    EXPECT_EQ(lines[i].total, a.size() + b.size());
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(lines[i].message.rfind("Downloaded: ", 0), 0u) << lines[i].message;
    layers_seen.insert(lines[i].layer_id);
    last_pulled = lines[i].pulled;
  }
  EXPECT_EQ(layers_seen, (std::set<std::string>{pushed.layers[0].digest.String(), pushed.layers[1].digest.String()}));
  // The pulled count starts again for each layer. The last line therefore shows 2097152, the size
  // of the second layer, and not the 5242880 of the model.
  EXPECT_EQ(last_pulled, b.size()) << "the last line completes the last layer";

  auto m = client->GetModel(ref);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(*(*m)->ID(), pushed.manifest_digest.String());
  // The tag is kept as the full reference, including the registry host.
  EXPECT_EQ((*m)->Tags(), std::vector<std::string>{ref});
  EXPECT_EQ(testutil::ReadFile(BlobPath(pushed.layers[0].digest.String())), a);
  ExpectStoreConsistent();

  std::string log = Logs();
  for (const std::string& want : {"msg=\"Starting model pull: " + ref + "\"",
                                  "msg=\"Remote model digest: " + pushed.manifest_digest.String() + "\"",
                                  "msg=\"Model not found in local store, pulling from remote: " + ref + "\""}) {
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
  }
  // The agent has two parts: the client's default, then "orv-oci/1.0". The test with WithUserAgent
  // shows that only the first part is replaced.
  for (const auto& s : reg->Requests()) EXPECT_EQ(s.user_agent, "arvelle orv-oci/1.0") << s.path;
}

TEST_F(PullTest, CachedPullDownloadsNoLayerAndMovesTheTag) {
  std::string a = Bytes(1 << 20, 'c');
  auto one = Push("ai/one", "latest", {a}, "1.00 MB");
  auto two = Push("ai/two", "latest", {Bytes(1000, 'd')});
  ASSERT_TRUE(client->PullModel(ctx::Context::Background(), Ref("ai/one:latest"), nullptr));
  ASSERT_TRUE(client->PullModel(ctx::Context::Background(), Ref("ai/two:latest"), nullptr));
  std::string shared = Ref("ai/shared:latest");
  // Locally the shared tag names model two, while the registry is about to answer with model one.
  // The pull must notice the difference and move the tag.
  ASSERT_TRUE(client->Tag(two.manifest_digest.String(), shared));
  // The shared tag now names model one at the registry.
  reg->PutManifest("ai/shared", "latest", one.manifest);
  reg->PutBlob("ai/shared", one.config);
  // The layer is offered in this repository too, so a needless download would succeed and show up
  // in the counts instead of ending the pull with an error.
  reg->PutBlob("ai/shared", a);
  // Drops the requests of the two pulls above, which did fetch the layer of model one.
  reg->ResetCounters();

  disttest::SafeWriter out;
  auto st = client->PullModel(ctx::Context::Background(), shared, &out);
  ASSERT_TRUE(st) << st.error().Message();
  auto lines = ParseLines(out.Text());
  // A cached pull writes the success line alone, with no progress before it.
  ASSERT_EQ(lines.size(), 1u) << out.Text();
  EXPECT_EQ(lines[0].type, "success");
  EXPECT_EQ(lines[0].message, "Using cached model: 1.00 MB");
  EXPECT_EQ(BlobGets(one.layers[0].digest), 0) << "no layer request for a stored model";
  // This counts blob GETs of any digest, so the single one left is the config, which had to be
  // read to identify the model.
  EXPECT_EQ(reg->Count(Route::kBlobGet), 1) << "only the config is read";
  // The tag is added behind the one that model one already had, and model two keeps only its own.
  EXPECT_EQ(client->GetModel(one.manifest_digest.String()).value()->Tags(),
            (std::vector<std::string>{Ref("ai/one:latest"), shared}));
  EXPECT_EQ(client->GetModel(two.manifest_digest.String()).value()->Tags(),
            std::vector<std::string>{Ref("ai/two:latest")});
  EXPECT_NE(Logs().find("msg=\"Model found in local store: " + shared + "\""), std::string::npos);
  ExpectStoreConsistent();
}

TEST_F(PullTest, PullByDigestStoresWithoutATag) {
  auto pushed = Push("ai/bydigest", "v1", {Bytes(5000, 'e')});
  // A digest reference gives the store no tag to record, so the model can be found only by its ID.
  std::string by_digest = Ref("ai/bydigest@" + pushed.manifest_digest.String());
  disttest::SafeWriter out;
  auto st = client->PullModel(ctx::Context::Background(), by_digest, &out);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(ParseLines(out.Text()).back().message, "Model pulled successfully");
  // Each index entry pairs a model ID with its list of tags.
  auto index = Index();
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index[0].first, pushed.manifest_digest.String());
  EXPECT_TRUE(index[0].second.empty());

  // Cached: still succeeds and adds nothing; a tag pull then tags it.
  disttest::SafeWriter again;
  ASSERT_TRUE(client->PullModel(ctx::Context::Background(), by_digest, &again));
  EXPECT_EQ(ParseLines(again.Text()).back().message, "Using cached model: 1.2 MB");
  EXPECT_TRUE(Index()[0].second.empty());
  // The model is stored already, so this pull only has to add the tag to the existing entry.
  ASSERT_TRUE(client->PullModel(ctx::Context::Background(), Ref("ai/bydigest:v1"), nullptr));
  EXPECT_EQ(Index()[0].second, std::vector<std::string>{Ref("ai/bydigest:v1")});
}

TEST_F(PullTest, CachedPullWhoseTagFailsWritesNoSuccessLine) {
  auto pushed = Push("ai/cached", "v1", {Bytes(5000, 'f')});
  ASSERT_TRUE(client->PullModel(ctx::Context::Background(), Ref("ai/cached:v1"), nullptr));
  // With the store root immutable, the tag can't be recorded even though the model can still be
  // read. Setting that flag needs privileges and filesystem support, hence the skip.
  disttest::Immutable locked(Root());
  if (!locked.ok()) GTEST_SKIP() << "chattr +i is not available here";
  // The alias points to the same manifest, so the pull takes the cached path and tagging is the
  // step left to fail.
  reg->PutManifest("ai/cached", "v2-alias", pushed.manifest);
  disttest::SafeWriter out;
  auto st = client->PullModel(ctx::Context::Background(), Ref("ai/cached:v2-alias"), &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("tagging model: ", 0), 0u) << st.error().Message();
  // The tag has to be written before success is announced. In the other order the client would
  // read "Using cached model" and then receive an error.
  EXPECT_TRUE(out.Text().empty()) << out.Text();
}

// Failures before the download: returned, no line written.
struct EarlyFailure {
  // Used as the suffix of the test name, so it may hold only letters, digits and underscores.
  const char* name;
  // Gets the running test so it can fill that test's registry before the pull.
  std::function<std::string(PullTest&)> setup;  // gives the reference
  // Returns void, which the ASSERT macros need when they are used inside the function.
  std::function<void(const errors::Error&)> check;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const EarlyFailure& f, std::ostream* os) { *os << f.name; }

class PullFailureTest : public PullTest, public ::testing::WithParamInterface<EarlyFailure> {};

TEST_P(PullFailureTest, ReturnsMatchableErrorWithoutLines) {
  // The setup runs inside the test body, after SetUp has started the registry that it fills.
  std::string ref = GetParam().setup(*this);
  disttest::SafeWriter out;
  auto st = client->PullModel(ctx::Context::Background(), ref, &out);
  ASSERT_FALSE(st);
  GetParam().check(st.error());
  EXPECT_TRUE(out.Text().empty()) << out.Text();
  // A model refused this early must not leave an entry in the index either.
  EXPECT_TRUE(Index().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Pull, PullFailureTest,
    ::testing::Values(
        EarlyFailure{"unsupported_config_media_type",
                     [](PullTest& t) {
                       // Assembled by hand because Push offers no way to choose the media type of
                       // the config. The blobs go in first, since PutBlob returns the digests that
                       // the descriptors need.
                       std::string layer = "weights";
                       std::string config = ConfigFor({layer});
                       auto cd = Desc("application/vnd.vornik.ai.model.config.v0.2+json",
                                      static_cast<std::int64_t>(config.size()), t.reg->PutBlob("ai/newer", config));
                       auto ld = Desc(kGGUF, static_cast<std::int64_t>(layer.size()), t.reg->PutBlob("ai/newer", layer));
                       t.reg->PutManifest("ai/newer", "latest", Registry::ModelManifest(cd, {ld}));
                       return t.reg->Host() + "/ai/newer:latest";
                     },
                     [](const errors::Error& e) {
                       // The whole text is compared because it tells the user which type was
                       // found, which one is supported and what to do.
                       EXPECT_EQ(e.Message(),
                                 "config type \"application/vnd.vornik.ai.model.config.v0.2+json\" is unsupported: "
                                 "client supports only models of type "
                                 "\"application/vnd.vornik.ai.model.config.v0.1+json\" and older - try upgrading");
                       EXPECT_TRUE(errors::Is(e, distribution::ErrUnsupportedMediaType));
                     }},
        EarlyFailure{"safetensors",
                     [](PullTest& t) {
                       std::string layer = "tensors";
                       // Bypasses Push, which would label the layer as GGUF. The layer type and
                       // the format in the config both say safetensors here.
                       t.reg->PushModel("ai/st", "latest", {{std::string(types::kMediaTypeSafetensors), layer}},
                                        ConfigFor({layer}, "safetensors"));
                       return t.reg->Host() + "/ai/st:latest";
                     },
                     [](const errors::Error& e) { EXPECT_TRUE(e.SameAs(distribution::ErrUnsupportedFormat)); }},
        EarlyFailure{"name_unknown", [](PullTest& t) { return t.reg->Host() + "/ai/nothing:latest"; },
                     [](const errors::Error& e) {
                       EXPECT_EQ(e.Message().rfind("reading model from registry: ", 0), 0u) << e.Message();
                       // Two errors share the name ErrModelNotFound. The registry's value must
                       // match and the distribution one must not, so a caller can tell a model
                       // missing at the registry from one missing in the local store.
                       EXPECT_TRUE(errors::Is(e, registry::ErrModelNotFound));
                       EXPECT_FALSE(errors::Is(e, distribution::ErrModelNotFound));
                       const auto* re = errors::As<registry::Error>(e);
                       ASSERT_NE(re, nullptr);
                       // Nothing was ever pushed to this repository, so the registry doesn't know
                       // the name at all. The next case has a known repository and an unknown tag,
                       // which gives MANIFEST_UNKNOWN.
                       EXPECT_EQ(re->Code, "NAME_UNKNOWN");
                     }},
        EarlyFailure{"manifest_unknown",
                     [](PullTest& t) {
                       // Creates the repository with v1 only, so asking for v2 fails on the
                       // manifest and not on the name.
                       t.Push("ai/known", "v1", {"w"});
                       return t.reg->Host() + "/ai/known:v2";
                     },
                     [](const errors::Error& e) {
                       EXPECT_TRUE(errors::Is(e, registry::ErrModelNotFound));
                       EXPECT_FALSE(errors::Is(e, distribution::ErrModelNotFound));
                       EXPECT_EQ(errors::As<registry::Error>(e)->Code, "MANIFEST_UNKNOWN");
                     }},
        EarlyFailure{"invalid_reference", [](PullTest& t) { return t.reg->Host() + "/AI/Upper:latest"; },
                     [](const errors::Error& e) {
                       // Repository names must be lowercase. The error matches the general value
                       // and still carries the registry's ReferenceError for callers that want the
                       // detail.
                       EXPECT_TRUE(errors::Is(e, distribution::ErrInvalidReference));
                       EXPECT_NE(errors::As<registry::ReferenceError>(e), nullptr);
                     }}),
    [](const ::testing::TestParamInfo<EarlyFailure>& info) { return std::string(info.param.name); });

TEST_F(PullTest, UnauthorizedPullMatchesTheRegistrysValue) {
  StartRegistry(WithAuth(testregistry::Auth::kBasic));
  // Push puts the model straight into the registry object, so the authentication that stops the
  // client doesn't stop the setup.
  Push("ai/private", "latest", {"w"});
  auto st = client->PullModel(ctx::Context::Background(), Ref("ai/private:latest"), nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), registry::ErrUnauthorized)) << st.error().Message();
  // Error text can end up in logs and in answers to users, so it must not contain this string.
  EXPECT_EQ(st.error().Message().find("not-a-real-secret"), std::string::npos);
}

// Bearer registries: a token refused for a pull, and a registry that lets
// anyone pull but refuses an anonymous push, both answer as unauthorized.
TEST_F(PullTest, BearerRefusalsMatchTheRegistrysUnauthorized) {
  StartRegistry(WithAuth(testregistry::Auth::kBearer));
  Push("ai/private", "latest", {"w"});
  auto pull = client->PullModel(ctx::Context::Background(), Ref("ai/private:latest"), nullptr);
  ASSERT_FALSE(pull);
  EXPECT_TRUE(errors::Is(pull.error(), registry::ErrUnauthorized)) << pull.error().Message();
  // A refusal must not look like a missing model, because a caller would handle the two
  // differently.
  EXPECT_FALSE(errors::Is(pull.error(), registry::ErrModelNotFound)) << pull.error().Message();

  testregistry::Options open_pull = WithAuth(testregistry::Auth::kBearer);
  open_pull.anonymous_pull = true;
  StartRegistry(open_pull);
  Push("ai/public", "latest", {"public weights"});
  ASSERT_TRUE(client->PullModel(ctx::Context::Background(), Ref("ai/public:latest"), nullptr));
  // This tag exists only in the local store. Pushing it is what makes the client ask for write
  // access, which the registry doesn't grant to anonymous clients.
  ASSERT_TRUE(client->Tag(Ref("ai/public:latest"), Ref("ai/public:mine")));
  disttest::SafeWriter out;
  auto push = client->PushModel(ctx::Context::Background(), Ref("ai/public:mine"), &out);
  ASSERT_FALSE(push);
  EXPECT_TRUE(errors::Is(push.error(), registry::ErrUnauthorized)) << push.error().Message();
  // The refused push must not have left a manifest behind under the new tag.
  EXPECT_FALSE(reg->Manifest("ai/public", "mine"));
  EXPECT_EQ(push.error().Message().find("not-a-real-secret"), std::string::npos);
}

TEST_F(PullTest, FailureMidDownloadEndsWithAnErrorLineAndLeavesNoBlob) {
  // The first layer arrives whole. The second is 8 MiB, so four answers of at most 1 MiB each
  // can't complete it.
  std::string first = Bytes(1 << 20, 'g'), big = Bytes(8 << 20, 'h');
  auto pushed = Push("ai/cut", "latest", {first, big});
  // Every answer for the big layer stops after 1 MiB: the resumable
  // transport resumes three times, then gives up.
  reg->SetBlobFault(pushed.layers[1].digest, CutAfter(1 << 20));
  disttest::SafeWriter out;
  auto st = client->PullModel(ctx::Context::Background(), Ref("ai/cut:latest"), &out);
  ASSERT_FALSE(st);
  auto lines = ParseLines(out.Text());
  ASSERT_GE(lines.size(), 2u) << out.Text();
  EXPECT_EQ(lines.back().type, "error");
  // Cuts off the 24 characters of the prefix, and the comparison on the next line proves that they
  // were the expected ones. The progress stream carries the inner error without this prefix.
  std::string store_error = st.error().Message().substr(std::string("writing image to store: ").size());
  EXPECT_EQ(st.error().Message(), "writing image to store: " + store_error);
  EXPECT_EQ(lines.back().message, "Error: " + store_error);
  bool big_progress = false;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i].type, "progress");
    // Counts only lines for the broken layer, since the complete first layer reports progress as
    // well.
    if (lines[i].layer_id == pushed.layers[1].digest.String() && lines[i].pulled > 0) big_progress = true;
  }
  EXPECT_TRUE(big_progress) << "the part that arrived was reported";
  // One first request plus three resumed ones.
  EXPECT_GE(BlobGets(pushed.layers[1].digest), 4);
  // The partial data must not sit at the final blob path, where it would pass for a complete
  // layer.
  EXPECT_FALSE(testutil::Exists(BlobPath(pushed.layers[1].digest.String())));
  EXPECT_TRUE(Index().empty());
  ExpectStoreConsistent();

  // Once the registry answers whole, the same pull completes.
  reg->ClearFaults();
  ASSERT_TRUE(client->PullModel(ctx::Context::Background(), Ref("ai/cut:latest"), nullptr));
  // Compares the content and not just the presence, so leftovers of the failed attempt can't have
  // slipped into the blob.
  EXPECT_EQ(testutil::ReadFile(BlobPath(pushed.layers[1].digest.String())), big);
}

TEST_F(PullTest, LayerWithWrongBytesIsRefused) {
  std::string layer = Bytes(300000, 'i');
  auto pushed = Push("ai/wrong", "latest", {layer});
  // The offset lies inside the 300000 byte layer. The pull has to fail on the content itself,
  // which the digest exposes.
  reg->SetBlobFault(pushed.layers[0].digest, CorruptAt(12345));
  disttest::SafeWriter out;
  auto st = client->PullModel(ctx::Context::Background(), Ref("ai/wrong:latest"), &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("writing image to store: ", 0), 0u) << st.error().Message();
  // The fault shows up only once the download is under way, so the stream ends with an error line,
  // unlike the early failures above.
  EXPECT_EQ(ParseLines(out.Text()).back().type, "error");
  EXPECT_FALSE(testutil::Exists(BlobPath(pushed.layers[0].digest.String())));
  EXPECT_TRUE(Index().empty());
  ExpectStoreConsistent();
}

TEST_F(PullTest, CancelledPullStopsAndKeepsNoModel) {
  // 8 MiB in 32 KiB chunks 20 ms apart: about five seconds unless stopped.
  auto pushed = Push("ai/slow", "latest", {Bytes(8 << 20, 'j')});
  reg->SetBlobFault(pushed.layers[0].digest,
                    Slow(std::chrono::milliseconds(20), 32 * 1024));
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  // The cancel function is copied by an init capture because C++17 lambdas can't capture a
  // structured binding directly.
  std::thread stopper([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto st = client->PullModel(c, Ref("ai/slow:latest"), nullptr);
  // Joined before the first assertion: a failing ASSERT returns at once, and destroying a thread
  // that is still joinable ends the program.
  stopper.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ctx::ErrCanceled)) << st.error().Message();
  // Three seconds leaves a slow machine plenty of room after the cancel at 300 ms, yet stays well
  // below the five seconds of a full download.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << "the pull ran on";
  EXPECT_TRUE(Index().empty());
  ExpectStoreConsistent();
}

// A client that went away (its writer fails) changes no result: fresh,
// cached and failed pulls end as they would, with a warning each.
TEST_F(PullTest, BrokenProgressWriterChangesNoResult) {
  auto pushed = Push("ai/gone", "v1", {Bytes(400000, 'x')});
  // One broken writer serves all three pulls. Each logs a different warning, so one left by an
  // earlier pull can't satisfy a later check.
  disttest::FailingWriter broken;
  auto fresh = client->PullModel(ctx::Context::Background(), Ref("ai/gone:v1"), &broken);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_NE(Logs().find("level=warning msg=\"Failed to write success message: broken pipe\""), std::string::npos)
      << Logs();
  EXPECT_EQ(testutil::ReadFile(BlobPath(pushed.layers[0].digest.String())).size(), 400000u);

  // A second tag for the stored manifest sends the next pull down the cached path.
  reg->PutManifest("ai/gone", "v2", pushed.manifest);
  auto cached = client->PullModel(ctx::Context::Background(), Ref("ai/gone:v2"), &broken);
  ASSERT_TRUE(cached) << cached.error().Message();
  EXPECT_NE(Logs().find("level=warning msg=\"Writing progress: broken pipe\""), std::string::npos) << Logs();
  // The tag was added although the client could not be told about it.
  EXPECT_EQ(client->GetModel(pushed.manifest_digest.String()).value()->Tags(),
            (std::vector<std::string>{Ref("ai/gone:v1"), Ref("ai/gone:v2")}));

  // A layer of 8 MiB cut at 1 MiB can't be completed by resuming, so this pull really fails while
  // its writer is broken too.
  auto cut = Push("ai/gonecut", "latest", {Bytes(8 << 20, 'y')});
  reg->SetBlobFault(cut.layers[0].digest, CutAfter(1 << 20));
  auto failed = client->PullModel(ctx::Context::Background(), Ref("ai/gonecut:latest"), &broken);
  ASSERT_FALSE(failed);
  // The caller gets the download error, not the broken pipe of the writer.
  EXPECT_EQ(failed.error().Message().rfind("writing image to store: ", 0), 0u) << failed.error().Message();
  EXPECT_NE(Logs().find("level=warning msg=\"Failed to write error message: broken pipe\""), std::string::npos)
      << Logs();
  ExpectStoreConsistent();
}

// The service answers these with their statuses, so they must stay matchable
// however early the pull stops.
TEST_F(PullTest, EmptyReferenceAndCancelledContextStayMatchable) {
  auto empty = client->PullModel(ctx::Context::Background(), "", nullptr);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(errors::Is(empty.error(), distribution::ErrInvalidReference)) << empty.error().Message();

  Push("ai/never", "latest", {"w"});
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  // Cancelled before the call, so the outcome doesn't depend on timing and the pull stops before
  // it has written a line.
  cancel();
  disttest::SafeWriter out;
  auto st = client->PullModel(c, Ref("ai/never:latest"), &out);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ctx::ErrCanceled)) << st.error().Message();
  EXPECT_TRUE(out.Text().empty()) << out.Text();
  EXPECT_TRUE(Index().empty());
}

TEST_F(PullTest, UserAgentOptionReachesTheRegistry) {
  // Replaces the fixture's client with one that names no transport of its own.
  client = MakeClient({distribution::WithUserAgent("orvane-test/2")});
  Push("ai/ua", "latest", {"w"});
  ASSERT_TRUE(client->PullModel(ctx::Context::Background(), Ref("ai/ua:latest"), nullptr));
  // Without this check the loop below would pass even if nothing had been requested.
  ASSERT_FALSE(reg->Requests().empty());
  for (const auto& s : reg->Requests()) EXPECT_EQ(s.user_agent, "orvane-test/2 orv-oci/1.0") << s.path;
}

// Push.

TEST_F(PullTest, PushResetPullGivesTheSameModelAndAValidBundle) {
  // Weights and a chat template, so the bundle at the end has two kinds of file to be compared.
  std::string weights = Bytes(2 << 20, 'k'), tmpl = "{{ .Prompt }}";
  auto t = disttest::MakeTar(tmp / "m", {{kGGUF, weights}, {std::string(types::kMediaTypeChatTemplate), tmpl}});
  io::StringReader r(t.tar);
  ASSERT_TRUE(client->LoadModel(r, nullptr));
  // The model was loaded without a tag, so it is addressed by ID here to get the reference that
  // the push needs.
  ASSERT_TRUE(client->Tag(t.id, Ref("ai/pushed:v1")));

  disttest::SafeWriter out;
  auto st = client->PushModel(ctx::Context::Background(), Ref("ai/pushed:v1"), &out);
  ASSERT_TRUE(st) << st.error().Message();
  auto lines = ParseLines(out.Text());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back().type, "success");
  EXPECT_EQ(lines.back().message, "Model pushed successfully");
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i].message.rfind("Uploaded: ", 0), 0u) << lines[i].message;
    // Sum of both layers: 2097152 + 13 = 2097165 bytes, whichever layer the line is about.
    EXPECT_EQ(lines[i].total, weights.size() + tmpl.size());
  }
  // The manifest must arrive byte for byte. The ID is its digest, so even a change of formatting
  // would make it another model.
  EXPECT_EQ(reg->Manifest("ai/pushed", "v1"), t.raw_manifest);

  // Emptying the store forces the pull to bring everything back from the registry instead of using
  // the loaded copy.
  ASSERT_TRUE(client->ResetStore());
  EXPECT_TRUE(client->ListModels().value().empty());
  ASSERT_TRUE(client->PullModel(ctx::Context::Background(), Ref("ai/pushed:v1"), nullptr));
  auto m = client->GetModel(Ref("ai/pushed:v1"));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(*(*m)->ID(), t.id);
  auto b = client->GetBundle(Ref("ai/pushed:v1"));
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(testutil::ReadFile((*b)->GGUFPath()), weights);
  EXPECT_EQ(testutil::ReadFile((*b)->ChatTemplatePath()), tmpl);
  EXPECT_EQ((*b)->RuntimeConfig().format, "gguf");
  ExpectStoreConsistent();
}

TEST_F(PullTest, PushWithBrokenProgressWriterStillSucceeds) {
  auto t = disttest::MakeTar(tmp / "m", {{kGGUF, Bytes(200000, 'q')}});
  io::StringReader r(t.tar);
  ASSERT_TRUE(client->LoadModel(r, nullptr));
  ASSERT_TRUE(client->Tag(t.id, Ref("ai/pushgone:v1")));
  // Progress writes fail from the start, yet the upload and its result must be the same as with a
  // working writer.
  disttest::FailingWriter broken;
  auto st = client->PushModel(ctx::Context::Background(), Ref("ai/pushgone:v1"), &broken);
  ASSERT_TRUE(st) << st.error().Message();
  // Proves that the push reached the registry and didn't merely return success.
  EXPECT_EQ(reg->Manifest("ai/pushgone", "v1"), t.raw_manifest);
  std::string log = Logs();
  for (const std::string& want : {"msg=\"Pushing model: " + Ref("ai/pushgone:v1") + "\"",
                                  "msg=\"Successfully pushed model: " + Ref("ai/pushgone:v1") + "\"",
                                  std::string("level=warning msg=\"Failed to write success message: broken pipe\"")}) {
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
  }
}

TEST_F(PullTest, PushFailuresMatchWhatTheServiceMaps) {
  auto t = disttest::MakeTar(tmp / "m", {{kGGUF, "w"}});
  io::StringReader r(t.tar);
  ASSERT_TRUE(client->LoadModel(r, nullptr));

  // The model is stored, so the only thing wrong is the reference: a push needs a tag, and a
  // digest isn't one.
  auto by_digest = client->PushModel(ctx::Context::Background(), Ref("ai/p@" + t.id), nullptr);
  ASSERT_FALSE(by_digest);
  EXPECT_EQ(by_digest.error().Message().rfind("new tag: invalid tag: ", 0), 0u) << by_digest.error().Message();
  EXPECT_TRUE(errors::Is(by_digest.error(), distribution::ErrInvalidReference));

  // An empty string, uppercase letters in the repository and a space in the tag. The first is
  // spelled as std::string so that all elements of the list have one type.
  for (std::string bad : {std::string(""), Ref("AI/Upper:v1"), Ref("ai/p:bad tag")}) {
    auto st = client->PushModel(ctx::Context::Background(), bad, nullptr);
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(errors::Is(st.error(), distribution::ErrInvalidReference)) << bad << ": " << st.error().Message();
    EXPECT_EQ(st.error().Message().rfind("new tag: ", 0), 0u) << st.error().Message();
  }

  // The reference is well formed but nothing is stored under it, so the push fails on reading the
  // local store.
  auto missing = client->PushModel(ctx::Context::Background(), Ref("ai/none:v1"), nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "reading model: model not found");
  EXPECT_TRUE(errors::Is(missing.error(), distribution::ErrModelNotFound));

  // The registry is replaced before Ref is called again, so the new tag names the one that demands
  // a login.
  StartRegistry(WithAuth(testregistry::Auth::kBasic));
  ASSERT_TRUE(client->Tag(t.id, Ref("ai/denied:v1")));
  disttest::SafeWriter out;
  auto denied = client->PushModel(ctx::Context::Background(), Ref("ai/denied:v1"), &out);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Message().rfind("pushing image: write to registry ", 0), 0u) << denied.error().Message();
  EXPECT_TRUE(errors::Is(denied.error(), registry::ErrUnauthorized)) << denied.error().Message();
  auto lines = ParseLines(out.Text());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().type, "error");
  // As with pulls, the line in the stream leaves out the outermost prefix that the returned error
  // has.
  EXPECT_EQ(lines.back().message,
            "Error: " + denied.error().Message().substr(std::string("pushing image: ").size()));
  EXPECT_FALSE(reg->Manifest("ai/denied", "v1"));
}

// Concurrency: two pulls sharing a layer with the stored model that is
// deleted meanwhile, and tags moving beside them.
TEST_F(PullTest, ConcurrentPullsTagsAndDeleteKeepTheStoreConsistent) {
  std::string shared = Bytes(2 << 20, 's');
  std::string l1 = Bytes(3 << 20, '1'), l2 = Bytes(3 << 20, '2');
  // In both models layer 0 is the shared one and layer 1 belongs to that model alone. The checks
  // below rely on these positions.
  auto p1 = Push("ai/p1", "latest", {shared, l1});
  auto p2 = Push("ai/p2", "latest", {shared, l2});
  for (const auto* p : {&p1, &p2}) {
    // 3 MiB in 64 KiB pieces is 48 pieces, about 190 ms at 4 ms each. That keeps both pulls busy
    // while the delete runs.
    reg->SetBlobFault(p->layers[1].digest,
                      Slow(std::chrono::milliseconds(4), 64 * 1024));
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Each round starts from an empty store, otherwise the second one would only see cached pulls.
    ASSERT_TRUE(client->ResetStore());
    // Holds the shared layer and nothing else, so both pulls find that layer stored. Deleting this
    // model during the pulls is the dangerous moment.
    auto d = disttest::MakeTar(tmp / "d", {{kGGUF, shared}});
    auto t = disttest::MakeTar(tmp / "t", {{kGGUF, "tagged weights"}});
    for (auto* m : {&d, &t}) {
      io::StringReader r(m->tar);
      ASSERT_TRUE(client->LoadModel(r, nullptr));
    }
    ASSERT_TRUE(client->Tag(d.id, "ai/d:1"));
    // The deleter waits for blob requests to appear. Counts left from the first round would
    // release it too early.
    reg->ResetCounters();

    errors::Status s1, s2;
    // Starts as a failure, so the assertion after the joins can't pass unless the deleter has
    // stored a real result.
    errors::Result<distribution::DeleteModelResponse> deleted = errors::Fail(errors::New("not run"));
    std::atomic<bool> pulls_done{false};
    std::thread a([&] { s1 = client->PullModel(ctx::Context::Background(), Ref("ai/p1:latest"), nullptr); });
    std::thread b([&] { s2 = client->PullModel(ctx::Context::Background(), Ref("ai/p2:latest"), nullptr); });
    std::thread tagger([&] {
      // Keeps moving three tags in turn until the pulls are done, with 30 rounds as the upper
      // limit.
      for (int i = 0; i < 30 && !pulls_done; ++i) {
        EXPECT_TRUE(client->Tag(t.id, "ai/t:" + std::to_string(i % 3)));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    std::thread deleter([&] {
      // Once both pulls are downloading their own layer, past the shared one.
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // The deadline keeps the test from hanging if a pull fails before it reaches its own layer.
      while (std::chrono::steady_clock::now() < until &&
             (BlobGets(p1.layers[1].digest) == 0 || BlobGets(p2.layers[1].digest) == 0)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      deleted = client->DeleteModel("ai/d:1", false);
    });
    a.join();
    b.join();
    // Set after both pulls have ended, so the tagger works beside them for as long as its 30
    // rounds last.
    pulls_done = true;
    tagger.join();
    deleter.join();

    // The results are plain variables written by the threads. Reading them is sound only because
    // all four threads have been joined.
    ASSERT_TRUE(s1) << s1.error().Message();
    ASSERT_TRUE(s2) << s2.error().Message();
    ASSERT_TRUE(deleted) << deleted.error().Message();
    EXPECT_EQ(deleted->size(), 2u);
    EXPECT_EQ(BlobGets(p1.layers[0].digest), 0) << "the shared layer was stored already";
    auto index = Index();
    std::set<std::string> ids;
    for (const auto& [id, tags] : index) ids.insert(id);
    EXPECT_EQ(ids, (std::set<std::string>{p1.manifest_digest.String(), p2.manifest_digest.String(), t.id}));
    // The set above would hide an ID listed twice; the count doesn't.
    EXPECT_EQ(index.size(), 3u);
    // The shared layer has to survive although the model that brought it into the store is gone,
    // because both pulled models refer to it.
    EXPECT_EQ(testutil::ReadFile(BlobPath(p1.layers[0].digest.String())), shared);
    ExpectStoreConsistent();
  }
}

// Both pulls download the shared layer at the same time (neither finds it
// stored), while another model is tagged and deleted beside them.
TEST_F(PullTest, ConcurrentPullsDownloadingTheSameLayer) {
  std::string shared = Bytes(4 << 20, 'S');
  // The second layers differ, which gives the two models separate manifests and IDs in spite of
  // the shared first layer.
  auto p1 = Push("ai/c1", "latest", {shared, Bytes(1 << 20, '3')});
  auto p2 = Push("ai/c2", "latest", {shared, Bytes(1 << 20, '4')});
  // Faults are set per digest, so this one slows both pulls: 4 MiB in 128 KiB pieces is 32 pieces,
  // about 64 ms, long enough for the downloads to overlap.
  reg->SetBlobFault(p1.layers[0].digest, Slow(std::chrono::milliseconds(2), 128 * 1024));
  auto other = disttest::MakeTar(tmp / "o", {{kGGUF, "unrelated weights"}});
  io::StringReader r(other.tar);
  ASSERT_TRUE(client->LoadModel(r, nullptr));

  errors::Status s1, s2;
  std::thread a([&] { s1 = client->PullModel(ctx::Context::Background(), Ref("ai/c1:latest"), nullptr); });
  std::thread b([&] { s2 = client->PullModel(ctx::Context::Background(), Ref("ai/c2:latest"), nullptr); });
  std::thread side([&] {
    // Five tags at 10 ms intervals take about 50 ms, so the index keeps changing while the shared
    // layer is on its way.
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE(client->Tag(other.id, "ai/other:" + std::to_string(i)));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Deleted by ID while it carries five tags. The exact comparison below then allows no trace of
    // it in the index.
    auto del = client->DeleteModel(other.id, true);
    EXPECT_TRUE(del) << del.error().Message();
  });
  a.join();
  b.join();
  side.join();

  ASSERT_TRUE(s1) << s1.error().Message();
  ASSERT_TRUE(s2) << s2.error().Message();
  // At least one and not exactly two, since the timing of the threads decides whether the second
  // pull still has to fetch the layer.
  EXPECT_GE(BlobGets(p1.layers[0].digest), 1);
  auto index = Index();
  // A map makes the comparison independent of which pull was recorded first.
  std::map<std::string, std::vector<std::string>> by_id(index.begin(), index.end());
  EXPECT_EQ(by_id, (std::map<std::string, std::vector<std::string>>{
                       {p1.manifest_digest.String(), {Ref("ai/c1:latest")}},
                       {p2.manifest_digest.String(), {Ref("ai/c2:latest")}}}));
  EXPECT_EQ(testutil::ReadFile(BlobPath(p1.layers[0].digest.String())), shared);
  // Building a bundle for each model shows that both are usable and not merely listed.
  for (const auto* ref : {"ai/c1:latest", "ai/c2:latest"}) {
    auto bundle = client->GetBundle(Ref(ref));
    ASSERT_TRUE(bundle) << bundle.error().Message();
  }
  ExpectStoreConsistent();
}

}  // namespace
