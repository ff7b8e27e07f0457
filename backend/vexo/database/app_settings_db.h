// The rows of the appsetting table that hold the user's app settings as JSON text.
#pragma once

#include <boost/json/object.hpp>

#include "vexo/database/db.h"

namespace vexo::database {

// Every row of appsetting, key → its value decoded as JSON, or the raw text when the
// value is not JSON. Rows of other owners (account tokens, ...) come along: the settings
// object ignores keys it does not know.
boost::json::object read_app_setting_rows(Database& db);

// For each key, sets the row's value to the JSON text of the value, inserting the row when
// missing, in one transaction committed at the end.
void save_app_setting_rows(Engine& engine, const boost::json::object& values);

}  // namespace vexo::database
