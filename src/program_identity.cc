#include "program_identity.h"

#include "version.h"

namespace kr250 {

std::string version_line() {
  return std::string(program_name) + " " + std::string(program_version) + " (libssh2 " LIBSSH2_VERSION ")";
}

std::string client_identification() {
  return LIBSSH2_SSH_DEFAULT_BANNER " " + std::string(program_name) + "/" + std::string(program_version);
}

std::expected<void, SshError> announce_client(LIBSSH2_SESSION* session) {
  return ssh_result(session, libssh2_session_banner_set(session, client_identification().c_str()));
}

}  // namespace kr250
