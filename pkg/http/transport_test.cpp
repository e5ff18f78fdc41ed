/*
 * Checks the transport against local servers whose handlers write raw response bytes, so a test
 * can choose exact framing, stalls and cut connections. A test builds a request, passes it to
 * RoundTrip, then reads and closes the returned body, because only a body read to its end frees
 * the connection for the next request. Tests of reuse keep one transport and compare the server's
 * connection count. Handlers share state with the test through captured references, so that state
 * is declared before the server and outlives it. The proxy tests check the selection rules alone
 * first, then send one request through a fake proxy.
 */
#include "pkg/http/transport.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "pkg/context/wait.h"
#include "pkg/http/proxy.h"
#include "tests/support/testserver.h"
#include "tests/support/testutil.h"

namespace http {
namespace {

using testsupport::Head;
using testsupport::ServerRequest;
using testsupport::Sink;
using testsupport::TestServer;

// ASSERT macros only work in functions returning void, so a failed start is recorded with EXPECT
// and handed back as null.
std::unique_ptr<TestServer> MustStart(testsupport::ServerHandler h, testsupport::ServerOptions o = {}) {
  auto s = TestServer::Start(std::move(h), std::move(o));
  EXPECT_TRUE(s) << (s ? "" : s.error().Message());
  return s ? std::move(*s) : nullptr;
}

// A request that cannot be built is recorded as a failure and replaced by a default one, so the
// caller still carries on to its own checks.
ClientRequest Req(const std::string& url, std::string method = "GET", ctx::Context c = ctx::Context::Background()) {
  auto r = NewRequest(c, method, url);
  EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  return r ? *r : ClientRequest{};
}

// Drains before closing: closing first would drop the connection and change the connection counts.
// A read error also returns an empty string, but the test is already marked failed by then.
std::string ReadBody(Response& r) {
  auto s = io::ReadAll(*r.body);
  EXPECT_TRUE(s) << (s ? "" : s.error().Message());
  EXPECT_TRUE(r.body->Close());
  return s ? *s : "";
}

TEST(Transport, GetReusesTheConnection) {
  auto srv = MustStart([](const ServerRequest& r, Sink& w) {
    std::string body = "hello " + r.target + " " + r.header.Get("Host");
    w.Write(Head(200, {{"X-Test", "yes"}}, static_cast<int64_t>(body.size())) + body);
  });
  auto t = NewTransport();
  // These three requests and the one after the loop must share one connection, which works only
  // because each body is drained before the next RoundTrip.
  for (int i = 0; i < 3; ++i) {
    auto req = Req(srv->URL("/a/b?x=1"));
    auto r = t->RoundTrip(req);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status_code, 200);
    EXPECT_EQ(r->status, "OK");
    EXPECT_EQ(r->header.Get("x-test"), "yes");
    // ReadBody does two jobs here: it supplies the real size to compare with the header and leaves
    // the connection reusable.
    EXPECT_EQ(r->content_length, static_cast<int64_t>(ReadBody(*r).size()));
    EXPECT_EQ(r->request.url.buffer(), req.url.buffer());
  }
  auto req = Req(srv->URL("/z"));
  auto r = t->RoundTrip(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(ReadBody(*r), "hello /z 127.0.0.1:" + std::to_string(srv->port()));
  EXPECT_EQ(srv->connections(), 1);
}

TEST(Transport, BodyFramings) {
  auto srv = MustStart([](const ServerRequest& r, Sink& w) {
    if (r.target == "/chunked") {
      // A length of -1 gives a head without Content-Length. The chunks carry 5 bytes, "hello", and
      // 6 bytes, " world" with its leading space; the 0 chunk ends the body.
      w.Write(Head(200, {{"Transfer-Encoding", "chunked"}}, -1) + "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
    } else if (r.target == "/close") {
      // With neither a length nor chunks, the body lasts until the connection ends, so the Cut
      // below is what completes it.
      w.Write(Head(200, {{"Connection", "close"}}, -1) + "until the end");
      w.Cut();
    } else if (r.target == "/empty") {
      // A 204 cannot have a body, so the client must report length 0 here, not the -1 it reports
      // for an unknown length.
      w.Write(Head(204, {}, -1));
    } else {
      w.Write(Head(200, {}, 3) + "abc");
    }
  });
  auto t = NewTransport();
  struct Case {
    std::string path, body;
    int64_t length;
  };
  for (const Case& c : {Case{"/chunked", "hello world", -1}, Case{"/close", "until the end", -1},
                        Case{"/empty", "", 0}, Case{"/plain", "abc", 3}}) {
    auto req = Req(srv->URL(c.path));
    auto r = t->RoundTrip(req);
    ASSERT_TRUE(r) << c.path << ": " << r.error().Message();
    EXPECT_EQ(r->content_length, c.length) << c.path;
    EXPECT_EQ(ReadBody(*r), c.body) << c.path;
  }
  // The handler writes "abc" whatever the method. For a HEAD the client must still report the
  // header's 3 and yet present an empty body.
  auto head = Req(srv->URL("/plain"), "HEAD");
  auto r = t->RoundTrip(head);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->content_length, 3);
  EXPECT_EQ(ReadBody(*r), "");
}

TEST(Transport, RequestBodies) {
  auto srv = MustStart([](const ServerRequest& r, Sink& w) {
    // The echo exposes the framing the client chose: a 7-byte POST comes back as "POST
    // 7||payload", with nothing between the bars because no Transfer-Encoding was sent.
    std::string echo = r.method + " " + r.header.Get("Content-Length") + "|" + r.header.Get("Transfer-Encoding") +
                       "|" + r.body;
    w.Write(Head(200, {}, static_cast<int64_t>(echo.size())) + echo);
  });
  auto t = NewTransport();
  std::string big(300000, 'q');
  struct Case {
    std::string method;
    std::shared_ptr<io::Reader> body;
    int64_t length;
    std::string want;
  };
  // Length -1 means unknown and must switch to chunked without a Content-Length; a known length
  // must do the opposite. A POST without a body still has to announce 0.
  const Case cases[] = {
      {"POST", std::make_shared<io::StringReader>("payload"), 7, "POST 7||payload"},
      {"PUT", std::make_shared<io::StringReader>(big), -1, "PUT |chunked|" + big},
      {"POST", nullptr, 0, "POST 0||"},
      {"PATCH", std::make_shared<io::StringReader>(big), static_cast<int64_t>(big.size()),
       "PATCH " + std::to_string(big.size()) + "||" + big},
  };
  for (const auto& c : cases) {
    auto req = NewRequest(ctx::Context::Background(), c.method, srv->URL("/up"), c.body, c.length);
    ASSERT_TRUE(req);
    auto r = t->RoundTrip(*req);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(ReadBody(*r), c.want) << c.method << " " << c.length;
  }
  // A body shorter than announced is an error, not a truncated upload.
  auto req = NewRequest(ctx::Context::Background(), "PUT", srv->URL("/up"),
                        std::make_shared<io::StringReader>("abc"), 10);
  // The reader ends after 3 of the 10 announced bytes, so the error comes from RoundTrip itself
  // and not from a later read of the response.
  auto r = t->RoundTrip(*req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "http: ContentLength=10 with Body length 3");
}

TEST(Transport, OnlyAResponseReadToItsEndGivesItsConnectionBack) {
  const std::string big(100000, 'b');
  auto srv = MustStart([&](const ServerRequest& r, Sink& w) {
    if (r.target == "/big") {
      w.Write(Head(200, {}, static_cast<int64_t>(big.size())) + (r.method == "HEAD" ? "" : big));
    } else {
      // The word is split into "smal" and "l", and the body ends only at the 0 chunk. That chunk
      // must be consumed too, or its bytes would be left in front of the next response on the same
      // connection.
      w.Write(Head(200, {{"Transfer-Encoding", "chunked"}}, -1) + "4\r\nsmal\r\n1\r\nl\r\n0\r\n\r\n");
    }
  });
  auto t = NewTransport();
  struct Step {
    std::string method, path;
    size_t read;       // bytes the caller reads before closing; npos: all
    std::string want;  // what those bytes are
    int connections;   // the server's count after the step
  };
  // The order matters, since the steps share one transport and the counts are cumulative. Step two
  // reads 10 of 100000 bytes and closes, so step three has to dial connection 2, which then serves
  // all the remaining steps.
  const Step steps[] = {
      {"GET", "/small", std::string::npos, "small", 1},
      {"GET", "/big", 10, big.substr(0, 10), 1},  // closed early: that connection is dropped
      {"GET", "/small", std::string::npos, "small", 2},
      // A HEAD's Content-Length announces no body on the wire.
      {"HEAD", "/big", std::string::npos, "", 2},
      {"GET", "/small", std::string::npos, "small", 2},
      {"GET", "/big", std::string::npos, big, 2},
      {"GET", "/small", std::string::npos, "small", 2},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.method + " " + st.path);
    auto req = Req(srv->URL(st.path), st.method);
    auto r = t->RoundTrip(req);
    ASSERT_TRUE(r) << r.error().Message();
    std::string got;
    if (st.read == std::string::npos) {
      got = ReadBody(*r);
    } else {
      std::vector<char> buf(st.read);
      // A Read may return less than asked for, so the loop goes on, shrinking the span to what is
      // left so that exactly st.read bytes are taken.
      while (got.size() < st.read) {
        auto n = r->body->Read(std::span<char>(buf.data(), st.read - got.size()));
        ASSERT_TRUE(n);
        got.append(buf.data(), *n);
      }
      EXPECT_TRUE(r->body->Close());
      // Reading after Close fails and never touches the dropped connection.
      auto after = r->body->Read(buf);
      ASSERT_FALSE(after);
      EXPECT_TRUE(errors::Is(after.error(), io::ErrClosed));
    }
    EXPECT_EQ(got, st.want);
    EXPECT_EQ(srv->connections(), st.connections);
  }
}

TEST(Transport, AnEndlessChunkHeaderFailsTheReadInsteadOfGrowing) {
  // Atomic because the handler adds to it while the test reads it without waiting for the handler
  // to finish.
  std::atomic<int64_t> sent = 0;
  auto srv = MustStart([&](const ServerRequest&, Sink& w) {
    // The "5;" opens a chunk-size line with an extension, and no line end ever follows, so the
    // client never gets to the chunk's data.
    if (!w.Write(Head(200, {{"Transfer-Encoding", "chunked"}}, -1) + "5;")) return;
    // Up to 4096 of these 64 KiB blocks, 256 MiB in all, are sent unless a write fails first.
    const std::string block(64 * 1024, 'e');
    while (sent < (int64_t{256} << 20) && w.Write(block)) sent += static_cast<int64_t>(block.size());
    w.Cut();
  });
  auto req = Req(srv->URL("/"));
  // The caller's only reference to the transport ends with this statement, so the body must stay
  // readable without it.
  auto r = NewTransport()->RoundTrip(req);
  ASSERT_TRUE(r) << r.error().Message();
  auto all = io::ReadAll(*r->body);
  ASSERT_FALSE(all);
  (void)r->body->Close();
  // The count includes bytes that were sent but still sit in socket buffers, so the bound is
  // loose: a quarter of what the server is willing to send.
  EXPECT_LT(sent.load(), int64_t{64} << 20);
}

TEST(Transport, DeadlineWhileWaitingForHeaders) {
  ctx::Event release;
  auto srv = MustStart([&](const ServerRequest&, Sink& w) {
    // The wait has its own 10 second limit, so a test that fails before firing the event does not
    // leave the handler blocked for good.
    release.Wait(ctx::WithTimeout(ctx::Context::Background(), std::chrono::seconds(10)).first);
    w.Write(Head(200, {}, 0));
  });
  auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), std::chrono::milliseconds(200));
  auto req = Req(srv->URL("/slow"), "GET", c);
  auto start = std::chrono::steady_clock::now();
  auto r = NewTransport()->RoundTrip(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ctx::ErrDeadlineExceeded)) << r.error().Message();
  // The bound lies between the 200 ms deadline and the handler's 10 seconds, so passing shows that
  // the deadline ended the wait and not the server's answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  release.Fire();
}

TEST(Transport, CancelAbortsABlockedBodyRead) {
  ctx::Event release;
  auto srv = MustStart([&](const ServerRequest&, Sink& w) {
    // Announces 100 bytes and sends 5, so the first Read returns "first" and the second has
    // nothing to return and blocks.
    w.Write(Head(200, {}, 100) + "first");
    release.Wait(ctx::WithTimeout(ctx::Context::Background(), std::chrono::seconds(10)).first);
  });
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  auto req = Req(srv->URL("/stall"), "GET", c);
  auto r = NewTransport()->RoundTrip(req);
  ASSERT_TRUE(r) << r.error().Message();
  std::vector<char> buf(100);
  auto n = r->body->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.data(), *n), "first");
  std::thread canceller([&, cancel = cancel] {
    // Gives the main thread time to enter the second Read, so that the cancel hits a call that is
    // already blocked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  auto blocked = r->body->Read(buf);
  // Join before asserting: a failed ASSERT returns from the test, and destroying a thread that is
  // still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(blocked);
  // The read must report the context's own error, not the socket error that results from shutting
  // the connection down.
  EXPECT_TRUE(errors::Is(blocked.error(), ctx::ErrCanceled)) << blocked.error().Message();
  EXPECT_TRUE(r->body->Close());
  release.Fire();
}

TEST(Transport, CloseFromAnotherThreadEndsABlockedRead) {
  ctx::Event release;
  auto srv = MustStart([&](const ServerRequest&, Sink& w) {
    w.Write(Head(200, {}, 100) + "x");
    release.Wait(ctx::WithTimeout(ctx::Context::Background(), std::chrono::seconds(10)).first);
  });
  auto req = Req(srv->URL("/stall"));
  auto r = NewTransport()->RoundTrip(req);
  ASSERT_TRUE(r);
  std::vector<char> buf(100);
  // Takes the single byte that was sent; with 99 still owed, the next Read blocks until the other
  // thread closes the body.
  ASSERT_TRUE(r->body->Read(buf));
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(r->body->Close());
  });
  auto blocked = r->body->Read(buf);
  closer.join();
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(errors::Is(blocked.error(), io::ErrClosed)) << blocked.error().Message();
  auto after = r->body->Read(buf);  // and stays closed: never a clean end
  ASSERT_FALSE(after);
  EXPECT_TRUE(errors::Is(after.error(), io::ErrClosed));
  release.Fire();
}

TEST(Transport, ShortBodyIsAnUnexpectedEnd) {
  auto srv = MustStart([](const ServerRequest&, Sink& w) {
    // Only 10 of the 1000 announced bytes arrive. Unlike a body without a length, this one may not
    // treat the end of the connection as its own end.
    w.Write(Head(200, {}, 1000) + std::string(10, 'z'));
    w.Cut();
  });
  auto req = Req(srv->URL("/"));
  auto r = NewTransport()->RoundTrip(req);
  ASSERT_TRUE(r);
  auto all = io::ReadAll(*r->body);
  ASSERT_FALSE(all);
  EXPECT_TRUE(errors::Is(all.error(), io::ErrUnexpectedEOF)) << all.error().Message();
}

TEST(Transport, ServerClosingAnIdleConnectionIsNotAFailure) {
  auto srv = MustStart([](const ServerRequest&, Sink& w) {
    w.Write(Head(200, {}, 2) + "ok");
    w.Cut();  // keep-alive was offered, then the connection goes away
  });
  auto t = NewTransport();
  for (int i = 0; i < 3; ++i) {
    auto req = Req(srv->URL("/"));
    auto r = t->RoundTrip(req);
    ASSERT_TRUE(r) << i << ": " << r.error().Message();
    EXPECT_EQ(ReadBody(*r), "ok");
    // Lets the server's close reach the client, so the next request meets an idle connection that
    // is already dead and has to succeed all the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST(Transport, ConnectErrors) {
  // A port nobody listens on: bind one, note it, close it.
  int port;
  {
    auto srv = MustStart([](const ServerRequest&, Sink&) {});
    port = srv->port();
  }
  auto req = Req("http://127.0.0.1:" + std::to_string(port) + "/");
  auto r = NewTransport()->RoundTrip(req);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("dial tcp 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << r.error().Message();
  // An unsupported scheme and an unparsable URL are refused while the request is built, before a
  // transport is involved.
  EXPECT_FALSE(NewRequest(ctx::Context::Background(), "GET", "ftp://x/"));
  EXPECT_FALSE(NewRequest(ctx::Context::Background(), "GET", "not a url"));
}

TEST(Transport, DeadlineAbortsABlockedConnect) {
  // A listener that never accepts, its queue filled: further connects hang
  // in SYN-SENT until something aborts them.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0, so the kernel picks a free one; getsockname below writes it back into a,
  // where the fillers and the request URL take it from.
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(lfd, 0), 0);
  socklen_t len = sizeof(a);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 8; ++i) {
    // Nonblocking, so that connect returns at once even when the queue is full; a blocking filler
    // would hang here itself.
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    fillers.push_back(f);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), std::chrono::milliseconds(300));
  auto req = Req("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/", "GET", c);
  auto start = std::chrono::steady_clock::now();
  auto r = NewTransport()->RoundTrip(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ctx::ErrDeadlineExceeded)) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  for (int f : fillers) ::close(f);
  ::close(lfd);
}

TEST(Transport, UnixSocketDialsThePathWhateverTheHost) {
  testutil::TempDir dir;
  testsupport::ServerOptions o;
  o.unix_path = dir / "runner.sock";
  auto srv = MustStart(
      [](const ServerRequest& r, Sink& w) {
        std::string body = r.header.Get("Host") + " " + r.target;
        w.Write(Head(200, {}, static_cast<int64_t>(body.size())) + body);
      },
      o);
  auto t = NewUnixSocketTransport(o.unix_path);
  for (int i = 0; i < 2; ++i) {
    // The .invalid domain is reserved and does not resolve, so a reply shows that the name was
    // never looked up, while the echoed Host shows that it was still sent.
    auto req = Req("http://runner.invalid/v1/models");
    auto r = t->RoundTrip(req);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(ReadBody(*r), "runner.invalid /v1/models");
  }
  EXPECT_EQ(srv->connections(), 1);
  srv.reset();
}

using testutil::ScopedEnv;

TEST(Transport, TLSVerifiesPeerAndHostName) {
  auto ca = testsupport::TestCA::Make({"localhost"});
  ASSERT_TRUE(ca) << ca.error().Message();
  // Made for the same host name, so in the second scope the signer is the only thing that differs.
  auto other = testsupport::TestCA::Make({"localhost"});
  ASSERT_TRUE(other) << other.error().Message();
  testsupport::ServerOptions o;
  o.cert_file = ca->server_cert;
  o.key_file = ca->server_key;
  auto srv = MustStart(
      [](const ServerRequest&, Sink& w) { w.Write(Head(200, {}, 6) + "secret"); }, o);
  const std::string good = "https://localhost:" + std::to_string(srv->port()) + "/";
  {
    // The variable is read at a transport's first TLS connection, so it is set before the request,
    // and each scope needs a new transport.
    ScopedEnv env("SSL_CERT_FILE", ca->ca_cert);
    auto t = NewTransport();
    auto req = Req(good);
    auto r = t->RoundTrip(req);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(ReadBody(*r), "secret");
    // The certificate names localhost, not the address.
    auto wrong = Req(srv->URL("/"));
    // The pooled localhost connection must not be used for the address: a reused one would skip
    // the handshake that has to fail here.
    auto bad = t->RoundTrip(wrong);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().Message().find("tls: handshake"), std::string::npos) << bad.error().Message();
  }
  {
    ScopedEnv env("SSL_CERT_FILE", other->ca_cert);  // a CA that did not sign it
    auto req = Req(good);
    auto bad = NewTransport()->RoundTrip(req);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().Message().find("certificate"), std::string::npos) << bad.error().Message();
  }
}

TEST(Proxy, ConfigTable) {
  ProxyConfig c;
  c.http_proxy = "proxy.corp:3128";
  c.https_proxy = "http://user:pw@secure.corp:8080";
  // Mixes the accepted forms: a domain with its subdomains, subdomains only, a CIDR range, an
  // address, a host bound to one port and a bracketed IPv6 address, some with spaces to trim.
  c.no_proxy = "internal.example, .svc.local,10.0.0.0/8, 192.168.1.5, example.org:8443, [2001:db8::1]";
  struct Case {
    std::string url, want;  // "" → direct
  };
  const Case cases[] = {
      {"http://registry.example.com/v2/", "http://proxy.corp:3128"},
      {"https://registry.example.com/v2/", "http://user:pw@secure.corp:8080"},
      {"http://localhost:8080/", ""},
      {"http://127.0.0.1/", ""},
      {"http://127.9.9.9/", ""},
      {"http://[::1]:80/", ""},
      {"http://internal.example/", ""},
      {"http://a.internal.example/", ""},
      {"http://notinternal.example/", "http://proxy.corp:3128"},
      {"http://x.svc.local/", ""},
      {"http://svc.local/", "http://proxy.corp:3128"},  // leading dot: subdomains only
      {"http://10.1.2.3/", ""},
      {"http://11.1.2.3/", "http://proxy.corp:3128"},
      {"http://192.168.1.5/", ""},
      {"https://example.org:8443/", ""},
      {"https://example.org/", "http://user:pw@secure.corp:8080"},  // other port
      {"http://[2001:db8::1]/", ""},
      {"http://INTERNAL.EXAMPLE/", ""},
  };
  for (const auto& cs : cases) {
    auto u = boost::urls::url(cs.url);
    auto p = c.ProxyFor(u);
    ASSERT_TRUE(p) << cs.url;
    EXPECT_EQ(*p ? std::string((*p)->buffer()) : std::string(), cs.want) << cs.url;
  }
  ProxyConfig all;
  all.http_proxy = "http://p:1";
  all.no_proxy = "*";
  // The dereference reaches the optional inside the result: the lookup succeeded and chose no
  // proxy.
  EXPECT_FALSE(*all.ProxyFor(boost::urls::url("http://anything/")));
  ProxyConfig socks;
  socks.http_proxy = "socks5://p:1080";
  // Without a dereference this tests the result itself: an unsupported proxy scheme is an error,
  // not a silent direct connection.
  EXPECT_FALSE(socks.ProxyFor(boost::urls::url("http://anything/")));
  ProxyConfig none;
  EXPECT_FALSE(*none.ProxyFor(boost::urls::url("http://anything/")));
}

TEST(Proxy, FromEnvironmentPrefersUpperCase) {
  // Both spellings are set to different values, so the result shows which one wins.
  ScopedEnv a("HTTP_PROXY", "http://upper:1");
  ScopedEnv b("http_proxy", "http://lower:2");
  ScopedEnv c("https_proxy", "http://lower:3");
  ScopedEnv d("HTTPS_PROXY", "");
  ScopedEnv e("NO_PROXY", "");
  ScopedEnv f("no_proxy", "skip.me");
  auto cfg = ProxyConfig::FromEnvironment();
  EXPECT_EQ(cfg.http_proxy, "http://upper:1");
  EXPECT_EQ(cfg.https_proxy, "http://lower:3");
  EXPECT_EQ(cfg.no_proxy, "skip.me");
}

TEST(Proxy, PlainRequestsGoThroughTheProxyInAbsoluteForm) {
  auto proxy = MustStart([](const ServerRequest& r, Sink& w) {
    std::string body = "via proxy: " + r.target + " auth=" + r.header.Get("Proxy-Authorization");
    w.Write(Head(200, {}, static_cast<int64_t>(body.size())) + body);
  });
  TransportOptions o;
  std::string proxy_url = "http://u:p@127.0.0.1:" + std::to_string(proxy->port());
  o.proxy = [&](const boost::urls::url_view_base&) -> errors::Result<std::optional<boost::urls::url>> {
    return boost::urls::url(proxy_url);
  };
  // This host does not resolve either, so the answer can only come through the proxy, whose
  // handler echoes the full URL it received as the target.
  auto req = Req("http://registry.invalid:5000/v2/?n=1");
  auto r = NewTransport(o)->RoundTrip(req);
  ASSERT_TRUE(r) << r.error().Message();
  // The user and password come from the proxy's URL: "u:p" in base64 is "dTpw".
  EXPECT_EQ(ReadBody(*r), "via proxy: http://registry.invalid:5000/v2/?n=1 auth=Basic dTpw");
}

}  // namespace
}  // namespace http
