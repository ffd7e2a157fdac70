/*
 * Joins the key text from pieces generated at build time and offers the generated list of signing
 * keys, from which unexpired_signing_keys drops those past their expiry. The caller passes in the
 * time, so nothing here reads a clock.
 */
#include "settings/signing_key.h"

#include <algorithm>
#include <cstdio>

#include "signing_key_fingerprints.h"  // generated from KR250_SIGNING_KEY_FILE
#include "signing_key_pieces.h"        // generated from KR250_SIGNING_KEY_FILE

namespace kr250 {
namespace {

// Being constexpr, this can serve both the reserve call and signing_key_text_size, so the two
// sizes cannot drift apart.
constexpr std::size_t total_size() {
  std::size_t size = 0;
  for (const std::string_view piece : signing_key_pieces) size += piece.size();
  return size;
}

// Rounds down to the UTC day: 1780315200, noon on 1 June 2026, gives "2026-06-01".
std::string day_of(std::int64_t seconds) {
  const std::chrono::year_month_day day{
      std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds{std::chrono::seconds{seconds}})};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  return text;
}

}  // namespace

std::string assemble_signing_key_text() {
  std::string text;
  text.reserve(total_size());
  for (const std::string_view piece : signing_key_pieces) text += piece;
  return text;
}

std::size_t signing_key_text_size() { return total_size(); }

bool built_with_lab_signing_key() { return signing_key_is_lab; }

std::span<const SigningKey> signing_keys() { return signing_key_list; }

std::expected<std::vector<SigningKey>, SigningKeysExpired> unexpired_signing_keys(std::span<const SigningKey> keys,
                                                                                  std::chrono::sys_seconds now) {
  std::vector<SigningKey> left;
  std::int64_t last_expiry = 0;
  for (const SigningKey& key : keys) {
    // The expiry second itself already counts as expired, hence > and not >=.
    if (key.expires == 0 || key.expires > now.time_since_epoch().count()) {
      left.push_back(key);
    } else {
      last_expiry = std::max(last_expiry, key.expires);
    }
  }
  // One remaining key is enough; the latest expiry matters only when none is left.
  if (!left.empty()) return left;
  std::string fingerprints;
  for (const std::string_view primary : primary_fingerprints(keys)) {
    if (!fingerprints.empty()) fingerprints += ' ';
    fingerprints += primary;
  }
  return std::unexpected(SigningKeysExpired{std::move(fingerprints), day_of(last_expiry)});
}

}  // namespace kr250
