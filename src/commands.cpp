/*
 * Answers the commands that the program's pages send. A call is looked up by name in a fixed
 * table, its arguments are read and checked by the handler, and the handler's result goes back
 * through the responder, either at once or from a spawned task. Handlers do little themselves:
 * they pass the work to the window, shortcut, capture and file functions and turn the outcome into
 * JSON or an error. One command, the report of a page's start, is treated ahead of the table
 * because it needs the label of the calling window, which handlers are not given.
 */
#include "commands.h"

#include <boost/json/value.hpp>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "call_end.h"
#include "capture_service.h"
#include "desktop_integrations.h"
#include "file_commands.h"
#include "recordings_dir.h"
#include "framework/args.h"
#include "supervisor/logs.h"
#include "supervisor/supervision.h"
#include "text_util.h"
#include "windows.h"

namespace halvo::shell {

namespace json = boost::json;
using fw::Args;
using fw::Result;

namespace {

using Answer = Result<json::value>;
using Handler = std::function<Answer(fw::AppHandle&, const Args&)>;

// One entry of the table. `async` decides where dispatch_command runs the handler: on the calling
// thread, or in a task of its own. `name` is a view of a string literal, so it may be handed out
// and kept.
struct Command {
  std::string_view name;
  bool async;
  Handler run;
};

// For actions with no result of their own: success becomes JSON null, and a failure keeps its
// error text.
Answer null_or(const fw::Status& s) {
  if (!s) return fw::make_error(s.error());
  return json::value(nullptr);
}

Answer state_or(const Result<CaptureState>& r) {
  if (!r) return fw::make_error(r.error());
  return to_json(*r);
}

// Reads one argument inside a handler: evaluates `expr` once, returns its error from the handler
// if it failed, and otherwise declares `var` with the value. It expands to several statements, so
// it cannot be the body of an if without braces. Arguments are checked in the order written, and
// the first bad one gives the answer.
#define HALVO_ARG(var, expr)                            \
  auto var##_r = (expr);                                \
  if (!var##_r) return fw::make_error(var##_r.error()); \
  auto var = std::move(*var##_r)

// Built at the first call and kept until the program ends, so references to its entries stay good.
// It is searched from the top, which means that of two entries with one name only the first would
// be reached.
const std::vector<Command>& table() {
  static const std::vector<Command> commands = {
      {"get_backend_url", false,
       [](fw::AppHandle&, const Args&) -> Answer { return json::value(get_backend_url()); }},
      {"get_backend_token", false,
       [](fw::AppHandle&, const Args&) -> Answer { return json::value(ensure_backend_token()); }},
      {"get_app_version", false,
       [](fw::AppHandle& app, const Args&) -> Answer { return json::value(app.config().version); }},
      {"get_platform", false,
       [](fw::AppHandle&, const Args&) -> Answer { return json::value("linux"); }},
      {"restart_app", false,
       [](fw::AppHandle& app, const Args&) -> Answer {
         // On success the process is replaced and nothing answers. A recording is finished
         // first, so that its file is complete.
         if (auto capture = capture_service(); capture->status().recording) (void)capture->stop();
         fw::Status s = app.restart();
         if (!s) return fw::make_error("restart_app: " + s.error());
         return json::value(nullptr);
       }},
      {"read_file_base64", false,
       [](fw::AppHandle&, const Args& a) -> Answer {
         HALVO_ARG(path, a.text("path"));
         auto r = read_file_base64(path);
         if (!r) return fw::make_error(r.error());
         return json::value(*r);
       }},
      {"open_path", false,
       [](fw::AppHandle&, const Args& a) -> Answer {
         HALVO_ARG(path, a.text("path"));
         return null_or(open_path(path));
       }},
      {"reveal_path_in_finder", false,
       [](fw::AppHandle&, const Args& a) -> Answer {
         HALVO_ARG(path, a.text("path"));
         return null_or(reveal_path_in_finder(path));
       }},
      {"generate_file_thumbnail", false,
       [](fw::AppHandle&, const Args& a) -> Answer {
         // The arguments are read although the command cannot be carried out: a call with a bad
         // path or size is told so before it learns that the platform has no thumbnails.
         HALVO_ARG(path, a.text("path"));
         HALVO_ARG(size, a.u32("size"));
         (void)path;
         (void)size;
         return fw::make_error("thumbnails only supported on macOS");
       }},
      {"capture_screen", false,
       [](fw::AppHandle&, const Args&) -> Answer {
         return fw::make_error("screen capture is only supported on macOS");
       }},
      {"clear_webview_storage", true,
       [](fw::AppHandle&, const Args&) -> Answer { return json::value(nullptr); }},
      {"read_backend_startup_error", true,
       [](fw::AppHandle& app, const Args&) -> Answer {
         return read_backend_startup_error(app.app_data_dir());
       }},
      {"show_main_window", false,
       [](fw::AppHandle& app, const Args& a) -> Answer {
         HALVO_ARG(id, a.optional_text("conversationId"));
         return null_or(show_main_window(app, id));
       }},
      {"show_quick_chat", false,
       [](fw::AppHandle& app, const Args&) -> Answer {
         return null_or(show_quick_chat_window(app));
       }},
      {"hide_quick_chat", false,
       [](fw::AppHandle& app, const Args&) -> Answer {
         hide_quick_chat_window(app);
         return json::value(nullptr);
       }},
      {"show_chat_cards", false,
       [](fw::AppHandle& app, const Args&) -> Answer { return null_or(show_chat_cards(app)); }},
      {"hide_chat_cards", false,
       [](fw::AppHandle& app, const Args&) -> Answer { return null_or(hide_chat_cards(app)); }},
      {"resize_chat_cards", false,
       [](fw::AppHandle& app, const Args& a) -> Answer {
         HALVO_ARG(width, a.number("width"));
         HALVO_ARG(height, a.number("height"));
         return null_or(resize_chat_cards(app, width, height));
       }},
      {"show_meeting_card", false,
       [](fw::AppHandle& app, const Args& a) -> Answer {
         // The payload is a nested value, so it is taken raw and parsed here. An absent payload
         // and one that does not parse give different errors, both naming the argument.
         const json::value* raw = a.raw("payload");
         if (!raw) return a.missing("payload");
         auto payload = parse_meeting_card_payload(*raw);
         if (!payload) return a.invalid("payload", payload.error());
         return null_or(show_meeting_card(app, *payload));
       }},
      {"hide_meeting_card", false,
       [](fw::AppHandle& app, const Args&) -> Answer { return null_or(hide_meeting_card(app)); }},
      {"set_suppress_blur_hide", false,
       [](fw::AppHandle&, const Args& a) -> Answer {
         // The value is checked and then has no effect; a call with a boolean gets null.
         HALVO_ARG(value, a.boolean("value"));
         (void)value;
         return json::value(nullptr);
       }},
      {"get_global_shortcut", false,
       [](fw::AppHandle&, const Args&) -> Answer {
         return json::value(shortcut_service()->get_global_shortcut());
       }},
      {"set_global_shortcut", false,
       [](fw::AppHandle& app, const Args& a) -> Answer {
         HALVO_ARG(accel, a.text("accelerator"));
         return null_or(shortcut_service()->set_global_shortcut(app, accel));
       }},
      {"get_dictation_shortcut", false,
       [](fw::AppHandle&, const Args&) -> Answer {
         return json::value(shortcut_service()->get_dictation_shortcut());
       }},
      {"set_dictation_shortcut", false,
       [](fw::AppHandle& app, const Args& a) -> Answer {
         HALVO_ARG(accel, a.text("accelerator"));
         return null_or(shortcut_service()->set_dictation_shortcut(app, accel));
       }},
      {"get_docs_search_shortcut", false,
       [](fw::AppHandle&, const Args&) -> Answer {
         return json::value(shortcut_service()->get_docs_search_shortcut());
       }},
      {"set_docs_search_shortcut", false,
       [](fw::AppHandle& app, const Args& a) -> Answer {
         HALVO_ARG(accel, a.text("accelerator"));
         return null_or(shortcut_service()->set_docs_search_shortcut(app, accel));
       }},
      {"start_meeting_capture", false,
       [](fw::AppHandle& app, const Args& a) -> Answer {
         // The settings are filled in only after all five arguments have been read, so a bad
         // argument returns before the engine is touched. Options the page leaves out stay absent
         // here, and their defaults are left to the engine.
         CaptureStart s;
         HALVO_ARG(meeting_id, a.text("meetingId"));
         HALVO_ARG(language, a.optional_text("language"));
         HALVO_ARG(mic, a.optional_text("micDeviceLabel"));
         HALVO_ARG(aec, a.optional_boolean("aecEnabled"));
         HALVO_ARG(headset, a.optional_boolean("headsetMode"));
         s.meeting_id = std::move(meeting_id);
         s.language = std::move(language);
         s.mic_device_label = std::move(mic);
         s.aec_enabled = aec;
         s.headset_mode = headset;
         return state_or(capture_service()->start(app, s));
       }},
      {"stop_meeting_capture", false,
       [](fw::AppHandle&, const Args&) -> Answer { return state_or(capture_service()->stop()); }},
      {"pause_meeting_capture", false,
       [](fw::AppHandle&, const Args&) -> Answer { return state_or(capture_service()->pause()); }},
      {"resume_meeting_capture", false,
       [](fw::AppHandle&, const Args&) -> Answer { return state_or(capture_service()->resume()); }},
      {"retry_recap_capture", false,
       [](fw::AppHandle&, const Args& a) -> Answer {
         HALVO_ARG(channel, a.text("channel"));
         return null_or(capture_service()->retry(channel));
       }},
      {"capture_status", false,
       [](fw::AppHandle&, const Args&) -> Answer { return to_json(capture_service()->status()); }},
      {"call_ended", false,
       [](fw::AppHandle&, const Args&) -> Answer {
         // During an exit this runs inside the loop of end_running_call, which sees the flag after
         // the current turn and stops waiting. At other times the flag is cleared again by the
         // next request.
         note_call_ended();
         return json::value(nullptr);
       }},
      {"recorded_call_seconds", false,
       [](fw::AppHandle&, const Args& a) -> Answer {
         // Taken raw because recorded_call_seconds does its own check that this is an array of
         // valid ids.
         const json::value* ids = a.raw("meetingIds");
         if (!ids) return a.missing("meetingIds");
         auto dir = halvo::recordings_dir();
         // With no recordings directory there is nothing to measure, and the answer is an empty
         // object whatever the ids hold.
         if (!dir) return json::value(json::object{});
         return recorded_call_seconds(*ids, *dir);
       }},
  };
  return commands;
}

}  // namespace

// The names in table order. The list comes from the table alone, so report_interface_mark, which
// dispatch_command treats by itself, is not in it.
std::vector<std::string_view> command_names() {
  std::vector<std::string_view> out;
  for (const auto& c : table()) out.push_back(c.name);
  return out;
}

// The log line for one moment of a page's start. A name has 1 to 240 characters from blank to
// tilde, so it cannot break the line or bring in control codes. For example, "paint" from window
// "main" at 412 gives "[HalvoPhone] interface mark paint (window main) after 412 ms".
Result<std::string> interface_mark_line(std::string_view name, std::string_view window_label,
                                        long long ms) {
  if (name.empty() || name.size() > 240) return fw::make_error("report_interface_mark: invalid name");
  for (char c : name) {
    // Bytes from 0x80 up are refused whether char is signed or not: they are either negative, and
    // so below 0x20, or above 0x7e.
    if (c < 0x20 || c > 0x7e) return fw::make_error("report_interface_mark: invalid name");
  }
  return "[HalvoPhone] interface mark " + std::string(name) + " (window " +
         std::string(window_label) + ") after " + std::to_string(ms) + " ms";
}

namespace {
// The listener lives inside the function so that it exists by its first use, whichever code comes
// first. It is empty until one is set.
std::function<void(std::string_view, std::string_view)>& mark_listener() {
  static std::function<void(std::string_view, std::string_view)> listener;
  return listener;
}
}  // namespace

// Replaces the listener set before; an empty function turns the notice off.
void set_interface_mark_listener(
    std::function<void(std::string_view name, std::string_view window_label)> listener) {
  mark_listener() = std::move(listener);
}

// Returns true when the command is known, even if it was rejected, and false when no entry has its
// name. In the false case the responder has not been used, so the caller still has to answer.
bool dispatch_command(fw::AppHandle& app, const fw::CommandCall& call,
                      const fw::Responder& responder) {
  if (call.command == "report_interface_mark") {
    // A moment of a page's start, such as its first paint, written to the log with the time
    // since the program was started. `ago_ms` dates a moment the page learnt of later (a paint
    // it reads from the page's timeline) back from now.
    Args args(call.command, call.args);
    auto name = args.text("name");
    if (!name) {
      responder.reject(name.error());
      return true;
    }
    double ago = 0;
    // A missing or null `ago_ms` means the moment is now.
    if (const auto* v = args.raw("ago_ms"); v && !v->is_null()) {
      auto n = args.number("ago_ms");
      // Written as a negated range so that NaN, which fails every comparison, is refused too. Both
      // ends are allowed: 0 and 60000 ms, one minute.
      if (!n || !(*n >= 0 && *n <= 60'000)) {
        responder.reject("report_interface_mark: invalid ago_ms");
        return true;
      }
      ago = *n;
    }
    // The fraction of `ago` is cut off before the subtraction: 1500 ms after the start, an
    // `ago_ms` of 300.7 gives 1200.
    auto line = interface_mark_line(*name, call.window_label,
                                    ms_since_process_start() - static_cast<long long>(ago));
    if (!line) {
      responder.reject(line.error());
      return true;
    }
    print_err(*line);
    responder.resolve(nullptr);
    // The listener hears only of marks that were accepted, after the log line is written and the
    // page has its answer. The check is needed because calling an empty std::function throws.
    if (mark_listener()) mark_listener()(*name, call.window_label);
    return true;
  }
  for (const auto& c : table()) {
    if (c.name != call.command) continue;
    if (c.async) {
      // The task owns copies of what it needs; `app` lives for the whole program.
      fw::AppHandle* handle = &app;
      // `call` and `responder` are references that may end with this function, while the task can
      // run later. Hence the copies, and hence Args is built inside the task from them.
      auto run = c.run;
      auto command = call.command;
      auto args = call.args;
      app.spawn_task([handle, run, command, args, responder] {
        responder.answer(run(*handle, Args(command, args)));
      });
      // True here says only that the task was started; its answer comes through the copied
      // responder.
      return true;
    }
    // Runs to its end before dispatch_command returns, so a slow handler holds up the calling
    // thread.
    Answer answer = c.run(app, Args(call.command, call.args));
    // Only success is silent. A failed restart leaves the program running, and its error goes to
    // the page as usual.
    if (c.name == "restart_app" && answer) return true;  // restarted: the call stays unanswered
    responder.answer(std::move(answer));
    return true;
  }
  return false;
}

}  // namespace halvo::shell
