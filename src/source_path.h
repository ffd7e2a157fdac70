// Where a check is in the source, as the diagnostic names it.
#pragma once

#include <string>
#include <string_view>

namespace kr250 {

// A source file's name as the repository names it ("src/upload.cc"), from
// whatever the compiler recorded: an absolute path, with backslashes on
// Windows, is cut to its last "src" directory. Other names stay as they are.
[[nodiscard]] std::string repository_relative(std::string_view file_name);

}  // namespace kr250
