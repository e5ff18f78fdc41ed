/*
 * Defines the shared error values of the helper protocol and the predicates that recognise them.
 * Each protocol error points at one of the two kind markers, and ProtocolError::Is uses that
 * pointer to make errors::Is match the marker too.
 */
#include "cli/config/helpers/credentials/credentials.h"

namespace config::helpers::credentials {

// The errors below store the addresses of these markers, so the markers must outlive them and are
// defined first.
const errors::Error NotFound = errors::New("not found");
const errors::Error InvalidParameter = errors::New("invalid parameter");

const errors::Error errCredentialsNotFound =
    errors::Make<ProtocolError>("credentials not found in native keychain", &NotFound);
const errors::Error errCredentialsMissingServerURL =
    errors::Make<ProtocolError>("no credentials server URL", &InvalidParameter);
const errors::Error errCredentialsMissingUsername =
    errors::Make<ProtocolError>("no credentials username", &InvalidParameter);

bool IsErrCredentialsNotFound(const errors::Error& err) { return errors::Is(err, errCredentialsNotFound); }
bool IsErrCredentialsMissingServerURL(const errors::Error& err) {
  return errors::Is(err, errCredentialsMissingServerURL);
}
bool IsErrCredentialsMissingUsername(const errors::Error& err) {
  return errors::Is(err, errCredentialsMissingUsername);
}

}  // namespace config::helpers::credentials
