// Texts of the tool registry that the chat, the model and the tests read.
#pragma once

#include <string_view>

namespace vexo::tools::texts {

// Display blocks around a tool call and its result.
inline constexpr std::string_view kToolCallPrefix = "\n\xF0\x9F\x94\xA7 **";  // 🔧
// Closes the bold run that the prefix opens and starts a json fence, so the pieces render properly
// only when joined in the order prefix, suffix, end.
inline constexpr std::string_view kToolCallSuffix = "**\n```json\n";
inline constexpr std::string_view kToolCallEnd = "\n```\n";
inline constexpr std::string_view kToolResultPrefix = "\n\xF0\x9F\x93\x8B **";  // 📋
// Unlike a call, a result opens a fence with no language, since its text need not be JSON.
inline constexpr std::string_view kToolResultSuffix = "**\n```\n";
inline constexpr std::string_view kToolResultEnd = "\n```\n";
inline constexpr std::string_view kLearnedPrefix = "\n\xF0\x9F\xA7\xA0LEARNED:";  // 🧠
// The emoji that opens the block also ends it, so the pair brackets the text between them.
inline constexpr std::string_view kLearnedSuffix = "\xF0\x9F\xA7\xA0\n";

inline constexpr std::string_view kNotAvailable = "Tool not available on this machine: ";
inline constexpr std::string_view kUnknownTool = "Unknown tool: ";
// Begins with a closing quote: the text put before it has to supply the opening quote and the
// name.
inline constexpr std::string_view kNotAllowedForProfile = "' is not allowed for this agent profile";
inline constexpr std::string_view kCommandNotExecuted = "\xE2\x9B\x94 Command not executed: ";
inline constexpr std::string_view kToolNotExecuted = "\xE2\x9B\x94 Tool not executed: ";
// The literal is split because a hex escape takes in every hex digit that follows it: the "A" of
// AUDIO would otherwise be read as part of \x8A.
inline constexpr std::string_view kAudioMarker = "\xF0\x9F\x94\x8A" "AUDIO:";  // 🔊AUDIO:
inline constexpr std::string_view kAudioReplacement =
    "\xF0\x9F\x94\x8A[Audio g\xC3\xA9n\xC3\xA9r\xC3\xA9 et jou\xC3\xA9]\xF0\x9F\x94\x8A";
// The split before "crire" has the same cause, as "c" is a hex digit too.
inline constexpr std::string_view kAudioReminder =
    "[RAPPEL: si tu as encore quelque chose \xC3\xA0 dire \xC3\xA0 l'utilisateur, appelle de "
    "nouveau loud_speaking au lieu de l'\xC3\xA9" "crire. Ne tape pas de longs textes.]";

}  // namespace vexo::tools::texts
