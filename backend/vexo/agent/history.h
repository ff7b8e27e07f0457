// Fitting a conversation into the model's token budget, and noticing when the agent repeats
// itself. Token counts are estimates from character (code point) counts; no tokenizer is used.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "vexo/llm/tool_loop.h"

namespace vexo {

inline constexpr double CHARS_PER_TOKEN = 2.5;
inline constexpr int MAX_CONTEXT_TOKENS = 80000;
inline constexpr int ANSWER_RESERVE_TOKENS = 5000;
inline constexpr int KEEP_RECENT_MESSAGES = 6;
inline constexpr int IMAGE_TOKENS = 170;
inline constexpr int MESSAGE_OVERHEAD_TOKENS = 4;

inline constexpr std::size_t LOOP_TOOL_HISTORY_SIZE = 20;
inline constexpr std::size_t LOOP_RESPONSE_HISTORY_SIZE = 5;
inline constexpr std::size_t LOOP_REPEAT_THRESHOLD = 3;
inline constexpr std::size_t LOOP_SAME_TOOL_WINDOW = 10;
inline constexpr int LOOP_SAME_TOOL_THRESHOLD = 6;
inline constexpr int LOOP_HIGH_COST_THRESHOLD = 4;
inline constexpr double LOOP_SIMILARITY_THRESHOLD = 0.85;

bool is_ephemeral_tool(std::string_view name);
bool is_high_cost_tool(std::string_view name);

// A tool block of the display stream: "🔧 **name**\n```json\n<args>\n```" (a call) or
// "📋 **name**\n```\n<result>\n```" (a result).
struct ToolBlock {
  std::size_t begin = 0, end = 0;  // byte range in the text
  bool is_call = false;
  std::string name;
  std::string body;
};
std::vector<ToolBlock> find_tool_blocks(std::string_view text);

// Python-style floor division, for budgets that may go negative.
inline long long floor_div(long long a, long long b) {
  long long q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int estimate_tokens(std::string_view text);
int estimate_tools_tokens(const std::vector<llm::ToolDefinition>& tools);
int estimate_message_tokens(const boost::json::object& msg);

// The texts of the text parts joined by blanks, plus " [+N image(s)]"; a text content as is.
std::string extract_message_text(const boost::json::object& msg);
std::string message_role(const boost::json::object& msg);  // "user" when missing
// Tool-call blocks become "[tool]", tool-result blocks "[result]".
std::string clean_tool_formatting(std::string_view text);
std::string condense_tool_calls(std::string_view text, bool aggressive, bool strip_ephemeral);
// Keeps the start and the end of a long text (`max_chars` characters and a marker).
std::string smart_truncate_content(std::string_view text, std::size_t max_chars);
std::string summarize_message_brief(const boost::json::object& msg, std::size_t max_chars);
boost::json::object build_condensed_message(const boost::json::object& source,
                                            const std::string& content);
// No tool message without its call, no call without its answer.
boost::json::array sanitize_tool_messages(const boost::json::array& messages);

// A copy of `messages` that fits `max_tokens` once `system_tokens` (prompt and tools) and the
// answer reserve are taken off.
boost::json::array truncate_messages_to_fit(const boost::json::array& messages, int system_tokens,
                                            int max_tokens = MAX_CONTEXT_TOKENS);

class LoopDetector {
 public:
  void record_tool_call(std::string_view name, std::string_view arguments);
  void record_response(std::string_view text);
  bool is_looping() const;
  void record_detection() { ++detections_; }
  bool should_force_stop() const { return detections_ >= 2; }
  void reset();
  int detections() const { return detections_; }

 private:
  std::deque<std::pair<std::string, std::string>> calls_;  // (name, fingerprint)
  std::deque<std::string> responses_;
  int detections_ = 0;
};

}  // namespace vexo
