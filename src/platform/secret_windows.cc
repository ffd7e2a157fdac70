#include "platform/secret.h"

#include <windows.h>

#include <malloc.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

// msvcrt's snapshots of the environment the process started with (the
// `envp` of main and wmain), kept apart from _environ and _wenviron.
extern "C" __declspec(dllimport) char** __initenv;
extern "C" __declspec(dllimport) wchar_t** __winitenv;

namespace kr250 {
namespace {

// Windows compares variable names without regard to case.
template <class Char>
bool names_variable(std::basic_string_view<Char> entry, std::string_view name) {
  if (entry.size() <= name.size() || entry[name.size()] != Char('=')) return false;
  const auto upper = [](unsigned c) { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; };
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (upper(static_cast<std::make_unsigned_t<Char>>(entry[i])) != upper(static_cast<unsigned char>(name[i]))) {
      return false;
    }
  }
  return true;
}

// Overwrites the value of `name` in one of the C runtime's tables of
// `name=value` strings, where it lies; a table the runtime never made is null.
template <class Char>
void wipe_values(Char** table, std::string_view name) noexcept {
  if (table == nullptr) return;
  for (; *table != nullptr; ++table) {
    const std::basic_string_view<Char> entry(*table);
    if (!names_variable(entry, name)) continue;
    wipe(*table + name.size() + 1, (entry.size() - name.size() - 1) * sizeof(Char));
  }
}

}  // namespace

void wipe(void* data, std::size_t size) noexcept { SecureZeroMemory(data, size); }

void remove_from_environment(const char* name) noexcept {
  try {
    const std::string_view narrow_name(name);
    wipe_values(_environ, narrow_name);
    wipe_values(_wenviron, narrow_name);
    wipe_values(__initenv, narrow_name);
    wipe_values(__winitenv, narrow_name);
    // The process's environment block takes a value of the same length in
    // place, so the old value is overwritten there before it is removed.
    const std::wstring wide_name(narrow_name.begin(), narrow_name.end());
    const DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (size > 1) {
      const std::wstring filler(size - 1, L'-');
      SetEnvironmentVariableW(wide_name.c_str(), filler.c_str());
    }
    // The C runtime drops its entries (and asks Windows to drop the
    // variable); the block's own removal follows in case it did not.
    const std::string removal = std::string(narrow_name) + "=";
    _putenv(removal.c_str());
    SetEnvironmentVariableW(wide_name.c_str(), nullptr);
  } catch (...) {
    // Out of memory for the names: the variable stays; nothing else is harmed.
  }
}

std::size_t allocated_size(void* block) noexcept { return _msize(block); }

}  // namespace kr250
