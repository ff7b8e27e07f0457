// Web sites (scaffold, open, data collections, git status), hosting on Vercel, Neon databases,
// and the forwarders to the document and presentation tools.
#include "vexo/tools/families.h"

namespace vexo::tools::families {

namespace {

const std::vector<ToolSpec> kWebsiteDefinitions = {
    {"scaffold_website",
     "Create a new web site project (Next.js, React, Tailwind, App Router) in the applications "
     "folder, install it and start its development server; returns the preview address.",
     R"J({"project_name":{"type":"string","description":"Project name in kebab-case, e.g. 'my-portfolio', 'landing-page'"},
        "title":{"type":"string","description":"Human-readable title, e.g. 'My Portfolio' (default: the project name)"},
        "collections":{"type":"array","items":{"type":"string"},"description":"Data collection names for an API-backed JSON database (e.g. 'products', 'orders', 'users'), for sites that need dynamic data"}})J",
     "project_name"},
    {"open_website",
     "Open an existing web site project: make it the active project and start its development "
     "server. Without a name, list the projects.",
     R"J({"project_name":{"type":"string","description":"Name of the project folder; omit to list the projects"}})J"},
    {"git_status", "The git status of a project, optionally with a diff summary.",
     R"J({"path":{"type":"string","description":"Absolute path of the project directory"},
        "show_diff":{"type":"boolean","description":"Also show 'git diff --stat' (default false)"}})J",
     "path"},
    {"manage_project_data",
     "Read and change the data collections of a web project: list, get, create, update, delete, "
     "clear or seed items.",
     R"J({"project_name":{"type":"string","description":"Project name in kebab-case, e.g. 'my-shop'"},
        "collection":{"type":"string","description":"Collection name, e.g. 'products', 'orders'"},
        "action":{"type":"string","enum":["list","get","create","update","delete","clear","seed"],"description":"The action"},
        "item_id":{"type":"string","description":"Required for get, update, delete"},
        "data":{"type":"object","description":"Item fields for create and update"},
        "items":{"type":"array","items":{"type":"object"},"description":"The items of a seed"}})J",
     "project_name,collection,action"},
    {"vercel_deploy", "Deploy a project folder to Vercel (a preview unless production is true).",
     R"J({"path":{"type":"string","description":"Absolute path of the project folder"},
        "project_name":{"type":"string","description":"Hosting project name (default: the folder name)"},
        "production":{"type":"boolean","description":"Production deployment (default false: a preview deployment)"}})J",
     "path"},
    {"vercel_list_deployments", "List the recent Vercel deployments.",
     R"J({"project_name":{"type":"string","description":"Filter by project name"},
        "limit":{"type":"integer","description":"Number of deployments (default 10)"}})J"},
    {"vercel_deployment_status", "The state of one Vercel deployment.",
     R"J({"deployment_id":{"type":"string","description":"The deployment id or address to check"}})J",
     "deployment_id"},
    {"neon_list_projects", "List the Neon database projects."},
    {"neon_create_project", "Create a Neon Postgres project and return its connection address.",
     R"J({"project_name":{"type":"string","description":"Name of the Neon project, e.g. 'my-app-db'"},
        "region":{"type":"string","description":"Neon region (default aws-us-east-1; also aws-us-west-2, aws-eu-central-1)"}})J",
     "project_name"},
    {"neon_delete_project", "Delete a Neon project.",
     R"J({"project_id":{"type":"string","description":"The Neon project id to delete, e.g. 'cold-grass-12345678'"}})J",
     "project_id"},
    {"neon_get_connection_uri", "The Postgres connection address of a Neon project.",
     R"J({"project_id":{"type":"string","description":"The Neon project id"},
        "database":{"type":"string","description":"Database name (default neondb)"},
        "role":{"type":"string","description":"Role name (default: the project's default role)"}})J",
     "project_id"},
    {"neon_run_sql", "Run SQL on a Neon database.",
     R"J({"connection_uri":{"type":"string","description":"Full Postgres connection address (from neon_get_connection_uri or neon_create_project)"},
        "sql":{"type":"string","description":"The SQL to run"},
        "params":{"type":"array","items":{},"description":"Parameters of a parameterised query"}})J",
     "connection_uri,sql"},
};

}  // namespace

Family website() {
  HandlerMap h = unavailable_handlers(
      {"scaffold_website", "open_website", "manage_project_data", "git_status",
       "neon_list_projects", "neon_create_project", "neon_delete_project",
       "neon_get_connection_uri", "neon_run_sql", "vercel_deploy", "vercel_list_deployments",
       "vercel_deployment_status"});
  h.merge(documents().handlers);
  return Family{"website", &kWebsiteDefinitions, std::move(h)};
}

}  // namespace vexo::tools::families
