// The file tools in a temporary workspace: reading with line numbers and ranges, writing
// (escape repair, atomic replace, append), listing page by page, edits with their staleness
// guard, and the sandbox.
#include <sys/stat.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "vexo/tools/test_support.h"

namespace vexo::tools {
namespace {

// Tests call the tools by name with JSON arguments and compare the returned text. Refusals and
// failures come back as text too, so their wording is part of what is checked. /srv/vexo-data is
// allowed as an extra root for the sandbox test.
class FileToolsTest : public test_support::ToolWorkspaceTest {
 protected:
  FileToolsTest() : ToolWorkspaceTest({{"ALLOWED_DIRECTORIES", "/srv/vexo-data"}}) {
    fs::create_directories(ws_);
  }

  std::string p(const std::string& name) const { return (ws_ / name).string(); }
  // Writes without going through the tools, so nothing they remember about the file is updated.
  // Existing content is replaced, and binary mode keeps \r and stray bytes as given. The parent
  // folder must exist.
  void put(const std::string& name, std::string_view text) {
    std::ofstream(ws_ / name, std::ios::binary) << text;
  }
  std::string get(const std::string& name) const {
    std::ifstream in(ws_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Moves the file's modification time `s` seconds ahead, as an outside change would.
  void touch_later(const std::string& name, int s) {
    // Counted from the file's present time, not the clock: a rewrite that lands in the same clock
    // tick as the last read still gets a different time.
    fs::last_write_time(ws_ / name, fs::last_write_time(ws_ / name) + std::chrono::seconds(s));
  }

  fs::path ws_ = dir_.path() / "data" / "ws";
};

std::string hash_of(const std::string& header) {
  const auto at = header.find("hash:");
  return header.substr(at + 5, 8);
}

TEST_F(FileToolsTest, ReadFileHeadersNumbersAndRanges) {
  put("five.txt", "hello");
  put("a.py", "one\r\ntwo\rthree\n");
  put("empty.py", "");
  put("ten.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n");
  put("bad.txt", "ok\xff");
  const auto five = call("read_file", {{"path", p("five.txt")}});
  EXPECT_THAT(five, StartsWith("File content (5 chars, 1 lines, hash:"));
  EXPECT_THAT(five, testing::EndsWith("):\n\nhello"));
  struct Case {
    json::object args;
    std::string want_after_hash;  // what follows the 8 hash characters
  };
  // A range past the end is no error: start_line 7 of 3 gives "7-3" with an empty body, and
  // end_line 99 is cut to 10. With max_chars 3 the text kept is "1\n2", exactly 3 characters, and
  // the notice follows it.
  const std::vector<Case> cases = {
      {{{"path", p("a.py")}}, "):\n\n1| one\n2| two\n3| three"},
      {{{"path", p("a.py")}, {"start_line", 2}}, ", lines 2-3 of 3):\n\n2| two\n3| three"},
      {{{"path", p("a.py")}, {"start_line", 7}}, ", lines 7-3 of 3):\n\n"},
      {{{"path", p("empty.py")}}, "):\n\n"},
      {{{"path", p("ten.txt")}, {"start_line", 9}, {"end_line", 99}}, ", lines 9-10 of 10):\n\n9\n10"},
      {{{"path", p("ten.txt")}, {"max_chars", 3}},
       "):\n\n1\n2\n\n... [truncated, use start_line/end_line to read specific sections]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::serialize(c.args));
    const auto out = call("read_file", c.args);
    const auto at = out.find("hash:");
    ASSERT_NE(at, std::string::npos) << out;
    // 13 is the 5 characters of "hash:" plus the 8 of the hash, whose value is left unchecked.
    EXPECT_EQ(out.substr(at + 13), c.want_after_hash);
  }
  // The count is taken after line endings become \n: 11 letters plus 3 breaks make 14, though the
  // file holds 15 bytes. The closing break starts no fourth line.
  EXPECT_THAT(call("read_file", {{"path", p("a.py")}}), StartsWith("File content (14 chars, 3 lines"));
  EXPECT_THAT(call("read_file", {{"path", p("empty.py")}}), StartsWith("File content (0 chars, 0 lines"));
  EXPECT_EQ(call("read_file", {{"path", p("bad.txt")}}),
            "Error: File is not a text file (encoding error: 'utf-8' codec can't decode byte 0xff in "
            "position 2: invalid start byte). For binary documents like Word/PDF/Excel, use "
            "`read_document` instead.");
  // Existence is checked before the extension: the missing PDF is "not found", and the same path
  // gets the wrong-tool answer once the file is there.
  EXPECT_EQ(call("read_file", {{"path", p("report.PDF")}}), "Error: File not found: " + p("report.PDF"));
  put("report.PDF", "%PDF");
  EXPECT_EQ(call("read_file", {{"path", p("report.PDF")}}),
            "\xE2\x9A\xA0\xEF\xB8\x8F **Wrong tool!** `.pdf` files are binary documents.\n\n**Use "
            "`read_document` instead** to read this file:\n```\nread_document(path=\"" +
                p("report.PDF") + "\")\n```");
  // A file over 50 MiB is refused before it is read.
  fs::resize_file((put("big.txt", ""), ws_ / "big.txt"), (50u << 20) + 1);
  // 50u << 20 is 52428800, so the file is one byte over; with one decimal the size still prints as
  // 50.0.
  EXPECT_EQ(call("read_file", {{"path", p("big.txt")}}), "Error: File too large (50.0 MB). Max is 50MB.");
  EXPECT_EQ(call("read_file", {{"path", ""}}), "Error: No path provided");
  EXPECT_THAT(call("read_file", {{"path", ws_.string()}}), StartsWith("Error reading file: "));
}

TEST_F(FileToolsTest, TheSandboxRefusesPathsOutsideItsRoots) {
  EXPECT_THAT(call("read_file", {{"path", "/etc/passwd"}}),
              StartsWith("Error: Access denied: '/etc/passwd' is outside the allowed directories."));
  // A root does not admit a sibling whose name begins like it.
  EXPECT_THAT(call("read_file", {{"path", "/srv/vexo-data2/x"}}),
              StartsWith("Error: Access denied: '/srv/vexo-data2/x' is outside"));
  // "Not found" rather than "denied" shows that the path got past the sandbox. This needs
  // /srv/vexo-data/x to be absent on the machine that runs the test.
  EXPECT_EQ(call("read_file", {{"path", "/srv/vexo-data/x"}}), "Error: File not found: /srv/vexo-data/x");
}

TEST_F(FileToolsTest, WriteFileRepairsEscapesUnlessJsonAndReplacesAtomically) {
  struct Case {
    const char* name;
    std::string content, want;
  };
  // Only the first case is repaired: it has no real line break and is not JSON. In the JSON cases,
  // turning \n into a real break would put a raw control character inside a string and make the
  // JSON invalid.
  const std::vector<Case> cases = {
      {"notes.txt", R"(a\nb\tc \"q\" \'s\')", "a\nb\tc \"q\" 's'"},
      {"real.txt", "a\\nb\nc", "a\\nb\nc"},  // holds a real line break: unchanged
      {"data.json", R"({"k":"a\nb"})", R"({"k":"a\nb"})"},
      {"data.txt", R"(["x\ny"])", R"(["x\ny"])"},  // parses as JSON
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reported count is that of the repaired text: notes.txt sends 19 characters and 13 are
    // written. size() counts bytes, which equal characters here because the cases are ASCII.
    EXPECT_EQ(call("write_file", {{"path", p(c.name)}, {"content", c.content}}),
              "Successfully wrote " + std::to_string(c.want.size()) + " characters to " + p(c.name));
    EXPECT_EQ(get(c.name), c.want);
  }
  // Replacing keeps the mode and leaves no temporary file; missing folders are made.
  put("run.sh", "old");
  // A newly created file would not normally have execute bits, so finding 0750 afterwards shows
  // that the mode was carried over to the replacement.
  fs::permissions(ws_ / "run.sh", fs::perms(0750));
  call("write_file", {{"path", p("run.sh")}, {"content", "new"}});
  EXPECT_EQ(get("run.sh"), "new");
  EXPECT_EQ(fs::status(ws_ / "run.sh").permissions() & fs::perms::mask, fs::perms(0750));
  call("write_file", {{"path", p("deep/er/f.txt")}, {"content", "x"}});
  EXPECT_EQ(get("deep/er/f.txt"), "x");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(ws_)) names.push_back(e.path().filename().string());
  // The iterator also returns dot files, so a hidden temporary file left behind would fail this
  // exact match. It does not descend, so deep alone stands for deep/er/f.txt.
  EXPECT_THAT(names, testing::UnorderedElementsAre("notes.txt", "real.txt", "data.json", "data.txt",
                                                   "run.sh", "deep"));
  // Appending stores the whole file's hash: the next edit passes the check.
  call("write_file", {{"path", p("run.sh")}, {"content", "er\n"}, {"mode", "append"}});
  EXPECT_EQ(get("run.sh"), "newer\n");
  // No read_file comes between the append and this edit. Had only the hash of the appended "er\n"
  // been kept, the file would look changed and the edit would be refused.
  EXPECT_EQ(call("edit_file", {{"path", p("run.sh")}, {"old_text", "newer"}, {"new_text", "newest"}}),
            "\xE2\x9C\x85 Edited run.sh: replaced 1 lines with 1 lines");
  EXPECT_EQ(call("write_file", {{"path", ""}, {"content", "x"}}), "Error: No path provided");
  EXPECT_THAT(call("write_file", {{"path", ws_.string()}, {"content", "x"}}),
              StartsWith("Error writing file: "));
}

TEST_F(FileToolsTest, EditFileMatchesTolerantlyAndRefusesStaleFiles) {
  put("a.py", "def f():\n    return 1\n");
  const auto header = call("read_file", {{"path", p("a.py")}});
  // The file indents by four spaces and old_text by two, so there is no exact match and the
  // line_trimmed comparison finds it. new_text goes in as given, with its two spaces.
  EXPECT_EQ(call("edit_file", {{"path", p("a.py")},
                               {"old_text", "def f():\n  return 1"},
                               {"new_text", "def f():\n  return 2"}}),
            "\xE2\x9C\x85 Edited a.py (line_trimmed): replaced 2 lines with 2 lines");
  EXPECT_EQ(get("a.py"), "def f():\n  return 2\n");
  EXPECT_EQ(call("edit_file", {{"path", p("a.py")}, {"old_text", "zzzz qqqq"}, {"new_text", "x"}}),
            "Error: old_text not found in file. No close match found.");
  EXPECT_EQ(call("edit_file", {{"path", p("a.py")}, {"old_text", ""}, {"new_text", "x"}}),
            "Error: No old_text provided");

  // Someone else changes the file: the hash refusal, then the time refusal, then success.
  const auto known = hash_of(call("read_file", {{"path", p("a.py")}}));
  put("a.py", "def f():\n  return 3\n");
  touch_later("a.py", 5);
  const json::object edit{{"path", p("a.py")}, {"old_text", "return 3"}, {"new_text", "return 4"}};
  const auto first = call("edit_file", edit);
  EXPECT_THAT(first, StartsWith("Error: File a.py has been modified since you last read it (hash was " +
                                known + ", now "));
  EXPECT_THAT(first, HasSubstr("). Please re-read the file with `read_file` before editing."));
  // The identical call now gets a different refusal with no read between, so the answer depends on
  // what the tool remembers, and the first refusal has altered that. The order of these three
  // calls therefore matters.
  EXPECT_THAT(call("edit_file", edit),
              testing::MatchesRegex("Error: File has been modified externally since last read "
                                    "\\(mtime [0-9]+\\.[0-9] → [0-9]+\\.[0-9]\\)\\. Please re-read the "
                                    "file with `read_file` before editing\\."));
  EXPECT_EQ(call("edit_file", edit), "\xE2\x9C\x85 Edited a.py: replaced 1 lines with 1 lines");
  // After a fresh read an outside change is caught again, and a new read clears it.
  call("read_file", {{"path", p("a.py")}});
  put("a.py", "x = 1\n");
  touch_later("a.py", 10);
  call("read_file", {{"path", p("a.py")}});
  EXPECT_EQ(call("edit_file", {{"path", p("a.py")}, {"old_text", "x = 1"}, {"new_text", "x = 2"}}),
            "\xE2\x9C\x85 Edited a.py: replaced 1 lines with 1 lines");
  (void)header;
}

TEST_F(FileToolsTest, MultiEditIsAllOrNothing) {
  put("m.txt", "alpha\nbeta\ngamma\n");
  const auto edits = [](std::initializer_list<std::pair<const char*, const char*>> list) {
    json::array a;
    for (const auto& [o, n] : list) a.push_back(json::object{{"old_text", o}, {"new_text", n}});
    return a;
  };
  // The first two edits would match, but the third fails, so the file must keep alpha and beta.
  EXPECT_EQ(call("multi_edit_file",
                 {{"path", p("m.txt")}, {"edits", edits({{"alpha", "A"}, {"beta", "B"}, {"zzzz qqqq", "C"}})}}),
            "Error in edit #3: old_text not found in file. No close match found.\nNo changes written "
            "(all-or-nothing).");
  EXPECT_EQ(get("m.txt"), "alpha\nbeta\ngamma\n");
  EXPECT_EQ(call("multi_edit_file", {{"path", p("m.txt")}, {"edits", edits({{"alpha", "A"}, {"", "B"}})}}),
            "Error: Edit #2 has no old_text. No changes written.");
  json::array many;
  // One above the limit of 50. The file does not exist, yet the answer is about the count, so the
  // count is checked first.
  for (int i = 0; i < 51; ++i) many.push_back(json::object{{"old_text", "a"}, {"new_text", "b"}});
  EXPECT_EQ(call("multi_edit_file", {{"path", p("missing.txt")}, {"edits", many}}),
            "Error: Too many edits (max 50)");
  EXPECT_EQ(call("multi_edit_file", {{"path", p("m.txt")}, {"edits", json::array()}}),
            "Error: No edits provided");
  // "  beta" with its leading spaces is not in the file, so edit 2 falls back to line_trimmed,
  // while alpha matches exactly.
  EXPECT_EQ(call("multi_edit_file",
                 {{"path", p("m.txt")}, {"edits", edits({{"alpha", "A"}, {"  beta", "B"}})}}),
            "\xE2\x9C\x85 Applied 2 edits to m.txt: #1: exact, #2: line_trimmed");
  EXPECT_EQ(get("m.txt"), "A\nB\ngamma\n");
  put("m.txt", "changed\n");
  touch_later("m.txt", 5);
  // This test never calls read_file: the state compared here was recorded by the earlier
  // multi_edit_file calls.
  EXPECT_EQ(call("multi_edit_file", {{"path", p("m.txt")}, {"edits", edits({{"changed", "x"}})}}),
            "Error: File m.txt has been modified since you last read it. Please re-read the file "
            "before editing.");
}

TEST_F(FileToolsTest, ListDirectoryPagesSizesAndFilters) {
  for (int i = 0; i < 117; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%03d.txt", i);
    put(name, "");
  }
  // Sizes around the unit change: 1023 stays in bytes, 1024 becomes 1KB, and 2047 is also 1KB
  // because the division drops the rest.
  put("s1023.bin", std::string(1023, 'x'));
  put("s1024.bin", std::string(1024, 'x'));
  put("s2047.bin", std::string(2047, 'x'));
  put(".hidden", "");
  fs::create_directory(ws_ / "a_dir");
  // 117 + 3 + the folder = 121 visible entries.
  const auto page1 = call("list_directory", {{"path", p("")}});
  EXPECT_THAT(page1, StartsWith("Contents of " + p("") + ":\nShowing 1-50 of 121 items\n"
                                "\xF0\x9F\x93\x8C 71 more items available (use offset=50 to see next "
                                "page)\n\n\xF0\x9F\x93\x81 a_dir\n\xF0\x9F\x93\x84 f000.txt (0B)\n"));
  // offset is the number of entries skipped, so 100 starts at item 101; the 21 left fit on one
  // page and no "more items" line appears.
  const auto last = call("list_directory", {{"path", p("")}, {"offset", 100}});
  EXPECT_THAT(last, StartsWith("Contents of " + p("") + ":\nShowing 101-121 of 121 items\n\n"));
  EXPECT_THAT(last, testing::EndsWith("\xF0\x9F\x93\x84 s1023.bin (1023B)\n\xF0\x9F\x93\x84 "
                                      "s1024.bin (1KB)\n\xF0\x9F\x93\x84 s2047.bin (1KB)"));
  // s2047.bin does not match, and include_hidden adds nothing because .hidden fails the pattern
  // too.
  EXPECT_EQ(call("list_directory", {{"path", p("")}, {"pattern", "s10*"}, {"include_hidden", true}}),
            "Contents of " + p("") + ":\nFilter: s10*\nShowing 1-2 of 2 items\n\n"
            "\xF0\x9F\x93\x84 s1023.bin (1023B)\n\xF0\x9F\x93\x84 s1024.bin (1KB)");
  EXPECT_THAT(call("list_directory", {{"path", p("")}, {"pattern", ".h*"}, {"include_hidden", true}}),
              HasSubstr("Showing 1-1 of 1 items"));
  EXPECT_EQ(call("list_directory", {{"path", p("nowhere")}}), "Error: Directory not found: " + p("nowhere"));
  EXPECT_THAT(call("list_directory", {{"path", p("s1023.bin")}}), StartsWith("Error listing directory: "));
}

}  // namespace
}  // namespace vexo::tools
