#pragma once
// Errors as values. An Error is a cheap, immutable handle to a chain of
// causes: each layer adds a short context ("writing blob: ...") and keeps the
// cause matchable, so callers test conditions with Is (sentinels) and As
// (error types) instead of comparing texts.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace errors {

class Error;

// The node behind an Error. Error types of other packages derive from it.
class Base {
 public:
  virtual ~Base() = default;
  virtual std::string Message() const = 0;
  // Causes that Is and As look through; empty for a leaf.
  virtual std::vector<Error> Unwrap() const;
  // Lets a type compare equal to a sentinel of its condition (a registry
  // error matching its not-found sentinel). Identity is checked by Is itself.
  virtual bool Is(const Error& target) const;
};

class Error {
 public:
  // An empty handle: no error. Only useful as a placeholder.
  Error() = default;
  explicit Error(std::shared_ptr<const Base> node) : node_(std::move(node)) {}

  explicit operator bool() const { return node_ != nullptr; }
  std::string Message() const { return node_ ? node_->Message() : std::string("<nil>"); }
  const Base* Node() const { return node_.get(); }
  // Same node: the identity a sentinel is compared by.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  std::shared_ptr<const Base> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// A new error with a fixed text; used for sentinels and leaf errors.
Error New(std::string message);

// "context: cause", keeping cause matchable.
Error Wrap(Error cause, std::string_view context);

// An error whose text was already formatted and whose causes are kept for
// matching (what Errorf's "%w" builds). Causes may be empty.
Error WithCauses(std::string message, std::vector<Error> causes);

// Several errors as one; the text is the non-empty members' texts joined by
// newlines. Empty handles are dropped; none left gives an empty handle.
Error Join(std::vector<Error> errs);

// True when err or any cause in its tree is target or says it matches target.
bool Is(const Error& err, const Error& target);

// The first node of type T in err's tree (depth first), or nullptr.
template <class T>
const T* As(const Error& err);

// Builds an Error of a derived type: errors::Make<ErrGGUFParse>(cause).
template <class T, class... Args>
Error Make(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// Shorthand for returning a failed expected.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

namespace detail {
const Base* FindNode(const Error& err, bool (*match)(const Base*));
}

template <class T>
const T* As(const Error& err) {
  const Base* found = detail::FindNode(err, [](const Base* n) { return dynamic_cast<const T*>(n) != nullptr; });
  return dynamic_cast<const T*>(found);
}

}  // namespace errors
