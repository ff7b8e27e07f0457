// The full-text index file vexo-fts.db beside the main database: its file and tables.
#pragma once

#include <filesystem>
#include <string_view>

namespace vexo::database {

inline constexpr std::string_view kFtsDatabaseFileName = "vexo-fts.db";

// Opens data_dir/vexo-fts.db, creating the file and its tables (document_fts,
// document_index_meta, document_embeddings) when missing. Throws on failure.
void init_fts_tables(const std::filesystem::path& data_dir);

}  // namespace vexo::database
