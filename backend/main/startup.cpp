// The critical start-up path, before serving.
#include "main/lifespan.h"

#include <fstream>

#include <spdlog/spdlog.h>

#include "vexo/config/env_file.h"
#include "vexo/config/settings.h"
#include "vexo/database/settings_db.h"

namespace vexo {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

// ---- Errors ----

std::string startup_error_text(const std::exception& e, const std::vector<std::string>& steps) {
  // A failure in init_db gives "<type>: <message>", an empty line, and then the steps in the order
  // they began, ending with "  init_db".
  std::string text = exception_type_name(e) + ": " + e.what() + "\n\n";
  text += "Trace (critical start-up steps; the last one failed):\n";
  for (const auto& s : steps) text += "  " + s + "\n";
  return text;
}

namespace {

// The env files that the settings read, for the start-up configuration line. The settings
// object does not record them; this follows its rule: the override file when one is named,
// else the program folder's .env.electron and .env.local.
std::string env_files_read(const config::Settings& s) {
  std::vector<fs::path> files;
  auto override_file = s.getenv("HALVO_PHONE_ENV_FILE");
  // An empty first variable counts as unset and passes the choice to the second. A named override
  // that is not a regular file yields "none"; the two default files are not looked at then.
  if (!override_file || override_file->empty()) override_file = s.getenv("HALVOKESSA_ENV_FILE");
  std::error_code ec;
  if (override_file && !override_file->empty()) {
    if (fs::is_regular_file(*override_file, ec)) files.emplace_back(*override_file);
  } else {
    for (const char* name : {".env.electron", ".env.local"}) {
      const fs::path p = s.PROJECT_ROOT / name;
      if (fs::is_regular_file(p, ec)) files.push_back(p);
    }
  }
  if (files.empty()) return "none";
  std::string out;
  for (const auto& f : files) {
    if (!out.empty()) out += ", ";
    out += f.string();
  }
  return out;
}

// Lets the configuration line tell whether a setting is present without writing its value to the
// log.
const char* set_or_empty(const std::string& v) { return v.empty() ? "empty" : "set"; }

}  // namespace

// ---- Critical path ----

void startup_critical() {
  // Order matters throughout: the configuration is logged first, so it is on record even when a
  // later step throws; PATH is extended next; then come the folders and the database, whose
  // failure ends the start; and the tokens are read last, from the prepared database.
  auto& s = config::settings();
  spdlog::info("Starting Zarel v{}", kVersion);
  spdlog::info(
      "Config: HALVO_PHONE_DEV_MODE={}, HALVO_BACKEND_URL={}, HALVO_PHONE_PROXY_URL={}, "
      "HALVO_SUPABASE_URL={}, OPENAI_API_KEY={}, env_file={}",
      s.HALVO_PHONE_DEV_MODE ? "true" : "false", s.HALVO_BACKEND_URL,
      set_or_empty(s.HALVO_PHONE_PROXY_URL), set_or_empty(s.HALVO_SUPABASE_URL),
      set_or_empty(s.OPENAI_API_KEY), env_files_read(s));
  if (!s.HALVO_PHONE_DEV_MODE && !s.OPENAI_API_KEY.empty()) {
    spdlog::warn(
        "OPENAI_API_KEY present in prod env — IGNORED for privacy. Vision and embedding calls "
        "route through the Orbek openai-proxy.");
  }
  enrich_path();

  // Each name is added before its step runs, so when something throws, the last entry is the step
  // that failed.
  std::vector<std::string> steps;
  try {
    steps.emplace_back("ensure_data_directories");
    s.ensure_data_directories();
    steps.emplace_back("remove startup_error.txt");
    std::error_code ignored;
    // Removes the report of an earlier failed start, so that a report found later belongs to this
    // one. Usually there is no such file, and failing to remove it is no reason to stop.
    fs::remove(s.DATA_DIR / kStartupErrorFileName, ignored);
    if (const int stale = config::remove_stale_env_copies(s.env_file_path()); stale > 0)
      spdlog::info("Removed {} stale temporary copies of the env file", stale);
    steps.emplace_back("quick_check");
    // A damaged database is reported, not written to: no migration or table creation runs on
    // it, and the health answer says what the check found.
    const auto damage = database::quick_check(s.DATA_DIR / database::kDatabaseFileName);
    // Called on both outcomes, so the recorded state always matches the check of this start.
    database::set_startup_check_failure(damage.value_or(""));
    if (damage) {
      spdlog::error("Database quick check failed: {}; the file is left as it is", *damage);
    } else {
      // Migration comes before table creation, and the settings are loaded last because they are
      // read from the database. A damaged file skips all three but does not throw, so start-up
      // goes on.
      steps.emplace_back("run_migration");
      database::run_migration();
      steps.emplace_back("init_db");
      database::init_db();
      steps.emplace_back("load_app_settings_from_db");
      database::load_app_settings_from_db();
    }
    steps.emplace_back("create DOCUMENTS_DIR and PROJECTS_DIR");
    fs::create_directories(s.DOCUMENTS_DIR);
    fs::create_directories(s.PROJECTS_DIR);
  } catch (const std::exception& e) {
    std::error_code ignored;
    // The folder itself may be what could not be created, so it is tried again before the report
    // is written. The error-code overload and the non-throwing stream keep a second failure from
    // replacing the original exception.
    fs::create_directories(s.DATA_DIR, ignored);
    {
      std::ofstream out(s.DATA_DIR / kStartupErrorFileName, std::ios::binary | std::ios::trunc);
      out << startup_error_text(e, steps);
    }
    spdlog::critical("Startup failed during DB/migration init: {}: {}", exception_type_name(e),
                     e.what());
    // Passes the original exception on to the caller, so the code below never runs after a failed
    // start.
    throw;
  }

  auto& link = llm::cloud();
  if (link.is_configured()) {
    // Unlike the steps above, unreadable tokens are not fatal: the server starts, and the failure
    // is only a warning in the log.
    try {
      link.load_tokens_from_db();
    } catch (const std::exception& e) {
      spdlog::warn("Could not load Halvo auth tokens: {}", e.what());
    }
  }
  spdlog::info("Core init done — serving requests, deferring remaining init");
}

}  // namespace vexo
