// A script runner for the macOS tools' tests: it records every script with its language,
// time-out, label and conversation, and answers from a table of rules (the first rule whose
// text the script holds, and that has uses left, answers; no rule: exit 0 with no output).
// Each run yields to the loop a few times before answering, so runs started together overlap
// and `max_in_flight` shows it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vexo/automation/osa.h"

namespace halvo::testing {

// tests/fakes, where the fake osascript and screencapture are (CTest names the fake cloud's
// folder beside them).
inline std::filesystem::path automation_fakes_dir() {
  if (const char* cloud = std::getenv("HALVO_FAKE_CLOUD_DIR")) return std::filesystem::path(cloud).parent_path();
  return std::filesystem::path(__FILE__).parent_path() / "../../tests/fakes";
}

class RecordingOsaRunner : public vexo::automation::OsaRunner {
 public:
  struct Rule {
    std::string match;
    vexo::automation::OsaOutcome outcome;
    int uses = -1;  // how many runs it answers; -1: every one
  };

  // The script's standard output on exit 0.
  RecordingOsaRunner& answer(std::string match, std::string out, int uses = -1) {
    vexo::automation::OsaOutcome o;
    o.out = std::move(out);
    return add(std::move(match), std::move(o), uses);
  }
  // A non-zero exit with this standard error.
  RecordingOsaRunner& fail(std::string match, std::string err, int status = 1, int uses = -1) {
    vexo::automation::OsaOutcome o;
    o.status = status;
    o.err = std::move(err);
    return add(std::move(match), std::move(o), uses);
  }
  RecordingOsaRunner& time_out(std::string match, int uses = -1) {
    vexo::automation::OsaOutcome o;
    o.kind = vexo::automation::OsaOutcome::Kind::TimedOut;
    return add(std::move(match), std::move(o), uses);
  }
  // Every run that no other rule takes fails as where `osascript` does not exist.
  RecordingOsaRunner& no_osascript() {
    vexo::automation::OsaOutcome o;
    o.kind = vexo::automation::OsaOutcome::Kind::StartFailed;
    o.err = "cannot start osascript: No such file or directory";
    return add("", std::move(o), -1);
  }
  RecordingOsaRunner& add(std::string match, vexo::automation::OsaOutcome o, int uses = -1) {
    rules_.push_back(Rule{std::move(match), std::move(o), uses});
    return *this;
  }

  boost::asio::awaitable<vexo::automation::OsaOutcome> execute(vexo::automation::OsaCall call) override {
    calls.push_back(call);
    ++in_flight_;
    if (in_flight_ > max_in_flight) max_in_flight = in_flight_;
    auto ex = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < 4; ++i) co_await boost::asio::post(ex, boost::asio::use_awaitable);
    --in_flight_;
    for (auto& r : rules_) {
      if (r.uses == 0 || call.script.find(r.match) == std::string::npos) continue;
      if (r.uses > 0) --r.uses;
      co_return r.outcome;
    }
    co_return vexo::automation::OsaOutcome{};
  }

  // The recorded scripts that hold `text`.
  std::vector<vexo::automation::OsaCall> holding(std::string_view text) const {
    std::vector<vexo::automation::OsaCall> out;
    for (const auto& c : calls) {
      if (c.script.find(text) != std::string::npos) out.push_back(c);
    }
    return out;
  }

  std::vector<vexo::automation::OsaCall> calls;
  int max_in_flight = 0;

 private:
  std::vector<Rule> rules_;
  int in_flight_ = 0;
};

}  // namespace halvo::testing
