// The catalogue's lists and the per-run choice; the handler map against the definitions.
#include "vexo/tools/catalogue.h"

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/stub_cloud.h"
#include "vexo/tools/dispatch.h"
#include "vexo/tools/test_support.h"

namespace vexo::tools {
namespace {

using ::testing::ElementsAreArray;

// Order and repeats are kept, which the tests rely on: ElementsAreArray compares position by
// position, and the uniqueness checks compare the size of a set with the size of this vector.
std::vector<std::string> names_of(const std::vector<ToolDefinition>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d.name);
  return out;
}

// Matches the whole name, so "read_doc" is not found in a list that holds just "read_document".
bool has(const std::vector<std::string>& names, std::string_view tool) {
  return std::find(names.begin(), names.end(), tool) != names.end();
}

// The choice with this build's handler map.
class CatalogueHereTest : public ::testing::Test {
 protected:
  // The sources are copied before the body replaces them with empty ones, so a test starts with no
  // proxy, terminal, custom, MCP or app contribution and sets just the ones it needs. The settings
  // are installed here again for each test, because gtest builds a new fixture every time.
  CatalogueHereTest() : saved_(catalogue_sources()) {
    auto& s = test_support::install_test_settings(dir_.path() / "data");
    s.HALVO_CLIENT_ID = "";
    catalogue_sources() = CatalogueSources{};
  }
  // The sources are shared by the whole process, so lambdas set by one test would otherwise still
  // be called in the next. The derived fixture's member is already gone at this point, while
  // saved_ still exists because members outlive the destructor body.
  ~CatalogueHereTest() override { catalogue_sources() = saved_; }

  // Replaces the whole conversation with one user message, then runs the coroutine to its end and
  // returns the names in the order offered. The other fields of ctx_ are left alone: a wake
  // reason, project or profile set earlier in a test still counts in later calls.
  std::vector<std::string> tools_for(const std::string& message) {
    ctx_.messages = json::array{json::object{{"role", "user"}, {"content", message}}};
    return names_of(run_io(get_tools(ctx_)));
  }

  test_support::TempDir dir_;
  // Copy of the program's own sources, taken before the constructor clears them. Besides the
  // restore, the proxy test puts it back early to examine the real wiring.
  CatalogueSources saved_;
  AgentContext ctx_;
};

// The choice as it is once every family is built.
class CatalogueTest : public CatalogueHereTest {
 protected:
  // Held as a member so that it covers the test body: it is built after the base constructor and
  // destroyed before the base destructor.
  test_support::ToolsAvailable every_family_;
};

// Pins the sizes of the lists. 152 entries with 140 distinct names means 12 repeats, which come
// from tools that stand in more than one named list. Adding a tool to a list changes the first
// number, and the second as well if its name is new.
TEST_F(CatalogueTest, ListsHoldTheirTools) {
  EXPECT_EQ(all_tools().size(), 152u);
  std::set<std::string> distinct;
  for (const auto* d : all_tools()) distinct.insert(d->name);
  EXPECT_EQ(distinct.size(), 140u);
  EXPECT_EQ(core_tools().size(), 20u);
  // Every definition is a function with an object schema whose required names are properties.
  for (const auto& d : builtin_definitions()) {
    const json::object def = d.to_json();
    EXPECT_EQ(def.at("type"), "function") << d.name;
    const auto& params = d.parameters;
    EXPECT_EQ(params.at("type"), "object") << d.name;
    // "required" may be absent, in which case there is nothing to check. When it names something,
    // "properties" must exist too, since at() throws without it.
    if (const auto* req = params.if_contains("required")) {
      for (const auto& r : req->as_array()) {
        EXPECT_TRUE(params.at("properties").as_object().contains(r.as_string()))
            << d.name << " requires " << r;
      }
    }
  }
}

// Fixes both the content and the order of the plain list for a build whose system is Linux: 20
// core tools, 6 for memory, skills and learning, 8 for Chrome and create_notification, 35 in all.
// Other tests count from this 35, so a change here moves their numbers too.
TEST_F(CatalogueTest, APlainMessageOnLinuxGetsTheCoreAndChrome) {
  const std::vector<std::string> expected = {
      "execute_terminal", "list_terminals", "read_terminal", "read_file", "read_document",
      "write_file", "list_directory", "remember_human", "update_memory", "update_soul",
      "create_task", "pause_agent", "list_recurring_tasks", "delete_recurring_task",
      "web_search", "web_fetch", "ask_user_input", "take_screenshot", "read_image",
      "run_smart_script", "read_memory", "search_memory", "search_skills", "save_skill",
      "list_skills", "activate_learning_mode", "chrome_open_url", "chrome_get_page_content",
      "chrome_execute_javascript", "chrome_click_element", "chrome_fill_input",
      "chrome_get_tabs", "chrome_switch_tab", "chrome_close_tab", "create_notification"};
  EXPECT_THAT(tools_for("bonjour"), ElementsAreArray(expected));
}

// Turns on enough groups to exceed the limit and checks where the cut falls. The order in which
// groups are added decides which tools are lost, so the last name is checked as well as the size.
TEST_F(CatalogueTest, HelpModeIsCappedAt128) {
  auto& s = config::settings();
  s.HALVO_CLIENT_ID = "halvo-phone-desktop";
  s.LSP_ENABLED = true;
  catalogue_sources().proxy_active = [] { return true; };
  const auto names = tools_for("What can you do? Aide-moi");
  ASSERT_EQ(names.size(), 128u);
  EXPECT_EQ(names.back(), "lsp_definition");  // lsp_references is the 129th
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 128u);
  // One custom tool pushes one more language-server tool out.
  catalogue_sources().custom_tools = []() -> net::awaitable<std::vector<ToolDefinition>> {
    co_return std::vector<ToolDefinition>{ToolDefinition{"my_tool", "mine", json::object{}}};
  };
  const auto with_custom = tools_for("help");
  EXPECT_EQ(with_custom.size(), 128u);
  // The custom tool enters ahead of the language-server tools, so each of those moves down one
  // place: lsp_hover becomes the 128th and lsp_definition, the last one before, falls beyond the
  // cut.
  EXPECT_EQ(with_custom.back(), "lsp_hover");
}

// Covers how the text is searched: by substring, after lower-casing, over a window of five
// messages plus the wake reason.
TEST_F(CatalogueTest, KeywordsAreSubstringsOfTheLowerCasedText) {
  catalogue_sources().proxy_active = [] { return true; };
  // "db" inside "feedback" offers the database tools; "ÉCRAN" lowers to the sense keyword.
  EXPECT_TRUE(has(tools_for("thanks for the feedback"), "neon_run_sql"));
  // The bytes C3 89 are "É" in UTF-8, so lower-casing has to handle more than ASCII for this to
  // match. The literal is split in two because C is a hex digit: written in one piece, the escape
  // would swallow it.
  EXPECT_TRUE(has(tools_for("Regarde mon \xC3\x89" "CRAN"), "check_vitals"));
  EXPECT_FALSE(has(tools_for("bonjour"), "neon_run_sql"));
  // "presentation" turns on two groups; each tool is offered once.
  const auto pres = tools_for("make a presentation");
  EXPECT_TRUE(has(pres, "create_presentation"));
  EXPECT_TRUE(has(pres, "canvas_open"));
  EXPECT_EQ(std::set<std::string>(pres.begin(), pres.end()).size(), pres.size());
  // The wake reason counts; only the last five messages do.
  ctx_.wake_reason = "A recurring TASK is due";
  // With no messages left, the wake reason is the sole text that can bring in list_tasks. Its
  // upper-case TASK shows that it is lower-cased like the messages.
  ctx_.messages = json::array{};
  EXPECT_TRUE(has(names_of(run_io(get_tools(ctx_))), "list_tasks"));
  // Cleared because ctx_ is kept between calls and the old reason would still be part of the
  // searched text.
  ctx_.wake_reason.reset();
  // Six messages in all: this one and five times "ok". The window of five begins at the first
  // "ok", so "deploy" and "vercel" are not seen. get_tools is called directly because tools_for
  // would replace the conversation with a single message.
  ctx_.messages = json::array{json::object{{"role", "user"}, {"content", "deploy to vercel"}}};
  for (int i = 0; i < 5; ++i) ctx_.messages.push_back(json::object{{"role", "user"}, {"content", "ok"}});
  EXPECT_FALSE(has(names_of(run_io(get_tools(ctx_))), "vercel_deploy"));
}

// A message that names an existing folder under PROJECTS_DIR turns on the site tools, as does a
// project already set in the context. The folder is made as "ShopFront" and sought as "shopfront",
// so both sides have to be compared in lower case.
TEST_F(CatalogueTest, ProjectFoldersMatchWithoutRegardToCase) {
  const auto projects = config::settings().PROJECTS_DIR;
  std::filesystem::create_directories(projects / "ShopFront");
  std::filesystem::create_directories(projects / ".hidden");
  EXPECT_TRUE(has(tools_for("ouvre shopfront"), "scaffold_website"));
  // The folder exists and the message holds its exact name, yet it does not count, because the
  // name begins with a dot.
  EXPECT_FALSE(has(tools_for("ouvre .hidden"), "scaffold_website"));
  // The id matches no folder and the message has no site keyword, so a project id that is set is
  // enough by itself.
  ctx_.project_id = "anything";
  EXPECT_TRUE(has(tools_for("bonjour"), "open_website"));
}

// Three profiles: an empty list, a list together with exclusions, and exclusions alone.
TEST_F(CatalogueTest, ProfilesFilterTheList) {
  // An empty "tools" list is not the same as a missing one: it allows nothing, so even help mode
  // yields no tools.
  ctx_.profile = AgentProfile{"p", "P", json::object{{"tools", json::array{}}}};
  EXPECT_TRUE(tools_for("help").empty());
  // A profile narrows the choice and does not add to it: grep is allowed, but "bonjour" does not
  // turn on its group, so it stays out. write_file is in both lists and the exclusion wins, which
  // leaves read_file.
  ctx_.profile = AgentProfile{
      "p", "P",
      json::object{{"tools", json::array{"read_file", "write_file", "grep"}},
                   {"excluded_tools", json::array{"write_file"}}}};
  EXPECT_THAT(tools_for("bonjour"), ElementsAreArray({"read_file"}));
  EXPECT_FALSE(profile_allows(ctx_, "write_file"));
  EXPECT_TRUE(profile_allows(ctx_, "read_file"));
  // Without a "tools" list everything but the exclusions passes: 35 plain tools less read_file
  // makes 34.
  ctx_.profile = AgentProfile{"p", "P", json::object{{"excluded_tools", json::array{"read_file"}}}};
  const auto n = tools_for("bonjour");
  EXPECT_EQ(n.size(), 34u);
  EXPECT_EQ(std::count(n.begin(), n.end(), "read_file"), 0);
}

// Each source fails by itself: the terminal check and the MCP source throw, yet the plain tools
// and the app tool still arrive.
TEST_F(CatalogueTest, AFailingSourceRemovesOnlyItsOwnTools) {
  catalogue_sources().has_running_terminal = [](const std::string&) -> bool {
    throw std::runtime_error("terminal manager down");
  };
  // The co_return after the throw is not reached, but it makes the lambda a coroutine. The
  // exception therefore surfaces when the result is awaited and not when the source is called,
  // which is how a real asynchronous source would fail.
  catalogue_sources().mcp_tools = []() -> net::awaitable<std::vector<ToolDefinition>> {
    throw std::runtime_error("server gone");
    co_return std::vector<ToolDefinition>{};
  };
  catalogue_sources().app_tools = []() -> net::awaitable<std::vector<ToolDefinition>> {
    co_return std::vector<ToolDefinition>{ToolDefinition{"app_shop_cart", "cart", json::object{}},
                                          ToolDefinition{"", "nameless", json::object{}}};
  };
  const auto n = tools_for("bonjour");
  // 35 plain tools and app_shop_cart make 36. The definition with an empty name is dropped,
  // otherwise there would be 37.
  EXPECT_EQ(n.size(), 36u);
  EXPECT_EQ(n.back(), "app_shop_cart");
}

// Tells two proxy states apart. The same message is sent twice, and loud_speaking appears after
// is_proxy_active becomes true, while the availability of models alone does not bring it in.
TEST_F(CatalogueTest, TheProxyConditionIsTheEdgeProxysOwnState) {
  catalogue_sources() = saved_;  // the sources as the program has them
  config::settings().ELEVENLABS_API_KEY = "";
  llm::StubCloud cloud;
  cloud.script.is_orbek_proxy_available = [] { return true; };  // models can be reached
  EXPECT_FALSE(has(tools_for("parle-moi"), "loud_speaking"));
  cloud.script.is_proxy_active = [] { return true; };
  EXPECT_TRUE(has(tools_for("parle-moi"), "loud_speaking"));
}

TEST_F(CatalogueHereTest, OnlyToolsThatWorkHereAreOffered) {
  // A plain chat gets the core tools that this build carries, and nothing that would answer
  // "not available".
  EXPECT_THAT(tools_for("bonjour"),
              ElementsAreArray({"execute_terminal", "list_terminals", "read_terminal", "read_file",
                                "read_document", "write_file", "list_directory", "remember_human",
                                "update_memory", "update_soul", "create_task", "pause_agent",
                                "list_recurring_tasks", "delete_recurring_task", "web_search",
                                "web_fetch", "ask_user_input", "take_screenshot", "read_image", "run_smart_script",
                                "read_memory", "search_memory", "search_skills", "save_skill",
                                "list_skills", "activate_learning_mode",
                                "chrome_open_url", "chrome_get_page_content",
                                "chrome_execute_javascript", "chrome_click_element",
                                "chrome_fill_input", "chrome_get_tabs", "chrome_switch_tab",
                                "chrome_close_tab", "create_notification"}));
  // Whatever turns the groups on, every offered tool runs here.
  auto& s = config::settings();
  // Opens the conditions that depend on settings and the proxy, so that the messages below reach
  // as many groups as possible. A group left closed here would escape the check that its tools can
  // run.
  s.HALVO_CLIENT_ID = "halvo-phone-desktop";
  s.LSP_ENABLED = true;
  s.OPENAI_API_KEY = "k";
  s.ELEVENLABS_API_KEY = "k";
  catalogue_sources().proxy_active = [] { return true; };
  for (const char* message : {"help", "edit my website and deploy it", "fix the build error",
                              "send a voice note to my contact", "remind me every day",
                              "make a presentation from this pdf"}) {
    for (const auto& name : tools_for(message)) {
      // A tool can run in two ways: the executor handles it itself, as with batch, or the routes
      // have a handler for it. A tool with neither would be offered to the model and then fail
      // when called.
      EXPECT_TRUE(runs_in_executor(name) || route_handler(name) != nullptr)
          << name << " offered for \"" << message << "\"";
    }
  }
  // A built family is offered as its group says: the code tools with the site keywords, the
  // terminal's extra tools with its own.
  const auto site = tools_for("edit the project");
  for (const char* tool : {"edit_file", "search_files", "grep", "glob_files", "multi_edit_file", "batch"}) {
    EXPECT_TRUE(has(site, tool)) << tool;
  }
  // It belongs to the site group, and CatalogueTest does get it, but it is not among the route
  // names listed in the HandlerMap test. The group is thus filtered tool by tool and not accepted
  // or refused as a whole.
  EXPECT_FALSE(has(site, "scaffold_website"));
  // has_running_terminal is not set in this fixture, so the words of the message alone bring in
  // these tools.
  const auto terminal = tools_for("restart the server");
  for (const char* tool : {"terminal_send", "stop_terminal", "restart_terminal"}) {
    EXPECT_TRUE(has(terminal, tool)) << tool;
  }
}

// Swaps entries of the shared handler map and checks that the offer follows at once, so the choice
// must consult the map on each call and not keep an earlier result.
TEST_F(CatalogueHereTest, RegisteringAHandlerOffersItsTool) {
  auto& map = handler_map_for_tests();
  // A core tool as it is before its family is carried: it answers "not available".
  const std::string absent = "take_screenshot";
  // Collects the available core tools that precede take_screenshot, in core order. It is the 18th
  // core tool, so with the 17 before it available, the final comparison covers the first 18 names.
  std::vector<std::string> core_before;
  for (const auto* d : core_tools()) {
    if (d->name == absent) break;
    if (is_available(d->name)) core_before.push_back(d->name);
  }
  // Must be a copy and not a reference, because the next statement overwrites the entry it is
  // taken from.
  const HandlerEntry saved = map.at(absent);
  map[absent] = unavailable_handlers({absent}).at(absent);
  EXPECT_FALSE(has(tools_for("bonjour"), absent));
  map[absent] = HandlerEntry{[](ToolContext&, const json::object&) -> net::awaitable<std::string> {
    co_return "done";
  }};
  const auto names = tools_for("bonjour");
  // Put back before the checks, since the map is shared and a replaced entry would affect the
  // tests that run later. The names were already collected with the new handler in place.
  map[absent] = saved;
  // It takes its place in the core.
  core_before.push_back(absent);
  EXPECT_THAT(std::vector<std::string>(names.begin(), names.begin() + core_before.size()),
              ElementsAreArray(core_before));
  // A tool of another source is offered, unless a family this build lacks holds its name:
  // the dispatch would answer "not available" before reaching it.
  const HandlerEntry sending = map.at("send_message");
  // "bonjour" does not bring in the built-in send_message, so if the name appeared it could come
  // from the custom source alone. my_tool has no entry in the map and passes, which shows that an
  // entry marked unavailable hides a name and a missing entry does not.
  map["send_message"] = unavailable_handlers({"send_message"}).at("send_message");
  catalogue_sources().custom_tools = []() -> net::awaitable<std::vector<ToolDefinition>> {
    co_return std::vector<ToolDefinition>{ToolDefinition{"send_message", "mine", json::object{}},
                                          ToolDefinition{"my_tool", "mine", json::object{}}};
  };
  const auto with_custom = tools_for("bonjour");
  map["send_message"] = sending;
  EXPECT_FALSE(has(with_custom, "send_message"));
  EXPECT_EQ(with_custom.back(), "my_tool");
}

// Holds definitions, handlers and hidden names in step, in both directions. A new tool needs a
// definition with a handler, or a handler with a place in the hidden list. The route names are
// compared in order and are alphabetical, so a new one goes in at its sorted place, and the map
// size changes with it.
TEST(HandlerMap, EveryOfferedNameResolvesAndEveryUndefinedHandlerIsHidden) {
  const auto& map = handler_map();
  EXPECT_EQ(map.size(), 164u);
  std::set<std::string> defined;
  for (const auto& d : builtin_definitions()) defined.insert(d.name);
  // These two are run by the executor itself, so they are defined without a handler in the map.
  const std::set<std::string> executor_only = {"ask_user_input", "batch"};
  const std::set<std::string> other_systems = {"safari_open_url", "safari_get_page_content",
                                               "safari_execute_javascript", "safari_fill_input",
                                               "safari_get_tabs", "safari_switch_tab",
                                               "safari_close_tab", "office_open_file",
                                               "powerpoint_navigate", "powerpoint_get_info",
                                               "excel_navigate", "word_navigate",
                                               "keynote_control", "numbers_control",
                                               "pages_control"};
  for (const auto& name : defined) {
    // The exceptions are checked strictly: if one of these tools gains a handler, the test fails
    // until its name is taken out of the set above.
    if (executor_only.contains(name) || other_systems.contains(name)) {
      EXPECT_FALSE(map.contains(name)) << name;
    } else {
      EXPECT_TRUE(map.contains(name)) << name << " is offered but has no handler";
    }
  }
  const auto& hidden = hidden_tool_names();
  for (const auto& [name, entry] : map) {
    // A defined tool was already checked in the loop above. What remains are handlers the model is
    // not told about, and those have to be listed as hidden.
    if (defined.contains(name)) continue;
    EXPECT_NE(std::find(hidden.begin(), hidden.end(), name), hidden.end())
        << name << " has a handler but neither a definition nor a place in the hidden list";
  }
  // The routes run only what this build carries.
  EXPECT_THAT(route_tool_names(),
              ElementsAreArray({"activate_learning_mode", "cancel_alarm", "cancel_task",
                                "canvas_add_slide", "canvas_close", "canvas_navigate",
                                "canvas_open", "canvas_preview_document", "canvas_update",
                                "check_vitals", "chrome_click_element", "chrome_close_tab",
                                "chrome_execute_javascript", "chrome_fill_input",
                                "chrome_get_page_content", "chrome_get_tabs", "chrome_open_url",
                                "chrome_switch_tab", "chrome_wait_for_page",
                                "clear_sequence_summary", "complete_task", "contacts_create",
                                "contacts_delete", "contacts_get", "contacts_list",
                                "contacts_search", "contacts_update", "control_sense",
                                "create_agent", "create_notification", "create_task",
                                "create_tool", "delete_custom_tool", "delete_recurring_task",
                                "delete_skill", "download_doc", "edit_file", "execute_terminal",
                                "generate_picture", "get_current_time", "get_sensory_status",
                                "glob_files", "grep", "halvo_account_info",
                                "halvo_docs_add_to_collection", "halvo_docs_create_collection",
                                "halvo_docs_delete", "halvo_docs_delete_collection",
                                "halvo_docs_get", "halvo_docs_get_collection", "halvo_docs_list",
                                "halvo_docs_list_collections", "halvo_docs_read",
                                "halvo_docs_remove_from_collection", "halvo_docs_upload",
                                "halvo_get_credits", "halvo_ping_get_messages",
                                "halvo_ping_get_thread", "halvo_ping_list_channels",
                                "halvo_ping_send_message", "learn_skill", "list_agents",
                                "list_alarms", "list_channels", "list_custom_tools", "list_directory",
                                "list_processes", "list_recurring_tasks", "list_skills",
                                "list_tasks", "list_terminals", "local_music_detect",
                                "local_music_now_playing", "local_music_play_search",
                                "local_music_playback", "local_music_volume", "loud_speaking",
                                "lsp_definition",
                                "lsp_diagnostics", "lsp_hover", "lsp_references",
                                "make_phone_call", "multi_edit_file", "pause_agent", "pick_task", "plan_approval",
                                "read_doc", "read_document", "read_emails", "read_file", "read_image",
                                "read_memory", "read_process_log", "read_terminal",
                                "remember_human", "restart_terminal", "run_smart_script",
                                "save_sequence_summary", "save_skill", "search_files",
                                "search_in_chats", "search_memory", "search_skills", "send_message",
                                "send_voice_note", "set_alarm",
                                "set_favicon_to_skill", "spawn_agent", "stop_process",
                                "stop_terminal", "summarize_conversation", "take_screenshot",
                                "terminal_send", "update_memory", "update_profile", "update_soul",
                                "web_fetch", "web_search", "write_file",
                                "youtube_music_add_to_playlist", "youtube_music_create_playlist",
                                "youtube_music_next", "youtube_music_now_playing",
                                "youtube_music_pause", "youtube_music_play",
                                "youtube_music_playlist_tracks", "youtube_music_playlists",
                                "youtube_music_previous", "youtube_music_queue",
                                "youtube_music_remove_from_playlist", "youtube_music_search",
                                "youtube_music_volume"}));
  // The name has a definition but no map entry in this build, and the lookup answers with a null
  // pointer instead of throwing.
  EXPECT_EQ(route_handler("safari_open_url"), nullptr);  // another system's tool
  EXPECT_NE(route_handler("execute_terminal"), nullptr);
}

}  // namespace
}  // namespace vexo::tools

namespace vexo::tools {
namespace {

// Passes the platform explicitly, so the lists of all three systems can be checked on one machine.
// It builds on the fixture with the real handler map: the Safari and office tools have no entry
// there, and that does not keep them out.
class CatalogueSystemsTest : public CatalogueHereTest {
 protected:
  std::vector<std::string> tools_on(automation::Platform p, const std::string& message) {
    ctx_.messages = json::array{json::object{{"role", "user"}, {"content", message}}};
    return names_of(run_io(get_tools(ctx_, p)));
  }
};

TEST_F(CatalogueSystemsTest, BrowserOfficeAndMusicListsFollowTheSystem) {
  using automation::Platform;
  auto& s = config::settings();
  struct Case {
    Platform p;
    const char* browser;
    bool safari, chrome, office;
  };
  // Linux and Windows get Chrome although the preference says "safari", because the preference
  // counts on macOS alone. There "safari" and "chrome" each pick one browser, and another value
  // such as "playwright" gives both.
  const Case cases[] = {{Platform::linux, "safari", false, true, false},
                        {Platform::windows, "safari", false, true, true},
                        {Platform::macos, "safari", true, false, true},
                        {Platform::macos, "chrome", false, true, true},
                        {Platform::macos, "playwright", true, true, true}};
  for (const auto& c : cases) {
    // Set before each call, because the preference is read from the settings while the list is
    // being chosen.
    s.DEFAULT_BROWSER = c.browser;
    const auto names = tools_on(c.p, "bonjour");
    EXPECT_EQ(has(names, "safari_open_url"), c.safari) << c.browser;
    EXPECT_EQ(has(names, "chrome_open_url"), c.chrome) << c.browser;
    EXPECT_EQ(has(names, "office_open_file"), c.office) << c.browser;
    EXPECT_FALSE(has(names, "safari_wait_for_page"));
    // This tool has a working route in this build, yet it is not offered along with the other
    // Chrome tools.
    EXPECT_FALSE(has(names, "chrome_wait_for_page"));
    EXPECT_FALSE(has(names, "loud_speaking"));
  }
  // The same words give the local player's tools on macOS and not on Linux. youtube_music_play has
  // a route of its own, but these words do not bring it in on macOS.
  EXPECT_TRUE(has(tools_on(Platform::macos, "play some music"), "local_music_playback"));
  EXPECT_FALSE(has(tools_on(Platform::linux, "play some music"), "local_music_playback"));
  EXPECT_FALSE(has(tools_on(Platform::macos, "play some music"), "youtube_music_play"));
}

}  // namespace
}  // namespace vexo::tools
