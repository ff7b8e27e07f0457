// Shared by the index tests: the process-wide settings on a folder of this test program, an
// empty index and progress record, and files written below the workspace and documents folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/temp_dir.h"
#include "vexo/config/settings.h"
#include "vexo/database/fts.h"
#include "vexo/database/sqlite.h"
#include "vexo/search/indexer.h"
#include "vexo/search/indexer_state.h"

namespace vexo::search::test_support {

namespace fs = std::filesystem;

inline const fs::path& process_base() {
  static const halvo::testing::TempDir base("vexo-search");
  return base.path();
}

// Settings with `extra` on the test folder; the index emptied; the folders made anew.
inline config::Settings& fresh_index(config::EnvMap extra = {}) {
  config::EnvMap env{{"HALVO_PHONE_DATA_PATH", (process_base() / "data").string()},
                     {"HALVO_PHONE_ENV_FILE", (process_base() / "user.env").string()},
                     {"HOME", (process_base() / "home").string()}};
  for (auto& [k, v] : extra) env[k] = v;
  auto& s = config::install_settings(config::Settings::build(env, process_base() / "program"));
  std::error_code ec;
  fs::remove_all(s.WORKSPACE_DIR, ec);
  s.ensure_data_directories();
  database::init_fts_tables(s.DATA_DIR);
  {
    std::lock_guard lock(database::fts::db_write_lock());
    database::fts::writer().exec(
        "DELETE FROM document_fts; DELETE FROM document_index_meta; "
        "DELETE FROM document_embeddings");
  }
  indexer_state().reset();
  indexer_timings() = IndexerTimings{};
  return s;
}

inline fs::path put(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  halvo::testing::write_file(file, text);
  return file;
}

}  // namespace vexo::search::test_support
