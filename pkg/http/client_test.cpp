/*
 * Runs the Client against local test servers through a transport from NewTransport. The first test
 * sets up two servers: origin answers most paths with one kind of redirect, and target stands for
 * another host. The final body, written by Echo, shows what arrived after the last hop. The second
 * test checks the text of a connection error.
 */
#include "pkg/http/client.h"

#include <gtest/gtest.h>

#include "pkg/http/transport.h"
#include "tests/support/testserver.h"

namespace http {
namespace {

using testsupport::Head;
using testsupport::ServerRequest;
using testsupport::Sink;
using testsupport::TestServer;

std::string Echo(const ServerRequest& r) {
  return r.method + " " + r.target + " auth=" + r.header.Get("Authorization") + " body=" + r.body;
}

TEST(Client, FollowsRedirectsAndDropsAuthorizationOnAnotherHost) {
  auto target = TestServer::Start([](const ServerRequest& r, Sink& w) {
    std::string b = Echo(r);
    w.Write(Head(200, {}, static_cast<int64_t>(b.size())) + b);
  });
  ASSERT_TRUE(target);
  // A different port is enough to make another host, so Authorization must be gone there.
  const std::string elsewhere = (*target)->URL("/blob");
  auto origin = TestServer::Start([&](const ServerRequest& r, Sink& w) {
    if (r.target == "/same") {
      // The five-byte body gives the client something to drain before the next hop.
      w.Write(Head(307, {{"Location", "/final?x=1"}}, 5) + "moved");
    } else if (r.target == "/other") {
      w.Write(Head(302, {{"Location", elsewhere}}, 0));
    } else if (r.target == "/post") {
      // A 303 turns the POST into a GET without its body, but the host is the same, so
      // Authorization stays.
      w.Write(Head(303, {{"Location", "/final"}}, 0));
    } else if (r.target == "/loop") {
      w.Write(Head(302, {{"Location", "/loop"}}, 0));
    } else if (r.target == "/nolocation") {
      // Without a Location there is nothing to follow, so the 302 itself comes back as the result.
      w.Write(Head(302, {}, 0));
    } else {
      std::string b = Echo(r);
      w.Write(Head(200, {}, static_cast<int64_t>(b.size())) + b);
    }
  });
  ASSERT_TRUE(origin);
  Client client(NewTransport());
  struct Case {
    std::string method, path, body;
    std::string want;  // the final body
    int want_status;
  };
  const Case cases[] = {
      {"GET", "/same", "", "GET /final?x=1 auth=Bearer t body=", 200},
      {"GET", "/other", "", "GET /blob auth= body=", 200},
      {"POST", "/post", "data", "GET /final auth=Bearer t body=", 200},
      {"GET", "/nolocation", "", "", 302},
  };
  for (const auto& c : cases) {
    std::shared_ptr<io::Reader> body;
    if (!c.body.empty()) body = std::make_shared<io::StringReader>(c.body);
    auto req = NewRequest(ctx::Context::Background(), c.method, (*origin)->URL(c.path), body,
                          static_cast<int64_t>(c.body.size()));
    ASSERT_TRUE(req);
    req->header.Set("Authorization", "Bearer t");
    auto r = client.Do(*req);
    ASSERT_TRUE(r) << c.path << ": " << r.error().Message();
    EXPECT_EQ(r->status_code, c.want_status) << c.path;
    auto got = io::ReadAll(*r->body);
    ASSERT_TRUE(got);
    (void)r->body->Close();
    EXPECT_EQ(*got, c.want) << c.path;
    EXPECT_EQ(req->url.buffer(), (*origin)->URL(c.path)) << "the caller's request is not changed";
    EXPECT_EQ(req->header.Get("Authorization"), "Bearer t");
  }
  // The response names the last hop's request, so a resumed download asks there.
  auto req = NewRequest(ctx::Context::Background(), "GET", (*origin)->URL("/other"));
  auto r = client.Do(*req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->request.url.buffer(), elsewhere);
  (void)r->body->Close();

  auto loop = NewRequest(ctx::Context::Background(), "GET", (*origin)->URL("/loop"));
  // Ten redirects are followed and the eleventh 302 is refused, which makes eleven requests for
  // this one call.
  auto lr = client.Do(*loop);
  ASSERT_FALSE(lr);
  EXPECT_EQ(lr.error().Message(), "Get \"" + (*origin)->URL("/loop") + "\": stopped after 10 redirects");
  // One round trip per hop on the origin: 2 + 1 + 2 + 1, then 1, then 11.
  EXPECT_EQ((*origin)->requests(), 18);
}

TEST(Client, ErrorsNameMethodAndURL) {
  int port;
  {
    // The server lives only inside this block, so nothing should be listening on its port when the
    // request below is sent.
    auto s = TestServer::Start([](const ServerRequest&, Sink&) {});
    port = (*s)->port();
  }
  auto req = NewRequest(ctx::Context::Background(), "GET", "http://127.0.0.1:" + std::to_string(port) + "/x");
  auto r = Client(NewTransport()).Do(*req);
  ASSERT_FALSE(r);
  // rfind with position 0 tests for a prefix; what follows "dial tcp" is left open.
  EXPECT_EQ(r.error().Message().rfind("Get \"http://127.0.0.1:" + std::to_string(port) + "/x\": dial tcp", 0), 0u)
      << r.error().Message();
}

}  // namespace
}  // namespace http
