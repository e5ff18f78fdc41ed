#pragma once
// The HTTP/1.1 server: one thread per connection reading requests, running
// the handler and writing the answer, with keep-alive. Request bodies are
// streamed from the socket as the handler reads them. Responses are buffered
// until the handler returns (sent with Content-Length) unless the handler
// flushes or writes more than a buffer's worth, which switches to chunked
// encoding, one chunk per Flush. No content sniffing: a response without a
// Content-Type header is sent without one.
//
// Each request's context ends when its handler returns, when the client goes
// away while the handler runs, and when the server is closed. Close shuts
// every connection down at once; blocked socket calls are woken by
// shutdown(2) from the context's callback, never by closing a descriptor that
// another thread uses.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/error.h"
#include "pkg/http/listener.h"
#include "pkg/http/server_types.h"

namespace http {

namespace server_detail {
class Conn;
}

extern const errors::Error ErrServerClosed;        // "http: Server closed"
extern const errors::Error ErrBodyNotAllowed;      // "http: request method or response status code does not allow body"
extern const errors::Error ErrContentLength;       // "http: wrote more than the declared Content-Length"
extern const errors::Error ErrBodyReadAfterClose;  // "http: invalid Read on closed Body"

class Server {
 public:
  // A server that answers every request with handler.
  static std::unique_ptr<Server> New(std::shared_ptr<Handler> handler);
  // Closes the server and waits for its connection threads. Serve must have
  // returned. Run from one of its own handlers, that handler's thread is left
  // to end by itself.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections on l until the server or l is closed; always returns
  // an error: ErrServerClosed after Close. l is closed on return.
  errors::Status Serve(std::shared_ptr<Listener> l);
  // Listens on TCP addr (":8080" is every local address) and serves; an
  // address that cannot be bound is returned as the error.
  errors::Status ListenAndServe(std::string_view addr);
  // Closes every listener and every connection at once and cancels every
  // request's context, then waits for the connection threads (except the
  // calling one). Safe from any thread; later calls do nothing.
  errors::Status Close();

 private:
  // The connection threads, shared with them: a thread whose handler drops
  // the server outlives it.
  struct Threads {
    std::mutex mu;
    uint64_t next_id = 0;
    std::map<uint64_t, std::thread> running;
    std::vector<std::thread> finished;  // ended threads, joined by the next accept or Close
  };

  explicit Server(std::shared_ptr<Handler> handler);
  void StartConn(AcceptedConn c);
  static void ConnEnded(Threads& threads, uint64_t id);
  void JoinFinished();

  std::shared_ptr<Handler> handler_;
  ctx::Context ctx_ = ctx::Context::Background();
  ctx::CancelFunc cancel_;

  std::mutex mu_;  // before threads_->mu
  bool closed_ = false;
  std::vector<std::shared_ptr<Listener>> listeners_;
  std::shared_ptr<Threads> threads_ = std::make_shared<Threads>();
};

namespace detail {

// Implemented by request bodies that can tell their connection that a body
// limit was passed, so it is closed after the reply.
class BodyLimitNotifier {
 public:
  virtual ~BodyLimitNotifier() = default;
  virtual void NoteBodyTooLarge() = 0;
};

// Percent-decodes s; nullopt for a malformed escape. plus_as_space for query text.
std::optional<std::string> Unescape(std::string_view s, bool plus_as_space);

}  // namespace detail

}  // namespace http
