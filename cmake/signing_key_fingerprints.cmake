# Reads which keys of an ASCII-armored OpenPGP public key block may sign
# packages, as the device's gpg will see them, and writes them as a C++
# header:
#
#   cmake -DINPUT=pk.txt -DOUTPUT=signing_key_fingerprints.h -DGPG=/usr/bin/gpg
#         -DWORK_DIR=dir [-DSOURCE=key.asc] -P signing_key_fingerprints.cmake
#
# INPUT is best the key file as the program sends it (signing_key_pieces.cmake
# writes it with KEY_TEXT), so that gpg reads what the device imports; SOURCE
# names the file it came from in the messages.
#
# Each signing key is a primary key that may sign, or a subkey that may sign,
# with its primary key's fingerprint and the time it expires (the sooner of
# its own expiry and its primary key's; 0 for never). gpg reads the keys
# (--show-keys: nothing is imported) in a fresh home directory under WORK_DIR,
# never the caller's. The header depends on the key file alone, whatever the
# date of the build: a key that has expired by then is written with its
# expiry, and the program leaves it out when it runs.
#
# A key file is refused when gpg cannot read it, when a primary key is
# revoked, or when no key in it may sign.

cmake_minimum_required(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/take_line.cmake")

if(NOT DEFINED SOURCE)
  set(SOURCE "${INPUT}")
endif()

function(refuse why)
  message(NOTICE "KR250_SIGNING_KEY_FILE (${SOURCE}) ${why}.")
  message(FATAL_ERROR "the signing key file was refused")
endfunction()

foreach(required INPUT OUTPUT GPG WORK_DIR)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "signing_key_fingerprints.cmake needs -D${required}=...")
  endif()
endforeach()

set(home "${WORK_DIR}/gnupg")
file(REMOVE_RECURSE "${home}")
file(MAKE_DIRECTORY "${home}")
file(CHMOD "${home}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
execute_process(
  COMMAND "${GPG}" --homedir "${home}" --batch --no-tty --no-options --with-colons --fixed-list-mode
          --show-keys "${INPUT}"
  RESULT_VARIABLE status OUTPUT_VARIABLE listing ERROR_VARIABLE errors)
file(REMOVE_RECURSE "${home}")
if(NOT status EQUAL 0)
  string(STRIP "${errors}" errors)
  refuse("cannot be read by gpg (${errors})")
endif()

# The listing's lines are taken one at a time, and only the pub, sub and fpr
# lines are split at their colons: a user ID may hold ";".
set(entries "")
set(primary "")
set(primary_expires 0)
set(pending "")  # the key whose fpr line comes next: "pub" or "sub", with its fields
set(rest "${listing}")
while(NOT rest STREQUAL "")
  kr250_take_line(rest line)
  if(NOT line MATCHES "^(pub|sub|fpr):")
    continue()
  endif()
  string(REPLACE ":" ";" fields "${line}")
  list(GET fields 0 kind)
  if(kind STREQUAL "pub" OR kind STREQUAL "sub")
    list(GET fields 1 validity)
    list(GET fields 4 key_id)
    list(GET fields 6 expires)
    list(GET fields 11 capabilities)
    if(expires STREQUAL "")
      set(expires 0)
    endif()
    if(kind STREQUAL "pub" AND validity STREQUAL "r")
      refuse("holds the revoked key ${key_id}: a release must not carry a key its owner has revoked")
    endif()
    # The lower-case letters are what this key itself may do.
    string(REGEX REPLACE "[^a-z]" "" own "${capabilities}")
    set(signs FALSE)
    if(own MATCHES "s" AND NOT validity STREQUAL "r")
      set(signs TRUE)
    endif()
    set(pending "${kind}|${signs}|${expires}")
    continue()
  endif()
  # An fpr line names the key of the pub or sub line above it.
  if(pending STREQUAL "")
    continue()
  endif()
  list(GET fields 9 fingerprint)
  if(NOT fingerprint MATCHES "^[0-9A-F]+$")
    refuse("holds a key whose fingerprint gpg gives as \"${fingerprint}\"")
  endif()
  string(LENGTH "${fingerprint}" length)
  if(NOT length EQUAL 40)
    refuse("holds the key ${fingerprint}, which is not an OpenPGP version 4 key")
  endif()
  string(REPLACE "|" ";" key "${pending}")
  list(GET key 0 kind)
  list(GET key 1 signs)
  list(GET key 2 expires)
  set(pending "")
  if(kind STREQUAL "pub")
    set(primary "${fingerprint}")
    set(primary_expires ${expires})
  endif()
  if(NOT signs)
    continue()
  endif()
  # A subkey is of no use once its primary key has expired.
  if(kind STREQUAL "sub" AND NOT primary_expires EQUAL 0 AND (expires EQUAL 0 OR primary_expires LESS expires))
    set(expires ${primary_expires})
  endif()
  string(APPEND entries "    {\"${primary}\", \"${fingerprint}\", ${expires}},\n")
endwhile()

if(primary STREQUAL "")
  refuse("holds no public key that gpg reads")
endif()
if(entries STREQUAL "")
  refuse("holds no key that may sign: the device could check no package against it")
endif()

file(WRITE "${OUTPUT}.tmp" "// Generated from the signing key file by signing_key_fingerprints.cmake. Do not edit.
#pragma once

#include \"settings/signing_key.h\"

namespace kr250 {

inline constexpr SigningKey signing_key_list[] = {
${entries}};

}  // namespace kr250
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
