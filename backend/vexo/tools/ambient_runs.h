// Runs that answer what the open ears overheard (a voice trigger: words that may be a
// television's or a caller's, not the user's). While one runs, the command and file-changing
// tool calls of its conversation wait for the user's approval whatever TERMINAL_REQUIRE_APPROVAL
// says. Defined with the executor. Loop thread only.
#pragma once

#include <string>
#include <string_view>

namespace vexo::tools {

// Marks `sequence_id`'s run as answering overheard speech for the object's lifetime.
class AmbientRun {
 public:
  explicit AmbientRun(std::string sequence_id);
  ~AmbientRun();
  AmbientRun(const AmbientRun&) = delete;
  AmbientRun& operator=(const AmbientRun&) = delete;

 private:
  std::string sequence_id_;
};

bool is_ambient_run(std::string_view sequence_id);

// Whether a call of `tool` in the conversation `sequence_id` waits for the user's approval:
// a command tool while TERMINAL_REQUIRE_APPROVAL is on; during an ambient run, also a tool that
// changes files.
bool asks_approval(std::string_view sequence_id, std::string_view tool);

}  // namespace vexo::tools
