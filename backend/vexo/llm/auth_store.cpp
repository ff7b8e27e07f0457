/*
 * Stores the account tokens as text rows of the appsetting table and turns expiry numbers into
 * text and back. Reading, writing and deleting each open their own session; the two that change
 * rows commit once, after their loop, so a batch takes effect as a whole. The expiry functions
 * work as a pair: the reader accepts what the writer produces, and 0 stands for an expiry that is
 * missing or unreadable.
 */
#include "vexo/llm/auth_store.h"

#include <charconv>
#include <cmath>
#include <map>

namespace vexo::llm {

std::string expiry_text(double value) {
  // NaN and infinity have no plain decimal form and the reader would turn them into 0 anyway, so
  // they are stored as "0.0".
  if (!std::isfinite(value)) value = 0;
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string text(buf, res.ptr);
  // to_chars writes a whole number without a point: 1700000000 gives "1700000000" and becomes
  // "1700000000.0" here.
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

double parse_expiry_text(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // from_chars takes a leading minus but not a plus, so "+3.5" has to lose its sign first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so "12.5x" would pass as 12.5 without
  // the end check. It also accepts "nan" and "inf", hence the finite check.
  if (res.ec != std::errc() || res.ptr != text.data() + text.size() || !std::isfinite(value)) {
    return 0;
  }
  return value;
}

StoredTokens read_token_rows(database::Engine& engine) {
  auto session = engine.session();
  auto stmt = session.prepare("SELECT value FROM appsetting WHERE key = ?");
  std::map<std::string_view, std::string> rows;
  for (auto key : kTokenRowKeys) {
    stmt.bind(1, key);
    if (stmt.step()) rows[key] = stmt.column_text(0);
    // The statement is reused for the next key and has to be reset before it is bound again.
    stmt.reset();
  }
  StoredTokens t;
  // operator[] yields an empty string for a key that had no row, so missing rows need no branch;
  // an empty expiry text then parses to 0.
  t.access_token = rows["halvo_access_token"];
  t.refresh_token = rows["halvo_refresh_token"];
  t.token_expires_at = parse_expiry_text(rows["halvo_token_expires_at"]);
  t.user_id = rows["halvo_user_id"];
  t.username = rows["halvo_username"];
  t.email = rows["halvo_email"];
  t.supabase_access_token = rows["halvo_supabase_access_token"];
  t.supabase_refresh_token = rows["halvo_supabase_refresh_token"];
  t.supabase_expires_at = parse_expiry_text(rows["halvo_supabase_expires_at"]);
  return t;
}

void write_token_rows(database::Engine& engine, const StoredTokens& t) {
  // The keys repeat those of kTokenRowKeys, which drives reading; a key added to only one of the
  // two lists would be written but not read, or the reverse.
  const std::array<std::pair<std::string_view, std::string>, 9> rows = {{
      {"halvo_access_token", t.access_token},
      {"halvo_refresh_token", t.refresh_token},
      {"halvo_token_expires_at", expiry_text(t.token_expires_at)},
      {"halvo_user_id", t.user_id},
      {"halvo_username", t.username},
      {"halvo_email", t.email},
      {"halvo_supabase_access_token", t.supabase_access_token},
      {"halvo_supabase_refresh_token", t.supabase_refresh_token},
      {"halvo_supabase_expires_at", expiry_text(t.supabase_expires_at)},
  }};
  auto session = engine.session();
  auto stmt = session.prepare(
      "INSERT INTO appsetting (key, value) VALUES (?, ?) "
      "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
  for (const auto& [key, value] : rows) {
    stmt.bind(1, key).bind(2, value);
    stmt.run();
    stmt.reset();
  }
  session.commit();
}

void delete_token_rows(database::Engine& engine, std::span<const std::string_view> keys) {
  auto session = engine.session();
  auto stmt = session.prepare("DELETE FROM appsetting WHERE key = ?");
  // A key without a row deletes nothing and is no error, so the list may name rows that were never
  // stored.
  for (auto key : keys) {
    stmt.bind(1, key);
    stmt.run();
    stmt.reset();
  }
  session.commit();
}

}  // namespace vexo::llm
