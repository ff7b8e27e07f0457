/*
 * Checks the env file parser, the merge and the synchronisation on real files in temporary
 * folders. Most of the merge rules sit in one table whose cases give a template, a user file and
 * the exact bytes expected afterwards, and each case is synchronised twice to show that the second
 * pass changes nothing. The separate tests cover the marker block, repeated empty entries, invalid
 * or absent input, and file modes.
 */
#include "supervisor/env_sync.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace halvo::shell {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(ParseEnvFile, KeysValuesCommentsAndRepeats) {
  EnvMap m = parse_env_file(
      "# comment\n\n  A=1  \r\nB = two\nexport C=\"q\"\nnoequals\nA=3\nD=\nE=x=y\n   # indented "
      "comment\n");
  // A ends as 3 because the later line wins. Blanks beside the equals sign stay in "B " and "
  // two", `export` is part of the key, quotes are kept, and E splits at its first equals sign. The
  // line without an equals sign is dropped.
  EnvMap want = {{"A", "3"}, {"B ", " two"}, {"export C", "\"q\""}, {"D", ""}, {"E", "x=y"}};
  EXPECT_EQ(m, want);
  EXPECT_TRUE(parse_env_file("").empty());
}

// Each case: the template, the user file before (nullptr: none), and the exact file after.
struct SyncCase {
  const char* name;
  const char* templ;
  const char* user_before;
  const char* user_after;
  // True when the run should log a first launch or an update, which is how the test tells a
  // rewrite from an untouched file.
  bool rewritten;
};

class EnvSyncTable : public ::testing::TestWithParam<SyncCase> {};

TEST_P(EnvSyncTable, ResultingFile) {
  const SyncCase& c = GetParam();
  TempDir dir;
  fs::path R = dir / "res";
  fs::path A = dir / "data";
  write_file(R / ".env.electron", c.templ);
  // Written as 0600 so that the mode check below also holds for cases that are not rewritten.
  // Without a user file the data folder doesn't exist either, and the synchronisation has to
  // create it.
  if (c.user_before) write_file(A / ".env", c.user_before, 0600);
  auto answer = sync_user_env(R, A);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, A / ".env");
  EXPECT_EQ(read_file(A / ".env"), c.user_after);
  EXPECT_EQ(mode_of(A / ".env"), 0600u);
  std::string log = read_file(A / "backend-startup.log");
  bool updated = log.find("Updated user .env with managed keys") != std::string::npos;
  bool first = log.find("First launch") != std::string::npos;
  EXPECT_EQ(updated || first, c.rewritten) << log;

  // A second synchronisation right after writes nothing.
  fs::remove(A / "backend-startup.log");
  ASSERT_TRUE(sync_user_env(R, A));
  EXPECT_EQ(read_file(A / ".env"), c.user_after);
  // Added keys are now found in the user file and managed values equal the template, so the merge
  // returns its input and nothing is logged. The log was removed above, and read_file gives an
  // empty text for it.
  EXPECT_EQ(read_file(A / "backend-startup.log"), "");
}

// The cases pair up around one rule each. A user's OPENAI_MODEL=mine stays, while an empty MODEL=
// is filled with gpt. A managed URL is replaced on both of its lines, the indented one losing its
// blanks, but an empty template value doesn't erase the user's. "K = V" has the key "K " and not
// K, so K=T is appended as missing. In key_added, EMPTY is added although it has no value, and
// added keys come in map order.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnvSyncTable,
    ::testing::Values(SyncCase{"first_launch",
                               "# header\nZED=1\n\nHALVO_CLIENT_ID=abc\nALPHA=x\nZED=2\n", nullptr,
                               "ALPHA=x\nHALVO_CLIENT_ID=abc\nZED=2\n", true},
                      SyncCase{"in_step", "A=1\nHALVO_CLIENT_ID=c\n",
                               "# mine\nA=1\nHALVO_CLIENT_ID=c\n",
                               "# mine\nA=1\nHALVO_CLIENT_ID=c\n", false},
                      SyncCase{"key_added", "A=1\nNEW=n\nEMPTY=\n", "A=1\n\n\n",
                               "A=1\n\n# — Auto-added by app update —\nEMPTY=\nNEW=n\n", true},
                      SyncCase{"user_value_kept", "OPENAI_MODEL=gpt\n", "OPENAI_MODEL=mine\n",
                               "OPENAI_MODEL=mine\n", false},
                      SyncCase{"empty_user_value_filled", "MODEL=gpt\n",
                               "# keep\nMODEL=\nOTHER=1\n", "# keep\nMODEL=gpt\nOTHER=1\n", true},
                      SyncCase{"managed_key_changed", "HALVO_BACKEND_URL=https://new\n",
                               "HALVO_BACKEND_URL=https://old\nMY_HALVO_BACKEND_URL=https://old\n"
                               "  HALVO_BACKEND_URL=https://old\n",
                               "HALVO_BACKEND_URL=https://new\nMY_HALVO_BACKEND_URL=https://old\n"
                               "HALVO_BACKEND_URL=https://new\n",
                               true},
                      SyncCase{"managed_key_empty_in_template", "HALVO_CLIENT_ID=\n",
                               "HALVO_CLIENT_ID=mine\n", "HALVO_CLIENT_ID=mine\n", false},
                      SyncCase{"blanks_around_equals", "K=T\n", "K = V\n",
                               "K = V\n\n# — Auto-added by app update —\nK=T\n", true},
                      SyncCase{"comments_and_crlf_kept", "HALVO_OAUTH_URL=https://a\n",
                               "# top\r\nHALVO_OAUTH_URL=https://b\r\n# end\r\n",
                               "# top\r\nHALVO_OAUTH_URL=https://a\r\n# end\r\n", true},
                      SyncCase{"user_key_absent_from_template_kept", "A=1\n", "A=1\nMINE=x\n",
                               "A=1\nMINE=x\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The merge appends missing keys at the end and does not search for an earlier marker, so B gets a
// block of its own. C, under the first marker, is treated like an ordinary user entry.
TEST(EnvSync, MarkerBlockIsAddedAgainBelowTheEnd) {
  TempDir dir;
  write_file(dir / "res/.env.electron", "A=1\nB=2\n");
  write_file(dir / "data/.env", "A=1\n\n# — Auto-added by app update —\nC=3\n", 0600);
  ASSERT_TRUE(sync_user_env(dir / "res", dir / "data"));
  EXPECT_EQ(read_file(dir / "data/.env"),
            "A=1\n\n# — Auto-added by app update —\nC=3\n\n# — Auto-added by app update —\nB=2\n");
}

TEST(EnvSync, OnlyTheFirstEmptyEntryOfAKeyIsFilled) {
  // MODEL is not a managed key, so the fill stops at its first matching line; a managed key would
  // have been replaced on both.
  EXPECT_EQ(merge_user_env("MODEL=\nMODEL=\n", {{"MODEL", "gpt"}}), "MODEL=gpt\nMODEL=\n");
}

TEST(EnvSync, MissingTemplateAnswersNothingAndLogs) {
  TempDir dir;
  // The message about the missing template is logged before the synchronisation creates the data
  // folder, so the folder is made here.
  fs::create_directories(dir / "data");
  EXPECT_FALSE(sync_user_env(dir / "res", dir / "data"));
  std::string log = read_file(dir / "data/backend-startup.log");
  EXPECT_NE(log.find("ERROR No bundled .env.electron at \"" + (dir / "res/.env.electron").native() +
                     "\""),
            std::string::npos)
      << log;
  EXPECT_FALSE(fs::exists(dir / "data/.env"));
}

TEST(EnvSync, UnreadableOrInvalidUserFileIsLeftAlone) {
  TempDir dir;
  write_file(dir / "res/.env.electron", "A=1\n");
  // The bytes ff and fe can't occur in UTF-8. The mode 0644 serves as a witness: a rewrite would
  // have turned it into 0600.
  write_file(dir / "data/.env", "B=\xff\xfe\n", 0644);
  auto answer = sync_user_env(dir / "res", dir / "data");
  ASSERT_TRUE(answer);
  EXPECT_EQ(read_file(dir / "data/.env"), "B=\xff\xfe\n");
  EXPECT_EQ(mode_of(dir / "data/.env"), 0644u);
}

TEST(EnvSync, InvalidTemplateAnswersNothing) {
  TempDir dir;
  write_file(dir / "res/.env.electron", "A=\xff\n");
  // The template is validated before the check for a first launch, so no user file is created from
  // it.
  EXPECT_FALSE(sync_user_env(dir / "res", dir / "data"));
  EXPECT_FALSE(fs::exists(dir / "data/.env"));
}

TEST(EnvSync, RewriteLeavesNoTemporaryFilesAndBecomesPrivate) {
  TempDir dir;
  write_file(dir / "res/.env.electron", "NEW=1\n");
  write_file(dir / "data/.env", "OLD=1\n", 0644);
  ASSERT_TRUE(sync_user_env(dir / "res", dir / "data"));
  // The rename puts a new file with its own mode in place of the 0644 one.
  EXPECT_EQ(mode_of(dir / "data/.env"), 0600u);
  int files = 0;
  for (auto& e : fs::directory_iterator(dir / "data")) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 2);  // .env and the log
}

}  // namespace
}  // namespace halvo::shell
