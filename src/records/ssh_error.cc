/*
 * Turns libssh2 return codes and session state into SshError values, and those into text or an
 * IoError. Error text comes from the session when its last error fits the code at hand, otherwise
 * from the fixed table. ssh_result is the route for calls that return a code; missing_object_error
 * serves where only the session can tell what went wrong. The text checks run before a string is
 * handed to libssh2 and need no session.
 */
#include "records/ssh_error.h"

#include <array>

#include "base/utf8.h"
#include "records/render.h"

namespace kr250 {
namespace {

constexpr std::string_view missing_message = "<failed to fetch the error message>";

// Index i holds the text of code -(i + 2).
constexpr std::array<std::string_view, 50> code_texts = {
    "banner recv failure",        // -2
    "banner send failure",        // -3
    "invalid mac",                // -4
    "kex failure",                // -5
    "alloc failure",              // -6
    "socket send failure",        // -7
    "key exchange failure",       // -8
    "timed out",                  // -9
    "hostkey init error",         // -10
    "hostkey sign error",         // -11
    "decrypt error",              // -12
    "socket disconnected",        // -13
    "protocol error",             // -14
    "password expired",           // -15
    "file error",                 // -16
    "bad method name",            // -17
    "authentication failed",      // -18
    "public key unverified",      // -19
    "channel out of order",       // -20
    "channel failure",            // -21
    "request denied",             // -22
    "unknown channel error",      // -23
    "window exceeded",            // -24
    "packet exceeded",            // -25
    "closed channel",             // -26
    "eof sent",                   // -27
    "scp protocol error",         // -28
    "zlib error",                 // -29
    "socket timeout",             // -30
    "sftp protocol error",        // -31
    "request denied",             // -32
    "method not supported",       // -33
    "invalid",                    // -34
    "invalid poll type",          // -35
    "public key protocol error",  // -36
    "operation would block",      // -37
    "buffer too small",           // -38
    "bad use error",              // -39
    "compression error",          // -40
    "out of bounds",              // -41
    "invalid agent protocol",     // -42
    "error receiving on socket",  // -43
    "bad encrypt",                // -44
    "bad socket",                 // -45
    "known hosts error",          // -46
    "channel window full",        // -47
    "keyfile auth failed",        // -48
    "unable to get random bytes", // -49
    "missing userauth banner",    // -50
    "algorithm unsupported",      // -51
};

// The session's last error code, and its message if libssh2 gave a usable one.
struct LastError {
  int code;
  std::string msg;
};

LastError query_last_error(LIBSSH2_SESSION* session) {
  char* message = nullptr;
  // With a last argument of 0 libssh2 keeps ownership of the message, so it is not freed here; the
  // returns below copy it before a later call can change it.
  const int code = libssh2_session_last_error(session, &message, nullptr, 0);
  // A null message or one that is not valid UTF-8 is replaced by the placeholder, while the code
  // is kept.
  if (message == nullptr || !is_valid_utf8(message)) return {code, std::string(missing_message)};
  return {code, std::string(message)};
}

}  // namespace

std::string_view ssh_code_text(std::int32_t code) {
  // Keeps the index within the table's 50 entries: -2 gives 0, -18 gives 16, -51 gives 49. Zero,
  // positive codes and -1 have no entry.
  if (code > -2 || code < -51) return "unknown error";
  return code_texts[static_cast<std::size_t>(-code - 2)];
}

SshError make_ssh_error(LIBSSH2_SESSION* session, int rc) {
  LastError last = query_last_error(session);
  // The session may still hold the error of some other call. Its message is used only if its code
  // equals `rc`; otherwise the table supplies the text, and `rc` is reported either way.
  if (last.code == rc) return {rc, std::move(last.msg)};
  return {rc, std::string(ssh_code_text(rc))};
}

std::optional<SshError> last_ssh_error(LIBSSH2_SESSION* session) {
  LastError last = query_last_error(session);
  // Code 0 means the session has no error recorded, whatever message came with it.
  if (last.code == 0) return std::nullopt;
  return SshError{last.code, std::move(last.msg)};
}

SshError unlisted_ssh_error() { return {unlisted_code, "no other error listed"}; }

SshError missing_object_error(LIBSSH2_SESSION* session) {
  // The fallback below ensures that the caller gets an error even when the session lists none.
  if (auto last = last_ssh_error(session)) return *std::move(last);
  return unlisted_ssh_error();
}

SshError nul_byte_error() {
  return {LIBSSH2_ERROR_INVAL,
          "provided data contained a nul byte and could not be used as as string"};
}

std::expected<void, SshError> ssh_result(LIBSSH2_SESSION* session, int rc) {
  // Zero and positive values both count as success, and the value itself is dropped; a caller that
  // needs a returned count must keep `rc`.
  if (rc >= 0) return {};
  return std::unexpected(make_ssh_error(session, rc));
}

std::expected<void, SshError> check_text_for_libssh2(std::string_view text) {
  // A C string ends at its first nul byte, so text with one inside would be cut short without
  // notice.
  if (text.find('\0') != std::string_view::npos) return std::unexpected(nul_byte_error());
  return {};
}

// The copy also supplies the terminating nul, which a string_view need not have.
std::expected<std::string, SshError> c_string_for_libssh2(std::string_view text) {
  if (auto checked = check_text_for_libssh2(text); !checked) return std::unexpected(std::move(checked.error()));
  return std::string(text);
}

std::string render(const SshError& error) {
  return RecordWriter("SshError").field("code", error.code).text_field("msg", error.msg).finish();
}

// The numeric code does not survive the conversion, only the kind and the message. Just two codes
// get a kind of their own; the rest, socket timeout (-30) among them, stay `other`.
IoError io_error_from_ssh(const SshError& error) {
  ErrorKind kind = ErrorKind::other;
  if (error.code == LIBSSH2_ERROR_TIMEOUT) kind = ErrorKind::timed_out;
  if (error.code == LIBSSH2_ERROR_EAGAIN) kind = ErrorKind::would_block;
  return IoError{IoError::Wrapped{kind, error.msg}};
}

}  // namespace kr250
