// The tables of vexo.db and the column migrations for databases made by earlier versions.
#pragma once

#include <array>
#include <string_view>

#include "vexo/database/sqlite.h"

namespace vexo::database {

// The 13 tables, in creation order.
inline constexpr std::array<std::string_view, 13> kTableNames = {
    "conversation",   "message",       "appsetting",           "memory",     "skill",
    "project",        "document",      "projectitem",          "useraction", "context_entry",
    "context_source", "context_chunk", "conversation_context",
};

// Creates each missing table together with its indexes, in one transaction; tables that
// exist already are left as they are.
void create_tables(Database& db);

// Adds the columns that earlier versions lacked, in one transaction. A column that exists
// already is skipped silently; any other failure is logged as a warning and the next
// statement runs.
void run_column_migrations(Database& db);

}  // namespace vexo::database
