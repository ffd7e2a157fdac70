# Takes the first line of the text held in the variable named `text_var` into
# the variable named `line_var`, without its line feed, and leaves the rest in
# `text_var`. The text is never made a CMake list, which would split it at ";"
# and join lines between "[" and "]". A macro, so that both variables are set
# in the caller's scope.
macro(kr250_take_line text_var line_var)
  string(FIND "${${text_var}}" "\n" _kr250_newline)
  if(_kr250_newline EQUAL -1)
    set(${line_var} "${${text_var}}")
    set(${text_var} "")
  else()
    string(SUBSTRING "${${text_var}}" 0 ${_kr250_newline} ${line_var})
    math(EXPR _kr250_next "${_kr250_newline} + 1")
    string(SUBSTRING "${${text_var}}" ${_kr250_next} -1 ${text_var})
  endif()
endmacro()
