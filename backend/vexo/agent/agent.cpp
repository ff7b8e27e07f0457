/*
 * Runs one conversation turn from prompt to final answer and keeps the registry of what each
 * running conversation is doing. A turn first fits the history in `ctx.messages` to the context
 * window, then loops: it streams an answer, sorts the chunks into tool activity and prose, and
 * decides whether to finish, continue or retry. Failures are classified from their error text,
 * which selects a wait, a shorter history or the end of the turn. Outside dependencies come
 * through `turn_services()`, so waits, clock and model client can be replaced. Cancelling sets a
 * flag on the context, which the loop checks before each new request.
 */
#include "vexo/agent/agent.h"
#include "vexo/agent/agent_manager.h"

#include <spdlog/spdlog.h>

#include <cmath>
#include <cstdlib>
#include <regex>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "net/runtime.h"
#include "text/text.h"
#include "vexo/agent/agent_texts.h"
#include "vexo/agent/background_tasks.h"
#include "vexo/agent/compaction.h"
#include "vexo/agent/conversation_summaries.h"
#include "vexo/agent/history.h"
#include "vexo/agent/hooks.h"
#include "vexo/agent/py_json.h"
#include "vexo/agent/system_prompt.h"
#include "vexo/config/settings.h"
#include "vexo/hub/sessions.h"
#include "vexo/llm/llm_client.h"
#include "vexo/projects/registry.h"
#include "vexo/tools/catalogue.h"
#include "vexo/tools/executor.h"
#include "vexo/tools/subprocess_registry.h"
#include "vexo/utils/utf8.h"

namespace vexo {

namespace json = boost::json;
namespace texts = agent_texts;
using utils::utf8_prefix;

// ---------------------------------------------------------------------------------------------
// Run phases and cancel

namespace {

// Built on first use, so there is no dependence on static initialisation order. It has no lock, so
// its callers must not run concurrently.
std::map<std::string, RunPhase>& phases() {
  static std::map<std::string, RunPhase> m;
  return m;
}

}  // namespace

std::string_view run_phase_value(RunPhase p) {
  return p == RunPhase::GENERATING ? "generating" : "tool_executing";
}

void set_run_phase(const std::string& id, RunPhase phase) { phases()[id] = phase; }
void clear_run_phase(const std::string& id) { phases().erase(id); }

// Returns a copy with the phases as text, so the caller's map is unaffected by later phase
// changes.
std::map<std::string, std::string> get_run_phases() {
  std::map<std::string, std::string> out;
  for (const auto& [id, p] : phases()) out.emplace(id, std::string(run_phase_value(p)));
  return out;
}

// The flag is set first, so the turn can already see the stop while spawned agents and child
// processes are being ended. True means the stop was requested, not that the turn has finished.
bool cancel_run(const std::string& sequence_id) {
  auto ctx = sessions().find(sequence_id);
  if (!ctx) return false;
  ctx->cancel();
  get_agent_manager().stop_spawned_by(sequence_id);
  // The id is a by-value parameter of the coroutine, so it lives in the coroutine's frame; a
  // captured reference could dangle once cancel_run returns.
  start_background_task("kill_by_sequence", [](std::string id) -> net::awaitable<void> {
    co_await tools::kill_by_sequence(id);
  }(sequence_id));
  return true;
}

// ---------------------------------------------------------------------------------------------
// Services

double agent_time_scale() {
  // Read once per process; changing the environment variable after the first call has no effect.
  static const double scale = [] {
    const char* raw = std::getenv("HALVO_AGENT_TIME_SCALE");
    if (!raw || !*raw) return 1.0;
    char* end = nullptr;
    const double f = std::strtod(raw, &end);
    // The whole string must be a number: "0.01" turns a 10 s wait into 0.1 s, while "2x" is
    // refused because parsing stops at the x. The range test also rejects NaN, since comparisons
    // with it are false.
    if (end && *end == '\0' && f > 0 && f <= 1000) {
      spdlog::info("Agent waits scaled by {}", f);
      return f;
    }
    spdlog::warn("HALVO_AGENT_TIME_SCALE ignored: not a factor above 0: {}", raw);
    return 1.0;
  }();
  return scale;
}

TurnServices default_turn_services() {
  TurnServices s;
  s.llm_client = [](const std::string& model) -> std::shared_ptr<llm::LLMClient> {
    return llm::get_llm_client(model);
  };
  s.conversation_summaries = [](int limit) -> net::awaitable<std::string> {
    co_return co_await get_conversation_summaries(limit);
  };
  s.project_context = [](const std::string& project) -> net::awaitable<std::string> {
    co_return projects::format_project_context(project);
  };
  s.tools = [](AgentContext& ctx) -> net::awaitable<std::vector<llm::ToolDefinition>> {
    co_return co_await tools::get_tools(ctx);
  };
  s.tool_executor = [](AgentContext& ctx) { return tools::create_tool_executor(ctx); };
  // Waits on the cancel signal rather than a plain timer, so a stop request cuts a long back-off
  // short. The caller must check the flag afterwards, as the return does not say which of the two
  // ended the wait.
  s.sleep = [](AgentContext& ctx, std::chrono::duration<double> d) -> net::awaitable<void> {
    const auto scaled = std::chrono::duration_cast<std::chrono::steady_clock::duration>(d * agent_time_scale());
    co_await ctx.cancelled.wait_for(scaled);
  };
  // Not scaled, unlike the waits, so the retry budget counts time as this clock gives it.
  s.now = [] { return net::steady_now(); };
  return s;
}

// Returns the shared instance by reference. A running turn keeps that reference, so replace
// entries before starting a turn rather than during one.
TurnServices& turn_services() {
  static TurnServices s = default_turn_services();
  return s;
}

// ---------------------------------------------------------------------------------------------
// Agent

namespace {

// An empty string or a value of another type counts as absent, which lets the caller fall back to
// its default.
std::optional<std::string> profile_string(const AgentProfile& p, const char* key) {
  const auto* v = p.fields.if_contains(key);
  if (v && v->is_string() && !v->get_string().empty()) return std::string(v->get_string());
  return std::nullopt;
}

// Boost.JSON keeps doubles, signed and unsigned integers as separate kinds, so a profile with
// temperature 1 instead of 1.0 needs the integer branches.
std::optional<double> profile_number(const AgentProfile& p, const char* key) {
  const auto* v = p.fields.if_contains(key);
  if (!v) return std::nullopt;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return std::nullopt;
}

std::string status(std::string_view text) { return "\n\n" + std::string(text) + "\n\n"; }

bool contains(const std::string& s, std::string_view what) { return s.find(what) != std::string::npos; }

// Case-sensitive, and needs whitespace between word and digits: with "Limit", the text "Limit
// 30000, Used 27000" gives 30000. A number too big for long long makes stoll throw and counts as
// not found.
std::optional<long long> number_after(const std::string& text, const char* word) {
  const std::regex re(std::string(word) + R"(\s+(\d+))");
  std::smatch m;
  if (!std::regex_search(text, m, re)) return std::nullopt;
  try {
    return std::stoll(m[1].str());
  } catch (...) {
    return std::nullopt;
  }
}

// Expects lower-case text. "try again in 7.66s" gives 7; the fraction is cut off, which is why
// callers add a second or two to the hint.
std::optional<long long> retry_hint(const std::string& lowered) {
  static const std::regex re(R"((?:retry|try).+?(\d+(?:\.\d+)?)\s*(?:second|sec|s))");
  std::smatch m;
  if (!std::regex_search(lowered, m, re)) return std::nullopt;
  try {
    return static_cast<long long>(std::stod(m[1].str()));
  } catch (...) {
    return std::nullopt;
  }
}

// Takes the text up to the next quote of either kind after a single-quoted 'message' key; without
// such a key, the start of the whole error is shown.
std::string request_error_detail(const std::string& text) {
  static const std::regex re(R"re('message':\s*['"]([^'"]*))re");
  std::smatch m;
  if (std::regex_search(text, m, re)) return m[1].str();
  return std::string(utf8_prefix(text, 300));
}

// The tool name and argument text of a tool-call block.
std::pair<std::string, std::string> parse_call_block(const std::string& chunk) {
  // Falls back to the bold name when the chunk does not parse as a complete block, so loop
  // detection still gets the tool's name, though with empty arguments.
  const auto blocks = find_tool_blocks(chunk);
  if (!blocks.empty() && blocks.front().is_call) return {blocks.front().name, blocks.front().body};
  std::string name;
  const auto start = chunk.find(" **");
  if (start != std::string::npos) {
    // Skips the space and both asterisks: " **read_file**" yields "read_file", ending at the next
    // asterisk.
    for (std::size_t i = start + 3; i < chunk.size(); ++i) {
      const char c = chunk[i];
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) break;
      name += c;
    }
  }
  return {name, ""};
}

// Gives 5, 10, 20, 40, 80, then 120 seconds for attempts 0 to 5 and above. Limiting the exponent
// keeps the shift valid however high the attempt count climbs.
long long backoff(int attempt) {
  return std::min<long long>(BASE_DELAY_SECONDS * (1LL << std::min(attempt, 5)), MAX_DELAY_SECONDS);
}

}  // namespace

Agent::Agent(Options opts)
    : profile(std::move(opts.profile)),
      temperature(opts.temperature),
      max_tokens(opts.max_tokens),
      max_tool_calls(opts.max_tool_calls) {
  const std::string default_model = config::settings().DEFAULT_MODEL;
  if (profile) {
    // Precedence differs by field: an explicit model option beats the profile, whereas the
    // profile's temperature and tool-call limit below beat the options.
    model = opts.model ? *opts.model : profile_string(*profile, "model").value_or(default_model);
    if (auto t = profile_number(*profile, "temperature")) temperature = *t;
    if (auto n = profile_number(*profile, "max_tool_calls")) max_tool_calls = static_cast<int>(*n);
  } else {
    model = opts.model ? *opts.model : default_model;
  }
}

// Both `ctx` and the sink are held by reference across suspensions, so they must live until the
// coroutine ends. The history left in `ctx.messages` is what the next turn starts from.
net::awaitable<void> Agent::run(AgentContext& ctx, std::optional<std::string> user_message,
                                const llm::TextSink& emit_sink) {
  auto& services = turn_services();
  auto& hooks = get_hook_registry();
  bool gone = false;
  // Latches the first refusal: once the sink has returned false it is not called again, and each
  // later emit reports false at once.
  auto emit = [&](std::string_view chunk) -> net::awaitable<bool> {
    if (gone) co_return false;
    if (!co_await emit_sink(chunk)) gone = true;
    co_return !gone;
  };

  // ---- Preparation ----
  ctx.reset_cancel();
  if (profile && !ctx.profile) ctx.profile = profile;
  // Decided before the new message is added: up to 4 stored messages ask for 5 summaries, a longer
  // history for 2.
  const std::string summaries =
      co_await services.conversation_summaries(ctx.messages.size() > 4 ? 2 : 5);
  std::string project_block;
  // Project context is optional; a failure leaves the block empty and the turn goes on.
  if (ctx.project_id && !ctx.project_id->empty()) {
    try {
      project_block = co_await services.project_context(*ctx.project_id);
    } catch (const std::exception& e) {
      spdlog::debug("Project context unavailable: {}", e.what());
      project_block.clear();
    }
  }
  const std::string system = co_await build_system_prompt(ctx, summaries, project_block);
  // A message of only whitespace becomes empty and is not added, so the turn then works from the
  // existing history or, if there is none, ends without output.
  const std::string message = user_message ? halvo::text::trimmed(*user_message) : std::string();
  if (!message.empty()) ctx.messages.push_back(json::object{{"role", "user"}, {"content", message}});
  if (ctx.messages.empty()) co_return;

  const auto tools = co_await services.tools(ctx);
  const auto executor = services.tool_executor(ctx);
  // The part of the window that shortening the history cannot reduce; it is subtracted from the
  // space for messages below.
  const int fixed_cost = estimate_tokens(system) + estimate_tools_tokens(tools);
  const std::string seq = ctx.sequence_id;

  ctx.load_sequence_summary();
  // A stored summary replaces everything but the last two messages, so 40 messages become 3. This
  // path skips the cost estimate, compaction and truncation of the other branch.
  if (ctx.sequence_summary && ctx.messages.size() > 2) {
    json::array fitted;
    fitted.push_back(json::object{
        {"role", "system"},
        {"content", std::string(texts::kSummaryHeading) + "\n\n" + *ctx.sequence_summary +
                        "\n\n---\n" + std::string(texts::kSummaryFollows)}});
    fitted.push_back(ctx.messages[ctx.messages.size() - 2]);
    fitted.push_back(ctx.messages.back());
    ctx.messages = std::move(fitted);
  } else {
    long long cost = 0;
    for (const auto& m : ctx.messages) {
      if (m.is_object()) cost += estimate_message_tokens(m.get_object());
    }
    const long long available = MAX_CONTEXT_TOKENS - fixed_cost - ANSWER_RESERVE_TOKENS;
    // With 100000 tokens available, the limit is 90000. A cost of 95000 triggers pruning; if that
    // frees 10000, the remaining 85000 needs no compaction, but if it frees 2000, 93000 still
    // does. Six messages or fewer go straight to truncation.
    if (available > 0 && cost > 0.9 * static_cast<double>(available) && ctx.messages.size() > 6) {
      hooks.emit_background(HookPayload(HookEvent::COMPACTION_START,
                                        {{"sequence_id", seq},
                                         {"message_count", ctx.messages.size()},
                                         {"token_count", cost}}));
      auto [pruned, freed] = prune_old_tool_outputs(ctx.messages, static_cast<int>(available));
      ctx.messages = std::move(pruned);
      if (static_cast<double>(cost - freed) > 0.9 * static_cast<double>(available)) {
        std::exception_ptr failure;
        try {
          // The history is replaced only after this succeeds, so on failure the pruned messages
          // are still there for truncation.
          auto result = co_await compact_messages(ctx.messages, config::settings().COMPACTION_MODEL, 4, &ctx);
          ctx.messages = std::move(result.messages);
          if (result.compacted_count > 0) {
            ctx.compaction_event = json::object{{"summary", result.summary},
                                                {"compacted_count", result.compacted_count},
                                                {"kept_count", result.kept_count}};
            ctx.save_sequence_summary(result.summary);
            ctx.messages.push_back(json::object{{"role", "system"}, {"content", texts::kPostCompaction}});
            hooks.emit_background(HookPayload(
                HookEvent::COMPACTION_DONE, {{"sequence_id", seq},
                                             {"summary_length", utils::utf8_length(result.summary)},
                                             {"compacted_count", result.compacted_count}}));
          }
        } catch (const std::exception& e) {
          spdlog::warn("Compaction failed, falling back to truncation: {}", e.what());
        }
      }
    }
    // Runs whether or not pruning or compaction happened, as the last step that fits this branch's
    // history to the window.
    ctx.messages = truncate_messages_to_fit(ctx.messages, fixed_cost, MAX_CONTEXT_TOKENS);
  }

  // The event is cleared before emitting, so the same compaction is not announced again in a later
  // turn.
  if (ctx.compaction_event) {
    const std::string marker = "\n📦COMPACT:" + spaced_json(*ctx.compaction_event, true) + "📦\n";
    ctx.compaction_event.reset();
    if (!co_await emit(marker)) co_return;
  }

  json::value first_message = nullptr;
  if (user_message && !user_message->empty()) first_message = std::string(utf8_prefix(*user_message, 200));
  hooks.emit_background(HookPayload(HookEvent::CHAT_START, {{"sequence_id", seq},
                                                            {"model", model},
                                                            {"message_count", ctx.messages.size()},
                                                            {"user_message", first_message}}));

  std::shared_ptr<llm::LLMClient> client;
  // The error is kept in a variable because C++ does not allow co_await inside a catch handler; it
  // is emitted after the try block.
  std::string unavailable;
  try {
    client = services.llm_client(model);
  } catch (const std::exception& e) {
    unavailable = e.what();
  }
  if (!client) {
    co_await emit("Error: " + unavailable);
    co_return;
  }

  // Images already waiting go into the history as a user message with data URLs. Clearing the list
  // stops `image_check` from delivering them a second time; images added during the stream go
  // through that callback.
  if (!ctx.pending_images.empty()) {
    json::array parts;
    std::string note(texts::kImagesLoaded);
    for (const auto& img : ctx.pending_images) {
      parts.push_back(json::object{
          {"type", "image_url"},
          {"image_url", json::object{{"url", "data:" + img.media_type + ";base64," + img.data}}}});
      note += "\n- " + img.path.value_or("image");
    }
    parts.push_back(json::object{{"type", "text"}, {"text", note}});
    ctx.messages.push_back(json::object{{"role", "user"}, {"content", std::move(parts)}});
    ctx.pending_images.clear();
  }

  // ---- Main loop ----
  int attempt = 0;
  // Set at the first failure and not reset by a later successful pass, so the time budget spans
  // the whole turn.
  std::optional<std::chrono::steady_clock::time_point> first_failure;
  int reductions = 0;
  LoopDetector detector;
  int auto_continuations = 0;
  int empty_continuations = 0;

  while (true) {
    // The waits return early on a stop request and come back here, so this check turns the flag
    // into the final message.
    if (ctx.is_cancelled()) {
      co_await emit(texts::kStopped);
      co_return;
    }
    int chunks = 0;
    bool had_tool_calls = false;
    std::string text;
    std::string error;
    bool failed = false;
    bool stop_turn = false;
    try {
      // Rebuilt on each pass, so a shortened history or an added prompt reaches the next request.
      llm::StreamRequest req;
      req.model = model;
      req.messages = ctx.messages;
      req.system = system;
      req.tools = tools;
      req.tool_executor = executor;
      req.temperature = temperature;
      req.max_tokens = max_tokens;
      req.max_tool_calls = max_tool_calls;
      req.image_check = [&ctx] {
        std::vector<llm::Image> out;
        // The image data is moved out, so the list must be cleared right after; its entries no
        // longer hold usable data.
        for (auto& img : ctx.pending_images) out.push_back({img.media_type, std::move(img.data)});
        ctx.pending_images.clear();
        return out;
      };
      req.cancelled_check = [&ctx] { return ctx.is_cancelled(); };
      co_await client->stream_with_tools(std::move(req), [&](std::string_view chunk) -> net::awaitable<bool> {
        // Empty chunks are not counted, so a stream made only of them is treated as no answer.
        if (chunk.empty()) co_return true;
        ++chunks;
        // Leading whitespace is ignored only when looking for the marker; the reader still gets
        // the chunk unchanged.
        const auto lead = chunk.find_first_not_of(" \t\r\n\f\v");
        const std::string_view stripped = lead == std::string_view::npos ? std::string_view() : chunk.substr(lead);
        if (stripped.starts_with("🔧")) {
          had_tool_calls = true;
          if (!seq.empty()) set_run_phase(seq, RunPhase::TOOL_EXECUTING);
          auto [name, args] = parse_call_block(std::string(stripped));
          detector.record_tool_call(name, args);
        } else if (!stripped.starts_with("📋")) {
          if (!seq.empty()) set_run_phase(seq, RunPhase::GENERATING);
          text += chunk;
        }
        co_return co_await emit(chunk);
      });
      // Returns before anything is stored, so an answer cut off by a departed reader does not
      // enter the history.
      if (gone) co_return;

      text = halvo::text::trimmed(text);
      if (!text.empty()) detector.record_response(text);
      if (had_tool_calls && detector.is_looping()) {
        // Recorded before the force-stop test so that the current detection counts towards it.
        detector.record_detection();
        if (detector.should_force_stop()) {
          co_await emit(texts::kPersistentLoop);
          co_return;
        }
        ctx.messages.push_back(json::object{{"role", "system"}, {"content", texts::LOOP_BREAK_MESSAGE}});
        if (!co_await emit(texts::kLoopDetected)) co_return;
        detector.reset();
      }
      // Shares `attempt` with the failure path. If every pass is silent, the waits are 5, 10, 20,
      // 40, 80 and five times 120 seconds, 755 in all; the next silent pass falls through and ends
      // the turn normally.
      if (chunks == 0 && attempt < MAX_RETRIES) {
        // Capped like every other back-off (doubling alone would reach 2560 s).
        const long long delay =
            std::min<long long>(BASE_DELAY_SECONDS * (1LL << attempt), MAX_DELAY_SECONDS);
        if (!co_await emit(status("⏳ *Pas de réponse reçue, nouvelle tentative dans " +
                                  std::to_string(delay) + "s...*"))) {
          co_return;
        }
        co_await services.sleep(ctx, std::chrono::seconds(delay));
        ++attempt;
        continue;
      }
      if (!text.empty()) {
        ctx.messages.push_back(json::object{{"role", "assistant"}, {"content", text}});
      } else if (had_tool_calls) {
        // A pass with tools but no prose still leaves an assistant message, so the continue prompt
        // does not directly follow the earlier user message.
        ctx.messages.push_back(json::object{{"role", "assistant"}, {"content", "..."}});
      }
      if (had_tool_calls && auto_continuations < MAX_AUTO_CONTINUATIONS && !ctx.wake_reason) {
        if (text.empty()) {
          // The first and second passes with tools but no prose ask the model to go on; the third
          // ends the turn without a CHAT_DONE event. A context with a wake reason skips this
          // continuation.
          if (++empty_continuations >= 3) {
            co_await emit(texts::kCannotContinue);
            co_return;
          }
          ++auto_continuations;
          ctx.messages.push_back(json::object{{"role", "user"}, {"content", texts::kContinuePrompt}});
          if (!co_await emit(texts::kAutoContinue)) co_return;
          continue;
        }
        empty_continuations = 0;
      }
      hooks.emit_background(HookPayload(HookEvent::CHAT_DONE, {{"sequence_id", seq},
                                                               {"model", model},
                                                               {"chunks", chunks},
                                                               {"had_tool_calls", had_tool_calls},
                                                               {"messages", ctx.messages}}));
      stop_turn = true;
    } catch (const boost::system::system_error& e) {
      // An aborted operation means the coroutine itself is being torn down, so it must propagate
      // instead of being retried as a model error.
      if (e.code() == boost::asio::error::operation_aborted) throw;
      // Only the facts are recorded here, since the handling below needs co_await. Prose from the
      // failed stream is not stored, so the retry starts from the same history.
      failed = true;
      error = e.what();
    } catch (const std::exception& e) {
      failed = true;
      error = e.what();
    }
    if (stop_turn) co_return;
    if (!failed) continue;

    // ---- Failures ----
    error = llm::sanitize_utf8(error);
    const auto now = services.now();
    if (!first_failure) {
      // A failure 590 s after the first is still retried, one at 601 s ends the turn. The test
      // precedes the wait, so a wait begun within the budget may run past it.
      first_failure = now;
    } else if (now - *first_failure > std::chrono::seconds(MAX_TOTAL_RETRY_SECONDS)) {
      co_await emit(status("❌ **L'agent a épuisé son budget de " +
                           std::to_string(MAX_TOTAL_RETRY_SECONDS / 60) +
                           " minutes de tentatives.** Veuillez réessayer."));
      co_return;
    }
    const std::string low = halvo::text::ascii_lower(error);
    const bool rate_limit = contains(error, "429");
    const bool too_large = contains(low, "too large") || contains(low, "maximum context");
    const bool bad_request = contains(error, "400") || contains(low, "invalid");
    bool quota_exhausted = false, request_too_large = false;
    long long percent = 0;
    // For a limit of 30000, 27000 used is 90% and means exhausted. With 15000 used and 20000
    // requested, only 15000 is left, so the request itself is too large. A zero limit avoids the
    // division and counts as exhausted.
    if (rate_limit && contains(low, "tokens")) {
      const auto limit = number_after(error, "Limit");
      const auto used = number_after(error, "Used");
      if (limit && used) {
        percent = *limit == 0 ? 0 : (*used * 100) / *limit;
        if (static_cast<double>(*used) >= 0.8 * static_cast<double>(*limit)) {
          quota_exhausted = true;
        } else if (number_after(error, "Requested").value_or(0) > *limit - *used) {
          request_too_large = true;
        }
      }
    }
    const bool transient = rate_limit || contains(low, "rate_limit") || contains(low, "timeout") ||
                           contains(low, "connection") || contains(low, "overloaded") ||
                           contains(error, "529") || contains(error, "503") ||
                           contains(error, "502") || contains(error, "500");
    const auto hint = retry_hint(low);
    const long long back = backoff(attempt);

    // Stays negative when the history was reduced, so the smaller request is sent at once.
    long long delay = -1;  // no wait
    // Tested before the size case, because a spent quota needs time to recover and dropping
    // messages would lose context for nothing. A hint of 7 gives a 9 s wait.
    if (quota_exhausted) {
      delay = hint ? *hint + 2 : back;
      if (!co_await emit(status("⏳ *Quota API épuisé (" + std::to_string(percent) + "%), pause de " +
                                std::to_string(delay) + "s... (tentative " +
                                std::to_string(attempt + 1) + ")*"))) {
        co_return;
      }
    } else if ((request_too_large || too_large) && reductions < MAX_CONTEXT_REDUCTIONS) {
      ++reductions;
      if (ctx.messages.size() > 2) {
        const std::size_t old_count = ctx.messages.size();
        const std::size_t removed = old_count - 2;
        std::string note;
        // Quotes the start of up to three of the newest removed messages: of 10 messages, 8 are
        // removed and indexes 5 to 7 appear in the note. The last two messages are kept whole.
        for (std::size_t i = removed >= 3 ? removed - 3 : 0; i < removed; ++i) {
          const auto& m = ctx.messages[i].is_object() ? ctx.messages[i].get_object() : json::object();
          if (!note.empty()) note += " → ";
          note += "[" + message_role(m) + ": " + std::string(utf8_prefix(extract_message_text(m), 50)) + "...]";
        }
        json::array reduced;
        reduced.push_back(json::object{
            {"role", "system"},
            {"content", "📜 Contexte réduit (" + std::to_string(removed) + " msgs retirés): " + note}});
        reduced.push_back(ctx.messages[old_count - 2]);
        reduced.push_back(ctx.messages[old_count - 1]);
        ctx.messages = std::move(reduced);
        if (!co_await emit(status("⚡ *Réduction automatique (" + std::to_string(old_count) + " → " +
                                  std::to_string(ctx.messages.size()) + " messages)...*"))) {
          co_return;
        }
      } else {
        delay = back;
        if (!co_await emit(status("⏳ *Contexte minimal, pause de " + std::to_string(delay) + "s...*"))) {
          co_return;
        }
      }
    } else if (transient) {
      delay = back;
      // The longer wait wins: a hint of 30 against a back-off of 5 gives 31 s, while a hint of 2
      // leaves the back-off in place.
      if (hint && *hint + 1 > delay) delay = *hint + 1;
      if (!co_await emit(status("⏳ *Erreur temporaire, nouvelle tentative dans " + std::to_string(delay) +
                                "s... (tentative " + std::to_string(attempt + 1) + ")*"))) {
        co_return;
      }
    } else if (bad_request && attempt >= MAX_RETRIES_FATAL) {
      co_await emit("\n\n❌ **Erreur de requête:** " + request_error_detail(error));
      co_return;
    } else {
      delay = back;
      // Announces attempts 0, 3, 6 and so on, to spare the reader repeated notices; the wait
      // itself happens each time.
      if (attempt % 3 == 0) {
        if (!co_await emit("\n\n⏳ *Erreur inattendue, nouvelle tentative dans " + std::to_string(delay) +
                           "s... (tentative " + std::to_string(attempt + 1) + ")*\n`" +
                           std::string(utf8_prefix(error, 200)) + "`\n\n")) {
          co_return;
        }
      }
    }
    if (delay >= 0) co_await services.sleep(ctx, std::chrono::seconds(delay));
    // Also counts passes that only reduced the history. MAX_RETRIES does not limit failures; for
    // temporary errors the time budget does.
    ++attempt;
  }
}

}  // namespace vexo
