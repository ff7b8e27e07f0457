// The office-application tools. They drive applications of other systems, so this system has
// their definitions but no handler.
#include "vexo/tools/families.h"

namespace vexo::tools::families {

namespace {

const std::vector<ToolSpec> kOfficeAppsDefinitions = {
    {"office_open_file", "Open a file in its office application (Word, Excel, PowerPoint, Pages, "
                         "Numbers or Keynote).",
     R"J({"path":{"type":"string","description":"Path of the file"},
        "app":{"type":"string","description":"Application to use (default: by the file type)"}})J",
     "path"},
    {"powerpoint_navigate", "Control a PowerPoint slide show: start, stop, next, previous, go to a slide.",
     R"J({"action":{"type":"string","enum":["start","stop","next","previous","goto"],"description":"What to do"},
        "slide":{"type":"integer","description":"Slide number for goto, counted from 1"}})J",
     "action"},
    {"powerpoint_get_info", "The open PowerPoint presentation: its slides and the current one."},
    {"excel_navigate", "Go to a sheet or a cell of the open Excel workbook, or read a range.",
     R"J({"action":{"type":"string","enum":["goto_sheet","goto_cell","read_range"],"description":"What to do"},
        "sheet":{"type":"string","description":"Sheet name"},
        "cell":{"type":"string","description":"Cell such as 'B2'"},
        "range":{"type":"string","description":"Range such as 'A1:C10'"}})J",
     "action"},
    {"word_navigate", "Move in the open Word document or read its text.",
     R"J({"action":{"type":"string","enum":["goto_page","find","read"],"description":"What to do"},
        "page":{"type":"integer","description":"Page number"},
        "text":{"type":"string","description":"Text to find"}})J",
     "action"},
    {"keynote_control", "Control a Keynote presentation.",
     R"J({"action":{"type":"string","enum":["start","stop","next","previous","goto","info"],"description":"What to do"},
        "slide":{"type":"integer","description":"Slide number for goto"}})J",
     "action"},
    {"numbers_control", "Read or navigate the open Numbers document.",
     R"J({"action":{"type":"string","enum":["info","goto_sheet","read_range"],"description":"What to do"},
        "sheet":{"type":"string","description":"Sheet name"},
        "range":{"type":"string","description":"Range such as 'A1:C10'"}})J",
     "action"},
    {"pages_control", "Read or navigate the open Pages document.",
     R"J({"action":{"type":"string","enum":["info","read","find"],"description":"What to do"},
        "text":{"type":"string","description":"Text to find"}})J",
     "action"},
};

}  // namespace

Family office_apps() { return Family{"office_apps", &kOfficeAppsDefinitions, {}}; }

}  // namespace vexo::tools::families
