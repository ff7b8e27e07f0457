// Backup export, import and data reset: real SQLite files, real folders, real ZIP archives.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zip.h>

#include <gmock/gmock.h>
#include <boost/json/parse.hpp>

#include <map>
#include <set>

#include "vexo/config/child_env.h"
#include "testing/scoped_env.h"
#include "vexo/config/env_file.h"
#include "vexo/llm/auth_store.h"
#include "testing/stub_cloud.h"
#include "vexo/routers/backup_archive.h"
#include "vexo/routers/routers.h"
#include "vexo/routers/test_support.h"

namespace vexo::routers {
namespace {

using namespace test_support;
using halvo::testing::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

// ---- ZIP helpers ----

struct Member {
  std::string name;
  std::string data;
  // Turns the member into a symbolic link whose `data` is the link's target, as in
  // {"content/link", "/etc", true}. The file type lives in the ZIP attributes, so the bytes alone
  // would not make it a link.
  bool link = false;
  // CP437 exists here for names longer than a ZIP can hold directly: the format stores a name's
  // length in 16 bits, at most 65,535 bytes. One byte 0xB0 reads back as three bytes of UTF-8, so
  // 23,334 stored bytes become 70,002.
  zip_flags_t encoding = ZIP_FL_ENC_UTF_8;  // ZIP_FL_ENC_CP437: a name read back as UTF-8
};

// Stores the member names exactly as given, climbing and absolute ones included, since refusing or
// cleaning them is what the tests measure. An archive already at `file` is truncated, so a test
// can reuse one path. It returns void because the ASSERT macros need that; after a failed one the
// caller carries on.
void write_zip(const fs::path& file, const std::vector<Member>& members,
               zip_int32_t method = ZIP_CM_STORE) {
  int err = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& m : members) {
    // With the last argument 0 the library neither copies nor frees the buffer. It reads the bytes
    // when the archive is closed, so `members` has to stay alive and unchanged until zip_close
    // returns.
    zip_source_t* src = zip_source_buffer(z, m.data.data(), m.data.size(), 0);
    const auto idx = zip_file_add(z, m.name.c_str(), src, m.encoding);
    ASSERT_GE(idx, 0) << m.name;
    zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), method, 0);
    if (m.link) {
      // For entries marked as made on Unix the upper 16 bits of the external attributes hold the
      // file mode, hence the shift. S_IFLNK there is what tells a reader that the entry is a link.
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
    }
  }
  // Adding members only queues them; the archive is written here. A full disk or an unreadable
  // source therefore shows up at this call, not at zip_file_add.
  ASSERT_EQ(zip_close(z), 0);
}

struct ReadMember {
  std::string data;
  std::uint16_t method = 0;
};

// Reads the archive with libzip directly instead of the code under test, so an export is judged
// independently. The map sorts by name, which is why tests can list the members in byte order with
// ElementsAre. If a name occurs twice, the later entry wins.
std::map<std::string, ReadMember> read_zip(const fs::path& file) {
  std::map<std::string, ReadMember> out;
  int err = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_RDONLY, &err);
  EXPECT_NE(z, nullptr);
  // The ASSERT macros cannot be used in a function that returns a value, so the failure is
  // recorded above and the null handle is kept from the calls below by this return.
  if (!z) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    ReadMember m;
    // zip_fread hands out the unpacked bytes whatever the method, so the stored method has to be
    // noted separately for the check that an export is uncompressed.
    m.method = st.comp_method;
    m.data.resize(st.size);
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, m.data.data(), st.size);
    zip_fclose(f);
    out[st.name] = std::move(m);
  }
  // Closes the archive without writing anything back, which suits a read-only handle.
  zip_discard(z);
  return out;
}

// Returns the content type first and the body second. The boundary is `b` itself; each delimiter
// line in the body puts two more dashes before it, and the last one two after it. `data` goes in
// unescaped, so it must not contain the delimiter. Another `field` name builds a request in which
// the expected file is absent.
std::pair<std::string, std::string> multipart(const std::string& filename, const std::string& data,
                                              const std::string& field = "file") {
  const std::string b = "----vexo-test-boundary";
  std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"" + field +
                     "\"; filename=\"" + filename + "\"\r\nContent-Type: application/zip\r\n\r\n" +
                     data + "\r\n--" + b + "--\r\n";
  return {"multipart/form-data; boundary=" + b, body};
}

// Every row of every table, as text, for comparing two databases.
std::map<std::string, std::vector<std::string>> dump_tables(database::Engine& engine) {
  std::map<std::string, std::vector<std::string>> out;
  auto session = engine.session();
  for (const auto table : database::kTableNames) {
    // Ordering by the first column keeps the comparison independent of the order in which SQLite
    // happens to return rows, which may differ between a database and its restored copy.
    auto st = session.prepare("SELECT * FROM " + std::string(table) + " ORDER BY 1");
    auto& rows = out[std::string(table)];
    while (st.step()) {
      std::string row;
      // A NULL becomes "<null>" so that it does not compare equal to an empty text, and the bar
      // after each value keeps ("ab", "c") apart from ("a", "bc").
      for (int c = 0; c < st.column_count(); ++c)
        row += (st.column_is_null(c) ? "<null>" : st.column_text(c)) + "|";
      rows.push_back(row);
    }
  }
  return out;
}

// Maps each file's path relative to `root` to its content, so trees under different installations
// compare directly. Empty folders leave no entry and a missing root gives an empty map, so a test
// that cares about a folder's existence has to check it separately. Linked folders are not
// entered, as the iterator does not follow them by default.
std::map<std::string, std::string> files_under(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[e.path().lexically_relative(root).string()] = read_file(e.path());
  }
  return out;
}

// ---- Export and import on their own data folders ----

struct Installation {
  // A complete installation under `base`, with its settings built from an explicit map. Several
  // can live in one test under different bases, one as the source of an archive and another as its
  // target. The data folders are created before init_db runs.
  explicit Installation(const fs::path& base)
      : settings(config::Settings::build(
            config::EnvMap{{"HALVO_PHONE_DATA_PATH", (base / "data").string()},
                           {"HALVO_PHONE_ENV_FILE", (base / "user.env").string()}},
            base / "program")),
        engine(settings.DATA_DIR) {
    settings.ensure_data_directories();
    database::init_db(engine);
  }
  backup::Paths paths() const { return backup::Paths::from(settings); }
  // Has to stay declared before `engine`: members are initialised in declaration order, and the
  // engine's constructor argument is read from these settings.
  config::Settings settings;
  database::Engine engine;
};

class BackupArchiveTest : public ::testing::Test {
 protected:
  // Declared before `base_`, which refers to a path inside it. In the other order the reference
  // would be taken from an object not yet constructed.
  halvo::testing::TempDir dir_{"vexo-backup-test"};
  const fs::path& base_ = dir_.path();
};

TEST_F(BackupArchiveTest, ExportThenImportIntoAFreshFolderGivesBackRowsAndFiles) {
  Installation a(base_ / "a");
  {
    // The inner block ends the session before the export starts, so the archive is made from
    // committed rows with no transaction left open by the test.
    auto s = a.engine.session();
    s.prepare(
         "INSERT INTO conversation (id, title, created_at, updated_at) VALUES ('c1', 'Call', ?, ?)")
        .bind(1, database::utc_now())
        .bind(2, database::utc_now())
        .run();
    s.prepare(
         "INSERT INTO message (id, conversation_id, role, content, timestamp) "
         "VALUES ('m1', 'c1', 'user', 'hello', ?)")
        .bind(1, database::utc_now())
        .run();
    s.prepare(
         "INSERT INTO useraction (id, title, prompt, icon, sort_order, created_at) "
         "VALUES ('a1', 'T', 'P', NULL, 2, ?)")
        .bind(1, database::utc_now())
        .run();
    // The value is JSON text, quotes included, so the stored string is "light" with its quotation
    // marks.
    s.prepare("INSERT INTO appsetting (key, value) VALUES ('theme', '\"light\"')").run();
    s.commit();
  }
  const fs::path d = a.settings.DATA_DIR;
  write_file(d / "content/memories/my_human.md", "# Me");
  write_file(d / "content/soul/soul.md", "soul");
  // The explicit length of 7 carries the zero byte and what follows it. Built from the literal
  // alone, the string would stop after "RIFF" and the test would not show that binary content
  // survives.
  write_file(d / "media/audio/a.wav", std::string("RIFF\0\1\2", 7));
  write_file(a.settings.PROJECTS_DIR / "site/index.html", "<p>");
  write_file(a.settings.DOCUMENTS_DIR / "notes.txt", "notes");
  write_file(d / "logs/audit/x.log", "log");
  write_file(d / ".vexo_birth", "2025-01-01");
  write_file(d / "DESIGN_GUIDELINES.md", "design");
  // This file and the next two lie outside the exported set. The exact list of member names
  // further down fails if one of them slips into the archive.
  write_file(d / "kb/uploads/u.pdf", "not exported");
  write_file(d / "summaries/c1.md", "not exported");
  write_file(a.settings.WORKSPACE_DIR / "other/x.txt", "not exported");

  const fs::path work = base_ / "work";
  fs::create_directories(work);
  // Both time texts are passed in by the caller, so the file name and the metadata can be compared
  // with fixed strings.
  const auto result = backup::export_archive(a.paths(), work, "20250102_030405",
                                             "2025-01-02T03:04:05.000000+00:00");
  EXPECT_EQ(result.file_name, "vexo_backup_20250102_030405.zip");

  const auto members = read_zip(result.archive);
  std::vector<std::string> names;
  for (const auto& [name, m] : members) {
    names.push_back(name);
    EXPECT_EQ(m.method, ZIP_CM_STORE) << name;
  }
  EXPECT_THAT(names,
              UnorderedElementsAreArray(
                  {"vexo.db", "content/memories/my_human.md", "content/soul/soul.md",
                   "media/audio/a.wav", "projects/site/index.html", "documents/notes.txt",
                   "logs/audit/x.log", ".vexo_birth", "DESIGN_GUIDELINES.md", "metadata.json"}));
  // Compared as text, not as parsed JSON, so the key order and the indentation are pinned too. The
  // counts are files, not folders: content holds my_human.md and soul.md and so counts 2.
  EXPECT_EQ(members.at("metadata.json").data,
            "{\n"
            "  \"version\": \"2\",\n"
            "  \"timestamp\": \"2025-01-02T03:04:05.000000+00:00\",\n"
            "  \"counts\": {\n"
            "    \"content\": 2,\n"
            "    \"media\": 1,\n"
            "    \"projects\": 1,\n"
            "    \"documents\": 1,\n"
            "    \"logs\": 1\n"
            "  }\n"
            "}");

  Installation b(base_ / "b");
  const fs::path import_work = base_ / "import";
  fs::create_directories(import_work);
  const auto opened = backup::unpack_backup(result.archive, import_work);
  EXPECT_EQ(opened.timestamp, "2025-01-02T03:04:05.000000+00:00");
  backup::restore_unpacked(b.paths(), b.engine, import_work);

  // The rows are compared, not the database files, since two SQLite files with the same rows can
  // differ in their bytes. The size check after it rules out that both dumps agree merely because
  // they are empty.
  EXPECT_EQ(dump_tables(b.engine), dump_tables(a.engine));
  EXPECT_EQ(dump_tables(b.engine)["message"].size(), 1u);
  const fs::path e = b.settings.DATA_DIR;
  for (const char* folder : {"content", "media", "logs"})
    EXPECT_EQ(files_under(e / folder), files_under(d / folder)) << folder;
  EXPECT_EQ(files_under(b.settings.PROJECTS_DIR), files_under(a.settings.PROJECTS_DIR));
  EXPECT_EQ(files_under(b.settings.DOCUMENTS_DIR), files_under(a.settings.DOCUMENTS_DIR));
  EXPECT_EQ(read_file(e / ".vexo_birth"), "2025-01-01");
  // The archive does carry this file, as the member list above shows, but a restore does not put
  // it in place. The two files checked after it were not in the archive at all.
  EXPECT_FALSE(fs::exists(e / "DESIGN_GUIDELINES.md"));
  EXPECT_FALSE(fs::exists(e / "kb/uploads/u.pdf"));
  EXPECT_FALSE(fs::exists(e / "summaries"));
  // The restored database must be readable and writable by its owner alone, mode 0600, whatever
  // the mode of the unpacked file was.
  EXPECT_EQ(fs::status(e / "vexo.db").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(BackupArchiveTest, ImportReplacesFoldersTheArchiveHoldsAndLeavesTheOthers) {
  Installation b(base_ / "b");
  const fs::path d = b.settings.DATA_DIR;
  write_file(d / "content/old.md", "old");
  write_file(d / "logs/keep.log", "kept");
  const fs::path zip = base_ / "in.zip";
  write_zip(zip, {{"metadata.json", "{}"}, {"content/new.md", "new"}});
  fs::create_directories(base_ / "w");
  const auto opened = backup::unpack_backup(zip, base_ / "w");
  EXPECT_FALSE(opened.timestamp.has_value());
  backup::restore_unpacked(b.paths(), b.engine, base_ / "w");
  // The folder is replaced as a whole, not merged: old.md is gone although the archive says
  // nothing about it. The archive has no logs member, so the logs folder next to it keeps its
  // file.
  EXPECT_EQ(files_under(d / "content"), (std::map<std::string, std::string>{{"new.md", "new"}}));
  EXPECT_EQ(read_file(d / "logs/keep.log"), "kept");
}

TEST_F(BackupArchiveTest, MemberNamesStayInsideTheExtractionFolder) {
  struct Case {
    const char* name;
    std::optional<std::string> target;
  };
  // A ".." part is dropped, not resolved: "content/../../../x" becomes "content/x", not "x". A
  // leading slash goes the same way, and a name with no part left has no target. A backslash is an
  // ordinary character here, so "a\\..\\b" stays a single file name.
  const Case cases[] = {
      {"content/a.md", "content/a.md"},
      {"../escape.txt", "escape.txt"},
      {"/etc/passwd", "etc/passwd"},
      {"content/../../../x", "content/x"},
      {"./a/./b", "a/b"},
      {"..", std::nullopt},
      {"/", std::nullopt},
      {"a\\..\\b", "a\\..\\b"},
  };
  for (const auto& c : cases) {
    const auto got = backup::member_target(c.name);
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.target) << c.name;
  }

  const fs::path zip = base_ / "evil.zip";
  write_zip(zip, {{"metadata.json", R"({"timestamp": "t"})"},
                  {"../escape.txt", "x"},
                  {"../../escape2.txt", "x"},
                  {"/tmp-abs.txt", "x"},
                  {"content/link", "/etc", true}});
  // The work folder sits two levels down so that a member that did climb would still be seen. From
  // work/extracted, "../escape.txt" would land in work and "../../escape2.txt" in deep, and the
  // listing of deep covers both.
  const fs::path work = base_ / "deep/work";
  fs::create_directories(work);
  backup::unpack_backup(zip, work);
  EXPECT_EQ(files_under(base_ / "deep"),
            (std::map<std::string, std::string>{
                {"work/extracted/escape.txt", "x"},
                {"work/extracted/escape2.txt", "x"},
                {"work/extracted/tmp-abs.txt", "x"},
                {"work/extracted/metadata.json", R"({"timestamp": "t"})"}}));
  EXPECT_FALSE(fs::exists(base_ / "escape.txt"));
  // The listing above cannot show this link, because it points to a folder and only regular files
  // are listed. fs::exists follows links, and /etc exists, so a link created here would make this
  // check fail.
  EXPECT_FALSE(fs::exists(work / "extracted/content/link"));
  EXPECT_FALSE(fs::exists(fs::path("/tmp-abs.txt")));
}

TEST(MemberNames, BoundsEachNameAndFindsFilesThatAreFolders) {
  // Small bounds let short names reach each of them: 40 bytes for the whole name, 4 parts, 8 bytes
  // for one part. Each is tested at the limit and just beyond it.
  const backup::MemberLimits limits{.max_name = 40, .max_depth = 4, .max_part = 8};
  const auto repeat = [](std::string_view part, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += part;
    return out;
  };
  struct Case {
    std::vector<std::string> names;
    std::string refusal;  // empty: accepted
  };
  // The length bound counts the raw name, so twenty "./" are exactly 40 bytes and pass although no
  // part remains. A trailing slash marks a folder, so "a/" and "a" clash. The same file named
  // twice is accepted, and "../a/c/d" counts as a/c/d, which fits the folder entry "a/c/".
  const Case cases[] = {
      {{"a/b/c/d"}, ""},
      {{"a/b/c/d/e"}, "invalid archive member"},
      {{"/a/./b/../c//d/"}, ""},  // dropped parts are not counted
      {{repeat("./", 20)}, ""},
      {{repeat("./", 20) + "x"}, "invalid archive member"},  // 41 bytes
      {{"abcdefgh/x"}, ""},
      {{"abcdefghi/x"}, "invalid archive member"},
      {{"ok", "a/b/c/d/e/f"}, "invalid archive member"},
      {{"a", "a/b"}, "Invalid backup: a member is both a file and a folder"},
      {{"a/b", "a"}, "Invalid backup: a member is both a file and a folder"},
      {{"a/", "a"}, "Invalid backup: a member is both a file and a folder"},
      {{"a/", "a/b", "a/c/", "../a/c/d"}, ""},
      {{"x/a", "y/a", "x/a"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names.front());
    std::string refusal;
    try {
      // A fresh collection for each case, because names accumulate and a clash depends on the
      // earlier ones. A refusal may come from add or from finish; the test accepts either and
      // compares just the message.
      backup::MemberNames names(limits);
      for (const auto& n : c.names) names.add(n);
      names.finish();
    } catch (const backup::InvalidBackup& e) {
      refusal = e.what();
    }
    EXPECT_EQ(refusal, c.refusal);
  }
  // One node per folder or file, however many names share it.
  backup::MemberNames names(limits);
  for (const char* n : {"a/b/c", "a/b/d", "a/b/", "a/e"}) names.add(n);
  // The five nodes are a, a/b, a/b/c, a/b/d and a/e. The entry "a/b/" names a folder that already
  // has a node and adds none.
  EXPECT_EQ(names.size(), 5u);
  // The default bounds: 64 parts, the path limit, a file name's limit.
  backup::MemberNames defaults;
  // 63 folders and the file make 64 parts, the most allowed; the next line has 65. The 16,000
  // folders after that come to 64,000 bytes, and the single name of 256 bytes is one above the
  // usual limit of 255.
  EXPECT_NO_THROW(defaults.add(repeat("d/", 63) + "f"));
  EXPECT_THROW(defaults.add(repeat("d/", 64) + "f"), backup::InvalidBackup);
  EXPECT_THROW(defaults.add(repeat("abc/", 16000)), backup::InvalidBackup);
  EXPECT_THROW(defaults.add(std::string(256, 'n')), backup::InvalidBackup);
  // 4096 slashes contain no part at all, so neither the depth nor the part length can refuse this
  // name; only the bound on its total length can.
  EXPECT_THROW(defaults.check(std::string(4096, '/')), backup::InvalidBackup);
}

TEST_F(BackupArchiveTest, UnpackingIsBoundedAndRefusesBeforeWritingAnything) {
  const fs::path zip = base_ / "big.zip";
  write_zip(zip, {{"metadata.json", "{}"}, {"media/zeros.bin", std::string(200000, '\0')}},
            ZIP_CM_DEFLATE);
  fs::create_directories(base_ / "w");
  try {
    // The limit is given explicitly because the default allows 64 MiB on top of four times the
    // archive's size, and 200,000 zero bytes would pass it easily.
    backup::unpack_backup(zip, base_ / "w", 100000);
    ADD_FAILURE() << "accepted";
  } catch (const backup::InvalidBackup& e) {
    EXPECT_STREQ(e.what(), "Invalid backup: the archive unpacks to more than the limit");
  }
  // Refusal comes before the extraction folder is even created, so the same work folder serves for
  // the second attempt. There 200,002 bytes in total fit within 300,000.
  EXPECT_FALSE(fs::exists(base_ / "w/extracted"));
  EXPECT_NO_THROW(backup::unpack_backup(zip, base_ / "w", 300000));
}

TEST_F(BackupArchiveTest, ExportHoldsNoSignInTokensAndFollowsNoLink) {
  Installation a(base_ / "a");
  {
    auto s = a.engine.session();
    auto st = s.prepare("INSERT INTO appsetting (key, value) VALUES (?, ?)");
    for (const char* key : {"halvo_access_token", "halvo_refresh_token",
                            "halvo_supabase_access_token", "halvo_supabase_refresh_token"}) {
      // Each secret value starts with "secret-", a marker the test can later search for in the raw
      // bytes of the exported database.
      st.bind(1, key).bind(2, std::string("secret-") + key);
      st.run();
      // A stepped statement has to be reset before new values can be bound, so every run in this
      // block that is followed by another bind has its reset.
      st.reset();
    }
    st.bind(1, "theme").bind(2, "dark");
    st.run();
    st.reset();
    // The MCP servers stay, without the values of their environment and headers.
    st.bind(1, "mcp_servers")
        .bind(2, R"({"fs":{"type":"stdio","command":["x"],"env":{"K":"secret-env"},"url":null,)"
                 R"("headers":{},"enabled":true,"timeout":30000},"web":{"type":"sse","command":[],"env":{},)"
                 R"("url":"http://h/sse","headers":{"Authorization":"Bearer secret-h"},"enabled":true,"timeout":30000}})");
    st.run();
    s.commit();
  }
  write_file(base_ / "outside/passwords.txt", "outside the data folder");
  write_file(a.settings.DATA_DIR / "content/note.md", "note");
  // One link to a file and one to a folder, both leading out of the data folder. An export that
  // followed them would carry passwords.txt; the member list and the content count of 1 show that
  // links are neither stored nor counted.
  fs::create_symlink(base_ / "outside/passwords.txt", a.settings.DATA_DIR / "content/file-link");
  fs::create_symlink(base_ / "outside", a.settings.DATA_DIR / "content/folder-link");

  fs::create_directories(base_ / "work");
  const auto result = backup::export_archive(a.paths(), base_ / "work", "20250101_000000", "t");
  const auto members = read_zip(result.archive);
  std::vector<std::string> names;
  for (const auto& [name, m] : members) names.push_back(name);
  EXPECT_THAT(names, ElementsAre("content/note.md", "metadata.json", "vexo.db"));
  EXPECT_EQ(result.metadata.at("counts").at("content"), 1);

  write_file(base_ / "copy.db", members.at("vexo.db").data);
  // The whole file is searched, not just the rows, because SQLite can leave deleted content in
  // free pages. A query would report the tokens gone while their text was still in the archive.
  EXPECT_EQ(read_file(base_ / "copy.db").find("secret-"), std::string::npos);
  auto db = database::Database::open(base_ / "copy.db", {.create = false});
  auto st = db.prepare("SELECT key FROM appsetting ORDER BY key");
  std::vector<std::string> keys;
  while (st.step()) keys.push_back(st.column_text(0));
  EXPECT_THAT(keys, ElementsAre("mcp_servers", "theme"));
  auto mcp = db.prepare("SELECT value FROM appsetting WHERE key = 'mcp_servers'");
  ASSERT_TRUE(mcp.step());
  const auto servers = boost::json::parse(mcp.column_text(0));
  // The names of the variables and headers stay with an empty value, so the restored server entry
  // still shows what has to be filled in again.
  EXPECT_EQ(servers.at("fs").at("env"), (boost::json::object{{"K", ""}}));
  EXPECT_EQ(servers.at("web").at("headers"), (boost::json::object{{"Authorization", ""}}));
  EXPECT_EQ(servers.at("web").at("url"), "http://h/sse");
}

TEST_F(BackupArchiveTest, RestoreThatFailsPutsEverythingBack) {
  Installation live(base_ / "live");
  {
    auto s = live.engine.session();
    s.prepare("INSERT INTO appsetting (key, value) VALUES ('kept', 'yes')").run();
    s.commit();
  }
  write_file(live.settings.MEDIA_DIR / "old.txt", "old");
  write_file(live.settings.DATA_DIR / "content/old.md", "old");

  Installation other(base_ / "other");
  write_file(other.settings.MEDIA_DIR / "new.txt", "new");
  const fs::path work = base_ / "work";
  fs::create_directories(work);
  const auto exported = backup::export_archive(other.paths(), work, "20250101_000000", "t");
  // The archive lies in the same work folder, but unpacking writes to its "extracted" subfolder,
  // so the two do not collide.
  backup::unpack_backup(exported.archive, work);

  // All three restores in this test use the one unpacked copy. A failed restore must therefore
  // leave the unpacked files complete, or the last one could not succeed.
  for (const char* step : {"after the swap", "after opening"}) {
    SCOPED_TRACE(step);
    const bool early = std::string_view(step) == "after the swap";
    // The callback gets false after the swap and true after init_db. With `early` true it throws
    // at the first call; with `early` false it lets that pass and throws at the second, when the
    // new database has already been opened.
    EXPECT_THROW(backup::restore_unpacked(live.paths(), live.engine, work, [&](bool opened) {
                   if (opened != early) throw std::runtime_error("disk full");
                 }),
                 std::runtime_error);
    // Uses the same engine object that went through the failed restore, so this also shows that
    // the engine works on the old database again.
    auto session = live.engine.session();
    auto st = session.prepare("SELECT value FROM appsetting WHERE key = 'kept'");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.column_text(0), "yes");
    EXPECT_EQ(files_under(live.settings.MEDIA_DIR),
              (std::map<std::string, std::string>{{"old.txt", "old"}}));
    EXPECT_EQ(read_file(live.settings.DATA_DIR / "content/old.md"), "old");
    // The staged and set-aside copies lie beside their targets, so both the data folder and the
    // parent of the media folder are searched. A leftover there would take up space and could get
    // in the way of the next restore.
    for (const auto& dir : {live.settings.DATA_DIR, live.settings.MEDIA_DIR.parent_path()})
      for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        EXPECT_FALSE(name.ends_with(".previous") || name.ends_with(".restoring")) << e.path();
      }
  }
  // And without a failure the same archive goes in.
  backup::restore_unpacked(live.paths(), live.engine, work);
  EXPECT_EQ(files_under(live.settings.MEDIA_DIR),
            (std::map<std::string, std::string>{{"new.txt", "new"}}));
}

TEST(PrettyJson, TwoSpaceIndentation) {
  EXPECT_EQ(
      backup::pretty_json(json::parse(R"({"a":[1,{"b":null}],"c":{},"d":[]})")),
      "{\n  \"a\": [\n    1,\n    {\n      \"b\": null\n    }\n  ],\n  \"c\": {},\n  \"d\": []\n}");
}

// ---- The routes, on the process-wide settings and engine ----

class BackupRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wipe_process_data();
    fs::create_directories(process_base() / "tmp");
    // Points temporary files into a folder of the test's own. Tests can then check that it is
    // empty after a request, which shows that the routes cleaned up after success and after
    // failure alike.
    tmpdir_.emplace("TMPDIR", (process_base() / "tmp").string());
    app_.include(backup_router());
    app_.include(actions_router());
    app_.include(settings_router());
  }
  void TearDown() override { tmpdir_.reset(); }
  // The live process-wide settings, returned by reference: what a test assigns here is what the
  // routes see. Tests therefore start from wipe_process_data in SetUp.
  config::Settings& s() { return config::settings(); }
  Reply upload(const std::string& filename, const std::string& data) {
    auto [type, body] = multipart(filename, data);
    return call(app_, "POST", "/backup/import", body, type);
  }
  // Counts through the actions route instead of querying the table, so it also shows that the
  // running application still works on the database after an import or a reset.
  std::size_t action_count() {
    auto r = call(app_, "GET", "/api/actions");
    return r.json().as_array().size();
  }
  net::App app_;
  std::optional<ScopedEnv> tmpdir_;
};

TEST_F(BackupRoutesTest, ExportOfAFreshInstallation) {
  auto r = call(app_, "POST", "/backup/export");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.get("Content-Type"), "application/zip");
  const std::string disposition(r.headers.get("Content-Disposition").value_or(""));
  EXPECT_THAT(disposition, ::testing::MatchesRegex(
                               "attachment; filename=\"vexo_backup_[0-9]{8}_[0-9]{6}\\.zip\""));
  // Saved outside the tmp folder, since the test ends by requiring that folder to be empty.
  write_file(process_base() / "out.zip", r.body);
  const auto members = read_zip(process_base() / "out.zip");
  std::vector<std::string> names;
  for (const auto& [name, m] : members) names.push_back(name);
  EXPECT_THAT(names, ElementsAre("metadata.json", "vexo.db"));
  const auto meta = json::parse(members.at("metadata.json").data);
  EXPECT_EQ(meta.at("version"), "2");
  EXPECT_EQ(meta.at("counts"),
            json::parse(R"({"content":0,"media":0,"projects":0,"documents":0,"logs":0})"));
  // The temporary folder is gone once the download has been sent.
  EXPECT_TRUE(fs::is_empty(process_base() / "tmp"));
}

TEST_F(BackupRoutesTest, RefusedUploadsChangeNothing) {
  call(app_, "POST", "/api/actions", R"({"title":"keep","prompt":"p"})");
  write_file(s().DATA_DIR / "content/keep.md", "kept");
  const fs::path good_zip = process_base() / "tmp-src.zip";
  write_zip(good_zip, {{"content/x.md", "x"}});
  // The refused archives are all written to one path, so each is read into memory before the next
  // overwrites it.
  const std::string no_metadata = read_file(good_zip);
  write_zip(good_zip, {{"metadata.json", "not json"}, {"content/x.md", "x"}});
  const std::string bad_metadata = read_file(good_zip);
  write_zip(good_zip, {{"metadata.json", "{}"}, {"vexo.db", "this is a text file"}, {"content/x.md", "x"}});
  const std::string text_db = read_file(good_zip);
  const fs::path foreign = process_base() / "foreign.db";
  {
    // The block closes the foreign database before its file is read, so the bytes taken are those
    // of a finished file. It is a sound SQLite database and fails just for lacking the expected
    // tables.
    auto db = database::Database::open(foreign);
    db.exec("CREATE TABLE notes (x TEXT); INSERT INTO notes VALUES ('not ours');");
  }
  write_zip(good_zip, {{"metadata.json", "{}"}, {"vexo.db", read_file(foreign)}, {"content/x.md", "x"}});
  const std::string foreign_db = read_file(good_zip);
  write_zip(good_zip, {{"metadata.json", "{}"}, {"content/a", "file"}, {"content/a/b", "below"}});
  const std::string file_and_folder = read_file(good_zip);
  // 80 MiB of zeros deflate to well under a megabyte: far more than the upload can unpack to.
  write_zip(good_zip, {{"metadata.json", "{}"}, {"media/zeros.bin", std::string(80u << 20, '\0')}},
            ZIP_CM_DEFLATE);
  // The limit is four times the upload plus 64 MiB. An upload below 1 MiB thus may unpack to less
  // than 68 MiB, and the 80 MiB of zeros exceed that.
  const std::string bomb = read_file(good_zip);
  fs::remove(good_zip);
  fs::remove(foreign);

  struct Case {
    const char* name;
    std::string filename;
    std::string data;
    int status;
    std::string detail;
  };
  // The first two cases send an archive that also lacks metadata.json, yet expect the message
  // about the file name: the name is checked before the content.
  const Case cases[] = {
      {"not a .zip name", "backup.tar", no_metadata, 400, "Must upload a .zip file"},
      {"name compared case-sensitively", "BACKUP.ZIP", no_metadata, 400, "Must upload a .zip file"},
      {"no metadata.json", "b.zip", no_metadata, 400, "Invalid backup: missing metadata.json"},
      {"not a ZIP file", "b.zip", "plain text", 400, "Invalid backup: not a ZIP archive"},
      {"metadata not JSON", "b.zip", bad_metadata, 400,
       "Invalid backup: metadata.json is not a JSON object"},
      {"a text file named vexo.db", "b.zip", text_db, 400,
       "Invalid backup: vexo.db is not a valid database"},
      {"a database without our tables", "b.zip", foreign_db, 400,
       "Invalid backup: vexo.db is not a valid database"},
      {"content/a and content/a/b", "b.zip", file_and_folder, 400,
       "Invalid backup: a member is both a file and a folder"},
      {"a bomb", "b.zip", bomb, 400, "Invalid backup: the archive unpacks to more than the limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = upload(c.filename, c.data);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.json().at("detail"), json::value(json::string(c.detail)));
  }
  // A well-formed upload under the wrong field name counts as a missing field and gets 422 with
  // its location, whereas the body that is not multipart at all, sent below, gets 400.
  auto [type, body] = multipart("b.zip", no_metadata, "archive");
  auto missing = call(app_, "POST", "/backup/import", body, type);
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(missing.json().at("detail").at(0).at("loc"), json::parse(R"(["body","file"])"));
  EXPECT_EQ(call(app_, "POST", "/backup/import", "{}", "application/json").status, 400);

  EXPECT_EQ(action_count(), 1u);
  EXPECT_EQ(read_file(s().DATA_DIR / "content/keep.md"), "kept");
  // Several refused archives hold content/x.md next to an unusable database or metadata, so its
  // absence shows that no part of a refused archive was put in place.
  EXPECT_FALSE(fs::exists(s().DATA_DIR / "content/x.md"));
  EXPECT_TRUE(fs::is_empty(process_base() / "tmp"));
}

// Linux reports ru_maxrss in kilobytes. It is the highest value since the process started and does
// not go down, so only the growth between two calls says something about the work in between.
long peak_resident_kb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

TEST_F(BackupRoutesTest, MemberNamesBeyondTheirBoundsAreRefusedBeforeUnpacking) {
  call(app_, "POST", "/api/actions", R"({"title":"keep","prompt":"p"})");
  write_file(s().DATA_DIR / "content/keep.md", "kept");
  // 16,000 times four bytes make 64,000, which is just within the 65,535 bytes a ZIP name can
  // have, so this archive can be written without the CP437 detour.
  std::string deep;
  for (int i = 0; i < 16000; ++i) deep += "abc/";
  struct Case {
    const char* name;
    std::vector<Member> members;
  };
  const Case cases[] = {
      {"one member 16,000 folders deep (64 KB)", {{"metadata.json", "{}"}, {deep + "f", "x"}}},
      {"a folder entry as deep", {{"metadata.json", "{}"}, {deep, ""}}},
      // 23,334 bytes stored as CP437, read back as 70,002 bytes of UTF-8.
      {"a name of 70,000 bytes",
       {{"metadata.json", "{}"}, {std::string(23334, '\xB0'), "x", false, ZIP_FL_ENC_CP437}}},
      {"a link member with a name beyond the limit",
       {{"metadata.json", "{}"}, {"content/" + std::string(5000, 'l'), "/etc", true}}},
      {"a file name longer than the system's", {{"metadata.json", "{}"}, {std::string(256, 'n'), "x"}}},
  };
  const long peak_before = peak_resident_kb();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path zip = process_base() / "names.zip";
    write_zip(zip, c.members);
    auto r = upload("names.zip", read_file(zip));
    fs::remove(zip);
    EXPECT_EQ(r.status, 400) << r.body.substr(0, 200);
    // The answer is the same for each case and does not repeat the name, which could be tens of
    // thousands of bytes long.
    EXPECT_EQ(r.json(), json::parse(R"({"detail":"invalid archive member"})"));
  }
  // The bound is 100 MiB for all the cases together. Building a separate path string for every one
  // of 16,000 nested folders would need several times that, as each is up to 64,000 bytes long.
  EXPECT_LT(peak_resident_kb() - peak_before, 100 * 1024) << "KB more at the peak";
  EXPECT_EQ(action_count(), 1u);
  EXPECT_EQ(read_file(s().DATA_DIR / "content/keep.md"), "kept");
  EXPECT_TRUE(fs::is_empty(process_base() / "tmp"));
}

TEST_F(BackupRoutesTest, AFailedImportNamesNoPathAndChangesNothing) {
  call(app_, "POST", "/api/actions", R"({"title":"keep","prompt":"p"})");
  // A media folder so deep that the archive's file cannot be copied in beside it.
  fs::path media = process_base() / "deep";
  while (media.string().size() < 3850) media /= std::string(200, 'm');
  // The path is between 3,850 and 4,050 bytes long here, so this short file name still fits below
  // Linux's limit of 4,096.
  write_file(media / "old.wav", "old");
  s().MEDIA_DIR = media;
  const fs::path zip = process_base() / "long.zip";
  // A name of 250 bytes is valid by itself and unpacks without trouble. Beside the media folder it
  // makes at least 3,850 + 1 + 250 = 4,101 bytes, so the failure comes in the restore, after all
  // checks of the archive have passed.
  write_zip(zip, {{"metadata.json", "{}"}, {"media/" + std::string(250, 'f'), "new"}});
  auto r = upload("long.zip", read_file(zip));
  EXPECT_EQ(r.status, 500);
  const std::string detail(r.json().at("detail").as_string());
  EXPECT_THAT(detail, ::testing::HasSubstr("File name too long"));
  // The system's reason is passed on, but the paths that a filesystem error usually quotes are
  // not: neither the data location nor a name containing "vexo-backup-" may appear.
  EXPECT_THAT(detail, ::testing::Not(::testing::HasSubstr(process_base().string())));
  EXPECT_THAT(detail, ::testing::Not(::testing::HasSubstr("vexo-backup-")));
  EXPECT_EQ(read_file(media / "old.wav"), "old");
  EXPECT_EQ(action_count(), 1u);
  EXPECT_TRUE(fs::is_empty(process_base() / "tmp"));
}

TEST_F(BackupRoutesTest, AfterAnImportTheSignInStateIsTheRestoredOne) {
  // A cloud whose account client holds what the database's token rows hold.
  llm::StubCloud cloud;
  bool signed_in = false;
  int forgotten = 0;
  cloud.script.is_signed_in = [&] { return signed_in; };
  // `signed_in` plays the client's memory, which changes only when this hook reads the token rows.
  // It can thus go stale if the database is swapped and nobody calls the hook.
  cloud.script.load_tokens_from_db = [&] {
    signed_in = !llm::read_token_rows(database::engine()).access_token.empty();
  };
  cloud.script.forget_signed_in_state = [&] { ++forgotten; };
  llm::write_token_rows(database::engine(), {.access_token = "at", .refresh_token = "rt"});
  cloud.load_tokens_from_db();
  ASSERT_TRUE(signed_in);

  auto exported = call(app_, "POST", "/backup/export");
  ASSERT_EQ(exported.status, 200);
  // Tokens are left out of the exported copy alone; the export must not sign the running
  // application out.
  ASSERT_TRUE(signed_in);
  auto r = upload("vexo_backup.zip", exported.body);
  ASSERT_EQ(r.status, 200) << r.body;
  // The restored database has no token rows, so this turns false only if the import makes the
  // client load them again. The cached state is to be dropped exactly once.
  EXPECT_FALSE(signed_in);
  EXPECT_EQ(forgotten, 1);
  EXPECT_EQ(llm::read_token_rows(database::engine()), llm::StoredTokens{});
}

TEST_F(BackupRoutesTest, ImportWithOnlyMetadataRestoresNothing) {
  call(app_, "POST", "/api/actions", R"({"title":"keep","prompt":"p"})");
  const fs::path zip = process_base() / "m.zip";
  write_zip(zip, {{"metadata.json", R"({"version":"2","timestamp":"2025-05-05T00:00:00+00:00"})"}});
  auto r = upload("m.zip", read_file(zip));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), json::parse(R"({"restored":true,"timestamp":"2025-05-05T00:00:00+00:00"})"));
  EXPECT_EQ(action_count(), 1u);

  // Metadata without a timestamp is accepted too, and the answer then carries null instead of
  // omitting the key.
  write_zip(zip, {{"metadata.json", "{}"}});
  EXPECT_EQ(upload("m.zip", read_file(zip)).json(),
            json::parse(R"({"restored":true,"timestamp":null})"));
  EXPECT_TRUE(fs::is_empty(process_base() / "tmp"));
}

TEST_F(BackupRoutesTest, RoundTripThroughTheRoutesRestoresRowsAndAppSettings) {
  call(app_, "POST", "/api/actions", R"({"title":"saved","prompt":"p"})");
  s().THEME = "light";
  // The export copies the database, not the settings in memory, so the theme has to be saved first
  // to be part of the archive.
  database::save_app_settings_to_db();
  write_file(s().DOCUMENTS_DIR / "d.txt", "doc");
  auto exported = call(app_, "POST", "/backup/export");
  ASSERT_EQ(exported.status, 200);

  wipe_process_data();
  // Confirms that the wipe took effect. Otherwise the checks after the import could pass on data
  // that had been there all along.
  EXPECT_EQ(action_count(), 0u);
  EXPECT_EQ(s().THEME, "dark");

  auto r = upload("vexo_backup.zip", exported.body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(action_count(), 1u);
  // The import has to load the restored app settings into the running process as well; the
  // database row alone would leave the theme at "dark".
  EXPECT_EQ(s().THEME, "light");
  EXPECT_EQ(read_file(s().DOCUMENTS_DIR / "d.txt"), "doc");
}

TEST_F(BackupRoutesTest, ImportOfAClimbingMemberWritesNothingOutside) {
  const fs::path zip = process_base() / "evil.zip";
  // With the ".." parts dropped, the first member becomes escape.txt at the top of the extraction
  // folder, which is not among the restored items and vanishes with the temporary folder. The
  // second becomes content/y.md and is restored as an ordinary content file.
  write_zip(
      zip, {{"metadata.json", "{}"}, {"../../../../escape.txt", "x"}, {"content/../../y.md", "y"}});
  auto r = upload("evil.zip", read_file(zip));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(fs::exists(process_base() / "escape.txt"));
  EXPECT_FALSE(fs::exists(process_base() / "tmp/escape.txt"));
  EXPECT_FALSE(fs::exists(process_base() / "y.md"));
  EXPECT_EQ(read_file(s().DATA_DIR / "content/y.md"), "y");
  EXPECT_TRUE(fs::is_empty(process_base() / "tmp"));
}

// ---- Reset ----

TEST_F(BackupRoutesTest, ResetEmptiesTablesFoldersAndBlankedKeysOnly) {
  auto& st = s();
  call(app_, "POST", "/api/actions", R"({"title":"gone","prompt":"p"})");
  st.THEME = "light";
  database::save_app_settings_to_db();
  const fs::path d = st.DATA_DIR;
  for (const auto& dir : {st.AUDIO_DIR, st.AUDIO_SEGMENTS_DIR, st.CAMERA_FRAMES_DIR,
                          st.TERMINAL_LOGS_DIR, st.PROJECTS_DIR, st.DOCUMENTS_DIR,
                          st.KB_UPLOADS_DIR, st.CHROMADB_DIR, st.TOOL_OUTPUT_DIR}) {
    // One file directly in the folder and one in a subfolder, so that emptying has to remove whole
    // trees and not just top-level files.
    write_file(dir / "f.bin", "x");
    write_file(dir / "sub/g.bin", "x");
  }
  write_file(st.WORKSPACE_DIR / "mine.txt", "x");
  write_file(d / ".vexo-snapshots/HEAD", "ref");
  write_file(st.SOUL_DIR / "soul.default.md", "default soul");
  write_file(st.SOUL_DIR / "soul.md", "changed soul");
  write_file(st.MEMORIES_DIR / "my_human.md", "memory");
  write_file(d / "logs/app.log", "log");
  write_file(d / "summaries/s.md", "summary");
  write_file(d / ".vexo_birth", "b");
  write_file(d / ".migrated_v2", "m");
  // Outside the data folder and the workspace: never touched.
  const fs::path outside = process_base() / "outside";
  write_file(outside / "keep.txt", "keep");
  // Emptying the documents folder must remove the link itself and not go through it; otherwise
  // keep.txt would be deleted.
  fs::create_directory_symlink(outside, st.DOCUMENTS_DIR / "link-out");

  const fs::path env = process_base() / "user.env";
  // The file holds the awkward cases together: a key listed twice, a comment, keys that are not in
  // RESET_ENV_KEYS, and a last line without a newline.
  write_file(env,
             "HALVO_CLIENT_ID=halvo-phone-desktop\nOPENAI_API_KEY=sk-1\nSMTP_HOST=mail\n"
             "DISCORD_CHANNEL_ID=42\nOPENAI_API_KEY=sk-dup\n# comment\nAWS_ACCESS_KEY_ID=a");
  fs::permissions(env, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  config::set_child_variable("OPENAI_API_KEY", "sk-1");
  st.OPENAI_API_KEY = "sk-1";
  st.SMTP_HOST = "mail";
  st.MCP_SERVERS = R"({"x":{}})";
  st.ONBOARDING_COMPLETE = true;

  auto r = call(app_, "POST", "/backup/reset");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), json::parse(R"({"reset":true})"));

  for (const auto& [table, rows] : dump_tables(database::engine()))
    EXPECT_TRUE(rows.empty()) << table;
  EXPECT_EQ(action_count(), 0u);
  for (const auto& dir : {st.AUDIO_DIR, st.AUDIO_SEGMENTS_DIR, st.CAMERA_FRAMES_DIR,
                          st.TERMINAL_LOGS_DIR, st.PROJECTS_DIR, st.DOCUMENTS_DIR,
                          st.KB_UPLOADS_DIR, st.CHROMADB_DIR, st.TOOL_OUTPUT_DIR}) {
    // The folders themselves have to survive, empty, so that later writes find them in place.
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
    EXPECT_TRUE(fs::is_empty(dir)) << dir;
  }
  EXPECT_FALSE(fs::exists(st.WORKSPACE_DIR / "mine.txt"));
  EXPECT_FALSE(fs::exists(d / ".vexo-snapshots"));
  EXPECT_EQ(read_file(st.SOUL_DIR / "soul.md"), "default soul");
  // Memories, logs and summaries are not part of a reset, although they lie in the same data
  // folder as what is emptied.
  EXPECT_EQ(read_file(st.MEMORIES_DIR / "my_human.md"), "memory");
  EXPECT_EQ(read_file(d / "logs/app.log"), "log");
  EXPECT_EQ(read_file(d / "summaries/s.md"), "summary");
  EXPECT_FALSE(fs::exists(d / ".vexo_birth"));
  EXPECT_FALSE(fs::exists(d / ".migrated_v2"));
  EXPECT_EQ(files_under(outside), (std::map<std::string, std::string>{{"keep.txt", "keep"}}));

  // Both OPENAI_API_KEY lines are blanked, since a remaining duplicate would still supply a key.
  // DISCORD_CHANNEL_ID is not in the list and keeps its 42, and the missing final newline is kept
  // as well.
  EXPECT_EQ(read_file(env),
            "HALVO_CLIENT_ID=halvo-phone-desktop\nOPENAI_API_KEY=\nSMTP_HOST=\n"
            "DISCORD_CHANNEL_ID=42\nOPENAI_API_KEY=\n# comment\nAWS_ACCESS_KEY_ID=");
  // Rewriting the file must not widen its mode: it was 0600 before the reset and has to be so
  // afterwards.
  EXPECT_EQ(fs::status(env).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Blanking the file is not enough, because the key was also set for child processes and would be
  // handed on to them until a restart.
  EXPECT_EQ(config::child_environment().get("OPENAI_API_KEY"), std::nullopt);
  EXPECT_EQ(st.OPENAI_API_KEY, "");
  EXPECT_EQ(st.SMTP_HOST, "");
  // The blank value of this setting is an empty JSON object, not an empty text, so that it still
  // parses.
  EXPECT_EQ(st.MCP_SERVERS, "{}");
  EXPECT_FALSE(st.ONBOARDING_COMPLETE);
  // The in-memory value of another app setting stays until the next restart.
  EXPECT_EQ(st.THEME, "light");
  const auto keys = call(app_, "GET", "/api-keys").json();
  for (const char* map : {"in_file", "loaded"}) {
    for (const auto& [name, present] : keys.at(map).as_object())
      EXPECT_FALSE(present.as_bool()) << map << " " << std::string_view(name);
  }
}

TEST_F(BackupRoutesTest, ResetWithoutSoulDefaultDeletesTheSoul) {
  write_file(s().SOUL_DIR / "soul.md", "soul");
  ASSERT_EQ(call(app_, "POST", "/backup/reset").status, 200);
  // With no soul.default.md to copy from, the changed soul is removed instead of being left
  // behind.
  EXPECT_FALSE(fs::exists(s().SOUL_DIR / "soul.md"));
}

TEST_F(BackupRoutesTest, ResetNeverEmptiesAWorkspaceThatHoldsTheDataFolder) {
  // A workspace set by hand (environment or stored settings) to the data folder's parent.
  write_file(process_base() / "own-file.txt", "mine");
  // The workspace now contains the data folder instead of lying inside it. Emptying it would take
  // the database and the user's file along, so a reset has to leave it alone and still succeed.
  s().WORKSPACE_DIR = process_base();
  ASSERT_EQ(call(app_, "POST", "/backup/reset").status, 200);
  EXPECT_EQ(read_file(process_base() / "own-file.txt"), "mine");
  EXPECT_TRUE(fs::exists(s().DATA_DIR / "vexo.db"));
}

TEST_F(BackupRoutesTest, ResetLeavesAWorkspaceOutsideTheDataFolderAndSaysSo) {
  const fs::path outside = process_base() / "MyWorkspace";
  write_file(outside / "notes.txt", "mine");
  write_file(outside / "documents" / "report.docx", "mine too");
  write_file(outside / "applications" / "site" / "index.html", "and mine");
  s().WORKSPACE_DIR = outside;
  s().DOCUMENTS_DIR = outside / "documents";
  s().PROJECTS_DIR = outside / "applications";
  write_file(s().AUDIO_DIR / "speech.mp3", "generated");  // the data folder's own: emptied
  auto r = call(app_, "POST", "/backup/reset");
  ASSERT_EQ(r.status, 200) << r.body;
  // The skipped folders come in a fixed order: applications, documents, then the workspace. Both
  // subfolders are listed although the workspace contains them, because each is judged by itself.
  // When nothing is skipped the answer has no "untouched" key, as the earlier reset test shows.
  EXPECT_EQ(r.json(), json::parse(R"({"reset":true,"untouched":[")" + (outside / "applications").string() +
                                  R"(",")" + (outside / "documents").string() + R"(",")" +
                                  outside.string() + R"("]})"));
  EXPECT_EQ(read_file(outside / "notes.txt"), "mine");
  EXPECT_EQ(read_file(outside / "documents" / "report.docx"), "mine too");
  EXPECT_EQ(read_file(outside / "applications" / "site" / "index.html"), "and mine");
  EXPECT_FALSE(fs::exists(s().AUDIO_DIR / "speech.mp3"));
}

}  // namespace
}  // namespace vexo::routers
