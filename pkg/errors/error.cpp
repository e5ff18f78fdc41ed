/*
 * Implements the error tree: a Leaf holds text only, while Wrapped and Joined also hold the causes
 * they hand out through Unwrap. Is and FindNode walk that tree depth first, testing a node before
 * its causes. Message plays no part in matching, so a text can mention a cause that cannot be
 * matched.
 */
#include "pkg/errors/error.h"

#include <utility>

namespace errors {

std::vector<Error> Base::Unwrap() const { return {}; }
bool Base::Is(const Error&) const { return false; }

namespace {

class Leaf final : public Base {
 public:
  explicit Leaf(std::string m) : msg_(std::move(m)) {}
  std::string Message() const override { return msg_; }

 private:
  std::string msg_;
};

class Wrapped final : public Base {
 public:
  Wrapped(std::string m, std::vector<Error> causes) : msg_(std::move(m)), causes_(std::move(causes)) {}
  std::string Message() const override { return msg_; }
  std::vector<Error> Unwrap() const override { return causes_; }

 private:
  std::string msg_;
  std::vector<Error> causes_;
};

class Joined final : public Base {
 public:
  explicit Joined(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Message() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i) out += '\n';
      out += errs_[i].Message();
    }
    return out;
  }
  std::vector<Error> Unwrap() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

}  // namespace

Error New(std::string message) { return Error(std::make_shared<const Leaf>(std::move(message))); }

Error Wrap(Error cause, std::string_view context) {
  std::string msg(context);
  msg += ": ";
  // Read before cause is moved below; an empty handle gives "context: <nil>" and no causes.
  msg += cause.Message();
  std::vector<Error> causes;
  if (cause) causes.push_back(std::move(cause));
  return Error(std::make_shared<const Wrapped>(std::move(msg), std::move(causes)));
}

Error WithCauses(std::string message, std::vector<Error> causes) {
  std::erase_if(causes, [](const Error& e) { return !e; });
  return Error(std::make_shared<const Wrapped>(std::move(message), std::move(causes)));
}

Error Join(std::vector<Error> errs) {
  std::erase_if(errs, [](const Error& e) { return !e; });
  if (errs.empty()) return Error();
  return Error(std::make_shared<const Joined>(std::move(errs)));
}

bool Is(const Error& err, const Error& target) {
  // Two empty handles match each other and an empty one matches nothing else; past this line both
  // nodes can be dereferenced.
  if (!err || !target) return !err && !target;
  if (err.SameAs(target) || err.Node()->Is(target)) return true;
  for (const Error& cause : err.Node()->Unwrap()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

namespace detail {
const Base* FindNode(const Error& err, bool (*match)(const Base*)) {
  if (!err) return nullptr;
  if (match(err.Node())) return err.Node();
  for (const Error& cause : err.Node()->Unwrap()) {
    // The loop walks a copy of the causes, yet n stays valid because Wrapped and Joined keep
    // handles to the same nodes; a type whose Unwrap made fresh nodes would leave it dangling.
    if (const Base* n = FindNode(cause, match)) return n;
  }
  return nullptr;
}
}  // namespace detail

}  // namespace errors
