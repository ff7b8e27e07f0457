/*
 * Keeps the summary file of a conversation, builds text sections about its surroundings, and reads
 * and edits its stored memory. Summary text lives both in the context and in a Markdown file, and
 * the load, save and clear methods work on the two together. The memory editors read a category's
 * whole text, pass it through a pure text function that returns the changed text, and write the
 * result back under that category's lock. StopFlag links a stop request to waits in progress:
 * setting it cancels the timers those waits sleep on. One formatter produces both the local and
 * the UTC timestamps.
 */
#include "vexo/agent/agent_context.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <vector>
#include <fstream>
#include <sstream>
#include <system_error>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include "text/text.h"
#include "vexo/agent/memory_store.h"
#include "vexo/agent/memory_text.h"
#include "vexo/config/settings.h"
#include "vexo/senses/sensory_hub.h"
#include "vexo/vitals/vitals.h"
#include "vexo/terminals/terminals.h"
#include "vexo/utils/utf8.h"

namespace vexo {

namespace {

// Splits the time into whole seconds for the calendar fields and a microsecond remainder for the
// fraction, then appends the UTC offset as sign, hours and minutes.
std::string iso_time(std::chrono::system_clock::time_point t, bool local, bool always_micros) {
  using namespace std::chrono;
  // Rounding down, not toward zero, keeps the remainder from going negative before 1970: -0.25 s
  // becomes second -1 plus 750000 microseconds.
  const auto floor_secs = floor<seconds>(t);
  const auto micros = duration_cast<microseconds>(t - floor_secs).count();
  const time_t tt = system_clock::to_time_t(floor_secs);
  tm parts{};
  if (local) {
    localtime_r(&tt, &parts);
  } else {
    gmtime_r(&tt, &parts);
  }
  const long off = local ? parts.tm_gmtoff : 0;
  char frac[24] = "";
  if (always_micros || micros != 0) {
    // Zero padding keeps the digits in their decimal places: 1234 microseconds must read
    // ".001234", not ".1234".
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
  }
  char buf[96];
  // The sign is printed apart from the absolute offset, so hours and minutes cannot each carry a
  // minus. An offset of -12600 s gives '-', 12600 / 3600 = 3 and 1800 / 60 = 30, hence "-03:30".
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%s%c%02ld:%02ld",
                parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                parts.tm_min, parts.tm_sec, frac, off < 0 ? '-' : '+', std::labs(off) / 3600,
                (std::labs(off) % 3600) / 60);
  return buf;
}

}  // namespace

// Raises the flag before waking anyone, so a wait that resumes reads it as set. The list is moved
// out first, which leaves the member empty and means each waker is called at most once.
void StopFlag::set() {
  set_ = true;
  auto wakers = std::move(wakers_);
  wakers_.clear();
  for (auto& w : wakers) w();
}

// Sleeps on a timer that set() can cancel early. The answer comes from the flag itself, not from
// how the timer ended.
boost::asio::awaitable<bool> StopFlag::wait_for(std::chrono::steady_clock::duration d) {
  if (set_) co_return true;
  auto timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor);
  timer->expires_after(d);
  // The waker holds only a weak reference, so the list does not keep a timer alive after its wait
  // has returned.
  std::weak_ptr<boost::asio::steady_timer> weak = timer;
  wakers_.push_back([weak] {
    if (auto t = weak.lock()) t->cancel();
  });
  // as_tuple turns the cancelled timer's error into a return value; without it an early wake would
  // throw instead of reaching the return.
  co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  // A waker left behind by a wait that ended on time does nothing once its timer is gone.
  co_return set_;
}

namespace {

// Joins the id into the path unchecked, so callers must test it with usable_id first.
std::filesystem::path summary_path(const AgentContext& ctx) {
  return config::settings().DATA_DIR / "summaries" / (ctx.sequence_id + ".md");
}

// Only ids that make a plain file name inside the summaries folder.
bool usable_id(const std::string& id) {
  // An empty id would otherwise map to the single file ".md", shared by every context without a
  // conversation. The limit of 200 bytes leaves room for ".md.tmp" within the usual 255-byte limit
  // on file names.
  if (id.empty() || id.size() > 200 || id == "." || id == "..") return false;
  for (const char c : id) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

}  // namespace

// Returns nothing when there is no file, and then leaves the summary held in memory as it was. An
// empty file yields an empty string, which is a different answer from no summary.
std::optional<std::string> AgentContext::load_sequence_summary() {
  if (!usable_id(sequence_id)) return std::nullopt;
  const auto path = summary_path(*this);
  std::error_code ec;
  // With the error code overload, a path that cannot be examined counts as no summary instead of
  // throwing.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  // The file exists at this point, so failing to open it is reported as an error and not passed
  // off as a missing summary.
  if (!in) throw std::runtime_error("Cannot read the conversation summary " + path.string());
  std::ostringstream buf;
  buf << in.rdbuf();
  sequence_summary = buf.str();
  return sequence_summary;
}

// The copy in memory is updated first and stays updated even when the id allows no file or the
// write throws.
void AgentContext::save_sequence_summary(const std::string& summary) {
  sequence_summary = summary;
  if (!usable_id(sequence_id)) return;
  const auto path = summary_path(*this);
  std::filesystem::create_directories(path.parent_path());
  // The text goes to a neighbouring temporary file and is then renamed over the real one, so a
  // failed write leaves the previous summary file in place.
  auto tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << summary;
    // Flushing before the test brings buffered write errors to light while the rename can still be
    // prevented. The enclosing block closes the stream before the rename.
    out.flush();
    if (!out) throw std::runtime_error("Cannot write the conversation summary " + path.string());
  }
  std::filesystem::rename(tmp, path);
}

void AgentContext::clear_sequence_summary() {
  sequence_summary.reset();
  if (!usable_id(sequence_id)) return;
  std::error_code ec;
  // A file that is already gone is not an error here, and the error code overload keeps other
  // removal failures from throwing.
  std::filesystem::remove(summary_path(*this), ec);
}

// Lists running terminals in detail and the others only by id. The lines are gathered first and
// joined at the end, so no newline trails the text.
std::string AgentContext::format_terminals_for_context() const {
  const auto all = terminals::get_terminal_manager().get_terminals_for_sequence(
      sequence_id.empty() ? std::string("default") : sequence_id);
  if (all.empty()) return "Aucun terminal actif.";
  std::vector<terminals::TerminalPtr> running, stopped;
  // Any status other than "running" counts as stopped.
  for (const auto& t : all) (t->status == "running" ? running : stopped).push_back(t);
  std::vector<std::string> lines;
  if (!running.empty()) {
    lines.push_back("🟢 **" + std::to_string(running.size()) + " terminal(s) actif(s):**");
    for (const auto& t : running) {
      std::string command = std::string(utils::utf8_prefix(t->command, 40));
      // The prefix is shorter in bytes than the command only when something was cut, so a command
      // that fits gets no dots.
      if (command.size() < t->command.size()) command += "...";
      std::string line = "  - **" + t->id + "**" + (t->name ? " (" + *t->name + ")" : "") + ": `" + command + "`";
      if (!t->detected_urls.empty()) line += " → " + t->detected_urls.front();
      lines.push_back(std::move(line));
      std::vector<const terminals::TerminalEvent*> urgent;
      for (const auto& e : t->events) {
        if (e.priority == "critical" || e.priority == "high") urgent.push_back(&e);
      }
      // Keeps the last three urgent events: with five, i starts at 2 and covers 2, 3 and 4. The
      // size test is needed because the subtraction is unsigned and would wrap to a huge index for
      // fewer than three.
      for (std::size_t i = urgent.size() > 3 ? urgent.size() - 3 : 0; i < urgent.size(); ++i) {
        lines.push_back("    🔔 [" + urgent[i]->priority + "] " + urgent[i]->event_type + ": " +
                        std::string(utils::utf8_prefix(urgent[i]->message, 60)));
      }
    }
  }
  if (!stopped.empty()) {
    std::string ids;
    // At most five ids are listed, while the count below covers all the stopped terminals.
    for (std::size_t i = 0; i < stopped.size() && i < 5; ++i) ids += (i ? ", " : "") + stopped[i]->id;
    const std::string count = std::to_string(stopped.size());
    // After a running section the line starts with its own newline, which together with the
    // joining newline makes a blank line between the two groups.
    lines.push_back(running.empty() ? "🔴 **" + count + " terminal(s) arrêté(s)**: " + ids
                                    : "\n🔴 " + count + " terminal(s) arrêté(s): " + ids);
  }
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  return text;
}

std::string AgentContext::get_parallel_sequences_info() const {
  const std::string self = sequence_id.empty() ? "default" : sequence_id;
  std::vector<const senses::SequenceInfo*> others;
  for (const auto* s : senses::get_sensory_hub().get_active_sequences(30)) {
    if (s->sequence_id != self) others.push_back(s);
  }
  if (others.empty()) return "";
  std::string out = "### 🔀 Autres Conversations Actives (" + std::to_string(others.size()) +
                    ")\n\n*Tu as d'autres conversations en parallèle :*\n\n";
  // Shows at most five conversations although the heading gives the full number: with seven others
  // it says 7 and lists five.
  for (std::size_t i = 0; i < others.size() && i < 5; ++i) {
    if (i) out += '\n';
    out += others[i]->to_context_line();
  }
  return out;
}

std::string AgentContext::get_vital_signs_compact() const {
  return vitals::get_vital_signs().format_compact();
}

// The profile's own soul wins if it is a non-empty string; otherwise the stored one is used, and a
// fixed sentence stands in when both are lacking.
boost::asio::awaitable<std::string> AgentContext::get_soul() const {
  if (profile) {
    const auto* soul = profile->fields.if_contains("soul");
    if (soul && soul->is_string() && !soul->get_string().empty()) {
      co_return std::string(soul->get_string());
    }
  }
  std::string stored = co_await memory_store().get_unique_memory("soul");
  if (!stored.empty()) co_return stored;
  co_return "No soul definition found.";
}

// Builds one block per category that has content, first the single-text categories and then the
// item lists, and joins them with horizontal rules. Empty categories leave no heading behind.
boost::asio::awaitable<std::string> AgentContext::get_long_memory() const {
  std::vector<std::string> blocks;
  for (const char* category : {"my_human", "computer"}) {
    std::string text;
    if (std::string_view(category) == "computer") {
      text = co_await get_computer_memory();
    } else {
      text = co_await memory_store().get_unique_memory(category);
    }
    if (text.empty()) continue;
    std::string upper = category;
    // The cast to unsigned char is required because toupper is undefined for negative char values.
    // Underscores pass through, so "deep_memory" becomes "DEEP_MEMORY".
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    blocks.push_back("### 📂 " + upper + "\n\n" + text);
  }
  for (const char* category : {"projects", "deep_memory"}) {
    const auto items = co_await memory_store().list_memory_items(category);
    if (items.empty()) continue;
    std::string upper = category;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string block = "### 📂 " + upper + "\n";
    for (const auto& item : items) {
      // Values are shortened here to keep this section small; get_memory_file gives them in full.
      block += "\n- **" + (item.key.empty() ? std::string("?") : item.key) + "**: " +
               std::string(utils::utf8_prefix(item.value, 200));
    }
    blocks.push_back(block);
  }
  if (blocks.empty()) co_return "No long-term memory found.";
  std::string out;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i) out += "\n\n---\n\n";
    out += blocks[i];
  }
  co_return out;
}

// An unknown category answers with empty text here, whereas the writing methods throw for it.
boost::asio::awaitable<std::string> AgentContext::get_memory_file(const std::string& category) const {
  if (is_unique_memory_category(category)) co_return co_await memory_store().get_unique_memory(category);
  if (!is_multi_memory_category(category)) co_return "";
  std::string out;
  const auto items = co_await memory_store().list_memory_items(category);
  for (const auto& item : items) {
    if (!out.empty()) out += "\n";
    out += "- **" + item.key + "**: " + item.value;
  }
  co_return out;
}

// Overwrites the whole text without reading it, so a caller who wants to keep the old content must
// include it in the new one.
boost::asio::awaitable<void> AgentContext::update_memory_file(const std::string& category,
                                                             const std::string& text) {
  if (!is_unique_memory_category(category)) {
    throw std::invalid_argument("update_memory_file only works for unique categories, got: " + category);
  }
  co_await memory_store().set_unique_memory(category, text);
}

// Covers three cases: empty text becomes just the new section, an existing heading gets the
// content at the end of its section, and a missing heading is added as a new section. The heading
// must equal a whole line exactly.
std::string memory_with_section_content(const std::string& text, const std::string& section,
                                        const std::string& content) {
  const std::string heading = "## " + section;
  if (text.empty()) return heading + "\n\n" + content + "\n";
  auto lines = utils::split_lines(text);
  if (std::find(lines.begin(), lines.end(), heading) != lines.end()) {
    std::vector<std::string> out;
    bool inside = false, done = false;
    for (const auto& line : lines) {
      // The section ends at the next "## " heading or rule; a "### " line does not match and stays
      // inside. Adding "y" to A in "## A", "x", "## B" gives "## A", "x", "y", "", "## B".
      if (inside && !done &&
          (line.starts_with("## ") ||
           halvo::text::trimmed(line, halvo::text::kLineSpace) == "---")) {
        out.push_back(content);
        out.push_back("");
        inside = false;
        done = true;
      }
      out.push_back(line);
      // Tested after the end check, so the heading does not close its own section. Once done is
      // set, a second heading of the same name gains nothing.
      if (!done && line == heading) inside = true;
    }
    // The section ran to the end of the text, so no following line triggered the insertion.
    if (inside && !done) {
      out.push_back("");
      out.push_back(content);
    }
    std::string joined;
    for (std::size_t i = 0; i < out.size(); ++i) joined += (i ? "\n" : "") + out[i];
    return joined;
  }
  // A new section goes before the last rule, which keeps the text after it as a footer. In
  // "intro\n---\nfoot" the rule is found at 5, and 5 + 5 skips its five characters to reach
  // "foot".
  const auto sep = text.rfind("\n---\n");
  if (sep != std::string::npos) {
    return text.substr(0, sep) + "\n\n" + heading + "\n\n" + content + "\n\n---\n" + text.substr(sep + 5);
  }
  return text + "\n\n" + heading + "\n\n" + content + "\n";
}

std::optional<std::string> memory_with_replaced(std::string text, const std::string& old_text,
                                                const std::string& new_text) {
  const auto at = text.find(old_text);
  // An empty search string is found at position 0, so without this test the new text would be
  // inserted at the front.
  if (old_text.empty() || at == std::string::npos) return std::nullopt;
  text.replace(at, old_text.size(), new_text);
  return text;
}

std::optional<std::string> memory_with_removed(std::string text, const std::string& removed) {
  const auto at = text.find(removed);
  if (removed.empty() || at == std::string::npos) return std::nullopt;
  text.erase(at, removed.size());
  // Removing a paragraph leaves the blank lines from both its sides. "a\n\nX\n\nb" without X has
  // four newlines in a row, and two passes bring them down to two. The squeeze covers the whole
  // text, not just the place of the cut.
  for (auto p = text.find("\n\n\n"); p != std::string::npos; p = text.find("\n\n\n")) text.erase(p, 1);
  return text;
}

// In a multi-row category the section and content become one item; in a unique one the content is
// merged into the existing text.
boost::asio::awaitable<void> AgentContext::append_to_memory(const std::string& category,
                                                           const std::string& section,
                                                           const std::string& content) {
  if (is_multi_memory_category(category)) {
    co_await memory_store().add_memory_item(section, content, category);
    co_return;
  }
  if (!is_unique_memory_category(category)) {
    throw std::invalid_argument("Unknown memory category: " + category);
  }
  // The lock is held from the read to the write. Both suspend, and another editor running in
  // between would have its change overwritten.
  auto guard = co_await utils::scoped_lock(memory_category_lock(category));
  const std::string text = co_await memory_store().get_unique_memory(category);
  co_await memory_store().set_unique_memory(category, memory_with_section_content(text, section, content));
}

boost::asio::awaitable<std::string> AgentContext::edit_memory(const std::string& category,
                                                             const std::string& old_text,
                                                             const std::string& new_text) {
  if (!is_unique_memory_category(category)) {
    throw std::invalid_argument("edit_memory only works for unique categories, got: " + category);
  }
  auto guard = co_await utils::scoped_lock(memory_category_lock(category));
  std::string text = co_await memory_store().get_unique_memory(category);
  // An empty category throws, while text that is not found gives an ordinary answer below and
  // leaves the store untouched.
  if (text.empty()) throw std::invalid_argument("Memory category is empty: " + category);
  auto edited = memory_with_replaced(std::move(text), old_text, new_text);
  if (!edited) {
    co_return "❌ Content not found in `" + category + "`. Make sure the text matches exactly.";
  }
  co_await memory_store().set_unique_memory(category, std::move(*edited));
  co_return "✅ Memory edited in `" + category + "`: Replaced content successfully.";
}

// Follows the same locked read, change and write as edit_memory, and shares its handling of empty
// categories and missing text.
boost::asio::awaitable<std::string> AgentContext::delete_from_memory(const std::string& category,
                                                                    const std::string& to_delete) {
  if (!is_unique_memory_category(category)) {
    throw std::invalid_argument("delete_from_memory only works for unique categories, got: " + category);
  }
  auto guard = co_await utils::scoped_lock(memory_category_lock(category));
  std::string text = co_await memory_store().get_unique_memory(category);
  if (text.empty()) throw std::invalid_argument("Memory category is empty: " + category);
  auto cleaned = memory_with_removed(std::move(text), to_delete);
  if (!cleaned) {
    co_return "❌ Content not found in `" + category + "`. Make sure the text matches exactly.";
  }
  co_await memory_store().set_unique_memory(category, std::move(*cleaned));
  co_return "✅ Memory cleaned in `" + category + "`: Content deleted successfully.";
}

std::string local_iso_time(std::chrono::system_clock::time_point t) {
  return iso_time(t, true, false);
}

std::string utc_iso_time(std::chrono::system_clock::time_point t) {
  return iso_time(t, false, false);
}

}  // namespace vexo
