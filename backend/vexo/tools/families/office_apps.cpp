// The office-application tools: their definitions, and the handlers of macOS, where each call
// sends one AppleScript to Microsoft PowerPoint, Excel or Word, or to Keynote, Numbers or
// Pages. Every text placed in a script is escaped; slide numbers and lengths enter only as whole
// numbers. Windows has its own handlers (office_apps_win.cpp); other systems bind none.
#include <algorithm>
#include <charconv>
#include <filesystem>
#include <optional>

#include "text/text.h"
#include "vexo/automation/osa.h"
#include "vexo/tools/families.h"
#include "vexo/tools/families/office_args.h"
#include "vexo/tools/osa_process.h"
#include "vexo/tools/utf8_text.h"

namespace vexo::tools::families {

namespace json = boost::json;

namespace {

// The action names here are repeated as string comparisons in the handlers and as lists in
// office_unknown_action, so a new action must be added in all three places. The defaults named in
// the descriptions, such as A1, 'Table 1' and 5000, are likewise set again in the handlers and
// must agree with them.
const std::vector<ToolSpec> kOfficeAppsDefinitions = {
    {"office_open_file",
     "Open a file in its office application (PowerPoint, Excel, Word, Keynote, Numbers or Pages).",
     R"J({"path":{"type":"string","description":"Path of the file"},
        "app":{"type":"string","description":"Application to use, such as 'Microsoft PowerPoint' or 'Keynote' (default: by the file type)"}})J",
     "path"},
    {"powerpoint_navigate", "Control the open PowerPoint presentation: go to a slide, start or stop the slide show, next or previous slide.",
     R"J({"action":{"type":"string","enum":["goto_slide","start_slideshow","stop_slideshow","next_slide","previous_slide"],"description":"What to do"},
        "slide_number":{"type":"integer","description":"Slide for goto_slide (default 1)"}})J",
     "action"},
    {"powerpoint_get_info", "Name, slide count and current slide of the open PowerPoint presentation."},
    {"excel_navigate", "Work in the open Excel workbook: switch sheet, select, read or set a cell, list the sheets.",
     R"J({"action":{"type":"string","enum":["switch_sheet","select_cell","read_cell","set_cell","get_sheets"],"description":"What to do"},
        "sheet_name":{"type":"string","description":"Sheet for switch_sheet"},
        "cell":{"type":"string","description":"Cell reference such as 'B2' (default A1)"},
        "value":{"type":"string","description":"Value for set_cell"}})J",
     "action"},
    {"word_navigate", "Read the text or the counts of the open Word document.",
     R"J({"action":{"type":"string","enum":["get_text","get_info"],"description":"What to do"},
        "max_chars":{"type":"integer","description":"Longest text get_text returns (default 5000)"}})J",
     "action"},
    {"keynote_control", "Control the open Keynote presentation: information, go to a slide, slide show, next or previous slide.",
     R"J({"action":{"type":"string","enum":["get_info","goto_slide","start_slideshow","stop_slideshow","next_slide","previous_slide"],"description":"What to do"},
        "slide_number":{"type":"integer","description":"Slide for goto_slide (default 1)"}})J",
     "action"},
    {"numbers_control", "Work in the open Numbers document: list the sheets, read or set a cell, information.",
     R"J({"action":{"type":"string","enum":["get_sheets","read_cell","set_cell","get_info"],"description":"What to do"},
        "sheet_name":{"type":"string","description":"Sheet holding the table (default the active sheet)"},
        "table_name":{"type":"string","description":"Table holding the cell (default 'Table 1')"},
        "cell":{"type":"string","description":"Cell reference such as 'B2' (default A1)"},
        "value":{"type":"string","description":"Value for set_cell"}})J",
     "action"},
    {"pages_control", "Read the text or the counts of the open Pages document.",
     R"J({"action":{"type":"string","enum":["get_text","get_info"],"description":"What to do"},
        "max_chars":{"type":"integer","description":"Longest text get_text returns (default 5000)"}})J",
     "action"},
};

using automation::escape_applescript;
using automation::ScriptResult;

// Adds the surrounding quotes itself, so callers pass bare text. Any argument text that goes into
// a script must come through here: an unescaped quote would end the AppleScript string early and
// the rest would be read as script.
std::string office_quoted(std::string_view text) { return "\"" + escape_applescript(text) + "\""; }

// Wraps body in a tell block for app and runs it. For Keynote and "  show next" the script is:
// tell application "Keynote", show next, end tell, each on its own line. A body must close the
// blocks it opens and needs no final newline. app and body are taken by value so that the
// coroutine owns them while suspended; ctx is a reference and must outlive the call.
net::awaitable<ScriptResult> office_run(ToolContext& ctx, std::string app, std::string body, int timeout = 30) {
  std::string script = "tell application " + office_quoted(app) + "\n" + body + "\nend tell";
  co_return co_await osa_runner().run(std::move(script), timeout, ctx.sequence_id());
}

// The output split at vertical bars.
std::vector<std::string> office_parts(std::string_view out) {
  // Each field is trimmed, so "Deck | 12|3" gives "Deck", "12" and "3". Empty output still gives
  // one empty part, so parts[0] always exists; callers must check the size before reading further.
  std::vector<std::string> parts;
  for (;;) {
    const auto bar = out.find('|');
    // When no bar is left, bar is npos and substr(0, npos) takes the whole remainder. The last
    // field is therefore stored before the loop ends.
    parts.emplace_back(halvo::text::trim(out.substr(0, bar)));
    if (bar == std::string_view::npos) break;
    out.remove_prefix(bar + 1);
  }
  return parts;
}

// A script's answer: `done` on success, "Error: {output}" on failure.
std::string office_answer(const ScriptResult& r, std::string done) { return r.ok ? done : "Error: " + r.text; }

// max_chars must not be negative: the cast to size_t would turn -1 into a huge number and nothing
// would be cut. office_text_tool raises negative values to 0 before calling.
std::string office_cut(const std::string& text, long long max_chars) {
  return utf8::length(text) > static_cast<std::size_t>(max_chars) ? utf8::prefix(text, static_cast<std::size_t>(max_chars))
                                                                   : text;
}

// Picks the application from the file's extension unless the caller names one, then has that
// application open the path. Naming an app skips the extension lookup, which is the way to open a
// type that office_mac_app_for doesn't list.
net::awaitable<std::string> office_open_file(ToolContext& ctx, const json::object& args) {
  const std::string path = halvo::text::trimmed(string_arg(args, "path"));
  if (path.empty()) co_return "Error: 'path' is required.";
  std::string app = string_arg(args, "app");
  if (app.empty()) {
    // Lower-cased because the lookup compares exactly: "Report.PPTX" gives ".pptx" and so
    // PowerPoint. A path without an extension gives an empty string and ends in the error below.
    const std::string ext = halvo::text::ascii_lower(std::filesystem::path(path).extension().string());
    app = office_mac_app_for(ext);
    if (app.empty()) co_return "Error: cannot determine app for extension '" + ext + "'. Specify 'app' parameter.";
  }
  // POSIX file turns the slash-separated path into a file reference, which is what AppleScript's
  // open works with.
  const ScriptResult r = co_await office_run(ctx, app, "  activate\n  open POSIX file " + office_quoted(path));
  if (!r.ok) co_return "Error opening file: " + r.text;
  co_return "Opened `" + path + "` in " + app + ".";
}

// Each branch only prepares a script body and the sentence for success; the single run at the end
// serves them all. An unknown action returns before any script is started.
net::awaitable<std::string> office_powerpoint_navigate(ToolContext& ctx, const json::object& args) {
  const std::string action = office_action(args);
  std::string body;
  std::string done;
  if (action == "goto_slide") {
    // A missing slide_number means slide 1, while an unusable one is an error. The range isn't
    // checked against the presentation here.
    const auto n = office_whole(args, "slide_number", 1);
    if (!n) co_return "Error: slide_number must be an integer.";
    body = "  tell active presentation\n    set view of active window to slide view\n"
           "    set slide number of slide range of selection of active window to " + std::to_string(*n) +
           "\n  end tell";
    done = "Navigated to slide " + std::to_string(*n) + ".";
  } else if (action == "start_slideshow") {
    body = "  activate\n  run slide show slide show settings of active presentation";
    done = "Slideshow started.";
  } else if (action == "stop_slideshow") {
    // Needs a running slide show. Without one there is no slide show window 1, the script fails,
    // and office_answer reports its error instead of the sentence prepared here.
    body = "  exit slide show slide show view of slide show window 1";
    done = "Slideshow stopped.";
  } else if (action == "next_slide" || action == "previous_slide") {
    // Both directions share one command and differ in a single word of the script; the same flag
    // picks the matching success sentence.
    const bool next = action == "next_slide";
    body = std::string("  go to ") + (next ? "next" : "previous") + " slide slide show view of slide show window 1";
    done = next ? "Advanced to next slide." : "Went to previous slide.";
  } else {
    co_return office_unknown_action("powerpoint_navigate", action);
  }
  const ScriptResult r = co_await office_run(ctx, "Microsoft PowerPoint", body);
  co_return office_answer(r, done);
}

net::awaitable<std::string> office_powerpoint_get_info(ToolContext& ctx, const json::object&) {
  // One script returns all three values in one line joined by bars, such as "Deck|12|3", so that a
  // single run is enough. The order must match the indexes used below.
  const ScriptResult r = co_await office_run(
      ctx, "Microsoft PowerPoint",
      "  set p to active presentation\n"
      "  return (name of p) & \"|\" & (count of slides of p) & \"|\" & "
      "(slide number of slide range of selection of active window)");
  if (!r.ok) co_return "Error: " + r.text;
  const auto parts = office_parts(r.text);
  // With fewer than three fields the output can't be labelled, so it is returned as it came.
  if (parts.size() < 3) co_return r.text;
  co_return office_presentation_info(parts[0], parts[1], parts[2]);
}

// Reads all arguments first, since office_excel_done needs them for the answer as well. Only
// switch_sheet insists on a sheet; the cell actions work on the active sheet and ignore
// sheet_name.
net::awaitable<std::string> office_excel_navigate(ToolContext& ctx, const json::object& args) {
  const std::string action = office_action(args);
  const std::string sheet = string_arg(args, "sheet_name");
  const std::string cell = string_arg(args, "cell", "A1");
  const std::string value = string_arg(args, "value");
  std::string body;
  if (action == "switch_sheet") {
    if (sheet.empty()) co_return "Error: 'sheet_name' is required.";
    body = "  set active sheet to sheet " + office_quoted(sheet) + " of active workbook";
  } else if (action == "select_cell") {
    body = "  select range " + office_quoted(cell) + " of active sheet";
  } else if (action == "read_cell") {
    body = "  return value of range " + office_quoted(cell) + " of active sheet";
  } else if (action == "set_cell") {
    // The value enters the script as a string literal whatever it looks like: 42 is written as
    // "42", with the quotes.
    body = "  set value of range " + office_quoted(cell) + " of active sheet to " + office_quoted(value);
  } else if (action == "get_sheets") {
    // Turning a list into text joins its items with the current delimiters. Set to a comma and a
    // blank, the sheets Jan and Feb give "Jan, Feb"; with AppleScript's usual empty delimiter they
    // would run together as "JanFeb".
    body = "  set AppleScript's text item delimiters to \", \"\n"
           "  return (name of every sheet of active workbook) as text";
  } else {
    co_return office_unknown_action("excel_navigate", action);
  }
  const ScriptResult r = co_await office_run(ctx, "Microsoft Excel", body);
  if (!r.ok) co_return "Error: " + r.text;
  co_return office_excel_done(action, sheet, cell, value, r.text);
}

// Reads the text of the front document ("Microsoft Word" or "Pages"), or its counts.
net::awaitable<std::string> office_text_tool(ToolContext& ctx, const json::object& args, bool word) {
  // Serves Word and Pages with one flow; word selects the application, the terms each one uses in
  // scripts, and the tool name shown in an unknown-action error.
  const std::string action = office_action(args);
  const std::string tool = word ? "word_navigate" : "pages_control";
  const std::string app = word ? "Microsoft Word" : "Pages";
  if (action == "get_text") {
    const auto max_chars = office_whole(args, "max_chars", 5000);
    if (!max_chars) co_return "Error: max_chars must be an integer.";
    // The limit is written into the script twice, so a negative number is raised to 0 first: -5
    // becomes "0". The same clamp is repeated for office_cut, which can't take a negative value.
    const std::string n = std::to_string(std::max<long long>(*max_chars, 0));
    const std::string source = word ? "content of text object of active document" : "body text of front document";
    // The script shortens the text before returning it, so a long document isn't passed through
    // the runner in full. The result is cut again afterwards by UTF-8 length, because AppleScript
    // need not count characters the same way. This run is given a timeout of 15 instead of the
    // default 30.
    const ScriptResult r = co_await office_run(
        ctx, app,
        "  set t to " + source + "\n  if (length of t) > " + n + " then set t to text 1 thru " + n +
            " of t\n  return t",
        15);
    if (!r.ok) co_return "Error: " + r.text;
    co_return office_cut(r.text, std::max<long long>(*max_chars, 0));
  }
  if (action != "get_info") co_return office_unknown_action(tool, action);
  // Both scripts return three fields in the same order, name, words, then a third count. That lets
  // the code below share one parser and change only the label: paragraphs for Word, pages for
  // Pages.
  const std::string body =
      word ? "  set d to active document\n  return (name of d) & \"|\" & (count of words of text object of d) & "
             "\"|\" & (count of paragraphs of text object of d)"
           : "  set d to front document\n  return (name of d) & \"|\" & (count of words of body text of d) & "
             "\"|\" & (count of pages of d)";
  const ScriptResult r = co_await office_run(ctx, app, body);
  if (!r.ok) co_return "Error: " + r.text;
  const auto parts = office_parts(r.text);
  // Guards the indexes below; a successful run with too few fields is reported as an error
  // together with its raw output.
  if (parts.size() < 3) co_return "Error: " + r.text;
  co_return "**" + parts[0] + "**\nWords: " + parts[1] + (word ? "\nParagraphs: " : "\nPages: ") + parts[2];
}

net::awaitable<std::string> office_word_navigate(ToolContext& ctx, const json::object& args) {
  co_return co_await office_text_tool(ctx, args, true);
}

net::awaitable<std::string> office_pages_control(ToolContext& ctx, const json::object& args) {
  co_return co_await office_text_tool(ctx, args, false);
}

// get_info is handled first and returns by itself, because its answer is built from the script's
// output. The other actions have a fixed success sentence and share the run at the end.
net::awaitable<std::string> office_keynote_control(ToolContext& ctx, const json::object& args) {
  const std::string action = office_action(args);
  std::string body;
  std::string done;
  if (action == "get_info") {
    const ScriptResult r = co_await office_run(
        ctx, "Keynote",
        "  set d to front document\n"
        "  return (name of d) & \"|\" & (count of slides of d) & \"|\" & (slide number of current slide of d)");
    if (!r.ok) co_return "Error: " + r.text;
    const auto parts = office_parts(r.text);
    if (parts.size() < 3) co_return "Error: " + r.text;
    co_return "**" + parts[0] + "**\nSlides: " + parts[1] + "\nCurrent: " + parts[2];
  }
  if (action == "goto_slide") {
    const auto n = office_whole(args, "slide_number", 1);
    if (!n) co_return "Error: slide_number must be an integer.";
    body = "  set current slide of front document to slide " + std::to_string(*n) + " of front document";
    done = "Navigated to slide " + std::to_string(*n) + ".";
  } else if (action == "start_slideshow") {
    body = "  activate\n  start front document";
    done = "Keynote slideshow started.";
  } else if (action == "stop_slideshow") {
    body = "  stop front document";
    done = "Keynote slideshow stopped.";
  } else if (action == "next_slide") {
    body = "  show next";
    done = "Advanced to next slide.";
  } else if (action == "previous_slide") {
    body = "  show previous";
    done = "Went to previous slide.";
  } else {
    co_return office_unknown_action("keynote_control", action);
  }
  const ScriptResult r = co_await office_run(ctx, "Keynote", body);
  co_return office_answer(r, done);
}

// Each action builds, runs and answers on its own, since the answers differ in form. Only
// read_cell and set_cell use the table prefix in place; the sheet list and the document
// information address the document directly.
net::awaitable<std::string> office_numbers_control(ToolContext& ctx, const json::object& args) {
  const std::string action = office_action(args);
  const std::string sheet = string_arg(args, "sheet_name");
  const std::string table = string_arg(args, "table_name", "Table 1");
  const std::string cell = string_arg(args, "cell", "A1");
  const std::string value = string_arg(args, "value");
  // Opens two nested tell blocks, for the sheet and for the table, and leaves them open. Whoever
  // appends to it must add two "end tell" lines; the one for the application comes from
  // office_run. With no sheet_name and no table_name it reads: tell active sheet of front
  // document, then tell table "Table 1".
  const std::string place = "  tell " + (sheet.empty() ? std::string("active sheet") : "sheet " + office_quoted(sheet)) +
                            " of front document\n    tell table " + office_quoted(table) + "\n";
  if (action == "get_sheets") {
    const ScriptResult r = co_await office_run(ctx, "Numbers",
                                               "  set AppleScript's text item delimiters to \", \"\n"
                                               "  return (name of every sheet of front document) as text");
    // The success text is built before r.ok is looked at. On failure office_answer drops it and
    // returns the error, so no separate check is needed here.
    co_return office_answer(r, "Sheets: " + r.text);
  }
  if (action == "read_cell") {
    const ScriptResult r = co_await office_run(
        ctx, "Numbers", place + "      return value of cell " + office_quoted(cell) + "\n    end tell\n  end tell");
    co_return office_answer(r, "Cell " + cell + ": " + r.text);
  }
  if (action == "set_cell") {
    const ScriptResult r = co_await office_run(
        ctx, "Numbers",
        place + "      set value of cell " + office_quoted(cell) + " to " + office_quoted(value) +
            "\n    end tell\n  end tell");
    // Repeats the value that was asked for; the cell isn't read back after the change.
    co_return office_answer(r, "Set " + cell + " = " + value + ".");
  }
  if (action == "get_info") {
    const ScriptResult r = co_await office_run(
        ctx, "Numbers", "  set d to front document\n  return (name of d) & \"|\" & (count of sheets of d)");
    if (!r.ok) co_return "Error: " + r.text;
    const auto parts = office_parts(r.text);
    // This script returns just two fields, the name and the sheet count, hence 2 here and not 3 as
    // in the other information actions.
    if (parts.size() < 2) co_return "Error: " + r.text;
    co_return "**" + parts[0] + "**\nSheets: " + parts[1];
  }
  co_return office_unknown_action("numbers_control", action);
}

}  // namespace

// Shared with the Windows handlers.

std::string office_action(const json::object& args) { return halvo::text::ascii_lower(string_arg(args, "action")); }

// Tells "not given" from "not usable": an absent or null argument yields the fallback, while
// nullopt means a value was present but is no number, so that the caller can name the bad
// argument. Booleans, arrays and objects give nullopt. The result may be zero or negative, and
// limits are left to the caller.
std::optional<long long> office_whole(const json::object& args, std::string_view key, long long fallback) {
  const auto* v = args.if_contains(key);
  if (!v || v->is_null()) return fallback;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<long long>(v->get_uint64());
  // The cast drops the fraction, towards zero: 2.9 becomes 2 and -2.9 becomes -2.
  if (v->is_double()) return static_cast<long long>(v->get_double());
  if (!v->is_string()) return std::nullopt;
  // Numbers sent as text are accepted when parse_whole_number can read them; its result is passed
  // on as it is.
  return automation::parse_whole_number(std::string_view(v->get_string()));
}

// Lists the valid actions so that the caller can correct the request. The final else covers both
// word_navigate and pages_control, and would also catch a tool name not tested above, so a new
// tool needs its own branch.
std::string office_unknown_action(std::string_view tool, std::string_view action) {
  std::string_view use;
  if (tool == "powerpoint_navigate") use = "goto_slide, start_slideshow, stop_slideshow, next_slide, previous_slide";
  else if (tool == "excel_navigate") use = "switch_sheet, select_cell, read_cell, set_cell, get_sheets";
  else if (tool == "keynote_control") use = "get_info, goto_slide, start_slideshow, stop_slideshow, next_slide, previous_slide";
  else if (tool == "numbers_control") use = "get_sheets, read_cell, set_cell, get_info";
  else use = "get_text, get_info";
  return "Error: unknown action '" + std::string(action) + "'. Use: " + std::string(use) + ".";
}

// Expects the extension in lower case with its dot, as office_open_file prepares it; ".PPTX" or
// "pptx" would not match. An empty result means no application is known, and the caller must turn
// that into an error.
std::string office_mac_app_for(std::string_view ext) {
  if (ext == ".pptx" || ext == ".ppt") return "Microsoft PowerPoint";
  if (ext == ".xlsx" || ext == ".xls") return "Microsoft Excel";
  if (ext == ".docx" || ext == ".doc") return "Microsoft Word";
  if (ext == ".key") return "Keynote";
  if (ext == ".numbers") return "Numbers";
  if (ext == ".pages") return "Pages";
  return std::string();
}

// Takes the counts as text, exactly as the script printed them, so nothing has to be parsed or can
// fail here.
std::string office_presentation_info(std::string_view name, std::string_view count, std::string_view current) {
  return "**" + std::string(name) + "**\nSlides: " + std::string(count) + "\nCurrent slide: " + std::string(current);
}

// Relies on the caller having rejected unknown actions and failed runs: whatever isn't matched by
// the four tests is answered as a sheet list. output matters only for read_cell and that list; the
// other answers are made from the arguments.
std::string office_excel_done(std::string_view action, std::string_view sheet, std::string_view cell,
                              std::string_view value, std::string_view output) {
  const std::string c(cell);
  if (action == "switch_sheet") return "Switched to sheet '" + std::string(sheet) + "'.";
  if (action == "select_cell") return "Selected cell " + c + ".";
  if (action == "read_cell") return "Cell " + c + ": " + std::string(output);
  if (action == "set_cell") return "Set " + c + " = " + std::string(value) + ".";
  return "Sheets: " + std::string(output);
}

// The keys must equal the names in kOfficeAppsDefinitions, which the family refers to by pointer;
// the table is static, so the pointer stays valid after this function returns.
Family office_apps() {
  HandlerMap h;
  h["office_open_file"] = {office_open_file};
  h["powerpoint_navigate"] = {office_powerpoint_navigate};
  h["powerpoint_get_info"] = {office_powerpoint_get_info};
  h["excel_navigate"] = {office_excel_navigate};
  h["word_navigate"] = {office_word_navigate};
  h["keynote_control"] = {office_keynote_control};
  h["numbers_control"] = {office_numbers_control};
  h["pages_control"] = {office_pages_control};
  return Family{"office_apps", &kOfficeAppsDefinitions, std::move(h)};
}

}  // namespace vexo::tools::families
