/*
 * Parses a shell command with tree-sitter's bash grammar and walks the tree to collect the
 * commands, the file operations they report and whether a file is written. The danger patterns are
 * searched afterwards in the raw text, not in the tree. One parser serves the whole process, so
 * its mutex is held from fetching the parser to deleting the tree. When no tree comes back or the
 * walk throws, the lock is released and the text is merely split on blanks.
 */
#include "vexo/treesitter/bash_analysis.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <spdlog/spdlog.h>
#include <tree_sitter/api.h>

#include "vexo/utils/utf8.h"

// The grammar's parser is generated C, so the name must have C linkage to be found at link time.
extern "C" const TSLanguage* tree_sitter_bash();

// The grammar's generated parser is ABI 14; the library must speak that version.
static_assert(TREE_SITTER_LANGUAGE_VERSION >= 14 && TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION <= 14,
              "the bash grammar is ABI 14");

namespace vexo::treesitter {

namespace {

struct OpRow {
  std::string_view name;
  std::string_view op;
};
// Matched by exact plain name, without a look at subcommands: `git status` reports "modify" just
// as `git commit` does.
constexpr std::array<OpRow, 23> kFileModifyingCmds{{
    {"rm", "delete"},     {"shred", "delete"},  {"mv", "write"},      {"cp", "write"},
    {"rsync", "write"},   {"install", "write"}, {"mkdir", "create"},  {"touch", "create"},
    {"chmod", "permission"}, {"chown", "permission"}, {"dd", "modify"}, {"go", "modify"},
    {"git", "modify"},    {"npm", "modify"},    {"pip", "modify"},    {"sed", "modify"},
    {"tar", "modify"},    {"tee", "modify"},    {"pnpm", "modify"},   {"yarn", "modify"},
    {"cargo", "modify"},  {"unzip", "modify"},  {"truncate", "modify"}}};

// Being listed only spares a command the ">" text check in on_command. A real redirection still
// counts, so `ls > out.txt` modifies files.
constexpr std::array<std::string_view, 38> kReadOnlyCmds{
    "df",   "du",     "id",     "ls",     "ps",      "rg",       "wc",       "cal",
    "cat",  "dig",    "env",    "pwd",    "top",     "curl",     "date",     "echo",
    "file", "find",   "free",   "grep",   "head",    "less",     "lsof",     "more",
    "ping", "stat",   "tail",   "wget",   "uname",   "which",    "printf",   "uptime",
    "whoami", "whereis", "hostname", "nslookup", "printenv", "traceroute"};

// The redirections that write to their target.
constexpr std::array<std::string_view, 5> kWritingRedirects{">", ">>", ">|", "&>", "&>>"};

// In "/usr/bin/cp" the last slash is at index 8, which leaves "cp". The result is a view into the
// caller's text and must not outlive it.
std::string_view base_name(std::string_view name) {
  auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

void check_dangers(std::string_view command, BashAnalysis& out) {
  for (auto pattern : DANGEROUS_PATTERNS) {
    if (command.find(pattern) != std::string_view::npos) {
      out.danger_reasons.emplace_back(pattern);
      out.is_dangerous = true;
    }
  }
}

// Knows no quotes or operators: "cd app && npm install" becomes the one command "cd" with the
// arguments "app", "&&", "npm" and "install". file_ops stays empty even when modifies_files is
// set.
BashAnalysis fallback_analysis(std::string_view command) {
  BashAnalysis out;
  std::vector<std::string> words;
  std::size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < command.size()) {
    while (i < command.size() && blank(command[i])) ++i;
    std::size_t start = i;
    while (i < command.size() && !blank(command[i])) ++i;
    if (i > start) words.emplace_back(command.substr(start, i - start));
  }
  if (words.empty()) return out;
  std::string name(base_name(words.front()));
  out.modifies_files = !file_operation_of(name).empty();
  check_dangers(command, out);
  // The name is moved away here, so its lookup has to come before. Unlike in the tree walk, it is
  // stored without its path.
  out.commands.push_back(
      ShellCommand{std::move(name), std::vector<std::string>(words.begin() + 1, words.end()),
                   std::string(command)});
  return out;
}

// The parser, made on first use and kept for the process; one parse at a time.
std::mutex g_parser_mutex;
TSParser* g_parser = nullptr;

// Call with g_parser_mutex held. g_parser is set only once the language is accepted, so a failed
// attempt leaves it null and the next call starts afresh.
TSParser* parser_locked() {
  if (g_parser) return g_parser;
  TSParser* p = ts_parser_new();
  if (!p) throw std::runtime_error("tree-sitter: no parser");
  if (!ts_parser_set_language(p, tree_sitter_bash())) {
    ts_parser_delete(p);
    throw std::runtime_error("tree-sitter: the bash grammar's ABI does not match the library");
  }
  g_parser = p;
  return g_parser;
}

// `src` must be the very text that was parsed and must outlive the walk, because nodes carry only
// byte offsets into it.
struct TreeAnalyser {
  std::string_view src;
  BashAnalysis out;

  std::string text_of(TSNode n) const {
    // The clamping gives a <= b <= src.size(), so substr cannot throw and b - a cannot wrap.
    auto a = std::min<std::size_t>(ts_node_start_byte(n), src.size());
    auto b = std::clamp<std::size_t>(ts_node_end_byte(n), a, src.size());
    // The round trip through decoding replaces invalid UTF-8: the byte 0xFF comes out as U+FFFD.
    return utils::utf8_encode(utils::utf8_decode(src.substr(a, b - a)));
  }

  // Takes only direct children of the listed kinds, and the first is the name. An assignment in
  // front is thereby skipped (`FOO=1 make` is "make"), and so is a bare substitution. Quotes stay
  // part of the word.
  void on_command(TSNode n) {
    std::vector<std::string> words;
    for (uint32_t i = 0, c = ts_node_child_count(n); i < c; ++i) {
      TSNode child = ts_node_child(n, i);
      std::string_view type = ts_node_type(child);
      if (type == "command_name" || type == "word" || type == "string" || type == "raw_string" ||
          type == "concatenation") {
        words.push_back(text_of(child));
      }
    }
    if (words.empty()) return;
    ShellCommand cmd{words.front(), std::vector<std::string>(words.begin() + 1, words.end()),
                     text_of(n)};
    std::string name(base_name(cmd.name));
    if (auto op = file_operation_of(name); !op.empty()) {
      out.modifies_files = true;
      out.file_ops.push_back(FileOperation{std::string(op), name, cmd.args});
    }
    // Catches a ">" within the command's own words, as in `node -e "a>b"`; redirections outside
    // the node are left to on_file_redirect.
    if (cmd.text.find('>') != std::string::npos && !is_read_only_command(name)) {
      out.modifies_files = true;
    }
    // Moved last, since the checks above still read its arguments and text.
    out.commands.push_back(std::move(cmd));
  }

  // The grammar keeps redirections outside the command node, so a write to a file through a
  // redirection is seen here, whatever the command.
  void on_file_redirect(TSNode n) {
    bool writes = false;
    for (uint32_t i = 0, c = ts_node_child_count(n); i < c; ++i) {
      TSNode child = ts_node_child(n, i);
      // An operator is an anonymous node whose type is its own text, which is what
      // kWritingRedirects is compared with. Named children, such as the target, are no operators.
      if (ts_node_is_named(child)) continue;
      std::string_view type = ts_node_type(child);
      if (std::ranges::find(kWritingRedirects, type) != kWritingRedirects.end()) writes = true;
    }
    if (!writes) return;
    static constexpr std::string_view kField = "destination";
    TSNode dest = ts_node_child_by_field_name(n, kField.data(), kField.size());
    // Only the exact target /dev/null is exempt; a writing redirection with no destination node
    // counts as a change.
    if (ts_node_is_null(dest) || text_of(dest) != "/dev/null") out.modifies_files = true;
  }

  // Depth first, each node before its children, children in order; an explicit stack, so that
  // deep nesting cannot exhaust the thread's stack.
  void walk(TSNode root) {
    std::vector<TSNode> stack{root};
    while (!stack.empty()) {
      TSNode n = stack.back();
      stack.pop_back();
      std::string_view type = ts_node_type(n);
      if (type == "command") on_command(n);
      else if (type == "file_redirect") on_file_redirect(n);
      // Pushed last to first, so that the first child is popped next. The test before the
      // decrement keeps the unsigned index from wrapping when there are no children.
      for (uint32_t i = ts_node_child_count(n); i-- > 0;) stack.push_back(ts_node_child(n, i));
    }
  }
};

}  // namespace

BashParserHooks& bash_parser_hooks() {
  static BashParserHooks hooks;
  return hooks;
}

// The view returned points into the table's string literals, so it stays valid after `name` is
// gone.
std::string_view file_operation_of(std::string_view name) {
  auto it = std::ranges::find(kFileModifyingCmds, name, &OpRow::name);
  return it == kFileModifyingCmds.end() ? std::string_view{} : it->op;
}

bool is_read_only_command(std::string_view name) {
  return std::ranges::find(kReadOnlyCmds, name) != kReadOnlyCmds.end();
}

BashAnalysis analyze_bash_command(std::string_view command) {
  std::unique_lock lock(g_parser_mutex);
  TSParser* parser = parser_locked();  // a failure to make it reaches the caller
  TSTree* tree = nullptr;
  // The length is passed as 32 bits; a longer command goes to the fallback instead of being cut
  // short.
  if (!bash_parser_hooks().fail_parse && command.size() <= UINT32_MAX) {
    tree = ts_parser_parse_string(parser, nullptr, command.data(),
                                  static_cast<uint32_t>(command.size()));
  }
  if (!tree) {
    lock.unlock();
    spdlog::debug("Tree-sitter parse failed: {}", "no syntax tree");
    return fallback_analysis(command);
  }
  TreeAnalyser analyser{command, {}};
  try {
    analyser.walk(ts_tree_root_node(tree));
  } catch (const std::exception& e) {
    // The tree is a plain C object that nothing else frees, so both this path and the normal one
    // delete it while the lock is held.
    ts_tree_delete(tree);
    lock.unlock();
    spdlog::debug("Tree-sitter parse failed: {}", e.what());
    return fallback_analysis(command);
  }
  ts_tree_delete(tree);
  lock.unlock();
  // Needed on this path only, as fallback_analysis makes the same check itself.
  check_dangers(command, analyser.out);
  // A member is not moved implicitly on return; without std::move the vectors would be copied.
  return std::move(analyser.out);
}

std::vector<FileOperation> detect_file_operations(std::string_view command) {
  return analyze_bash_command(command).file_ops;
}

}  // namespace vexo::treesitter
