/*
 * Shortens a conversation in two independent ways. prune_old_tool_outputs works by rule alone and
 * rewrites long old messages in a copy of the list, while compact_messages has a model write a
 * summary that stands in for all but the most recent messages. The latter runs in a fixed order:
 * flush of durable facts, collection of file paths and tool failures, summary in one request or in
 * chunks, assembly of the new list. If the summary request throws a standard exception or comes
 * back empty, the conversation stays as it was. The time of the last flush is kept between calls.
 */
#include "vexo/agent/compaction.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <regex>
#include <vector>

#include "net/runtime.h"
#include "vexo/agent/agent.h"
#include "vexo/agent/history.h"
#include "vexo/agent/memory_store.h"
#include "vexo/utils/utf8.h"

namespace vexo {

namespace json = boost::json;
using utils::utf8_length;
using utils::utf8_prefix;

namespace {

constexpr std::string_view COMPACTION_PROMPT =
    "You are a conversation compactor. Your summary will REPLACE the old messages of this "
    "conversation, so it must hold everything needed to continue the work.\n"
    "Use exactly this format:\n\n"
    "## Goal\nWhat the user is trying to accomplish (one or two sentences).\n\n"
    "## Instructions\nActive constraints, specifications and preferences.\n\n"
    "## Discoveries\nErrors found, architecture understood, key decisions.\n\n"
    "## Accomplished\n- Done: ...\n- In progress: ...\n- Remaining: ...\n\n"
    "## Relevant Files\nFiles still being worked on.\n\n"
    "Be concise without losing anything needed to continue. Answer with the summary alone, "
    "without preamble.";

constexpr std::string_view MERGE_SUMMARIES_PROMPT =
    "You are a conversation compactor merging partial summaries of one conversation into one "
    "summary, in this format: ## Goal, ## Instructions, ## Discoveries, ## Accomplished (done, in "
    "progress, remaining), ## Relevant Files. Remove duplicates, keep the most recent and relevant "
    "details. Answer with the merged summary alone, without preamble.";

// pre_compaction_memory_flush parses the answer by the two forms asked for here, "- " at the start
// of a line and the word NONE, so prompt and parser have to change together.
constexpr std::string_view MEMORY_FLUSH_PROMPT =
    "You are a memory extractor. The conversation segment below is about to be compacted. "
    "Extract only DURABLE facts worth remembering: decisions with their rationale, user "
    "preferences, key findings about the codebase, important constraints, each with a short "
    "example. Exclude transient task status, file contents, errors already resolved and trivial "
    "facts.\nWrite one bullet per memory, starting with \"- \". If there is nothing worth "
    "remembering, answer with the single word NONE. Nothing else.";

// `index` counts from 1. `previous` goes into the system prompt, while the chunk's own messages
// are sent separately as the user message.
std::string chunk_prompt(int index, int total, const std::string& previous) {
  std::string s =
      "You are a conversation compactor summarising one portion of a longer conversation; the "
      "summary will replace these messages.\nThis is chunk " +
      std::to_string(index) + " of " + std::to_string(total) + ".\n";
  if (!previous.empty()) {
    s += "\nContext from previous chunks:\n" + previous + "\n\nNow summarize this next chunk:\n";
  }
  s +=
      "\nPreserve: key decisions and their rationale; files read, modified or created; errors and "
      "how they were resolved; user preferences and constraints; what was accomplished.\nAnswer "
      "with the summary alone.";
  return s;
}

// Seconds on the steady clock of the last flush attempt; nothing before the first.
std::optional<std::chrono::steady_clock::time_point>& last_flush() {
  static std::optional<std::chrono::steady_clock::time_point> t;
  return t;
}

std::string role_of(const json::object& m) {
  const json::value* r = m.if_contains("role");
  return r && r->is_string() ? std::string(r->get_string()) : std::string();
}

// The text parts joined by blanks (images add nothing); a text content as is.
std::string text_of(const json::object& m) {
  const json::value* c = m.if_contains("content");
  if (!c || c->is_null()) return {};
  if (c->is_string()) return std::string(c->get_string());
  if (!c->is_array()) return {};
  std::string out;
  bool first = true;
  for (const auto& p : c->get_array()) {
    if (!p.is_object()) continue;
    const json::value* type = p.get_object().if_contains("type");
    if (!type || !type->is_string() || type->get_string() != "text") continue;
    const json::value* t = p.get_object().if_contains("text");
    // The blank depends on `first`, not on `out` being empty, so an empty text part still counts:
    // the parts "" and "a" give " a".
    if (!first) out += ' ';
    first = false;
    if (t && t->is_string()) out += t->get_string();
  }
  return out;
}

// Lets the loops treat a list entry that is no object as a message without role or text. The
// result refers either to `v` itself or to the static empty object, so `v` must outlive it.
const json::object& obj(const json::value& v) {
  static const json::object empty;
  return v.is_object() ? v.get_object() : empty;
}

// `cut` limits each message, not the whole text. With a cut of 500, a message of 501 characters
// becomes its first 500 and "...", and one of exactly 500 stays whole.
std::string conversation_text(const json::array& messages, std::size_t cut) {
  std::string out;
  for (const auto& v : messages) {
    const auto& m = obj(v);
    std::string role = role_of(m);
    if (role.empty()) role = "?";
    std::string text = text_of(m);
    if (utf8_length(text) > cut) text = std::string(utf8_prefix(text, cut)) + "...";
    if (!out.empty()) out += '\n';
    out += "[" + role + "]: " + text;
  }
  return out;
}

// Sends one system and one user message and gathers the streamed pieces into one trimmed answer.
// `model` and `system` are only referred to, so the caller must keep them alive until the
// coroutine ends; awaiting the call in the same expression, as done here, also keeps temporaries
// alive. Exceptions pass through to the caller.
boost::asio::awaitable<std::string> ask(const std::string& model, std::string_view system,
                                        std::string user, double temperature, int max_tokens) {
  auto client = turn_services().llm_client(model);
  llm::StreamRequest req;
  req.model = model;
  req.system = std::string(system);
  req.messages.push_back(json::object{{"role", "user"}, {"content", std::move(user)}});
  req.temperature = temperature;
  req.max_tokens = max_tokens;
  std::string answer;
  co_await client->stream_with_tools(std::move(req), [&](std::string_view piece) -> net::awaitable<bool> {
    answer += piece;
    co_return true;
  });
  const auto b = answer.find_first_not_of(" \t\r\n");
  // An answer of blanks alone becomes empty, which the callers take as no answer.
  if (b == std::string::npos) co_return "";
  co_return answer.substr(b, answer.find_last_not_of(" \t\r\n") - b + 1);
}

struct FileToolMetadata {
  std::vector<std::string> read_files, modified_files, tool_failures;
};

// Keeps the order of first appearance: a value seen again does not move to the end.
void add_unique(std::vector<std::string>& list, const std::string& v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

// Searches the text instead of parsing it as JSON, so incomplete arguments can still yield a path.
// The first match wins, and escapes stay as written: a backslash before a quote remains in the
// result.
std::optional<std::string> path_argument(const std::string& args) {
  static const std::regex re(R"re("(?:file_path|filepath|path)"\s*:\s*"((?:[^"\\]|\\.)*)")re");
  std::smatch m;
  if (std::regex_search(args, m, re)) return m[1].str();
  return std::nullopt;
}

// Adds at most one entry, and a non-zero exit code takes precedence over the error words:
// "exit_code=2" matches the pattern, "exit_code=0" does not. The entry quotes the first line of
// the text, up to 80 characters, wherever the match was found. The error words are case-sensitive,
// the exit code pattern is not.
void check_failure(const std::string& name, const std::string& text, bool error_words,
                   std::vector<std::string>& failures) {
  static const std::regex exit_re(R"(exit[_ ]?code[=: ]+[1-9])", std::regex::icase);
  const std::string line(utf8_prefix(text.substr(0, text.find('\n')), 80));
  if (std::regex_search(text, exit_re)) {
    failures.push_back(name + " (exit!=0): " + line);
  } else if (error_words && (text.find("Error") != std::string::npos ||
                             text.find("Exception") != std::string::npos ||
                             text.find("Traceback") != std::string::npos ||
                             text.find("FAILED") != std::string::npos)) {
    failures.push_back(name + ": " + line);
  }
}

// Reads two sources: the call and result blocks that find_tool_blocks finds inside a message's
// text, and messages whose role is "tool". Paths come from the calls alone, failures from the
// results and the tool messages.
FileToolMetadata extract_metadata(const json::array& messages) {
  FileToolMetadata md;
  std::vector<std::string> failures;
  for (const auto& v : messages) {
    const auto& m = obj(v);
    const std::string text = text_of(m);
    for (const auto& b : find_tool_blocks(text)) {
      if (b.is_call) {
        if (b.name == "read_file") {
          if (auto p = path_argument(b.body)) add_unique(md.read_files, *p);
        } else if (b.name == "write_file" || b.name == "edit_file") {
          if (auto p = path_argument(b.body)) add_unique(md.modified_files, *p);
        }
      } else {
        check_failure(b.name, b.body, true, failures);
      }
    }
    if (role_of(m) == "tool") {
      std::string name = "tool";
      if (const json::value* n = m.if_contains("name"); n && n->is_string()) {
        name = std::string(n->get_string());
      }
      // Error words count only in outputs under 500 characters, since a longer one, such as a
      // file's content, may merely mention them. An exit code counts at any length.
      check_failure(name, text, utf8_length(text) < 500, failures);
    }
  }
  for (const auto& f : failures) {
    // The limit applies to distinct failures, so repeats do not use up the ten places.
    if (md.tool_failures.size() >= 10) break;
    add_unique(md.tool_failures, f);
  }
  return md;
}

std::string join_last(const std::vector<std::string>& list, std::size_t n) {
  std::string out;
  // The comparison keeps the unsigned subtraction from wrapping on short lists. With 18 entries
  // and n = 15, the loop starts at index 3.
  for (std::size_t i = list.size() > n ? list.size() - n : 0; i < list.size(); ++i) {
    if (!out.empty()) out += ", ";
    out += list[i];
  }
  return out;
}

std::string metadata_section(const FileToolMetadata& md) {
  std::vector<std::string> lines;
  if (!md.read_files.empty() || !md.modified_files.empty()) {
    // The newline at the start of each heading, together with the joining newline below, leaves a
    // blank line before it.
    lines.push_back("\n## Active Files");
    if (!md.read_files.empty()) lines.push_back("- Read: " + join_last(md.read_files, 15));
    if (!md.modified_files.empty()) lines.push_back("- Modified: " + join_last(md.modified_files, 15));
  }
  if (!md.tool_failures.empty()) {
    lines.push_back("\n## Tool Failures");
    // Shows the first five of the up to ten failures collected, whereas the file lists show their
    // last fifteen.
    for (std::size_t i = 0; i < md.tool_failures.size() && i < 5; ++i) {
      lines.push_back("- " + md.tool_failures[i]);
    }
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

boost::asio::awaitable<std::string> single_summary(const json::array& messages, const std::string& model) {
  co_return co_await ask(model, COMPACTION_PROMPT,
                         "Summarize this conversation:\n\n" + conversation_text(messages, 500), 0.3, 1500);
}

// Summarises the chunks one after another, because each request carries the summary before it, and
// then merges the results. The answer is empty when no chunk gave a summary.
boost::asio::awaitable<std::string> chunked_summary(const json::array& messages, const std::string& model) {
  std::vector<json::array> chunks(1);
  int tokens = 0;
  for (const auto& v : messages) {
    // A chunk ends only before a user message, so replies and tool outputs stay with their
    // question and a chunk may exceed MAX_CHUNK_TOKENS. With turns of 9000 and 7000 tokens, the
    // second still joins the first chunk, and the user message after them, at 16000, opens a new
    // one.
    if (role_of(obj(v)) == "user" && !chunks.back().empty() && tokens >= MAX_CHUNK_TOKENS) {
      chunks.emplace_back();
      tokens = 0;
    }
    chunks.back().push_back(v);
    // Counts the full text, although conversation_text later sends at most 500 characters of each
    // message.
    tokens += estimate_tokens(text_of(obj(v)));
  }
  if (chunks.size() <= 1) co_return co_await single_summary(messages, model);
  std::vector<std::string> summaries;
  const int total = static_cast<int>(chunks.size());
  for (int i = 0; i < total; ++i) {
    // Only the latest summary is handed on. An empty answer is not stored, so the next chunk then
    // gets the last one that had content.
    const std::string previous = summaries.empty() ? std::string() : summaries.back();
    std::string s = co_await ask(model, chunk_prompt(i + 1, total, previous),
                                 "Summarize this conversation chunk:\n\n" +
                                     conversation_text(chunks[static_cast<std::size_t>(i)], 500),
                                 0.3, 1000);
    if (!s.empty()) summaries.push_back(std::move(s));
  }
  if (summaries.empty()) co_return "";
  // A single summary needs no merging, which saves a request.
  if (summaries.size() == 1) co_return summaries.front();
  std::string blocks;
  for (std::size_t k = 0; k < summaries.size(); ++k) {
    if (k) blocks += "\n\n---\n\n";
    blocks += "### Chunk " + std::to_string(k + 1) + "\n" + summaries[k];
  }
  co_return co_await ask(model, MERGE_SUMMARIES_PROMPT, "Merge these partial summaries:\n\n" + blocks, 0.3, 1500);
}

}  // namespace

void reset_memory_flush_clock() { last_flush().reset(); }

// Walks back from the newest message until `token_threshold` is reached; only messages before that
// point may be shortened. With a threshold of 40000 and messages of 30000, 25000 and 20000 tokens,
// the sum passes it at the second message (45000), so only the first is a candidate.
std::pair<json::array, int> prune_old_tool_outputs(const json::array& messages, int token_threshold) {
  long long total = 0;
  for (const auto& v : messages) total += estimate_tokens(text_of(obj(v)));
  if (total <= token_threshold) return {messages, 0};
  std::size_t cutoff = 0;
  long long running = 0;
  for (std::size_t i = messages.size(); i > 0; --i) {
    running += estimate_tokens(text_of(obj(messages[i - 1])));
    if (running >= token_threshold) {
      cutoff = i - 1;
      break;
    }
  }
  json::array out = messages;
  int freed = 0;
  for (std::size_t i = 0; i < cutoff; ++i) {
    if (!out[i].is_object()) continue;
    auto& m = out[i].get_object();
    const std::string role = role_of(m);
    const std::string text = text_of(m);
    const std::size_t n = utf8_length(text);
    std::string replacement;
    // A long tool output is dropped entirely, a long assistant text keeps its first 300
    // characters. Other roles stay whole at any length.
    if (role == "tool" && n > 200) {
      std::string name = "tool";
      if (const json::value* nm = m.if_contains("name"); nm && nm->is_string()) {
        name = std::string(nm->get_string());
      }
      replacement = "[" + name + " result: " + std::to_string(n) + " chars, pruned for context]";
    } else if (role == "assistant" && n > 1000) {
      replacement = std::string(utf8_prefix(text, 300)) + "... [" + std::to_string(n) + " chars truncated]";
    } else {
      continue;
    }
    freed += estimate_tokens(text) - estimate_tokens(replacement);
    // Any list of parts gives way to a plain string here, so images in a shortened message go too.
    m["content"] = replacement;
  }
  spdlog::info("Pruned old tool outputs: {} tokens freed in {} old messages", freed, cutoff);
  return {std::move(out), freed};
}

boost::asio::awaitable<int> pre_compaction_memory_flush(AgentContext&, const json::array& messages,
                                                        const std::string& model) {
  const auto started = turn_services().now();
  if (last_flush() && started - *last_flush() < std::chrono::seconds(MEMORY_FLUSH_INTERVAL_SECONDS)) {
    co_return 0;
  }
  // Comes before the clock is set, so a list that is too short does not use up the interval.
  if (messages.size() < 6) co_return 0;
  std::string text = conversation_text(messages, 300);
  if (utf8_length(text) > 8000) text = std::string(utf8_prefix(text, 8000)) + "\n[...truncated]";
  // Set before the request: a failed attempt also counts, and another turn that runs while this
  // one waits for the model finds the interval already taken.
  last_flush() = started;
  std::string answer;
  bool failed = false;
  try {
    answer = co_await ask(model, MEMORY_FLUSH_PROMPT,
                          "Extract durable memories from this conversation:\n\n" + text, 0.2, 500);
  } catch (const std::exception& e) {
    spdlog::warn("Memory flush failed: {}", e.what());
    failed = true;
  }
  if (failed) co_return 0;
  // Upper-cased only for the comparison, so "None" also means nothing to store; the memories keep
  // their case.
  std::string upper = answer;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (answer.empty() || upper == "NONE") co_return 0;
  std::vector<std::string> memories;
  std::size_t start = 0;
  while (start <= answer.size()) {
    const auto nl = answer.find('\n', start);
    std::string line = answer.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    const auto b = line.find_first_not_of(" \t\r");
    if (b != std::string::npos) {
      line = line.substr(b, line.find_last_not_of(" \t\r") - b + 1);
      // Lines without a bullet, such as an introduction, are ignored.
      if (line.starts_with("- ")) {
        // Skips the whole run of dashes and blanks, so "- - fact" yields "fact" and a line of
        // dashes alone yields nothing.
        const auto body = line.find_first_not_of("- ");
        if (body != std::string::npos) memories.push_back(line.substr(body));
      }
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // One item per memory: the store keeps one row per key.
  const std::string stamp = utc_iso_time(net::system_now()).substr(0, 19);
  for (std::size_t i = 0; i < memories.size(); ++i) {
    try {
      co_await memory_store().add_memory_item(
          "Auto-extracted (compaction) " + stamp + " #" + std::to_string(i + 1), "- " + memories[i],
          "deep_memory");
    } catch (const std::exception& e) {
      spdlog::warn("Memory flush: failed to save — {}", e.what());
      // After one failed save the remaining memories are not tried.
      break;
    }
  }
  co_return static_cast<int>(memories.size());
}

// `keep_recent` must not be negative, or the split below would run past the end of the list. A
// caller can tell an unchanged result by its `compacted_count` of 0.
boost::asio::awaitable<CompactionResult> compact_messages(const json::array& messages,
                                                          const std::string& model, int keep_recent,
                                                          AgentContext* ctx) {
  CompactionResult unchanged{messages, "", 0, 0};
  const auto n = static_cast<int>(messages.size());
  // With only one message to replace, the summary would take its place one for one and the list
  // would get no shorter.
  if (n <= keep_recent + 1) co_return unchanged;
  const int old_count = n - keep_recent;
  json::array old(messages.begin(), messages.begin() + old_count);
  json::array recent(messages.begin() + old_count, messages.end());
  if (ctx && old.size() >= 6) {
    // A flush that fails must not stop the compaction, so its exception ends here.
    try {
      co_await pre_compaction_memory_flush(*ctx, old, model);
    } catch (const std::exception& e) {
      spdlog::warn("Memory flush failed: {}", e.what());
    }
  }
  // Taken from the messages by code, so paths and failures reach the result even if the model
  // leaves them out.
  const FileToolMetadata md = extract_metadata(old);
  std::string summary;
  bool failed = false;
  try {
    // With keep_recent = 2, a list of 17 messages has 15 old ones and goes out in one request; 18
    // messages have 16 and take the chunked path.
    if (old_count > CHUNK_THRESHOLD) {
      summary = co_await chunked_summary(old, model);
    } else {
      summary = co_await single_summary(old, model);
    }
  } catch (const std::exception& e) {
    spdlog::error("Compaction failed: {}", e.what());
    failed = true;
  }
  if (failed) co_return unchanged;
  if (summary.empty()) {
    spdlog::warn("Compaction returned empty summary, keeping original messages");
    co_return unchanged;
  }
  const std::string section = metadata_section(md);
  // Appended only after the check for an empty summary, so metadata alone never replaces the old
  // messages.
  if (!section.empty()) summary += "\n" + section;
  CompactionResult r;
  r.messages.push_back(json::object{
      {"role", "system"}, {"content", "📜 **Context Summary (auto-compacted):**\n\n" + summary}});
  for (auto& m : recent) r.messages.push_back(std::move(m));
  // Moved only now, because the system message above needed its own copy of the text.
  r.summary = std::move(summary);
  r.compacted_count = old_count;
  r.kept_count = keep_recent;
  co_return r;
}

}  // namespace vexo
