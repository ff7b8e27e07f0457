/*
 * Keeps a list of handlers per event and runs them in ascending priority, either awaited by the
 * caller through emit or as a background task that wraps the same emit. The second half supplies
 * the built-in handlers, which append audit lines, start memory extraction and ask a language
 * model to distil a reusable skill from a troubled conversation. Handlers receive a const payload
 * and reach the rest of the program through a shared services struct, which they read when they
 * run, so it may be filled after registration. The registry, the services and the auto-learn state
 * are process-wide statics used without locks, so all work on them belongs on the event-loop
 * thread.
 */
#include "vexo/agent/hooks.h"

#include <openssl/sha.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <spdlog/spdlog.h>

#include "net/log_text.h"
#include "net/runtime.h"
#include "text/text.h"
#include "vexo/agent/agent_context.h"
#include "vexo/agent/py_json.h"
#include "vexo/config/settings.h"
#include "vexo/utils/utf8.h"

namespace vexo {

namespace json = boost::json;

namespace {

// A cancelled emission (a bounded shutdown step) stops instead of blaming the next hooks.
bool cancelled(const boost::asio::cancellation_state& st) {
  return st.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace

// These strings are visible outside the process: they appear in audit entries, in list_hooks
// output and in log lines, so changing one changes recorded data. A value outside the enumerators
// falls through the switch to "unknown".
std::string_view hook_event_value(HookEvent e) {
  switch (e) {
    case HookEvent::CHAT_START: return "chat:start";
    case HookEvent::CHAT_DONE: return "chat:done";
    case HookEvent::TOOL_BEFORE: return "tool:before";
    case HookEvent::TOOL_AFTER: return "tool:after";
    case HookEvent::SESSION_NEW: return "session:new";
    case HookEvent::COMPACTION_START: return "compaction:start";
    case HookEvent::COMPACTION_DONE: return "compaction:done";
    case HookEvent::TASK_TRIGGERED: return "task:triggered";
    case HookEvent::TASK_DONE: return "task:done";
    case HookEvent::WEBHOOK_RECEIVED: return "webhook:received";
    case HookEvent::STARTUP: return "startup";
    case HookEvent::SHUTDOWN: return "shutdown";
    case HookEvent::MESSAGE_RECEIVED: return "message:received";
    case HookEvent::MESSAGE_SENT: return "message:sent";
  }
  return "unknown";
}

// The time is taken at construction, so handlers that run late, after slower ones, still see when
// the event was raised.
HookPayload::HookPayload(HookEvent e, json::object d)
    : event(e), timestamp(net::system_now()), data(std::move(d)) {}

void HookRegistry::register_hook(HookEvent event, std::string name, HookHandler handler,
                                 int priority) {
  // Each event has at most one entry in events_, created on its first registration. has_hooks and
  // emit depend on that uniqueness. Names are not checked, so registering the same name twice
  // makes the handler run twice.
  auto it = std::find_if(events_.begin(), events_.end(),
                         [&](const EventHooks& h) { return h.event == event; });
  if (it == events_.end()) {
    events_.push_back({event, {}});
    it = std::prev(events_.end());
  }
  // Logged before the name is moved into the list on the next statement.
  spdlog::debug("Hook registered: {} -> {}", name, hook_event_value(event));
  it->hooks.push_back({std::move(name), std::move(handler), priority});
  // Stability makes hooks of equal priority run in registration order. With priorities 100, 50 and
  // 60 registered in that order, the run order is 50, 60, 100.
  std::stable_sort(it->hooks.begin(), it->hooks.end(),
                   [](const Hook& a, const Hook& b) { return a.priority < b.priority; });
}

void HookRegistry::unregister(std::string_view name) {
  for (auto& e : events_) {
    // Only the hooks go; the event's entry stays, possibly with an empty list, so it keeps its
    // place in list_hooks if a hook is added again later.
    std::erase_if(e.hooks, [&](const Hook& h) { return h.name == name; });
  }
}

bool HookRegistry::has_hooks(HookEvent event) const {
  for (const auto& e : events_) {
    // An entry emptied by unregister counts as having no hooks, which is why the list is tested
    // and not just the entry's presence.
    if (e.event == event) return !e.hooks.empty();
  }
  return false;
}

// The payload is taken by value so that it lives in this coroutine's frame: handlers get a
// reference to it and may suspend for a long time after the caller has moved on.
boost::asio::awaitable<void> HookRegistry::emit(HookPayload payload) {
  // A copy: a hook may register or unregister hooks while the others wait their turn.
  std::vector<Hook> hooks;
  for (const auto& e : events_) {
    if (e.event == payload.event) hooks = e.hooks;
  }
  // Fetched before the loop because co_await is not allowed inside a catch block. The object
  // refers to live state, so the checks below also see a cancellation that arrives while a handler
  // is suspended. In that case the exception leaves emit and the remaining hooks are not run;
  // otherwise it is logged and the loop goes on.
  const auto cs = co_await boost::asio::this_coro::cancellation_state;
  for (const auto& hook : hooks) {
    try {
      co_await hook.handler(payload);
    } catch (const std::exception& ex) {
      if (cancelled(cs)) throw;
      spdlog::error("Hook '{}' failed on {}: {}", hook.name, hook_event_value(payload.event),
                    ex.what());
    } catch (...) {
      if (cancelled(cs)) throw;
      spdlog::error("Hook '{}' failed on {}: unknown error", hook.name,
                    hook_event_value(payload.event));
    }
  }
}

// The map entry keeps the cancellation signal alive while the task runs, and its presence is what
// marks the task as running. The completion handler captures this registry, so the registry must
// outlive its tasks.
void HookRegistry::emit_background(HookPayload payload) {
  if (!has_hooks(payload.event)) return;
  const std::uint64_t id = next_task_++;
  auto signal = std::make_shared<boost::asio::cancellation_signal>();
  // Stored before the spawn, so the entry exists by the time the completion handler erases it.
  tasks_.emplace(id, signal);
  std::string name = "hooks:" + std::string(hook_event_value(payload.event));
  boost::asio::co_spawn(
      net::io(), emit(std::move(payload)),
      boost::asio::bind_cancellation_slot(
          signal->slot(), [this, id, name = std::move(name)](std::exception_ptr e) {
            // Removed on success and failure alike, since shutdown_background waits for the map to
            // become empty. What is left to report here is an exception that escaped emit, such as
            // one raised by cancellation.
            tasks_.erase(id);
            if (!e) return;
            try {
              std::rethrow_exception(e);
            } catch (const std::exception& ex) {
              spdlog::error("Task {} failed: {}", name, ex.what());
            } catch (...) {
              spdlog::error("Task {} failed: unknown exception", name);
            }
          }));
}

// Both waits poll, and the sleep between checks gives the event loop the chance to run the tasks
// and their completion handlers. With a grace of 1000 ms the call takes about 2 seconds at worst,
// and it returns even if some tasks have still not ended.
boost::asio::awaitable<void> HookRegistry::shutdown_background(
    std::chrono::milliseconds grace) {
  const auto deadline = net::steady_now() + grace;
  while (!tasks_.empty() && net::steady_now() < deadline) {
    co_await net::sleep_for(std::chrono::milliseconds(5));
  }
  if (tasks_.empty()) co_return;
  spdlog::warn("Cancelling {} background hook task(s)", tasks_.size());
  // Iterates over a copy because emitting a signal can let a task finish and erase its own entry
  // from tasks_, which would invalidate the iterator. The copied shared pointers also keep each
  // signal alive during its emit.
  auto tasks = tasks_;
  // Terminal is the cancellation type that a coroutine started with co_spawn reacts to by default;
  // a weaker type would be filtered out.
  for (auto& [id, signal] : tasks) signal->emit(boost::asio::cancellation_type::terminal);
  const auto hard = net::steady_now() + grace;
  while (!tasks_.empty() && net::steady_now() < hard) {
    co_await net::sleep_for(std::chrono::milliseconds(5));
  }
}

json::array HookRegistry::list_hooks() const {
  json::array out;
  for (const auto& e : events_) {
    for (const auto& h : e.hooks) {
      out.push_back(json::object{{"event", hook_event_value(e.event)},
                                 {"name", h.name},
                                 {"priority", h.priority}});
    }
  }
  return out;
}

HookRegistry& get_hook_registry() {
  static HookRegistry registry;
  return registry;
}

// Returned by mutable reference so that start-up code can assign the entries. The hooks test an
// entry before calling it, because calling an empty std::function throws.
BuiltinHookServices& builtin_hook_services() {
  static BuiltinHookServices s;
  return s;
}

std::filesystem::path audit_dir() {
  return config::settings().DATA_DIR / "logs" / "audit";
}

namespace {

// Formats in UTC, so the day changes at UTC midnight whatever the local zone. The tm fields count
// years from 1900 and months from 0: tm_year 100 with tm_mon 0 prints as 2000-01.
std::string utc_date(std::chrono::system_clock::time_point t) {
  const time_t tt = std::chrono::system_clock::to_time_t(t);
  tm parts{};
  gmtime_r(&tt, &parts);
  char buf[48];  // room for any int the fields hold
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday);
  return buf;
}

// Appends one JSON line per event. Failures end in a warning here, so a full disk or an unwritable
// directory doesn't disturb the chat that raised the event.
boost::asio::awaitable<void> audit_log(const HookPayload& p) {
  try {
    const auto dir = audit_dir();
    std::filesystem::create_directories(dir);
    // Works on a copy because the payload is shared with the other hooks of the event. The full
    // response and the message list are left out of the log; erasing a key that is absent does
    // nothing.
    json::object data = p.data;
    data.erase("full_response");
    data.erase("messages");
    const json::object entry{{"event", hook_event_value(p.event)},
                             {"timestamp", utc_iso_time(p.timestamp)},
                             {"data", std::move(data)}};
    const std::string line = spaced_json(entry, false) + "\n";
    // The file is chosen by the time of writing while the entry carries the payload's time, so an
    // event raised just before UTC midnight can land in the next day's file.
    std::ofstream out(dir / ("audit-" + utc_date(net::system_now()) + ".jsonl"),
                      std::ios::binary | std::ios::app);
    out << line;
    out.flush();
    // Streams don't throw by default, so a failed open, write or flush only sets the stream state.
    // The flush forces the data out first, letting this one test cover all three.
    if (!out) throw std::runtime_error("could not append to the audit file");
  } catch (const std::exception& e) {
    spdlog::warn("Audit log write failed: {}", e.what());
  }
  co_return;
}

// Needs a non-empty string sequence_id and a messages array of at least 4 entries; anything else
// ends the hook silently. The extraction is called directly, not awaited, so whatever it does
// before returning delays the hooks after it.
boost::asio::awaitable<void> memory_extraction(const HookPayload& p) {
  const auto& extract = builtin_hook_services().extract_memories;
  if (!extract) co_return;
  const auto* seq = p.data.if_contains("sequence_id");
  const auto* msgs = p.data.if_contains("messages");
  if (!seq || !seq->is_string() || seq->as_string().empty() || !msgs || !msgs->is_array() ||
      msgs->as_array().size() < 4) {
    co_return;
  }
  try {
    extract(std::string(seq->as_string()), msgs->as_array());
  } catch (const std::exception& e) {
    spdlog::debug("Memory extraction hook skipped: {}", e.what());
  }
}

boost::asio::awaitable<void> startup_log(const HookPayload& p) {
  spdlog::info("Hook: startup complete at {}", utc_iso_time(p.timestamp));
  co_return;
}

// ---- auto-learn ----

struct AutoLearnState {
  std::optional<std::chrono::steady_clock::time_point> last_attempt;
  std::set<std::string> hashes;
};
AutoLearnState& auto_learn_state() {
  static AutoLearnState s;
  return s;
}

std::string lower_ascii(std::string s) {
  // The cast to unsigned char is required: std::tolower has undefined behaviour for negative
  // values, which bytes of multi-byte UTF-8 characters become where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The text of a message: its content text, or its text and plain blocks joined by `sep`.
std::string message_text(const json::object& m, std::string_view sep) {
  const auto* c = m.if_contains("content");
  if (!c) return {};
  if (const auto* s = c->if_string()) return std::string(*s);
  std::string out;
  if (const auto* blocks = c->if_array()) {
    // A flag and not a test for empty output, so that an empty first piece still gets its
    // separator: "" and "a" joined by a space give " a".
    bool first = true;
    for (const auto& b : *blocks) {
      std::string piece;
      if (const auto* s = b.if_string()) {
        piece = std::string(*s);
      } else if (const auto* o = b.if_object()) {
        const auto* type = o->if_contains("type");
        const auto* text = o->if_contains("text");
        if (!type || !type->is_string() || type->as_string() != "text" || !text ||
            !text->is_string()) {
          // Blocks of other types, such as tool_use, contribute neither text nor a separator.
          continue;
        }
        piece = std::string(text->as_string());
      } else {
        continue;
      }
      if (!first) out += sep;
      first = false;
      out += piece;
    }
  }
  return out;
}

// Counts non-overlapping occurrences: "aa" occurs twice in "aaaa". The needle must not be empty,
// because the search position would then never advance.
std::size_t count_of(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t p = hay.find(needle); p != std::string_view::npos;
       p = hay.find(needle, p + needle.size())) {
    ++n;
  }
  return n;
}

bool names_skill_save(std::string_view name) {
  return name == "save_skill" || name == "learn_skill";
}

// Recognises a save in three message shapes: an assistant's tool_calls entries with a function
// name, an assistant's tool_use content blocks, and tool result messages carrying a name. Fields
// of an unexpected type are passed over instead of throwing.
bool skill_already_saved(const json::array& messages) {
  for (const auto& v : messages) {
    const auto* m = v.if_object();
    if (!m) continue;
    const std::string role = m->contains("role") && m->at("role").is_string()
                                 ? std::string(m->at("role").as_string())
                                 : std::string();
    if (role == "assistant") {
      if (const auto* calls = m->if_contains("tool_calls"); calls && calls->is_array()) {
        for (const auto& c : calls->as_array()) {
          const auto* f = c.is_object() ? c.as_object().if_contains("function") : nullptr;
          const auto* n = f && f->is_object() ? f->as_object().if_contains("name") : nullptr;
          if (n && n->is_string() && names_skill_save(n->as_string())) return true;
        }
      }
      if (const auto* c = m->if_contains("content"); c && c->is_array()) {
        for (const auto& b : c->as_array()) {
          const auto* o = b.if_object();
          if (!o) continue;
          const auto* type = o->if_contains("type");
          const auto* n = o->if_contains("name");
          if (type && type->is_string() && type->as_string() == "tool_use" && n &&
              n->is_string() && names_skill_save(n->as_string())) {
            return true;
          }
        }
      }
    } else if (role == "tool") {
      if (const auto* n = m->if_contains("name"); n && n->is_string()) {
        const std::string_view name = n->as_string();
        // A substring match, unlike the exact comparison used for calls, so a tool name with a
        // prefix or suffix around save_skill also counts.
        if (name.find("save_skill") != std::string_view::npos ||
            name.find("learn_skill") != std::string_view::npos) {
          return true;
        }
      }
    }
  }
  return false;
}

std::string compact_conversation(const json::array& messages) {
  std::vector<std::string> lines;
  for (const auto& v : messages) {
    const auto* m = v.if_object();
    if (!m) continue;
    std::string text = message_text(*m, " ");
    // Messages without visible text, such as those holding only tool calls, are dropped before the
    // limit of 30 is applied and so don't use up any of it.
    if (halvo::text::trimmed(text, halvo::text::kLineSpace).empty()) continue;
    std::string shown(utils::utf8_prefix(text, 500));
    if (shown.size() < text.size()) shown += "...";
    const std::string role = m->contains("role") && m->at("role").is_string()
                                 ? std::string(m->at("role").as_string())
                                 : std::string();
    lines.push_back("[" + role + "]: " + shown);
  }
  // Keeps the last 30 lines: with 34 lines start is 4. The size test prevents the unsigned
  // subtraction from wrapping round when there are fewer.
  const std::size_t start = lines.size() > 30 ? lines.size() - 30 : 0;
  std::string out;
  for (std::size_t i = start; i < lines.size(); ++i) {
    if (i > start) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

std::string auto_learn_prompt(const json::array& messages) {
  // The keys requested here and the skip object must stay in step with parse_skill_answer, which
  // rejects an answer lacking one of them. The accents are written as UTF-8 byte escapes; the
  // literal is split before "ais" because the letter a is a hex digit and would otherwise be read
  // as part of the escape.
  return "Analyse cette conversation dans laquelle un assistant a r\xC3\xA9solu un probl\xC3\xA8me "
         "technique apr\xC3\xA8s plusieurs erreurs, et extrais la comp\xC3\xA9tence apprise.\n\n"
         "Conversation:\n" +
         compact_conversation(messages) +
         "\n\nR\xC3\xA9ponds uniquement avec un JSON valide contenant les cl\xC3\xA9s : "
         "\"skill_id\" (identifiant court en kebab-case), \"title\" (court, en fran\xC3\xA7" "ais), "
         "\"problem\", \"solution\" (avec les commandes ou \xC3\xA9tapes cl\xC3\xA9s), \"tags\" "
         "(2 \xC3\xA0 4 tags) et \"category\" (une parmi terminal, dev, system, config, debug, "
         "other).\nSi la conversation ne contient aucune comp\xC3\xA9tence r\xC3\xA9utilisable "
         "claire, r\xC3\xA9ponds exactement : {\"skip\": true}";
}

// Gives the same hash to skills that differ only in ASCII case, surrounding space or tag order.
// Title " Fix Build " with tags ["Shell", "debug"] is hashed as "fix build|debug|shell". A tags
// value that isn't an array is treated as a single tag, and non-string tags enter as their JSON
// text.
std::string skill_hash(std::string_view title, const json::value& tags) {
  std::vector<std::string> t;
  const auto add = [&](const json::value& v) {
    std::string s = v.is_string() ? std::string(v.as_string()) : json::serialize(v);
    t.push_back(lower_ascii(halvo::text::trimmed(s, halvo::text::kLineSpace)));
  };
  if (const auto* a = tags.if_array()) {
    for (const auto& v : *a) add(v);
  } else {
    add(tags);
  }
  // Sorting follows the lower-casing; the other way round, upper-case tags would sort first and
  // case would affect the result.
  std::sort(t.begin(), t.end());
  std::string text = lower_ascii(halvo::text::trimmed(title, halvo::text::kLineSpace)) + "|";
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (i) text += '|';
    text += t[i];
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // Eight digest bytes give 16 digits. Each snprintf writes two digits and a terminator that the
  // next call overwrites, and the last terminator needs the 17th byte.
  char hex[17];
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return std::string(hex, 16);
}

std::optional<json::object> parse_skill_answer(std::string_view answer) {
  std::string text = halvo::text::trimmed(answer, halvo::text::kLineSpace);
  // Drops the whole opening line, so a language tag after the backticks goes too. A fenced answer
  // without any line break becomes empty and then fails in the parse below.
  if (text.starts_with("```")) {
    const auto nl = text.find('\n');
    text = nl == std::string::npos ? std::string() : text.substr(nl + 1);
    text = halvo::text::trimmed(text, halvo::text::kLineSpace);
    if (text.ends_with("```")) text.resize(text.size() - 3);
    text = halvo::text::trimmed(text, halvo::text::kLineSpace);
  }
  json::value v = json::parse(text);
  const auto* o = v.if_object();
  if (!o) throw std::runtime_error("the answer is not a JSON object");
  // Only the boolean true skips; a string "true" or a false value goes on to the field check.
  if (const auto* skip = o->if_contains("skip"); skip && skip->is_bool() && skip->get_bool()) {
    return std::nullopt;
  }
  std::string missing;
  for (const char* key : {"skill_id", "title", "problem", "solution", "tags", "category"}) {
    const auto* f = o->if_contains(key);
    // Null, an empty string and an empty array count as missing. Types are not checked otherwise,
    // so a number as title passes, and callers must not assume that a field is a string.
    const bool empty = !f || f->is_null() || (f->is_string() && f->as_string().empty()) ||
                       (f->is_array() && f->as_array().empty());
    if (empty) missing += (missing.empty() ? "" : ", ") + std::string(key);
  }
  if (!missing.empty()) {
    spdlog::debug("Auto-learn: LLM response missing required fields: {}", missing);
    return std::nullopt;
  }
  return *o;
}

// Runs its checks from cheap to costly and calls the model only when all pass: at least 6
// messages, no attempt within the debounce time, at least 2 signs of trouble, a substantial last
// assistant message, and no skill saved in the conversation already.
boost::asio::awaitable<void> auto_learn_hook(const HookPayload& p) {
  json::array messages;
  if (const auto* m = p.data.if_contains("messages"); m && m->is_array()) messages = m->as_array();
  if (messages.size() < 6) co_return;
  auto& st = auto_learn_state();
  const auto now = net::steady_now();
  if (st.last_attempt && now - *st.last_attempt < kAutoLearnDebounce) {
    spdlog::debug("Auto-learn: debounced (too recent)");
    co_return;
  }
  std::size_t signals = 0;
  for (const auto& v : messages) {
    const auto* m = v.if_object();
    if (!m) continue;
    // Joined without a separator, so a marker split across two text blocks is still found.
    const std::string text = message_text(*m, "");
    // Exit code markers count per occurrence, the other two signs at most once per message. One
    // message with two markers and the word "Retry" gives 3 signals and passes the threshold
    // alone.
    signals += count_of(text, "[exit code:");
    if (text.find("LOOP DETECTED") != std::string::npos) ++signals;
    if (lower_ascii(text).find("retry") != std::string::npos) ++signals;
  }
  if (signals < 2) co_return;
  const json::object* last_assistant = nullptr;
  for (const auto& v : messages) {
    const auto* m = v.if_object();
    if (m && m->contains("role") && m->at("role").is_string() &&
        m->at("role").as_string() == "assistant") {
      last_assistant = m;
    }
  }
  bool long_enough = false;
  if (last_assistant) {
    std::size_t n = 0;
    for (unsigned char c : message_text(*last_assistant, " ")) {
      // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so characters are
      // counted, not bytes: an accented letter of two bytes adds 1. The text needs at least 51
      // characters.
      if ((c & 0xC0) != 0x80) ++n;
    }
    long_enough = n > 50;
  }
  if (!long_enough) {
    spdlog::debug("Auto-learn: conversation didn't end successfully, skipping");
    co_return;
  }
  if (skill_already_saved(messages)) {
    spdlog::info("Auto-learn: save_skill already called in conversation, skipping");
    co_return;
  }
  // Set after the checks, so a conversation that fails one doesn't use up the debounce time, and
  // before the first co_await, so another emission arriving while the model is answering is held
  // back. A failed attempt also counts.
  st.last_attempt = now;
  spdlog::info("Auto-learn: {} struggle signals detected, extracting skill...", signals);

  const auto& services = builtin_hook_services();
  std::optional<json::object> skill;
  try {
    if (!services.complete) throw std::runtime_error("no language model");
    std::string prompt = auto_learn_prompt(messages);
    const std::string answer = co_await services.complete(std::move(prompt));
    skill = parse_skill_answer(answer);
  } catch (const std::exception& e) {
    spdlog::debug("Auto-learn: skill extraction failed: {}", e.what());
    skill.reset();
  }
  if (!skill) {
    spdlog::debug("Auto-learn: no reusable skill extracted");
    co_return;
  }
  // parse_skill_answer guarantees that the title exists and is not null, but not that it is a
  // string; other types are hashed by their JSON text.
  const std::string title = skill->at("title").is_string()
                                ? std::string(skill->at("title").as_string())
                                : json::serialize(skill->at("title"));
  const json::value tags = skill->contains("tags") ? skill->at("tags") : json::value(json::array{});
  const std::string hash = skill_hash(title, tags);
  if (st.hashes.contains(hash)) {
    spdlog::debug("Auto-learn: duplicate skill skipped (hash={})", hash);
    co_return;
  }
  json::object save{{"skill_id", skill->at("skill_id")},
                    {"title", skill->at("title")},
                    {"problem", skill->at("problem")},
                    {"solution", skill->at("solution")},
                    {"tags", tags},
                    {"category", skill->contains("category") ? skill->at("category")
                                                             : json::value("other")}};
  std::string result;
  try {
    if (!services.save_skill) throw std::runtime_error("no skill library");
    result = co_await services.save_skill(save);
    // The error_code overload reports malformed JSON without throwing, so an unparsable result
    // takes the same path as one whose status is neither "saved" nor "updated".
    json::error_code ec;
    const json::value r = json::parse(result, ec);
    const auto* status = !ec && r.is_object() ? r.as_object().if_contains("status") : nullptr;
    if (!status || !status->is_string() ||
        (status->as_string() != "saved" && status->as_string() != "updated")) {
      spdlog::warn("Auto-learn: failed to save skill: {}", net::log_safe(result));
      co_return;
    }
  } catch (const std::exception& e) {
    spdlog::warn("Auto-learn: failed to save skill: {}", e.what());
    co_return;
  }
  // Recorded only after a confirmed save, so a skill whose save failed is not taken for a
  // duplicate at a later attempt.
  st.hashes.insert(hash);
  if (st.hashes.size() > kAutoLearnMaxHashes) st.hashes.erase(st.hashes.begin());
  spdlog::info("Auto-learn: skill saved \xE2\x80\x94 {}", net::log_safe(result));
  // The skill is already stored at this point, so an error while announcing it is dropped and does
  // not make the hook fail.
  if (services.broadcast) {
    try {
      services.broadcast(json::object{{"type", "skill_learned"},
                                      {"skill_id", save["skill_id"]},
                                      {"title", save["title"]},
                                      {"category", save["category"]},
                                      {"tags", tags}});
    } catch (...) {
    }
  }
}

// Replacing the whole state clears the attempt time together with the hashes, so the next
// qualifying conversation is processed at once.
void reset_auto_learn_state() { auto_learn_state() = AutoLearnState{}; }

// Meant to run once, since a second call would add each hook again. For CHAT_DONE the priorities
// give memory extraction (50), auto-learn (60), then the audit log (100); as emit awaits each in
// turn, the audit line is written after auto-learn's model call has ended.
void register_builtin_hooks() {
  auto& r = get_hook_registry();
  r.register_hook(HookEvent::CHAT_START, "builtin:audit_log:chat_start", audit_log, 100);
  r.register_hook(HookEvent::CHAT_DONE, "builtin:audit_log:chat_done", audit_log, 100);
  r.register_hook(HookEvent::TOOL_AFTER, "builtin:audit_log:tool_after", audit_log, 100);
  r.register_hook(HookEvent::CHAT_DONE, "builtin:memory_extraction", memory_extraction, 50);
  r.register_hook(HookEvent::CHAT_DONE, "builtin:auto_learn", auto_learn_hook, 60);
  r.register_hook(HookEvent::STARTUP, "builtin:startup_log", startup_log, 0);
  spdlog::info("Built-in hooks registered");
}

}  // namespace vexo
