// What the lifespan's files share: the background tasks and two small text helpers.
// Thread: the loop thread only.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "main/lifespan.h"
#include "net/task.h"

namespace vexo {

std::string seconds_text(std::chrono::milliseconds d);
double seconds_between(std::chrono::system_clock::time_point a,
                       std::chrono::system_clock::time_point b);

// The deferred start-up task. The loop is created first, so that it outlives its timer.
net::Task& deferred_task();
// The background loops, stopped together.
net::TaskGroup& loops();
void start_loop(const std::string& name, net::awaitable<void> body);
// Runs `cycle` every `interval` (read at each turn, so tests can shorten it) until cancelled;
// a failing cycle is logged as "<error_text>: <error>".
net::awaitable<void> run_loop(std::chrono::milliseconds LifespanTimings::*interval,
                              std::function<net::awaitable<void>()> cycle,
                              std::string error_text);

}  // namespace vexo
