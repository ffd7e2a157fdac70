// The key file layout of the build (cmake/signing_key_pieces.cmake), run on
// armored text: a block it accepts is laid out as the device expects, and
// laying out the key file it made gives the same pieces again, so no header
// text can mangle the body. CMake runs as a child process, so libFuzzer's
// coverage does not reach into the script: this is mutation testing from
// the seeds, about 100 inputs a second.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

const std::string work_dir = [] {
  char pattern[] = "/tmp/kr250-key-layout-XXXXXX";
  const char* made = mkdtemp(pattern);
  if (made == nullptr) std::abort();
  return std::string(made);
}();

// The pieces of the generated header; nullopt when the script refused.
std::optional<std::vector<std::string>> lay_out(const std::string& armored) {
  const std::string input = work_dir + "/key.asc";
  const std::string output = work_dir + "/pieces.h";
  std::ofstream(input, std::ios::binary | std::ios::trunc) << armored;
  ::unlink(output.c_str());
  const std::string input_arg = "-DINPUT=" + input;
  const std::string output_arg = "-DOUTPUT=" + output;
  const char* argv[] = {KR250_CMAKE_COMMAND, input_arg.c_str(), output_arg.c_str(), "-P",
                        KR250_LAYOUT_SCRIPT, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, KR250_CMAKE_COMMAND, &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::abort();
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // libFuzzer's SIGALRM (its time-out watch) interrupts the wait.
  pid_t waited = 0;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited == -1 && errno == EINTR);
  if (waited != pid || !WIFEXITED(status)) std::abort();  // cmake crashed
  if (WEXITSTATUS(status) != 0) return std::nullopt;
  std::ifstream header(output, std::ios::binary);
  std::vector<std::string> pieces;
  std::string line;
  while (std::getline(header, line)) {
    if (!line.starts_with("  \"") || !line.ends_with("\",")) continue;
    std::string piece = line.substr(3, line.size() - 5);
    if (piece.ends_with("\\n")) piece.replace(piece.size() - 2, 2, "\n");
    if (piece.find('\\') != std::string::npos || piece.find('"') != std::string::npos) std::abort();
    pieces.push_back(piece);
  }
  return pieces;
}

bool is_base64(const std::string& text) {
  return !text.empty() && text.find_first_not_of(
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") == std::string::npos;
}

void check_layout(const std::vector<std::string>& p) {
  const std::size_t n = p.size();
  if (n < 6 || p[0] != "-----BEGIN PGP PUBLIC KEY BLOCK-----\n" || p[1] != "\n" ||
      p[n - 2] != "    -----END PGP PUBLIC KEY BLOCK-----\n" || p[n - 1] != "    ") {
    std::abort();
  }
  const std::string& checksum = p[n - 3];
  if (checksum.size() != 10 || !checksum.starts_with("    =") || !is_base64(checksum.substr(5, 4))) std::abort();
  for (std::size_t i = 2; i + 3 < n; ++i) {
    const std::string& body = p[i];
    if (!body.starts_with("    ") || !body.ends_with("\n")) std::abort();
    const std::string chunk = body.substr(4, body.size() - 5);
    if (!is_base64(chunk) || chunk.size() > 64 || (i + 4 < n && chunk.size() != 64)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  const std::string armored(reinterpret_cast<const char*>(data), size);
  if (armored.find('\0') != std::string::npos) return 0;  // CMake reads text up to a NUL
  const auto pieces = lay_out(armored);
  if (!pieces) return 0;
  check_layout(*pieces);
  std::string key_file;
  for (const std::string& piece : *pieces) key_file += piece;
  const auto again = lay_out(key_file);
  if (!again || *again != *pieces) std::abort();
  return 0;
}
