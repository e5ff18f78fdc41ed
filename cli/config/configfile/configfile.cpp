/*
 * Reads the client configuration from JSON, splits its encoded credentials into user name and
 * password, and picks the store that answers for a registry host. LoadFromReader parses the text,
 * lets Decode copy the members into the record and then runs decodeAuth over the entries.
 * GetCredentialsStore works on the loaded record, so loading comes first; it also reads
 * VORNIK_AUTH_CONFIG on each call and, when that parses, puts its records in front of the chosen
 * store. The file is read leniently, while the variable refuses unknown keys and a second object.
 */
#include "cli/config/configfile/configfile.h"

#include <unistd.h>

#include <cstdlib>

#include "cli/config/configfile/base64.h"
#include "cli/config/memorystore/memorystore.h"
#include "pkg/json/reader.h"
#include "pkg/strfmt/strfmt.h"

namespace config::configfile {

const errors::Error ErrInvalidAuth = errors::New("Invalid auth configuration file");

namespace {

namespace bj = boost::json;

// The object of member name; nullptr when absent or null.
errors::Result<const bj::object*> ObjectMember(const bj::object& obj, std::string_view name,
                                               std::string_view field) {
  const bj::value* v = json::Member(obj, name);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_object()) return errors::Fail(json::TypeError(*v, field, "object"));
  return &v->as_object();
}

// Fills one "auths" record from its JSON value. A null value leaves the record as it was; any
// other value that is not an object is an error naming the entry, such as "auths.r.example.com".
errors::Status ReadAuthConfig(const bj::value& v, std::string_view key, types::AuthConfig& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return errors::Fail(json::TypeError(v, "auths." + std::string(key), "object"));
  const bj::object& o = v.as_object();
  // Pairs each JSON name with the address of the field it fills, so a new field needs only one
  // more pair. The first name that fails to read ends the loop, with earlier fields already set.
  for (auto [name, field] : {std::pair{"username", &out.Username}, std::pair{"password", &out.Password},
                             std::pair{"auth", &out.Auth}, std::pair{"email", &out.Email},
                             std::pair{"serveraddress", &out.ServerAddress},
                             std::pair{"identitytoken", &out.IdentityToken},
                             std::pair{"registrytoken", &out.RegistryToken}}) {
    if (auto st = json::ReadString(o, name, *field); !st) return st;
  }
  return {};
}

// Works like ReadAuthConfig, for one entry of "proxies".
errors::Status ReadProxyConfig(const bj::value& v, std::string_view key, ProxyConfig& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return errors::Fail(json::TypeError(v, "proxies." + std::string(key), "object"));
  const bj::object& o = v.as_object();
  for (auto [name, field] : {std::pair{"httpProxy", &out.HTTPProxy}, std::pair{"httpsProxy", &out.HTTPSProxy},
                             std::pair{"noProxy", &out.NoProxy}, std::pair{"ftpProxy", &out.FTPProxy},
                             std::pair{"allProxy", &out.AllProxy}}) {
    if (auto st = json::ReadString(o, name, *field); !st) return st;
  }
  return {};
}

// Copies the known members of the top-level object into cf, group by group according to their
// type. Members it does not ask for are ignored. The first error ends the reading, and what was
// stored before it stays in cf.
errors::Status Decode(const bj::object& o, ConfigFile& cf) {
  auto auths = ObjectMember(o, "auths", "auths");
  if (!auths) return errors::Fail(auths.error());
  if (*auths) {
    for (const auto& m : **auths) {
      // The record is created before its value is read, so an entry holding null still yields one,
      // with empty credentials.
      types::AuthConfig& rec = cf.AuthConfigs[std::string(m.key())];
      if (auto st = ReadAuthConfig(m.value(), m.key(), rec); !st) return st;
    }
  }
  for (auto [name, field] : {std::pair{"HttpHeaders", &cf.HTTPHeaders}, std::pair{"credHelpers", &cf.CredentialHelpers},
                             std::pair{"aliases", &cf.Aliases}, std::pair{"features", &cf.Features}}) {
    if (auto st = json::ReadStringMap(o, name, *field); !st) return st;
  }
  for (auto [name, field] :
       {std::pair{"psFormat", &cf.PsFormat}, std::pair{"imagesFormat", &cf.ImagesFormat},
        std::pair{"networksFormat", &cf.NetworksFormat}, std::pair{"pluginsFormat", &cf.PluginsFormat},
        std::pair{"volumesFormat", &cf.VolumesFormat}, std::pair{"statsFormat", &cf.StatsFormat},
        std::pair{"detachKeys", &cf.DetachKeys}, std::pair{"credsStore", &cf.CredentialsStore},
        std::pair{"serviceInspectFormat", &cf.ServiceInspectFormat}, std::pair{"servicesFormat", &cf.ServicesFormat},
        std::pair{"tasksFormat", &cf.TasksFormat}, std::pair{"secretFormat", &cf.SecretFormat},
        std::pair{"configFormat", &cf.ConfigFormat}, std::pair{"nodesFormat", &cf.NodesFormat},
        std::pair{"currentContext", &cf.CurrentContext}, std::pair{"experimental", &cf.Experimental}}) {
    if (auto st = json::ReadString(o, name, *field); !st) return st;
  }
  for (auto [name, field] :
       {std::pair{"pruneFilters", &cf.PruneFilters}, std::pair{"cliPluginsExtraDirs", &cf.CLIPluginsExtraDirs}}) {
    if (auto st = json::ReadStringList(o, name, *field); !st) return st;
  }
  auto proxies = ObjectMember(o, "proxies", "proxies");
  if (!proxies) return errors::Fail(proxies.error());
  if (*proxies) {
    for (const auto& m : **proxies) {
      // As with "auths", the map entry comes into being even when its value is null.
      if (auto st = ReadProxyConfig(m.value(), m.key(), cf.Proxies[std::string(m.key())]); !st) return st;
    }
  }
  auto plugins = ObjectMember(o, "plugins", "plugins");
  if (!plugins) return errors::Fail(plugins.error());
  if (*plugins) {
    for (const auto& m : **plugins) {
      std::string field = "plugins." + std::string(m.key());
      // Skipped before the map is touched, so a plugin set to null leaves no entry, unlike a null
      // under "auths" or "proxies". An empty object does leave one.
      if (m.value().is_null()) continue;
      if (!m.value().is_object()) return errors::Fail(json::TypeError(m.value(), field, "object"));
      auto& settings = cf.Plugins[std::string(m.key())];
      for (const auto& s : m.value().as_object()) {
        // The field path goes down to the single setting, as in "plugins.p.key", so an error can
        // be traced to its place.
        auto text = json::ToString(s.value(), field + "." + std::string(s.key()));
        if (!text) return errors::Fail(text.error());
        settings[std::string(s.key())] = *text;
      }
    }
  }
  return {};
}

}  // namespace

errors::Result<std::pair<std::string, std::string>> decodeAuth(std::string_view auth) {
  // An empty text is no error here and gives an empty pair; callers that need a value must check
  // for it themselves.
  if (auth.empty()) return std::pair<std::string, std::string>{};
  std::string decoded;
  auto n = DecodeBase64(auth, decoded);
  if (!n) return errors::Fail(n.error());
  if (*n > DecodedLen(auth.size())) return errors::Fail(errors::New("Something went wrong decoding auth config"));
  // The whole buffer, zero bytes past the decoded ones included: the trim
  // below removes them together with NULs that end the password itself.
  size_t colon = decoded.find(':');
  // The first colon splits the text, so a password may contain colons: "u:a:b" gives "u" and
  // "a:b". A text without a colon, or with nothing before it, is refused.
  if (colon == std::string::npos || colon == 0) return errors::Fail(ErrInvalidAuth);
  std::string user = decoded.substr(0, colon);
  std::string_view password(decoded);
  password.remove_prefix(colon + 1);
  size_t b = password.find_first_not_of('\0');
  // Nothing but NULs, or nothing at all, follows the colon: "YTo=" decodes to "a:" plus one zero
  // byte of the buffer, which makes the password empty.
  if (b == std::string_view::npos) return std::pair{user, std::string()};
  size_t e = password.find_last_not_of('\0');
  return std::pair{user, std::string(password.substr(b, e - b + 1))};
}

// Works in two passes: Decode copies the JSON members as they stand, then the loop over
// AuthConfigs turns each entry into its final form. The record is filled in place without being
// reset, so an error can leave it partly filled.
errors::Status ConfigFile::LoadFromReader(io::Reader& r) {
  auto text = io::ReadAll(r);
  if (!text) return errors::Fail(text.error());
  auto v = json::ParseFirst(*text);
  if (!v) {
    if (errors::Is(v.error(), io::ErrEOF)) return {};
    return errors::Fail(v.error());
  }
  // A file holding null decodes to nothing.
  if (!v->is_null()) {
    if (!v->is_object()) return errors::Fail(json::TypeError(*v, "config file", "object"));
    if (auto st = Decode(v->as_object(), *this); !st) return st;
  }
  for (auto& [key, rec] : AuthConfigs) {
    // A non-empty "auth" wins over "username" and "password" in the same entry; without it those
    // two stay as read.
    if (!rec.Auth.empty()) {
      auto up = decodeAuth(rec.Auth);
      if (!up) return errors::Fail(up.error());
      rec.Username = std::move(up->first);
      rec.Password = std::move(up->second);
    }
    rec.Auth.clear();
    // The map key replaces any "serveraddress" the file gave, so the address and the key agree
    // after a successful load.
    rec.ServerAddress = key;
  }
  return {};
}

// Works in stages: parse the first value, collect its raw entries, check what follows it, and only
// then decode the credentials. The order decides which error is reported when a text has several
// faults. The result is returned only when all entries decode, so one bad entry fails the whole
// text.
errors::Result<credentials::AuthConfigs> ParseAuthConfigEnv(std::string_view text) {
  credentials::AuthConfigs out;
  size_t end = 0;
  auto v = json::ParseFirst(text, &end);
  if (!v) {
    if (errors::Is(v.error(), io::ErrEOF)) return out;
    return errors::Fail(v.error());
  }
  // The strict decode of the first value fails before anything after it is
  // looked at: unknown keys and wrong types come first.
  std::vector<std::pair<std::string, std::string>> entries;
  auto top = json::AsObject(*v);
  if (!top) return errors::Fail(top.error());
  if (auto st = json::RejectUnknown(**top, {"auths"}); !st) return errors::Fail(st.error());
  auto auths = ObjectMember(**top, "auths", "auths");
  if (!auths) return errors::Fail(auths.error());
  if (*auths) {
    for (const auto& m : **auths) {
      std::string key(m.key());
      std::string auth;
      if (!m.value().is_null()) {
        if (!m.value().is_object()) return errors::Fail(json::TypeError(m.value(), "auths." + key, "object"));
        const bj::object& entry = m.value().as_object();
        if (auto st = json::RejectUnknown(entry, {"auth"}); !st) return errors::Fail(st.error());
        if (auto st = json::ReadString(entry, "auth", auth); !st) return errors::Fail(st.error());
      }
      // Kept undecoded for now. An entry that is null or has no "auth" is stored with an empty
      // text, which the last loop reports together with the key.
      entries.emplace_back(std::move(key), std::move(auth));
    }
  }
  // Looks on from where the first value ended. White space may follow, and a closing bracket or
  // brace is not counted as the start of another value; for "{} {}" the second "{" gives the
  // error.
  size_t next = text.find_first_not_of(" \t\r\n", end);
  if (next != std::string_view::npos && text[next] != ']' && text[next] != '}') {
    return errors::Fail(errors::New("VORNIK_AUTH_CONFIG does not support more than one JSON object"));
  }
  for (auto& [key, auth] : entries) {
    if (auth.empty()) {
      return errors::Fail(
          strfmt::Errorf("VORNIK_AUTH_CONFIG environment variable is missing key `auth` for %s", key));
    }
    auto up = decodeAuth(auth);
    if (!up) return errors::Fail(up.error());
    types::AuthConfig rec;
    rec.Username = std::move(up->first);
    rec.Password = std::move(up->second);
    rec.ServerAddress = key;
    out[key] = std::move(rec);
  }
  return out;
}

// Chooses the store anew on each call: first the helper name, then the file or native store, then
// the variable's records in front. It returns a store in every case, since a bad variable is only
// reported.
std::shared_ptr<credentials::Store> ConfigFile::GetCredentialsStore(std::string_view host,
                                                                    std::chrono::milliseconds helper_timeout) const {
  std::string helper = CredentialsStore;
  if (!host.empty()) {
    // An entry for the host replaces the general helper even when it names none: an empty name
    // here leads to the file store although "credsStore" is set.
    if (auto it = CredentialHelpers.find(std::string(host)); it != CredentialHelpers.end()) helper = it->second;
  }
  std::shared_ptr<credentials::Store> store = helper.empty()
                                                  ? credentials::NewFileStore(*this)
                                                  : credentials::NewNativeStore(*this, helper, helper_timeout);
  const char* env = std::getenv("VORNIK_AUTH_CONFIG");
  // Unset and empty are the same: the chosen store answers alone.
  if (!env || !*env) return store;
  errors::Error err;
  auto parsed = ParseAuthConfigEnv(env);
  if (parsed) {
    // The chosen store goes in as the fallback behind the records of the variable.
    auto mem = memorystore::New({memorystore::WithAuthConfig(std::move(*parsed)), memorystore::WithFallbackStore(store)});
    if (mem) return *mem;
    err = mem.error();
  } else {
    err = parsed.error();
  }
  // Reported on every lookup, and never fatal: the file's store answers.
  std::string line = "Failed to create credential store from VORNIK_AUTH_CONFIG:  " + err.Message() + "\n";
  // write may take only part of the line, so the loop goes on from the bytes already written. It
  // gives up on an error or when nothing was written, as the message must not hold up the lookup.
  for (size_t done = 0; done < line.size();) {
    ssize_t n = ::write(2, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return store;
}

errors::Result<types::AuthConfig> ConfigFile::GetAuthConfig(std::string_view host,
                                                            std::chrono::milliseconds helper_timeout) const {
  // The temporary shared pointer keeps the store alive until Get has returned.
  return GetCredentialsStore(host, helper_timeout)->Get(host);
}

}  // namespace config::configfile
