// The account client's stored form: nine rows of the appsetting table, key → value as text.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "vexo/database/db.h"

namespace vexo::llm {

struct StoredTokens {
  std::string access_token;
  std::string refresh_token;
  double token_expires_at = 0;
  std::string user_id;
  std::string username;
  std::string email;
  std::string supabase_access_token;
  std::string supabase_refresh_token;
  double supabase_expires_at = 0;

  bool operator==(const StoredTokens&) const = default;
};

inline constexpr std::array<std::string_view, 9> kTokenRowKeys = {
    "halvo_access_token",
    "halvo_refresh_token",
    "halvo_token_expires_at",
    "halvo_user_id",
    "halvo_username",
    "halvo_email",
    "halvo_supabase_access_token",
    "halvo_supabase_refresh_token",
    "halvo_supabase_expires_at",
};
inline constexpr std::array<std::string_view, 3> kSupabaseTokenRowKeys = {
    "halvo_supabase_access_token", "halvo_supabase_refresh_token", "halvo_supabase_expires_at"};

// An expiry as stored: the shortest plain decimal text that reads back to the same number, always
// with a fraction ("0.0", "1700000000.5").
std::string expiry_text(double value);
// The stored text read back; 0 for text that is not a finite number.
double parse_expiry_text(std::string_view text);

// Missing rows read as empty texts and 0. Throws database::SqliteError.
StoredTokens read_token_rows(database::Engine& engine);
// Inserts or replaces the nine rows in one transaction. Throws database::SqliteError.
void write_token_rows(database::Engine& engine, const StoredTokens& tokens);
// Deletes the rows of these keys in one transaction. Throws database::SqliteError.
void delete_token_rows(database::Engine& engine, std::span<const std::string_view> keys);

}  // namespace vexo::llm
