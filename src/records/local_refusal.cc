/*
 * Renders both refusal records through RecordWriter; every value is device or key text, so each
 * goes through text_field and is quoted.
 */
#include "records/local_refusal.h"

#include "records/render.h"

namespace kr250 {

std::string render(const DeviceBusy& busy) {
  return RecordWriter("DeviceBusy").text_field("address", busy.address).text_field("lock", busy.lock).finish();
}

std::string render(const SigningKeysExpired& error) {
  return RecordWriter("SigningKeysExpired").text_field("keys", error.keys).text_field("expired", error.expired).finish();
}

}  // namespace kr250
