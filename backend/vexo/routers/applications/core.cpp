// The catalogue of applications: listing them with their state, reading one, the project
// templates, creating one from a template, and linking outside folders in and out.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <future>

#include "net/runtime.h"
#include "net/validate.h"
#include "vexo/apps/catalogue.h"
#include "vexo/apps/project_folder.h"
#include "vexo/config/settings.h"
#include "vexo/routers/applications/concerns.h"
#include "vexo/routers/applications/scaffold.h"
#include "vexo/routers/applications/templates.h"
#include "vexo/security/file_utils.h"
#include "vexo/security/sandbox.h"

namespace vexo::routers::applications {

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using net::FieldType;

// The application folders of the listing: directories (links followed) whose names the
// shared skip rule keeps, sorted by name.
std::vector<std::string> listed_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // Opening the folder and stepping through it both report into ec, so a folder that cannot be
  // read gives an empty or shortened list and no exception.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code e2;
    // The check has its own error code, so a dangling link is merely passed over; an error in ec
    // would end the loop.
    if (!security::should_skip(name) && fs::is_directory(it->path(), e2)) names.push_back(name);
  }
  // A folder is read in no particular order. Sorting by name gives applications with equal times a
  // fixed order later on.
  std::sort(names.begin(), names.end());
  return names;
}

// Builds the record of each application on a thread of its own and returns them newest first. It
// blocks until all of them are finished, so the route runs it through offload.
json::array list_applications(const fs::path& dir, const std::vector<apps::TerminalView>& terminals) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return {};
  const std::vector<std::string> names = listed_names(dir);
  std::vector<std::future<json::object>> infos;
  infos.reserve(names.size());
  for (const auto& name : names) {
    // dir and terminals are captured by reference. That holds because a future from std::async
    // waits for its task when destroyed, so no task outlives this call, even if it ends early.
    infos.push_back(std::async(std::launch::async, [&dir, &terminals, name] {
      return apps::application_info(dir / name, name, terminals, dir);
    }));
  }
  std::vector<json::object> built;
  for (auto& f : infos) {
    try {
      // get() rethrows what the task threw, so an application that fails is logged and left out
      // while the others are still listed.
      built.push_back(f.get());
    } catch (const std::exception& e) {
      spdlog::error("Failed to load application: {}", e.what());
    }
  }
  // The times are compared as text, which gives newest first only while their format has a fixed
  // width with the larger units in front. The stable sort keeps equal times in name order.
  std::stable_sort(built.begin(), built.end(), [](const json::object& a, const json::object& b) {
    return a.at("modified").as_string() > b.at("modified").as_string();
  });
  json::array out;
  for (auto& o : built) out.push_back(std::move(o));
  return out;
}

// Links a folder into projects_dir under its own last name, so /work/mysite becomes the link
// mysite. A repeated request for the same folder is answered with already_exists, any other entry
// of that name with 409, and a path that is no usable directory with 400.
json::object link_project(const std::string& requested, const fs::path& projects_dir) {
  fs::path folder;
  std::error_code ec;
  try {
    // The resolved path supplies the link's name, its target and the comparison below. A path that
    // cannot be resolved gets the same answer as one that is no directory.
    folder = security::resolve_path(requested);
  } catch (const fs::filesystem_error&) {
    throw net::HttpError(400, "Not a valid directory: " + requested);
  }
  const std::string name = folder.filename().string();
  // The last part of the path becomes an entry of projects_dir, so it must also pass as a single
  // plain name.
  if (!fs::is_directory(folder, ec) || !apps::is_plain_name(name))
    throw net::HttpError(400, "Not a valid directory: " + requested);
  fs::create_directories(projects_dir);
  const fs::path link = projects_dir / name;
  // symlink_status does not follow the link, so a dangling one counts as a taken name too.
  // canonical then fails for it and the answer is 409.
  if (fs::exists(fs::symlink_status(link, ec))) {
    if (fs::is_symlink(fs::symlink_status(link, ec))) {
      std::error_code e2;
      const fs::path target = fs::canonical(link, e2);
      if (!e2 && target == folder) return json::object{{"name", name}, {"path", folder.string()}, {"status", "already_exists"}};
    }
    throw net::HttpError(409, "A project named '" + name + "' already exists");
  }
  fs::create_directory_symlink(folder, link);
  spdlog::info("Linked project: {} -> {}", name, folder.string());
  return json::object{{"name", name}, {"path", folder.string()}, {"status", "linked"}};
}

}  // namespace

net::Router core_routes() {
  net::Router r;
  r.post("/link", [](net::Request& req) -> net::awaitable<net::Response> {
    const json::object body = net::validate_body(req, {{"path", FieldType::String, true}});
    const std::string path(body.at("path").as_string());
    const fs::path dir = config::settings().PROJECTS_DIR;
    // The file work runs away from this coroutine. Capturing by reference holds, because the
    // coroutine stays suspended, with path and dir in its frame, until the work is done.
    json::object out = co_await net::offload([&] { return link_project(path, dir); });
    co_return net::Response::json(out);
  });
  r.del("/link/{name}", [](net::Request& req) -> net::awaitable<net::Response> {
    const std::string name = req.path_param("name");
    const fs::path link = config::settings().PROJECTS_DIR / name;
    std::error_code ec;
    // A name that is not one entry of the folder never names a link there.
    if (!apps::is_plain_name(name) || !fs::is_symlink(fs::symlink_status(link, ec)))
      throw net::HttpError(400, "Project is not a symlink");
    // remove takes away the link itself and does not follow it, so the target folder and its files
    // stay.
    fs::remove(link);
    spdlog::info("Unlinked project: {}", name);
    co_return net::Response::json(json::object{{"status", "unlinked"}, {"name", name}});
  });
  r.get("/templates", [](net::Request&) -> net::awaitable<net::Response> {
    json::array list;
    for (const auto& t : AVAILABLE_TEMPLATES) {
      list.push_back(json::object{{"id", t.id}, {"name", t.name}, {"description", t.description},
                                  {"icon", t.icon}, {"category", t.category}});
    }
    co_return net::Response::json(json::object{{"templates", std::move(list)}});
  });
  r.post("/create", [](net::Request& req) -> net::awaitable<net::Response> {
    const json::object body = net::validate_body(
        req, {{"template", FieldType::String, true}, {"name", FieldType::String, true}});
    const std::string tmpl(body.at("template").as_string());
    const std::string requested(body.at("name").as_string());
    json::object out = co_await create_project(tmpl, requested);
    co_return net::Response::json(out);
  });
  r.get("/", [](net::Request&) -> net::awaitable<net::Response> {
    // The terminals are read here, before the offload, so the worker threads use this list and do
    // not call terminal_views themselves.
    std::vector<apps::TerminalView> terminals = apps::terminal_views();
    const fs::path dir = config::settings().PROJECTS_DIR;
    json::array list = co_await net::offload([&] {
      return list_applications(dir, terminals);
    });
    co_return net::Response::json(json::object{{"applications", std::move(list)}});
  });
  // A GET of /templates goes to the templates route, so an application folder of that name is
  // listed but cannot be read here.
  r.get("/{name}", [](net::Request& req) -> net::awaitable<net::Response> {
    const std::string name = req.path_param("name");
    // An unknown name is refused here, before any work is offloaded for it.
    const fs::path path = apps::_validate_project(name);
    std::vector<apps::TerminalView> terminals = apps::terminal_views();
    const fs::path dir = config::settings().PROJECTS_DIR;
    json::object info = co_await net::offload([&] {
      return apps::application_info(path, name, terminals, dir);
    });
    co_return net::Response::json(info);
  });
  return r;
}

}  // namespace vexo::routers::applications
