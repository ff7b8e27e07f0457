// The records of the workspace file browser (`/explore`): what its answers carry, field by
// field in the order they are written, and the request bodies it takes.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "net/validate.h"

namespace vexo::schemas {

// An application folder of the projects root.
struct ProjectInfo {
  std::string name;
  std::string path;  // the folder's name
  std::string project_type;
  std::string framework;
  std::uint64_t file_count = 0;
  std::uint64_t size = 0;
  std::string modified;  // ISO 8601, UTC, "Z"
};

// One entry of a root's listing.
struct FileEntry {
  std::string name;
  std::string path;  // relative to the root folder, "/"-separated
  bool is_dir = false;
  std::uint64_t size = 0;  // bytes of a file, 0 for anything else
  std::string modified;
  std::string extension;  // lower case with its dot; empty when none
  std::string mime_type;  // "inode/directory" for a folder; empty when unknown
};

struct Breadcrumb {
  std::string label;
  std::string path;
};

// One entry of the folder picker.
struct BrowseFsEntry {
  std::string name;
  std::string path;  // absolute
  bool is_dir = false;
};

inline boost::json::object to_json(const ProjectInfo& p) {
  return {{"name", p.name},
          {"path", p.path},
          {"project_type", p.project_type},
          {"framework", p.framework},
          {"file_count", p.file_count},
          {"size", p.size},
          {"modified", p.modified}};
}

inline boost::json::object to_json(const FileEntry& e) {
  return {{"name", e.name},         {"path", e.path},         {"is_dir", e.is_dir},
          {"size", e.size},         {"modified", e.modified}, {"extension", e.extension},
          {"mime_type", e.mime_type}};
}

inline boost::json::object to_json(const Breadcrumb& b) {
  return {{"label", b.label}, {"path", b.path}};
}

inline boost::json::object to_json(const BrowseFsEntry& e) {
  return {{"name", e.name}, {"path", e.path}, {"is_dir", e.is_dir}};
}

template <class T>
boost::json::array to_json_array(const std::vector<T>& items) {
  boost::json::array out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

// ExploreRootsResponse: `projects`, `documents`, `slides`.
inline boost::json::object roots_response(const std::vector<ProjectInfo>& projects,
                                          const std::vector<FileEntry>& documents,
                                          const std::vector<FileEntry>& slides) {
  return {{"projects", to_json_array(projects)},
          {"documents", to_json_array(documents)},
          {"slides", to_json_array(slides)}};
}

// BrowseResponse.
inline boost::json::object browse_response(const std::string& root, const std::string& path,
                                           const std::vector<Breadcrumb>& breadcrumbs,
                                           const std::vector<FileEntry>& entries) {
  return {{"root", root},
          {"path", path},
          {"breadcrumbs", to_json_array(breadcrumbs)},
          {"entries", to_json_array(entries)}};
}

// FilePreviewResponse.
struct FilePreview {
  std::string path;  // as requested
  std::string name;
  std::string content;
  std::uint64_t size = 0;  // bytes on disk
  std::string mime_type;
};

inline boost::json::object to_json(const FilePreview& p) {
  return {{"path", p.path},
          {"name", p.name},
          {"content", p.content},
          {"size", p.size},
          {"mime_type", p.mime_type}};
}

// BrowseFsResponse.
inline boost::json::object browse_fs_response(const std::string& path,
                                              const std::vector<Breadcrumb>& breadcrumbs,
                                              const std::vector<BrowseFsEntry>& entries) {
  return {{"path", path},
          {"breadcrumbs", to_json_array(breadcrumbs)},
          {"entries", to_json_array(entries)}};
}

// Request bodies: every field a required text.
inline net::Schema text_fields(std::initializer_list<const char*> names) {
  net::Schema schema;
  for (const char* n : names) schema.push_back({n, net::FieldType::String, true});
  return schema;
}
// CreateFolderRequest; its answer CreateFolderResponse is {"path"}.
inline net::Schema create_folder_request() { return text_fields({"parent_path", "name"}); }
// DeleteRequest; DeleteResponse is {"success"}.
inline net::Schema delete_request() { return text_fields({"root", "path"}); }
// RenameRequest; RenameResponse is {"new_path"}.
inline net::Schema rename_request() { return text_fields({"root", "path", "new_name"}); }
// MoveRequest; MoveResponse is {"new_path"}.
inline net::Schema move_request() { return text_fields({"root", "path", "dest_dir"}); }
// CreateFolderInRootRequest (`parent_path` may be left out: the root folder);
// CreateFolderInRootResponse is {"path"}.
inline net::Schema create_folder_in_root_request() {
  return {{"root", net::FieldType::String, true},
          {"parent_path", net::FieldType::String, false, "", false},
          {"name", net::FieldType::String, true}};
}

}  // namespace vexo::schemas
