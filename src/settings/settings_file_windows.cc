#include "settings/settings_file_windows.h"

#include <aclapi.h>
#include <io.h>
#include <sddl.h>

#include <memory>
#include <vector>

#include "platform/os_error.h"

namespace kr250 {
namespace {

struct LocalFreeRelease {
  void operator()(void* p) const { LocalFree(p); }
};

bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != FALSE; }

// The running user, SYSTEM and the administrators may hold the file.
bool is_trusted(PSID sid, PSID running_user) {
  return (running_user != nullptr && EqualSid(sid, running_user)) ||
         is_well_known(sid, WinLocalSystemSid) || is_well_known(sid, WinBuiltinAdministratorsSid);
}

std::string name_of(PSID sid) {
  if (is_well_known(sid, WinWorldSid)) return "Everyone";
  if (is_well_known(sid, WinBuiltinUsersSid)) return "Users";
  if (is_well_known(sid, WinAuthenticatedUserSid)) return "Authenticated Users";
  char* text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text)) return "another account";
  const std::unique_ptr<char, LocalFreeRelease> owned(text);
  return text;
}

void add_name(std::string& names, const std::string& name) {
  if (names.find(name) != std::string::npos) return;
  if (!names.empty()) names += ", ";
  names += name;
}

constexpr ACCESS_MASK write_rights = FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER |
                                     DELETE | GENERIC_WRITE | GENERIC_ALL;
constexpr ACCESS_MASK read_rights = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;

}  // namespace

SettingsFileAccess access_from_security_descriptor(PSECURITY_DESCRIPTOR descriptor, PSID running_user) {
  const std::string file(settings_file_name);
  SettingsFileAccess access;
  access.described = "as its access list says";
  access.fix_owner = "use a copy of your own: a new file with its text";
  access.fix_writers = "leave access to yourself alone: run `icacls " + file +
                       " /inheritance:r /grant:r \"%USERNAME%:F\"`";
  access.fix_readers = access.fix_writers;

  PSID owner = nullptr;
  BOOL owner_defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(descriptor, &owner, &owner_defaulted) || owner == nullptr) {
    access.foreign_owner = "no owner";
  } else if (!is_trusted(owner, running_user)) {
    access.foreign_owner = name_of(owner);
  }

  BOOL present = FALSE;
  BOOL dacl_defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &dacl_defaulted) || !present ||
      dacl == nullptr) {
    access.writers = "Everyone";
    access.readers = "Everyone";
    access.described = "it has no access list";
    return access;
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    const PSID sid = &allowed->SidStart;
    if (is_trusted(sid, running_user)) continue;
    if ((allowed->Mask & write_rights) != 0) add_name(access.writers, name_of(sid));
    if ((allowed->Mask & read_rights) != 0) add_name(access.readers, name_of(sid));
  }
  return access;
}

std::expected<std::optional<SettingError>, IoError> refusal_of_settings_directories(std::string_view) {
  return std::nullopt;
}

std::expected<SettingsFileAccess, IoError> access_of(const LocalFile& file) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(file.fd()));
  PSECURITY_DESCRIPTOR raw = nullptr;
  const DWORD rc = GetSecurityInfo(handle, SE_FILE_OBJECT,
                                   OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                                   nullptr, nullptr, nullptr, &raw);
  if (rc != ERROR_SUCCESS) return std::unexpected(io_error_from_os(static_cast<std::int32_t>(rc)));
  const std::unique_ptr<void, LocalFreeRelease> descriptor(raw);

  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::unexpected(last_os_error());
  const std::unique_ptr<void, decltype(&CloseHandle)> token_owner(token, &CloseHandle);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<std::byte> user(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, user.data(), size, &size)) {
    return std::unexpected(last_os_error());
  }
  return access_from_security_descriptor(descriptor.get(),
                                         reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
}

}  // namespace kr250
