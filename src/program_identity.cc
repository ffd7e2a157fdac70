/*
 * Builds the program's name and version texts for the operator and for the SSH handshake from the
 * same constants, so both tell of one build.
 */
#include "program_identity.h"

#include "code_signature.h"
#include "signing_key.h"
#include "version.h"

namespace kr250 {

std::string version_line_for(bool lab_signing_key) {
  return std::string(program_name) + " " + std::string(program_version) + " (libssh2 " LIBSSH2_VERSION ")" +
         std::string(lab_signing_key ? lab_signing_key_notice : "");
}

std::string version_line() {
  // The notices add up: the lab key's comes first, then the unsigned one.
  return version_line_for(built_with_lab_signing_key()) + std::string(lacks_code_signature() ? unsigned_notice : "");
}

std::string client_identification() {
  return LIBSSH2_SSH_DEFAULT_BANNER " " + std::string(program_name) + "/" + std::string(program_version);
}

std::expected<void, SshError> announce_client(LIBSSH2_SESSION* session) {
  // The temporary string lives until the call returns, and libssh2 keeps its own copy. Call this
  // before the handshake, which sends it.
  return ssh_result(session, libssh2_session_banner_set(session, client_identification().c_str()));
}

}  // namespace kr250
