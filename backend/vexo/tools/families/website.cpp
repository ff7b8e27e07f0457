// Web sites (scaffold, open, data collections, git status), hosting on Vercel, Neon databases,
// and the forwarders to the document and presentation tools.
#include "vexo/tools/families.h"

#include "vexo/tools/dispatch.h"
#include "vexo/tools/document_tools.h"
#include "vexo/tools/forwarders.h"
#include "vexo/tools/website_tools.h"

namespace vexo::tools::families {

namespace {

// Assembles the website family from its own tools and from forwarders to three other families:
// neon, vercel and documents. Handlers arrive at run time through the install functions, which
// store them in static registries and then call refresh_website_entries() to rebuild the family
// and write it over the shared handler map. Own tools that have no installed handler keep a "not
// available" answer. Forwarded names get a forwarder in every rebuild, and the target family
// behind it decides the answer.
const std::vector<ToolSpec> kWebsiteDefinitions = {
    {"scaffold_website",
     "Scaffold a Next.js 15 + React 19 + Tailwind v4 project, install its dependencies and start "
     "its dev server. Returns the project path, the terminal ID and the preview URL. Then build "
     "multi-component sites with write_file.",
     R"J({"project_name":{"type":"string","description":"Project name in kebab-case, e.g. 'my-portfolio', 'landing-page'"},
        "title":{"type":"string","description":"Human-readable title, e.g. 'My Portfolio' (defaults to project_name)"},
        "collections":{"type":"array","items":{"type":"string"},"description":"Data collection names for an API-backed JSON database (e.g. 'products', 'orders', 'users'), for sites that need dynamic data. Scaffolds lib/db.js (ORM API client), hooks/useCollection.js (React hook) and data/seed.js. Use for e-commerce, blog, dashboard, booking, inventory."}})J",
     "project_name"},
    {"open_website",
     "Open an existing project and start its dev server. Call with no args to list projects. "
     "Returns preview URL, terminal ID, and file tree.",
     R"J({"project_name":{"type":"string","description":"Name of the project folder to open; omit to list the projects"}})J"},
    {"git_status", "Show git status (auto-init if needed). With show_diff=true, includes git diff --stat.",
     R"J({"path":{"type":"string","description":"Absolute path of the project directory"},
        "show_diff":{"type":"boolean","description":"Also show 'git diff --stat' (default false)"}})J",
     "path"},
    {"manage_project_data",
     "CRUD operations on a project's data collections (SQLite). Actions: list, get, create, "
     "update, delete, clear, seed.",
     R"J({"project_name":{"type":"string","description":"Project name in kebab-case, e.g. 'my-shop'"},
        "collection":{"type":"string","description":"Collection name, e.g. 'products', 'orders'"},
        "action":{"type":"string","enum":["list","get","create","update","delete","clear","seed"],"description":"The action"},
        "item_id":{"type":"string","description":"Required for get, update, delete"},
        "data":{"type":"object","description":"Item fields for create and update"},
        "items":{"type":"array","items":{"type":"object"},"description":"The items of a seed"}})J",
     "project_name,collection,action"},
    {"vercel_deploy",
     "Build and deploy a project to Vercel. ALWAYS use this tool instead of running 'vercel "
     "deploy' via execute_terminal.\n\nDetects the package manager (pnpm, yarn, bun, npm), runs "
     "the build, collects the output files, uploads them via the Vercel API, creates a deployment "
     "and returns the live URL.",
     R"J({"path":{"type":"string","description":"Absolute path of the project folder"},
        "project_name":{"type":"string","description":"Hosting project name (default: the folder name)"},
        "production":{"type":"boolean","description":"Production deployment (default false: a preview deployment)"}})J",
     "path"},
    {"vercel_list_deployments", "List recent Vercel deployments.",
     R"J({"project_name":{"type":"string","description":"Filter by project name"},
        "limit":{"type":"integer","description":"Number of deployments (default 10)"}})J"},
    {"vercel_deployment_status", "Check the status of a specific Vercel deployment.",
     R"J({"deployment_id":{"type":"string","description":"The deployment id or address to check"}})J",
     "deployment_id"},
    {"neon_list_projects", "List all Neon Postgres projects associated with the configured account."},
    {"neon_create_project",
     "Create a new Neon Postgres project and database.\n\nReturns the project ID and a "
     "ready-to-use connection URI.",
     R"J({"project_name":{"type":"string","description":"Name of the Neon project, e.g. 'my-app-db'"},
        "region":{"type":"string","description":"Neon region (default aws-us-east-1; also aws-us-west-2, aws-eu-central-1)"}})J",
     "project_name"},
    {"neon_delete_project", "Delete a Neon project and all its databases. This is irreversible.",
     R"J({"project_id":{"type":"string","description":"The Neon project id to delete, e.g. 'cold-grass-12345678'"}})J",
     "project_id"},
    {"neon_get_connection_uri", "Get the connection URI for an existing Neon project's database.",
     R"J({"project_id":{"type":"string","description":"The Neon project id"},
        "database":{"type":"string","description":"Database name (default neondb)"},
        "role":{"type":"string","description":"Role name (default: the project's default role)"}})J",
     "project_id"},
    {"neon_run_sql",
     "Execute a SQL query against a Neon Postgres database.\n\nUses the Neon serverless SQL API "
     "(HTTP).\n\nProvide the connection URI (from neon_get_connection_uri) and the SQL query.\n\n"
     "Returns a Markdown table for queries that return rows, or the affected row count for "
     "changes.",
     R"J({"connection_uri":{"type":"string","description":"Full Postgres connection address (from neon_get_connection_uri or neon_create_project)"},
        "sql":{"type":"string","description":"The SQL to run"},
        "params":{"type":"array","items":{},"description":"Parameters of a parameterised query"}})J",
     "connection_uri,sql"},
};

// website() makes a "not available" entry for each of these names before it looks at the registry,
// so a tool left out of this list has no entry at all until its handler is installed.
const std::vector<std::string_view> kOwnTools = {"scaffold_website", "open_website",
                                                 "manage_project_data", "git_status"};
// Used on both sides of the forwarding: website() makes one forwarder for each name, and
// installed_group() makes the fallback answer that the forwarder meets when no handler is
// installed.
const std::vector<std::string_view> kNeonTools = {"neon_list_projects", "neon_create_project",
                                                  "neon_delete_project", "neon_get_connection_uri",
                                                  "neon_run_sql"};
const std::vector<std::string_view> kVercelTools = {"vercel_deploy", "vercel_list_deployments",
                                                    "vercel_deployment_status"};
// None of these names has an entry in kWebsiteDefinitions; they are present only as handlers that
// forward to the documents family.
const std::vector<std::string_view> kForwardedDocumentTools = {
    "create_document", "edit_document", "convert_document", "merge_documents",
    "create_spreadsheet", "document_info", "read_docx_structure", "list_documents",
    "edit_spreadsheet", "spreadsheet_operations", "extract_pdf_tables", "ocr_pdf",
    "fill_pdf_form", "pdf_operations", "create_presentation", "edit_presentation",
    "read_presentation", "presentation_info", "read_presentation_style",
    "presentation_operations"};

// Asks for the placeholder of one name at a time and merges the results. merge() leaves a key that
// is already there alone, so a name listed twice does no harm.
HandlerMap unavailable_group(const std::vector<std::string_view>& names) {
  HandlerMap map;
  for (auto name : names) map.merge(unavailable_handlers({name}));
  return map;
}

// The group's "not available" answers with the handlers installed for `family` over them.
HandlerMap installed_group(std::string_view family, const std::vector<std::string_view>& names) {
  // The placeholders have to go in first, because the loop below overwrites them. With only
  // neon_run_sql installed, the other four neon names keep their "not available" answer.
  HandlerMap map = unavailable_group(names);
  // Entries are copied, not moved, so the registry stays intact for the next call. An installed
  // name that is missing from `names` is added as well.
  for (const auto& [name, entry] : forwarded_family_handlers(family)) map.insert_or_assign(name, entry);
  return map;
}

// The families the forwarders reach, made once so that each initialises once.
const std::shared_ptr<TargetFamily>& neon_family() {
  // The third argument is a callable, not a finished map, so the handlers are gathered from the
  // registry at the moment TargetFamily calls it. The nullptr stands where documents_family()
  // passes its initialisation coroutine.
  static const auto f = std::make_shared<TargetFamily>(
      "neon", nullptr, [] { return installed_group("neon", kNeonTools); });
  return f;
}
const std::shared_ptr<TargetFamily>& vercel_family() {
  static const auto f = std::make_shared<TargetFamily>(
      "vercel", nullptr, [] { return installed_group("vercel", kVercelTools); });
  return f;
}
const std::shared_ptr<TargetFamily>& documents_family() {
  static const auto f = std::make_shared<TargetFamily>(
      "documents",
      []() -> boost::asio::awaitable<void> {
        // The first call fetches the hook and the second pair of parentheses runs it; an empty
        // hook means there is nothing to wait for. The lambda captures nothing, and a capture
        // added here would live in the closure, not in the coroutine frame, so the closure would
        // have to outlive each suspension.
        if (document_tools_init()) co_await document_tools_init()();
      },
      [] { return documents().handlers; });
  return f;
}

}  // namespace

// Lists the own, Neon, Vercel and document names in that order, 4 + 5 + 3 + 20 = 32 in all. The
// list is built on the first call and then kept, so that call must come after the vectors above
// are initialised. The views point at string literals and stay valid for the whole run.
const std::vector<std::string_view>& website_handler_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> all = kOwnTools;
    // Looping over pointers avoids copying each vector into the initializer list.
    for (const auto* group : {&kNeonTools, &kVercelTools, &kForwardedDocumentTools})
      all.insert(all.end(), group->begin(), group->end());
    return all;
  }();
  return names;
}

// Layers the map in a fixed order: placeholders for the own tools, then the installed own
// handlers, then the forwarders. As the later step wins, a handler installed through
// install_website_handlers() under a forwarded name such as neon_run_sql is replaced by the
// forwarder.
Family website() {
  HandlerMap h = unavailable_group(kOwnTools);
  for (const auto& [name, entry] : website_tool_handlers()) h.insert_or_assign(name, entry);
  for (auto name : kNeonTools) h.insert_or_assign(std::string(name), forwarder(neon_family(), std::string(name)));
  for (auto name : kVercelTools) h.insert_or_assign(std::string(name), forwarder(vercel_family(), std::string(name)));
  for (auto name : kForwardedDocumentTools)
    h.insert_or_assign(std::string(name), forwarder(documents_family(), std::string(name)));
  return Family{"website", &kWebsiteDefinitions, std::move(h)};
}

}  // namespace vexo::tools::families

namespace vexo::tools {

// The mutable registry of the own tools, empty until install_website_handlers() fills it. Changing
// it directly does not reach the shared handler map; that takes a refresh.
HandlerMap& website_tool_handlers() {
  static HandlerMap handlers;
  return handlers;
}

// Overwrites the website names in the shared map and leaves the other entries there alone; it
// removes nothing. The loop binds to a data member of the temporary Family, which keeps that
// temporary alive until the loop ends. A getter returning a reference would not do so before
// C++23.
void refresh_website_entries() {
  auto& map = handler_map_for_tests();
  for (auto& [name, entry] : families::website().handlers) map.insert_or_assign(name, std::move(entry));
}

HandlerMap& forwarded_family_handlers(std::string_view family) {
  // std::less<> lets find() take the string_view without building a string. std::map also keeps
  // its elements in place, so references handed out earlier survive the adding of another family.
  static std::map<std::string, HandlerMap, std::less<>> families;
  auto it = families.find(family);
  // A family asked for before any install gets an empty map, so reading and installing share this
  // one path and installed_group() simply finds nothing to overlay.
  if (it == families.end()) it = families.emplace(std::string(family), HandlerMap{}).first;
  return it->second;
}

void install_forwarded_handlers(std::string_view family, HandlerMap handlers) {
  auto& installed = forwarded_family_handlers(family);
  // Merges by name: a second install replaces handlers of the same name and keeps the rest. In
  // this file only the "neon" and "vercel" registries are read back; the documents family takes
  // its handlers from documents().
  for (auto& [name, entry] : handlers) installed.insert_or_assign(name, std::move(entry));
  refresh_website_entries();
}

void install_website_handlers(HandlerMap handlers) {
  for (auto& [name, entry] : handlers) website_tool_handlers().insert_or_assign(name, std::move(entry));
  // Must follow the loop, since website() reads the registry while it rebuilds. After an install
  // of git_status alone, the other three own tools still answer "not available".
  refresh_website_entries();
}

}  // namespace vexo::tools
