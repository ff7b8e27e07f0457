// The database layer on the process-wide settings: the engine on DATA_DIR/vexo.db and the
// operations of start-up, reset and import that read their paths from the settings.
#pragma once

#include "vexo/config/settings.h"
#include "vexo/database/db.h"
#include "vexo/database/migration_v2.h"

namespace vexo::database {

// The process-wide engine on settings().DATA_DIR, created on first use.
// Thread: any thread; sessions are per thread, the engine locks its pool of connections.
Engine& engine();
// One session for a request; closed (and rolled back if not committed) when it goes.
Session get_session();
// init_db on the process-wide engine.
void init_db();
// run_migration on the process-wide engine and the settings' folders.
void run_migration();

// The settings' folders as the v2 migration moves and indexes them.
MigrationLayout migration_layout(const config::Settings& settings);

// Applies the app-settings rows of the database to `settings` by the rules of each key
// (rows of other keys are ignored); nothing when there are no rows.
void load_app_settings_from_db(Engine& engine, config::Settings& settings);
void load_app_settings_from_db();
// Writes the 32 exported app settings as JSON rows, in one commit.
void save_app_settings_to_db(Engine& engine, const config::Settings& settings);
void save_app_settings_to_db();

}  // namespace vexo::database
