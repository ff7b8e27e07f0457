// Creating an application from a project template: its name, its files and the install of
// its packages. The bounds of the install steps are settable for tests.
#pragma once

#include <boost/json/object.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "net/http.h"

namespace vexo::routers::applications {

struct ScaffoldTimeouts {
  std::chrono::milliseconds npm_install{120'000};
  std::chrono::milliseconds shadcn_init{60'000};
  std::chrono::milliseconds uv_sync{120'000};
};
// Thread: the loop.
ScaffoldTimeouts& scaffold_timeouts();

// The requested name in lower case, every run of characters other than a-z and 0-9 one "-",
// "-" trimmed from both ends; "my-project" when nothing is left.
std::string application_name(std::string_view requested);

// POST /create: the CreateProjectResponse, or HttpError 400 (unknown template), 409 (the folder
// exists) or 500 (the scaffold failed; its folder is removed).
net::awaitable<boost::json::object> create_project(std::string template_id, std::string requested);

}  // namespace vexo::routers::applications
