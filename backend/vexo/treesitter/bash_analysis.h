// The shell-command analyser: which commands a bash command line runs, which of them change
// files, and whether the text holds a known dangerous pattern. The tool executor asks it before
// execute_terminal runs, and takes a workspace snapshot when the command modifies files.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::treesitter {

struct ShellCommand {
  std::string name;  // as written, a full path included
  std::vector<std::string> args;
  std::string text;  // the whole command
  bool operator==(const ShellCommand&) const = default;
};

struct FileOperation {
  std::string op;   // "delete", "write", "create", "permission" or "modify"
  std::string cmd;  // the command's plain name
  std::vector<std::string> paths;  // every argument, options included
  bool operator==(const FileOperation&) const = default;
};

struct BashAnalysis {
  std::vector<ShellCommand> commands;
  std::vector<FileOperation> file_ops;
  bool is_dangerous = false;
  std::vector<std::string> danger_reasons;  // in the order of DANGEROUS_PATTERNS
  bool modifies_files = false;
};

inline constexpr std::array<std::string_view, 10> DANGEROUS_PATTERNS{
    "rm -rf /", "rm -rf ~",        "rm -rf /*",          "mkfs",           "> /dev/sd",
    "> /dev/disk", "dd if=/dev/zero", ":(){ :|:& };:", "chmod -R 777 /", "chown -R"};

// The operation a file-modifying command reports ("delete", "write", ...), or "" for a command
// outside that set.
std::string_view file_operation_of(std::string_view name);
// True for the commands whose text may hold ">" without counting as a file change.
bool is_read_only_command(std::string_view name);

// Never throws for a command that cannot be parsed: it then looks at the first word only.
BashAnalysis analyze_bash_command(std::string_view command);
// The file operations of the analysis.
std::vector<FileOperation> detect_file_operations(std::string_view command);

// Tests make every parse fail, to reach the fallback.
struct BashParserHooks {
  bool fail_parse = false;
};
BashParserHooks& bash_parser_hooks();

}  // namespace vexo::treesitter
