#include "ssh/ssh_algorithms.h"

#include <array>
#include <string_view>
#include <utility>

namespace kr250 {
namespace {

// Embedded devices without AES or SHA instructions spend most of an upload
// on the cipher: chacha20-poly1305 costs them several times less than AES
// with an HMAC, and is what OpenSSH's own tools pick. Then AES-GCM (one pass
// for cipher and tag), then AES-CTR; AES-128 before AES-256 for its fewer
// rounds. The rest stays for old devices.
constexpr const char* cipher_preference =
    "chacha20-poly1305@openssh.com,"
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,"
    "aes128-ctr,aes192-ctr,aes256-ctr,"
    "aes128-cbc,aes192-cbc,aes256-cbc,rijndael-cbc@lysator.liu.se,"
    "blowfish-cbc,arcfour128,arcfour,cast128-cbc,3des-cbc";

// For the non-AEAD ciphers: encrypt-then-MAC first (the MAC covers what was
// sent, so a forged packet is dropped before it is decrypted), SHA-256 before
// SHA-512 as OpenSSH orders them.
constexpr const char* mac_preference =
    "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha1-etm@openssh.com,"
    "hmac-sha2-256,hmac-sha2-512,hmac-sha1,hmac-sha1-96,hmac-md5,hmac-md5-96,"
    "hmac-ripemd160,hmac-ripemd160@openssh.com";

// curve25519 is the cheapest and the common first choice of devices; then
// the NIST curves, then finite-field groups for old devices. libssh2 adds its
// extension names itself, strict key exchange among them: a device that
// offers it gets it.
constexpr const char* key_exchange_preference =
    "curve25519-sha256,curve25519-sha256@libssh.org,"
    "ecdh-sha2-nistp256,ecdh-sha2-nistp384,ecdh-sha2-nistp521,"
    "diffie-hellman-group-exchange-sha256,diffie-hellman-group16-sha512,"
    "diffie-hellman-group18-sha512,diffie-hellman-group14-sha256,diffie-hellman-group14-sha1,"
    "diffie-hellman-group1-sha1,diffie-hellman-group-exchange-sha1";

std::string method_of(LIBSSH2_SESSION* session, int type) {
  const char* name = libssh2_session_methods(session, type);
  return name != nullptr ? name : "";
}

// The names libssh2 supports for one method type; its extension markers
// ("ext-info-c", "kex-strict-c-v00@openssh.com") are no key exchanges.
std::string supported_of(LIBSSH2_SESSION* session, int type) {
  const char** names = nullptr;
  const int count = libssh2_session_supported_algs(session, type, &names);
  std::string list;
  for (int i = 0; i < count; ++i) {
    const std::string_view name = names[i];
    if (name == "ext-info-c" || name.starts_with("kex-strict-")) continue;
    if (!list.empty()) list += ", ";
    list += name;
  }
  if (names != nullptr) libssh2_free(session, static_cast<void*>(names));
  return list;
}

}  // namespace

SupportedAlgorithms supported_algorithms(LIBSSH2_SESSION* session) {
  return {supported_of(session, LIBSSH2_METHOD_HOSTKEY), supported_of(session, LIBSSH2_METHOD_KEX),
          supported_of(session, LIBSSH2_METHOD_CRYPT_CS), supported_of(session, LIBSSH2_METHOD_MAC_CS)};
}

std::expected<void, SshError> prefer_algorithms(LIBSSH2_SESSION* session) {
  constexpr std::array<std::pair<int, const char*>, 5> preferences = {{
      {LIBSSH2_METHOD_KEX, key_exchange_preference},
      {LIBSSH2_METHOD_CRYPT_CS, cipher_preference},
      {LIBSSH2_METHOD_CRYPT_SC, cipher_preference},
      {LIBSSH2_METHOD_MAC_CS, mac_preference},
      {LIBSSH2_METHOD_MAC_SC, mac_preference},
  }};
  for (const auto& [type, list] : preferences) {
    if (auto set = ssh_result(session, libssh2_session_method_pref(session, type, list)); !set) return set;
  }
  return {};
}

NegotiatedAlgorithms negotiated_algorithms(LIBSSH2_SESSION* session) {
  NegotiatedAlgorithms algorithms{method_of(session, LIBSSH2_METHOD_KEX),
                                  method_of(session, LIBSSH2_METHOD_HOSTKEY),
                                  method_of(session, LIBSSH2_METHOD_CRYPT_CS),
                                  method_of(session, LIBSSH2_METHOD_MAC_CS)};
  // An AEAD cipher authenticates its packets itself; libssh2 still names the
  // MAC it would have used.
  const bool aead = algorithms.cipher.starts_with("chacha20-poly1305") || algorithms.cipher.find("-gcm") != std::string::npos;
  if (aead || algorithms.mac.empty()) algorithms.mac = "<implicit>";
  return algorithms;
}

std::string render(const NegotiatedAlgorithms& algorithms) {
  return "key exchange " + algorithms.key_exchange + ", host key " + algorithms.host_key + ", cipher " +
         algorithms.cipher + ", MAC " + algorithms.mac;
}

}  // namespace kr250
