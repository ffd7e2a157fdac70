/*
 * Joins the key's pieces in array order, with nothing between them, into one string; the length is
 * summed over the same pieces, so the two agree.
 */
#include "signing_key.h"

#include "signing_key_pieces.h"  // generated from KR250_SIGNING_KEY_FILE

namespace kr250 {
namespace {

constexpr std::size_t total_size() {
  std::size_t size = 0;
  for (const std::string_view piece : signing_key_pieces) size += piece.size();
  return size;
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

}  // namespace kr250
