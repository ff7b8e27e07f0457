// The turn's own status lines and messages, as the chat shows them and the model reads them.
#pragma once

#include <string_view>

namespace vexo::agent_texts {

// Holds fixed status lines and prompts as compile-time views over string literals, so using one
// allocates nothing and its characters stay valid for the whole run. The italic lines wrapped in
// blank lines form their own Markdown paragraph when appended to text already streamed. The
// bracketed texts and LOOP_BREAK_MESSAGE are worded for the model instead.
inline constexpr std::string_view kStopped = "\n\n⏹️ *Stopped by user.*\n\n";
inline constexpr std::string_view kPersistentLoop = "\n\n❌ *Boucle persistante détectée — arrêt forcé.*\n\n";
inline constexpr std::string_view kLoopDetected = "\n\n⚠️ *Loop detected — changing strategy...*\n\n";
inline constexpr std::string_view kCannotContinue =
    "\n\n⚠️ *L'agent n'a pas pu continuer. Essayez de reformuler votre demande.*\n\n";
inline constexpr std::string_view kAutoContinue = "\n\n⏳ *Continuation automatique...*\n\n";
inline constexpr std::string_view kContinuePrompt =
    "[System: Continue exactement où tu en étais. Ne recommence pas, ne récapitule pas — continue "
    "les actions restantes.]";
// Unlike the status lines above, this heading and the next text carry no newlines, so the code
// that joins them to other text must add the breaks.
inline constexpr std::string_view kSummaryHeading = "📜 **Résumé de la conversation précédente:**";
inline constexpr std::string_view kSummaryFollows = "*Suite de la conversation:*";
inline constexpr std::string_view kPostCompaction =
    "[Post-compaction context refresh]\nSession was just compacted. The summary above preserves "
    "context.\nContinue the conversation naturally.";
inline constexpr std::string_view kImagesLoaded = "[Images loaded from disk - please analyze them]";
// Ends in a space so that the error's detail can follow directly.
inline constexpr std::string_view kErrorLine = "❌ **Erreur:** ";

// Names the tools `write_file` and `edit_file` literally, so renaming either tool means changing
// this text too.
inline constexpr std::string_view LOOP_BREAK_MESSAGE =
    "⚠️ LOOP DETECTED: You are repeating the same action multiple times with the same result.\n"
    "STOP and change your approach. Options:\n"
    "1. Re-read the file to get its current content before editing again.\n"
    "2. Try a completely different strategy (for example `write_file` instead of `edit_file`).\n"
    "3. Ask the user for help if you are stuck.\n"
    "Do NOT try the same action again.";

}  // namespace vexo::agent_texts
