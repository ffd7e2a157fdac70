# Lays out INPUT and REFERENCE with signing_key_pieces.cmake into OUT_DIR and
# fails unless both give the same pieces: armor headers, line ends and the
# like change nothing in the key file.
#
#   cmake -DINPUT=a.asc -DREFERENCE=b.asc -DOUT_DIR=dir -P signing_key_pieces_test.cmake

cmake_minimum_required(VERSION 3.25)

function(pieces_of input name result)
  set(output "${OUT_DIR}/${name}.h")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" "-DINPUT=${input}" "-DOUTPUT=${output}"
            -P "${CMAKE_CURRENT_LIST_DIR}/signing_key_pieces.cmake"
    RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${input} was refused: ${errors}")
  endif()
  file(READ "${output}" text)
  # The first line names the input file.
  string(FIND "${text}" "\n" newline)
  string(SUBSTRING "${text}" ${newline} -1 text)
  set(${result} "${text}" PARENT_SCOPE)
endfunction()

file(MAKE_DIRECTORY "${OUT_DIR}")
pieces_of("${INPUT}" input got)
pieces_of("${REFERENCE}" reference expected)
if(NOT got STREQUAL expected)
  message(FATAL_ERROR "${INPUT} gives other pieces than ${REFERENCE}:\n${got}\nexpected:\n${expected}")
endif()
message(STATUS "${INPUT} gives the same key file as ${REFERENCE}")
