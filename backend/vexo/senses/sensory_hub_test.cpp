/*
 * Drives the hub and its channels through their public interface and compares the French text they
 * render character for character. Events go in through push_event, then the tests read back what
 * reached the ring, the matching channel and the conversation. Each test declares its fake wall
 * clock before anything that reads the time, so ages and per-minute counts move only when the test
 * advances it. Lengths and counts are picked just past a limit, so that both the cut and what
 * survives it can be seen.
 */
#include "vexo/senses/sensory_hub.h"

#include <gtest/gtest.h>

#include "vexo/agent/test_support.h"

namespace vexo::senses {
namespace {

using namespace std::chrono_literals;
using vexo::test_support::FakeWallClock;

// The timestamp stays empty, so push_event stamps the event with the fake clock's time. The
// default priority "high" makes an event an alert in the rendered block; tests that want none pass
// "medium" or "low".
SensoryEvent text_event(std::string channel, std::optional<std::string> sequence,
                        std::string content = "hi", std::string priority = "high",
                        std::string type = "telegram_message") {
  SensoryEvent e;
  e.channel_type = ChannelType::text;
  e.channel_id = std::move(channel);
  e.event_type = std::move(type);
  e.priority = std::move(priority);
  e.content = std::move(content);
  e.sequence_id = std::move(sequence);
  return e;
}

// Keeps empty lines, which the block's layout depends on: "a\n\nb" gives "a", "", "b". On the last
// line nl is npos, and substr clamps the oversized length to the end of the text.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto nl = s.find('\n', start);
    out.push_back(s.substr(start, nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

TEST(SensoryHub, EventsEnterTheRingTheirChannelAndTheirConversation) {
  FakeWallClock clock;
  SensoryHub hub;
  const auto webhook_line = hub.get_channel("text_webhook")->to_context_line();
  // A channel id that names no channel: only the ring and the sequence move.
  hub.push_event(text_event("text_telegram", "tg-1"));
  EXPECT_EQ(hub.events().size(), 1u);
  EXPECT_EQ(hub.get_channel("text_webhook")->to_context_line(), webhook_line);
  EXPECT_EQ(hub.get_channel("text_user")->state, ChannelState::listening);
  // Nobody registered "tg-1": the push itself created the sequence, which is why its source is
  // "auto". Registering it later under "discord" returns the existing entry unchanged.
  EXPECT_EQ(hub.get_sequence("tg-1")->source, "auto");
  EXPECT_EQ(hub.get_sequence("tg-1")->message_count, 1);
  // A known sequence keeps its first source.
  EXPECT_EQ(hub.register_sequence("tg-1", "discord").source, "auto");
  EXPECT_EQ(hub.register_sequence("s2", "telegram").source, "telegram");
  // A user message on a text channel is the conversation's last user message.
  hub.push_event(text_event("text_user", "s2", "bonjour", "medium", "user_message"));
  EXPECT_EQ(hub.get_sequence("s2")->last_user_message, "bonjour");
  EXPECT_EQ(hub.get_channel("text_user")->state, ChannelState::active);
  // Activation and deactivation of known and unknown channels.
  EXPECT_TRUE(hub.activate_channel("audio_mic"));
  EXPECT_EQ(hub.get_channel("audio_mic")->state, ChannelState::listening);
  EXPECT_TRUE(hub.deactivate_channel("audio_mic"));
  EXPECT_FALSE(hub.activate_channel("smell"));
  EXPECT_FALSE(hub.deactivate_channel("smell"));
  // set_active_sequence with an unknown id leaves every sequence inactive.
  hub.set_active_sequence("s2");
  EXPECT_TRUE(hub.get_sequence("s2")->is_active);
  hub.set_active_sequence("nobody");
  EXPECT_FALSE(hub.get_sequence("s2")->is_active);
  EXPECT_FALSE(hub.get_sequence("tg-1")->is_active);
  // A failing callback is logged and the next one still runs.
  int seen = 0;
  // The throwing callback is registered first on purpose: the counter behind it can only reach 1
  // if the hub goes on after the exception.
  hub.register_callback([](const SensoryEvent&) { throw std::runtime_error("boom"); });
  hub.register_callback([&seen](const SensoryEvent&) { ++seen; });
  vexo::test_support::LogCapture logs;
  hub.push_event(text_event("text_user", std::nullopt));
  EXPECT_EQ(seen, 1);
  EXPECT_TRUE(logs.contains("Event callback error: boom"));
}

TEST(SensoryHub, TheRingAndEachChannelKeepOnlyTheirNewest) {
  FakeWallClock clock;
  SensoryHub hub;
  // Contents run from "0" to "200", one more than the ring holds. The ring drops "0" and starts at
  // "1"; the channel keeps its last 50, "151" to "200".
  for (int i = 0; i < 201; ++i) hub.push_event(text_event("text_user", std::nullopt, std::to_string(i)));
  ASSERT_EQ(hub.events().size(), 200u);
  EXPECT_EQ(hub.events().front().content, "1");
  const auto& ch = *hub.get_channel("text_user");
  ASSERT_EQ(ch.events.size(), 50u);
  EXPECT_EQ(ch.events.front().content, "151");
  // The newest event comes last in the result, so back() is the final push.
  EXPECT_EQ(hub.get_recent_events(3).back().content, "200");
  EXPECT_EQ(hub.get_recent_events(20, ChannelType::terminal).size(), 0u);
}

TEST(SensoryHub, AgesAndPerMinuteCountsFollowTheClock) {
  FakeWallClock clock;
  SensoryHub hub;
  hub.push_event(text_event("text_webhook", "old", "x", "medium", "webhook_message"));
  clock.advance(59s);
  EXPECT_EQ(hub.get_channel("text_webhook")->to_context_line(), "🟢 **Webhooks 🌐**: actif (1 évt/min)");
  // Subtracts the 59 s already elapsed, which puts the event exactly 24 h 10 s in the past. The
  // channel stays active, but the per-minute count leaves its line.
  clock.advance(24h + 10s - 59s);
  EXPECT_EQ(hub.get_channel("text_webhook")->to_context_line(), "🟢 **Webhooks 🌐**: actif");
  // The reference stays usable while the sequence is in the hub's map; forget_idle_sequences below
  // erases the entry, so it must not be read after that call.
  const SequenceInfo& old = *hub.get_sequence("old");
  EXPECT_TRUE(hub.get_active_sequences(30).empty());
  EXPECT_EQ(old.to_context_line(), "⏸️ `old` (auto, il y a 24h)");
  // Both sides of each unit change: 59 s is still "maintenant" and 60 s is 1min; 3599 s is rounded
  // down to 59min and 3600 s becomes 1h. Hours are the largest unit seen here, as the 24h above
  // shows.
  const std::pair<std::chrono::seconds, std::string> ages[] = {
      {0s, "maintenant"}, {59s, "maintenant"}, {60s, "il y a 1min"}, {3599s, "il y a 59min"},
      {3600s, "il y a 1h"}};
  for (const auto& [age, words] : ages) {
    SequenceInfo s;
    s.sequence_id = "abcdefghijk";
    s.source = "voice";
    s.last_activity = clock.now() - age;
    // 45 characters against a limit of 40, so the line ends in "..."; the eleven-letter id is
    // likewise cut to its first eight, without dots.
    s.last_user_message = std::string(45, 'm');
    EXPECT_EQ(s.to_context_line(), "⏸️ `abcdefgh` (voice, " + words + ") - \"" + std::string(40, 'm') + "...\"");
  }
  // The idle sequences of a day go with the session clean-up.
  EXPECT_EQ(hub.forget_idle_sequences(24h), 1u);
  EXPECT_EQ(hub.get_sequence("old"), nullptr);
}

TEST(SensoryHub, TheBlockShowsSensesTerminalsConversationsAndAlerts) {
  FakeWallClock clock;
  SensoryHub hub;
  {
    const auto l = lines_of(hub.format_sensory_state());
    // The block of a fresh hub, line by line. The video_screen channel exists but has no line
    // here, and with no sequence or alert the block ends after the terminals.
    const std::vector<std::string> want = {
        "## 🧠 État Sensoriel", "", "### 👁️ Tes Sens", "",
        "🟡 **Messages utilisateur 💬**: en écoute",
        "🟡 **Webhooks 🌐**: en écoute",
        "⚫ **Microphone 🎤**: éteint (oreilles fermées)",
        "⚫ **Caméra 📷**: éteint (yeux fermés)",
        "", "### 📟 Terminaux", "Aucun terminal actif."};
    EXPECT_EQ(l, want);
    // The two text channels are listening, which does not count as an active sense.
    EXPECT_EQ(hub.get_context_summary(), "🧠 0 sens actifs | 📟 0 terminaux | 💬 0 conversations");
    EXPECT_DOUBLE_EQ(hub.estimate_context_load(), 0.0);
  }
  // Twelve terminals exceed the ten that are listed: T10 is shown, T11 is not, while the heading
  // still says 12. T1 gets a 35-character command to show the cut at 30.
  for (int i = 1; i <= 12; ++i) {
    hub.register_terminal_channel("T" + std::to_string(i), i == 1 ? std::string(35, 'c') : "npm run dev");
  }
  // The cast holds because register_terminal_channel made this channel, under the id "terminal_"
  // followed by the terminal id.
  auto* t1 = static_cast<TerminalChannel*>(hub.get_channel("terminal_T1"));
  t1->detected_urls.push_back("http://localhost:3000");
  hub.push_event(text_event("text_user", "one", "salut", "medium", "user_message"));
  std::string block = hub.format_sensory_state();
  EXPECT_NE(block.find("\n\n### 📟 Terminaux Actifs (12)\n\n🟢 **T1**: `" + std::string(30, 'c') +
                       "...` → http://localhost:3000\n"),
            std::string::npos)
      << block;
  EXPECT_NE(block.find("🟢 **T10**: `npm run dev`"), std::string::npos);
  EXPECT_EQ(block.find("**T11**"), std::string::npos);
  EXPECT_NE(block.find("\n\n### 💬 Conversation\nUne seule conversation active (celle-ci)."),
            std::string::npos);
  EXPECT_EQ(block.find("Événements Récents"), std::string::npos);  // medium is no alert
  // One second apart, the two conversations have a definite order: "two" has the later activity
  // and must be listed first.
  clock.advance(1s);
  // One push feeds two sections: a second conversation switches the heading to the parallel form,
  // and the high priority adds an alert. The alert names the channel type, "text", not the id, and
  // cuts the 60 characters to 50. Being no user_message, it leaves "two" without a quoted text.
  hub.push_event(text_event("text_telegram", "two", std::string(60, 'a')));
  block = hub.format_sensory_state();
  EXPECT_NE(block.find("\n\n### 🔀 Conversations Parallèles (2)\n\n*Tu as plusieurs conversations en "
                       "cours simultanément :*\n\n⏸️ `two` (auto, maintenant)\n⏸️ `one` (auto, maintenant) - \"salut\""),
            std::string::npos)
      << block;
  EXPECT_TRUE(block.ends_with("\n\n### ⚠️ Événements Récents (1)\n\n- [high] text/telegram_message: " +
                              std::string(50, 'a') + "... (0s)"))
      << block;
  clock.advance(90s);
  EXPECT_TRUE(hub.format_sensory_state().ends_with("... (1min)"));
  // 13 is the twelve terminals plus text_user, which became active with its message; text_webhook
  // is only listening.
  EXPECT_EQ(hub.get_context_summary(), "🧠 13 sens actifs | 📟 12 terminaux | 💬 2 conversations");
}

TEST(SensoryHub, SummaryCountsBurstsAndCriticalAlerts) {
  FakeWallClock clock;
  SensoryHub hub;
  // "text_x" names no channel and there is no sequence id, so only the ring grows and the other
  // three figures stay at 0.
  for (int i = 0; i < 11; ++i) hub.push_event(text_event("text_x", std::nullopt, "x", "low"));
  EXPECT_EQ(hub.get_context_summary(), "🧠 0 sens actifs | 📟 0 terminaux | 💬 0 conversations | ⚡ 11 évts/5min");
  hub.push_event(text_event("text_x", std::nullopt, "fire", "critical"));
  EXPECT_TRUE(hub.get_context_summary().ends_with(" | 🚨 1 alertes critiques!"));
  // At exactly 300 s the earlier twelve events fall out of the window: the summary then counts 20,
  // not 32, and the critical alert is gone too.
  clock.advance(300s);
  for (int i = 0; i < 20; ++i) hub.push_event(text_event("text_x", std::nullopt, "x", "low"));
  EXPECT_EQ(hub.get_context_summary(), "🧠 0 sens actifs | 📟 0 terminaux | 💬 0 conversations | ⚡ 20 évts/5min");
}

TEST(SensoryHub, LoadGrowsWithEventsSequencesAndTerminalsUpToOne) {
  FakeWallClock clock;
  struct Case {
    // 100 events weigh 0.2, and 5 sequences with 10 terminals weigh 0.3. Doubling both gives 0.4 +
    // 0.6 = 1.0, and the last row goes beyond that to show the cap.
    int events, sequences, terminals;
    double load;
  } cases[] = {{0, 0, 0, 0.0}, {100, 0, 0, 0.2}, {0, 5, 10, 0.3}, {200, 10, 20, 1.0}, {250, 40, 30, 1.0}};
  for (const auto& c : cases) {
    SensoryHub hub;
    for (int i = 0; i < c.events; ++i) hub.push_event(text_event("text_x", std::nullopt));
    for (int i = 0; i < c.sequences; ++i) hub.register_sequence("s" + std::to_string(i));
    for (int i = 0; i < c.terminals; ++i) hub.register_terminal_channel("T" + std::to_string(i), "x");
    // The load is a sum of fractions, hence the tolerance; the check below it has none, so the cap
    // must hold exactly.
    EXPECT_NEAR(hub.estimate_context_load(), c.load, 1e-12) << c.events << " " << c.sequences;
    EXPECT_LE(hub.estimate_context_load(), 1.0);
  }
}

TEST(SensoryHub, ChannelLinesOfTheSenses) {
  FakeWallClock clock;
  // An empty name makes the constructor choose one from the kind of channel. These channels belong
  // to no hub and are driven directly.
  AudioChannel mic("audio_mic", "");
  EXPECT_EQ(mic.name, "Microphone 🎤");
  mic.activate();
  EXPECT_EQ(mic.to_context_line(), "🟡 **Microphone 🎤**: en écoute");
  mic.last_transcript = std::string(55, 't');
  EXPECT_EQ(mic.to_context_line(), "🟡 **Microphone 🎤**: en écoute\n   Dernier: \"" + std::string(50, 't') + "...\"");
  VideoChannel screen("video_screen", "", "screen");
  EXPECT_EQ(screen.name, "Écran 🖥️");
  // A source without a name of its own falls back to a generic name with the source in brackets.
  EXPECT_EQ(VideoChannel("v", "", "drone").name, "Vidéo (drone)");
  EXPECT_EQ(TextChannel("t", "", "sms").name, "Texte (sms)");
  screen.activate();
  screen.last_frame_description = "un bureau";
  EXPECT_EQ(screen.to_context_line(), "🟡 **Écran 🖥️**: en écoute\n   Vue: \"un bureau\"");
  SensoryEvent e = text_event("text_user", "s", "");
  // This event is never pushed, so nothing else would stamp it before to_dict renders the time.
  e.timestamp = clock.now();
  const auto dict = e.to_dict();
  EXPECT_TRUE(dict.at("content").is_null());
  EXPECT_EQ(dict.at("channel_type").as_string(), "text");
  EXPECT_EQ(dict.size(), 8u);
}

}  // namespace
}  // namespace vexo::senses
