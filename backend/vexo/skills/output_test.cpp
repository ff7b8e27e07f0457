/*
 * Exercises output naming, size text, the output writers, upload lookup and preview links, mostly
 * against real files in a documents folder. The two name tests are plain input and answer tables;
 * the others run on a fixture that gives the folder, the settings and the Document rows. The
 * writer tests list the folder after a build, because temporary files are made there too and a
 * leftover would show up in the listing. The last test goes through the tool dispatcher, so that
 * naming, writing and registering are checked together under concurrent calls.
 */
#include "vexo/skills/output.h"

#include <set>

#include "testing/temp_dir.h"
#include "vexo/skills/test_support.h"

namespace vexo::skills {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Punctuation is dropped, not replaced: "Q3 Report: Sales & Costs" loses ":" and "&", and the two
// blanks left around the "&" become a single "_". The extension is given both with and without its
// dot, and a title of nothing but punctuation falls back to "document".
TEST(OutputNames, TitlesBecomeFileNames) {
  const struct {
    const char* title;
    const char* ext;
    const char* name;
  } cases[] = {
      {"Q3 Report: Sales & Costs", "pdf", "Q3_Report_Sales_Costs.pdf"},
      {"Rapport d'activité 2024", ".pdf", "Rapport_dactivité_2024.pdf"},
      {"?!... ;;", "pdf", "document.pdf"},
      {"  lots   of\tspace  ", "docx", "lots_of_space.docx"},
      {"Ünïcödé_and-dash", "md", "Ünïcödé_and-dash.md"},
      {"日本語 タイトル", "pdf", "日本語_タイトル.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_filename(c.title, c.ext), c.name) << c.title;
}

// The unit is picked before rounding: 1048575 bytes is still below 1 MB, so it is divided by 1024
// to 1023.999 and prints as "1024.0 KB". TB is the last unit, so 3 · 2^50 bytes reads "3072.0 TB".
TEST(OutputNames, SizesReadAsPeopleWriteThem) {
  const struct {
    std::uintmax_t bytes;
    const char* text;
  } cases[] = {{0, "0 B"},          {1023, "1023 B"},          {1024, "1.0 KB"},
               {1536, "1.5 KB"},    {1048575, "1024.0 KB"},     {1048576, "1.0 MB"},
               {1ull << 30, "1.0 GB"}, {1ull << 40, "1.0 TB"}, {3ull << 50, "3072.0 TB"}};
  for (const auto& c : cases) EXPECT_EQ(human_size(c.bytes), c.text) << c.bytes;
}

class OutputFolderTest : public DocumentsTest {};

// With "Report.pdf" and "Report-2.pdf" present, the first free number is 3. "notes.PDF" gets a
// second extension because the suffix is compared with its case.
TEST_F(OutputFolderTest, AnExistingFileIsNeverTakenAndFilenamesKeepTheirCase) {
  fs::create_directories(docs());
  halvo::testing::write_file(docs() / "Report.pdf", "a");
  halvo::testing::write_file(docs() / "Report-2.pdf", "b");
  EXPECT_EQ(deduplicate_filename(docs() / "Report.pdf"), docs() / "Report-3.pdf");
  EXPECT_EQ(deduplicate_filename(docs() / "Other.pdf"), docs() / "Other.pdf");
  EXPECT_EQ(output_from_filename("notes.PDF", ".pdf"), docs() / "notes.PDF.pdf");
  EXPECT_EQ(output_from_filename("notes.pdf", ".pdf"), docs() / "notes.pdf");

  // The writer claims the next free name when the one it was given was taken meanwhile, and a
  // build that fails leaves nothing.
  const fs::path got = write_output(docs() / "Report.pdf", [](const fs::path& tmp) {
    halvo::testing::write_file(tmp, "new");
  });
  EXPECT_EQ(got, docs() / "Report-3.pdf");
  EXPECT_EQ(halvo::testing::read_file(docs() / "Report.pdf"), "a");
  EXPECT_THROW(write_output(docs() / "Broken.pdf",
                            [](const fs::path& tmp) {
                              halvo::testing::write_file(tmp, "half");
                              throw std::runtime_error("boom");
                            }),
               std::runtime_error);
  // The exact set matters: it shows both that the half-written temporary file of "Broken.pdf" is
  // gone and that the earlier successful "Report-3.pdf" is untouched by the later failure.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(docs())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"Report.pdf", "Report-2.pdf", "Report-3.pdf"}));
}

TEST_F(OutputFolderTest, ABatchOfOutputsIsClaimedWholeOrNotAtAll) {
  fs::create_directories(docs());
  halvo::testing::write_file(docs() / "p_1.pdf", "old");
  const auto names = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(docs())) out.insert(e.path().filename().string());
    return out;
  };
  const std::vector<fs::path> wanted = {docs() / "p_1.pdf", docs() / "p_2.pdf", docs() / "p_3.pdf"};
  EXPECT_THROW(write_outputs(wanted,
                             [](const std::vector<fs::path>& tmps) {
                               // Two of the three temporary files exist when the build throws, so
                               // the cleanup has to cope with files that were written as well as
                               // one that was not.
                               halvo::testing::write_file(tmps[0], "one");
                               halvo::testing::write_file(tmps[1], "two");
                               throw std::runtime_error("boom");
                             }),
               std::runtime_error);
  EXPECT_EQ(names(), (std::set<std::string>{"p_1.pdf"}));

  const auto got = write_outputs(wanted, [](const std::vector<fs::path>& tmps) {
    for (std::size_t i = 0; i < tmps.size(); ++i) halvo::testing::write_file(tmps[i], "part " + std::to_string(i + 1));
  });
  // Only the taken name moves on to "-2"; the other two keep theirs, and the answer stays in the
  // order of `wanted`.
  EXPECT_EQ(got, (std::vector<fs::path>{docs() / "p_1-2.pdf", docs() / "p_2.pdf", docs() / "p_3.pdf"}));
  EXPECT_EQ(halvo::testing::read_file(docs() / "p_1.pdf"), "old");
  EXPECT_EQ(halvo::testing::read_file(docs() / "p_1-2.pdf"), "part 1");
  EXPECT_EQ(halvo::testing::read_file(docs() / "p_3.pdf"), "part 3");
  // The old "p_1.pdf" and the three new parts make four.
  EXPECT_EQ(names().size(), 4u) << "no temporary file is left";
}

// An id is matched against the file's stem. Once a .pdf and a .docx share the stem, the lookup
// gives nothing instead of choosing one.
TEST_F(OutputFolderTest, UploadIdsResolveOnlyWhenOneFileMatches) {
  fs::create_directories(settings_.KB_UPLOADS_DIR);
  halvo::testing::write_file(settings_.KB_UPLOADS_DIR / "a1b2c3.pdf", "%PDF");
  EXPECT_EQ(resolve_doc_path("a1b2c3"), settings_.KB_UPLOADS_DIR / "a1b2c3.pdf");
  halvo::testing::write_file(settings_.KB_UPLOADS_DIR / "a1b2c3.docx", "PK");
  EXPECT_EQ(resolve_doc_path("a1b2c3"), std::nullopt);
}

TEST_F(OutputFolderTest, PreviewLinksEncodeTheNameAsOnePathSegment) {
  settings_.BACKEND_PORT = 18999;
  EXPECT_EQ(get_backend_base_url(), "http://localhost:18999");
  // The number after "?v=" is matched only by its form, so the test does not depend on its value.
  EXPECT_THAT(preview_marker("Q3_Report-1.pdf"),
              MatchesRegex("\n🌐PREVIEW:http://localhost:18999/api/documents/preview/Q3_Report-1\\.pdf\\?v=[0-9]+🌐"));
  EXPECT_THAT(preview_link("my notes #1.pdf"), HasSubstr("/preview/my%20notes%20%231.pdf?v="));
  // Encoding works on UTF-8 bytes, so one "é" becomes the two escapes %C3%A9.
  EXPECT_THAT(preview_link("été.docx"), HasSubstr("/preview/%C3%A9t%C3%A9.docx?v="));
}

// `answers` is written after the await, so the vector must outlive the coroutine; `ctx` and `args`
// live in the coroutine's own frame.
net::awaitable<void> create_into(std::vector<std::string>* answers) {
  auto ctx = tools::ToolContext::tunnel();
  boost::json::object args{{"title", "Same Title"}, {"content", "Body text"}, {"format", "docx"}};
  std::string answer = co_await tools::dispatch_tool(ctx, "create_document", args);
  answers->push_back(std::move(answer));
}

TEST_F(OutputFolderTest, TwentyCallsWithOneTitleAtOnceGiveTwentyFiles) {
  std::vector<std::string> answers;
  for (int i = 0; i < 20; ++i) net::spawn("create-" + std::to_string(i), create_into(&answers));
  ASSERT_TRUE(halvo::testing::run_io_until([&] { return answers.size() == 20; }, std::chrono::seconds(120)));
  std::set<std::string> names;
  // Twenty distinct names mean no call replaced another's file. One call gets the plain name and
  // the others a number, in no expected order.
  for (const auto& e : fs::directory_iterator(docs())) names.insert(e.path().filename().string());
  EXPECT_EQ(names.size(), 20u);
  EXPECT_TRUE(names.contains("Same_Title.docx"));
  for (const auto& n : names) EXPECT_THAT(n, MatchesRegex("Same_Title(-[0-9]+)?\\.docx"));
  for (const auto& a : answers) EXPECT_THAT(a, StartsWith("Document created: **Same_Title"));
  EXPECT_EQ(rows().size(), 20u);
}

}  // namespace
}  // namespace vexo::skills
