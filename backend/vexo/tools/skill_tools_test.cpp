// The learned-skill tools against the fake cloud, signed in to a team.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <string>

#include "vexo/tools/cloud_tool_test.h"
#include "vexo/tools/executor.h"
#include "vexo/tools/skills_index.h"

namespace vexo::tools {
namespace {

using namespace llm::fake_cloud;
namespace json = boost::json;

// Each test talks to the tools by name and then checks three places: the answer text, the rows in
// the fake cloud and the events that reached the window.
class SkillToolsTest : public test_support::CloudToolTest {
 protected:
  // Gives a complete, valid set of arguments, with `extra` replacing or adding members by key. A
  // refusal case can so spoil one field and leave the rest valid.
  static json::object skill(const std::string& id, json::object extra = {}) {
    json::object s{{"skill_id", id},      {"title", "Fix the build"}, {"problem", "cmake fails"},
                   {"solution", "rerun"}, {"tags", json::array{"cmake", "ci"}}, {"category", "debugging"}};
    for (auto& [k, v] : extra) s[k] = v;
    return s;
  }
  json::array skill_rows() { return fake().rows("vexo_skills"); }
};

TEST_F(SkillToolsTest, SaveChecksThenSavesOrUpdates) {
  // The first case lacks nearly everything, yet the answer is about skill_id, so the id is checked
  // before the other fields. The next two show that capitals and a leading hyphen are refused. A
  // title of one space counts as missing.
  const std::vector<std::pair<json::object, std::string>> refusals = {
      {{{"title", "t"}}, "Error: skill_id is required"},
      {skill("Fix-Build"), "Error: skill_id must be lowercase alphanumeric with hyphens/underscores"},
      {skill("-fix"), "Error: skill_id must be lowercase alphanumeric with hyphens/underscores"},
      {skill("fix", {{"title", " "}}), "Error: title is required"},
      {skill("fix", {{"problem", ""}}), "Error: problem is required"},
      {skill("fix", {{"solution", ""}}), "Error: solution is required"},
  };
  for (const auto& [args, want] : refusals) EXPECT_EQ(tool("save_skill", args), want);
  // A refused save must leave no row behind.
  EXPECT_TRUE(skill_rows().empty());

  // The address has no scheme, and its host is still found, port included, to build the favicon
  // address.
  EXPECT_EQ(tool("save_skill", skill("fix-build", {{"url", "docs.example.test:8080"}})),
            R"({"status": "saved", "skill_id": "fix-build", "title": "Fix the build", )"
            R"("favicon_url": "https://www.google.com/s2/favicons?domain=docs.example.test:8080&sz=64"})");
  EXPECT_EQ(tool("learn_skill", skill("fix-build", {{"title", "Réparer"}, {"url", "https://"}})),
            R"({"status": "updated", "skill_id": "fix-build", "title": "R\u00e9parer"})");
  const auto rows = skill_rows();
  // Two saves under one id must give one row, as the id decides between inserting and updating.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("title"), std::string("Réparer"));
  EXPECT_EQ(rows[0].at("org_uuid"), org_);
  // An update without a usable address leaves the earlier favicon in place.
  EXPECT_EQ(rows[0].at("favicon_url"),
            std::string("https://www.google.com/s2/favicons?domain=docs.example.test:8080&sz=64"));

  // The update is announced to the window like the first save, hence two events for one row.
  const auto learned = window_->of_type("skill_learned");
  ASSERT_EQ(learned.size(), 2u);
  EXPECT_EQ(json::serialize(learned[0]),
            R"({"type":"skill_learned","skill_id":"fix-build","title":"Fix the build","category":"debugging",)"
            R"("tags":["cmake","ci"],"favicon_url":"https://www.google.com/s2/favicons?domain=docs.example.test:8080&sz=64"})");

  // Without a cloud session only saving reports the missing service. Listing and the index answer
  // as for a user without skills, and deleting answers as for an unknown id.
  sign_out();
  EXPECT_EQ(tool("save_skill", skill("other")), "Error: Supabase not available. Check HALVO_SUPABASE_URL in settings.");
  EXPECT_EQ(tool("list_skills", {}), "No learned skills yet. Use save_skill to create one.");
  EXPECT_EQ(tool("delete_skill", {{"skill_id", "fix-build"}}), "Error: skill 'fix-build' not found");
  EXPECT_EQ(run(get_skills_index()), "");
}

TEST_F(SkillToolsTest, TheChatShowsTheLearnedMarker) {
  AgentContext agent;
  agent.sequence_id = "seq-skill-marker";
  std::string display;
  auto exec = create_tool_executor(agent);
  // The sink gathers only the display part of each output, which is what the chat shows; the text
  // meant for the model is not checked here.
  llm::ToolOutputSink sink = [&display](llm::ToolOutput o) -> net::awaitable<void> {
    display += o.display;
    co_return;
  };
  run(exec("save_skill", json::serialize(skill("fix-build")), "call-1", sink));
  EXPECT_NE(display.find("🧠LEARNED:{\"title\": \"Fix the build\""), std::string::npos) << display;
}

TEST_F(SkillToolsTest, SearchCountsUsesListAndIndexShowTags) {
  EXPECT_EQ(tool("list_skills", {}), "No learned skills yet. Use save_skill to create one.");
  EXPECT_EQ(run(get_skills_index()), "");
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(tool("save_skill", skill("cmake-" + std::to_string(i))).starts_with(R"({"status": "saved")"));
  }
  // This row is written straight into the fake cloud, past save_skill, so that its tags keep their
  // object form and the reading side has to normalise them.
  fake().insert("vexo_skills", json::object{{"user_id", kUser}, {"org_uuid", org_}, {"skill_id", "tagged"},
                                            {"title", "Objects"}, {"problem", "p"}, {"solution", "s"},
                                            {"tags", json::parse(R"([{"name":"git"},{"tag":"ci"}])")},
                                            {"favicon_url", "https://icons.test/x.png"}});

  EXPECT_EQ(tool("search_skills", {}), "Error: query is required");
  EXPECT_EQ(tool("search_skills", {{"query", "nothing matches"}}),
            R"({"message": "No skills found matching your query.", "query": "nothing matches"})");
  // A requested count of 0 gives three results, and the 25 asked for below is cut to ten, though
  // twelve skills match.
  const auto three = json::parse(tool("search_skills", {{"query", "cmake"}, {"n_results", 0}})).as_array();
  EXPECT_EQ(three.size(), 3u);
  // The use is counted before the answer is built, so the first search already shows 1.
  EXPECT_EQ(three[0].at("times_used"), 1);
  const auto ten = json::parse(tool("search_skills", {{"query", "cmake"}, {"n_results", 25}})).as_array();
  EXPECT_EQ(ten.size(), 10u);
  int total = 0;
  for (const auto& r : skill_rows()) total += static_cast<int>(r.at("times_used").to_number<double>());
  // Every result handed out counts as one use: 3 from the first search and 10 from the second.
  EXPECT_EQ(total, 13);

  // The query is in lower case and the title is "Objects", so the match ignores case.
  const auto tagged = json::parse(tool("search_skills", {{"query", "objects"}})).as_array();
  ASSERT_EQ(tagged.size(), 1u);
  EXPECT_EQ(json::serialize(tagged[0].at("tags")), R"(["git","ci"])");
  EXPECT_EQ(tagged[0].at("favicon_url"), std::string("https://icons.test/x.png"));

  const auto listed = json::parse(tool("list_skills", {})).as_array();
  // The twelve saved skills and the inserted one are all listed; the cap of ten applies to
  // searching only.
  EXPECT_EQ(listed.size(), 13u);
  const std::string index = run(get_skills_index());
  EXPECT_NE(index.find("- **tagged**: Objects [git, ci]"), std::string::npos) << index;
  EXPECT_NE(index.find("- **cmake-0**: Fix the build [cmake, ci]"), std::string::npos) << index;

  EXPECT_EQ(tool("set_favicon_to_skill", {{"skill_id", "nope"}, {"url", "x.test"}}), "Error: skill 'nope' not found");
  // Only the host of the address is used: the scheme and the path /a are dropped, and the new icon
  // replaces the one the row came with.
  EXPECT_EQ(tool("set_favicon_to_skill", {{"skill_id", "tagged"}, {"url", "http://x.test/a"}}),
            R"({"status": "updated", "skill_id": "tagged", "favicon_url": "https://www.google.com/s2/favicons?domain=x.test&sz=64"})");
  EXPECT_EQ(tool("delete_skill", {{"skill_id", "tagged"}}), R"({"status": "deleted", "skill_id": "tagged"})");
  // Deleting twice is reported, not ignored, and the twelve other skills remain.
  EXPECT_EQ(tool("delete_skill", {{"skill_id", "tagged"}}), "Error: skill 'tagged' not found");
  EXPECT_EQ(skill_rows().size(), 12u);
}

}  // namespace
}  // namespace vexo::tools
