// The project registry: one `project` row per web project, keyed by its name (the name of its
// application folder), with a JSON document of infrastructure facts in `infra_metadata`:
// `collections` (names of its data collections), `vercel`, `neon` and `github` (one object
// each). Sections that other writers add are kept and ignored here.
//
// Each call opens its own short unit of work on the process-wide engine. Thread: the loop
// (any thread may call them; nothing here is shared).
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexo/database/db_time.h"

namespace vexo::projects {

struct Project {
  std::int64_t id = 0;
  std::string name;
  std::string directory_path;
  std::string description;
  std::string project_type;
  std::string infra_metadata;
  database::DbTime created_at{};
  database::DbTime updated_at{};
};

// The row whose name equals `name` exactly, or nothing.
std::optional<Project> get_project(std::string_view name);

// Creates the row, or updates it: a non-empty argument that differs replaces the stored value
// (an empty one never clears it); a non-empty `collections` list that differs from the
// document's replaces that section. `updated_at` moves only when something changed. The row
// is read, changed and written in one transaction.
Project get_or_create_project(std::string_view name, std::string_view directory_path = {},
                              std::string_view project_type = {},
                              const std::optional<std::vector<std::string>>& collections = std::nullopt,
                              std::string_view description = {});

// Merges `data` into the object `section` of the row's document one level deep (a section that
// is missing or not an object becomes `data`) and moves `updated_at`, in one transaction, so
// that overlapping updates of two sections both stay. Without a row: a warning, nothing made.
void update_project_metadata(std::string_view name, std::string_view section,
                             const boost::json::object& data);

// The row's document, or an empty object when there is no row.
boost::json::object get_project_metadata(std::string_view name);

// The active-project block of the system prompt; empty without a row.
std::string format_project_context(std::string_view name);

// The stored document: an empty object for empty text, text that is not JSON, or JSON that is
// not an object.
boost::json::object _parse_metadata(std::string_view text);

}  // namespace vexo::projects
