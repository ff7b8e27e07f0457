/*
 * Pins how env files are read and rewritten, down to the exact bytes. The parsers are checked with
 * tables of texts; the writer runs on a real file in a temporary folder, where content, mode,
 * links and leftover files are examined. The last test goes through the process-wide settings to
 * see which file a saved value lands in.
 */
#include "vexo/config/env_file.h"

#include <sys/stat.h>

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vexo/config/settings.h"
#include "testing/temp_dir.h"

namespace vexo::config {
namespace {

namespace fs = std::filesystem;
using halvo::testing::read_file;
using halvo::testing::TempDir;
using halvo::testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Turns C string pairs into EnvEntry values, so that the tables stay short.
std::vector<EnvEntry> entries(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  std::vector<EnvEntry> out;
  for (auto& [k, v] : pairs) out.push_back({k, v});
  return out;
}

TEST(ParseEnvText, ReadsPairsAndSkipsWhatIsNotOne) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<EnvEntry> expected;
  };
  // The last case keeps both A pairs: folding repeated keys is left to the caller. In the quotes
  // case M keeps its marks because the opening and closing ones differ.
  const Case cases[] = {
      {"plain pairs in order", "A=1\nB=two\n", entries({{"A", "1"}, {"B", "two"}})},
      {"blank and comment lines", "\n  # A=1\n#B=2\n\nC=3", entries({{"C", "3"}})},
      {"line without '='", "JUSTTEXT\nD=4", entries({{"D", "4"}})},
      {"value keeps further '=' and '#'", "URL=https://x/?a=b#frag",
       entries({{"URL", "https://x/?a=b#frag"}})},
      {"backslash is literal", "P=a\\nb\\", entries({{"P", "a\\nb\\"}})},
      {"surrounding blanks trimmed", "  K = v  \n", entries({{"K", "v"}})},
      {"matching quotes removed", "Q=\"quoted value\"\nS='single'\nM=\"mixed'",
       entries({{"Q", "quoted value"}, {"S", "single"}, {"M", "\"mixed'"}})},
      {"export prefix", "export E=5", entries({{"E", "5"}})},
      {"CRLF lines", "A=1\r\nB=2\r\n", entries({{"A", "1"}, {"B", "2"}})},
      {"empty value", "WAKE_WORD_THRESHOLD=", entries({{"WAKE_WORD_THRESHOLD", ""}})},
      {"empty key skipped", "=nokey\nF=6", entries({{"F", "6"}})},
      {"repeated key kept twice", "A=1\nA=2", entries({{"A", "1"}, {"A", "2"}})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_env_text(c.text), c.expected) << c.name;
  }
}

TEST(ParseManagedEnvText, TakesValuesLiterally) {
  // The blank before http stays while the one at the line's end goes, and the quotes around q are
  // part of the value. NOEQ is dropped, but E= counts as a pair with an empty value.
  EXPECT_EQ(parse_managed_env_text("  # c\nHALVO_OAUTH_URL= http://x \nNOEQ\n  K=\"q\"  \nE=\n"),
            entries({{"HALVO_OAUTH_URL", " http://x"}, {"K", "\"q\""}, {"E", ""}}));
}

TEST(ReadEnvFile, MissingFileIsNothing) {
  TempDir dir;
  EXPECT_FALSE(read_env_file(dir.path() / "absent").has_value());
  write_file(dir.path() / ".env", "A=1");
  EXPECT_THAT(*read_env_file(dir.path() / ".env"), ElementsAre(EnvEntry{"A", "1"}));
}

// Keeps the permission and special bits and masks out the file type. The struct starts zeroed, so
// a failed stat reads as mode 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class WriteEnvValue : public ::testing::Test {
 protected:
  fs::path file() const { return dir_.path() / ".env"; }
  // The mode is set after writing, so it is the one asked for whatever the umask.
  void seed(std::string_view text, mode_t mode = 0600) {
    write_file(file(), text);
    ::chmod(file().c_str(), mode);
  }
  // A fresh folder for each test, so no file from one test is seen by another.
  TempDir dir_;
};

TEST_F(WriteEnvValue, RewritesTheText) {
  struct Case {
    const char* name;
    const char* before;
    const char* key;
    const char* value;
    const char* after;
  };
  // In the "only lines starting with key=" case, a longer name, a comment and an indented line are
  // all left as they are, and the pair is appended.
  const Case cases[] = {
      {"two lines of the key both replaced", "TOKEN=old\nOTHER=1\nTOKEN=older", "TOKEN", "new",
       "TOKEN=new\nOTHER=1\nTOKEN=new"},
      {"missing key appended after a line break", "OTHER=1", "TOKEN", "new", "OTHER=1\nTOKEN=new"},
      {"text ending in a line break gets no blank line", "OTHER=1\n", "TOKEN", "new",
       "OTHER=1\nTOKEN=new"},
      {"empty file", "", "TOKEN", "new", "TOKEN=new"},
      {"backslash written unchanged", "TOKEN=x", "TOKEN", "a\\b\\n\\", "TOKEN=a\\b\\n\\"},
      {"empty value forgets the key", "TOKEN=x\nB=2\n", "TOKEN", "", "TOKEN=\nB=2\n"},
      {"only lines starting with key= match", "TOKENX=1\n# TOKEN=2\n TOKEN=3", "TOKEN", "v",
       "TOKENX=1\n# TOKEN=2\n TOKEN=3\nTOKEN=v"},
      {"CRLF line keeps its ending", "TOKEN=old\r\nB=2\r\n", "TOKEN", "new",
       "TOKEN=new\r\nB=2\r\n"},
      {"value with '=' and '#' is literal", "", "URL", "http://h/?a=b#c", "URL=http://h/?a=b#c"},
  };
  for (const auto& c : cases) {
    seed(c.before);
    // `c.after` is compared with the whole file, so a line break added or lost anywhere fails the
    // case.
    EXPECT_TRUE(write_env_value(file(), c.key, c.value)) << c.name;
    EXPECT_EQ(read_file(file()), c.after) << c.name;
  }
}

// A missing file means false, not creation, and no temporary file may be left behind either.
TEST_F(WriteEnvValue, WithoutAFileNothingIsCreated) {
  EXPECT_FALSE(write_env_value(file(), "TOKEN", "v"));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(WriteEnvValue, KeepsOwnerOnlyModeAndLeavesNoTemporaryFile) {
  for (const mode_t before : {mode_t{0600}, mode_t{0644}}) {
    seed("A=1\n", before);
    ASSERT_TRUE(write_env_value(file(), "B", "2"));
    // A file that began as 0644 ends as 0600 too, since the writer sets its own mode. std::oct
    // only shapes the failure message.
    EXPECT_EQ(mode_of(file()), 0600u) << std::oct << before;
  }
  std::vector<fs::path> names;
  for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename());
  // After two writes the folder holds just the env file, so both temporary copies were renamed
  // into place.
  EXPECT_THAT(names, ElementsAre(fs::path(".env")));
}

TEST_F(WriteEnvValue, RefusesWhatCannotBeOneLineAndLeavesTheFile) {
  struct Case {
    const char* name;
    std::string key;
    std::string value;
    const char* message_part;
  };
  // Bad characters in a key share one message that mentions '=', which is why the line break case
  // looks for that text. The NUL value needs its length, or it would end at "a".
  const Case cases[] = {
      {"line feed in value", "TOKEN", "a\nINJECTED=1", "line break"},
      {"carriage return in value", "TOKEN", "a\rb", "line break"},
      {"NUL in value", "TOKEN", std::string("a\0b", 3), "NUL"},
      {"empty key", "", "v", "empty"},
      {"'=' in key", "A=B", "v", "'='"},
      {"line break in key", "A\nB", "v", "'='"},
  };
  for (const auto& c : cases) {
    seed("TOKEN=old\n");
    try {
      write_env_value(file(), c.key, c.value);
      // Reached only when the write did not throw.
      ADD_FAILURE() << c.name << ": not refused";
    } catch (const EnvValueError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message_part)) << c.name;
      // The message must not repeat the refused value, as it could be a token.
      EXPECT_THAT(e.what(), Not(HasSubstr("INJECTED"))) << c.name;
    }
    EXPECT_EQ(read_file(file()), "TOKEN=old\n") << c.name;
  }
}

TEST_F(WriteEnvValue, SeveralPairsGoInTogetherOrNotAtAll) {
  seed("A=1\nB=2\n");
  // A and B are replaced where they stand and C goes after the last line, so the file order
  // differs from the order of the pairs. C ends up without a line break.
  ASSERT_TRUE(write_env_values(file(), {{"A", "one"}, {"C", "three"}, {"B", "two"}}));
  EXPECT_EQ(read_file(file()), "A=one\nB=two\nC=three");
  // One pair that cannot be written: none is.
  seed("A=1\n");
  // A would be accepted alone and comes first, yet it must not reach the file.
  EXPECT_THROW(write_env_values(file(), {{"A", "ok"}, {"B", "bad\nline"}}), EnvValueError);
  EXPECT_EQ(read_file(file()), "A=1\n");
}

TEST_F(WriteEnvValue, StaleTemporaryCopiesAreRemoved) {
  seed("A=1\n");
  // The name is "." + ".env" + "." and six characters, hence the two leading dots. ".env.orig" has
  // one dot and stays.
  write_file(dir_.path() / "..env.Ab3xYz", "A=half written");  // as a kill leaves it
  write_file(dir_.path() / ".env.orig", "kept: not a temporary name");
  write_file(dir_.path() / "other.txt", "kept");
  EXPECT_EQ(remove_stale_env_copies(file()), 1);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename());
  // Folder listings have no fixed order.
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre(".env", ".env.orig", "other.txt"));
  EXPECT_EQ(read_file(file()), "A=1\n");
}

// A rename onto the link's own path would turn it into a plain file and leave real.env with the
// old value.
TEST_F(WriteEnvValue, WritesThroughASymbolicLink) {
  const fs::path real = dir_.path() / "real.env";
  write_file(real, "A=1");
  fs::create_symlink(real, file());
  ASSERT_TRUE(write_env_value(file(), "A", "2"));
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(read_file(real), "A=2");
}

TEST(PersistEnvValue, WritesTheSettingsEnvFile) {
  TempDir dir;
  const fs::path user_env = dir.path() / "app" / ".env";
  write_file(user_env, "TELEGRAM_BOT_TOKEN=\n");
  // The settings object is shared by the process, so it stays installed for tests that run later.
  // The override variable names the file that persist_env_value writes.
  install_settings(
      Settings::build(EnvMap{{"HALVO_PHONE_ENV_FILE", user_env.string()},
                             {"HALVO_PHONE_DATA_PATH", (dir.path() / "data").string()}},
                      dir.path() / "program"));
  EXPECT_TRUE(persist_env_value("TELEGRAM_BOT_TOKEN", "123:abc"));
  EXPECT_EQ(read_file(user_env), "TELEGRAM_BOT_TOKEN=123:abc\n");
  // A development run writes PROJECT_ROOT/.env.local, and only when it exists.
  install_settings(Settings::build(EnvMap{}, dir.path() / "program"));
  EXPECT_FALSE(persist_env_value("TELEGRAM_BOT_TOKEN", "x"));
  EXPECT_FALSE(fs::exists(dir.path() / "program" / ".env.local"));
}

}  // namespace
}  // namespace vexo::config
