// Saving API keys while children are being started on other threads: the keys reach the
// children through the environment they are given, and nothing writes the process
// environment. `make tsan` runs this under ThreadSanitizer.
#include <stdlib.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>

#include "vexo/config/child_env.h"
#include "vexo/routers/routers.h"
#include "vexo/routers/test_support.h"
#include "vexo/services/process.h"

namespace vexo::routers {
namespace {

using namespace std::chrono_literals;
using test_support::call;
using test_support::call_json;
using ::testing::MatchesRegex;

TEST(ApiKeysRace, SavingKeysWhileRequestsStartChildren) {
  ASSERT_EQ(::getenv("OPENAI_API_KEY"), nullptr);
  test_support::reset_process_state();
  test_support::write_file(test_support::process_base() / "user.env", "");
  net::App app;
  app.include(settings_router());
  app.include(tools_router());
  std::filesystem::create_directories(config::settings().WORKSPACE_DIR);

  constexpr int kRounds = 20;
  std::atomic<bool> saving{true};
  std::thread saver([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto r = call(app, "PUT", "/api-keys",
                    R"({"openai":"sk-)" + std::to_string(i) + R"(","github":"gh"})");
      EXPECT_EQ(r.status, 200) << r.body;
    }
    saving = false;
  });
  // One request starting shells on this thread, and the way the snapshots start git: a
  // blocking run on another thread.
  std::thread runner([&] {
    do {
      const auto r = services::run_command({"sh", "-c", "echo ${OPENAI_API_KEY:-none}"}, 10s);
      EXPECT_THAT(r.output, MatchesRegex("(none|sk-[0-9]+)\n"));
    } while (saving);
  });
  int started = 0;
  do {
    auto r = call_json(app, "POST", "/api/tools/terminal",
                       boost::json::object{{"command", "echo ${OPENAI_API_KEY:-none}"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_THAT(std::string(r.json().at("result").as_string()),
                MatchesRegex("Output:\n(none|sk-[0-9]+)\n"));
    ++started;
  } while (saving);
  saver.join();
  runner.join();
  EXPECT_GT(started, 0);

  // The last key reaches the next child; the process environment was never written.
  EXPECT_EQ(services::run_command({"sh", "-c", "echo $OPENAI_API_KEY"}, 10s).output,
            "sk-" + std::to_string(kRounds - 1) + "\n");
  EXPECT_EQ(::getenv("OPENAI_API_KEY"), nullptr);
  config::unset_child_variable("OPENAI_API_KEY");
  config::unset_child_variable("GITHUB_TOKEN");
}

}  // namespace
}  // namespace vexo::routers
