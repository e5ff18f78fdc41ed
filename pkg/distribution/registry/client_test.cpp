// Tables over the parts of the registry client that send nothing: references,
// blob URLs, push targets, options and the error classification.
#include "pkg/distribution/registry/client.h"

#include <gtest/gtest.h>

#include "pkg/http/transport.h"
#include "pkg/strfmt/strfmt.h"

namespace registry {
namespace {

// A digest with the shape of a real one, 64 hex digits, though nothing is hashed here. The BlobURL
// tests pass it beside references that carry tags or other digests, to show that the blob path
// takes its digest from this argument.
const digest::Digest kDigest{"sha256", std::string(64, 'a')};

TEST(BlobURL, SchemesRegistriesAndLibraryNamespace) {
  struct Case {
    std::string ref, want;
  };
  const std::string blob = "/blobs/sha256:" + std::string(64, 'a');
  const std::vector<Case> cases = {
      {"llama", "https://registry.vornik.ai/v2/library/llama" + blob},
      {"llama:7b", "https://registry.vornik.ai/v2/library/llama" + blob},
      {"vornik.ai/llama", "https://registry.vornik.ai/v2/library/llama" + blob},
      {"ai/llama", "https://registry.vornik.ai/v2/ai/llama" + blob},
      {"registry.vornik.ai/ai/llama:1", "https://registry.vornik.ai/v2/ai/llama" + blob},
      {"localhost:5000/llama", "http://localhost:5000/v2/llama" + blob},
      {"localhost:5000/ai/llama@sha256:" + std::string(64, 'b'), "http://localhost:5000/v2/ai/llama" + blob},
      {"registry.local/model", "http://registry.local/v2/model" + blob},
      {"registry.local:8080/model", "http://registry.local:8080/v2/model" + blob},
      {"box.localhost/model", "http://box.localhost/v2/model" + blob},
      {"127.0.0.1:5000/model", "http://127.0.0.1:5000/v2/model" + blob},
      {"127.9.9.9/model", "http://127.9.9.9/v2/model" + blob},
      {"10.1.2.3:5000/model", "http://10.1.2.3:5000/v2/model" + blob},
      {"172.16.0.1/model", "http://172.16.0.1/v2/model" + blob},
      {"172.31.255.1/model", "http://172.31.255.1/v2/model" + blob},
      {"172.32.0.1/model", "https://172.32.0.1/v2/model" + blob},
      {"192.168.1.1/model", "http://192.168.1.1/v2/model" + blob},
      {"192.169.1.1/model", "https://192.169.1.1/v2/model" + blob},
      {"ghcr.io/org/model:1", "https://ghcr.io/v2/org/model" + blob},
      {"notlocal.io/model", "https://notlocal.io/v2/model" + blob},
      {"my127.0.0.1.example.com/model", "https://my127.0.0.1.example.com/v2/model" + blob},
      {"registry.example.com:443/library/model", "https://registry.example.com:443/v2/library/model" + blob},
  };
  Client c = NewClient();
  for (const auto& k : cases) {
    auto got = c.BlobURL(k.ref, kDigest);
    // ASSERT rather than EXPECT, because the next line dereferences got; a failing row therefore
    // ends the whole table.
    ASSERT_TRUE(got) << k.ref << ": " << got.error().Message();
    EXPECT_EQ(*got, k.want) << k.ref;
  }
}

TEST(BlobURL, InvalidReference) {
  auto got = NewClient().BlobURL("Upper/Case", kDigest);
  ASSERT_FALSE(got);
  // The failure must be matchable in two ways: by the sentinel through errors::Is, and as a typed
  // ReferenceError that still holds the reference exactly as the caller gave it.
  EXPECT_TRUE(errors::Is(got.error(), ErrInvalidReference));
  EXPECT_TRUE(got.error().Message().starts_with("invalid model reference \"Upper/Case\": ")) << got.error().Message();
  ASSERT_NE(errors::As<ReferenceError>(got.error()), nullptr);
  EXPECT_EQ(errors::As<ReferenceError>(got.error())->Reference, "Upper/Case");
}

TEST(RegistryScheme, PlainLocalhostWithoutPortIsHTTPS) {
  // The http rule looks for the prefix "localhost:", so the bare name falls through to https. The
  // bracketed IPv6 row needs both its brackets and its port removed before the address is
  // recognised as loopback.
  EXPECT_EQ(RegistryScheme("localhost"), "https");
  EXPECT_EQ(RegistryScheme("localhost:5000"), "http");
  EXPECT_EQ(RegistryScheme("[::1]:5000"), "http");
}

TEST(NewTarget, TagsAndDigests) {
  struct Case {
    std::string ref;
    bool ok;
    std::string name;
  };
  // A push target has to be a tag. A missing tag becomes "latest", while a reference with a digest
  // is refused even when it also names a tag, and so is a trailing colon with an empty tag.
  const std::vector<Case> cases = {
      {"ai/llama", true, "registry.vornik.ai/ai/llama:latest"},
      {"llama:7b", true, "registry.vornik.ai/library/llama:7b"},
      {"localhost:5000/model:v1", true, "localhost:5000/model:v1"},
      {"ai/llama@sha256:" + std::string(64, 'a'), false, ""},
      {"ai/llama:7b@sha256:" + std::string(64, 'a'), false, ""},
      {"Upper", false, ""},
      {"ai/llama:", false, ""},
  };
  Client c = NewClient();
  for (const auto& k : cases) {
    auto t = c.NewTarget(k.ref);
    EXPECT_EQ(bool(t), k.ok) << k.ref;
    if (t) {
      EXPECT_EQ(t->reference().Name(), k.name);
    } else {
      // The %q in the expected prefix quotes the reference as the client does, so the row's text
      // is compared in its escaped form.
      EXPECT_TRUE(t.error().Message().starts_with(strfmt::Sprintf("invalid tag: %q: ", k.ref))) << t.error().Message();
      // Unlike BlobURL, NewTarget does not report its failures under ErrInvalidReference; callers
      // that branch on that sentinel will not see them.
      EXPECT_FALSE(errors::Is(t.error(), ErrInvalidReference));
    }
  }
}

TEST(NewClient, DefaultsAndOptions) {
  Client d = NewClient();
  EXPECT_EQ(d.userAgent(), "arvelle");
  EXPECT_EQ(d.transport(), DefaultTransport());
  // With no options the client has a keychain and no fixed authenticator, so credentials are
  // looked up and not preset.
  EXPECT_NE(d.keychain(), nullptr);
  EXPECT_EQ(d.auth(), nullptr);

  auto t = http::NewTransport();
  // Empty option values count as not given: the user agent stays at its default, and a username
  // without a password sets no authenticator. The next NewClient call checks the mirrored case, a
  // password without a username.
  Client c = NewClient({WithTransport(t), WithUserAgent(""), WithAuthConfig("user", "")});
  EXPECT_EQ(c.transport(), t);
  EXPECT_EQ(c.userAgent(), "arvelle");
  EXPECT_EQ(c.auth(), nullptr) << "an empty password leaves the keychain in use";
  EXPECT_EQ(NewClient({WithAuthConfig("", "pw")}).auth(), nullptr);

  // A null transport also falls back to the shared default, whereas a complete username and
  // password pair does produce an authenticator that returns both unchanged.
  Client b = NewClient({WithTransport(nullptr), WithUserAgent("x/1"), WithAuthConfig("user", "pw")});
  EXPECT_EQ(b.transport(), DefaultTransport());
  EXPECT_EQ(b.userAgent(), "x/1");
  ASSERT_NE(b.auth(), nullptr);
  auto cred = b.auth()->Authorization();
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->username, "user");
  EXPECT_EQ(cred->password, "pw");
}

// Builds a registry answer with one diagnostic for each code, in the given order. The message is
// "msg of " plus the code and the detail stays empty, which is what the expected texts further
// down rely on.
errors::Error Response(std::vector<std::string> codes, int status = 404) {
  auto e = std::make_shared<ResponseError>();
  e->method = "GET";
  e->url = "https://r.example/v2/m/manifests/latest";
  e->status_code = status;
  for (auto& c : codes) e->errors.push_back(Diagnostic{c, "msg of " + c, ""});
  return errors::Error(std::move(e));
}

TEST(Classify, CodesInOrder) {
  struct Case {
    std::string name;
    errors::Error err;
    std::string code, message;
  };
  // An error with no ResponseError among its causes, standing for a failure before the registry
  // answered.
  const errors::Error plain = errors::New("dial tcp 127.0.0.1:1: connection refused");
  // The rows pin three rules. Priority is by code and not by position, so UNAUTHORIZED wins
  // although it comes third in its row. Codes are found through wrapped and joined errors. Without
  // a known code the result is UNKNOWN with the full error text, even if that text happens to
  // contain the word UNAUTHORIZED.
  const std::vector<Case> cases = {
      {"unauthorized", Response({"UNAUTHORIZED"}, 401), "UNAUTHORIZED", "Authentication required for this model"},
      {"manifest unknown", Response({"MANIFEST_UNKNOWN"}), "MANIFEST_UNKNOWN", "Model not found"},
      {"name unknown", Response({"NAME_UNKNOWN"}), "NAME_UNKNOWN", "Repository not found"},
      {"unauthorized beside others", Response({"NAME_UNKNOWN", "DENIED", "UNAUTHORIZED"}), "UNAUTHORIZED",
       "Authentication required for this model"},
      {"manifest before name", Response({"NAME_UNKNOWN", "MANIFEST_UNKNOWN"}), "MANIFEST_UNKNOWN", "Model not found"},
      {"wrapped", strfmt::Errorf("opening: %w", Response({"NAME_UNKNOWN"})), "NAME_UNKNOWN", "Repository not found"},
      {"joined", errors::Join({plain, Response({"MANIFEST_UNKNOWN"})}), "MANIFEST_UNKNOWN", "Model not found"},
      {"other code", Response({"DENIED"}, 403), "UNKNOWN", Response({"DENIED"}, 403).Message()},
      {"transport failure", plain, "UNKNOWN", plain.Message()},
      {"a code only in some text is no code", errors::New("proxy said UNAUTHORIZED"), "UNKNOWN",
       "proxy said UNAUTHORIZED"},
  };
  for (const auto& k : cases) {
    Classification got = Classify(k.err);
    EXPECT_EQ(got.code, k.code) << k.name;
    EXPECT_EQ(got.message, k.message) << k.name;
  }
}

TEST(ParseErrorBody, CodesAndBodilessRefusals) {
  auto d = ParseErrorBody(R"({"errors":[{"code":"MANIFEST_UNKNOWN","message":"manifest unknown","detail":{"Tag":"x"}}]})",
                          404);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].code, "MANIFEST_UNKNOWN");
  // The detail member is an object here and is expected back as compact JSON text, not as a parsed
  // value.
  EXPECT_EQ(d[0].detail, R"({"Tag":"x"})");
  EXPECT_TRUE(ParseErrorBody("<html>nope</html>", 404).empty());
  // An empty body still yields one entry because the status is 401; the HTML body above, with
  // status 404, yields none.
  auto u = ParseErrorBody("", 401);
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u[0].code, "UNAUTHORIZED");
}

TEST(Error, TextUnwrapAndMatching) {
  errors::Error cause = Response({"MANIFEST_UNKNOWN"});
  errors::Error e = NewRegistryError("ai/model:1", "MANIFEST_UNKNOWN", "Model not found", cause);
  EXPECT_EQ(e.Message(), "failed to pull model \"ai/model:1\": MANIFEST_UNKNOWN - Model not found");
  EXPECT_TRUE(errors::Is(e, ErrModelNotFound));
  EXPECT_FALSE(errors::Is(e, ErrUnauthorized));
  // The cause is reached through Unwrap, while the sentinel match two lines up comes from the
  // error's own Is method, which looks at the code.
  EXPECT_TRUE(errors::Is(e, cause));
  // The empty cause shows that the sentinel match depends on the code alone and needs no registry
  // answer behind it.
  EXPECT_TRUE(errors::Is(NewRegistryError("r", "NAME_UNKNOWN", "x", {}), ErrModelNotFound));
  EXPECT_TRUE(errors::Is(NewRegistryError("r", "UNAUTHORIZED", "x", {}), ErrUnauthorized));
  // UNKNOWN belongs to no sentinel, so a caller that maps sentinels to status codes has to handle
  // it as the remaining case.
  errors::Error unknown = NewRegistryError("r", "UNKNOWN", "boom", {});
  EXPECT_FALSE(errors::Is(unknown, ErrModelNotFound) || errors::Is(unknown, ErrUnauthorized) ||
               errors::Is(unknown, ErrInvalidReference));

  errors::Error re = NewReferenceError("X", errors::New("bad"));
  EXPECT_EQ(re.Message(), "invalid model reference \"X\": bad");
  EXPECT_TRUE(errors::Is(re, ErrInvalidReference));
  EXPECT_FALSE(errors::Is(re, ErrModelNotFound));
}

TEST(ResponseError, TextNamesCodesNotQuery) {
  auto e = std::make_shared<ResponseError>();
  e->method = "HEAD";
  e->url = "https://r/v2/m/blobs/x";
  e->status_code = 404;
  // With no diagnostics the text falls back to the status line, and the HEAD note explains why no
  // codes could be given. The GET case below has two diagnostics, so they are listed and the
  // status code is left out.
  EXPECT_EQ(errors::Error(e).Message(),
            "HEAD https://r/v2/m/blobs/x: unexpected status code 404 Not Found (HEAD responses have no body)");
  EXPECT_EQ(Response({"A", "B"}).Message(),
            "GET https://r.example/v2/m/manifests/latest: multiple errors returned: A: msg of A; B: msg of B");
}

}  // namespace
}  // namespace registry
