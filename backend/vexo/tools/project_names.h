// A project named by the model, turned into one existing folder of the projects folder: the
// exact folder, else one equal but for case, else one contained in the name or containing it,
// else the one close match; otherwise an error text listing the candidates for a retry.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vexo::tools {

struct ResolvedProject {
  std::string name;                             // the folder chosen
  std::optional<std::filesystem::path> directory;  // projects folder / name
  std::optional<std::string> corrected_from;    // the name asked, when another was chosen
  std::string error;                            // set alone when nothing was chosen
};

// Reads the listing of `projects_dir` (folders not beginning with "."); writes nothing. A name
// holding "/" or "\" or equal to "." or ".." is never taken as a path: only listed folder
// names can be chosen.
ResolvedProject resolve_project_name(const std::string& project_name,
                                     const std::filesystem::path& projects_dir);

}  // namespace vexo::tools
