#pragma once
// The client side of the credential-helper protocol: each action runs the
// helper program once, with the action's name as its one argument, a text on
// its standard input and its standard output collected whole. Whatever the
// helper prints on standard error goes straight to the service's.
//
// A helper run is bounded in time: past the bound the helper (and anything
// it started) is killed and the action fails, so one hung helper cannot
// stall every registry request queued behind the credential chain.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/config/helpers/credentials/credentials.h"
#include "pkg/errors/error.h"
#include "pkg/process/process.h"

namespace config::helpers::client {

// How long one helper run may take by default.
inline constexpr std::chrono::milliseconds kDefaultTimeout{std::chrono::seconds(30)};

// What a run left: its standard output (dropped when the run was killed at
// the bound or its output outlived it, as it may hold an answer), and the run
// error (a start failure, a status other than 0, or the time bound) or an
// empty handle.
struct ProgramOutput {
  std::string out;
  errors::Error err;
};

class Program {
 public:
  virtual ~Program() = default;
  // What the program reads on its standard input.
  virtual void Input(std::string data) = 0;
  // Runs the program to its end.
  virtual ProgramOutput Output() = 0;
};

// Makes a program for an action's arguments.
using ProgramFunc = std::function<std::unique_ptr<Program>(std::vector<std::string> args)>;

// A helper run as a child process.
class Shell final : public Program {
 public:
  Shell(std::string program, std::vector<std::string> args, std::optional<std::vector<std::string>> env,
        std::chrono::milliseconds timeout);
  void Input(std::string data) override;
  ProgramOutput Output() override;

 private:
  process::Cmd cmd_;
  std::chrono::milliseconds timeout_;
};

// Prepares program (looked up on PATH unless it holds a path) with args, the
// service's environment plus one NAME=value entry per pair of extra_env, and
// the service's standard error as its own.
std::unique_ptr<Shell> createProgramCmdRedirectErr(std::string program, std::vector<std::string> args,
                                                   const std::map<std::string, std::string>* extra_env,
                                                   std::chrono::milliseconds timeout = kDefaultTimeout);

// The ProgramFunc of one helper program, each run bounded by timeout.
ProgramFunc NewShellProgramFunc(std::string program, std::chrono::milliseconds timeout = kDefaultTimeout);

// The credentials the helper keeps for server_address; errCredentialsNotFound
// when it has none.
errors::Result<credentials::Credentials> Get(const ProgramFunc& program, std::string_view server_address);

// Server address to user name, for every address the helper keeps.
errors::Result<std::map<std::string, std::string>> List(const ProgramFunc& program);

// The protocol error that a failing helper's trimmed output names, if any.
errors::Error isValidCredsMessage(std::string_view output);

}  // namespace config::helpers::client
