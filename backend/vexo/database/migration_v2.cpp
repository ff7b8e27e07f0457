/*
 * Brings a data folder of the old layout into the new one, once. run_migration looks for a marker
 * file and for traces of the old layout, then imports conversations and settings from JSON into
 * the database, moves the old folders' contents to their new places and records the files found
 * there. The inserts skip rows that exist and the moves skip targets that are taken, so steps
 * already done are passed over when a run is repeated. The marker is written last, so a run ended
 * by an exception before it is tried again on the next call.
 */
#include "vexo/database/migration_v2.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cctype>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace vexo::database {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Each name is both the stem of a file in the memories folder and the key of its row: "my_human"
// stands for my_human.md. Files with other names get no row.
constexpr std::array<std::string_view, 5> kMemoryCategories = {"my_human", "contacts", "computer",
                                                               "projects", "deep_memory"};
// Names of the subfolders of the skills folder that are searched; the name is stored as the
// skill's tier.
constexpr std::array<std::string_view, 3> kSkillTiers = {"basic", "standard", "advanced"};

// A conversation file that cannot be imported; the migration goes on with the next one.
struct BadConversationFile : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Looks at the link itself, so a dangling symbolic link counts as present and its place is not
// taken by a move.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// False for a symbolic link to a folder, so such a link is moved as one item and never walked
// into.
bool is_real_directory(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

// `p` relative to `root` when it lies below it (whole components), else `p` itself, so
// that `root / result` is always `p`.
fs::path relative_to(const fs::path& p, const fs::path& root) {
  const fs::path norm = p.lexically_normal();
  const fs::path base = root.lexically_normal();
  auto it = norm.begin();
  for (auto b = base.begin(); b != base.end(); ++b) {
    // A root written as "/data/" ends in an empty component that has no partner in the path, so it
    // must not be compared.
    if (b->empty() && std::next(b) == base.end()) break;  // a trailing separator
    if (it == norm.end() || *it != *b) return norm;
    ++it;
  }
  fs::path rel;
  for (; it != norm.end(); ++it) rel /= *it;
  return rel;
}

std::vector<fs::directory_entry> sorted_entries(const fs::path& dir) {
  // The listing is complete before the caller sees it, so callers can move entries away while
  // looping. Sorting by name makes the order repeatable, which a directory iterator does not
  // promise.
  std::vector<fs::directory_entry> entries{fs::directory_iterator(dir), fs::directory_iterator()};
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  return entries;
}

// rename, or copy and delete when the two paths lie on different file systems.
void move_path(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // On POSIX a rename replaces an existing file without asking, so the caller must have checked
  // that the target is free.
  fs::rename(from, to, ec);
  if (!ec) return;
  if (ec != std::errc::cross_device_link) throw fs::filesystem_error("move failed", from, to, ec);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  // Reached only when the copy did not throw, so a failed copy leaves the source whole.
  fs::remove_all(from);
}

// Turns "deep_memory" into "Deep Memory": an underscore becomes a space, and the letter after a
// space is raised.
std::string title_of(std::string_view category) {
  std::string title;
  bool word_start = true;
  for (char c : category) {
    if (c == '_') c = ' ';
    // toupper and tolower are undefined for negative values, which a plain char may hold.
    const auto u = static_cast<unsigned char>(c);
    title += static_cast<char>(word_start ? std::toupper(u) : std::tolower(u));
    word_start = c == ' ';
  }
  return title;
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw BadConversationFile("cannot read the file");
  std::ostringstream text;
  // An empty file gets through here as empty text and is refused later by the JSON parser.
  text << in.rdbuf();
  if (in.bad()) throw BadConversationFile("cannot read the file");
  return std::move(text).str();
}

// Text fields: absent or null gives nullopt; text gives the text; anything else is refused.
std::optional<std::string> optional_text(const json::object& obj, std::string_view key) {
  const auto* v = obj.if_contains(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw BadConversationFile("'" + std::string(key) + "' is not a text");
  return std::string(v->get_string());
}

std::string required_text(const json::object& obj, std::string_view key) {
  // Only an absent or null field is refused; an empty text passes.
  auto value = optional_text(obj, key);
  if (!value) throw BadConversationFile("missing '" + std::string(key) + "'");
  return *value;
}

// An ISO 8601 time; absent (or null) means now.
DbTime time_field(const json::object& obj, std::string_view key, DbTime now) {
  const auto text = optional_text(obj, key);
  if (!text) return now;
  // A time that is present but unreadable refuses the file instead of quietly becoming now.
  if (auto time = parse_iso8601(*text)) return *time;
  throw BadConversationFile("'" + std::string(key) + "' is not an ISO 8601 time: " + *text);
}

// Imports one conversation file; rows added before a failure stay in the session.
void import_conversation(Session& session, const fs::path& file) {
  const std::string text = read_file(file);
  boost::system::error_code ec;
  json::value doc = json::parse(text, ec);
  if (ec) throw BadConversationFile("not valid JSON: " + ec.message());
  if (!doc.is_object()) throw BadConversationFile("not a JSON object");
  const json::object& conv = doc.get_object();
  // Taken once, so the conversation and all its messages without a time of their own share the
  // same moment.
  const DbTime now = utc_now();

  // The conversation's own fields are all checked before the first insert, so a fault in one of
  // them leaves no row. A bad message further on leaves the conversation and the messages before
  // it.
  const std::string id = required_text(conv, "id");
  const std::string title = optional_text(conv, "title").value_or("");
  const DbTime created_at = time_field(conv, "created_at", now);
  const DbTime updated_at = time_field(conv, "updated_at", now);
  const auto summary = optional_text(conv, "summary");
  const auto project_id = optional_text(conv, "project_id");
  // Points into doc, which must stay alive and unchanged until the loop below is done.
  const json::array* messages = nullptr;
  if (const auto* m = conv.if_contains("messages"); m && !m->is_null()) {
    messages = m->if_array();
    if (!messages) throw BadConversationFile("'messages' is not a list");
  }

  // The id is bound once and used twice, for the value and for the check. A conversation already
  // present keeps its row, yet its messages are still tried one by one.
  auto insert_conversation = session.prepare(
      "INSERT INTO conversation (id, title, created_at, updated_at, summary, project_id) "
      "SELECT ?1, ?2, ?3, ?4, ?5, ?6 "
      "WHERE NOT EXISTS (SELECT 1 FROM conversation WHERE id = ?1)");
  insert_conversation.bind(1, id)
      .bind(2, title)
      .bind(3, created_at)
      .bind(4, updated_at)
      .bind(5, summary)
      .bind(6, project_id);
  insert_conversation.run();
  if (!messages) return;

  auto insert_message = session.prepare(
      "INSERT INTO message (id, conversation_id, role, content, timestamp) "
      "SELECT ?1, ?2, ?3, ?4, ?5 WHERE NOT EXISTS (SELECT 1 FROM message WHERE id = ?1)");
  for (const json::value& item : *messages) {
    const json::object* msg = item.if_object();
    if (!msg) throw BadConversationFile("a message is not a JSON object");
    insert_message.bind(1, required_text(*msg, "id"))
        .bind(2, id)
        .bind(3, required_text(*msg, "role"))
        .bind(4, optional_text(*msg, "content").value_or(""))
        .bind(5, time_field(*msg, "timestamp", now));
    insert_message.run();
    // The statement must be reset before it can take the next message's values.
    insert_message.reset();
  }
}

void migrate_conversations(Engine& engine, const fs::path& folder) {
  if (!fs::is_directory(folder)) return;
  std::vector<fs::path> files;
  for (const auto& entry : sorted_entries(folder)) {
    if (entry.path().extension() == ".json" && entry.is_regular_file()) files.push_back(entry);
  }
  // Without files no session is opened.
  if (files.empty()) return;
  Session session = engine.session();
  int migrated = 0;
  for (const auto& file : files) {
    // Only a file's own faults are caught here. A database error leaves the function before the
    // commit and ends the migration.
    try {
      import_conversation(session, file);
      // Counts files read to the end, including those whose rows were already present.
      ++migrated;
    } catch (const BadConversationFile& e) {
      spdlog::warn("Failed to migrate conversation {}: {}", file.filename().string(), e.what());
    }
  }
  // One commit for all files; it also keeps the rows that a refused file had added before its
  // fault.
  session.commit();
  if (migrated) spdlog::info("  Migrated {} conversations", migrated);
}

void migrate_app_settings(Engine& engine, const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return;
  std::ostringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  json::value doc = json::parse(std::move(text).str(), ec);
  // An unreadable file or one that is not a JSON object is left alone.
  if (ec || !doc.is_object()) return;
  const json::object& values = doc.get_object();
  Session session = engine.session();
  // A key already in the table keeps its value; the old file does not overwrite it.
  auto insert = session.prepare(
      "INSERT INTO appsetting (key, value) SELECT ?1, ?2 "
      "WHERE NOT EXISTS (SELECT 1 FROM appsetting WHERE key = ?1)");
  for (const auto& [key, value] : values) {
    // The value is stored as JSON text, so the text dark keeps its quotes as "dark", and true is
    // stored as true.
    insert.bind(1, std::string_view(key)).bind(2, json::serialize(value));
    insert.run();
    insert.reset();
  }
  session.commit();
  if (!values.empty()) spdlog::info("  Migrated {} app settings", values.size());
}

// Must run after the folders have been moved, since it lists the new places. Paths below the data
// folder are stored relative to it, and the four kinds of row are committed together at the end.
void index_existing_files(Engine& engine, const MigrationLayout& layout) {
  const fs::path& data = layout.data_dir;
  Session session = engine.session();

  auto memory = session.prepare(
      "INSERT INTO memory (category, file_path, title, updated_at) SELECT ?1, ?2, ?3, ?4 "
      "WHERE NOT EXISTS (SELECT 1 FROM memory WHERE category = ?1)");
  for (std::string_view category : kMemoryCategories) {
    const fs::path file = layout.memories_dir / (std::string(category) + ".md");
    if (!fs::exists(file)) continue;
    memory.bind(1, category)
        .bind(2, relative_to(file, data).string())
        .bind(3, title_of(category))
        .bind(4, from_file_time(fs::last_write_time(file)));
    memory.run();
    memory.reset();
  }

  // Matched by path and not by name, so two tiers may each hold a skill of the same name.
  auto skill = session.prepare(
      "INSERT INTO skill (name, tier, file_path, description, updated_at) "
      "SELECT ?1, ?2, ?3, '', ?4 WHERE NOT EXISTS (SELECT 1 FROM skill WHERE file_path = ?3)");
  for (std::string_view tier : kSkillTiers) {
    const fs::path tier_dir = layout.skills_dir / tier;
    if (!fs::is_directory(tier_dir)) continue;
    for (const auto& entry : sorted_entries(tier_dir)) {
      if (entry.path().extension() != ".md" || entry.is_directory()) continue;
      // For basic/plan.md the name is "plan" and the tier "basic".
      skill.bind(1, entry.path().stem().string())
          .bind(2, tier)
          .bind(3, relative_to(entry.path(), data).string())
          .bind(4, utc_now());
      skill.run();
      skill.reset();
    }
  }

  if (fs::is_directory(layout.projects_dir)) {
    // Each direct subfolder is one project, matched by its name; loose files beside them are
    // passed over.
    auto project = session.prepare(
        "INSERT INTO project (name, directory_path, description, project_type, infra_metadata, "
        "created_at, updated_at) SELECT ?1, ?2, '', '', '', ?3, ?3 "
        "WHERE NOT EXISTS (SELECT 1 FROM project WHERE name = ?1)");
    for (const auto& entry : sorted_entries(layout.projects_dir)) {
      if (entry.path().filename() == ".gitkeep" || !entry.is_directory()) continue;
      project.bind(1, entry.path().filename().string())
          .bind(2, relative_to(entry.path(), data).string())
          .bind(3, utc_now());
      project.run();
      project.reset();
    }
  }

  if (fs::is_directory(layout.documents_dir)) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(layout.documents_dir)) {
      if (entry.is_directory() || entry.path().filename() == ".gitkeep") continue;
      files.push_back(entry.path());
    }
    // The recursive walk has no fixed order; sorting makes the rows go in the same order each
    // time.
    std::sort(files.begin(), files.end());
    auto document = session.prepare(
        "INSERT INTO document (name, file_path, doc_type, created_at) SELECT ?1, ?2, ?3, ?4 "
        "WHERE NOT EXISTS (SELECT 1 FROM document WHERE file_path = ?2)");
    for (const auto& file : files) {
      // Takes the last extension without its dot and with its case kept: "a.tar.gz" gives "gz",
      // "B.PDF" gives "PDF", and a name without an extension gives an empty type.
      std::string doc_type = file.extension().string();
      if (!doc_type.empty()) doc_type.erase(0, 1);
      document.bind(1, file.filename().string())
          .bind(2, relative_to(file, data).string())
          .bind(3, doc_type)
          .bind(4, utc_now());
      document.run();
      document.reset();
    }
  }

  session.commit();
}

void write_marker(const fs::path& marker) {
  std::ofstream out(marker, std::ios::binary | std::ios::trunc);
  out << to_iso8601(utc_now());
  // Closing flushes the buffer, so a write that fails only then, as on a full disk, is still seen
  // by the check that follows.
  out.close();
  if (!out) throw std::runtime_error("could not write " + marker.string());
}

}  // namespace

// All targets lie below data_dir, which is why relative_to can store them in short form, such as
// content/skills/basic/plan.md.
MigrationLayout MigrationLayout::under(const fs::path& data_dir) {
  return {
      .data_dir = data_dir,
      .soul_dir = data_dir / "content/soul",
      .memories_dir = data_dir / "content/memories",
      .skills_dir = data_dir / "content/skills",
      .audio_dir = data_dir / "media/audio",
      .audio_segments_dir = data_dir / "media/audio_segments",
      .camera_frames_dir = data_dir / "media/camera_frames",
      .terminal_logs_dir = data_dir / "logs/terminal",
      .projects_dir = data_dir / "workspace/applications",
      .documents_dir = data_dir / "workspace/documents",
  };
}

// What already stands in the new folder wins, and the item in its way stays in the old one; the
// old folder itself is not deleted. The result counts moves, not files: a folder of three files
// counts 1 when its place is free and up to 3 when it is merged.
int move_folder_contents(const fs::path& old_dir, const fs::path& new_dir) {
  // A missing folder or a symbolic link in its place means nothing to move.
  if (!is_real_directory(old_dir)) return 0;
  fs::create_directories(new_dir);
  int moved = 0;
  for (const auto& entry : sorted_entries(old_dir)) {
    const fs::path name = entry.path().filename();
    if (name == ".gitkeep") continue;
    const fs::path target = new_dir / name;
    if (!is_real_directory(entry.path())) {
      // Covers plain files and links alike; a taken place leaves the entry where it is.
      if (!exists_no_follow(target)) {
        move_path(entry.path(), target);
        ++moved;
      }
      continue;
    }
    // With its place free, the folder moves whole, along with any empty subfolders.
    if (!exists_no_follow(target)) {
      move_path(entry.path(), target);
      ++moved;
      continue;
    }
    if (!is_real_directory(target)) continue;  // a file holds the folder's place
    // Merge: each file whose place is free moves on its own.
    std::vector<fs::path> files;
    // The walk ends before the first move, because changing a tree during its iteration gives
    // unspecified results. Only non-folders are gathered, so empty subfolders are not carried over
    // in a merge.
    for (const auto& item : fs::recursive_directory_iterator(entry.path())) {
      if (!is_real_directory(item.path())) files.push_back(item.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      // The path below the old folder is kept: audio/x/y.wav becomes x/y.wav under the new folder.
      const fs::path dest = new_dir / file.lexically_relative(old_dir);
      if (exists_no_follow(dest)) continue;
      std::error_code ec;
      // The error is not read because the next check covers it: without a real folder there, the
      // file stays behind.
      fs::create_directories(dest.parent_path(), ec);
      if (!is_real_directory(dest.parent_path())) continue;  // a file is in the way
      move_path(file, dest);
      ++moved;
    }
  }
  return moved;
}

void run_migration(Engine& engine, const MigrationLayout& layout) {
  const fs::path& data = layout.data_dir;
  if (fs::exists(data / kMigrationMarkerFileName)) return;
  // Any one of these four is enough to start. Old folders such as skills or audio do not count by
  // themselves, though they are moved once the migration runs.
  const bool old_layout = fs::is_directory(data / "conversations") ||
                          fs::is_directory(data / "soul") || fs::is_directory(data / "memories") ||
                          fs::exists(data / "app_settings.json");
  if (!old_layout) return;

  spdlog::info("Old data structure detected — starting migration to v2...");
  // Comes before the imports, whose statements need their tables to exist.
  init_db(engine);
  migrate_conversations(engine, data / "conversations");
  migrate_app_settings(engine, data / "app_settings.json");

  const std::pair<const char*, const fs::path*> moves[] = {
      {"soul", &layout.soul_dir},
      {"memories", &layout.memories_dir},
      {"skills", &layout.skills_dir},
      {"audio", &layout.audio_dir},
      {"audio_segments", &layout.audio_segments_dir},
      {"camera_frames", &layout.camera_frames_dir},
      {"terminal_logs", &layout.terminal_logs_dir},
  };
  for (const auto& [old_name, new_dir] : moves) {
    const fs::path old_dir = data / old_name;
    // When the layout keeps a folder where it was, there is nothing to move.
    if (old_dir.lexically_normal() == new_dir->lexically_normal()) continue;
    const int moved = move_folder_contents(old_dir, *new_dir);
    if (moved) {
      spdlog::info("  Moved {} items: {} → {}", moved, old_name,
                   relative_to(*new_dir, data).string());
    }
  }

  index_existing_files(engine, layout);
  write_marker(data / kMigrationMarkerFileName);
  spdlog::info("Migration to v2 complete!");
}

}  // namespace vexo::database
