/*
 * Turns heard words into a run of the agent. Both entry points leave early without a model key or
 * with too little text, then pass a message and its source to one shared coroutine. That coroutine
 * picks the conversation, reports the words to the sensory hub, tells the windows and awaits the
 * agent's answer. The source is more than a label: it decides whether the run is held to
 * approvals.
 */
#include "vexo/voice/voice_runs.h"

#include <spdlog/spdlog.h>

#include <boost/json/object.hpp>

#include "text/text.h"
#include "vexo/agent/agent.h"
#include "vexo/agent/background_run.h"
#include "vexo/agent/hooks.h"
#include "vexo/config/settings.h"
#include "vexo/hub/connection_manager.h"
#include "vexo/hub/sessions.h"
#include "vexo/llm/cloud.h"
#include "vexo/senses/audio_manager.h"
#include "vexo/senses/sensory_hub.h"
#include "vexo/senses/switches.h"
#include "vexo/tools/ambient_runs.h"
#include "vexo/utils/utf8.h"

namespace vexo::voice {

namespace {

namespace json = boost::json;

// The parameters are taken by value because they must outlive the suspensions below.
boost::asio::awaitable<void> voice_run(std::string message, std::string source) {
  auto& windows = ws_manager();
  const std::optional<std::string> declared = windows.active_sequence_id;
  auto session = get_or_create_session(declared);
  const std::string id = session.first;
  const AgentContextPtr ctx = session.second;
  // New when no conversation was declared, or when the declared one is gone and the session came
  // back under another id.
  const bool is_new = !declared || *declared != id;

  auto& hub = senses::get_sensory_hub();
  hub.register_sequence(id, source);
  hub.set_active_sequence(id);
  senses::SensoryEvent event;
  event.channel_type = senses::ChannelType::text;
  event.channel_id = "text_voice";
  event.event_type = "user_message";
  event.priority = "medium";
  event.content = message;
  event.sequence_id = id;
  hub.push_event(std::move(event));

  // Done before the agent runs, so that its first request already holds what was sensed.
  co_await senses::inject_sensory_context(*ctx);
  windows.broadcast(json::object{{"type", "new_sequence"},
                                 {"sequence_id", id},
                                 {"message", message},
                                 {"source", source},
                                 {"is_new", is_new}});
  // Overheard words may not be the user's: commands and file changes wait for approval.
  std::optional<tools::AmbientRun> ambient;
  // Lives until the coroutine ends, failure included, so the mark covers the whole run and no
  // later one.
  if (source == "voice_trigger") ambient.emplace(id);
  Agent agent;
  std::string said = message;
  const auto result = co_await run_for_all_windows(agent, *ctx, std::move(said));
  if (result.error) spdlog::error("🎙️ Agent error: {}", *result.error);
  // Reached after an agent error too: `result.error` is only logged, so what was said before the
  // failure is still handed over.
  if (auto& extract = builtin_hook_services().extract_memories) {
    try {
      extract(id, ctx->messages);
    } catch (const std::exception&) {
      // a failure to start it is not the run's
    }
  }
  spdlog::info("🎙️ Voice command completed ({} chars)", utils::utf8_length(result.full_response));
}

}  // namespace

std::string voice_trigger_message(std::string_view heard) {
  return "**Trigger vocal** — Tu viens d'entendre :\n\n> « " + std::string(heard) +
         " »\n\n*Réagis naturellement : si ces mots te sont adressés, réponds tout de suite à "
         "voix haute avec loud_speaking, puis agis ; sinon, prends-en simplement note.*";
}

boost::asio::awaitable<void> handle_recognized_text(std::string phrase) {
  if (!llm::has_llm_key(config::settings())) co_return;
  // Counts characters, not bytes: a lone "é" is two bytes but is still refused. The trimmed text
  // is only measured; the phrase goes on as it came.
  if (utils::utf8_length(halvo::text::trim(phrase)) < 2) co_return;
  spdlog::info("🎙️ Voice command: '{}'", phrase);
  std::string source = "voice";
  co_await voice_run(std::move(phrase), std::move(source));
}

boost::asio::awaitable<void> handle_voice_trigger() {
  if (!llm::has_llm_key(config::settings())) co_return;
  const auto last = senses::get_audio_manager().get_last_final_transcription();
  if (!last) co_return;
  // Trimmed into a string of its own here, since the same text is quoted in the message.
  const std::string heard = halvo::text::trimmed(last->first);
  if (utils::utf8_length(heard) < 3) co_return;
  spdlog::info("Voice trigger: '{}'", heard);
  std::string message = voice_trigger_message(heard);
  std::string source = "voice_trigger";
  co_await voice_run(std::move(message), std::move(source));
}

}  // namespace vexo::voice
