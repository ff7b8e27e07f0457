/*
 * Decides which tool definitions the model is offered for one agent context. The definitions of
 * the built-in families are gathered once into an index, and the named lists hold pointers into
 * it, so the index must stay unchanged after it is built. get_tools starts from the core list,
 * adds lists according to platform, keys, project and words found in the recent messages, and then
 * appends the definitions from the installed sources. What remains is reduced to one definition
 * per name, filtered by the profile and capped. Order matters throughout: an earlier definition
 * wins a name clash, and the cap cuts from the end.
 */
#include "vexo/tools/catalogue.h"

#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>

#include <spdlog/spdlog.h>

#include "vexo/config/settings.h"
#include "vexo/llm/cloud.h"
#include "vexo/tools/dispatch.h"
#include "vexo/tools/families.h"
#include "vexo/tools/integrations.h"
#include "vexo/tools/utf8_text.h"

namespace vexo::tools {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// `by_name` holds positions in `defs` rather than pointers, since the vector may reallocate while
// it is being filled.
struct Index {
  std::vector<ToolDefinition> defs;
  std::map<std::string, std::size_t, std::less<>> by_name;
};

// Built on first use and constant from then on, which is what lets ToolList keep plain pointers to
// its elements. If building throws, the static stays uninitialized and the next call tries again.
const Index& index() {
  static const Index idx = [] {
    Index i;
    using namespace families;
    // The order of the families is the order of builtin_definitions().
    for (const Family& f : {terminal(), file(), file_read(), file_search(), memory(), media(),
                            messaging(), browser(), office_apps(), contacts(), account(),
                            account_docs(), website(), documents(), local_music(), lsp(), web(),
                            learned_skills(), smart_script(), executor_tools()}) {
      if (!f.definitions) continue;
      for (const ToolSpec& spec : *f.definitions) {
        // Without this check the map would keep the first entry while the vector held both, so a
        // duplicate name stops the build instead of going unnoticed.
        if (i.by_name.contains(spec.name)) {
          throw std::logic_error("tool defined twice: " + std::string(spec.name));
        }
        // Must come before the push_back: the current size is the position the definition is about
        // to take, 0 for the first one.
        i.by_name.emplace(std::string(spec.name), i.defs.size());
        i.defs.push_back(make_definition(spec));
      }
    }
    return i;
  }();
  return idx;
}

// Resolves names through definition(), so a name that no family defines throws std::out_of_range
// here. Names are kept in the given order.
ToolList names_to_list(std::initializer_list<std::string_view> names) {
  ToolList out;
  for (auto n : names) out.push_back(&definition(n));
  return out;
}

// All lists are built together on first use, so a single unknown name makes each tool_list() call
// throw, whichever list was asked for. Lists may overlap: "list_tasks" is in SELF_MANAGEMENT_TOOLS
// and in EXTENDED_SELF_MANAGEMENT_TOOLS, and get_tools removes the repeats.
const std::map<std::string, ToolList, std::less<>>& lists() {
  static const std::map<std::string, ToolList, std::less<>> m = {
      {"TERMINAL_TOOLS",
       names_to_list({"execute_terminal", "list_terminals", "read_terminal", "terminal_send",
                      "stop_terminal", "restart_terminal", "read_file", "read_document",
                      "read_image", "write_file", "list_directory"})},
      {"EXTENDED_TERMINAL_TOOLS",
       names_to_list({"terminal_send", "stop_terminal", "restart_terminal", "read_image"})},
      {"SELF_MANAGEMENT_TOOLS",
       names_to_list({"remember_human", "update_memory", "create_task", "list_tasks",
                      "cancel_task", "pick_task", "complete_task", "pause_agent",
                      "get_current_time", "summarize_conversation", "save_sequence_summary",
                      "clear_sequence_summary", "activate_learning_mode", "update_soul",
                      "update_profile"})},
      {"EXTENDED_SELF_MANAGEMENT_TOOLS",
       names_to_list({"list_tasks", "cancel_task", "pick_task", "complete_task",
                      "get_current_time", "summarize_conversation", "save_sequence_summary",
                      "clear_sequence_summary"})},
      {"RECURRING_TASK_TOOLS", names_to_list({"list_recurring_tasks", "delete_recurring_task"})},
      {"CHAT_SEARCH_TOOLS", names_to_list({"search_in_chats"})},
      {"BASIC_TOOLS", names_to_list({"web_search", "web_fetch"})},
      {"BROWSER_TOOLS",
       names_to_list({"safari_open_url", "safari_get_page_content", "safari_execute_javascript",
                      "safari_fill_input", "safari_get_tabs", "safari_switch_tab",
                      "safari_close_tab"})},
      {"CHROME_TOOLS",
       names_to_list({"chrome_open_url", "chrome_get_page_content", "chrome_execute_javascript",
                      "chrome_click_element", "chrome_fill_input", "chrome_get_tabs",
                      "chrome_switch_tab", "chrome_close_tab"})},
      {"CODE_EXPLORATION_TOOLS", names_to_list({"grep", "glob_files", "multi_edit_file", "batch"})},
      {"ASK_USER_INPUT_TOOLS", names_to_list({"ask_user_input"})},
      {"SMART_SCRIPT_TOOLS", names_to_list({"run_smart_script"})},
      {"LEARNED_SKILL_TOOLS",
       names_to_list({"save_skill", "search_skills", "list_skills", "delete_skill",
                      "set_favicon_to_skill"})},
      {"VOICE_TOOLS", names_to_list({"loud_speaking"})},
      {"SENSORY_TOOLS", names_to_list({"control_sense", "get_sensory_status", "check_vitals"})},
      {"CANVAS_TOOLS",
       names_to_list({"canvas_open", "canvas_update", "canvas_add_slide", "canvas_navigate",
                      "canvas_close"})},
      {"CANVAS_PREVIEW_TOOLS", names_to_list({"canvas_preview_document"})},
      {"SCREENSHOT_TOOLS", names_to_list({"take_screenshot"})},
      {"IMAGE_TOOLS", names_to_list({"generate_picture"})},
      {"NOTIFICATION_TOOLS", names_to_list({"create_notification"})},
      {"LOCAL_MUSIC_TOOLS",
       names_to_list({"local_music_detect", "local_music_playback", "local_music_now_playing",
                      "local_music_volume", "local_music_play_search"})},
      {"MESSAGING_TOOLS", names_to_list({"send_message", "list_channels"})},
      {"VOICE_NOTE_TOOLS", names_to_list({"send_voice_note"})},
      {"CONTACTS_TOOLS",
       names_to_list({"contacts_list", "contacts_search", "contacts_get", "contacts_create",
                      "contacts_update", "contacts_delete"})},
      {"HALVO_DOCS_TOOLS",
       names_to_list({"halvo_docs_list", "halvo_docs_get", "halvo_docs_read", "read_doc",
                      "halvo_docs_upload", "halvo_docs_delete", "halvo_docs_list_collections",
                      "halvo_docs_get_collection", "halvo_docs_create_collection",
                      "halvo_docs_add_to_collection", "halvo_docs_remove_from_collection",
                      "halvo_docs_delete_collection"})},
      {"DOWNLOAD_DOC_TOOLS", names_to_list({"download_doc"})},
      {"HALVO_TOOLS",
       names_to_list({"halvo_account_info", "halvo_get_credits", "halvo_ping_list_channels",
                      "halvo_ping_get_messages", "halvo_ping_send_message",
                      "halvo_ping_get_thread"})},
      {"WEBSITE_TOOLS",
       names_to_list({"scaffold_website", "open_website", "edit_file", "search_files",
                      "git_status", "manage_project_data"})},
      {"VERCEL_TOOLS",
       names_to_list({"vercel_deploy", "vercel_list_deployments", "vercel_deployment_status"})},
      {"NEON_TOOLS",
       names_to_list({"neon_list_projects", "neon_create_project", "neon_delete_project",
                      "neon_get_connection_uri", "neon_run_sql"})},
      {"DOCUMENT_TOOLS",
       names_to_list({"create_document", "edit_document", "convert_document", "merge_documents",
                      "create_spreadsheet", "document_info", "read_docx_structure",
                      "list_documents", "edit_spreadsheet", "extract_pdf_tables", "ocr_pdf",
                      "fill_pdf_form", "pdf_operations", "spreadsheet_operations"})},
      {"PRESENTATION_TOOLS",
       names_to_list({"create_presentation", "edit_presentation", "read_presentation",
                      "presentation_info", "read_presentation_style",
                      "presentation_operations"})},
      {"OFFICE_APP_TOOLS",
       names_to_list({"office_open_file", "powerpoint_navigate", "powerpoint_get_info",
                      "excel_navigate", "word_navigate", "keynote_control", "numbers_control",
                      "pages_control"})},
      {"_LSP_TOOLS",
       names_to_list({"lsp_diagnostics", "lsp_hover", "lsp_definition", "lsp_references"})},
  };
  return m;
}

// A plain substring search without word boundaries: "cancel" is also found in "cancelled". It is
// case-sensitive, so the words must be lower case to match the lowered text of keyword_text().
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// A folder of PROJECTS_DIR (hidden ones excepted) whose lower-cased name occurs in the text.
bool names_project_folder(std::string_view text) {
  // With an error code the scan does not throw for file system errors: a missing projects folder
  // leaves the loop without a pass and the answer is false.
  std::error_code ec;
  const fs::path dir = config::settings().PROJECTS_DIR;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.front() == '.') continue;
    // An entry that cannot be examined counts as no folder. The increment that follows sets `ec`
    // afresh, so such an error does not end the scan.
    if (!it->is_directory(ec)) continue;
    // Only the folder name is lowered here, because the caller passes text that is lowered
    // already: a folder "Shop" is found in "open the shop page".
    if (text.find(utf8::lower(name)) != std::string_view::npos) return true;
  }
  return false;
}

// A source that is not installed, or that throws a std::exception, yields an empty list, so one
// failing source does not cost the agent its other tools. `source` is taken by reference and must
// live until the awaited call ends.
template <class F>
boost::asio::awaitable<std::vector<ToolDefinition>> ask_source(const F& source,
                                                               std::string_view what) {
  if (!source) co_return std::vector<ToolDefinition>{};
  try {
    co_return co_await source();
  } catch (const std::exception& e) {
    spdlog::debug("Tool source {} failed: {}", what, e.what());
  }
  co_return std::vector<ToolDefinition>{};
}

}  // namespace

// The reference stays valid for the rest of the program, as the index is not changed after it is
// built. An unknown name is a programming error and throws.
const ToolDefinition& definition(std::string_view name) {
  const Index& i = index();
  auto it = i.by_name.find(name);
  if (it == i.by_name.end()) throw std::out_of_range("no tool definition: " + std::string(name));
  return i.defs[it->second];
}

const std::vector<ToolDefinition>& builtin_definitions() { return index().defs; }

const ToolList& tool_list(std::string_view name) {
  auto it = lists().find(name);
  if (it == lists().end()) throw std::out_of_range("no tool list: " + std::string(name));
  return it->second;
}

// get_tools places these first, so they are the last that the cap could reach. An entry added here
// is considered for each agent, subject to availability and the profile.
const ToolList& core_tools() {
  static const ToolList core = names_to_list(
      {"execute_terminal", "list_terminals", "read_terminal", "read_file", "read_document",
       "write_file", "list_directory", "remember_human", "update_memory", "update_soul",
       "create_task", "pause_agent", "list_recurring_tasks", "delete_recurring_task",
       "web_search", "web_fetch", "ask_user_input", "take_screenshot", "read_image",
       "run_smart_script"});
  return core;
}

// Joins the lists without removing repeats, so "read_image" occurs more than once.
// LEARNED_SKILL_TOOLS and _LSP_TOOLS are not among them; a new list has to be named here to be
// included.
const ToolList& all_tools() {
  static const ToolList all = [] {
    ToolList out;
    for (std::string_view n :
         {"TERMINAL_TOOLS", "SELF_MANAGEMENT_TOOLS", "BASIC_TOOLS", "BROWSER_TOOLS",
          "CHROME_TOOLS", "VOICE_TOOLS", "WEBSITE_TOOLS", "CODE_EXPLORATION_TOOLS",
          "VERCEL_TOOLS", "NEON_TOOLS", "DOCUMENT_TOOLS", "LOCAL_MUSIC_TOOLS", "SENSORY_TOOLS",
          "CANVAS_TOOLS", "CANVAS_PREVIEW_TOOLS", "IMAGE_TOOLS", "SCREENSHOT_TOOLS",
          "NOTIFICATION_TOOLS", "CHAT_SEARCH_TOOLS", "MESSAGING_TOOLS", "VOICE_NOTE_TOOLS",
          "HALVO_TOOLS", "HALVO_DOCS_TOOLS", "DOWNLOAD_DOC_TOOLS", "CONTACTS_TOOLS",
          "EXTENDED_TERMINAL_TOOLS", "EXTENDED_SELF_MANAGEMENT_TOOLS", "RECURRING_TASK_TOOLS",
          "PRESENTATION_TOOLS", "OFFICE_APP_TOOLS", "ASK_USER_INPUT_TOOLS",
          "SMART_SCRIPT_TOOLS"}) {
      const ToolList& l = tool_list(n);
      out.insert(out.end(), l.begin(), l.end());
    }
    return out;
  }();
  return all;
}

// One shared, changeable instance. Only the proxy check is set from the start; the other callbacks
// stay empty until someone installs them, and get_tools treats an empty one as having nothing to
// offer.
CatalogueSources& catalogue_sources() {
  static CatalogueSources s{.proxy_active = [] { return llm::cloud().is_proxy_active(); }};
  return s;
}

// Joins the lowered text of the last five messages and the wake reason. The keyword tests look
// only at this, so a topic stops adding its tools once it has moved out of these messages.
std::string keyword_text(const AgentContext& ctx) {
  std::string text;
  const auto& msgs = ctx.messages;
  // The comparison keeps the unsigned subtraction from wrapping: 8 messages start at index 3,
  // while 4 messages start at 0.
  const std::size_t start = msgs.size() > 5 ? msgs.size() - 5 : 0;
  for (std::size_t i = start; i < msgs.size(); ++i) {
    const auto* m = msgs[i].if_object();
    if (!m) continue;
    const auto* content = m->if_contains("content");
    // Content that is not a plain string is passed over, but the message still counts as one of
    // the five.
    if (!content || !content->is_string()) continue;
    text += utf8::lower(content->as_string());
    // The space keeps the end of one message and the start of the next from forming a keyword
    // together.
    text += ' ';
  }
  if (ctx.wake_reason) text += utf8::lower(*ctx.wake_reason);
  return text;
}

// Expects lowered text. A single hit such as "tools" is enough to switch get_tools from the
// keyword groups to the full offer.
bool is_help_mode(std::string_view text) {
  return contains_any(text, {"help", "aide", "capabilities", "capacit\xC3\xA9s", "tools", "outils",
                             "what can you do", "que sais-tu faire", "que peux-tu faire"});
}

namespace {

// Null for a missing profile, a missing key and a value that is not an array alike; profile_allows
// reads each of these as "no such filter". The pointer refers into the profile of `ctx`.
const json::array* profile_array(const AgentContext& ctx, std::string_view key) {
  if (!ctx.profile) return nullptr;
  const auto* v = ctx.profile->fields.if_contains(key);
  return v ? v->if_array() : nullptr;
}

// The comparison is exact, and elements that are not strings are ignored.
bool array_names(const json::array& a, std::string_view name) {
  for (const auto& v : a) {
    if (const auto* s = v.if_string(); s && *s == name) return true;
  }
  return false;
}

}  // namespace

// An allow list that is present but empty admits nothing, unlike an absent one. The exclusion is
// applied as well, so a name in both arrays is refused.
bool profile_allows(const AgentContext& ctx, std::string_view name) {
  if (const auto* allow = profile_array(ctx, "tools"); allow && !array_names(*allow, name)) {
    return false;
  }
  if (const auto* deny = profile_array(ctx, "excluded_tools"); deny && array_names(*deny, name)) {
    return false;
  }
  return true;
}

namespace {

// A name that this system's own tools hold (defined, handled, or run by the executor).
bool is_builtin_name(const std::string& name) {
  static const std::set<std::string, std::less<>> defined = [] {
    std::set<std::string, std::less<>> names;
    for (const auto& d : builtin_definitions()) names.insert(d.name);
    return names;
  }();
  // The definitions alone are not enough: a name may be handled or run by the executor without
  // having one, and it must be reserved too.
  return defined.contains(name) || handler_map().contains(name) || runs_in_executor(name);
}

}  // namespace

boost::asio::awaitable<std::vector<ToolDefinition>> get_tools(const AgentContext& ctx) {
  co_return co_await get_tools(ctx, automation::current_platform());
}

// `ctx` is held by reference across the awaits below, so the caller must keep it alive until the
// result is there. The numbered steps depend on their order, because both the removal of repeats
// and the cap favour what was added earlier.
boost::asio::awaitable<std::vector<ToolDefinition>> get_tools(const AgentContext& ctx,
                                                              automation::Platform platform) {
  // Comes first because step 13 only reads the cache of integration tools.
  refresh_integration_tools_if_stale();
  const auto& s = config::settings();
  const CatalogueSources& src = catalogue_sources();
  const std::string text = keyword_text(ctx);
  const bool help = is_help_mode(text);
  // Stays false when no check is installed or the check throws; the voice, Vercel and Neon tools
  // then need a key of their own.
  bool proxy = false;
  try {
    proxy = src.proxy_active && src.proxy_active();
  } catch (const std::exception& e) {
    spdlog::debug("Proxy check failed: {}", e.what());
  }
  const bool voice_key = !s.ELEVENLABS_API_KEY.empty() || proxy;
  const bool vercel_key = !s.VERCEL_TOKEN.empty() || proxy;
  const bool neon_key = !s.NEON_API_KEY.empty() || proxy;
  // Unlike the three above, the image tools are not opened by the proxy; only an OpenAI key
  // counts.
  const bool openai_key = !s.OPENAI_API_KEY.empty();
  const bool client_id = !s.HALVO_CLIENT_ID.empty();
  const bool has_project = ctx.project_id && !ctx.project_id->empty();
  const bool task = ctx.is_task_execution;
  const auto kw = [&](std::initializer_list<std::string_view> words) {
    return contains_any(text, words);
  };

  // Collects pointers into the index, so nothing is copied before the availability check. Lists
  // may repeat a tool here; step 10 sorts that out.
  std::vector<const ToolDefinition*> picked;
  const auto add = [&](std::string_view list) {
    const ToolList& l = tool_list(list);
    picked.insert(picked.end(), l.begin(), l.end());
  };
  const auto add_one = [&](std::string_view name) { picked.push_back(&definition(name)); };

  // 1. The core, memory, skills and learning mode.
  picked = core_tools();
  // Added without any condition, so an agent can look up memory and skills even when no keyword
  // points to them.
  for (auto n : {"read_memory", "search_memory", "search_skills", "save_skill", "list_skills",
                 "activate_learning_mode"}) {
    add_one(n);
  }
  // 2. The browser: on macOS by the browser preference, Chrome over DevTools elsewhere.
  const bool macos = platform == automation::Platform::macos;
  if (macos) {
    // A preference other than "chrome" or "safari" passes both tests and adds both lists.
    const std::string browser = s.resolve_browser();
    if (browser != "chrome") add("BROWSER_TOOLS");
    if (browser != "safari") add("CHROME_TOOLS");
  } else {
    add("CHROME_TOOLS");
  }
  // 3.
  add("NOTIFICATION_TOOLS");
  if (platform != automation::Platform::linux) add("OFFICE_APP_TOOLS");
  // Stands before the help branch, so even in help mode the music tools need macOS and one of
  // these words.
  if (macos && kw({"music", "musique", "spotify", "song", "chanson", "playlist", "album",
                   "artist", "artiste"})) {
    add("LOCAL_MUSIC_TOOLS");
  }

  // Help mode replaces the keyword groups: it adds each list they could add, without looking at
  // words, the project or running terminals. Conditions on keys and the client id still apply.
  if (help) {
    // 4. Everything the machine and the account allow.
    add("EXTENDED_TERMINAL_TOOLS");
    add("SENSORY_TOOLS");
    add("SCREENSHOT_TOOLS");
    add("EXTENDED_SELF_MANAGEMENT_TOOLS");
    add("RECURRING_TASK_TOOLS");
    if (voice_key) add("VOICE_TOOLS");
    add("WEBSITE_TOOLS");
    add("CODE_EXPLORATION_TOOLS");
    if (vercel_key) add("VERCEL_TOOLS");
    if (neon_key) add("NEON_TOOLS");
    add("DOCUMENT_TOOLS");
    add("PRESENTATION_TOOLS");
    add("CANVAS_TOOLS");
    add("CANVAS_PREVIEW_TOOLS");
    if (openai_key) add("IMAGE_TOOLS");
    add("CHAT_SEARCH_TOOLS");
    add("MESSAGING_TOOLS");
    if (voice_key) add("VOICE_NOTE_TOOLS");
    if (client_id) {
      add("HALVO_TOOLS");
      add("HALVO_DOCS_TOOLS");
      add("DOWNLOAD_DOC_TOOLS");
      add("CONTACTS_TOOLS");
    }
    add("LEARNED_SKILL_TOOLS");
  } else {
    // 5. The keyword groups.
    bool running_terminal = false;
    // A failed lookup counts as no running terminal; the keywords can still bring in the tools.
    try {
      running_terminal = src.has_running_terminal && src.has_running_terminal(ctx.sequence_id);
    } catch (const std::exception& e) {
      spdlog::debug("Terminal lookup failed: {}", e.what());
    }
    // A running terminal is enough by itself, so the agent can write to it or stop it even when
    // the recent messages do not mention it.
    if (running_terminal || kw({"terminal", "serveur", "server", "process", "npm", "python",
                                "ngrok", "stop", "restart"})) {
      add("EXTENDED_TERMINAL_TOOLS");
    }
    // Some literals are split because a hex escape takes in all hex digits that follow: in "\xA9"
    // "cran" the "c" would otherwise become part of the escape.
    if (kw({"cam\xC3\xA9ra", "camera", "micro", "audio", "\xC3\xA9" "cran", "screen", "sense",
            "sens", "voir", "entendre", "vitals", "sant\xC3\xA9"})) {
      add("SENSORY_TOOLS");
      add("SCREENSHOT_TOOLS");
    }
    if (kw({"alarm", "alarme", "rappel", "reminder", "annuler", "cancel", "list", "task",
            "t\xC3\xA2" "che", "tache", "recurring", "r\xC3\xA9" "current", "recurrent",
            "r\xC3\xA9p\xC3\xA9ter", "repeter", "routine", "chaque", "every", "schedule", "cron",
            "toutes les", "tous les", "p\xC3\xA9riodique", "periodique"})) {
      add("EXTENDED_SELF_MANAGEMENT_TOOLS");
      add("RECURRING_TASK_TOOLS");
    }
    // A task execution gets these without a keyword, as long as a key or the proxy is there.
    if (voice_key && (task || kw({"parle", "parler", "voix", "voice", "speak", "dit", "dire",
                                  "prononce", "loud", "loud_speaking", "annonce", "announce",
                                  "audio", "tts"}))) {
      add("VOICE_TOOLS");
    }
    // Kept in a variable because the Vercel group uses it too. The folder scan stands last, so the
    // disk is read only when neither a project nor a keyword has decided already.
    const bool website =
        has_project ||
        kw({"website", "site", "webapp", "web app", "landing page", "portfolio", "react",
            "tailwind", "scaffold", "build a website", "frontend", "html", "page web", "edit",
            "modify", "change", "update", "redesign", "refactor", "open_website", "open website",
            "existing site", "existing project", "my site", "my website", "the site",
            "the website", "project"}) ||
        names_project_folder(text);
    if (website) {
      add("WEBSITE_TOOLS");
      add("CODE_EXPLORATION_TOOLS");
    }
    // `website` widens this group: with a token, "redesign my portfolio" adds the Vercel tools
    // although nothing is said about deploying.
    if (vercel_key &&
        (has_project || kw({"vercel", "deploy", "deployment", "hosting", "publish"}) || website)) {
      add("VERCEL_TOOLS");
    }
    // Does not follow `website`: without a project, a database word is needed.
    if (neon_key && (has_project || kw({"neon", "database", "postgres", "sql", "db"}))) {
      add("NEON_TOOLS");
    }
    if (kw({"document", "docx", "word", "pdf", "create document", "edit document",
            "write document", "modifier le document", "\xC3\xA9" "diter un document", "convert",
            "letter", "report", "contract", "cv", "resume", "memo", "r\xC3\xA9" "diger",
            "cr\xC3\xA9" "er un document", "convertir", "rapport", "contrat", "lettre",
            "spreadsheet", "xlsx", "excel", "merge", "fusionner", "combiner", "tableur",
            "facture", "devis", "invoice", "proposal", "extract table", "table extraction",
            "extraire tableau", "remplir formulaire", "ocr", "scan", "scanned", "form",
            "fill form", "fillable", "split pdf", "rotate", "encrypt", "decrypt", "watermark",
            "formulaire", "prot\xC3\xA9ger", "filigrane"})) {
      add("DOCUMENT_TOOLS");
    }
    if (kw({"presentation", "pptx", "powerpoint", "slides", "keynote", "diapo", "diaporama",
            "slide", "pr\xC3\xA9sentation"})) {
      add("PRESENTATION_TOOLS");
    }
    if (client_id && kw({"halvo", "account", "credits", "credit", "organization", "subscription",
                         "billing", "plan", "mon compte", "routine", "task log", "ping",
                         "channel", "message", "thread"})) {
      add("HALVO_TOOLS");
    }
    // "document" is also a keyword of DOCUMENT_TOOLS, so with a client id that word brings in both
    // groups.
    if (client_id && kw({"docs", "document", "collection", "fichier", "dossier", "upload doc",
                         "my files", "mes fichiers", "mes documents", "list documents",
                         "read document", "read_doc", "doc_id", "halvo doc", "download",
                         "t\xC3\xA9l\xC3\xA9" "charge", "save document"})) {
      add("HALVO_DOCS_TOOLS");
      add("DOWNLOAD_DOC_TOOLS");
    }
    if (client_id && kw({"contact", "contacts", "crm", "annuaire", "carnet", "personne",
                         "entreprise", "coordonn\xC3\xA9" "es", "coordonnees"})) {
      add("CONTACTS_TOOLS");
    }
    // Shares words such as "slides" with the presentation group; a text with one of them gets both
    // sets.
    if (kw({"canvas", "presentation", "slides", "slide", "pr\xC3\xA9sentation", "visual", "chart",
            "graphique", "display", "afficher", "show me", "montre", "dashboard", "diagram",
            "preview", "aper\xC3\xA7u"})) {
      add("CANVAS_TOOLS");
      add("CANVAS_PREVIEW_TOOLS");
    }
    if (openai_key && (task || kw({"generate", "image", "picture", "photo", "draw", "illustrate",
                                   "dessine", "g\xC3\xA9n\xC3\xA8re une image", "dall-e",
                                   "dalle"}))) {
      add("IMAGE_TOOLS");
    }
    if (kw({"search chat", "find in conversation", "cherche dans les chats", "we discussed",
            "on a parl\xC3\xA9 de", "search history", "cherche dans", "in our chats",
            "dans nos conversations", "did we talk"})) {
      add("CHAT_SEARCH_TOOLS");
    }
    // Searching, saving and listing skills were added in step 1, so what this group really
    // contributes is "delete_skill" and "set_favicon_to_skill".
    if (kw({"skill", "comp\xC3\xA9tence", "competence", "learned", "appris", "list skill",
            "delete skill", "mes skills", "my skills"})) {
      add("LEARNED_SKILL_TOOLS");
    }
    if (kw({"send", "envoie", "message", "telegram", "sms", "email", "discord", "texte",
            "notify"})) {
      add("MESSAGING_TOOLS");
    }
    // A text with "voice note" also contains "voice", so it gets VOICE_TOOLS as well.
    if (voice_key && (task || kw({"voice note", "audio message", "note vocale", "vocal",
                                  "voice message", "envoie un vocal"}))) {
      add("VOICE_NOTE_TOOLS");
    }
  }

  // Only what does real work here is offered: a built-in definition whose family this build
  // does not carry would answer "not available" to every call.
  std::vector<ToolDefinition> out;
  // The extra room is only a guess at the sourced tools; more of them just cause a reallocation.
  out.reserve(picked.size() + 16);
  const auto add_builtin = [&](const ToolDefinition* d) {
    // Copies the definition, since the index is shared by all calls and must not be moved from.
    if (is_available(d->name, platform)) out.push_back(*d);
  };
  for (const auto* d : picked) add_builtin(d);
  // 6.–8. Custom, server and application tools.
  const auto add_sourced = [&](std::vector<ToolDefinition> defs) {
    for (auto& d : defs) {
      if (reachable(d.name)) out.push_back(std::move(d));
    }
  };
  // The sources are awaited one after another, so their order is fixed: if two of them offer the
  // same name, custom comes before mcp and mcp before app, and a built-in tool picked above comes
  // before all three.
  add_sourced(co_await ask_source(src.custom_tools, "custom"));
  add_sourced(co_await ask_source(src.mcp_tools, "mcp"));
  add_sourced(co_await ask_source(src.app_tools, "app"));
  // 9. Language servers.
  if (s.LSP_ENABLED &&
      (help || kw({"diagnostic", "error", "lint", "type check", "hover", "definition",
                   "reference", "lsp", "language server", "code", "debug", "fix", "bug",
                   "compile", "build"}))) {
    // Appended after the sourced tools, which makes these the first to go when the cap applies.
    for (const auto* d : tool_list("_LSP_TOOLS")) add_builtin(d);
  }
  // 10. The first definition of a name stays.
  std::vector<ToolDefinition> unique;
  unique.reserve(out.size());
  std::set<std::string, std::less<>> seen;
  for (auto& d : out) {
    // insert() reports false for a name already present. "read_image" from the core stays, and its
    // copy from EXTENDED_TERMINAL_TOOLS is dropped. The name is copied into the set before the
    // definition is moved.
    if (d.name.empty() || !seen.insert(d.name).second) continue;
    unique.push_back(std::move(d));
  }
  // 11. The profile's filters.
  std::erase_if(unique, [&](const ToolDefinition& d) { return !profile_allows(ctx, d.name); });
  // 12. The cap.
  if (unique.size() > kMaxOfferedTools) {
    spdlog::warn("Tool list capped: {} tools, {} dropped", unique.size(),
                 unique.size() - kMaxOfferedTools);
    // Cuts the tail, so the picks of the early steps survive. It runs after the profile's filters,
    // so refused tools take up no places.
    unique.resize(kMaxOfferedTools);
  } else {
    spdlog::debug("Tools offered: {}", unique.size());
  }
  // 13. The organisation's integration tools, while the cap leaves room; never under the name
  // of a tool of this system.
  for (const auto& d : cached_integration_tools()) {
    // A list that was just capped is full, so no integration tool is added to it.
    if (unique.size() >= kMaxOfferedTools) break;
    // The name is refused even if the built-in tool is not offered this time, since a call is
    // known only by its name: an integration tool called "grep" stays out when no keyword chose
    // the code tools. `seen` also stops names from the sources and repeats within the cache.
    if (is_builtin_name(d.name) || !seen.insert(d.name).second ||
        !profile_allows(ctx, d.name)) {
      continue;
    }
    // Copied rather than moved, because the cache serves later calls too.
    unique.push_back(d);
  }
  co_return unique;
}

}  // namespace vexo::tools
