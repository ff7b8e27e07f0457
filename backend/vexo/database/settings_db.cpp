/*
 * Runs the database operations on the process-wide settings: the overloads without parameters pass
 * the shared engine and config::settings() to those that take them explicitly. Loading reads the
 * rows through a session and applies them to the settings; saving exports the settings and writes
 * them as rows.
 */
#include "vexo/database/settings_db.h"

#include <memory>
#include <mutex>

#include "vexo/database/app_settings_db.h"

namespace vexo::database {

Engine& engine() {
  static std::once_flag once;
  static std::unique_ptr<Engine> instance;
  // DATA_DIR is read once, so changing it later does not move the engine. If the constructor
  // throws, the flag stays unset and the next call tries again.
  std::call_once(once, [] { instance = std::make_unique<Engine>(config::settings().DATA_DIR); });
  return *instance;
}

Session get_session() { return engine().session(); }

void init_db() { init_db(engine()); }

void run_migration() { run_migration(engine(), migration_layout(config::settings())); }

MigrationLayout migration_layout(const config::Settings& s) {
  return {
      .data_dir = s.DATA_DIR,
      .soul_dir = s.SOUL_DIR,
      .memories_dir = s.MEMORIES_DIR,
      .skills_dir = s.SKILLS_DIR,
      .audio_dir = s.AUDIO_DIR,
      .audio_segments_dir = s.AUDIO_SEGMENTS_DIR,
      .camera_frames_dir = s.CAMERA_FRAMES_DIR,
      .terminal_logs_dir = s.TERMINAL_LOGS_DIR,
      .projects_dir = s.PROJECTS_DIR,
      .documents_dir = s.DOCUMENTS_DIR,
  };
}

void load_app_settings_from_db(Engine& engine, config::Settings& settings) {
  boost::json::object rows;
  {
    // The block closes the session before the settings are changed, so no connection is held
    // meanwhile.
    Session session = engine.session();
    rows = read_app_setting_rows(session.database());
  }
  if (rows.empty()) return;
  settings.apply_app_settings(rows);
}

void load_app_settings_from_db() { load_app_settings_from_db(engine(), config::settings()); }

void save_app_settings_to_db(Engine& engine, const config::Settings& settings) {
  save_app_setting_rows(engine, settings.export_app_settings());
}

void save_app_settings_to_db() { save_app_settings_to_db(engine(), config::settings()); }

}  // namespace vexo::database
