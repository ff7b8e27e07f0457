/*
 * Keeps an in-memory picture of what the assistant perceives and renders it as French text for its
 * context. `push_event` is the way in: it stores the event in a bounded ring, passes it to the
 * channel it names, refreshes its conversation sequence and then calls the registered callbacks.
 * The reports at the end only read the ring, the channels and the sequences. Five channels exist
 * from the start, while terminal channels are added and removed by id. No locks are taken here, so
 * calls must not overlap on different threads.
 */
#include "vexo/senses/sensory_hub.h"

#include <algorithm>
#include <exception>

#include <spdlog/spdlog.h>

#include "net/runtime.h"
#include "vexo/senses/transcription.h"
#include "vexo/utils/utf8.h"

namespace vexo::senses {

namespace {

// The cast drops fractions, so 59.9 s counts as 59 and still falls under a 60-second limit.
long long whole_seconds(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Measured on the wall clock: a timestamp in the future gives a negative age and therefore passes
// as recent.
long long age_of(Clock::time_point t) { return whole_seconds(net::system_now() - t); }

// The first `n` characters of `s`, followed by "..." when it was longer.
std::string cut(std::string_view s, std::size_t n) {
  // The limit counts characters, so an accented letter is never split, while comparing byte sizes
  // is enough to tell whether anything was dropped. The dots come on top of `n`: a limit of 50 can
  // give 53 characters.
  const std::string_view head = utils::utf8_prefix(s, n);
  return head.size() < s.size() ? std::string(head) + "..." : std::string(head);
}

std::string_view state_word(ChannelState s) {
  switch (s) {
    case ChannelState::active: return "actif";
    case ChannelState::listening: return "en écoute";
    case ChannelState::inactive: return "éteint";
    case ChannelState::error: return "erreur";
  }
  // Reached only by a value outside the enumeration. Without a default case, compilers can warn
  // when a new state is not handled above.
  return "inconnu";
}

std::string sequence_age(long long secs) {
  // Whole units, rounded down: 59 s is "maintenant", 3599 s is 59min and 7199 s is 1h.
  if (secs < 60) return "maintenant";
  if (secs < 3600) return "il y a " + std::to_string(secs / 60) + "min";
  return "il y a " + std::to_string(secs / 3600) + "h";
}

bool is_alert(const SensoryEvent& e) { return e.priority == "critical" || e.priority == "high"; }

}  // namespace

std::string_view to_string(ChannelType t) {
  switch (t) {
    case ChannelType::text: return "text";
    case ChannelType::audio: return "audio";
    case ChannelType::video: return "video";
    case ChannelType::terminal: return "terminal";
  }
  return "text";
}

boost::json::object SensoryEvent::to_dict() const {
  boost::json::object o;
  o["channel_type"] = to_string(channel_type);
  o["channel_id"] = channel_id;
  o["event_type"] = event_type;
  o["priority"] = priority;
  // Empty content and a missing sequence become null, so each key is present in every event.
  // Longer content is cut to 200 characters in this form only; the event itself keeps the full
  // text.
  if (content.empty()) {
    o["content"] = nullptr;
  } else {
    o["content"] = utils::utf8_prefix(content, 200);
  }
  o["metadata"] = metadata;
  o["timestamp"] = iso_utc(timestamp);
  if (sequence_id) {
    o["sequence_id"] = *sequence_id;
  } else {
    o["sequence_id"] = nullptr;
  }
  return o;
}

void Channel::activate() {
  // Opening a channel only makes it listen; it becomes active when its first event arrives in
  // `add_event`.
  state = ChannelState::listening;
  last_activity = net::system_now();
}

void Channel::deactivate() { state = ChannelState::inactive; }

void Channel::add_event(const SensoryEvent& e) {
  events.push_back(e);
  last_activity = net::system_now();
  // Set whatever the state was before, so an event also moves an inactive or failed channel to
  // active.
  state = ChannelState::active;
  while (events.size() > max_events) events.pop_front();
}

std::vector<SensoryEvent> Channel::get_recent_events(std::size_t limit) const {
  // Index of the first event to return: with 10 stored and a limit of 3 it is 7, giving the newest
  // three, oldest first. The comparison keeps the unsigned subtraction from wrapping when fewer
  // are stored.
  const std::size_t from = events.size() > limit ? events.size() - limit : 0;
  return {events.begin() + static_cast<std::ptrdiff_t>(from), events.end()};
}

std::string Channel::get_status_emoji() const {
  switch (state) {
    case ChannelState::active: return "🟢";
    case ChannelState::listening: return "🟡";
    case ChannelState::inactive: return "⚫";
    case ChannelState::error: return "🔴";
  }
  return "⚪";
}

std::string Channel::base_line() const {
  std::string line = get_status_emoji() + " **" + name + "**: " + std::string(state_word(state));
  // Counts only events still held by the channel, so the figure can never exceed `max_events`.
  const auto per_minute = std::count_if(events.begin(), events.end(),
                                        [](const SensoryEvent& e) { return age_of(e.timestamp) < 60; });
  if (per_minute > 0) line += " (" + std::to_string(per_minute) + " évt/min)";
  return line;
}

std::string Channel::to_context_line() const { return base_line(); }

TextChannel::TextChannel(std::string id, std::string name, std::string src)
    : Channel(ChannelType::text, std::move(id), std::move(name)), source(std::move(src)) {
  // `this->` is required: the plain name is the constructor parameter, which has already been
  // moved from.
  if (this->name.empty()) this->name = "Texte (" + source + ")";
}

AudioChannel::AudioChannel(std::string id, std::string name)
    : Channel(ChannelType::audio, std::move(id), std::move(name)) {
  if (this->name.empty()) this->name = "Microphone 🎤";
}

std::string AudioChannel::to_context_line() const {
  // Tested before the transcript, so closed ears do not show the last words heard earlier.
  if (state == ChannelState::inactive) return base_line() + " (oreilles fermées)";
  if (last_transcript) return base_line() + "\n   Dernier: \"" + cut(*last_transcript, 50) + "\"";
  return base_line();
}

VideoChannel::VideoChannel(std::string id, std::string name, std::string type)
    : Channel(ChannelType::video, std::move(id), std::move(name)), source_type(std::move(type)) {
  if (this->name.empty()) {
    this->name = source_type == "camera"   ? "Caméra 📷"
                 : source_type == "screen" ? "Écran 🖥️"
                                           : "Vidéo (" + source_type + ")";
  }
}

std::string VideoChannel::to_context_line() const {
  // As with the microphone, a closed channel hides the description of its last frame.
  if (state == ChannelState::inactive) return base_line() + " (yeux fermés)";
  if (last_frame_description)
    return base_line() + "\n   Vue: \"" + cut(*last_frame_description, 60) + "\"";
  return base_line();
}

// The base class is initialised before the members, so `id` is read for the channel id and the
// name before it is moved into `terminal_id`. An empty id leaves the name empty.
TerminalChannel::TerminalChannel(std::string id, std::string cmd)
    : Channel(ChannelType::terminal, "terminal_" + id, id.empty() ? "" : "Terminal " + id),
      terminal_id(std::move(id)),
      command(std::move(cmd)) {}

std::string TerminalChannel::to_context_line() const {
  std::string line = get_status_emoji() + " **" + terminal_id + "**: `" + cut(command, 30) + "`";
  if (!detected_urls.empty()) line += " → " + detected_urls.front();
  return line;
}

std::string SequenceInfo::to_context_line() const {
  // The play or pause sign follows the flag set by `set_active_sequence`, not the age of the
  // sequence.
  std::string line = std::string(is_active ? "▶️" : "⏸️") + " `" +
                     std::string(utils::utf8_prefix(sequence_id, 8)) + "` (" + source + ", " +
                     sequence_age(age_of(last_activity)) + ")";
  if (last_user_message) line += " - \"" + cut(*last_user_message, 40) + "\"";
  return line;
}

// The text channels listen from the start, while microphone, camera and screen begin inactive
// until something activates them. `format_sensory_state` looks these channels up by the same ids,
// so the two must change together.
SensoryHub::SensoryHub() {
  auto add = [this](std::unique_ptr<Channel> c, ChannelState s) {
    c->state = s;
    channels_.push_back(std::move(c));
  };
  add(std::make_unique<TextChannel>("text_user", "Messages utilisateur 💬", "user"),
      ChannelState::listening);
  add(std::make_unique<TextChannel>("text_webhook", "Webhooks 🌐", "webhook"),
      ChannelState::listening);
  add(std::make_unique<AudioChannel>("audio_mic", "Microphone 🎤"), ChannelState::inactive);
  add(std::make_unique<VideoChannel>("video_camera", "Caméra 📷", "camera"), ChannelState::inactive);
  add(std::make_unique<VideoChannel>("video_screen", "Écran 🖥️", "screen"), ChannelState::inactive);
}

Channel* SensoryHub::get_channel(std::string_view id) {
  for (auto& c : channels_) {
    // The pointer refers to the channel object, not to its slot in the list, so it survives
    // additions. It ends when the channel is unregistered or replaced.
    if (c->channel_id == id) return c.get();
  }
  return nullptr;
}

const Channel* SensoryHub::get_channel(std::string_view id) const {
  // Shares the search with the other overload; casting const away is harmless because that search
  // changes nothing.
  return const_cast<SensoryHub*>(this)->get_channel(id);
}

std::vector<const Channel*> SensoryHub::get_channels_by_type(ChannelType t) const {
  std::vector<const Channel*> out;
  for (const auto& c : channels_) {
    if (c->channel_type == t) out.push_back(c.get());
  }
  return out;
}

bool SensoryHub::activate_channel(std::string_view id) {
  Channel* c = get_channel(id);
  if (!c) return false;
  c->activate();
  spdlog::info("🟢 Channel {} activated", id);
  return true;
}

bool SensoryHub::deactivate_channel(std::string_view id) {
  Channel* c = get_channel(id);
  if (!c) return false;
  c->deactivate();
  spdlog::info("⚫ Channel {} deactivated", id);
  return true;
}

bool SensoryHub::is_channel_active(std::string_view id) const {
  const Channel* c = get_channel(id);
  // Everything but inactive counts, so a listening channel or one in error also answers true; an
  // unknown id answers false.
  return c && c->state != ChannelState::inactive;
}

TerminalChannel& SensoryHub::register_terminal_channel(const std::string& terminal_id,
                                                       const std::string& command) {
  auto ch = std::make_unique<TerminalChannel>(terminal_id, command);
  ch->state = ChannelState::active;
  // Taken before the move: only the owning pointer changes hands, so the reference still names the
  // same channel afterwards.
  TerminalChannel& ref = *ch;
  for (auto& c : channels_) {
    if (c->channel_id == ref.channel_id) {
      // Registering a known id replaces the channel in its place in the list. The old one is
      // destroyed with its events, and references to it become invalid.
      c = std::move(ch);
      return ref;
    }
  }
  channels_.push_back(std::move(ch));
  return ref;
}

void SensoryHub::unregister_terminal_channel(const std::string& terminal_id) {
  // The prefix must match the one the TerminalChannel constructor puts in front of the id. An
  // unknown terminal changes nothing.
  const std::string id = "terminal_" + terminal_id;
  std::erase_if(channels_, [&](const auto& c) { return c->channel_id == id; });
}

void SensoryHub::push_event(SensoryEvent event) {
  // A default time point stands for "not set"; a timestamp given by the caller is kept.
  if (event.timestamp == Clock::time_point{}) event.timestamp = net::system_now();
  ring_.push_back(event);
  while (ring_.size() > kMaxEvents) ring_.pop_front();
  // An event for an unknown channel is not lost: it stays in the ring, updates its sequence and
  // reaches the callbacks.
  if (Channel* c = get_channel(event.channel_id)) c->add_event(event);
  if (event.sequence_id) {
    register_sequence(*event.sequence_id, "auto");
    // `register_sequence` returns a const reference, so the entry is looked up again for writing.
    // The lookup cannot fail, as the call above has just made sure the entry exists. The source
    // "auto" applies only to ids not seen before.
    SequenceInfo& info = sequences_.find(*event.sequence_id)->second.info;
    info.last_activity = net::system_now();
    ++info.message_count;
    if (event.channel_type == ChannelType::text) {
      if (event.event_type == "user_message") info.last_user_message = event.content;
      if (event.event_type == "assistant_message") info.last_assistant_message = event.content;
    }
  }
  // Callbacks run in order of registration, after the ring, channel and sequence are up to date,
  // so they may read the new state. One that throws a standard exception is logged and the others
  // still run; `push_event` returns only when they are done.
  for (const auto& cb : callbacks_) {
    try {
      cb(event);
    } catch (const std::exception& e) {
      spdlog::error("Event callback error: {}", e.what());
    }
  }
}

void SensoryHub::register_callback(Callback cb) { callbacks_.push_back(std::move(cb)); }

std::vector<SensoryEvent> SensoryHub::get_recent_events(std::size_t limit,
                                                        std::optional<ChannelType> type,
                                                        std::optional<std::string> priority) const {
  std::vector<SensoryEvent> out;
  for (const auto& e : ring_) {
    if (type && e.channel_type != *type) continue;
    if (priority && e.priority != *priority) continue;
    out.push_back(e);
  }
  // The limit is applied after the filters, so it counts matching events. The surplus is removed
  // from the front, which leaves the newest, oldest first.
  if (out.size() > limit) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(limit));
  return out;
}

const SequenceInfo& SensoryHub::register_sequence(const std::string& sequence_id,
                                                  const std::string& source) {
  // Registering twice is harmless: the existing entry comes back with its source and times
  // unchanged.
  if (auto it = sequences_.find(sequence_id); it != sequences_.end()) return it->second.info;
  const auto now = net::system_now();
  Seq s;
  s.info.sequence_id = sequence_id;
  s.info.created_at = now;
  s.info.last_activity = now;
  s.info.source = source;
  s.order = next_order_++;
  spdlog::info("📝 New sequence registered: {}... ({})",
               std::string(utils::utf8_prefix(sequence_id, 8)), source);
  return sequences_.emplace(sequence_id, std::move(s)).first->second.info;
}

void SensoryHub::set_active_sequence(std::string_view sequence_id) {
  // Visits every sequence, so at most one stays active; an unknown id leaves none.
  for (auto& [id, s] : sequences_) s.info.is_active = id == sequence_id;
}

std::vector<const SequenceInfo*> SensoryHub::get_active_sequences(int max_age_minutes) const {
  std::vector<const Seq*> found;
  const auto now = net::system_now();
  for (const auto& [id, s] : sequences_) {
    // The limit is strict: a sequence idle for exactly `max_age_minutes` is left out.
    if (now - s.info.last_activity < std::chrono::minutes(max_age_minutes)) found.push_back(&s);
  }
  // Latest activity first. Equal times fall back to the order of registration, so the result does
  // not depend on how the map is arranged.
  std::stable_sort(found.begin(), found.end(), [](const Seq* a, const Seq* b) {
    if (a->info.last_activity != b->info.last_activity)
      return a->info.last_activity > b->info.last_activity;
    return a->order < b->order;
  });
  std::vector<const SequenceInfo*> out;
  out.reserve(found.size());
  // These point into `sequences_`, so they must not be kept across a call to
  // `forget_idle_sequences`.
  for (const Seq* s : found) out.push_back(&s->info);
  return out;
}

const SequenceInfo* SensoryHub::get_sequence(std::string_view sequence_id) const {
  auto it = sequences_.find(sequence_id);
  return it == sequences_.end() ? nullptr : &it->second.info;
}

std::size_t SensoryHub::forget_idle_sequences(Clock::duration idle) {
  const auto now = net::system_now();
  // Exact counterpart of the test in `get_active_sequences`: with the same 30 minutes, this
  // removes what the other leaves out.
  return std::erase_if(sequences_, [&](const auto& kv) { return now - kv.second.info.last_activity >= idle; });
}

std::size_t SensoryHub::terminal_count() const {
  return static_cast<std::size_t>(std::count_if(channels_.begin(), channels_.end(), [](const auto& c) {
    return c->channel_type == ChannelType::terminal;
  }));
}

std::string SensoryHub::format_sensory_state() const {
  std::vector<std::string> lines = {"## 🧠 État Sensoriel", "", "### 👁️ Tes Sens", ""};
  // The flag hides a channel while it is inactive, as for webhooks and screen. Microphone and
  // camera are listed even when closed, so the text says that ears or eyes are shut.
  auto line_of = [&](std::string_view id, bool unless_inactive) {
    const Channel* c = get_channel(id);
    if (!c || (unless_inactive && c->state == ChannelState::inactive)) return;
    lines.push_back(c->to_context_line());
  };
  line_of("text_user", false);
  line_of("text_webhook", true);
  line_of("audio_mic", false);
  line_of("video_camera", false);
  line_of("video_screen", true);

  const auto terminals = get_channels_by_type(ChannelType::terminal);
  lines.emplace_back();
  if (terminals.empty()) {
    lines.emplace_back("### 📟 Terminaux");
    lines.emplace_back("Aucun terminal actif.");
  } else {
    lines.push_back("### 📟 Terminaux Actifs (" + std::to_string(terminals.size()) + ")");
    lines.emplace_back();
    // The heading gives the full count, but only the first ten terminals are written out, which
    // bounds the length of the text.
    for (std::size_t i = 0; i < terminals.size() && i < 10; ++i)
      lines.push_back(terminals[i]->to_context_line());
  }

  // Chosen by activity in the last 30 minutes, not by the active flag. Two or more are listed, at
  // most five; a single one gets a fixed sentence, and none gives no section.
  const auto active = get_active_sequences(30);
  if (active.size() > 1) {
    lines.emplace_back();
    lines.push_back("### 🔀 Conversations Parallèles (" + std::to_string(active.size()) + ")");
    lines.emplace_back();
    lines.emplace_back("*Tu as plusieurs conversations en cours simultanément :*");
    lines.emplace_back();
    for (std::size_t i = 0; i < active.size() && i < 5; ++i) lines.push_back(active[i]->to_context_line());
  } else if (active.size() == 1) {
    lines.emplace_back();
    lines.emplace_back("### 💬 Conversation");
    lines.emplace_back("Une seule conversation active (celle-ci).");
  }

  std::vector<const SensoryEvent*> alerts;
  // Only the last 50 events are searched, so an alert drops out once 50 newer events have followed
  // it, whatever its age.
  const std::size_t from = ring_.size() > 50 ? ring_.size() - 50 : 0;
  for (std::size_t i = from; i < ring_.size(); ++i) {
    if (is_alert(ring_[i])) alerts.push_back(&ring_[i]);
  }
  if (!alerts.empty()) {
    const std::size_t k = std::min<std::size_t>(5, alerts.size());
    lines.emplace_back();
    lines.push_back("### ⚠️ Événements Récents (" + std::to_string(k) + ")");
    lines.emplace_back();
    // Shows the newest `k` alerts, oldest first: with 8 alerts and `k` = 5 the indexes run from 3
    // to 7.
    for (std::size_t i = alerts.size() - k; i < alerts.size(); ++i) {
      const SensoryEvent& e = *alerts[i];
      const long long age = age_of(e.timestamp);
      const std::string when = age < 60 ? std::to_string(age) + "s" : std::to_string(age / 60) + "min";
      lines.push_back("- [" + e.priority + "] " + std::string(to_string(e.channel_type)) + "/" +
                      e.event_type + ": " + std::string(utils::utf8_prefix(e.content, 50)) + "... (" +
                      when + ")");
    }
  }

  std::string out;
  // Newlines go between lines only, so the text does not end with one.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string SensoryHub::get_context_summary() const {
  // Stricter than `is_channel_active`: channels that merely listen are not counted.
  const auto active = std::count_if(channels_.begin(), channels_.end(),
                                    [](const auto& c) { return c->state == ChannelState::active; });
  std::string out = "🧠 " + std::to_string(active) + " sens actifs | 📟 " +
                    std::to_string(terminal_count()) + " terminaux | 💬 " +
                    std::to_string(get_active_sequences(30).size()) + " conversations";
  // Covers the last 300 seconds as far as the ring still holds them, and is mentioned only from 11
  // events on.
  const auto recent = std::count_if(ring_.begin(), ring_.end(),
                                    [](const SensoryEvent& e) { return age_of(e.timestamp) < 300; });
  if (recent > 10) out += " | ⚡ " + std::to_string(recent) + " évts/5min";
  // Critical events are sought among the last 20, without regard to their age.
  const std::size_t from = ring_.size() > 20 ? ring_.size() - 20 : 0;
  const auto critical = std::count_if(ring_.begin() + static_cast<std::ptrdiff_t>(from), ring_.end(),
                                      [](const SensoryEvent& e) { return e.priority == "critical"; });
  if (critical > 0) out += " | 🚨 " + std::to_string(critical) + " alertes critiques!";
  return out;
}

double SensoryHub::estimate_context_load() const {
  // Each part is capped at 1 and the weights add up to 1, so the result stays between 0 and 1.
  // With 100 events, 5 sequences and 5 terminals it is 0.4 x 0.5 + 0.3 x 0.5 + 0.3 x 0.25 = 0.425.
  const double ring = std::min(static_cast<double>(ring_.size()) / 200.0, 1.0);
  const double seqs = std::min(static_cast<double>(sequences_.size()) / 10.0, 1.0);
  const double terms = std::min(static_cast<double>(terminal_count()) / 20.0, 1.0);
  return 0.4 * ring + 0.3 * seqs + 0.3 * terms;
}

SensoryHub& get_sensory_hub() {
  // Built on the first call and shared by all callers; the language guarantees a single
  // construction even if first calls coincide.
  static SensoryHub hub;
  return hub;
}

}  // namespace vexo::senses
