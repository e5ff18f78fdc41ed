#include "cli/config/helpers/client/client.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "pkg/context/context.h"
#include "pkg/io/io.h"
#include "pkg/json/reader.h"
#include "pkg/strfmt/strfmt.h"

namespace config::helpers::client {

namespace {

std::string FormatDuration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// The message of a failed action: the protocol error the output names, else
// the run error, then the output itself.
errors::Error ActionError(std::string_view action, const ProgramOutput& res) {
  std::string_view trimmed = strfmt::TrimSpace(res.out);
  errors::Error cause = isValidCredsMessage(trimmed);
  if (!cause) cause = res.err;
  return strfmt::Errorf("error %s credentials - err: %w, out: `%s`", action, cause, trimmed);
}

}  // namespace

Shell::Shell(std::string program, std::vector<std::string> args, std::optional<std::vector<std::string>> env,
             std::chrono::milliseconds timeout)
    : cmd_(std::move(program), std::move(args)), timeout_(timeout) {
  cmd_.env = std::move(env);
  cmd_.stderr_inherit = true;
  cmd_.stdin_data = std::string();
  // At the bound the helper goes at once, together with what it started.
  cmd_.cancel_signal = SIGKILL;
  cmd_.new_process_group = true;
  // A helper that exits but leaves a child holding its output open.
  cmd_.wait_delay = std::min<std::chrono::milliseconds>(timeout, std::chrono::seconds(1));
}

void Shell::Input(std::string data) { cmd_.stdin_data = std::move(data); }

ProgramOutput Shell::Output() {
  io::StringWriter out;
  cmd_.stdout_writers = {&out};
  // The bound is kept by a watchdog of our own rather than a context
  // deadline, so the run never depends on the shared timer thread.
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&, cancel = cancel] {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, timeout_, [&] { return done; })) cancel();
  });
  ProgramOutput res;
  auto st = cmd_.Run(c);
  {
    std::lock_guard lk(mu);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  res.out = out.Take();
  if (cmd_.Cancelled()) {
    res.err = strfmt::Errorf("%q did not finish within %s and was killed", cmd_.program, FormatDuration(timeout_));
  } else if (!st) {
    res.err = st.error();
  }
  // A helper killed at the bound, or one that exited 0 while something it
  // started still held its output, may already have printed its answer: that
  // output holds a secret and must never reach an error text.
  if (cmd_.Cancelled() || (res.err && errors::Is(res.err, process::ErrWaitDelay))) res.out.clear();
  return res;
}

std::unique_ptr<Shell> createProgramCmdRedirectErr(std::string program, std::vector<std::string> args,
                                                   const std::map<std::string, std::string>* extra_env,
                                                   std::chrono::milliseconds timeout) {
  std::optional<std::vector<std::string>> env;
  if (extra_env) {
    env = process::Environ();
    for (const auto& [k, v] : *extra_env) env->push_back(k + "=" + v);
  }
  return std::make_unique<Shell>(std::move(program), std::move(args), std::move(env), timeout);
}

ProgramFunc NewShellProgramFunc(std::string program, std::chrono::milliseconds timeout) {
  return [program = std::move(program), timeout](std::vector<std::string> args) -> std::unique_ptr<Program> {
    return createProgramCmdRedirectErr(program, std::move(args), nullptr, timeout);
  };
}

errors::Error isValidCredsMessage(std::string_view output) {
  std::string_view t = strfmt::TrimSpace(output);
  if (t == "no credentials server URL") return credentials::errCredentialsMissingServerURL;
  if (t == "no credentials username") return credentials::errCredentialsMissingUsername;
  return {};
}

errors::Result<credentials::Credentials> Get(const ProgramFunc& program, std::string_view server_address) {
  auto cmd = program({"get"});
  cmd->Input(std::string(server_address));
  ProgramOutput res = cmd->Output();
  if (res.err) {
    if (strfmt::TrimSpace(res.out) == credentials::errCredentialsNotFound.Message()) {
      return errors::Fail(credentials::errCredentialsNotFound);
    }
    return errors::Fail(ActionError("getting", res));
  }
  credentials::Credentials creds;
  creds.ServerURL = std::string(server_address);
  auto v = json::ParseFirst(res.out);
  if (!v) return errors::Fail(v.error());
  auto obj = json::AsObject(*v);
  if (!obj) return errors::Fail(obj.error());
  for (auto [key, field] : {std::pair{"ServerURL", &creds.ServerURL}, std::pair{"Username", &creds.Username},
                            std::pair{"Secret", &creds.Secret}}) {
    if (auto st = json::ReadString(**obj, key, *field); !st) return errors::Fail(st.error());
  }
  return creds;
}

errors::Result<std::map<std::string, std::string>> List(const ProgramFunc& program) {
  auto cmd = program({"list"});
  cmd->Input("unused");
  ProgramOutput res = cmd->Output();
  if (res.err) return errors::Fail(ActionError("listing", res));
  auto v = json::ParseFirst(res.out);
  if (!v) return errors::Fail(v.error());
  auto obj = json::AsObject(*v);
  if (!obj) return errors::Fail(obj.error());
  std::map<std::string, std::string> out;
  for (const auto& member : **obj) {
    auto s = json::ToString(member.value(), member.key());
    if (!s) return errors::Fail(s.error());
    out[std::string(member.key())] = *s;
  }
  return out;
}

}  // namespace config::helpers::client
