# Reads the signing keys of INPUT with signing_key_fingerprints.cmake into
# OUT_DIR and fails unless the header lists exactly EXPECTED (its entries'
# lines, joined by "|"): which keys sign, with which primary, until when.
#
#   cmake -DINPUT=a.asc -DEXPECTED=... -DGPG=gpg -DOUT_DIR=dir -P signing_key_fingerprints_test.cmake

cmake_minimum_required(VERSION 3.25)

file(MAKE_DIRECTORY "${OUT_DIR}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" "-DINPUT=${INPUT}" "-DOUTPUT=${OUT_DIR}/fingerprints.h" "-DGPG=${GPG}"
          "-DWORK_DIR=${OUT_DIR}" -P "${CMAKE_CURRENT_LIST_DIR}/signing_key_fingerprints.cmake"
  RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${INPUT} was refused: ${errors}")
endif()
file(STRINGS "${OUT_DIR}/fingerprints.h" entries REGEX "^    {\"")
list(TRANSFORM entries STRIP)
list(JOIN entries "|" got)
if(NOT got STREQUAL EXPECTED)
  message(FATAL_ERROR "${INPUT} gives the signing keys\n  ${got}\nexpected\n  ${EXPECTED}")
endif()
