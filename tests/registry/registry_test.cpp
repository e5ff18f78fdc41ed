// The test registry seen by curl: what other tests rely on it to do.
#include "tests/registry/registry.h"

#include <gtest/gtest.h>

#include "tests/support/testutil.h"

namespace testregistry {
namespace {

// exit_code is curl's own, such as 18 for a body that ends early. No -f is passed, so a 404 still
// exits with 0. out holds status line, headers and body together.
struct CurlResult {
  int exit_code;
  std::string out;
};

// Runs curl with fixed arguments of our own; -i shows status and headers.
CurlResult Curl(const std::string& args) {
  // args is pasted into a shell line, so callers quote URLs that contain '?' or '&'. Without -L
  // curl does not follow redirects, which lets a test look at the 307 itself.
  auto r = testutil::ShRun("curl -sS -i " + args + " 2>/dev/null");
  return {r.status, r.out};
}

// Splits at the first blank line, so a later one inside the body is kept. A response without one
// gives the same "" as an empty body.
std::string Body(const std::string& resp) {
  size_t p = resp.find("\r\n\r\n");
  return p == std::string::npos ? "" : resp.substr(p + 4);
}

// Matches the name in any case but returns the value as sent: the search runs on a lowercased copy
// of the header block, whose offsets also hold in resp. The key starts with a line break, so
// "Range" can't match inside "Content-Range". A missing header gives "".
std::string Header(const std::string& resp, const std::string& name) {
  std::string lower = resp.substr(0, resp.find("\r\n\r\n"));
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string key = "\r\n" + name + ": ";
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t p = lower.find(key);
  if (p == std::string::npos) return "";
  size_t start = p + key.size();
  return resp.substr(start, resp.find("\r\n", start) - start);
}

TEST(TestRegistry, BlobsWithRangeETagAndErrors) {
  auto reg = Registry::Start();
  ASSERT_TRUE(reg) << reg.error().Message();
  auto d = (*reg)->PutBlob("ai/x", "0123456789");
  std::string url = (*reg)->URL("/v2/ai/x/blobs/" + d.String());

  auto full = Curl(url);
  EXPECT_EQ(full.exit_code, 0);
  EXPECT_TRUE(full.out.starts_with("HTTP/1.1 200"));
  EXPECT_EQ(Body(full.out), "0123456789");
  EXPECT_EQ(Header(full.out, "ETag"), "\"" + d.String() + "\"");
  EXPECT_EQ(Header(full.out, "Accept-Ranges"), "bytes");
  EXPECT_EQ(Header(full.out, "Docker-Content-Digest"), d.String());

  // The open range covers offsets 3 to 9, seven bytes. Both ends are inclusive, so 2-4 below gives
  // three.
  auto part = Curl("-r 3- " + url);
  EXPECT_TRUE(part.out.starts_with("HTTP/1.1 206"));
  EXPECT_EQ(Body(part.out), "3456789");
  EXPECT_EQ(Header(part.out, "Content-Range"), "bytes 3-9/10");
  EXPECT_EQ(Body(Curl("-r 2-4 " + url).out), "234");
  // A stale validator gets the whole blob.
  EXPECT_TRUE(Curl("-r 3- -H 'If-Range: \"sha256:other\"' " + url).out.starts_with("HTTP/1.1 200"));
  // Offset 10 is one past the last byte of a 10-byte blob, so no byte is left to serve.
  EXPECT_TRUE(Curl("-r 10- " + url).out.starts_with("HTTP/1.1 416"));

  auto unknown = Curl((*reg)->URL("/v2/ai/x/blobs/sha256:" + std::string(64, '0')));
  EXPECT_TRUE(unknown.out.starts_with("HTTP/1.1 404"));
  EXPECT_NE(Body(unknown.out).find("\"code\":\"BLOB_UNKNOWN\""), std::string::npos);
  // The error tells how far the lookup got: ai/none was never seeded, while ai/x exists through
  // PutBlob but has no tag v1.
  EXPECT_NE(Body(Curl((*reg)->URL("/v2/ai/none/manifests/v1")).out).find("NAME_UNKNOWN"), std::string::npos);
  EXPECT_NE(Body(Curl((*reg)->URL("/v2/ai/x/manifests/v1")).out).find("MANIFEST_UNKNOWN"), std::string::npos);
  // The whole blob, 3-, 2-4, the stale If-Range, 10- and the unknown digest: refused requests
  // count too.
  EXPECT_EQ((*reg)->Count(Route::kBlobGet), 6);
  EXPECT_EQ((*reg)->Count(Route::kManifestGet), 2);
}

TEST(TestRegistry, FaultsCutAlterAndSlowBodies) {
  auto reg = Registry::Start();
  ASSERT_TRUE(reg);
  std::string data(200000, 'z');
  auto d = (*reg)->PutBlob("ai/x", data);
  std::string url = (*reg)->URL("/v2/ai/x/blobs/" + d.String());

  Fault cut;
  cut.cut_after = 1000;
  cut.times = 1;
  (*reg)->SetBlobFault(d, cut);
  auto broken = Curl(url);
  // curl exits with 18 when fewer bytes arrive than Content-Length announced, so the headers must
  // still promise all 200000.
  EXPECT_EQ(broken.exit_code, 18) << "curl: partial file";
  EXPECT_EQ(Body(broken.out).size(), 1000u);
  EXPECT_EQ(Body(Curl(url).out), data) << "the fault was for one response only";

  Fault wrong;
  wrong.corrupt_at = 5;
  (*reg)->SetBlobFault(d, wrong);
  std::string altered = Body(Curl(url).out);
  // Fatal on mismatch, so altered[5] and substr(6) below stay in range.
  ASSERT_EQ(altered.size(), data.size());
  EXPECT_NE(altered[5], 'z');
  EXPECT_EQ(altered.substr(6), data.substr(6));

  Fault slow;
  slow.delay = std::chrono::milliseconds(20);
  // 200000 bytes in chunks of 50000 make four, with pauses between them. The intact body also
  // shows that this fault replaced the corrupting one, which had no limit on its number of
  // responses.
  slow.chunk = 50000;
  (*reg)->SetBlobFault(d, slow);
  EXPECT_EQ(Body(Curl(url).out), data);
  (*reg)->ClearFaults();
}

TEST(TestRegistry, ChunkedAndMonolithicUploadsAndManifests) {
  auto reg = Registry::Start();
  ASSERT_TRUE(reg);
  std::string base = (*reg)->URL();
  // URL() ends in "/", while the paths and the Location value appended to base begin with one.
  base.pop_back();
  auto start = Curl("-X POST " + base + "/v2/ai/up/blobs/uploads/");
  ASSERT_TRUE(start.out.starts_with("HTTP/1.1 202")) << start.out;
  std::string loc = Header(start.out, "Location");
  ASSERT_TRUE(loc.starts_with("/v2/ai/up/blobs/uploads/"));
  auto p1 = Curl("-X PATCH --data-binary hello -H 'Content-Range: 0-4' " + base + loc);
  EXPECT_TRUE(p1.out.starts_with("HTTP/1.1 202"));
  EXPECT_EQ(Header(p1.out, "Range"), "0-4");
  // Five bytes are stored, so the next chunk has to start at 5, not 9. The refusal leaves the
  // upload usable: the PATCH after it appends without a Content-Range.
  EXPECT_TRUE(Curl("-X PATCH --data-binary x -H 'Content-Range: 9-9' " + base + loc).out.starts_with("HTTP/1.1 416"));
  EXPECT_TRUE(Curl("-X PATCH --data-binary ' world' " + base + loc).out.starts_with("HTTP/1.1 202"));
  auto d = digest::FromBytes("hello world!");
  // The PUT body is the last piece, which makes "hello world?" here; its digest differs from that
  // of "hello world!".
  auto bad = Curl("-X PUT --data-binary '?' '" + base + loc + "?digest=" + d.String() + "'");
  EXPECT_TRUE(bad.out.starts_with("HTTP/1.1 400"));
  EXPECT_NE(Body(bad.out).find("DIGEST_INVALID"), std::string::npos);

  auto again = Curl("-X POST " + base + "/v2/ai/up/blobs/uploads/");
  loc = Header(again.out, "Location");
  EXPECT_TRUE(Curl("-X PATCH --data-binary 'hello world' " + base + loc).out.starts_with("HTTP/1.1 202"));
  auto put = Curl("-X PUT --data-binary '!' '" + base + loc + "?digest=" + d.String() + "'");
  EXPECT_TRUE(put.out.starts_with("HTTP/1.1 201")) << put.out;
  EXPECT_EQ((*reg)->Blob("ai/up", d).value(), "hello world!");

  auto mono_d = digest::FromBytes("one shot");
  // A digest on the POST itself stores the blob in one request, with no PATCH or PUT to count.
  auto mono = Curl("-X POST --data-binary 'one shot' '" + base + "/v2/ai/up/blobs/uploads/?digest=" + mono_d.String() + "'");
  EXPECT_TRUE(mono.out.starts_with("HTTP/1.1 201")) << mono.out;
  EXPECT_EQ((*reg)->Blob("ai/up", mono_d).value(), "one shot");

  // A manifest whose blobs are missing is refused; one whose blobs exist is kept byte for byte.
  oci::Descriptor cfg;
  cfg.media_type = "application/vnd.vornik.ai.model.config.v0.1+json";
  // The sizes are those of the stored blobs: "hello world!" has 12 bytes, "one shot" has 8.
  cfg.size = 12;
  cfg.digest = d;
  oci::Descriptor layer = cfg;
  layer.size = 8;
  layer.digest = mono_d;
  std::string raw = Registry::ModelManifest(cfg, {layer});
  testutil::TempDir tmp;
  std::string file = tmp.Write("manifest.json", raw);
  std::string put_manifest = "-X PUT -H 'Content-Type: application/vnd.oci.image.manifest.v1+json' --data-binary @" +
                             file + " " + base + "/v2/ai/";
  // Blobs belong to one repository: both were uploaded to ai/up, so ai/other does not have them.
  auto missing = Curl(put_manifest + "other/manifests/v1");
  EXPECT_NE(Body(missing.out).find("MANIFEST_BLOB_UNKNOWN"), std::string::npos);
  auto ok = Curl(put_manifest + "up/manifests/v1");
  EXPECT_TRUE(ok.out.starts_with("HTTP/1.1 201")) << ok.out;
  EXPECT_EQ((*reg)->Manifest("ai/up", "v1").value(), raw);
  auto got = Curl(base + "/v2/ai/up/manifests/" + digest::FromBytes(raw).String());
  EXPECT_EQ(Body(got.out), raw);
  EXPECT_EQ(Header(got.out, "Content-Type"), "application/vnd.oci.image.manifest.v1+json");
  // The PATCHes are "hello", the refused "x", " world" and "hello world". The manifest PUTs are
  // not part of the upload count below.
  EXPECT_EQ((*reg)->Count(Route::kUploadPatch), 4);
  EXPECT_EQ((*reg)->Count(Route::kUploadPut), 2);
}

TEST(TestRegistry, AuthModesAndRedirect) {
  Options o;
  o.auth = Auth::kBearer;
  o.redirect_blobs = true;
  auto reg = Registry::Start(o);
  ASSERT_TRUE(reg);
  auto d = (*reg)->PutBlob("ai/x", "secret weights");
  auto ping = Curl((*reg)->URL("/v2/"));
  EXPECT_TRUE(ping.out.starts_with("HTTP/1.1 401"));
  // The ping concerns no repository, so its challenge has no scope, unlike the blob's below.
  EXPECT_EQ(Header(ping.out, "WWW-Authenticate"),
            "Bearer realm=\"" + (*reg)->URL("/token") + "\",service=\"testregistry\"");
  auto blob = Curl((*reg)->URL("/v2/ai/x/blobs/" + d.String()));
  EXPECT_TRUE(blob.out.starts_with("HTTP/1.1 401"));
  EXPECT_NE(Header(blob.out, "WWW-Authenticate").find("scope=\"repository:ai/x:pull\""), std::string::npos);

  auto token = Curl("-u " + o.username + ":" + o.password + " '" + (*reg)->URL("/token") +
                    "?service=testregistry&scope=repository:ai/x:pull'");
  std::string body = Body(token.out);
  size_t at = body.find("\"token\":\"");
  ASSERT_NE(at, std::string::npos) << body;
  // 9 is the length of "token":" with its three quotes and colon; the value runs up to the next
  // quote.
  std::string tok = body.substr(at + 9, body.find('"', at + 9) - at - 9);
  EXPECT_TRUE(Curl("-u " + o.username + ":wrong '" + (*reg)->URL("/token") + "?scope=repository:ai/x:pull'")
                  .out.starts_with("HTTP/1.1 401"));

  auto redirected = Curl("-H 'Authorization: Bearer " + tok + "' " + (*reg)->URL("/v2/ai/x/blobs/" + d.String()));
  EXPECT_TRUE(redirected.out.starts_with("HTTP/1.1 307"));
  std::string loc = Header(redirected.out, "Location");
  EXPECT_TRUE(loc.starts_with("http://" + (*reg)->BlobHost() + "/blobs/ai/x/" + d.String())) << loc;
  // Fetched without an Authorization header: the second server must not ask for the bearer token.
  EXPECT_EQ(Body(Curl("'" + loc + "'").out), "secret weights");
  EXPECT_EQ((*reg)->Count(Route::kRedirectedBlobGet), 1);
}

}  // namespace
}  // namespace testregistry
