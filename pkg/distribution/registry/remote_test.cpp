// The registry client against the test registry over loopback sockets.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "pkg/distribution/internal/partial/partial.h"
#include "pkg/distribution/internal/store/store.h"
#include "pkg/distribution/registry/client.h"
#include "pkg/distribution/transport/resumable/resumable.h"
#include "pkg/http/server.h"
#include "pkg/http/transport.h"
#include "pkg/json/reader.h"
#include "pkg/strfmt/strfmt.h"
#include "tests/registry/artifact.h"
#include "tests/registry/registry.h"
#include "tests/support/testutil.h"

namespace registry {
namespace {

namespace fs = std::filesystem;
using testregistry::Auth;
using testregistry::Route;

// The default keychain must not read the developer's own files.
class IsolatedHome : public ::testing::Environment {
 public:
  // googletest runs this once, before the first test. The environment belongs to the process, so
  // the variables cleared here stay cleared for later tests unless one sets them again; a test
  // that sets one has to unset it itself.
  void SetUp() override {
    dir_ = std::make_unique<testutil::TempDir>();
    ::setenv("HOME", dir_->path().c_str(), 1);
    ::unsetenv("VORNIK_CONFIG");
    ::unsetenv("VORNIK_AUTH_CONFIG");
    ::unsetenv("REGISTRY_AUTH_FILE");
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  // Releases the directory when the tests have finished instead of leaving it to the destruction
  // of the environment object. HOME still names the old path afterwards, so nothing that needs a
  // home directory should run after this.
  void TearDown() override { dir_.reset(); }

 private:
  // A pointer, because the environment object is built during static initialization while the
  // directory should not be made before SetUp.
  std::unique_ptr<testutil::TempDir> dir_;
};
// The initializer registers the environment before main runs. googletest takes ownership of the
// object, so it must not be deleted here; the variable exists just to give the call a place at
// namespace scope.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new IsolatedHome);

// Sets the two options the tests vary most; the other fields keep the test registry's defaults,
// and a caller may change them before starting it.
testregistry::Options Opts(Auth a, bool redirect = false) {
  testregistry::Options o;
  o.auth = a;
  o.redirect_blobs = redirect;
  return o;
}

// The damage changes a byte but not the length: the layer test that uses it expects the full byte
// count and then a digest mismatch, not a size mismatch.
testregistry::Fault Corrupt(std::int64_t at) {
  testregistry::Fault f;
  f.corrupt_at = at;
  return f;
}

// With times at 1 the fault is used up by the first read of the blob, so a follow-up request can
// succeed. A test that needs a second cut has to set the fault again.
testregistry::Fault CutOnce(std::int64_t after) {
  testregistry::Fault f;
  f.cut_after = after;
  f.times = 1;
  return f;
}

// Uses EXPECT because googletest's ASSERT macros return without a value and so cannot be used in a
// function that returns one. The streamed message is evaluated only on failure, so error() is not
// called on a good result. A failed start gives null.
std::unique_ptr<testregistry::Registry> StartRegistry(testregistry::Options o = {}) {
  auto r = testregistry::Registry::Start(std::move(o));
  EXPECT_TRUE(r) << r.error().Message();
  return r ? std::move(*r) : nullptr;
}

// Reads a layer to its end, so the check made at the end of a remote stream is part of the result.
// A failure to open and a failure while reading both come back as the error.
errors::Result<std::string> ReadLayer(const oci::Layer& l) {
  auto s = l.Compressed();
  if (!s) return errors::Fail(s.error());
  // The result is kept before the stream is closed, so the close runs after a failed read too and
  // its own status cannot replace the read error.
  auto data = io::ReadAll(**s);
  (void)(*s)->Close();
  return data;
}

// The contents are fixed, so a test can call this again to compare what came back. The first layer
// is 300 * 1024 = 307200 bytes, large enough to need many reads and to be cut at 100 KiB; the
// other two are a few bytes long.
std::vector<testregistry::Registry::Layer> ThreeLayers() {
  return {{std::string(types::kMediaTypeGGUF), std::string(300 * 1024, 'w')},
          {std::string(types::kMediaTypeChatTemplate), "{{ messages }}"},
          {std::string(types::kMediaTypeMultimodalProjector), "projector bytes"}};
}

// Scopes contain ':' and '/', which may arrive escaped in a query, so tests decode before
// searching. A query that cannot be decoded becomes an empty string, which makes the search for a
// scope fail the test.
std::string Decoded(const std::string& query) { return http::detail::Unescape(query, true).value_or(""); }

// rest is the repository path with its ":tag" or "@digest" already attached.
std::string Ref(const testregistry::Registry& reg, std::string_view rest) { return reg.Host() + "/" + std::string(rest); }

// Checks each accessor of a remote model against the bytes and digests that PushModel reported.
TEST(Model, ReadsAPushedThreeLayerModelWithItsID) {
  auto reg = StartRegistry();
  auto layers = ThreeLayers();
  auto pushed = reg->PushModel("ai/three", "v1", layers);
  Client c = NewClient();
  // The same checks run for the tag and for the digest, since both must lead to the same manifest.
  // Asking by digest also goes through the check of the manifest's own hash.
  for (std::string ref : {Ref(*reg, "ai/three:v1"), Ref(*reg, "ai/three@" + pushed.manifest_digest.String())}) {
    auto m = c.Model(ctx::Context::Background(), ref);
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ((*m)->ID().value(), pushed.manifest_digest.String()) << ref;
    EXPECT_EQ((*m)->RawManifest().value(), pushed.manifest);
    // Size is the length of the manifest, not the sum of the layers.
    EXPECT_EQ((*m)->Size().value(), static_cast<int64_t>(pushed.manifest.size()));
    EXPECT_EQ((*m)->MediaType().value(), oci::kMediaTypeImageManifest);
    EXPECT_EQ((*m)->RawConfigFile().value(), pushed.config);
    EXPECT_EQ((*m)->ConfigName().value(), pushed.config_digest);
    EXPECT_EQ((*m)->Config()->format, "gguf");
    EXPECT_TRUE((*m)->Descriptor()->created.has_value());
    auto ls = (*m)->Layers();
    ASSERT_TRUE(ls);
    ASSERT_EQ(ls->size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ((*ls)[i]->MediaType().value(), layers[i].media_type);
      // These layers are expected to have a DiffID equal to their blob digest, so one pushed
      // digest serves for both lookups below.
      EXPECT_EQ((*ls)[i]->DiffID().value(), pushed.layers[i].digest);
      EXPECT_EQ(ReadLayer(*(*ls)[i]).value(), layers[i].data);
    }
    EXPECT_EQ((*m)->LayerByDigest(pushed.layers[2].digest).value()->Size().value(),
              static_cast<int64_t>(layers[2].data.size()));
    EXPECT_EQ((*m)->LayerByDiffID(pushed.layers[1].digest).value()->MediaType().value(), layers[1].media_type);
    // The config is a blob of the manifest but not a layer, so a lookup by its digest must fail.
    EXPECT_FALSE((*m)->LayerByDigest(pushed.config_digest));
  }
  // The user agent is the client's, then the library's token.
  for (const auto& s : reg->Requests()) EXPECT_EQ(s.user_agent, "arvelle " + std::string(kLibraryProductToken));
}

// Takes a model from registry to store and back to another repository. The ID is the digest of the
// manifest's bytes, so it survives only if neither step rewrites the manifest, not even its
// spacing.
TEST(Model, PullIntoTheStorePushBackAndReadTheSameID) {
  auto reg = StartRegistry();
  auto pushed = reg->PushModel("ai/three", "v1", ThreeLayers());
  Client c = NewClient();
  auto remote = c.Model(ctx::Context::Background(), Ref(*reg, "ai/three:v1"));
  ASSERT_TRUE(remote) << remote.error().Message();

  testutil::TempDir tmp;
  const std::string& root = tmp.path();
  auto st = store::LocalStore::New(root + "/models");
  ASSERT_TRUE(st) << st.error().Message();
  // The remote model fetches layers when asked, so this write is what pulls their bytes over the
  // network.
  ASSERT_TRUE((*st)->Write(**remote, {Ref(*reg, "ai/three:v1")}, nullptr));
  auto stored = (*st)->Read(Ref(*reg, "ai/three:v1"));
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ((*stored)->ID().value(), pushed.manifest_digest.String());

  // Another repository and tag, so the blobs checked below must have been put there by this push
  // and not by the PushModel call above.
  auto target = c.NewTarget(Ref(*reg, "ai/copy:v2"));
  ASSERT_TRUE(target);
  ASSERT_TRUE(target->Write(ctx::Context::Background(), **stored, nullptr));
  EXPECT_EQ(reg->ManifestMediaType("ai/copy", "v2").value(), oci::kMediaTypeImageManifest);
  auto back = c.Model(ctx::Context::Background(), Ref(*reg, "ai/copy:v2"));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ((*back)->ID().value(), pushed.manifest_digest.String());
  for (const auto& l : pushed.layers) EXPECT_TRUE(reg->Blob("ai/copy", l.digest).has_value());

  // A second push finds every blob and uploads nothing.
  reg->ResetCounters();
  // The manifest is still put, since that is what sets the tag; hence no upload started but one
  // manifest PUT.
  ASSERT_TRUE(target->Write(ctx::Context::Background(), **stored, nullptr));
  EXPECT_EQ(reg->Count(Route::kUploadStart), 0);
  EXPECT_EQ(reg->Count(Route::kManifestPut), 1);
}

// Covers four kinds of failure in turn: an unknown tag, an unknown repository, a host that cannot
// be reached and a reference that does not parse.
TEST(Model, RegistryFailuresAreClassified) {
  auto reg = StartRegistry();
  reg->PushModel("ai/here", "v1", ThreeLayers());
  Client c = NewClient();
  auto bg = ctx::Context::Background();

  std::string missing_tag = Ref(*reg, "ai/here:nope");
  auto e1 = c.Model(bg, missing_tag);
  ASSERT_FALSE(e1);
  EXPECT_EQ(e1.error().Message(), strfmt::Sprintf("failed to pull model %q: MANIFEST_UNKNOWN - Model not found",
                                                  missing_tag));
  EXPECT_TRUE(errors::Is(e1.error(), ErrModelNotFound));
  // The registry and the store each have an error named ErrModelNotFound. They must stay distinct,
  // so that a caller can tell a model missing remotely from one missing locally.
  EXPECT_FALSE(errors::Is(e1.error(), store::ErrModelNotFound));
  // As gives null when no Error is in the chain, so this is asserted before the pointer is used.
  ASSERT_NE(errors::As<Error>(e1.error()), nullptr);
  EXPECT_EQ(errors::As<Error>(e1.error())->Code, "MANIFEST_UNKNOWN");

  // A missing repository has its own code, but it maps to the same ErrModelNotFound as a missing
  // tag.
  auto e2 = c.Model(bg, Ref(*reg, "ai/absent:v1"));
  ASSERT_FALSE(e2);
  EXPECT_EQ(errors::As<Error>(e2.error())->Code, "NAME_UNKNOWN");
  EXPECT_TRUE(errors::Is(e2.error(), ErrModelNotFound));

  // Nothing listens on port 1.
  auto e3 = c.Model(bg, "127.0.0.1:1/ai/here:v1");
  ASSERT_FALSE(e3);
  const auto* k = errors::As<Error>(e3.error());
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->Code, "UNKNOWN");
  // With no registry answer to take a message from, the text is that of the underlying error.
  EXPECT_EQ(k->Msg, k->Err.Message());
  EXPECT_FALSE(errors::Is(e3.error(), ErrModelNotFound) || errors::Is(e3.error(), ErrUnauthorized) ||
               errors::Is(e3.error(), ErrInvalidReference));

  // Also empties the request log, so the check below sees just what the next call sent.
  reg->ResetCounters();
  // Upper-case letters are not allowed in a repository path, so this must fail while parsing,
  // before the network is used.
  auto e4 = c.Model(bg, reg->Host() + "/AI/Upper:v1");
  ASSERT_FALSE(e4);
  EXPECT_TRUE(errors::Is(e4.error(), ErrInvalidReference));
  EXPECT_TRUE(e4.error().Message().starts_with(strfmt::Sprintf("invalid model reference %q", reg->Host() + "/AI/Upper:v1")));
  EXPECT_TRUE(reg->Requests().empty()) << "no request for a bad reference";
}

TEST(Model, ManifestAndConfigAreVerifiedAndCapped) {
  auto reg = StartRegistry();
  auto pushed = reg->PushModel("ai/m1", "v1", ThreeLayers());
  Client c = NewClient();
  auto bg = ctx::Context::Background();

  // A manifest served under a digest it does not have.
  reg->PutManifest("ai/m1", pushed.manifest_digest.String(), pushed.manifest + " ");
  // The added space leaves the JSON valid, so the manifest would parse; comparing its hash with
  // the digest asked for is what catches the change.
  auto bad = c.Model(bg, Ref(*reg, "ai/m1@" + pushed.manifest_digest.String()));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("manifest digest mismatch"), std::string::npos) << bad.error().Message();

  // A config blob that is not what the manifest names.
  reg->PutBlobAs("ai/m1", pushed.config_digest, pushed.config + " ");
  auto m = c.Model(bg, Ref(*reg, "ai/m1:v1"));
  // Opening succeeds because it reads the manifest alone. The config is fetched on first use, so
  // the bad blob shows up at Config(), and as a size mismatch because it is one byte longer than
  // its descriptor says.
  ASSERT_TRUE(m) << m.error().Message();
  auto cfg = (*m)->Config();
  ASSERT_FALSE(cfg);
  EXPECT_NE(cfg.error().Message().find("size mismatch"), std::string::npos) << cfg.error().Message();

  // Over 4 MiB.
  std::string huge = "{\"schemaVersion\":2,\"annotations\":{\"x\":\"" + std::string(5 << 20, 'a') + "\"}}";
  reg->PutManifest("ai/m1", "huge", huge);
  // The annotation alone is 5 << 20 = 5242880 bytes, past the limit of 4 << 20 = 4194304. The
  // document is otherwise well formed, so the refusal comes from the cap.
  auto big = c.Model(bg, Ref(*reg, "ai/m1:huge"));
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().Message().find("manifest larger than the 4194304-byte limit"), std::string::npos)
      << big.error().Message();
}

// Damages each layer in a different way: the first loses a byte, the second has a byte changed in
// the stored blob, the third is altered by a fault of the registry.
TEST(Layers, AShortOrAlteredLayerFailsAtTheEndOfItsStream) {
  auto reg = StartRegistry();
  auto layers = ThreeLayers();
  auto pushed = reg->PushModel("ai/bad", "v1", layers);
  reg->PutBlobAs("ai/bad", pushed.layers[0].digest, layers[0].data.substr(1));  // one byte short
  std::string altered = layers[1].data;
  // Flipping the lowest bit turns '{' into 'z'. The length stays the same, so the size check
  // passes and the digest has to catch it.
  altered[0] ^= 1;
  reg->PutBlobAs("ai/bad", pushed.layers[1].digest, altered);
  reg->SetBlobFault(pushed.layers[2].digest, Corrupt(3));

  auto m = NewClient().Model(ctx::Context::Background(), Ref(*reg, "ai/bad:v1"));
  // The damage is not seen yet, since opening the model reads no layer.
  ASSERT_TRUE(m) << m.error().Message();
  auto ls = (*m)->Layers().value();
  struct Case {
    size_t layer;
    std::string want;
  };
  for (const Case& k : {Case{0, "size mismatch"}, Case{1, "digest mismatch"}, Case{2, "digest mismatch"}}) {
    auto s = ls[k.layer]->Uncompressed();
    ASSERT_TRUE(s);
    std::string got;
    char buf[4096];
    errors::Error end;
    // Read by hand instead of with ReadAll, because the test needs both the bytes delivered before
    // the failure and the error that ended the stream.
    for (;;) {
      auto n = (*s)->Read(buf);
      if (!n) {
        end = n.error();
        break;
      }
      got.append(buf, *n);
    }
    // ErrEOF is how a good stream ends. A damaged one must end with something else, or a reader
    // would take the data as complete.
    EXPECT_FALSE(errors::Is(end, io::ErrEOF)) << k.layer;
    EXPECT_NE(end.Message().find(k.want), std::string::npos) << end.Message();
    // The bytes came through; only the end fails.
    EXPECT_EQ(got.size(), k.layer == 0 ? layers[0].data.size() - 1 : layers[k.layer].data.size());
  }

  // The store refuses the model: no layer reaches its name.
  testutil::TempDir tmp;
  const std::string& root = tmp.path();
  auto st = store::LocalStore::New(root + "/models");
  ASSERT_TRUE(st);
  // The store reads the layers to their end while writing, so the stream's failure becomes a
  // failed write, and the name must not resolve afterwards.
  EXPECT_FALSE((*st)->Write(**m, {Ref(*reg, "ai/bad:v1")}, nullptr));
  EXPECT_FALSE((*st)->Read(Ref(*reg, "ai/bad:v1")));
}

// Runs the same cut twice, first with the default transport and then with the resumable one, so
// the difference in outcome comes from the transport.
TEST(Layers, ACutBodyIsResumedByTheResumableTransport) {
  auto reg = StartRegistry();
  auto layers = ThreeLayers();
  auto pushed = reg->PushModel("ai/cut", "v1", layers);
  reg->SetBlobFault(pushed.layers[0].digest, CutOnce(100 * 1024));
  // The plain transport does not resume: the cut surfaces as an error.
  auto plain = NewClient().Model(ctx::Context::Background(), Ref(*reg, "ai/cut:v1"));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(ReadLayer(*(*plain)->Layers().value()[0]));

  // The read above used up the single cut, so it is set again. The counters are cleared so that
  // the counts below belong to the resumable read.
  reg->SetBlobFault(pushed.layers[0].digest, CutOnce(100 * 1024));
  reg->ResetCounters();
  Client c = NewClient({WithTransport(resumable::New(nullptr, {resumable::WithBackoff(nullptr)}))});
  auto m = c.Model(ctx::Context::Background(), Ref(*reg, "ai/cut:v1"));
  ASSERT_TRUE(m);
  auto data = ReadLayer(*(*m)->Layers().value()[0]);
  ASSERT_TRUE(data) << data.error().Message();
  EXPECT_EQ(*data, layers[0].data);
  // One request delivers the first 100 * 1024 = 102400 bytes, and the second asks for the rest
  // from offset 102400, the first byte still missing.
  EXPECT_EQ(reg->Count(Route::kBlobGet), 2);
  bool ranged = false;
  for (const auto& s : reg->Requests()) ranged = ranged || s.range == "bytes=102400-";
  EXPECT_TRUE(ranged);
}

// Holds one registry with one model behind authentication. Tests call Start themselves, not
// through SetUp, because each needs its own registry options.
class AuthFlows : public ::testing::Test {
 protected:
  // A second call replaces the registry, so references taken from the old one's options() must be
  // taken again after it.
  void Start(testregistry::Options o) {
    reg_ = StartRegistry(std::move(o));
    pushed_ = reg_->PushModel("ai/private", "v1", ThreeLayers());
  }
  errors::Result<std::shared_ptr<types::ModelArtifact>> Open(const Client& c) {
    return c.Model(ctx::Context::Background(), Ref(*reg_, "ai/private:v1"));
  }
  // Returns void so that ASSERT can be used; a failed ASSERT leaves this helper but not the
  // calling test. It also checks that the password does not leak into the error text.
  void ExpectUnauthorized(const errors::Result<std::shared_ptr<types::ModelArtifact>>& m) {
    ASSERT_FALSE(m);
    EXPECT_TRUE(errors::Is(m.error(), ErrUnauthorized)) << m.error().Message();
    EXPECT_EQ(errors::As<Error>(m.error())->Msg, "Authentication required for this model");
    EXPECT_EQ(m.error().Message().find(reg_->options().password), std::string::npos);
  }
  std::unique_ptr<testregistry::Registry> reg_;
  testregistry::Registry::Pushed pushed_;
};

TEST_F(AuthFlows, Bearer) {
  Start(Opts(Auth::kBearer));
  const auto& o = reg_->options();
  // No credentials are given and the isolated home has none to offer, so this client asks as
  // anonymous. A refused anonymous request and a wrong password must look the same to the caller.
  ExpectUnauthorized(Open(NewClient()));
  ExpectUnauthorized(Open(NewClient({WithAuthConfig(o.username, "wrong")})));

  // Drops the two refused attempts from the counts and the log.
  reg_->ResetCounters();
  Client c = NewClient({WithAuthConfig(o.username, o.password)});
  auto m = Open(c);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ((*m)->ID().value(), pushed_.manifest_digest.String());
  auto all = (*m)->Layers().value();
  for (auto& l : all) EXPECT_TRUE(ReadLayer(*l));
  EXPECT_EQ(reg_->Count(Route::kToken), 1) << "one token serves the whole pull";
  // The user's credentials go to the token endpoint, and the other requests carry the token it
  // returned. The ping is left out because it comes before any token exists.
  for (const auto& s : reg_->Requests()) {
    if (s.path == "/token") {
      EXPECT_TRUE(s.authorization.starts_with("Basic ")) << s.query;
      EXPECT_NE(Decoded(s.query).find("scope=repository:ai/private:pull"), std::string::npos) << s.query;
    } else if (s.path != "/v2/") {
      EXPECT_TRUE(s.authorization.starts_with("Bearer tok-")) << s.path;
    }
  }

  // Tokens revoked mid-pull: the 401 brings a new token and the request again.
  reg_->RevokeTokens();
  reg_->ResetCounters();
  // The old token is refused, one new token is fetched and the blob is asked for again: one token
  // request and two blob GETs.
  EXPECT_TRUE(ReadLayer(*(*m)->Layers().value()[1]));
  EXPECT_EQ(reg_->Count(Route::kToken), 1);
  EXPECT_EQ(reg_->Count(Route::kBlobGet), 2);

  // A registry that refuses every token: one retry per request, then UNAUTHORIZED.
  reg_->RejectAllTokens(true);
  reg_->ResetCounters();
  ExpectUnauthorized(Open(c));
  // The first attempt plus one repeat. A count above 2 would mean that the retry is not bounded.
  EXPECT_EQ(reg_->Count(Route::kManifestGet), 2);
}

// The first token covers the model's own repository, which is not enough here. The 401 names a
// further scope, so a second token is fetched, which makes two token requests.
TEST_F(AuthFlows, BearerAddsTheChallengedScope) {
  testregistry::Options o = Opts(Auth::kBearer);
  o.anonymous_pull = true;
  // The token answer may name its field "token" or "access_token"; this covers the second
  // spelling.
  o.token_key = "access_token";
  Start(o);
  reg_->RequireExtraScope("repository:ai/other:pull");
  Client c = NewClient();  // anonymous: the token endpoint grants pull
  auto m = Open(c);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(reg_->Count(Route::kToken), 2);
  auto reqs = reg_->Requests();
  // Overwritten on each token request, so after the loop it holds the query of the last one. That
  // query must list the new scope and the original one, since the new token replaces the old.
  std::string last_token_query;
  for (const auto& s : reqs)
    if (s.path == "/token") last_token_query = s.query;
  EXPECT_NE(Decoded(last_token_query).find("scope=repository:ai/other:pull"), std::string::npos) << last_token_query;
  EXPECT_NE(Decoded(last_token_query).find("scope=repository:ai/private:pull"), std::string::npos) << last_token_query;
}

// No credentials are passed to the client; it must find them in a config file under the registry's
// host, port included.
TEST_F(AuthFlows, BearerThroughTheDefaultKeychain) {
  Start(Opts(Auth::kBearer));
  const auto& o = reg_->options();
  testutil::TempDir dir;
  dir.Write("config.json", "{\"auths\":{\"" + reg_->Host() + "\":{\"username\":\"" + o.username +
                               "\",\"password\":\"" + o.password + "\"}}}");
  ::setenv("VORNIK_CONFIG", dir.path().c_str(), 1);
  // The variable has to be set while the model is opened, because credentials are resolved then.
  // It is cleared before the first ASSERT, since an early return would leave it set for later
  // tests.
  auto m = Open(NewClient());
  ::unsetenv("VORNIK_CONFIG");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ((*m)->ID().value(), pushed_.manifest_digest.String());
}

TEST_F(AuthFlows, BearerToken) {
  Start(Opts(Auth::kBearer));
  const auto& o = reg_->options();
  Client c = NewClient({WithAuthConfig(o.username, o.password)});
  reg_->ResetCounters();
  auto token = c.BearerToken(ctx::Context::Background(), Ref(*reg_, "ai/private:v1"));
  ASSERT_TRUE(token) << token.error().Message();
  for (const auto& s : reg_->Requests()) EXPECT_EQ(s.user_agent, "") << "ping and exchange carry no user agent";

  // The token and the blob URL fetch the blob by hand.
  auto url = c.BlobURL(Ref(*reg_, "ai/private:v1"), pushed_.layers[1].digest);
  ASSERT_TRUE(url);
  // A bare HTTP client with no session behind it, so the header set below is the request's sole
  // credential and proves that the token works by itself.
  auto req = http::NewRequest(ctx::Context::Background(), "GET", *url);
  ASSERT_TRUE(req);
  req->header.Set("Authorization", "Bearer " + *token);
  http::Client hc;
  auto resp = hc.Do(*req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status_code, 200);
  EXPECT_EQ(io::ReadAll(*resp->body).value(), ThreeLayers()[1].data);
  (void)resp->body->Close();

  // The message prefix tells which stage failed. Here the ping succeeds and the token endpoint
  // refuses the password.
  auto bad = NewClient({WithAuthConfig(o.username, "wrong")}).BearerToken(ctx::Context::Background(),
                                                                            Ref(*reg_, "ai/private:v1"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("getting registry token: ")) << bad.error().Message();

  // This registry answers the ping with a Basic challenge, so there is no bearer token to get. The
  // failure belongs to the token stage, unlike the unreachable host below, which fails at the
  // ping.
  auto breg = StartRegistry(Opts(Auth::kBasic));
  auto nobearer = c.BearerToken(ctx::Context::Background(), Ref(*breg, "ai/private:v1"));
  ASSERT_FALSE(nobearer);
  EXPECT_TRUE(nobearer.error().Message().starts_with("getting registry token: ")) << nobearer.error().Message();
  auto noping = c.BearerToken(ctx::Context::Background(), "127.0.0.1:1/ai/private:v1");
  ASSERT_FALSE(noping);
  EXPECT_TRUE(noping.error().Message().starts_with("pinging registry: ")) << noping.error().Message();
}

TEST_F(AuthFlows, Basic) {
  Start(Opts(Auth::kBasic));
  const auto& o = reg_->options();
  ExpectUnauthorized(Open(NewClient()));
  ExpectUnauthorized(Open(NewClient({WithAuthConfig(o.username, "wrong")})));
  reg_->ResetCounters();
  auto m = Open(NewClient({WithAuthConfig(o.username, o.password)}));
  ASSERT_TRUE(m) << m.error().Message();
  auto all = (*m)->Layers().value();
  for (auto& l : all) EXPECT_TRUE(ReadLayer(*l));
  // Basic credentials go straight on each request, so the token endpoint must never be asked.
  EXPECT_EQ(reg_->Count(Route::kToken), 0);
  for (const auto& s : reg_->Requests()) {
    if (s.path == "/v2/") continue;
    EXPECT_TRUE(s.authorization.starts_with("Basic ")) << s.path;
  }
}

// Blob reads are redirected to a second server. The credentials belong to the registry's host
// alone and must not follow the redirect, whether they are a token or a password.
TEST_F(AuthFlows, CrossHostRedirectCarriesNoAuthorization) {
  for (Auth a : {Auth::kBearer, Auth::kBasic}) {
    Start(Opts(a, true));
    // Taken inside the loop because Start has just replaced the registry that the previous
    // reference pointed into.
    const auto& o = reg_->options();
    auto m = Open(NewClient({WithAuthConfig(o.username, o.password)}));
    ASSERT_TRUE(m) << m.error().Message();
    auto layers = ThreeLayers();
    EXPECT_EQ((*m)->RawConfigFile().value(), pushed_.config);
    auto ls = (*m)->Layers().value();
    for (size_t i = 0; i < ls.size(); ++i) EXPECT_EQ(ReadLayer(*ls[i]).value(), layers[i].data);
    // Four blob reads (config and three layers), each redirected.
    EXPECT_EQ(reg_->Count(Route::kRedirectedBlobGet), 4);
    // Counted so that the check on the header cannot pass merely because no request reached the
    // blob server.
    int on_blob_host = 0;
    for (const auto& s : reg_->Requests()) {
      if (s.server != "blobs") continue;
      ++on_blob_host;
      EXPECT_EQ(s.authorization, "") << s.path;
    }
    EXPECT_EQ(on_blob_host, 4);
  }
}

// Calls ExchangeToken with a ping result made by hand, so no registry is needed.
TEST(Realm, MustBeHTTPOrHTTPSAndNoDowngrade) {
  keychain::Credential cred;
  cred.username = "u";
  cred.password = "secret-password";
  struct Case {
    std::string registry_scheme, realm, want;
  };
  const std::vector<Case> cases = {
      {"https", "http://auth.example/token", "is plain http for an https registry"},
      {"https", "ftp://auth.example/token", "scheme must be http or https"},
      {"http", "file:///etc/passwd", "scheme must be http or https"},
      {"https", "", "bearer challenge has no realm"},
  };
  for (const auto& k : cases) {
    PingResult p{"r.example", k.registry_scheme, "bearer", {{"realm", k.realm}, {"service", "s"}}};
    auto t = ExchangeToken(ctx::Context::Background(), http::DefaultTransport(), p, cred, {"repository:a/b:pull"});
    ASSERT_FALSE(t) << k.realm;
    // The expected text shows that the realm check itself refused; a failed connection to the
    // made-up host would give another message.
    EXPECT_NE(t.error().Message().find(k.want), std::string::npos) << t.error().Message();
    EXPECT_EQ(t.error().Message().find("secret-password"), std::string::npos);
  }
}

// Layers held in memory, for pushes.
class MemLayer final : public oci::Layer {
 public:
  // The digest is taken as given and not computed from the data, which lets MemModel build a layer
  // whose digest is wrong.
  MemLayer(std::string data, digest::Digest d) : data_(std::move(data)), d_(std::move(d)) {}
  errors::Result<digest::Digest> Digest() const override { return d_; }
  errors::Result<digest::Digest> DiffID() const override { return d_; }
  // Each call makes a new reader, so a model can be pushed more than once, as the test loop needs.
  errors::Result<std::unique_ptr<io::ReadCloser>> Compressed() const override {
    return std::unique_ptr<io::ReadCloser>(new io::StringReader(data_));
  }
  errors::Result<std::unique_ptr<io::ReadCloser>> Uncompressed() const override { return Compressed(); }
  errors::Result<std::int64_t> Size() const override { return static_cast<std::int64_t>(data_.size()); }
  errors::Result<std::string> MediaType() const override { return std::string(types::kMediaTypeGGUF); }

 private:
  std::string data_;
  digest::Digest d_;
};

// A wrong digest for a layer makes the registry refuse its upload.
testregistry::LayeredModel MemModel(std::vector<std::string> datas, int wrong = -1) {
  std::vector<std::shared_ptr<oci::Layer>> layers;
  std::vector<oci::Descriptor> descs;
  for (size_t i = 0; i < datas.size(); ++i) {
    // The extra "x" gives a digest that cannot match the bytes. The default of -1 equals no index,
    // so then each layer gets its true digest.
    digest::Digest d = digest::FromBytes(static_cast<int>(i) == wrong ? datas[i] + "x" : datas[i]);
    layers.push_back(std::make_shared<MemLayer>(datas[i], d));
    oci::Descriptor desc;
    desc.media_type = types::kMediaTypeGGUF;
    desc.size = static_cast<std::int64_t>(datas[i].size());
    // The descriptor repeats the layer's digest, wrong or not. The model agrees with itself, and
    // the mismatch appears when the registry hashes the uploaded bytes.
    desc.digest = d;
    descs.push_back(desc);
  }
  return testregistry::LayeredModel(std::move(layers), descs);
}

// One progress line, flattened: size, current and id come from the nested "layer" object, the rest
// from the top level.
struct Line {
  std::string type, message;
  std::uint64_t total, pulled, size, current;
  std::string id;
};

std::vector<Line> Lines(const std::string& out) {
  std::vector<Line> lines;
  size_t pos = 0;
  // Cuts out one JSON object per line. With "{}\n{}\n", the first newline is at 2, so the next
  // object starts at 3.
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    auto v = json::Parse(out.substr(pos, nl - pos));
    EXPECT_TRUE(v && v->is_object());
    const auto& o = v->as_object();
    const auto& layer = o.at("layer").as_object();
    lines.push_back(Line{std::string(o.at("type").as_string()), std::string(o.at("message").as_string()),
                         o.at("total").to_number<std::uint64_t>(), o.at("pulled").to_number<std::uint64_t>(),
                         layer.at("Size").to_number<std::uint64_t>(), layer.at("Current").to_number<std::uint64_t>(),
                         std::string(layer.at("ID").as_string())});
    pos = nl + 1;
  }
  return lines;
}

TEST(Push, ProgressTotalsAndTheFailureLine) {
  for (Auth a : {Auth::kAnonymous, Auth::kBearer}) {
    auto reg = StartRegistry(Opts(a));
    const auto& o = reg->options();
    Client c = NewClient({WithAuthConfig(o.username, o.password)});
    // Layers of 10 and 20 bytes give the total of 30 expected below; the config's bytes are not
    // counted.
    auto model = MemModel({std::string(10, 'a'), std::string(20, 'b')});
    auto target = c.NewTarget(Ref(*reg, "ai/pushed:v1"));
    ASSERT_TRUE(target);
    io::StringWriter out;
    ASSERT_TRUE(target->Write(ctx::Context::Background(), model, &out));
    auto lines = Lines(out.str());
    ASSERT_FALSE(lines.empty());
    // The lines describe the push as a whole, not single layers: the size is the sum of both
    // layers and the ID stays empty.
    for (const auto& l : lines) {
      EXPECT_EQ(l.type, "progress");
      EXPECT_EQ(l.total, 30u);
      EXPECT_EQ(l.size, 30u);
      EXPECT_EQ(l.id, "");
      EXPECT_EQ(l.pulled, l.current);
    }
    EXPECT_EQ(lines.back().pulled, 30u);
    // 30 bytes shown in megabytes with two decimals round to 0.00.
    EXPECT_EQ(lines.back().message, "Uploaded: 0.00 MB");
    EXPECT_EQ(reg->Manifest("ai/pushed", "v1").value(), model.RawManifest().value());
    EXPECT_EQ(reg->ManifestMediaType("ai/pushed", "v1").value(), oci::kMediaTypeImageManifest);

    // The first layer is already in the repository from the push above, so the upload that fails
    // is that of the second, whose digest is wrong.
    auto broken = MemModel({std::string(10, 'a'), std::string(20, 'c')}, 1);
    io::StringWriter out2;
    auto st = target->Write(ctx::Context::Background(), broken, &out2);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with(
        strfmt::Sprintf("write to registry %q: ", reg->Host() + "/ai/pushed:v1")))
        << st.error().Message();
    EXPECT_NE(st.error().Message().find("DIGEST_INVALID"), std::string::npos) << st.error().Message();
    auto lines2 = Lines(out2.str());
    // At least one ordinary update and then the failure line, which keeps the total of 30 but
    // reports zero for pulled and size.
    ASSERT_GE(lines2.size(), 2u);
    for (const auto& l : lines2) EXPECT_EQ(l.total, 30u);
    EXPECT_EQ(lines2.back().pulled, 0u);
    EXPECT_EQ(lines2.back().size, 0u);
    EXPECT_EQ(lines2.back().message, "Uploaded: 0.00 MB");
    // The manifest is put after the blobs, so a refused layer ends the push before the tag can
    // move.
    EXPECT_EQ(reg->Manifest("ai/pushed", "v1").value(), model.RawManifest().value()) << "the tag is unchanged";
  }
}

TEST(Push, UnauthorizedPushWritesTheFailureLine) {
  auto reg = StartRegistry(Opts(Auth::kBasic));
  auto model = MemModel({std::string(10, 'a'), std::string(20, 'b')});
  // No credentials are given, so the registry refuses the push before a layer is uploaded.
  auto target = NewClient().NewTarget(Ref(*reg, "ai/pushed:v1"));
  ASSERT_TRUE(target);
  io::StringWriter out;
  auto st = target->Write(ctx::Context::Background(), model, &out);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("UNAUTHORIZED"), std::string::npos) << st.error().Message();
  auto lines = Lines(out.str());
  // With nothing uploaded there is no progress to report, so the failure line stands alone. Its
  // total is still 30, as it comes from the model and not from the transfer.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].total, 30u);
  EXPECT_EQ(lines[0].pulled, 0u);
}

}  // namespace
}  // namespace registry
