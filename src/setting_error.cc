/*
 * Turns a SettingError into a log record and into advice for the user. The advice depends on the
 * `setting` field alone, tried as the settings file's name, then as a known key, and otherwise
 * answered with the file's general format.
 */
#include "setting_error.h"

#include "host_key.h"
#include "known_settings.h"
#include "render.h"

namespace kr250 {

std::string render(const SettingError& error) {
  return RecordWriter("SettingError")
      .text_field("setting", error.setting)
      .text_field("problem", error.problem)
      .finish();
}

std::string hint_for(const SettingError& error) {
  if (error.setting == settings_file_name) {
    return "the settings file decides which device gets the password and which host key is "
           "trusted: only its owner may change it, and only its owner may read it when it holds "
           "the password";
  }
  if (const KnownSetting* known = find_setting(error.setting)) {
    std::string hint = "give " + std::string(known->key) + " either as the environment variable " +
                       known->env + " or as a line `" + std::string(known->key) + " = ...` in " +
                       std::string(settings_file_name) + " in the working directory";
    // The digest is the one value the user must first read from the device, so its hint goes on to
    // say how.
    if (known->key == "host_key_sha256") {
      // The program takes an ECDSA key when the device has one.
      hint += "; read the digest of the device's ECDSA host key (else its Ed25519 key) " +
              how_to_read_host_key_digest("ecdsa-sha2-nistp256");
    }
    return hint;
  }
  return "fix " + std::string(settings_file_name) +
         ": each line is `key = value` or a # comment, with the keys device_address, password, "
         "host_key_sha256, connect_timeout_seconds, response_timeout_seconds, "
         "install_timeout_seconds, show_ssh_details and check_only; the environment variables "
         "KR250_... override it";
}

}  // namespace kr250
