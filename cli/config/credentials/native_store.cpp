/*
 * Combines a credential helper's answer with the configuration file's record for the same address.
 * Get reads the file's record, runs the helper, and overwrites the login fields, so that only the
 * others still come from the file. GetAll starts from the file's records and replaces or adds one
 * for each address the helper lists.
 */
#include "cli/config/credentials/credentials.h"

#include "cli/config/helpers/credentials/credentials.h"

namespace config::credentials {

namespace {

namespace hc = helpers::credentials;

class nativeStore final : public Store {
 public:
  nativeStore(const store& file, helpers::client::ProgramFunc program)
      : programFunc_(std::move(program)), fileStore_(NewFileStore(file)) {}

  errors::Result<types::AuthConfig> Get(std::string_view server_address) override {
    auto record = fileStore_->Get(server_address);
    if (!record) return record;
    auto creds = getCredentialsFromStore(server_address);
    if (!creds) return errors::Fail(creds.error());
    // The helper's answer, or its having none, decides these four fields;
    // the file's user name and password are never a fallback.
    record->Username = creds->Username;
    record->Password = creds->Password;
    record->IdentityToken = creds->IdentityToken;
    record->ServerAddress = creds->ServerAddress;
    return record;
  }

  errors::Result<AuthConfigs> GetAll() override {
    auto all = fileStore_->GetAll();
    if (!all) return all;
    auto listed = helpers::client::List(programFunc_);
    if (!listed) return errors::Fail(listed.error());
    // Each listed address costs another helper run, so 3 addresses mean 4 runs, and one failure
    // ends the whole listing. File entries the helper does not list under the same key stay as
    // they are, user name and password included.
    for (const auto& [address, user] : *listed) {
      (void)user;
      auto record = Get(address);
      if (!record) return errors::Fail(record.error());
      (*all)[address] = *record;
    }
    return all;
  }

 private:
  errors::Result<types::AuthConfig> getCredentialsFromStore(std::string_view server_address) {
    types::AuthConfig ret;
    auto creds = helpers::client::Get(programFunc_, server_address);
    if (!creds) {
      // Having no credentials is an answer, not a failure: the record goes back empty, without
      // even an address, and Get then blanks the file's login fields.
      if (hc::IsErrCredentialsNotFound(creds.error())) return ret;
      return errors::Fail(creds.error());
    }
    // This special user name marks the secret as an identity token; the name itself is not passed
    // on.
    if (creds->Username == hc::kTokenUsername) {
      ret.IdentityToken = creds->Secret;
    } else {
      ret.Username = creds->Username;
      ret.Password = creds->Secret;
    }
    // The address asked for is used, whatever ServerURL the helper printed.
    ret.ServerAddress = std::string(server_address);
    return ret;
  }

  helpers::client::ProgramFunc programFunc_;
  std::shared_ptr<Store> fileStore_;
};

}  // namespace

std::shared_ptr<Store> NewNativeStore(const store& file, helpers::client::ProgramFunc program) {
  return std::make_shared<nativeStore>(file, std::move(program));
}

std::shared_ptr<Store> NewNativeStore(const store& file, std::string_view helper,
                                      std::chrono::milliseconds timeout) {
  return NewNativeStore(file, helpers::client::NewShellProgramFunc(HelperProgram(helper), timeout));
}

}  // namespace config::credentials
