# Turns an ASCII-armored OpenPGP public key block into the pieces of the key
# file the device imports, as a C++ header.
#
#   cmake -DINPUT=key.asc -DOUTPUT=signing_key_pieces.h [-DLAB_KEY=lab.asc] [-DKEY_TEXT=pk.txt]
#         -P signing_key_pieces.cmake
#
# KEY_TEXT, if given, receives the key file itself, byte for byte as the
# program sends it (signing_key_fingerprints.cmake reads its keys from it).
#
# Layout of the key file: the armor header line in the first column, a blank
# line, the base64 body in lines of 64 characters, the "=" CRC-24 line and the
# armor tail line, each of these indented by four spaces, then four spaces
# and no final line feed. Armor header fields (Version:, Comment:) are dropped,
# whatever text they hold.

cmake_minimum_required(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/take_line.cmake")

set(begin_line "-----BEGIN PGP PUBLIC KEY BLOCK-----")
set(end_line "-----END PGP PUBLIC KEY BLOCK-----")

# The reason goes out as one unwrapped line, so that it can be read (and
# matched) whole.
function(refuse why)
  message(NOTICE "KR250_SIGNING_KEY_FILE (${path}) ${why}. It must be an ASCII-armored "
                 "OpenPGP public key block, as `gpg --armor --export KEYID` writes it.")
  message(FATAL_ERROR "the signing key file was refused")
endfunction()

# Reads the armored public key block in file `path`: its base64 body, joined,
# into `out_body` and its "=XXXX" checksum line into `out_checksum`.
function(read_key_block path out_body out_checksum)
  if(NOT EXISTS "${path}")
    refuse("does not exist")
  endif()
  file(READ "${path}" content)
  string(REPLACE "\r" "" content "${content}")

  # The lines are taken one at a time: a header may hold ";", "[" or "]".
  set(state "before")
  set(body "")
  set(checksum "")
  set(rest "${content}")
  while(NOT rest STREQUAL "")
    kr250_take_line(rest raw)
    string(STRIP "${raw}" line)
    if(state STREQUAL "before")
      if(line STREQUAL begin_line)
        set(state "headers")
      elseif(line MATCHES "^-----BEGIN PGP")
        refuse("holds \"${line}\", not a public key block")
      endif()
    elseif(state STREQUAL "headers")
      # An armor header is a key, a colon and any text (Version:, Comment:...).
      if(line STREQUAL "")
        set(state "body")
      elseif(NOT line MATCHES "^[A-Za-z][A-Za-z0-9-]*:( |$)")
        # No header fields and no blank line: the body starts at once.
        set(state "body")
      endif()
      if(state STREQUAL "body" AND NOT line STREQUAL "")
        if(NOT line MATCHES "^[A-Za-z0-9+/=]+$")
          refuse("has a body line that is not base64")
        endif()
        string(APPEND body "${line}")
      endif()
    elseif(state STREQUAL "body")
      if(line STREQUAL end_line)
        set(state "done")
      elseif(line MATCHES "^=[A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/][A-Za-z0-9+/]$")
        set(checksum "${line}")
        set(state "tail")
      elseif(line MATCHES "^[A-Za-z0-9+/=]+$")
        string(APPEND body "${line}")
      elseif(NOT line STREQUAL "")
        refuse("has a body line that is not base64")
      endif()
    elseif(state STREQUAL "tail")
      if(line STREQUAL end_line)
        set(state "done")
      elseif(NOT line STREQUAL "")
        refuse("has text between its checksum and its tail line")
      endif()
    endif()
  endwhile()

  if(state STREQUAL "before")
    refuse("has no \"${begin_line}\" line")
  endif()
  if(NOT state STREQUAL "done")
    refuse("has no \"${end_line}\" line")
  endif()
  if(checksum STREQUAL "")
    refuse("has no CRC-24 checksum line (=XXXX)")
  endif()
  string(LENGTH "${body}" body_length)
  if(body_length EQUAL 0)
    refuse("has an empty body")
  endif()
  set(${out_body} "${body}" PARENT_SCOPE)
  set(${out_checksum} "${checksum}" PARENT_SCOPE)
endfunction()

read_key_block("${INPUT}" body checksum)
string(LENGTH "${body}" body_length)
# A build with the lab's test signer key (LAB_KEY), whose secret half is in
# the repository, says so through signing_key_is_lab.
set(is_lab false)
if(DEFINED LAB_KEY)
  read_key_block("${LAB_KEY}" lab_body lab_checksum)
  if(body STREQUAL lab_body)
    set(is_lab true)
  endif()
endif()

set(pieces "  \"${begin_line}\\n\",\n  \"\\n\",\n")
set(text "${begin_line}\n\n")
set(offset 0)
while(offset LESS body_length)
  string(SUBSTRING "${body}" ${offset} 64 chunk)
  string(APPEND pieces "  \"    ${chunk}\\n\",\n")
  string(APPEND text "    ${chunk}\n")
  math(EXPR offset "${offset} + 64")
endwhile()
string(APPEND pieces "  \"    ${checksum}\\n\",\n  \"    ${end_line}\\n\",\n  \"    \",\n")
string(APPEND text "    ${checksum}\n    ${end_line}\n    ")
if(DEFINED KEY_TEXT)
  file(WRITE "${KEY_TEXT}.tmp" "${text}")
  file(COPY_FILE "${KEY_TEXT}.tmp" "${KEY_TEXT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${KEY_TEXT}.tmp")
endif()

set(header "// Generated from ${INPUT} by signing_key_pieces.cmake. Do not edit.
#pragma once

#include <string_view>

namespace kr250 {

inline constexpr std::string_view signing_key_pieces[] = {
${pieces}};

inline constexpr bool signing_key_is_lab = ${is_lab};

}  // namespace kr250
")
file(WRITE "${OUTPUT}.tmp" "${header}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
