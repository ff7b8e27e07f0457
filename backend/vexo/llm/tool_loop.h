// The tool loop of a streamed model answer: each model turn is streamed to the caller, the tool
// calls it makes are run one after another through the caller's executor, their results go
// back to the model, and the model is asked again until it answers without tool calls, the
// tool-call budget is spent or the run is cancelled.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"

namespace vexo::llm {

// Progress lines and texts of the loop, as the interface and the agent read them.
inline constexpr std::string_view kThinkingLine = "\n\xE2\x8F\xB3 thinking...\n";
inline constexpr std::string_view kScreenshotPrompt =
    "[Screenshot captured \xE2\x80\x94 analyze this image]";

// The token counts of one model turn.
struct TokenUsage {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cache_read_tokens = 0;
  std::int64_t cache_write_tokens = 0;
  // "in=<n>, out=<n>" then ", cache_read=<n>" and ", cache_write=<n>" when not 0.
  std::string to_string() const;
};

// Receives each turn's token counts; does nothing in this system.
void report_llm_usage(std::int64_t input_tokens, std::int64_t output_tokens,
                      std::int64_t cache_read_tokens = 0, std::int64_t cache_write_tokens = 0);

// One tool offered to the model: {"type":"function","function":{name, description, parameters}}.
struct ToolDefinition {
  std::string name;
  std::string description;
  boost::json::object parameters;  // a JSON Schema object
  boost::json::object to_json() const;
};

// One piece of a tool executor's output: `display` goes to the user unchanged; `result`, when
// present, is the tool's result for the model (the last one given wins).
struct ToolOutput {
  std::string display;
  std::optional<std::string> result;
};

// Thrown by an executor when the user cancelled the tool; the model hears "Tool <name> was
// cancelled by user". (A boost::system::system_error with operation_aborted counts the same,
// unless the whole stream is being cancelled.)
class ToolCancelled : public std::runtime_error {
 public:
  ToolCancelled() : std::runtime_error("cancelled") {}
  using std::runtime_error::runtime_error;
};

using ToolOutputSink = std::function<net::awaitable<void>(ToolOutput)>;
// Runs one tool call (name, arguments as JSON text, tool call id), handing each piece of its
// output to `emit` as it comes.
using ToolExecutor = std::function<net::awaitable<void>(
    std::string name, std::string arguments, std::string call_id, const ToolOutputSink& emit)>;

struct Image {
  std::string media_type;  // "image/png"
  std::string data;        // base64
};
// Hands over (and forgets) the images waiting to be shown to the model.
using ImageCheck = std::function<std::vector<Image>()>;
// True once the run has been cancelled.
using CancelledCheck = std::function<bool()>;

// Receives each piece of the stream as it comes: model text, progress lines, tool displays.
// Returning false abandons the stream (the open model request is closed).
using TextSink = std::function<net::awaitable<bool>(std::string_view piece)>;

struct StreamRequest {
  std::string model;
  boost::json::array messages;  // the caller's conversation (OpenAI chat form); never changed
  std::string system;
  std::vector<ToolDefinition> tools;
  ToolExecutor tool_executor;  // none: no tool ever runs
  double temperature = 0.3;
  int max_tokens = 4096;
  int max_tool_calls = 0;  // calls that may run in the whole stream; 0: none
  ImageCheck image_check;
  CancelledCheck cancelled_check;
};

// Bounds that keep a misbehaving gateway from looping for ever; tests lower them.
struct LoopLimits {
  int max_turns = 250;               // model requests in one stream
  int max_length_continuations = 8;  // "length" turns continued in one stream
};
// Thread: set by tests before the loop runs; read on the loop thread.
LoopLimits& loop_limits();

// One tool call gathered from the stream fragments of a turn.
struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};

// What one streamed model turn produced.
struct TurnResult {
  std::string text;
  std::vector<ToolCall> calls;  // by stream index; entries may be empty
  std::string finish_reason;    // the last non-empty one seen
};

// Sends one model request for the working conversation and streams it: model text and the
// first fragment of each tool name are handed to `emit` (as the text piece, or as the tool's
// name) as they arrive. Returns nothing when the consumer abandoned the stream.
struct TurnEvents {
  std::function<net::awaitable<bool>(std::string_view text)> text;
  std::function<net::awaitable<bool>(std::string_view tool_name)> tool_started;
};
using ModelTurn = std::function<net::awaitable<std::optional<TurnResult>>(
    const boost::json::array& conversation, const TurnEvents& events)>;

// The loop itself, over any source of model turns.
net::awaitable<void> run_tool_loop(const StreamRequest& req, const ModelTurn& turn,
                                   const TextSink& sink);

// Repairs tool arguments that the model cut off; nothing when they cannot be repaired.
std::optional<std::string> try_repair_json(std::string_view raw);

// Gathers streamed tool-call fragments by index.
class ToolCallAccumulator {
 public:
  // Adds one fragment; returns the call's name when this fragment gave it its first characters.
  std::optional<std::string> add(std::int64_t index, const std::string* id, const std::string* name,
                                 const std::string* arguments);
  std::vector<ToolCall> take() { return std::move(calls_); }
  const std::vector<ToolCall>& calls() const { return calls_; }

  // Indexes beyond this are ignored (a gateway could otherwise make the list huge).
  static constexpr std::int64_t kMaxIndex = 255;

 private:
  std::vector<ToolCall> calls_;
};

}  // namespace vexo::llm
