// Runs of the agent on something the user said, answered to every window as a background
// conversation: a command spoken after the wake word (source "voice") and what always-on
// listening heard before a pause (source "voice_trigger"). Loop thread.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace vexo::voice {

// A voice command: nothing without a model or for a phrase under 2 characters once trimmed.
boost::asio::awaitable<void> handle_recognized_text(std::string phrase);
// The newest final transcript line as a voice trigger: nothing without a model or for a line
// under 3 characters once trimmed.
boost::asio::awaitable<void> handle_voice_trigger();
// What the agent receives for a heard text.
std::string voice_trigger_message(std::string_view heard);

}  // namespace vexo::voice
