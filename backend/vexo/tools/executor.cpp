/*
 * Runs one tool call for the agent and reports it as pieces, each with a display text and, where
 * the model needs it, a text for the model. A call passes from argument parsing through the
 * profile check, a file snapshot and the approval to a handler raced against the stop flag and a
 * time-out, and its result is then shaped separately for display and model. Question forms and
 * batches branch off on the way, and a batch sends its sub-calls through the same race. Counts of
 * ambient runs, kept per conversation, tighten the approval rule. The timings and services are
 * process-wide objects read anew at each call.
 */
#include "vexo/tools/executor.h"

#include <fstream>
#include <random>
#include <system_error>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include "net/log_text.h"
#include "net/race.h"
#include "net/runtime.h"
#include "text/text.h"
#include "vexo/agent/approval.h"
#include "vexo/agent/hooks.h"
#include "vexo/agent/py_json.h"
#include "vexo/config/settings.h"
#include "vexo/llm/llm_client.h"
#include "vexo/tools/ambient_runs.h"
#include "vexo/tools/catalogue.h"
#include "vexo/tools/custom_tools.h"
#include "vexo/tools/dispatch.h"
#include "vexo/tools/texts.h"
#include "vexo/tools/utf8_text.h"
#include "vexo/utils/utf8.h"

namespace vexo::tools {

namespace json = boost::json;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;
using llm::ToolOutput;
using llm::ToolOutputSink;

// An entry in `per_tool` wins over everything. A custom tool's own time-out is looked up only when
// the handler map lacks the name, so a custom tool that shares a built-in's name cannot change the
// built-in's time-out. Whatever is left gets `default_timeout`.
std::chrono::milliseconds ExecutorTimings::timeout_for(std::string_view tool) const {
  auto it = per_tool.find(tool);
  if (it != per_tool.end()) return it->second;
  if (!handler_map().contains(tool)) {
    if (auto custom = custom_tool_executor_timeout(tool)) return *custom;
  }
  return default_timeout;
}

// Returns the one shared object by reference, so a change made through it applies to the calls
// that start afterwards.
ExecutorTimings& executor_timings() {
  static ExecutorTimings t;
  return t;
}

// Members may be left unset: the code below tests each service before using it and does without
// the step when it is empty.
ExecutorServices& executor_services() {
  static ExecutorServices s;
  return s;
}

// Four built-in tools need approval by name. Any other tool needs it only if it is a custom one,
// which takes three things: no entry in the handler map, no `mcp_` or `app_` prefix, and a yes
// from the installed `is_custom_tool`. With no such extension installed, the answer is no.
bool needs_command_approval(std::string_view tool) {
  if (tool == "execute_terminal" || tool == "run_smart_script" || tool == "terminal_send" ||
      tool == "restart_terminal") {
    return true;
  }
  const auto& ext = dispatch_extensions();
  const std::string name(tool);
  return !handler_map().contains(tool) && !name.starts_with("mcp_") &&
         !name.starts_with("app_") && ext.is_custom_tool && ext.is_custom_tool(name);
}

namespace {

// Conversations whose run answers overheard speech, with how many such runs each has.
std::map<std::string, int, std::less<>>& ambient_run_counts() {
  // An entry exists only while its count is above zero, so a plain `contains` answers whether a
  // run is ambient. `std::less<>` allows lookups by string_view without building a string. There
  // is no lock around the map.
  static std::map<std::string, int, std::less<>> runs;
  return runs;
}

// The same four names decide on a snapshot in `execute`; a new file-changing tool has to be added
// in both places.
bool is_file_changing_tool(std::string_view tool) {
  return tool == "write_file" || tool == "edit_file" || tool == "multi_edit_file" ||
         tool == "scaffold_website";
}

// The approval rule for a call of `ctx`: a spawned agent of an ambient run asks as its run does.
bool call_asks_approval(const AgentContext& ctx, std::string_view tool) {
  if (asks_approval(ctx.sequence_id, tool)) return true;
  return ctx.parent_sequence_id && is_ambient_run(*ctx.parent_sequence_id) &&
         asks_approval(*ctx.parent_sequence_id, tool);
}

}  // namespace

// Marks the conversation as ambient for the lifetime of this object. Runs are counted rather than
// flagged, so with two overlapping runs of one conversation the end of the first leaves the mark
// in place.
AmbientRun::AmbientRun(std::string sequence_id) : sequence_id_(std::move(sequence_id)) {
  ++ambient_run_counts()[sequence_id_];
}

AmbientRun::~AmbientRun() {
  auto& runs = ambient_run_counts();
  auto it = runs.find(sequence_id_);
  // Erasing at zero is what ends the ambient state, since `is_ambient_run` looks only at whether
  // the key is there.
  if (it != runs.end() && --it->second <= 0) runs.erase(it);
}

bool is_ambient_run(std::string_view sequence_id) {
  // An empty id never counts as ambient, so calls without a conversation do not share one mark.
  return !sequence_id.empty() && ambient_run_counts().contains(sequence_id);
}

// Command tools ask when the setting demands it or the run is ambient. File-changing tools ask
// only in an ambient run, whatever the setting says.
bool asks_approval(std::string_view sequence_id, std::string_view tool) {
  if (needs_command_approval(tool) &&
      (config::settings().TERMINAL_REQUIRE_APPROVAL || is_ambient_run(sequence_id))) {
    return true;
  }
  return is_file_changing_tool(tool) && is_ambient_run(sequence_id);
}

// A terminal call shows its bare command in full. Other tools show as `name({...})` with the JSON
// cut to 300 characters, so this text can be incomplete; the full arguments go to the approval
// manager beside it.
std::string approval_command_text(std::string_view tool, const json::object& args) {
  if (tool == "execute_terminal") return string_arg(args, "command");
  return std::string(tool) + "(" + utf8::prefix(json::serialize(args), 300) + ")";
}

// Escapes only runs of three, which could close the code fence around a result. Single and double
// backticks stay as they are, and of four in a row the first three are escaped and the fourth is
// copied. `compare` clamps its length at the end of the text, so the last characters need no extra
// check.
std::string escape_backticks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s.compare(i, 3, "```") == 0) {
      out += "\\`\\`\\`";
      i += 3;
    } else {
      out += s[i++];
    }
  }
  return out;
}

// Builds a small copy of the arguments for the call block; the handler still gets the originals.
// Objects keep all their keys, so the size is bounded by depth, array length and string length,
// not by the number of keys.
json::value truncate_for_display(const json::value& v, int depth) {
  if (depth >= 5) return json::value("...");
  if (const auto* s = v.if_string()) {
    std::string t(*s);
    // The replacement has the same length as the fence, so the later character count still fits
    // the original: a string of 250 characters shows its first 100 and then "... (250 chars)".
    for (std::size_t p = 0; (p = t.find("```", p)) != std::string::npos; p += 3) {
      t.replace(p, 3, "'''");
    }
    const std::size_t n = utf8::length(t);
    if (n > 100) t = utf8::prefix(t, 100) + "... (" + std::to_string(n) + " chars)";
    return json::value(t);
  }
  if (const auto* a = v.if_array()) {
    json::array out;
    const std::size_t keep = std::min<std::size_t>(a->size(), 2);
    for (std::size_t i = 0; i < keep; ++i) out.push_back(truncate_for_display((*a)[i], depth + 1));
    // An array of five shows its first two elements and "... +3 more".
    if (a->size() > 2) out.emplace_back("... +" + std::to_string(a->size() - 2) + " more");
    return out;
  }
  if (const auto* o = v.if_object()) {
    json::object out;
    for (const auto& m : *o) out[m.key()] = truncate_for_display(m.value(), depth + 1);
    return out;
  }
  return v;
}

// Shortens a result for the model according to what matters in that tool's output: both ends of a
// file, whole lines of a listing, the end of a terminal's output, and the beginning of anything
// else. Lengths are in characters, not bytes. The subtractions are unsigned, so `limit` has to be
// well above the 60 and 80 set aside for the notes.
std::string smart_compact(std::string_view tool, std::string_view result, std::size_t limit) {
  const std::size_t len = utf8::length(result);
  if (len <= limit) return std::string(result);
  if (tool == "read_file") {
    // Two thirds go to the head, and 60 characters are set aside for the note. With a limit of
    // 9000 the head is 6000 and the tail 2940, so a text of 12000 reports 3060 omitted.
    const std::size_t head = limit * 2 / 3;
    const std::size_t tail = limit - head - 60;
    const std::size_t omitted = len - head - tail;
    return utf8::prefix(result, head) + "\n\n[... " + std::to_string(omitted) +
           " chars omitted ...]\n\n" + utf8::suffix(result, tail);
  }
  if (tool == "search_files" || tool == "list_directory" || tool == "grep" ||
      tool == "glob_files") {
    // The views point into `result`, so no line is copied before it is known to fit.
    std::vector<std::string_view> lines;
    for (std::size_t start = 0;;) {
      const auto nl = result.find('\n', start);
      lines.push_back(result.substr(start, nl == std::string_view::npos ? nl : nl - start));
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
    const std::size_t budget = limit - 80;
    std::size_t used = 0, kept = 0;
    std::string out;
    for (; kept < lines.size(); ++kept) {
      // The extra one stands for the line break. The loop stops at the first line that does not
      // fit, so the kept lines are an unbroken run from the start and no match is cut in half. If
      // the first line is already too long, only the note is returned.
      const std::size_t size = utf8::length(lines[kept]) + 1;
      if (used + size > budget) break;
      used += size;
      if (kept) out += '\n';
      out.append(lines[kept]);
    }
    if (kept < lines.size()) {
      if (kept) out += '\n';
      out += "\n[... " + std::to_string(lines.size() - kept) + " more results]";
    }
    return out;
  }
  if (tool == "execute_terminal") {
    // The 7940 is fixed and not derived from `limit`. The count subtracts it from an unsigned
    // length, so this branch relies on `limit` being at least 7940.
    return "[... " + std::to_string(len - 7940) + " chars of earlier output omitted ...]\n\n" +
           utf8::suffix(result, 7940);
  }
  return utf8::prefix(result, 7940) + "\n\n[... truncated, " + std::to_string(len) +
         " chars total]";
}

namespace {

// The arguments go in without escaping; `truncate_for_display` has already turned their code
// fences into quotes.
std::string call_block(std::string_view name, const json::value& shown) {
  return std::string(texts::kToolCallPrefix) + std::string(name) +
         std::string(texts::kToolCallSuffix) + indented_json(shown) +
         std::string(texts::kToolCallEnd);
}

// `text` is inserted as it stands, so a caller whose text may hold code fences escapes it first.
std::string result_block(std::string_view name, std::string_view text) {
  return std::string(texts::kToolResultPrefix) + std::string(name) +
         std::string(texts::kToolResultSuffix) + std::string(text) +
         std::string(texts::kToolResultEnd);
}

// One piece with the result both shown (backticks escaped) and given to the model.
ToolOutput result_piece(std::string_view name, const std::string& text) {
  return ToolOutput{result_block(name, escape_backticks(text)), text};
}

void emit_hook(HookEvent event, json::object data) {
  get_hook_registry().emit_background(HookPayload(event, std::move(data)));
}

bool is_b64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '+' || c == '/' || c == '=';
}

// Every audio marker replaced by the played-audio notice.
std::string replace_audio_markers(const std::string& s) {
  static const std::string end = "\xF0\x9F\x94\x8A";  // 🔊
  std::string out;
  std::size_t i = 0;
  while (true) {
    // A marker counts only in full: the opening, a possibly empty base64 run, a colon, at least
    // one digit, optionally a colon with characters from 0-9, a-f and the dash, and then the
    // closing symbol.
    const auto at = s.find(texts::kAudioMarker, i);
    if (at == std::string::npos) break;
    std::size_t p = at + texts::kAudioMarker.size();
    while (p < s.size() && is_b64(s[p])) ++p;
    bool ok = p < s.size() && s[p] == ':';
    std::size_t q = p + 1;
    if (ok) {
      const std::size_t digits = q;
      while (q < s.size() && std::isdigit(static_cast<unsigned char>(s[q]))) ++q;
      ok = q > digits;
    }
    // The optional last part is accepted only when the closing symbol follows directly. Otherwise
    // `q` stays on the colon, and the check below rejects the marker.
    if (ok && q < s.size() && s[q] == ':') {
      std::size_t r = q + 1;
      while (r < s.size() && ((s[r] >= '0' && s[r] <= '9') || (s[r] >= 'a' && s[r] <= 'f') ||
                              s[r] == '-')) {
        ++r;
      }
      if (r > q + 1 && s.compare(r, end.size(), end) == 0) q = r;
    }
    ok = ok && s.compare(q, end.size(), end) == 0;
    // Text that only begins like a marker is copied up to the end of that opening, and the search
    // resumes there. This keeps the text unchanged and makes sure that `i` advances.
    if (!ok) {
      out.append(s, i, at + texts::kAudioMarker.size() - i);
      i = at + texts::kAudioMarker.size();
      continue;
    }
    out.append(s, i, at - i);
    out += texts::kAudioReplacement;
    i = q + end.size();
  }
  out.append(s, i);
  return out;
}

// Replaces everything except letters, digits, `_` and `-`, so a tool name cannot add path
// separators to the file name: `a/b` becomes something like `a_b_0012ab34.txt`. The random part
// keeps repeated calls of one tool from sharing a file, short of a chance repeat.
std::string spill_name(std::string_view tool) {
  std::string safe;
  for (char c : tool) {
    safe += (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') ? c : '_';
  }
  static std::mt19937 gen{std::random_device{}()};
  // Eight hex digits and the terminating null.
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(gen()));
  return (safe.empty() ? std::string("tool") : safe) + "_" + hex + ".txt";
}

// Throws if the directory or the file cannot be written. `execute` catches that and reports the
// call as failed, although the handler itself had finished.
fs::path write_spill(std::string_view tool, const std::string& text) {
  const fs::path dir = config::settings().TOOL_OUTPUT_DIR;
  fs::create_directories(dir);
  const fs::path file = dir / spill_name(tool);
  std::ofstream out(file, std::ios::binary);
  out << text;
  // Closing before the test flushes the buffer, so a write that fails only at that point, as on a
  // full disk, is noticed too.
  out.close();
  if (!out) throw std::runtime_error("could not write " + file.string());
  return file;
}

// The two versions of one result: `display` goes to the user's view and `model` into the
// conversation the model reads.
struct Shaped {
  std::string display;
  std::string model;
};

// The order of the cases matters. Audio comes first, so its data is neither spilled to a file nor
// cut for display, and the model gets a notice instead. Next come results too large in characters
// or lines, which are saved to a file; then those above the display limit, which are shortened.
// Anything smaller passes unchanged.
boost::asio::awaitable<Shaped> shape(std::string_view tool, const std::string& result) {
  Shaped s{result, result};
  if (result.find(texts::kAudioMarker) != std::string::npos) {
    s.model = replace_audio_markers(result) + "\n\n" + std::string(texts::kAudioReminder);
    co_return s;
  }
  const std::size_t chars = utf8::length(result);
  const std::size_t lines = static_cast<std::size_t>(std::count(result.begin(), result.end(), '\n'));
  if (chars > kSpillChars || lines > kSpillLines) {
    const std::string name(tool);
    // A few megabytes at most: written on the loop.
    const fs::path file = write_spill(name, result);
    // `lines` counts line breaks, so the reported number is one higher.
    s.model = "Output too large (" + std::to_string(lines + 1) + " lines, " +
              std::to_string(chars) + " chars). Full output saved to: " + file.string() +
              "\n\nPreview:\n" + utf8::prefix(result, kSpillPreview) +
              "...\n\nUse `read_file` or `grep` to explore the full output.";
    s.display = utf8::prefix(result, kDisplayLimit) + "\n... [truncated, " +
                std::to_string(chars) + " chars total, saved to " + file.string() + "]";
    co_return s;
  }
  if (chars > kDisplayLimit) {
    s.display = utf8::prefix(result, kDisplayLimit) + "\n... [truncated, " +
                std::to_string(chars) + " chars total]";
    s.model = smart_compact(tool, result, kModelLimit);
  }
  co_return s;
}

// Returns text to append, or an empty string if there is no search service, no match or an
// exception. A failing search therefore cannot spoil the tool result it was meant to add to.
boost::asio::awaitable<std::string> skill_hint(const std::string& failed) {
  const auto& search = executor_services().search_skills;
  if (!search) co_return std::string();
  try {
    std::string query = utf8::prefix(failed, 200);
    const json::array matches = co_await search(std::move(query), 2);
    if (matches.empty()) co_return std::string();
    std::string hint =
        "\n\n\xF0\x9F\x92\xA1 **Learned skills that may help** (use `search_skills` for "
        "details):";
    for (const auto& m : matches) {
      const auto* o = m.if_object();
      if (!o) continue;
      const std::string id = string_arg(*o, "skill_id");
      std::string title = string_arg(*o, "title");
      // Falls back to the id, and then to "?", so the entry is never without a label.
      if (title.empty()) title = id.empty() ? "?" : id;
      hint += "\n- \xF0\x9F\x93\x98 **" + title + "** (skill_id: " + id + ")";
    }
    co_return hint;
  } catch (const std::exception& e) {
    spdlog::debug("Skill search failed: {}", e.what());
  }
  co_return std::string();
}

enum class RaceEnd { done, cancelled, timed_out };
// `result` and `error` mean something only when `end` is `done`, and then a set `error` means that
// there is no result.
struct RaceOutcome {
  RaceEnd end = RaceEnd::done;
  std::string result;
  std::exception_ptr error;
};

bool parent_cancelled(const asio::cancellation_state& cs) {
  return cs.cancelled() != asio::cancellation_type::none;
}

// The handler raced with the conversation's stop flag and the time-out.
boost::asio::awaitable<RaceOutcome> run_with_cancellation(ToolContext& tctx,
                                                          const std::string& name,
                                                          const json::object& args,
                                                          milliseconds timeout) {
  // Taken before the race and read after it: the object refers to the coroutine's live
  // cancellation state, so it also shows a cancel that arrives while waiting.
  const auto cs = co_await asio::this_coro::cancellation_state;
  RaceOutcome out;
  StopFlag* stop = tctx.stop();
  // The stop flag's wait doubles as the time-out: it ends true on a stop, false on time.
  StopFlag no_stop;
  // Without a flag from the context, a local one that nobody sets takes its place, and the wait
  // can then end only by time.
  StopFlag& flag = stop ? *stop : no_stop;
  // `||` ends with the first side that completes without an exception and cancels the other.
  // `settled` delivers a handler's exception as a value; thrown directly, it would not count as an
  // end, and the race would go on until the stop or the time-out.
  auto r = co_await (net::settled(dispatch_tool(tctx, name, args)) || flag.wait_for(timeout));
  // When the surrounding coroutine is cancelled, both sides are cut short, and the winner says
  // nothing about the tool. Throwing here keeps that from being reported as a result, a stop or a
  // time-out.
  if (parent_cancelled(cs)) throw boost::system::system_error(asio::error::operation_aborted);
  if (r.index() == 0) {
    auto& settled = std::get<0>(r);
    if (settled.error) {
      out.error = settled.error;
    } else {
      out.result = std::move(*settled.value);
    }
    co_return out;
  }
  out.end = std::get<1>(r) ? RaceEnd::cancelled : RaceEnd::timed_out;
  co_return out;
}

std::string error_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

// `run_batch` has no approval step, so whatever would ask for approval has to be refused here.
// Refusing `batch` itself prevents nesting.
bool refused_in_batch(const AgentContext& ctx, std::string_view tool) {
  if (tool == "batch" || tool == "execute_terminal" || tool == "scaffold_website") return true;
  return call_asks_approval(ctx, tool);
}

// Rounds to the nearest second: 1499 ms gives 1 and 1500 ms gives 2.
long whole_seconds(milliseconds d) {
  return static_cast<long>((d.count() + 500) / 1000);
}

// Runs a batch; display pieces go out as they come, the combined text is returned.
boost::asio::awaitable<std::optional<std::string>> run_batch(AgentContext& ctx,
                                                             const json::object& args,
                                                             const ToolOutputSink& emit) {
  const json::array* calls = nullptr;
  if (const auto* c = args.if_contains("calls")) calls = c->if_array();
  // An empty optional tells `execute` that the error has already been sent and that nothing more
  // should follow.
  if (!calls || calls->empty()) {
    {
      ToolOutput piece_ = ToolOutput{"  \xE2\x9C\x97 No calls provided\n", "Error: No calls provided"};
      co_await emit(std::move(piece_));
    }
    co_return std::nullopt;
  }
  // The 25 in both texts is written out by hand, so a change of `kMaxBatchCalls` has to be
  // repeated there.
  if (calls->size() > kMaxBatchCalls) {
    {
      ToolOutput piece_ = ToolOutput{"  \xE2\x9C\x97 Too many calls (max 25)\n",
                             "Error: Too many calls (max 25)"};
      co_await emit(std::move(piece_));
    }
    co_return std::nullopt;
  }
  const auto& t = executor_timings();
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> entries;
  ToolContext tctx(ctx);
  const auto tool_of = [&](std::size_t k) {
    const auto* o = (*calls)[k].if_object();
    return o ? string_arg(*o, "tool") : std::string();
  };
  // Gives each call that was not reached an entry of its own, so the model can account for all of
  // them by index.
  const auto skip_rest = [&](std::size_t from, std::string_view why) {
    for (std::size_t k = from; k < calls->size(); ++k) {
      std::string tool = tool_of(k);
      entries.push_back("[" + std::to_string(k) + "] " + (tool.empty() ? "?" : tool) +
                        ": Skipped (" + std::string(why) + ")");
    }
  };
  for (std::size_t i = 0; i < calls->size(); ++i) {
    const std::string idx = "[" + std::to_string(i) + "] ";
    // Measured afresh before each call, because the total budget covers the whole batch.
    const auto spent =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    if (ctx.is_cancelled()) {
      skip_rest(i, "cancelled");
      break;
    }
    if (spent >= t.batch_total) {
      skip_rest(i, "global timeout");
      break;
    }
    const auto* call = (*calls)[i].if_object();
    const std::string tool = call ? string_arg(*call, "tool") : std::string();
    if (tool.empty()) {
      entries.push_back(idx + "Error: no tool name");
      continue;
    }
    if (refused_in_batch(ctx, tool) || !profile_allows(ctx, tool)) {
      entries.push_back(idx + tool + ": Skipped (not allowed in batch, call it separately)");
      {
      ToolOutput piece_ = ToolOutput{"  \xE2\x8A\x98 " + idx + tool + ": skipped (call separately)\n",
                               std::nullopt};
      co_await emit(std::move(piece_));
    }
      continue;
    }
    json::object sub_args;
    // `call` is not null here, since a missing object gives an empty tool name and was handled
    // above. Absent or non-object arguments become an empty object.
    if (const auto* a = call->if_contains("args"); a && a->is_object()) sub_args = a->as_object();
    // A call gets its own limit or what is left of the total, whichever is less. With 60 s per
    // call and 120 s in all, a call that starts after 90 s gets 30 s. The check above ensures that
    // something is left. Per-tool time-outs do not apply inside a batch.
    const milliseconds timeout = std::min(t.batch_call, t.batch_total - spent);
    RaceOutcome o = co_await run_with_cancellation(tctx, tool, sub_args, timeout);
    if (o.end == RaceEnd::cancelled) {
      entries.push_back(idx + tool + ": Cancelled by user");
      {
      ToolOutput piece_ = ToolOutput{"  \xE2\x9C\x97 " + idx + tool + ": cancelled\n", std::nullopt};
      co_await emit(std::move(piece_));
    }
      skip_rest(i + 1, "cancelled");
      break;
    }
    if (o.end == RaceEnd::timed_out) {
      entries.push_back(idx + tool + ": Error: timed out (" + std::to_string(whole_seconds(timeout)) +
                        "s)");
      {
      ToolOutput piece_ = ToolOutput{"  \xE2\x9C\x97 " + idx + tool + ": timeout\n", std::nullopt};
      co_await emit(std::move(piece_));
    }
      continue;
    }
    // One failing call becomes an entry like the others and does not stop the batch; only a stop
    // by the user or the spent total does.
    if (o.error) {
      const std::string e = error_text(o.error);
      entries.push_back(idx + tool + ": Error: " + e);
      {
      ToolOutput piece_ = ToolOutput{"  \xE2\x9C\x97 " + idx + tool + ": " + e + "\n", std::nullopt};
      co_await emit(std::move(piece_));
    }
      continue;
    }
    std::string r = llm::sanitize_utf8(o.result, "?");
    const std::size_t n = utf8::length(r);
    // The cut applies to each entry separately; the combined text is not shortened again for the
    // model.
    if (n > kDisplayLimit) r = utf8::prefix(r, kDisplayLimit) + "\n... [" + std::to_string(n) + " chars]";
    entries.push_back(idx + tool + ": " + r);
    {
      ToolOutput piece_ = ToolOutput{"  \xE2\x9C\x93 " + idx + tool + "\n", std::nullopt};
      co_await emit(std::move(piece_));
    }
  }
  std::string combined;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (k) combined += "\n\n";
    combined += entries[k];
  }
  co_return combined;
}

boost::asio::awaitable<void> execute(AgentContext& ctx, std::string name, std::string raw,
                                     std::string call_id, const ToolOutputSink& emit) {
  const auto started = std::chrono::steady_clock::now();
  const auto elapsed_ms = [&] {
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started)
        .count();
  };

  // 1. The arguments.
  json::value parsed;
  // Blank arguments count as an empty object, so tools without parameters can be called with
  // nothing.
  if (raw.find_first_not_of(" \t\r\n") == std::string::npos) {
    parsed = json::object{};
  } else {
    json::error_code ec;
    parsed = json::parse(raw, ec);
    if (ec) {
      std::optional<std::string> repaired = llm::try_repair_json(raw);
      json::error_code ec2;
      if (repaired) parsed = json::parse(*repaired, ec2);
      // The repaired text is parsed again, and the call is given up only if there was no repair or
      // that parse fails too. The model then gets its own input back, cut to 300 characters, to
      // retry from.
      if (!repaired || ec2) {
        spdlog::error("Malformed arguments for {}: {}", net::log_safe(name),
                      net::log_safe(utf8::prefix(raw, 100)));
        {
      ToolOutput piece_ = ToolOutput{
            result_block(name, "Error: Malformed arguments") + "\n",
            "Error: Could not parse arguments for " + name + ". Raw input: " +
                halvo::text::json_quote(utf8::prefix(llm::sanitize_utf8(raw, "?"), 300)) +
                ". Please retry with valid, complete JSON."};
      co_await emit(std::move(piece_));
    }
        co_return;
      }
      spdlog::warn("Repaired arguments for {}: {} -> {}", net::log_safe(name),
                   net::log_safe(utf8::prefix(raw, 100)),
                   net::log_safe(utf8::prefix(*repaired, 100)));
    }
  }
  const json::object empty;
  // `args` refers into `parsed`, so `parsed` must stay unchanged from here on. Valid JSON that is
  // not an object leaves `args` empty here, and an ordinary tool is refused for it before its
  // handler runs.
  const json::object& args = parsed.is_object() ? parsed.as_object() : empty;

  // The profile's filters hold at call time too.
  if (!profile_allows(ctx, name)) {
    {
      ToolOutput piece_ = result_piece(name, "Error: Tool '" + name + std::string(texts::kNotAllowedForProfile));
      co_await emit(std::move(piece_));
    }
    co_return;
  }

  // 2.
  spdlog::info("Tool call: {}", net::log_safe(name));
  // This comes before the approval, so it does not mean that the tool will run. `TOOL_AFTER`
  // follows only a time-out, a failure or a success; forms, refusals, batches and cancelled calls
  // end without it.
  emit_hook(HookEvent::TOOL_BEFORE, json::object{{"tool_name", name}, {"args", parsed}, {"tool_id", call_id}});

  // 3. The call block.
  json::value shown;
  if (name == "batch") {
    json::array tools;
    std::size_t total = 0;
    if (const auto* c = args.if_contains("calls"); c && c->is_array()) {
      total = c->as_array().size();
      // Names at most the first six tools, while `total_calls` still gives the full number.
      for (std::size_t i = 0; i < std::min<std::size_t>(total, 6); ++i) {
        const auto* o = c->as_array()[i].if_object();
        const std::string t = o ? string_arg(*o, "tool") : std::string();
        tools.emplace_back(t.empty() ? "?" : t);
      }
    }
    shown = json::object{{"total_calls", total}, {"tools", std::move(tools)}};
  } else {
    shown = truncate_for_display(parsed);
    // The call id links the form on display with the one registered under the same id below.
    if (name == "ask_user_input" && shown.is_object()) shown.as_object()["__request_id"] = call_id;
  }

  if (name == "ask_user_input") {
    // 4.–6. The question form.
    json::array questions;
    if (const auto* q = args.if_contains("questions"); q && q->is_array()) questions = q->as_array();
    auto& forms = get_user_input_manager();
    // Registered before the block goes out, so an answer given as soon as the form appears finds
    // it waiting.
    forms.register_form(std::move(questions), ctx.sequence_id, call_id);
    {
      ToolOutput piece_ = ToolOutput{call_block(name, shown), std::nullopt};
      co_await emit(std::move(piece_));
    }
    const InputAnswer answer = co_await forms.wait_for_input(call_id, &ctx.cancelled);
    {
      ToolOutput piece_ = ToolOutput{result_block(name, answer.text), answer.text};
      co_await emit(std::move(piece_));
    }
    co_return;
  }

  // 5.
  {
      ToolOutput piece_ = ToolOutput{call_block(name, shown), std::nullopt};
      co_await emit(std::move(piece_));
    }

  // 7. The snapshot.
  const auto& services = executor_services();
  // The snapshot has to precede the handler, so that it holds the files as they were before the
  // change. It is also taken before the approval, so a refused call may leave one behind.
  bool snapshot = name == "edit_file" || name == "write_file" || name == "multi_edit_file" ||
                  name == "scaffold_website";
  if (!snapshot && name == "execute_terminal" && services.modifies_files) {
    try {
      // If the analysis throws, `snapshot` stays false and the command goes on without one.
      snapshot = services.modifies_files(string_arg(args, "command"));
    } catch (const std::exception& e) {
      spdlog::debug("Shell analysis failed: {}", e.what());
    }
  }
  if (snapshot && services.take_snapshot) {
    try {
      // With no hash returned, the context keeps the previous one. A failed snapshot does not hold
      // up the tool.
      if (auto hash = co_await services.take_snapshot()) ctx.last_snapshot_hash = *hash;
    } catch (const std::exception& e) {
      spdlog::debug("Snapshot failed (non-fatal): {}", e.what());
    }
  }

  // 8. The approval.
  if (call_asks_approval(ctx, name)) {
    // The id is made here so that the notice and the request carry the same one.
    const std::string id = new_approval_id();
    {
      ToolOutput piece_ = ToolOutput{"\n\xE2\x8F\xB3 **Awaiting approval** (ID: `" + id + "`)\n",
                             std::nullopt};
      co_await emit(std::move(piece_));
    }
    std::optional<std::string> seq;
    if (!ctx.sequence_id.empty()) seq = ctx.sequence_id;
    std::string command = approval_command_text(name, args);
    const ApprovalAnswer answer = co_await get_approval_manager().request_approval(
        std::move(command), args, seq, id, &ctx.cancelled);
    if (!answer.approved) {
      {
      ToolOutput piece_ = result_piece(name, std::string(texts::kCommandNotExecuted) + answer.message);
      co_await emit(std::move(piece_));
    }
      co_return;
    }
  }

  // 9. A batch.
  if (name == "batch") {
    std::string combined;
    std::optional<std::string> failure;
    try {
      auto r = co_await run_batch(ctx, args, emit);
      if (!r) co_return;
      combined = std::move(*r);
    } catch (const boost::system::system_error& e) {
      // A cancelled surrounding coroutine must unwind instead of being shown as a batch failure.
      // This handler comes first because `system_error` is also a `std::exception`. The other
      // errors are stored, since `co_await` is not allowed inside a catch block.
      if (e.code() == asio::error::operation_aborted) throw;
      failure = std::string("Batch execution failed: ") + e.what();
    } catch (const std::exception& e) {
      failure = std::string("Batch execution failed: ") + e.what();
    }
    if (failure) {
      {
      ToolOutput piece_ = ToolOutput{*failure, *failure};
      co_await emit(std::move(piece_));
    }
      co_return;
    }
    std::string shown_text = combined;
    // Only the displayed copy is cut; the model receives `combined` whole.
    if (utf8::length(shown_text) > kDisplayLimit) shown_text = utf8::prefix(shown_text, kDisplayLimit) + "...";
    {
      ToolOutput piece_ = ToolOutput{result_block(name, escape_backticks(shown_text)), combined};
      co_await emit(std::move(piece_));
    }
    co_return;
  }

  // 10. The handler.
  const milliseconds timeout = executor_timings().timeout_for(name);
  ToolContext tctx(ctx);
  RaceOutcome o;
  // Stored like a handler's exception, so it takes the same path for the message, the log and the
  // hook.
  if (!parsed.is_object()) {
    o.error = std::make_exception_ptr(std::invalid_argument("arguments must be a JSON object"));
  } else {
    o = co_await run_with_cancellation(tctx, name, args, timeout);
  }
  if (o.end == RaceEnd::cancelled) {
    {
      ToolOutput piece_ = result_piece(name, "Tool " + name + " was cancelled by user.");
      co_await emit(std::move(piece_));
    }
    co_return;
  }
  if (o.end == RaceEnd::timed_out) {
    spdlog::warn("Tool {} timed out after {} ms", net::log_safe(name), timeout.count());
    {
      ToolOutput piece_ = result_piece(name, timed_out_text(name, timeout));
      co_await emit(std::move(piece_));
    }
    emit_hook(HookEvent::TOOL_AFTER, json::object{{"tool_name", name},
                                                  {"tool_id", call_id},
                                                  {"duration_ms", elapsed_ms()},
                                                  {"success", false},
                                                  {"error", "timeout"}});
    co_return;
  }

  std::string failure;
  Shaped shaped;
  std::string result;
  if (o.error) {
    failure = error_text(o.error);
  } else {
    // Shaping sits inside the try because saving a large result can throw.
    try {
      // 11.–12.
      result = llm::sanitize_utf8(o.result, "?");
      shaped = co_await shape(name, result);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (!failure.empty()) {
    spdlog::error("Tool {} failed: {}", net::log_safe(name), net::log_safe(failure));
    {
      ToolOutput piece_ = result_piece(name, "Error: " + failure);
      co_await emit(std::move(piece_));
    }
    emit_hook(HookEvent::TOOL_AFTER, json::object{{"tool_name", name},
                                                  {"tool_id", call_id},
                                                  {"success", false},
                                                  {"error", failure}});
    co_return;
  }
  // Read before the skill search below, so that search is not counted. The clock started at the
  // top of the function, so any wait for approval is.
  const auto duration = elapsed_ms();

  // 13. Failed terminal commands.
  if (name == "execute_terminal") {
    // A command counts as failed when its text holds this mark. The test uses the full result,
    // because the shaped text may have lost it. Hints are added after shaping, so they are not cut
    // off.
    if (result.find("[exit code:") != std::string::npos) {
      ++ctx.terminal_error_count;
      shaped.model += co_await skill_hint(result);
    } else if (ctx.terminal_error_count >= 2) {
      shaped.model += "\n\n\xF0\x9F\x92\xA1 Tu viens de r\xC3\xA9soudre un probl\xC3\xA8me apr\xC3\xA8s " +
                      std::to_string(ctx.terminal_error_count) +
                      " erreurs \xE2\x80\x94 pense \xC3\xA0 `save_skill(...)` pour t'en souvenir la "
                      "prochaine fois.";
      ctx.terminal_error_count = 0;
    }
  }

  // 14.
  const bool audio = result.find(texts::kAudioMarker) != std::string::npos;
  // A result with audio is displayed without escaping; any other has its code fences escaped.
  std::string shown_result = shaped.display;
  if (!audio) shown_result = escape_backticks(shaped.display);
  ToolOutput piece{result_block(name, shown_result), shaped.model};
  co_await emit(std::move(piece));

  // 15. A saved skill.
  if (name == "save_skill" && result.find("\"status\":") != std::string::npos) {
    json::value tags = json::array{};
    if (const auto* t = args.if_contains("tags")) tags = *t;
    std::string category = string_arg(args, "category");
    // The default applies only when the key is missing; a category that was given, even an empty
    // one, is not replaced by it.
    if (!args.contains("category")) category = "other";
    json::object marker{{"title", string_arg(args, "title")},
                        {"category", category},
                        {"tags", tags},
                        {"skill_id", string_arg(args, "skill_id")}};
    {
      ToolOutput piece_ = ToolOutput{std::string(texts::kLearnedPrefix) + spaced_json(marker, false) +
                                 std::string(texts::kLearnedSuffix),
                             std::nullopt};
      co_await emit(std::move(piece_));
    }
  }

  // 16.
  spdlog::info("Tool {} completed in {} ms", net::log_safe(name), duration);
  emit_hook(HookEvent::TOOL_AFTER, json::object{{"tool_name", name},
                                                {"tool_id", call_id},
                                                {"duration_ms", duration},
                                                {"success", true}});
}

}  // namespace

// The executor keeps a reference to `ctx`, which must outlive it and every call it has started.
// The strings are moved into the coroutine's own parameters, but `emit` stays a reference and has
// to live until the awaitable finishes.
llm::ToolExecutor create_tool_executor(AgentContext& ctx) {
  return [&ctx](std::string name, std::string arguments, std::string call_id,
                const ToolOutputSink& emit) -> boost::asio::awaitable<void> {
    return execute(ctx, std::move(name), std::move(arguments), std::move(call_id), emit);
  };
}

// The time is given in whole rounded seconds, so a time-out below half a second reads as 0s.
std::string timed_out_text(std::string_view tool, milliseconds timeout) {
  return "Tool '" + std::string(tool) + "' timed out after " + std::to_string(whole_seconds(timeout)) + "s";
}

}  // namespace vexo::tools
