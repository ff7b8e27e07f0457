// scaffold_website and open_website: a Next.js site written from the templates, installed and
// run in a background terminal; an existing project reopened with its dev server.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "net/runtime.h"
#include "text/text.h"
#include "vexo/agent/memory_store.h"
#include "vexo/apps/catalogue.h"
#include "vexo/apps/dev_servers.h"
#include "vexo/apps/markers.h"
#include "vexo/apps/ports.h"
#include "vexo/apps/project_folder.h"
#include "vexo/coding/node_manager.h"
#include "vexo/config/settings.h"
#include "vexo/projects/registry.h"
#include "vexo/skills/templates.h"
#include "vexo/terminals/terminals.h"
#include "vexo/tools/child_run.h"
#include "vexo/tools/project_names.h"
#include "vexo/tools/website_tools.h"
#include "vexo/utils/utf8.h"
#include "vexo/website/website.h"

namespace vexo::website {

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr std::size_t kInstallOutputShown = 500;

// A missing or unopenable file and a failed read both give nullopt, so callers can treat the file
// as optional. An empty file still gives an empty string: the check is on the input stream,
// because inserting an empty buffer marks the output stream as failed.
std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// The error_code overload keeps a missing path or a failed lookup from throwing; both count as not
// a folder.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Uses symlink_status, so the link itself is looked at and not its target: a dangling link counts
// as present, and scaffolding under that name is refused.
bool is_present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// The separator goes before every part but the first, so one part comes back unchanged and an
// empty list gives an empty string.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : std::string(sep)) + parts[i];
  return out;
}

// The first 500 characters of a failed install's error output (its standard output when
// that is empty).
std::string install_output(const tools::ChildResult& r) {
  const std::string text = halvo::text::repair_utf8(r.err.empty() ? r.out : r.err);
  return std::string(utils::utf8_prefix(text, kInstallOutputShown));
}

// Terminals and tracked installs are filed under this id; a context without a sequence falls back
// to "default".
std::string sequence_of(const tools::ToolContext& ctx) {
  const std::string id = ctx.sequence_id();
  return id.empty() ? "default" : id;
}

// Makes the project the current one of the calling agent. A call without an agent context changes
// nothing.
void set_project(tools::ToolContext& ctx, const std::string& name) {
  if (AgentContext* agent = ctx.agent()) agent->project_id = name;
}

std::string terminal_line(const terminals::VirtualTerminal& t) {
  return "📟 Dev server running in terminal **" + t.id + "** (name: " + t.name.value_or("") + ")";
}

// The leading newline becomes a blank line once the answer's parts are joined with newlines.
std::string tree_part(const fs::path& folder) {
  return "\n**Project structure:**\n```\n" + _build_project_tree(folder) + "\n```";
}

constexpr std::string_view kEditHint = "Use `edit_file`, `search_files`, `read_file`, `write_file` to modify the project.";

// A running terminal named "{name}-dev", the newest first found in creation order.
terminals::TerminalPtr running_dev_terminal(const std::string& name) {
  for (const auto& t : terminals::get_terminal_manager().get_all_terminals()) {
    // The terminal's name is optional; one without a name never equals the wanted text, so it is
    // passed over.
    if (t->name == name + "-dev" && t->status == "running") return t;
  }
  return nullptr;
}

// Runs the dev script in a background terminal named "{name}-dev", the name running_dev_terminal
// looks for later, so the two must change together. The npm path goes through shell_word because
// the command is one shell line. Callers read detected_urls as soon as this returns.
net::awaitable<terminals::TerminalPtr> start_dev_terminal(const tools::ToolContext& ctx, const std::string& name,
                                                          const fs::path& folder, const std::string& npm) {
  halvo::process::Environment env = co_await apps::dev_server_environment();
  std::string command = apps::shell_word(npm) + " run dev";
  terminals::TerminalPtr t = co_await terminals::get_terminal_manager().create_terminal(
      std::move(command), sequence_of(ctx), folder.string(), name + "-dev", std::move(env));
  // Gives the server time to print its address. Without the pause detected_urls would likely still
  // be empty and the callers would fall back to a guessed address.
  co_await net::sleep_for(site_timings().sleep, site_timings().pause);
  co_return t;
}

// Stores the project's facts as one memory item, keyed by the project name, one fact to a line. A
// failed or throwing write is logged and goes no further, since the site itself is already usable.
// The name is held by reference across the await, so callers must await this while their string
// lives.
net::awaitable<void> remember_project(const std::string& name, std::vector<std::string> lines) {
  std::string failure;
  try {
    const MemoryWrite w = co_await memory_store().add_memory_item(name, join(lines, "\n"), "projects");
    if (!w.stored()) failure = w.status == MemoryWriteStatus::NotConnected ? "not connected" : w.error;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) spdlog::warn("Failed to sync project to worker_memory: {}", failure);
}

// Node.js and npm of the Node.js manager, installing Node.js when none is found; the error
// text after "{prefix} but " otherwise.
struct NodeReady {
  std::optional<std::string> npm;
  std::optional<std::string> node_error;
};
net::awaitable<NodeReady> ready_node() {
  auto& node = coding::get_node_manager();
  NodeReady out;
  if (!co_await node.is_available()) {
    const coding::NodeInfo info = co_await node.ensure_node();
    if (info.status == "error") {
      // Set even when the manager gives no error text, since callers test whether the optional
      // holds a value and not whether the text is empty.
      out.node_error = info.error.value_or("");
      co_return out;
    }
  }
  out.npm = co_await node.get_npm_path();
  co_return out;
}

// Writes the names as a JSON array in ASCII, for instance ["products", "orders"], which the
// template places as it stands into JavaScript source.
std::string collections_json(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += halvo::text::ascii_escaped(halvo::text::json_quote(names[i]));
  }
  return out + "]";
}

// The answer's section on the data layer. The usage example takes the first name, so the list must
// not be empty; the caller checks that.
std::string collections_block(const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  for (const auto& n : names) quoted.push_back("'" + n + "'");
  return "\n📊 **Database layer scaffolded** with collections: [" + join(quoted, ", ") + "].\n" +
         "- API proxy route: `app/api/collections/[...path]/route.js`\n" +
         "- ORM client: `lib/db.js` (calls `/api/collections/` on the same origin)\n" +
         "- React hook: `hooks/useCollection.js`\n" +
         "- Seed data: `data/seed.js` (edit it for initial data)\n" +
         "Usage in a \"use client\" component: `import { useCollection } from '../hooks/useCollection'`\n" +
         "`const { items, loading, create, update, remove } = useCollection('" + names.front() + "')`";
}

// The last deployment's address from the project's local record. A missing file, broken JSON, a
// root that is not an object, and a missing, empty or non-string value all give nullopt, which
// leaves the line out of the memory entry.
std::optional<std::string> deploy_url(const fs::path& folder) {
  auto text = read_text(folder / ".vercel" / "project.json");
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  json::value v = json::parse(*text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto* u = v.as_object().if_contains("lastDeployUrl");
  if (u == nullptr || !u->is_string() || u->as_string().empty()) return std::nullopt;
  return std::string(u->as_string());
}

// Tells the project type from package.json: next is looked for under dependencies and vite under
// devDependencies. Next is asked first, so a project listing both counts as "nextjs". Anything
// else has no type, and the memory entry then has no Type line.
std::optional<std::string> open_type(const fs::path& folder) {
  auto text = read_text(folder / "package.json");
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  json::value v = json::parse(*text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  // Checks that the section exists and is an object before looking inside, so a malformed
  // package.json counts as not listing the package.
  auto lists = [&](std::string_view section, std::string_view dep) {
    const auto* s = v.as_object().if_contains(section);
    return s != nullptr && s->is_object() && s->as_object().contains(dep);
  };
  if (lists("dependencies", "next")) return "nextjs";
  if (lists("devDependencies", "vite")) return "vite";
  return std::nullopt;
}

// The vercel section that an opened project's local deployment record fills.
void backfill_vercel(const std::string& name, const fs::path& folder) {
  auto text = read_text(folder / ".vercel" / "project.json");
  if (!text) return;
  boost::system::error_code ec;
  json::value v = json::parse(*text, ec);
  if (ec || !v.is_object()) return;
  const json::object& o = v.as_object();
  auto text_of = [&](std::string_view key) -> std::string {
    const auto* m = o.if_contains(key);
    return m != nullptr && m->is_string() ? std::string(m->as_string()) : std::string();
  };
  // A record with neither an address nor a project id says nothing about a deployment, so the
  // stored section is left as it is.
  if (text_of("lastDeployUrl").empty() && text_of("projectId").empty()) return;
  json::object section;
  // Copies just these four keys, and of them those with text: other fields of the record stay out,
  // and a missing one does not appear as an empty string.
  for (const char* key : {"projectId", "lastDeployUrl", "lastDeployState", "lastDeployAt"}) {
    if (const std::string value = text_of(key); !value.empty()) section[key] = value;
  }
  projects::update_project_metadata(name, "vercel", section);
}

std::string host_of(std::string_view url) {
  std::string_view rest = url;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest = rest.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/:"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return halvo::text::ascii_lower(rest);
}

}  // namespace

// One process-wide instance, made on first use and returned by reference, so a change made through
// it applies to later calls of both handlers.
SiteTimings& site_timings() {
  static SiteTimings t;
  return t;
}

// Finds a free port among kSitePortTries ports from kSitePortFirst on. The finder's own
// runtime_error is replaced by one naming the range with its last port included: 100 tries from
// 18800 read as 18800-18899.
int site_port() {
  try {
    return apps::_find_available_port(kSitePortFirst, kSitePortTries);
  } catch (const std::runtime_error&) {
    throw std::runtime_error("No available port found in range " + std::to_string(kSitePortFirst) + "-" +
                             std::to_string(kSitePortFirst + kSitePortTries - 1));
  }
}

// The port a project is set to use, read by pattern and not by parsing. The vite config files come
// first, then a "--port N" anywhere in package.json, whichever script it stands in. The first
// match in a file is the one used.
std::optional<int> _extract_project_port(const fs::path& project_dir) {
  static const std::regex vite(R"(port\s*:\s*(\d+))");
  static const std::regex script(R"(--port\s+(\d+))");
  std::smatch m;
  for (const char* file : {"vite.config.js", "vite.config.ts"}) {
    // The match points into the file's text, so the number has to be taken while text is still in
    // scope, inside this block.
    if (auto text = read_text(project_dir / file); text && std::regex_search(*text, m, vite)) {
      // A run of digits too large for an int makes stoi throw; the file then counts as having no
      // port and the search goes on.
      try {
        return std::stoi(m[1].str());
      } catch (const std::exception&) {
      }
    }
  }
  if (auto text = read_text(project_dir / "package.json"); text && std::regex_search(*text, m, script)) {
    try {
      return std::stoi(m[1].str());
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

// Draws the folder as a tree, folders first, down to max_depth levels. max_items limits the
// entries across the whole tree, the root line included; the "more" lines are not counted, so the
// text can be a few lines longer.
std::string _build_project_tree(const fs::path& folder, int max_depth, int max_items) {
  static const std::vector<std::string> skipped = {"dist", "__pycache__", "node_modules", ".git", ".next", ".cache", ".turbo"};
  // A path ending in a slash has an empty filename, so its parent is taken: "/x/site/" is shown as
  // "site/".
  fs::path named = folder.lexically_normal();
  if (named.filename().empty()) named = named.parent_path();
  std::vector<std::string> lines{named.filename().string() + "/"};
  int count = 1;
  // A std::function and not a plain lambda, because the walk calls itself by name. All levels
  // share lines and count through the captured references.
  std::function<void(const fs::path&, const std::string&, int)> walk = [&](const fs::path& dir, const std::string& prefix,
                                                                          int depth) {
    // The root's entries are at depth 1. A folder at the last level is listed, but its content is
    // not read.
    if (depth > max_depth || count >= max_items) return;
    std::vector<std::pair<std::string, bool>> entries;  // name, folder
    std::error_code ec;
    // A folder that cannot be read keeps its own line and simply shows no children.
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // Hides dot files and dot folders, except the two names a developer is likely to edit.
      if (name.starts_with(".") && name != ".env" && name != ".gitignore") continue;
      std::error_code e2;
      // Follows links, so a linked folder is walked like a real one; a link back to a parent ends
      // at the depth limit.
      const bool folder_entry = fs::is_directory(it->path(), e2);
      if (folder_entry) {
        if (std::find(skipped.begin(), skipped.end(), name) != skipped.end()) continue;
      } else if (!fs::is_regular_file(it->path(), e2)) {
        continue;
      }
      entries.emplace_back(name, folder_entry);
    }
    // The iteration order of a directory is unspecified, so sorting keeps the answer stable. Names
    // compare by character code, which puts ".env" before "b.txt".
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      if (a.second != b.second) return a.second;
      return a.first < b.first;
    });
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // Checked before each entry, so the notice counts what is left in this folder alone, not in
      // the folders below. With 100 files and a limit of 80, the root and 79 files are shown and
      // the notice says 21 more.
      if (count >= max_items) {
        lines.push_back(prefix + "... (" + std::to_string(entries.size() - i) + " more)");
        return;
      }
      const bool last = i + 1 == entries.size();
      const auto& [name, is_folder] = entries[i];
      lines.push_back(prefix + (last ? "└── " : "├── ") + name + (is_folder ? "/" : ""));
      ++count;
      // Under the last entry the prefix is blank, since no further sibling needs the vertical bar
      // to run past it.
      if (is_folder) walk(dir / name, prefix + (last ? "    " : "│   "), depth + 1);
    }
  };
  walk(folder, "", 1);
  return join(lines, "\n");
}

// The first remote address in a git config whose host is the GitHub host, returned as written.
// Hosts are compared whole and in lower case, so a longer host that merely begins with the GitHub
// name does not match.
std::optional<std::string> github_remote(std::string_view config_text) {
  const std::string host = halvo::text::ascii_lower(apps::github_host());
  std::istringstream in{std::string(config_text)};
  std::string raw;
  while (std::getline(in, raw)) {
    const std::string line = halvo::text::trimmed(raw);
    // Git indents these lines, hence the trimming. Matching at the start of the line leaves out
    // "pushurl = " entries.
    if (!line.starts_with("url = ")) continue;
    const std::string url = line.substr(line.find("url = ") + 6);
    if (host_of(url) == host) return url;
  }
  return std::nullopt;
}

// Builds a new site in a fixed order: name check, port, files, npm install, dev server, then
// registry and memory. Each early answer after the files are written says where they are and
// leaves the folder in place, so calling again with the same name is refused. The project becomes
// current and is recorded once its terminal has started.
net::awaitable<std::string> handle_scaffold_website(tools::ToolContext& ctx, const json::object& args) {
  const std::string requested = tools::string_arg(args, "project_name", "my-website");
  const std::string name = apps::kebab_name(requested, "my-website");
  // Without a title the name as typed is used, not its folder form: "My Site!!" gives the folder
  // my-site and keeps "My Site!!" as title.
  const std::string title = tools::string_arg(args, "title").empty() ? requested : tools::string_arg(args, "title");
  std::vector<std::string> collections;
  // A value that is not an array is ignored, and so are entries that are not strings or are empty.
  // An empty list means no data layer.
  if (const auto* c = args.if_contains("collections"); c != nullptr && c->is_array()) {
    for (const auto& v : c->as_array()) {
      if (v.is_string() && !v.as_string().empty()) collections.emplace_back(v.as_string());
    }
  }
  const fs::path folder = config::settings().PROJECTS_DIR / name;
  // Must come before any write: the cleanup of a failed write removes the whole folder, and
  // without this check that could be an existing project.
  if (is_present(folder)) co_return "Error: project '" + name + "' already exists at " + folder.string();
  // Taken before anything is written, so when the range is full the exception leaves no folder
  // behind. The same number goes into the templates and into the fallback address below.
  const int port = site_port();

  const skills::Fills fills = {{"project_name", {name}}, {"project_title", {title}}, {"port", {std::to_string(port), true}}};
  // The lambda turns an exception into text and removes the half-written folder, so the name can
  // be used again. It uses this coroutine's locals by reference, which stay alive while the await
  // is pending.
  std::string write_error = co_await net::offload([&] {
    try {
      skills::write_template_files(folder, skills::NEXTJS_FILES, fills);
      return std::string();
    } catch (const std::exception& e) {
      std::error_code ec;
      fs::remove_all(folder, ec);
      return std::string(e.what());
    }
  });
  if (!write_error.empty()) co_return "Error creating project files: " + write_error;
  if (!collections.empty()) {
    const skills::Fills db = {{"project_name", {name}},
                              {"backend_port", {std::to_string(config::settings().BACKEND_PORT), true}},
                              {"collections_json", {collections_json(collections), true}},
                              {"seed_data_content", {skills::seed_data_content(collections), true}}};
    co_await net::offload([&] {
      skills::write_template_files(folder, skills::NEXTJS_DB_FILES, db);
      skills::write_template_files(folder, skills::VERCEL_API_FILES, {});
      return 0;
    });
  }

  const NodeReady node = co_await ready_node();
  if (node.node_error)
    co_return "Project scaffolded at " + folder.string() + " but Node.js is not available: " + *node.node_error;
  if (!node.npm)
    co_return "Project scaffolded at " + folder.string() +
        " but npm is not available. Install Node.js and run `npm install` manually.";

  tools::ChildRun install;
  // Skips the packages' lifecycle scripts, the audit request and the funding notice. The opening
  // of an existing project runs a plain install instead.
  install.spec.argv = {*node.npm, "install", "--ignore-scripts", "--no-audit", "--no-fund"};
  install.spec.env = co_await coding::get_node_manager().get_env();
  install.spec.cwd = folder;
  install.timeout = site_timings().install;
  install.track_as = "website.npm_install";
  install.sequence_id = sequence_of(ctx);
  const tools::ChildResult installed = co_await tools::run_child(std::move(install));
  // Asked before the exit status, so an install ended at its time limit is reported as a timeout
  // and not as a failed exit.
  if (installed.timed_out)
    co_return "Project scaffolded at " + folder.string() + " but npm install timed out (120s).";
  if (installed.status != 0)
    co_return "Project scaffolded at " + folder.string() + " but npm install failed (exit " +
        std::to_string(installed.status) + "):\n" + install_output(installed);

  const terminals::TerminalPtr t = co_await start_dev_terminal(ctx, name, folder, *node.npm);
  const std::string fallback = "http://localhost:" + std::to_string(port);
  // The server prints other addresses too, such as the telemetry page's; the preview takes the
  // first local one. If none has appeared yet, the port written into the project serves.
  const std::string preview = terminals::first_local_url(t->detected_urls).value_or(fallback);
  set_project(ctx, name);

  // The site is already running here, so a registry failure is logged and the answer still goes
  // out.
  try {
    // Stays nullopt without collections, so that no empty collections section is registered.
    std::optional<std::vector<std::string>> listed;
    if (!collections.empty()) listed = collections;
    projects::get_or_create_project(name, folder.string(), "nextjs", listed);
  } catch (const std::exception& e) {
    spdlog::warn("Failed to persist project to DB: {}", e.what());
  }
  std::vector<std::string> memory{"Directory: " + folder.string(), "Type: nextjs", "Dev URL: " + preview};
  if (!collections.empty()) memory.push_back("Collections: " + join(collections, ", "));
  co_await remember_project(name, std::move(memory));

  // The parts are joined by single newlines; one that begins with a newline of its own gets a
  // blank line before it. The URL line lists every detected address, the preview marker just the
  // chosen one.
  std::vector<std::string> parts{"✅ Project **" + name + "** scaffolded at `" + folder.string() + "`",
                                 terminal_line(*t),
                                 "🌐 URL: " + (t->detected_urls.empty() ? fallback : join(t->detected_urls, ", ")),
                                 apps::preview_marker(preview), apps::project_marker(name)};
  if (!collections.empty()) parts.push_back(collections_block(collections));
  parts.push_back("\nNow plan the full site (pages, components, layout, content, colors) then use `write_file` to build all components in `" +
                  folder.string() + "/app/`.");
  parts.push_back("Give the user the clickable link above immediately.");
  parts.push_back(
      "\n⚠️ `app/globals.css` is already configured with Tailwind v4 CSS layers. Do NOT overwrite it from scratch. If you "
      "need custom styles, APPEND them inside `@layer base {}` or `@layer components {}`. NEVER write bare CSS outside a "
      "layer — it breaks all Tailwind utilities (p-*, m-*, mx-auto).");
  co_return join(parts, "\n");
}

// Without a name, lists the projects. With one, it either reports the dev server already running
// or prepares the project: install if needed, start the server, then update registry and memory. A
// folder without package.json is opened as well, with no server and no preview.
net::awaitable<std::string> handle_open_website(tools::ToolContext& ctx, const json::object& args) {
  const fs::path projects_dir = config::settings().PROJECTS_DIR;
  const std::string requested = tools::string_arg(args, "project_name");
  if (requested.empty()) {
    if (!is_dir(projects_dir)) co_return "No projects directory found at " + projects_dir.string();
    std::vector<std::string> names = co_await net::offload([&projects_dir] {
      std::vector<std::string> found;
      std::error_code ec;
      // An error while opening or stepping through the folder ends the loop, and the names found
      // so far are used. Plain files and dot folders are not projects.
      for (fs::directory_iterator it(projects_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string n = it->path().filename().string();
        std::error_code e2;
        if (!n.starts_with(".") && fs::is_directory(it->path(), e2)) found.push_back(n);
      }
      std::sort(found.begin(), found.end());
      return found;
    });
    if (names.empty())
      co_return "No projects found in " + projects_dir.string() + ". Use `scaffold_website` to create one.";
    std::string out = "📁 Available projects in `" + projects_dir.string() + "`:";
    for (const auto& n : names) out += "\n  - " + n;
    co_return out + "\n\nCall `open_website(project_name=\"...\")` to open one.";
  }
  const tools::ResolvedProject resolved = co_await net::offload([&] {
    return tools::resolve_project_name(requested, projects_dir);
  });
  // A name that cannot be resolved comes back as ready answer text, for instance with the list of
  // available projects.
  if (!resolved.error.empty()) co_return resolved.error;
  const std::string name = resolved.name;
  const fs::path folder = resolved.directory.value_or(projects_dir / name);

  // Comes before the Node.js check and the install, so that reopening does not start a second
  // server. The project becomes current, but registry and memory are not written.
  if (const terminals::TerminalPtr running = running_dev_terminal(name)) {
    set_project(ctx, name);
    const std::optional<int> configured = _extract_project_port(folder);
    // The address the server printed, else the configured port, else question marks in place of a
    // port nobody has stated.
    const std::string preview = terminals::first_local_url(running->detected_urls)
                                    .value_or(configured ? "http://localhost:" + std::to_string(*configured)
                                                         : std::string("http://localhost:???"));
    const std::string tree = co_await net::offload([&folder] { return _build_project_tree(folder); });
    co_return "✅ Project **" + name + "** already has a running dev server.\n📟 Terminal: **" + running->id +
        "** (name: " + running->name.value_or("") + ")\n🌐PREVIEW:" + preview + "🌐\n\n**Project structure:**\n```\n" +
        tree + "\n```\n\n" + std::string(kEditHint) + "\n🔗PROJECT:" + name + "🔗";
  }

  const NodeReady node = co_await ready_node();
  if (node.node_error)
    co_return "Project found at " + folder.string() + " but Node.js is not available: " + *node.node_error;
  const bool has_package = fs::exists(folder / "package.json");
  // Guards the uses of *node.npm below, each of which happens just when package.json exists.
  if (has_package && !node.npm) co_return "Project found at " + folder.string() + " but npm is not available.";
  // An existing node_modules is taken as installed; its content is not compared with package.json.
  if (has_package && !is_dir(folder / "node_modules")) {
    tools::ChildRun install;
    install.spec.argv = {*node.npm, "install"};
    install.spec.env = co_await coding::get_node_manager().get_env();
    install.spec.cwd = folder;
    install.timeout = site_timings().install;
    const tools::ChildResult installed = co_await tools::run_child(std::move(install));
    if (installed.timed_out) co_return "Project found but npm install timed out (120s).";
    if (installed.status != 0)
      co_return "Project found but npm install failed (exit " + std::to_string(installed.status) + "):\n" +
          install_output(installed);
  }
  // Needed for the preview address when the terminal has shown no local one: the configured port,
  // else a free one, else 3000, so that port holds a value from here on.
  std::optional<int> port = _extract_project_port(folder);
  if (!port) {
    try {
      port = site_port();
    } catch (const std::exception&) {
      port = 3000;
    }
  }

  std::vector<std::string> parts{"✅ Project **" + name + "** opened at `" + folder.string() + "`"};
  std::optional<std::string> preview;
  if (has_package) {
    terminals::TerminalPtr t;
    std::string failure;
    try {
      t = co_await start_dev_terminal(ctx, name, folder, *node.npm);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // Covers both a thrown error and an empty terminal pointer; the terminal is dereferenced right
    // after.
    if (!t) co_return "Error starting dev server for '" + name + "': " + failure;
    preview = terminals::first_local_url(t->detected_urls).value_or("http://localhost:" + std::to_string(*port));
    parts.push_back(terminal_line(*t));
    parts.push_back(apps::preview_marker(*preview));
  } else {
    parts.push_back("⚠️ No package.json found — no dev server started.");
  }
  parts.push_back(co_await net::offload([&folder] { return tree_part(folder); }));
  parts.push_back("\n" + std::string(kEditHint));
  set_project(ctx, name);
  parts.push_back(apps::project_marker(name));

  try {
    // The project is registered before its vercel section is filled in, so the metadata has a
    // project to belong to. A failure in either step is logged and the opened project is still
    // answered.
    projects::get_or_create_project(name, folder.string());
    backfill_vercel(name, folder);
  } catch (const std::exception& e) {
    spdlog::warn("Failed to backfill project to DB: {}", e.what());
  }
  // The lines keep a fixed order, and each one after the directory is added just when its fact is
  // known.
  std::vector<std::string> memory{"Directory: " + folder.string()};
  if (auto type = open_type(folder)) memory.push_back("Type: " + *type);
  if (preview) memory.push_back("Dev URL: " + *preview);
  if (auto deployed = deploy_url(folder)) memory.push_back("Deploy URL: " + *deployed);
  if (auto config_text = read_text(folder / ".git" / "config")) {
    // A git config can hold any bytes, so its text is made valid UTF-8 before part of it goes into
    // the memory entry.
    if (auto remote = github_remote(halvo::text::repair_utf8(*config_text))) memory.push_back("GitHub: " + *remote);
  }
  co_await remember_project(name, std::move(memory));

  // An optional file in the data folder; without it the answer ends with the project marker.
  if (auto guidelines = read_text(config::settings().DATA_DIR / "DESIGN_GUIDELINES.md")) {
    parts.push_back("\n---\n**DESIGN GUIDELINES — Follow these when editing the site:**\n\n" + *guidelines);
  }
  co_return join(parts, "\n");
}

// The keys are the tool names. The answers above tell the reader to call scaffold_website and
// open_website by these names, so renaming a key means changing those texts too.
tools::HandlerMap website_handlers() {
  tools::HandlerMap map;
  map["scaffold_website"] = tools::HandlerEntry{handle_scaffold_website, true};
  map["open_website"] = tools::HandlerEntry{handle_open_website, true};
  map["manage_project_data"] = tools::HandlerEntry{handle_manage_project_data, true};
  map["git_status"] = tools::HandlerEntry{handle_git_status, true};
  return map;
}

void install_website_tools() { tools::install_website_handlers(website_handlers()); }

}  // namespace vexo::website
