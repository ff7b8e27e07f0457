// The office tools of Windows on the recording COM layer.
#include <boost/json/parse.hpp>

#include "testing/recording_office_com.h"
#include "vexo/tools/test_support.h"

namespace vexo::tools {
namespace {

namespace json = boost::json;
using automation::Platform;
using halvo::testing::RecordingOfficeCom;
using test_support::ToolWorkspaceTest;
using ::testing::Contains;
using ::testing::Not;

// Runs the Windows handlers with a recording COM layer in place of the real one: a test prepares
// application objects on com_, calls a tool through win(), then checks the answer and, where order
// matters, the log.
class OfficeWinTest : public ToolWorkspaceTest {
 protected:
  OfficeWinTest() : scoped_(com_) {}
  std::string win(const std::string& tool, const std::string& args = "{}") {
    auto ctx = ToolContext::tunnel();
    // The Windows table is asked for by name, whatever system the test is built on; at() throws
    // for a tool that the table lacks.
    const ToolHandler& h = handler_map(Platform::windows).at(tool).run;
    return halvo::testing::run_io(h(ctx, json::parse(args).as_object()));
  }
  // Declared before scoped_, which is built from it and destroyed first, so the recorder outlives
  // its own installation.
  RecordingOfficeCom com_;
  automation::ScopedOfficeCom scoped_;
};

TEST_F(OfficeWinTest, OpeningChecksTheAppAndTheFileBeforeDispatching) {
  // A path of blanks alone counts as none given.
  EXPECT_EQ(win("office_open_file", R"({"path":"  "})"), "Error: 'path' is required.");
  EXPECT_EQ(win("office_open_file", R"({"path":"/tmp/a.key","app":"Keynote"})"),
            "Error: unknown app 'Keynote' on Windows. Use: Microsoft PowerPoint, Microsoft Excel, Microsoft Word.");
  EXPECT_EQ(win("office_open_file", R"({"path":"/tmp/a.txt"})"),
            "Error: cannot determine app for extension '.txt' on Windows. Supported: .docx, .xlsx, .pptx (and older .doc, .xls, .ppt).");
  // The extension does pick an application here, so it is the absent file that ends the call.
  const auto missing = dir_.path() / "gone.docx";
  EXPECT_EQ(win("office_open_file", json::serialize(json::object{{"path", missing.string()}})),
            "Error: file not found: " + missing.string());
  EXPECT_THAT(com_.log(), Not(Contains(::testing::StartsWith("dispatch"))));

  const auto file = dir_.path() / "report.docx";
  // One byte of content will do, since the open is only recorded and no Word parses the file.
  halvo::testing::write_file(file, "x");
  auto word = com_.application("Word.Application");
  word->child("Documents");
  // Entries logged up to here are skipped below, which leaves exactly those of the successful
  // call.
  const std::size_t before = com_.log().size();
  EXPECT_EQ(win("office_open_file", json::serialize(json::object{{"path", file.string()}})),
            "Opened `" + file.string() + "` in Word.");
  const auto log = com_.log();
  EXPECT_THAT(std::vector<std::string>(log.begin() + static_cast<long>(before), log.end()),
              ::testing::ElementsAre("enter", "dispatch Word.Application", "put Visible=True",
                                     "call Open(" + file.string() + ")", "leave"));
}

TEST_F(OfficeWinTest, AnswersOfTheApplications) {
  auto excel = com_.application("Excel.Application");
  // An empty value stands for Excel running without a workbook. Even the unknown action "dance"
  // gets the workbook answer, so that check comes ahead of the action's name.
  excel->set("ActiveWorkbook", automation::ComValue());
  for (const char* action : {"switch_sheet", "select_cell", "read_cell", "set_cell", "get_sheets", "dance"}) {
    EXPECT_EQ(win("excel_navigate", json::serialize(json::object{{"action", action}})),
              "Error: no workbook is open in Excel.")
        << action;
  }
  auto ppt = com_.application("PowerPoint.Application");
  auto pres = ppt->child("ActivePresentation");
  pres->set("Name", "Deck.pptx");
  pres->child("Slides")->set("Count", 12);
  // A failure to reach the window costs only the current slide, shown as N/A; the name and the
  // count of 12 are still reported.
  pres->failing("Windows", static_cast<std::int32_t>(0x8002000B), "Invalid index.");
  EXPECT_EQ(win("powerpoint_get_info"), "**Deck.pptx**\nSlides: 12\nCurrent slide: N/A");
  // Unlike the failure above, this code turns the whole answer into the busy error.
  pres->failing("SlideShowWindow", static_cast<std::int32_t>(0x80020009), "Exception occurred.");
  EXPECT_EQ(win("powerpoint_navigate", R"({"action":"next_slide"})"),
            "Error: Office application is busy. Try again in a moment.");
  auto word = com_.application("Word.Application");
  auto doc = word->child("ActiveDocument");
  // 300 characters against max_chars 100 must give exactly 100, with no mark of the cut appended.
  doc->child("Content")->set("Text", std::string(300, 'z'));
  EXPECT_EQ(win("word_navigate", R"({"action":"get_text","max_chars":100})"), std::string(100, 'z'));
  doc->set("Name", "Letter.docx");
  // The document has a name, yet this failure code alone makes the tool answer that none is open.
  doc->failing("Words", static_cast<std::int32_t>(0x80020003), "Member not found.");
  EXPECT_EQ(win("word_navigate", R"({"action":"get_info"})"), "Error: No document is open in the application.");
  EXPECT_EQ(win("keynote_control", R"({"action":"get_info"})"),
            "Error: Keynote is not available on Windows. Use the Microsoft Office equivalent instead.");
}

TEST_F(OfficeWinTest, WithoutComEveryOfficeToolSaysSoWithoutError) {
  RecordingOfficeCom none;
  none.com_available = false;
  // Replaces the fixture's recorder until the test ends; the handlers then meet a layer that
  // reports COM as unavailable.
  automation::ScopedOfficeCom scoped(none);
  for (const char* tool : {"powerpoint_get_info", "excel_navigate", "word_navigate"}) {
    EXPECT_EQ(win(tool, R"({"action":"get_text"})"),
              "Office automation on Windows needs COM, which could not be started on this machine (0x800401F0).");
  }
  // Not even an "enter" may be logged when COM is unavailable.
  EXPECT_TRUE(none.log().empty());
  // A tool for a macOS application keeps its own error, which does not depend on COM.
  EXPECT_EQ(win("pages_control", R"({"action":"get_text"})"),
            "Error: Pages is not available on Windows. Use the Microsoft Office equivalent instead.");
}

}  // namespace
}  // namespace vexo::tools
