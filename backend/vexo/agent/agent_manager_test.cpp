// The agent manager against a scripted model: profiles reach the run, awaited and background
// spawns, the bounds on background runs and on nesting, and stops that reach spawned agents.
#include "vexo/agent/agent_manager.h"

#include <gtest/gtest.h>

#include <deque>

#include <boost/json/serialize.hpp>

#include "vexo/agent/agent.h"
#include "vexo/agent/background_tasks.h"
#include "vexo/agent/test_support.h"
#include "vexo/hub/sessions.h"

namespace vexo {
namespace {

namespace json = boost::json;
using test_support::run_io;
using test_support::run_io_until;

// Answers each stream with its queued text; with `stall` set, never answers.
class SpawnModel : public llm::LLMClient {
 public:
  // Taken from the front, one per stream; once the queue is empty each further stream answers
  // "ok", so a test queues text only where it matters.
  std::deque<std::string> answers;
  // Recorded before the stall check, so a stream that never answers leaves its request here too.
  std::vector<llm::StreamRequest> requests;
  bool stall = false;
  // How many streams are parked in the stall right now. Tests poll it to learn that a background
  // run has reached the model, or that its coroutine is gone.
  int streaming = 0;

  net::awaitable<void> stream_with_tools(llm::StreamRequest req, llm::TextSink sink) override {
    requests.push_back(req);
    if (stall) {
      // The count drops in a destructor because a stalled stream normally ends by cancellation:
      // the lines after the sleep are never reached then, but the locals are still destroyed.
      struct Count {
        int& n;
        ~Count() { --n; }
      } count{++streaming};
      // An hour outlasts the test, so in practice only cancellation ends this wait.
      co_await net::sleep_for(std::chrono::hours(1));
    }
    std::string text = answers.empty() ? "ok" : answers.front();
    if (!answers.empty()) answers.pop_front();
    co_await sink(text);
  }
  net::awaitable<std::string> complete(std::string, json::array, double, int) override { co_return ""; }
};

class AgentManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::install_test_settings(dir_.path() / "data");
    model_ = std::make_shared<SpawnModel>();
    auto& s = turn_services();
    // Start from the defaults before overriding, so a service replaced by an earlier test cannot
    // leak into this one.
    s = default_turn_services();
    // The closure shares ownership of the model, so the agents and the test look at the same
    // queue, requests and counter.
    s.llm_client = [m = model_](const std::string&) { return m; };
    s.conversation_summaries = [](int) -> net::awaitable<std::string> { co_return ""; };
    s.tools = [](AgentContext&) -> net::awaitable<std::vector<llm::ToolDefinition>> {
      co_return std::vector<llm::ToolDefinition>{};
    };
    // Sessions are process-wide; leftovers would otherwise be visible to the lookups below.
    sessions().clear();
  }
  void TearDown() override {
    // Background runs are stopped before the services and sessions are reset, so a run still
    // stalled in the model does not go on over replaced services.
    run_io(background_tasks().stop(std::chrono::milliseconds(50), std::chrono::milliseconds(500)));
    turn_services() = default_turn_services();
    sessions().clear();
  }

  json::object spawn(std::string id, std::optional<std::string> parent = std::nullopt,
                     bool wait = false) {
    // Blocks until the manager has answered. With wait false that answer comes while the agent is
    // still running, so its status is "running" rather than "completed".
    return run_io(get_agent_manager().spawn_agent(std::move(id), "Résume", std::move(parent), wait));
  }

  test_support::TempDir dir_;
  std::shared_ptr<SpawnModel> model_;
};

TEST_F(AgentManagerTest, AnAwaitedSpawnRunsTheProfileAndAnswersItsText) {
  get_agent_manager().create_profile(*profile_from_record(
      json::object{{"agent_id", "writer"}, {"name", "Plume"}, {"model", "m"},
                   {"temperature", 0.2}, {"workspace", "site"}}));
  model_->answers.push_back("Voilà");
  const auto answer = spawn("writer", std::nullopt, true);
  EXPECT_EQ(answer.at("status"), "completed");
  EXPECT_EQ(answer.at("response"), "Voilà");
  ASSERT_EQ(model_->requests.size(), 1u);
  EXPECT_EQ(model_->requests[0].model, "m");
  EXPECT_DOUBLE_EQ(model_->requests[0].temperature, 0.2);
  // The session outlives the awaited run, which lets the test see what the profile put in it: name
  // to agent_name, workspace to project_id.
  const auto ctx = sessions().find(std::string(answer.at("sequence_id").as_string()));
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->agent_name, "Plume");
  EXPECT_EQ(ctx->project_id, "site");
  EXPECT_TRUE(get_agent_manager().get_active_agents().empty());

  // A well-formed id without a profile comes back as an error object, while "Ghost", which differs
  // only by its capital, is rejected by an exception.
  EXPECT_EQ(spawn("ghost"), (json::object{{"error", "Agent profile 'ghost' not found"}}));
  EXPECT_THROW(spawn("Ghost"), InvalidAgentId);

  // A model that cannot be reached is the run's failure, not its answer.
  turn_services().llm_client = [](const std::string&) -> std::shared_ptr<llm::LLMClient> {
    throw std::runtime_error("proxy unavailable");
  };
  // The factory throws before a client exists; the awaited spawn turns that into status "error"
  // with the exception's text.
  const auto failed = spawn("vexo", std::nullopt, true);
  EXPECT_EQ(failed.at("status"), "error");
  EXPECT_EQ(failed.at("error"), "proxy unavailable");
}

TEST_F(AgentManagerTest, BackgroundRunsAreBoundedAndListedWhileTheyRun) {
  model_->stall = true;
  std::vector<std::string> ids;
  // Fills the background limit exactly; every one of these spawns must still be accepted.
  for (std::size_t i = 0; i < kMaxBackgroundAgents; ++i) {
    const auto a = spawn("vexo");
    ASSERT_EQ(a.at("status"), "running") << json::serialize(a);
    ids.emplace_back(a.at("sequence_id").as_string());
  }
  // A spawn answers "running" without waiting for the model, so the test waits until all eight are
  // inside the stalled stream. The literal 8 here and below has to follow kMaxBackgroundAgents.
  ASSERT_TRUE(run_io_until([&] { return model_->streaming == 8; }));
  EXPECT_EQ(spawn("vexo"), (json::object{{"error", "Too many background agents (8 running)"}}));
  const auto active = get_agent_manager().get_active_agents();
  ASSERT_EQ(active.size(), 8u);
  EXPECT_EQ(active[0].at("agent_id"), "vexo");
  EXPECT_EQ(active[0].at("status"), "running");

  // Deleting the default profile is refused before any of its runs is touched.
  EXPECT_FALSE(get_agent_manager().delete_profile("vexo"));
  EXPECT_EQ(get_agent_manager().get_active_agents().size(), 8u);

  // Empties the list, since with eight runs still going the spawns below would be refused.
  run_io(background_tasks().stop(std::chrono::milliseconds(10), std::chrono::milliseconds(500)));
  ASSERT_TRUE(get_agent_manager().get_active_agents().empty());

  // A stopped conversation stops the agents it spawned, and only those.
  auto parent = std::make_shared<AgentContext>();
  // The parent is only a session entry without a run of its own, so it adds nothing to the
  // streaming count.
  parent->sequence_id = "parent";
  sessions().put("parent", parent);
  const auto child = spawn("vexo", "parent");
  ASSERT_EQ(child.at("status"), "running");
  // A run without a parent is the control: it must survive the cancellation of "parent".
  const auto other = spawn("vexo");
  ASSERT_TRUE(run_io_until([&] { return model_->streaming == 2; }));
  EXPECT_TRUE(cancel_run("parent"));
  // From two streams to one: the child has gone and the control is still stalled. The id
  // comparison below proves which one is left.
  ASSERT_TRUE(run_io_until([&] { return model_->streaming == 1; }));
  const auto left = get_agent_manager().get_active_agents();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].at("sequence_id"), other.at("sequence_id"));
}

TEST_F(AgentManagerTest, AChainOfSpawningAgentsStopsAtItsDepth) {
  std::optional<std::string> parent;
  // Each agent becomes the parent of the next. The first has no parent and gets depth 1, so the
  // loop ends with parent naming an agent at depth 3.
  for (int depth = 1; depth <= kMaxSpawnDepth; ++depth) {
    const auto a = spawn("vexo", parent, true);
    ASSERT_EQ(a.at("status"), "completed") << json::serialize(a);
    const std::string id(a.at("sequence_id").as_string());
    EXPECT_EQ(sessions().find(id)->spawn_depth, depth);
    EXPECT_EQ(sessions().find(id)->parent_sequence_id, parent);
    parent = id;
  }
  // This would be depth 4, and it is refused with an error object instead of an exception.
  EXPECT_EQ(spawn("vexo", parent, true),
            (json::object{{"error", "Agents cannot nest more than 3 deep"}}));
}

TEST_F(AgentManagerTest, DeletingAProfileEndsItsBackgroundRuns) {
  get_agent_manager().create_profile(
      *profile_from_record(json::object{{"agent_id", "writer"}, {"name", "Plume"}}));
  model_->stall = true;
  spawn("writer");
  // The run must be in flight before the deletion, otherwise the drop to zero below would prove
  // nothing.
  ASSERT_TRUE(run_io_until([&] { return model_->streaming == 1; }));
  EXPECT_TRUE(get_agent_manager().delete_profile("writer"));
  // Polled, because the cancelled coroutine unwinds on the io loop.
  ASSERT_TRUE(run_io_until([&] { return model_->streaming == 0; }));
  EXPECT_TRUE(get_agent_manager().get_active_agents().empty());
  EXPECT_FALSE(get_agent_manager().get_profile("writer"));
  EXPECT_FALSE(get_agent_manager().delete_profile("writer"));
}

}  // namespace
}  // namespace vexo
