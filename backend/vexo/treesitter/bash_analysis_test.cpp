/*
 * Runs command lines through the analyser and compares the commands, operations, flags and reasons
 * it returns. Both ways to a result are covered, the syntax tree and the first-word fallback, and
 * the fail_parse hook chooses between them. That hook is shared by the whole process, so a test
 * that sets it must clear it again, or later tests would silently exercise the fallback.
 */
#include "vexo/treesitter/bash_analysis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vexo::treesitter {
namespace {

using Strings = std::vector<std::string>;

std::vector<std::string> names_of(const BashAnalysis& a) {
  std::vector<std::string> names;
  for (const auto& c : a.commands) names.push_back(c.name);
  return names;
}

// Clears the hook in its destructor, so it is reset even when a failed ASSERT leaves the test
// early.
struct FallbackOn {
  FallbackOn() { bash_parser_hooks().fail_parse = true; }
  ~FallbackOn() { bash_parser_hooks().fail_parse = false; }
};

TEST(BashAnalysis, RemovalIsOneDeleteWithEveryArgument) {
  auto a = analyze_bash_command("rm -rf build");
  ASSERT_EQ(a.commands.size(), 1u);
  EXPECT_EQ(a.commands[0], (ShellCommand{"rm", {"-rf", "build"}, "rm -rf build"}));
  EXPECT_EQ(a.file_ops, (std::vector<FileOperation>{{"delete", "rm", {"-rf", "build"}}}));
  EXPECT_TRUE(a.modifies_files);
  EXPECT_FALSE(a.is_dangerous);
  EXPECT_TRUE(a.danger_reasons.empty());
  EXPECT_EQ(detect_file_operations("rm -rf build"), a.file_ops);
}

// Whether each command modifies files, and the operations it reports.
TEST(BashAnalysis, ModifiesFilesTable) {
  struct Case {
    const char* command;
    bool modifies;
    std::vector<FileOperation> ops;
  };
  // Operations come only from commands in the file-modifying table. A redirection sets the flag
  // alone, which is why `sort a > b` expects true with no operations.
  const Case cases[] = {
      {"/usr/bin/cp a b", true, {{"write", "cp", {"a", "b"}}}},
      {"cat notes.txt", false, {}},
      {"git status", true, {{"modify", "git", {"status"}}}},
      {"cd app && npm install", true, {{"modify", "npm", {"install"}}}},
      {"mkdir -p 'a b' && touch \"c d\"", true,
       {{"create", "mkdir", {"-p", "'a b'"}}, {"create", "touch", {"\"c d\""}}}},
      {"chmod +x run.sh", true, {{"permission", "chmod", {"+x", "run.sh"}}}},
      // Redirections that write a file, whatever the command.
      {"sort a > b", true, {}},
      {"ls > out.txt", true, {}},
      {"echo hi >> log.txt", true, {}},
      {"make &> build.log", true, {}},
      {"echo hi >| f", true, {}},
      {"cd a && ls > out.txt", true, {}},
      // To /dev/null, or reading: no change.
      {"echo hi > /dev/null", false, {}},
      {"make 2> /dev/null", false, {}},
      {"sort < in.txt", false, {}},
      {"ls -la | grep x", false, {}},
      {"python3 -c 'print(1)'", false, {}},
      // A ">" inside a command that is not read-only counts; inside a read-only one it does not.
      {"node -e \"a>b\"", true, {}},
      {"grep '>' notes.txt", false, {}},
  };
  for (const auto& c : cases) {
    auto a = analyze_bash_command(c.command);
    EXPECT_EQ(a.modifies_files, c.modifies) << c.command;
    EXPECT_EQ(a.file_ops, c.ops) << c.command;
  }
}

TEST(BashAnalysis, FindsCommandsInOrderNestedOnesAfterTheirCommand) {
  auto a = analyze_bash_command("echo $(rm -rf x) done");
  EXPECT_EQ(names_of(a), (Strings{"echo", "rm"}));
  EXPECT_EQ(a.commands[0].args, (Strings{"done"}));  // the substitution is no argument
  // The inner command's text covers its own node, without the surrounding "$(" and ")".
  EXPECT_EQ(a.commands[1].text, "rm -rf x");
  EXPECT_TRUE(a.modifies_files);

  // Commands are found across "&&", ";" and "|" alike, in source order.
  EXPECT_EQ(names_of(analyze_bash_command("cd app && npm install; ls | wc -l")),
            (Strings{"cd", "npm", "ls", "wc"}));
  EXPECT_EQ(analyze_bash_command("FOO=1 make").commands[0].name, "make");
  // Invalid UTF-8 is replaced, not passed on.
  EXPECT_EQ(analyze_bash_command("echo \xff").commands[0].args, (Strings{"\xEF\xBF\xBD"}));
}

TEST(BashAnalysis, DangerousPatternsInListOrder) {
  struct Case {
    const char* command;
    Strings reasons;
  };
  // Patterns match as substrings: "/tmp/x" begins with "/", so "rm -rf /" is reported, and "mkfs"
  // is found inside "mkfs.ext4" after sudo. "rm -r /tmp/x" lacks the "f" and matches nothing.
  const Case cases[] = {
      {"rm -rf /tmp/x", {"rm -rf /"}},
      {"rm -rf /*", {"rm -rf /", "rm -rf /*"}},
      {"rm -rf ~/old", {"rm -rf ~"}},
      {"sudo mkfs.ext4 /dev/sdb1", {"mkfs"}},
      {"cat img > /dev/sda", {"> /dev/sd"}},
      {"dd if=/dev/zero of=x bs=1M count=1", {"dd if=/dev/zero"}},
      {":(){ :|:& };:", {":(){ :|:& };:"}},
      {"chmod -R 777 / && chown -R me .", {"chmod -R 777 /", "chown -R"}},
      {"rm -r /tmp/x", {}},
  };
  for (const auto& c : cases) {
    auto a = analyze_bash_command(c.command);
    EXPECT_EQ(a.danger_reasons, c.reasons) << c.command;
    EXPECT_EQ(a.is_dangerous, !c.reasons.empty()) << c.command;
  }
}

TEST(BashAnalysis, BlankAndUnparsableCommandsStillGiveAResult) {
  for (const char* blank : {"", "   \t\n"}) {
    // Both paths must agree on blank text: the tree then holds no command, and the fallback finds
    // no word.
    for (bool fallback : {false, true}) {
      bash_parser_hooks().fail_parse = fallback;
      auto a = analyze_bash_command(blank);
      // Cleared straight after the call, because the broken command below needs a real parse.
      bash_parser_hooks().fail_parse = false;
      EXPECT_TRUE(a.commands.empty() && a.file_ops.empty() && a.danger_reasons.empty());
      EXPECT_FALSE(a.modifies_files || a.is_dangerous);
    }
  }
  // Text with syntax errors yields what the tree holds.
  auto broken = analyze_bash_command("rm -rf build && (((");
  EXPECT_TRUE(broken.modifies_files);
  EXPECT_THAT(names_of(broken), ::testing::Contains("rm"));
}

TEST(BashAnalysis, FallbackLooksAtTheFirstWordOnly) {
  FallbackOn on;
  auto a = analyze_bash_command("  /bin/rm -rf  /tmp/x ");
  ASSERT_EQ(a.commands.size(), 1u);
  // The name loses its path and the double blank vanishes between the arguments, but the text
  // keeps the input unchanged, outer blanks included.
  EXPECT_EQ(a.commands[0], (ShellCommand{"rm", {"-rf", "/tmp/x"}, "  /bin/rm -rf  /tmp/x "}));
  // The fallback sets the flag without listing operations, so an empty file_ops does not mean that
  // nothing changes.
  EXPECT_TRUE(a.file_ops.empty());
  EXPECT_TRUE(a.modifies_files);
  EXPECT_TRUE(a.danger_reasons.empty());  // the patterns are plain text
  // Above, two blanks before "/tmp/x" kept "rm -rf /" from matching; with a single blank it does.
  EXPECT_EQ(analyze_bash_command("rm -rf /tmp/x").danger_reasons, (Strings{"rm -rf /"}));

  auto cd = analyze_bash_command("cd app && npm install");
  EXPECT_EQ(names_of(cd), (Strings{"cd"}));
  // "cd" is not in the file-modifying table, and the npm after "&&" is only one of its arguments
  // here.
  EXPECT_FALSE(cd.modifies_files);
}

}  // namespace
}  // namespace vexo::treesitter
