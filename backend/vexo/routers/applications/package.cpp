/*
 * Builds the one router of the applications API by copying the routes of each concern under the
 * prefix /api/applications.
 */
#include "vexo/routers/applications/concerns.h"
#include "vexo/routers/routers.h"

namespace vexo::routers {

namespace applications {

void append_routes(net::Router& into, const net::Router& from) {
  for (const net::Route& route : from.routes()) {
    into.route(route.method, route.path, route.handler);
    // body() names no route, so it has to follow directly after the route() call it belongs to.
    // Routes without body settings keep the defaults.
    if (route.max_body != 0 || route.body_to_file) into.body(route.max_body, route.body_to_file);
  }
}

}  // namespace applications

net::Router applications_router() {
  net::Router r("/api/applications");
  applications::append_routes(r, applications::core_routes());
  applications::append_routes(r, applications::dev_server_routes());
  applications::append_routes(r, applications::file_routes());
  applications::append_routes(r, applications::git_routes());
  applications::append_routes(r, applications::lsp_routes());
  applications::append_routes(r, applications::chat_routes());
  return r;
}

}  // namespace vexo::routers
