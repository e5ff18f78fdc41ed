/*
 * Turns status codes into reason phrases, looks up request parameters, writes plain-text error
 * replies and caps request bodies. Query lookups share one walker that decodes the raw query anew
 * on each call and stops at the first match, so nothing is cached in the Request. A body cap is a
 * wrapper put in place of r.body: it counts down the bytes that may still pass, stays failed once
 * a read goes beyond them, and passes a notice down to the body it wraps. Bytes read before the
 * cap is set are not counted.
 */
#include "pkg/http/server_types.h"

#include <algorithm>

#include "pkg/http/server.h"

namespace http {

const errors::Error ErrBodyTooLarge = errors::New("http: request body too large");

// The views refer to string literals, so they stay valid for the life of the program.
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string Request::PathValue(std::string_view name) const {
  auto it = path_values.find(std::string(name));
  return it == path_values.end() ? std::string() : it->second;
}

namespace {

// Calls fn(key, value) for each well-formed pair of the raw query, in order.
// Pairs with a bad escape or a ';' are skipped, as form decoding does.
template <class Fn>
void ForEachQueryPair(std::string_view raw, Fn fn) {
  // Takes one pair off the front per round: "a=1&&b=2" gives "a=1", an empty pair that is skipped,
  // then "b=2".
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    // npos + 1 wraps to 0, so without the check the last pair would stay in raw and the loop would
    // not end.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Only the first '=' splits: "c=x=y" gives "c" and "x=y". "flag" has none, so the whole pair
    // is the key and the value is empty.
    size_t eq = pair.find('=');
    auto key = detail::Unescape(pair.substr(0, eq), true);
    auto value = detail::Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    if (fn(*key, *value)) return;
  }
}

}  // namespace

std::string Request::Query(std::string_view name) const {
  std::string out;
  ForEachQueryPair(raw_query, [&](const std::string& k, std::string& v) {
    if (k != name) return false;
    out = std::move(v);
    return true;
  });
  return out;
}

bool Request::HasQuery(std::string_view name) const {
  bool found = false;
  // The assignment doubles as the stop signal. A name with an empty value counts as present, which
  // Query alone cannot show.
  ForEachQueryPair(raw_query, [&](const std::string& k, const std::string&) { return found = (k == name); });
  return found;
}

namespace {

class FuncHandler final : public Handler {
 public:
  explicit FuncHandler(HandlerFunc fn) : fn_(std::move(fn)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override { fn_(w, r); }

 private:
  HandlerFunc fn_;
};

// Fails reads past the limit and tells the server to close the connection.
class LimitedBody final : public io::ReadCloser, public detail::BodyLimitNotifier {
 public:
  LimitedBody(std::shared_ptr<io::ReadCloser> inner, int64_t limit) : inner_(std::move(inner)), left_(limit) {}

  errors::Result<size_t> Read(std::span<char> buf) override {
    // Once set, the error answers each later read and the wrapped body is not read again.
    if (err_) return errors::Fail(err_);
    if (buf.empty()) return size_t{0};
    // One byte more than is left tells "ends at the limit" from "goes past it".
    if (static_cast<int64_t>(buf.size()) - 1 > left_) buf = buf.first(static_cast<size_t>(left_) + 1);
    // With 10 left and a buffer of 4096, at most 11 bytes are asked for: 10 or fewer pass, 11
    // prove the body too long.
    auto n = inner_->Read(buf);
    if (!n) {
      err_ = n.error();
      return n;
    }
    if (static_cast<int64_t>(*n) <= left_) {
      left_ -= static_cast<int64_t>(*n);
      return n;
    }
    // Bytes within the limit are still delivered: with 10 left and 11 read, this call returns 10
    // and the next one fails. With none left it fails at once.
    size_t allowed = static_cast<size_t>(left_);
    left_ = 0;
    err_ = ErrBodyTooLarge;
    NoteBodyTooLarge();
    if (allowed > 0) return allowed;
    return errors::Fail(err_);
  }

  errors::Status Close() override { return inner_->Close(); }

  // Passes the notice inward, so it gets through stacked limits; a body that is not a notifier
  // ends it there.
  void NoteBodyTooLarge() override {
    if (auto* n = dynamic_cast<detail::BodyLimitNotifier*>(inner_.get())) n->NoteBodyTooLarge();
  }

 private:
  std::shared_ptr<io::ReadCloser> inner_;
  // Bytes that may still pass. It does not go negative, since LimitBody clamps the limit and a
  // read subtracts at most what is left.
  int64_t left_;
  errors::Error err_;
};

}  // namespace

std::shared_ptr<Handler> MakeHandler(HandlerFunc fn) { return std::make_shared<FuncHandler>(std::move(fn)); }

void Error(ResponseWriter& w, std::string_view message, int code) {
  Header& h = w.Headers();
  // A length set for an earlier body would not fit this one. Headers are settled before
  // WriteHeader because later changes are ignored.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(message);
  body.push_back('\n');
  (void)w.Write(body);
}

void LimitBody(Request& r, int64_t limit) {
  if (!r.body) r.body = std::make_shared<io::StringReader>("");
  // A negative limit counts as 0, so the first body byte is already too much. Wrapping a body that
  // is already limited keeps both limits in force.
  r.body = std::make_shared<LimitedBody>(std::move(r.body), std::max<int64_t>(limit, 0));
}

}  // namespace http
