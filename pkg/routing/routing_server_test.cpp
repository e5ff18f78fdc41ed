// The multiplexer and the CORS wrapper behind the real server, driven by curl
// over TCP, so the request line as sent on the wire is what gets routed.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "pkg/http/listener.h"
#include "pkg/http/server.h"
#include "pkg/middleware/cors.h"
#include "pkg/routing/routing.h"
#include "tests/support/testutil.h"

namespace routing {
namespace {


// Mounts a plain mux with one POST route, wrapped for CORS, under "/engines/" of the normalizing
// mux. The server runs on its own thread while the test thread drives it with curl.
class RoutingServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto mux = NewNormalizedServeMux();
    auto engines = std::make_shared<http::ServeMux>();
    ASSERT_TRUE(engines->HandleFunc("POST /engines/v1/chat/completions", [](http::ResponseWriter& w, http::Request& r) {
      (void)w.Write("chat " + r.path + "\n");
    }));
    ASSERT_TRUE(mux->Handle("/engines/", middleware::CorsMiddleware({"http://app"}, engines)));
    server_ = http::Server::New(mux);
    // Port 0 lets the system pick a free port, which is read back from the listener for base_.
    auto l = http::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().Message();
    base_ = "http://127.0.0.1:" + std::to_string((*l)->Port());
    // The thread holds its own copy of the listener handle, since the local one ends with SetUp.
    thread_ = std::thread([this, l = *l] { (void)server_->Serve(l); });
  }
  void TearDown() override {
    // Close has to come before join, because it is what makes Serve return. Both guards cover a
    // SetUp that stopped early at a failed assertion.
    if (server_) (void)server_->Close();
    if (thread_.joinable()) thread_.join();
  }

  // The status line, the headers and the body as curl received them.
  std::string Curl(const std::string& args) { return testutil::ShOut("curl -s -i --path-as-is " + args + " 2>&1"); }

  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  std::string base_;
};

TEST_F(RoutingServerTest, DoubleSlashRoutedWithoutRedirect) {
  std::string out = Curl("-X POST -d '{}' '" + base_ + "/engines//v1//chat/completions'");
  EXPECT_NE(out.find("HTTP/1.1 200"), std::string::npos) << out;
  // The handler echoes the path it was given, so this shows the cleaned form and not the one sent.
  EXPECT_NE(out.find("chat /engines/v1/chat/completions\n"), std::string::npos) << out;
}

TEST_F(RoutingServerTest, RedirectsAndNotFound) {
  std::string out = Curl("'" + base_ + "/engines?x=1'");
  EXPECT_NE(out.find("HTTP/1.1 301"), std::string::npos) << out;
  EXPECT_NE(out.find("Location: /engines/?x=1\r\n"), std::string::npos) << out;

  // --path-as-is keeps curl from dropping the "./" itself, so the redirect is the server's work.
  out = Curl("-X POST '" + base_ + "/engines/./v1/chat/completions'");
  EXPECT_NE(out.find("HTTP/1.1 301"), std::string::npos) << out;
  EXPECT_NE(out.find("Location: /engines/v1/chat/completions\r\n"), std::string::npos) << out;

  out = Curl("'" + base_ + "/metrics'");
  EXPECT_NE(out.find("HTTP/1.1 404"), std::string::npos) << out;
  EXPECT_NE(out.find("\r\n\r\n404 page not found\n"), std::string::npos) << out;
}

TEST_F(RoutingServerTest, PreflightAnsweredByTheWrapper) {
  // Only POST is registered for this path, so the 204 cannot come from the inner mux.
  std::string out = Curl("-X OPTIONS -H 'Origin: http://app' '" + base_ + "/engines/v1/chat/completions'");
  EXPECT_NE(out.find("HTTP/1.1 204"), std::string::npos) << out;
  EXPECT_NE(out.find("Access-Control-Allow-Origin: http://app\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Access-Control-Allow-Methods: GET, POST, DELETE\r\n"), std::string::npos) << out;

  out = Curl("-X OPTIONS -H 'Origin: http://other' '" + base_ + "/engines/v1/chat/completions'");
  // An origin that is not listed gets no CORS headers, and the inner mux answers 405 for the
  // unregistered method.
  EXPECT_NE(out.find("HTTP/1.1 405"), std::string::npos) << out;
  EXPECT_EQ(out.find("Access-Control-"), std::string::npos) << out;
}

}  // namespace
}  // namespace routing
