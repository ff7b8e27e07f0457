// The office tools on Windows: Word, Excel and PowerPoint through the COM layer
// (automation/office_com.h), each call's COM work on a worker thread with COM initialised for
// it. Keynote, Numbers and Pages do not exist there and answer so.
#include <filesystem>
#include <functional>
#include <system_error>

#include <spdlog/spdlog.h>

#include "net/runtime.h"
#include "text/text.h"
#include "vexo/automation/office_com.h"
#include "vexo/tools/families.h"
#include "vexo/tools/families/office_args.h"
#include "vexo/tools/utf8_text.h"

namespace vexo::tools::families {

namespace json = boost::json;

namespace {

using automation::ComError;
using automation::ComRef;
using automation::ComValue;

// The hex literals exceed the largest 32-bit signed value, so they are cast to match the signed
// code they are compared with in win_run_com.
constexpr std::int32_t kBusy = static_cast<std::int32_t>(0x80020009);
constexpr std::int32_t kRejected = static_cast<std::int32_t>(0x80010001);
constexpr std::int32_t kMemberNotFound = static_cast<std::int32_t>(0x80020003);

// Whether COM can be used, asked once of the layer (the program has one).
bool win_com_available() {
  // The cached answer belongs to one OfficeCom object, told apart by its address, so another
  // object from office_com() is asked afresh. `asked` is set only after available() has returned,
  // so if that throws, the next call asks again.
  static automation::OfficeCom* asked = nullptr;
  static bool available = false;
  automation::OfficeCom& com = automation::office_com();
  if (asked != &com) {
    available = com.available();
    asked = &com;
  }
  return available;
}

// win_run_com answers with this text instead of starting a worker, so the reason comes from the
// same layer that reported itself unavailable.
std::string win_com_missing() {
  return "Office automation on Windows needs COM, which could not be started on this machine (" +
         automation::office_com().unavailable_reason() + ").";
}

// Runs `op` on a worker thread with COM initialised there, and answers its failures.
using WinComOp = std::function<std::string(automation::OfficeCom&)>;

// `op` is taken by reference and used on the worker while this coroutine is suspended. That holds
// because each handler keeps its `op`, and the locals it captures, in its own coroutine frame and
// awaits this call at once.
net::awaitable<std::string> win_run_com(const WinComOp& op) {
  if (!win_com_available()) co_return win_com_missing();
  automation::OfficeCom& com = automation::office_com();
  co_return co_await net::offload([&]() -> std::string {
    com.enter_thread();
    // Leaving is tied to scope, so it happens on a normal return and on a failure alike. The guard
    // stands outside the try block: the references held by `op` are already released when
    // leave_thread() runs, as COM requires of objects used on that thread.
    struct Leave {
      automation::OfficeCom& com;
      ~Leave() { com.leave_thread(); }
    } leave{com};
    try {
      return op(com);
    } catch (const ComError& e) {
      const std::string text = e.what();
      // Either the code or the message text is enough, so a rejected call is recognised even when
      // it arrives under another code.
      if (e.hresult() == kBusy || e.hresult() == kRejected || text.find("Call was rejected") != std::string::npos) {
        return "Error: Office application is busy. Try again in a moment.";
      }
      if (e.hresult() == kMemberNotFound || text.find("Member not found") != std::string::npos) {
        return "Error: No document is open in the application.";
      }
      spdlog::debug("COM error: {}", text);
      // Other COM failures, such as a sheet name Excel does not know, reach the caller as text; no
      // ComError leaves the worker.
      return "Error: " + text;
    } catch (const std::exception& e) {
      spdlog::debug("COM error: {}", e.what());
      // The runtime_error from win_object ends here, for example as "Error: Slides is not
      // available".
      return std::string("Error: ") + e.what();
    }
  });
}

// Turns an empty object reference into an exception, so chained calls such as
// win_object(...)->get("View") never go through an empty reference. `what` only names the missing
// piece in the message.
ComRef win_object(const ComValue& v, const char* what) {
  ComRef o = v.object();
  if (!o) throw std::runtime_error(std::string(what) + " is not available");
  return o;
}

// `collection` serves twice in win_open_file: as the property read from the application and as the
// label win_object uses if it is missing.
struct WinApp {
  const char* progid;
  const char* collection;
  const char* shown;
};

// Expects a lower-case extension with its dot; ".DOCX" or "docx" would find nothing. The entries
// are function statics, so the returned pointer stays valid for the whole run, and null means the
// extension is not supported.
const WinApp* win_app_for_ext(std::string_view ext) {
  static const WinApp ppt{"PowerPoint.Application", "Presentations", "PowerPoint"};
  static const WinApp xls{"Excel.Application", "Workbooks", "Excel"};
  static const WinApp doc{"Word.Application", "Documents", "Word"};
  if (ext == ".pptx" || ext == ".ppt") return &ppt;
  if (ext == ".xlsx" || ext == ".xls") return &xls;
  if (ext == ".docx" || ext == ".doc") return &doc;
  return nullptr;
}

// Goes through the extension lookup so that each application is described in one place. Only the
// full names match: "excel" alone gives null.
const WinApp* win_app_for_name(std::string_view lower) {
  if (lower == "microsoft powerpoint") return win_app_for_ext(".pptx");
  if (lower == "microsoft excel") return win_app_for_ext(".xlsx");
  if (lower == "microsoft word") return win_app_for_ext(".docx");
  return nullptr;
}

net::awaitable<std::string> win_open_file(ToolContext&, const json::object& args) {
  const std::string path = halvo::text::trimmed(string_arg(args, "path"));
  if (path.empty()) co_return "Error: 'path' is required.";
  const std::string app = string_arg(args, "app");
  const WinComOp op = [&](automation::OfficeCom& com) -> std::string {
    const WinApp* target = nullptr;
    // An application that was named wins over the extension, so "notes.txt" with "Microsoft Word"
    // goes to Word, while without a name it is refused.
    if (!app.empty()) {
      target = win_app_for_name(halvo::text::ascii_lower(app));
      if (!target) {
        return "Error: unknown app '" + app + "' on Windows. Use: Microsoft PowerPoint, Microsoft Excel, Microsoft Word.";
      }
    } else {
      // Lower-casing lets "Report.DOCX" match ".docx". A path without an extension gives an empty
      // one, which is refused below.
      const std::string ext = halvo::text::ascii_lower(std::filesystem::path(path).extension().string());
      target = win_app_for_ext(ext);
      if (!target) {
        return "Error: cannot determine app for extension '" + ext +
               "' on Windows. Supported: .docx, .xlsx, .pptx (and older .doc, .xls, .ppt).";
      }
    }
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    // Checked before dispatch, so a missing file or a folder never reaches the application. If
    // `ec` is set the message shows the path as given, otherwise the absolute one.
    if (ec || !std::filesystem::is_regular_file(absolute, ec)) {
      return "Error: file not found: " + (ec ? path : absolute.string());
    }
    ComRef application = com.dispatch(target->progid);
    // Office applications started through automation can stay hidden, so the window is shown
    // before the file is opened.
    application->put("Visible", true);
    ComRef files = win_object(application->get(target->collection), target->collection);
    // The path has to be absolute: the application is another process with its own current folder,
    // and would resolve a relative path against that.
    files->call("Open", {ComValue(absolute.string())});
    return "Opened `" + path + "` in " + target->shown + ".";
  };
  co_return co_await win_run_com(op);
}

net::awaitable<std::string> win_powerpoint_navigate(ToolContext&, const json::object& args) {
  const std::string action = office_action(args);
  const auto slide = office_whole(args, "slide_number", 1);
  // Only goto_slide uses the number, so a malformed slide_number does not stop the other actions.
  // This check is also what makes dereferencing `slide` in the lambda valid; an absent number
  // means slide 1.
  if (action == "goto_slide" && !slide) co_return "Error: slide_number must be an integer.";
  const WinComOp op = [&](automation::OfficeCom& com) -> std::string {
    ComRef app = com.dispatch("PowerPoint.Application");
    ComRef pres = win_object(app->get("ActivePresentation"), "ActivePresentation");
    if (action == "goto_slide") {
      // Office collections count from 1, so this is the presentation's first window.
      ComRef window = win_object(pres->get("Windows", {ComValue(1)}), "Windows");
      win_object(window->get("View"), "View")->call("GotoSlide", {ComValue(*slide)});
      return "Navigated to slide " + std::to_string(*slide) + ".";
    }
    if (action == "start_slideshow") {
      app->put("Visible", true);
      app->call("Activate");
      win_object(pres->get("SlideShowSettings"), "SlideShowSettings")->call("Run");
      return "Slideshow started.";
    }
    if (action == "stop_slideshow" || action == "next_slide" || action == "previous_slide") {
      // These three actions act on a running slideshow. Without one there is no SlideShowWindow,
      // and the failure becomes the answer in win_run_com.
      ComRef show = win_object(pres->get("SlideShowWindow"), "SlideShowWindow");
      ComRef view = win_object(show->get("View"), "View");
      if (action == "stop_slideshow") {
        view->call("Exit");
        return "Slideshow stopped.";
      }
      const bool next = action == "next_slide";
      view->call(next ? "Next" : "Previous");
      return next ? "Advanced to next slide." : "Went to previous slide.";
    }
    return office_unknown_action("powerpoint_navigate", action);
  };
  co_return co_await win_run_com(op);
}

net::awaitable<std::string> win_powerpoint_get_info(ToolContext&, const json::object&) {
  const WinComOp op = [](automation::OfficeCom& com) -> std::string {
    ComRef app = com.dispatch("PowerPoint.Application");
    ComRef pres = win_object(app->get("ActivePresentation"), "ActivePresentation");
    const std::string name = pres->get("Name").text();
    const std::string count = win_object(pres->get("Slides"), "Slides")->get("Count").text();
    std::string current = "N/A";
    // The current slide is optional: a presentation without a window, or a view showing no single
    // slide, leaves "N/A", and the name and count are still answered.
    try {
      ComRef window = win_object(pres->get("Windows", {ComValue(1)}), "Windows");
      ComRef view = win_object(window->get("View"), "View");
      current = win_object(view->get("Slide"), "Slide")->get("SlideIndex").text();
    } catch (const std::exception&) {
      current = "N/A";
    }
    return office_presentation_info(name, count, current);
  };
  co_return co_await win_run_com(op);
}

net::awaitable<std::string> win_excel_navigate(ToolContext&, const json::object& args) {
  const std::string action = office_action(args);
  const std::string sheet = string_arg(args, "sheet_name");
  const std::string cell = string_arg(args, "cell", "A1");
  const std::string value = string_arg(args, "value");
  const WinComOp op = [&](automation::OfficeCom& com) -> std::string {
    ComRef app = com.dispatch("Excel.Application");
    // Tested by hand rather than through win_object, so that the answer says plainly that no
    // workbook is open.
    ComRef book = app->get("ActiveWorkbook").object();
    if (!book) return "Error: no workbook is open in Excel.";
    if (action == "switch_sheet") {
      if (sheet.empty()) return "Error: 'sheet_name' is required.";
      win_object(book->get("Sheets", {ComValue(sheet)}), "Sheet")->call("Activate");
      return office_excel_done(action, sheet, cell, value, "");
    }
    if (action == "select_cell" || action == "read_cell" || action == "set_cell") {
      // Cell actions work on whichever sheet is active and do not look at sheet_name; reading from
      // another sheet takes a switch_sheet call first.
      ComRef active = win_object(app->get("ActiveSheet"), "ActiveSheet");
      ComRef range = win_object(active->get("Range", {ComValue(cell)}), "Range");
      // Filled by read_cell alone; for select_cell and set_cell the output handed to
      // office_excel_done stays empty.
      std::string read;
      if (action == "select_cell") range->call("Select");
      else if (action == "read_cell") read = range->get("Value").text();
      else range->put("Value", ComValue(value));
      return office_excel_done(action, sheet, cell, value, read);
    }
    if (action == "get_sheets") {
      ComRef sheets = win_object(book->get("Sheets"), "Sheets");
      // Count arrives as a COM value and is parsed from its text. Items are numbered from 1, so
      // with a count of 3 the loop reads 1, 2 and 3.
      const long long n = std::stoll(sheets->get("Count").text());
      std::string names;
      for (long long i = 1; i <= n; ++i) {
        ComRef one = win_object(sheets->get("Item", {ComValue(i)}), "Sheet");
        names += (names.empty() ? "" : ", ") + one->get("Name").text();
      }
      return office_excel_done(action, sheet, cell, value, names);
    }
    return office_unknown_action("excel_navigate", action);
  };
  co_return co_await win_run_com(op);
}

net::awaitable<std::string> win_word_navigate(ToolContext&, const json::object& args) {
  const std::string action = office_action(args);
  const auto max_chars = office_whole(args, "max_chars", 5000);
  // Checked before any COM work, and only for get_text, the one action that dereferences
  // max_chars.
  if (action == "get_text" && !max_chars) co_return "Error: max_chars must be an integer.";
  const WinComOp op = [&](automation::OfficeCom& com) -> std::string {
    ComRef app = com.dispatch("Word.Application");
    ComRef doc = app->get("ActiveDocument").object();
    if (!doc) return "Error: no document is open in Word.";
    if (action == "get_text") {
      const std::string text = win_object(doc->get("Content"), "Content")->get("Text").text();
      // The clamp must come before the cast: -1 turned straight into size_t would be a huge limit
      // and return the whole document, whereas now it gives empty text. The limit counts by
      // utf8::length, so the cut does not fall inside a character.
      const auto limit = static_cast<std::size_t>(std::max<long long>(*max_chars, 0));
      return utf8::length(text) > limit ? utf8::prefix(text, limit) : text;
    }
    if (action == "get_info") {
      const std::string name = doc->get("Name").text();
      const std::string words = win_object(doc->get("Words"), "Words")->get("Count").text();
      const std::string paragraphs = win_object(doc->get("Paragraphs"), "Paragraphs")->get("Count").text();
      return "**" + name + "**\nWords: " + words + "\nParagraphs: " + paragraphs;
    }
    return office_unknown_action("word_navigate", action);
  };
  co_return co_await win_run_com(op);
}

// The application name is a template argument, so one body yields a separate handler for each
// name.
template <const char* App>
net::awaitable<std::string> win_iwork(ToolContext&, const json::object&) {
  co_return "Error: " + std::string(App) + " is not available on Windows. Use the Microsoft Office equivalent instead.";
}

// Named arrays are needed because a string literal cannot be a template argument.
constexpr char kKeynote[] = "Keynote";
constexpr char kNumbers[] = "Numbers";
constexpr char kPages[] = "Pages";

}  // namespace

Family office_apps_win() {
  HandlerMap h;
  h["office_open_file"] = {win_open_file};
  h["powerpoint_navigate"] = {win_powerpoint_navigate};
  h["powerpoint_get_info"] = {win_powerpoint_get_info};
  h["excel_navigate"] = {win_excel_navigate};
  h["word_navigate"] = {win_word_navigate};
  h["keynote_control"] = {win_iwork<kKeynote>};
  h["numbers_control"] = {win_iwork<kNumbers>};
  h["pages_control"] = {win_iwork<kPages>};
  // The second field points to a table of tool definitions in smart_script.cpp; this family passes
  // none and supplies handlers only.
  return Family{"office_apps_win", nullptr, std::move(h)};
}

}  // namespace vexo::tools::families
