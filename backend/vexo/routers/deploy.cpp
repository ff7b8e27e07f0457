// The deployment side of one application under /explore/projects/{name}: its registry entry, a
// combined status of its GitHub repository and its Vercel hosting, and the two actions that push
// it to GitHub or deploy it to Vercel and answer the operation's text as a small JSON record.
#include <spdlog/spdlog.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fstream>
#include <sstream>

#include "net/client.h"
#include "net/log_text.h"
#include "net/runtime.h"
#include "net/url.h"
#include "net/validate.h"
#include "text/text.h"
#include "vexo/apps/catalogue.h"
#include "vexo/apps/project_folder.h"
#include "vexo/config/settings.h"
#include "vexo/llm/proxy.h"
#include "vexo/projects/item_store.h"
#include "vexo/projects/registry.h"
#include "vexo/routers/routers.h"
#include "vexo/skills/github_handlers.h"
#include "vexo/skills/vercel_handlers.h"
#include "vexo/tools/tool_context.h"

namespace vexo::routers {

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Applies to each web request on its own, not to the whole status answer, which can make up to
// three in turn: one to GitHub and two to Vercel.
constexpr std::chrono::seconds kStatusCallTimeout{10};

// Turns "nothing known" into a JSON null, so the status records do not carry empty strings for
// missing facts.
json::value text_or_null(const std::string& s) { return s.empty() ? json::value(nullptr) : json::value(s); }

// Absent and null both give an empty text. Other values that are not strings are serialised, so
// the number 1700000000000 becomes "1700000000000" and true becomes "true".
std::string field_text(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return {};
  if (v->is_string()) return std::string(v->as_string());
  return json::serialize(*v);
}

// The application's folder, or 404 "Project not found: {name}".
fs::path application_folder(const std::string& name) { return apps::_validate_project(name); }

// The Vercel facts: the local record under the registry's section, key by key.
json::object vercel_facts(const std::string& name, const fs::path& folder) {
  // The file is read first and the registry laid over it, so the registry wins on a shared key:
  // {"projectId": "a", "orgId": "o"} under {"projectId": "b"} gives projectId "b" and orgId "o".
  json::object facts;
  // Each source has its own try, so a failure in one still leaves the facts of the other.
  try {
    std::ifstream in(folder / ".vercel" / "project.json", std::ios::binary);
    if (in) {
      std::ostringstream ss;
      ss << in.rdbuf();
      boost::system::error_code ec;
      json::value v = json::parse(ss.str(), ec);
      // Malformed JSON, or JSON that is not an object, counts as no local record.
      if (!ec && v.is_object()) facts = std::move(v.as_object());
    }
  } catch (const std::exception&) {
  }
  try {
    const json::object doc = projects::get_project_metadata(name);
    if (const auto* section = doc.if_contains("vercel"); section && section->is_object())
      for (const auto& [k, v] : section->as_object()) facts[k] = v;
  } catch (const std::exception&) {
  }
  return facts;
}

// Answers from the local repository even without a token; the configured flag only decides whether
// GitHub is asked for the last push.
net::awaitable<json::value> github_status(const fs::path& folder, bool configured) {
  std::error_code ec;
  // The error_code overload reports a missing or unreadable path as false instead of throwing. The
  // short record that follows has two keys only, so readers must not expect remote_slug or the
  // others there.
  if (!fs::is_directory(folder / ".git", ec)) {
    json::object none{{"has_git", false}, {"has_remote", false}};
    co_return none;
  }
  const std::optional<std::string> slug = co_await skills::_get_remote_repo(folder);
  std::vector<std::string> args{"rev-parse", "--abbrev-ref", "HEAD"};
  // Git prints the name of the checked-out branch, or the word HEAD when the checkout is detached.
  // A failed command leaves the branch empty, which is answered as null.
  const apps::GitResult head = co_await skills::_run_git(folder, std::move(args));
  const std::string branch = head.ok() ? head.out : std::string();
  std::string last_push;
  // The web call needs both a repository to ask about and a token.
  if (slug && configured) {
    net::HttpClient client;
    try {
      net::ClientRequest req;
      req.url = skills::GITHUB_API() + "/repos/" + *slug;
      req.headers = skills::_github_headers();
      req.timeout = kStatusCallTimeout;
      const net::ClientResponse res = co_await client.fetch(std::move(req));
      // Another status leaves last_push empty, and an exception does the same by way of the catch:
      // the rest of the record is still answered.
      if (res.status == 200) {
        const json::value body = res.json();
        if (body.is_object()) last_push = field_text(body.as_object(), "pushed_at");
      }
    } catch (const std::exception& e) {
      spdlog::debug("Failed to fetch GitHub status for {}: {}", net::log_safe(*slug), e.what());
    }
  }
  json::object out;
  out["has_git"] = true;
  out["has_remote"] = slug.has_value();
  out["remote_slug"] = slug ? json::value(*slug) : json::value(nullptr);
  out["github_url"] = slug ? json::value(apps::github_web_url() + "/" + *slug) : json::value(nullptr);
  out["last_push"] = text_or_null(last_push);
  // Holds the branch checked out in the folder, as git reported it above, not a value fetched from
  // GitHub.
  out["default_branch"] = text_or_null(branch);
  co_return out;
}

// The deployment the service knows of: the recorded one, else the project's latest production
// deployment; nothing when neither is found.
net::awaitable<std::optional<json::object>> latest_deployment(const std::string& name, const json::object& facts) {
  const std::string token = co_await llm::resolve_service_token("vercel", config::settings().VERCEL_TOKEN);
  net::HttpClient client;
  const std::string last_id = field_text(facts, "lastDeployId");
  // The recorded deployment is asked for by its id first. Another status or a body that is not an
  // object falls through to the project listing, but an exception leaves the whole function and is
  // caught in vercel_status.
  if (!last_id.empty()) {
    net::ClientRequest req;
    req.url = skills::vercel_api() + "/v13/deployments/" + net::url_encode(last_id);
    req.headers = skills::_vercel_headers(token);
    req.timeout = kStatusCallTimeout;
    const net::ClientResponse res = co_await client.fetch(std::move(req));
    if (res.status == 200) {
      json::value body = res.json();
      if (body.is_object()) {
        json::object d = std::move(body.as_object());
        co_return d;
      }
    }
  }
  // The project is identified by the best fact at hand: the recorded id, then the recorded name,
  // then the application's own name. With only projectName "shop" recorded, "shop" is sent as
  // projectId.
  std::string project = field_text(facts, "projectId");
  if (project.empty()) project = field_text(facts, "projectName");
  if (project.empty()) project = name;
  net::ClientRequest req;
  req.url = net::with_query(skills::vercel_api() + "/v6/deployments",
                            {{"projectId", project}, {"target", "production"}, {"limit", "1"}});
  req.headers = skills::_vercel_headers(token);
  req.timeout = kStatusCallTimeout;
  const net::ClientResponse res = co_await client.fetch(std::move(req));
  if (res.status == 200) {
    const json::value body = res.json();
    // Each level is checked before it is entered, since front() on an empty array is undefined; an
    // unexpected shape ends in nullopt.
    const json::value* list = body.is_object() ? body.as_object().if_contains("deployments") : nullptr;
    if (list && list->is_array() && !list->as_array().empty() && list->as_array().front().is_object())
      co_return list->as_array().front().as_object();
  }
  co_return std::nullopt;
}

// Looks at the first element alone: [null, "a"] gives an empty text, as do an absent key and an
// empty array.
std::string first_of_list(const json::object& d, std::string_view key) {
  const auto* v = d.if_contains(key);
  if (!v || !v->is_array() || v->as_array().empty()) return {};
  const auto& first = v->as_array().front();
  return first.is_string() ? std::string(first.as_string()) : std::string();
}

// Prefers what the service answers, falls back to the recorded facts, and otherwise says that
// there is no deployment.
net::awaitable<json::value> vercel_status(const std::string& name, const fs::path& folder) {
  // Reading the file and the registry blocks, so it runs off the event loop. The lambda may
  // capture by reference because the coroutine waits here until it has finished.
  const json::object facts = co_await net::offload([&] { return vercel_facts(name, folder); });
  std::optional<json::object> deployment;
  try {
    // A failure here is only logged; the empty optional then leads to the recorded facts below.
    deployment = co_await latest_deployment(name, facts);
  } catch (const std::exception&) {
    spdlog::debug("Failed to fetch Vercel status for {}", net::log_safe(name));
  }
  if (deployment) {
    const json::object& d = *deployment;
    // The choice goes by the key's presence, not its content: a readyState of null gives an empty
    // state even when "state" is filled.
    std::string state = d.contains("readyState") ? field_text(d, "readyState") : field_text(d, "state");
    // An alias is preferred to the deployment's own url; the three sources are tried in order
    // until one gives a text.
    std::string url = first_of_list(d, "alias");
    if (url.empty()) url = first_of_list(d, "aliases");
    if (url.empty()) url = field_text(d, "url");
    // A bare host gets the https scheme, while a text that already starts with "http" is left as
    // it is.
    if (!url.empty() && !url.starts_with("http")) url = "https://" + url;
    const json::value* created = d.if_contains("createdAt");
    // Absent, null and a numeric 0 all mean that no time is known. The is_number test must come
    // before to_number, which throws for a value that is not a number.
    const bool no_time = !created || created->is_null() || (created->is_number() && created->to_number<double>() == 0);
    json::object out;
    out["has_deployment"] = true;
    out["latest_state"] = text_or_null(state);
    out["latest_url"] = text_or_null(url);
    // A numeric time is answered as its digits in a string, because field_text serialises it.
    out["latest_created"] = no_time ? json::value(nullptr) : json::value(field_text(d, "createdAt"));
    co_return out;
  }
  // The presence of either key is enough, even with a null value; the fields that have no text are
  // then answered as null.
  if (facts.contains("lastDeployUrl") || facts.contains("lastDeployState")) {
    json::object out;
    out["has_deployment"] = true;
    out["latest_state"] = text_or_null(field_text(facts, "lastDeployState"));
    out["latest_url"] = text_or_null(field_text(facts, "lastDeployUrl"));
    out["latest_created"] = text_or_null(field_text(facts, "lastDeployAt"));
    co_return out;
  }
  json::object none{{"has_deployment", false}};
  co_return none;
}

// Compares from the first character, so a marker later in the text does not count.
bool begins_with_any(std::string_view text, std::initializer_list<std::string_view> starts) {
  for (auto s : starts)
    if (text.starts_with(s)) return true;
  return false;
}

// The text after the last "**URL**:" of the first line that holds it.
json::value deployed_url(std::string_view result) {
  std::istringstream in{std::string(result)};
  for (std::string line; std::getline(in, line);) {
    // rfind takes the last marker on the line, so earlier ones stay out of the result.
    const auto at = line.rfind("**URL**:");
    if (at == std::string::npos) continue;
    // 8 is the length of the marker "**URL**:", so "**URL**: abc" yields "abc" once the blank is
    // trimmed. A marker with nothing behind it yields an empty string, not null.
    return json::value(halvo::text::trimmed(std::string_view(line).substr(at + 8)));
  }
  return nullptr;
}

// Finds the first line that begins with the GitHub web address; an address further along a line or
// behind an indent is passed over. The slash in the prefix keeps a longer host name with the same
// beginning from matching.
json::value pushed_url(std::string_view result) {
  const std::string prefix = apps::github_web_url() + "/";
  std::istringstream in{std::string(result)};
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(prefix)) return json::value(halvo::text::trimmed(line));
  return nullptr;
}

}  // namespace

net::Router deploy_router() {
  net::Router r("/explore");

  r.get("/projects/{name}/metadata", [](net::Request& req) -> net::awaitable<net::Response> {
    const std::string name = req.path_param("name");
    // The registry lookup runs off the event loop; name outlives it because the handler waits for
    // the result.
    std::optional<projects::Project> project = co_await net::offload([&name] { return projects::get_project(name); });
    if (!project) throw net::HttpError(404, "Project not found in DB: " + name);
    json::object out{{"name", project->name},
                     {"directory_path", project->directory_path},
                     {"project_type", project->project_type},
                     {"description", project->description},
                     {"metadata", projects::_parse_metadata(project->infra_metadata)},
                     {"created_at", projects::item_time(project->created_at)},
                     {"updated_at", projects::item_time(project->updated_at)}};
    co_return net::Response::json(out);
  });

  r.get("/projects/{name}/status", [](net::Request& req) -> net::awaitable<net::Response> {
    const std::string name = req.path_param("name");
    // Comes before any status work, so an unknown application is answered with 404 and no outside
    // call is made.
    const fs::path folder = application_folder(name);
    const auto& s = config::settings();
    const bool github_configured = !s.GITHUB_TOKEN.empty();
    // Vercel can also be reached through an active proxy without a token of its own, whereas
    // GitHub needs the token.
    const bool vercel_configured = !s.VERCEL_TOKEN.empty() || llm::is_proxy_active();
    // Called even when GitHub is not configured, since the local repository facts need no token.
    json::value github = co_await github_status(folder, github_configured);
    // Stays null when Vercel is not configured, which differs from a record with has_deployment
    // false, where nothing was found.
    json::value vercel = nullptr;
    if (vercel_configured) vercel = co_await vercel_status(name, folder);
    json::object out{{"github_configured", github_configured},
                     {"vercel_configured", vercel_configured},
                     {"github", std::move(github)},
                     {"vercel", std::move(vercel)}};
    co_return net::Response::json(out);
  });

  r.post("/projects/{name}/github-push", [](net::Request& req) -> net::awaitable<net::Response> {
    const std::string name = req.path_param("name");
    // The defaults given here are what let the later at() and as_string() calls work on a body
    // that leaves the fields out.
    json::object body = net::validate_body(req, {{"message", net::FieldType::String, false, "Update from Zarel", false},
                                                 {"repo_name", net::FieldType::String, false, "", false},
                                                 {"private", net::FieldType::Bool, false, false, false}});
    // Checked before the folder, so a missing token gives 400 even for an application that does
    // not exist.
    if (config::settings().GITHUB_TOKEN.empty()) throw net::HttpError(400, "GITHUB_TOKEN not configured");
    const fs::path folder = application_folder(name);
    std::string repo_name(body.at("repo_name").as_string());
    // An empty repo_name, which is also the default, means the application's name.
    if (repo_name.empty()) repo_name = name;
    const json::object args{{"path", folder.string()},
                            {"message", body.at("message")},
                            {"repo_name", repo_name},
                            {"private", body.at("private")}};
    auto ctx = tools::ToolContext::tunnel();
    const std::string result = co_await skills::handle_github_push(ctx, args);
    // The handler reports its outcome as text, so success is read from its beginning: a reply that
    // starts with "Error" is a failure and gets a null url.
    const bool ok = !result.starts_with("Error");
    json::object out{{"success", ok}, {"message", result}, {"url", ok ? pushed_url(result) : json::value(nullptr)}};
    co_return net::Response::json(out);
  });

  r.post("/projects/{name}/vercel-deploy", [](net::Request& req) -> net::awaitable<net::Response> {
    const std::string name = req.path_param("name");
    json::object body = net::validate_body(req, {{"project_name", net::FieldType::String, false, "", false},
                                                 {"production", net::FieldType::Bool, false, true, false}});
    // The same condition as vercel_configured in the status route, so the two should change
    // together.
    if (config::settings().VERCEL_TOKEN.empty() && !llm::is_proxy_active())
      throw net::HttpError(400, "VERCEL_TOKEN not configured");
    const fs::path folder = application_folder(name);
    std::string project_name(body.at("project_name").as_string());
    if (project_name.empty()) project_name = name;
    const json::object args{{"path", folder.string()}, {"project_name", project_name}, {"production", body.at("production")}};
    auto ctx = tools::ToolContext::tunnel();
    const std::string result = co_await skills::handle_vercel_deploy(ctx, args);
    // An empty reply is a failure too. The listed beginnings must match the handler's wording
    // exactly, or a failed deployment would be answered as a success.
    const bool ok = !result.empty() && !begins_with_any(result, {"Error", "Build failed", "\xE2\x9D\x8C Deployment aborted"});
    // The url is looked for whatever the outcome, so a failed deployment whose text holds a
    // "**URL**:" line still returns it.
    json::object out{{"success", ok}, {"message", result}, {"url", deployed_url(result)}};
    co_return net::Response::json(out);
  });

  return r;
}

}  // namespace vexo::routers
