#pragma once
// What a handler sees of one request and how it answers. Handlers are plain
// functions of (ResponseWriter, Request) so they are tested without sockets.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/http/header.h"
#include "pkg/io/io.h"

namespace http {

// Status codes the service uses by name.
enum Status : int {
  StatusOK = 200,
  StatusCreated = 201,
  StatusAccepted = 202,
  StatusNoContent = 204,
  StatusPartialContent = 206,
  StatusMovedPermanently = 301,
  StatusFound = 302,
  StatusTemporaryRedirect = 307,
  StatusBadRequest = 400,
  StatusUnauthorized = 401,
  StatusForbidden = 403,
  StatusNotFound = 404,
  StatusMethodNotAllowed = 405,
  StatusConflict = 409,
  StatusRequestEntityTooLarge = 413,
  StatusUnsupportedMediaType = 415,
  StatusRequestedRangeNotSatisfiable = 416,
  StatusInternalServerError = 500,
  StatusBadGateway = 502,
  StatusServiceUnavailable = 503,
  StatusGatewayTimeout = 504,
  StatusInsufficientStorage = 507,
};

// The standard reason phrase ("Not Found"), "" for an unknown code.
std::string_view StatusText(int code);

struct Request {
  std::string method;      // "GET"
  std::string target;      // the request-target as received ("/a%2Fb?x=1")
  std::string path;        // decoded path ("/a/b")
  std::string raw_path;    // escaped path as received, without the query
  std::string raw_query;   // after "?", undecoded
  std::string proto = "HTTP/1.1";
  std::string host;        // the Host header
  std::string remote_addr;
  Header header;
  int64_t content_length = -1;  // -1: unknown (chunked)
  // Never null; reading it drives the connection. Handlers need not close it.
  std::shared_ptr<io::ReadCloser> body;
  // Ends when the client goes away, the handler returns or the server closes.
  ctx::Context context = ctx::Context::Background();

  // Filled by the router.
  std::string pattern;
  std::map<std::string, std::string> path_values;

  // A wildcard's value by name; "" when absent.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string_view name, std::string value) { path_values[std::string(name)] = std::move(value); }
  // The first decoded value of a query parameter; "" when absent.
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Changes after the first Write or WriteHeader are ignored.
  virtual Header& Headers() = 0;
  // Sends the status line and headers; later calls are ignored.
  virtual void WriteHeader(int code) = 0;
  // Sends body bytes, writing status 200 first when no status was written.
  virtual errors::Result<size_t> Write(std::string_view data) = 0;
  // Pushes what was written so far to the client (one chunk per flush).
  virtual errors::Status Flush() = 0;
  // Whether a status has been written.
  virtual bool WroteHeader() const = 0;
};

// A ResponseWriter as an io::Writer, for code that writes streams.
class ResponseBodyWriter final : public io::Writer {
 public:
  explicit ResponseBodyWriter(ResponseWriter& w) : w_(w) {}
  errors::Result<size_t> Write(std::string_view data) override { return w_.Write(data); }

 private:
  ResponseWriter& w_;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

using HandlerFunc = std::function<void(ResponseWriter&, Request&)>;

// Wraps a function as a Handler.
std::shared_ptr<Handler> MakeHandler(HandlerFunc fn);

// Plain-text error reply: message and a line feed, "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff".
void Error(ResponseWriter& w, std::string_view message, int code);

// The sentinel a limited body reports once its limit is passed.
extern const errors::Error ErrBodyTooLarge;  // "http: request body too large"

// Caps r.body at limit bytes: a longer body fails with ErrBodyTooLarge and the
// connection is closed after the reply.
void LimitBody(Request& r, int64_t limit);

}  // namespace http
