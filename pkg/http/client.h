#pragma once
// The outbound side of HTTP: one request, its response, the Transport that
// sends a request (one round trip, no redirect) and the Client that follows
// redirects above a transport. Every outbound request of the service goes
// through these types.

#include <boost/url/url.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/http/header.h"
#include "pkg/io/io.h"

namespace http {

struct ClientRequest {
  std::string method = "GET";
  boost::urls::url url;
  Header header;
  // Null for no body. Read once, from the start, by the transport.
  std::shared_ptr<io::Reader> body;
  // Bytes in body; -1 when unknown (the body is then sent chunked).
  int64_t content_length = 0;
  // Bounds connect, headers and the body read; its end aborts blocked I/O.
  ctx::Context context = ctx::Context::Background();
};

// A request for an absolute http or https URL; fails on a URL
// that does not parse or has no host.
errors::Result<ClientRequest> NewRequest(const ctx::Context& c, std::string_view method, std::string_view url,
                                         std::shared_ptr<io::Reader> body = nullptr, int64_t content_length = 0);

struct Response {
  int status_code = 0;
  std::string status;  // reason phrase as the server sent it ("OK")
  Header header;
  int64_t content_length = -1;  // -1: unknown
  // Never null; the caller reads it and closes it exactly once. Closing
  // before the end drops the connection instead of reusing it.
  std::shared_ptr<io::ReadCloser> body;
  // Set by a transport that decoded a compressed body itself; the default
  // transport never does.
  bool uncompressed = false;
  // The request this response answers (after redirects, the last hop's).
  ClientRequest request;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one request and returns the response once its headers are in;
  // follows no redirect. An error means no response arrived.
  virtual errors::Result<Response> RoundTrip(ClientRequest& req) = 0;
};

// Follows redirects (301, 302, 303, 307, 308), one round trip per hop, at
// most kMaxRedirects hops; "Authorization" is dropped when a hop changes host.
class Client {
 public:
  static constexpr int kMaxRedirects = 10;

  // A null transport means DefaultTransport().
  explicit Client(std::shared_ptr<Transport> transport = nullptr);

  // The final response; errors name the method and URL ("Get \"http://…\": …").
  // A 307/308 for a request with a body is returned as it is, since the body
  // cannot be sent twice.
  errors::Result<Response> Do(ClientRequest& req);

  const std::shared_ptr<Transport>& transport() const { return transport_; }

 private:
  std::shared_ptr<Transport> transport_;
};

// A body with nothing in it (for responses without one).
std::shared_ptr<io::ReadCloser> EmptyBody();

}  // namespace http
