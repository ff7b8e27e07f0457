// A private PulseAudio daemon for one test process: two null sinks ("recap_sys", the default,
// and "recap_mic"), reached through PULSE_RUNTIME_PATH/PULSE_SERVER, stopped with the object.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace halvo::recap::testing {

inline constexpr const char* kSysSink = "recap_sys";
inline constexpr const char* kMicSink = "recap_mic";

class PulseDaemon {
 public:
  // The client variables point at the daemon's socket from construction on; with `start_now`
  // false the daemon itself starts only with start(), so clients first find no sound server.
  explicit PulseDaemon(bool start_now = true);
  bool start();
  ~PulseDaemon();
  bool running() const { return pid_ > 0 && ready_; }
  const std::string& error() const { return error_; }
  const std::filesystem::path& dir() const { return dir_; }

  // Plays raw s16le mono 48 kHz samples into a sink (pacat, low latency); returns its pid.
  pid_t play(const std::string& sink, const std::filesystem::path& raw_file);
  void stop_player(pid_t pid);

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string error_;
  std::vector<pid_t> players_;
};

// Runs a program with arguments and waits; returns its exit status (or -1).
int run_program(const std::vector<std::string>& argv);

}  // namespace halvo::recap::testing
