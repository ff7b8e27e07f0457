// The routers of the applications API, one per concern, without a prefix: the package router
// (applications_router) puts them under /api/applications in this order: core, dev servers,
// files, git, language server, chat.
#pragma once

#include "net/router.h"

namespace vexo::routers::applications {

net::Router core_routes();
net::Router dev_server_routes();
net::Router file_routes();
net::Router git_routes();
net::Router lsp_routes();
net::Router chat_routes();

// Appends every route of `from` (with its body rule) to `into`, under `into`'s prefix.
void append_routes(net::Router& into, const net::Router& from);

}  // namespace vexo::routers::applications
