// Splitting a command line into words the way a POSIX shell does, expanding nothing: blanks
// separate words, single quotes keep everything, double quotes keep everything but a backslash
// before `"`, `\`, `$`, a backquote or a line end, and a backslash outside quotes keeps the next
// character. Variables, globs and `~` stay as they are written.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::mcp {

// What an unfinished command line raises: "No closing quotation" or "No escaped character".
class SplitError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

std::vector<std::string> split_command_line(std::string_view line);

}  // namespace vexo::mcp
