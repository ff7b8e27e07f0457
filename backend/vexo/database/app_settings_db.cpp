/*
 * Carries settings between the appsetting table and a JSON object, one row per key. Saving
 * serializes each value, so a string is stored with its quotes, and reading parses it back.
 */
#include "vexo/database/app_settings_db.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace vexo::database {

boost::json::object read_app_setting_rows(Database& db) {
  boost::json::object values;
  auto stmt = db.prepare("SELECT key, value FROM appsetting");
  while (stmt.step()) {
    const std::string key = stmt.column_text(0);
    const std::string raw = stmt.column_text(1);
    boost::system::error_code ec;
    boost::json::value decoded = boost::json::parse(raw, ec);
    // Text that does not parse is kept as a string: a bare dark stays "dark", while 12 becomes a
    // number.
    values[key] = ec ? boost::json::value(raw) : std::move(decoded);
  }
  return values;
}

void save_app_setting_rows(Engine& engine, const boost::json::object& values) {
  Session session = engine.session();
  auto stmt = session.prepare(
      "INSERT INTO appsetting (key, value) VALUES (?, ?) "
      "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
  for (const auto& [key, value] : values) {
    stmt.bind(1, std::string_view(key)).bind(2, boost::json::serialize(value));
    stmt.run();
    // SQLite refuses new bindings on a stepped statement until it is reset.
    stmt.reset();
  }
  session.commit();
}

}  // namespace vexo::database
