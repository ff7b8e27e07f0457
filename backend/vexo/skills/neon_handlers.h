// Hosted Postgres databases on Neon: the five tools that list, create and delete projects, give a
// project's connection address and run SQL on a database, and the provisioning of a site's own
// database that the Vercel deployment calls. The console API takes a bearer token (the user's
// NEON_API_KEY, else the edge proxy's); the SQL endpoint of a database host takes the user and
// password of its connection address. Thread: the loop.
#pragma once

#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "net/http.h"
#include "vexo/tools/registry.h"

namespace vexo::skills {

// The console API's base address: NEON_API_URL (environment or env file), by default
// "https://console.neon.tech/api/v2", without a trailing slash.
std::string neon_api();

// Authorization "Bearer <token>" and Content-Type application/json.
net::Headers _neon_headers(const std::string& token);

// NEON_API_KEY, or the edge proxy's token for "neon". Throws std::runtime_error: without a key
// and without the proxy the three-line "NEON_API_KEY is not set." text; else what
// llm::resolve_service_token throws.
net::awaitable<std::string> _resolve_neon_token();

// The connection address of a project creation's answer: its first `connection_uris` entry,
// else built from the first role, endpoint host and database; nothing without a host or user.
std::optional<std::string> _connection_uri_of(const boost::json::object& created);

// Creates the Neon project "vexo-<project_name>" in the service's default region, records
// {projectName, region} in the `neon` section of the registry row `project_name`, and returns
// its connection address. Throws std::runtime_error ("Neon API error: <status> — <body>",
// "Neon project created but could not extract connection string") or net::ClientError.
net::awaitable<std::string> _provision_neon_db(std::string project_name, std::string token);

net::awaitable<std::string> handle_neon_list_projects(tools::ToolContext& ctx, const boost::json::object& args);
net::awaitable<std::string> handle_neon_create_project(tools::ToolContext& ctx, const boost::json::object& args);
net::awaitable<std::string> handle_neon_delete_project(tools::ToolContext& ctx, const boost::json::object& args);
net::awaitable<std::string> handle_neon_get_connection_uri(tools::ToolContext& ctx, const boost::json::object& args);
net::awaitable<std::string> handle_neon_run_sql(tools::ToolContext& ctx, const boost::json::object& args);

// The five handlers by name.
tools::HandlerMap neon_handlers();

}  // namespace vexo::skills
