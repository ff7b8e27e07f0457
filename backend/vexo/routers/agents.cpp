// Agent profiles and spawned agents: the profile files, spawning a profile on a task and the
// background agents running now. Expected failures answer 200 with {"error": text}.
#include <algorithm>

#include "net/validate.h"
#include "vexo/agent/agent_manager.h"
#include "vexo/agent/worker_tasks.h"
#include "vexo/routers/routers.h"
#include "vexo/tools/catalogue.h"

namespace vexo::routers {

namespace json = boost::json;

namespace {

using net::Field;
using net::FieldType;

// The profile fields other than agent_id with their types and defaults.
net::Schema profile_field_schema() {
  // name has to stay the first entry: the create route marks schema.front() as required, so
  // another field moved to the front would become mandatory in its place.
  return {{"name", FieldType::String},
          {"description", FieldType::String, false, ""},
          {"soul", FieldType::String},
          {"model", FieldType::String},
          {"temperature", FieldType::Number, false, 0.7},
          {"max_tool_calls", FieldType::Int, false, 100},
          {"tools", FieldType::Array},
          {"excluded_tools", FieldType::Array, false, json::array{}},
          {"workspace", FieldType::String},
          {"channels", FieldType::Array, false, json::array{}},
          {"system_prompt_prefix", FieldType::String},
          {"auto_start", FieldType::Bool, false, false}};
}

// 422 as the body check answers, for an agent_id that breaks the id rule.
void check_body_agent_id(const json::object& body) {
  const std::string id(body.at("agent_id").as_string());
  json::object problem;
  // Length is tested first and each call reports one problem, so an id that is too long and also
  // holds bad characters is answered as string_too_long.
  if (id.size() > kMaxAgentIdLength) {
    problem = {{"type", "string_too_long"},
               {"loc", json::array{"body", "agent_id"}},
               {"msg", "String should have at most 64 characters"},
               {"input", id},
               {"ctx", json::object{{"max_length", kMaxAgentIdLength}}}};
  } else {
    // validate_agent_id tells of a bad id by throwing. A normal return ends the check here, while
    // the empty catch lets control go on to build the pattern problem.
    try {
      validate_agent_id(id);
      return;
    } catch (const InvalidAgentId&) {
    }
    problem = {{"type", "string_pattern_mismatch"},
               {"loc", json::array{"body", "agent_id"}},
               {"msg", "String should match pattern '^[a-z0-9_-]+$'"},
               {"input", id},
               {"ctx", json::object{{"pattern", "^[a-z0-9_-]+$"}}}};
  }
  // The problem goes out inside an array, the shape of a list of problems, although there is one
  // entry here.
  throw net::HttpError(422, json::value(json::array{problem}));
}

// Returns a copy of the profile's fields with three derived ones added. An array in tools is an
// allow list: its known names are kept in their own order and excluded_tools is not looked at.
// Otherwise every catalogue name is taken, sorted, less those in excluded_tools. With tools a and
// b in the catalogue, a tools value of ["b", "zz"] gives ["b"], and null with b excluded gives
// ["a"].
json::value enriched(const AgentProfile& p) {
  json::object out = p.fields;
  json::array effective;
  const auto& all = tools::all_tools();
  const auto* allow = p.fields.if_contains("tools");
  // An empty array still counts as an allow list and leaves the agent with no tools; null or a
  // missing key leads to the other branch.
  if (allow && allow->is_array()) {
    for (const auto& name : allow->as_array()) {
      if (!name.is_string()) continue;
      const bool known = std::any_of(all.begin(), all.end(), [&](const auto* d) {
        return d->name == name.as_string();
      });
      if (known) effective.push_back(name);
    }
  } else {
    std::vector<std::string> names;
    for (const auto* d : all) names.push_back(d->name);
    std::sort(names.begin(), names.end());
    // unique removes equal neighbours only, so the sort has to come before it.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    const auto* deny = p.fields.if_contains("excluded_tools");
    for (const auto& n : names) {
      bool excluded = false;
      if (deny && deny->is_array()) {
        for (const auto& d : deny->as_array()) excluded = excluded || (d.is_string() && d.as_string() == n);
      }
      if (!excluded) effective.push_back(json::value(n));
    }
  }
  out["effective_tools"] = std::move(effective);
  // at() throws on a missing key, so the record must hold soul and system_prompt_prefix even when
  // they are null.
  out["has_custom_soul"] = !p.fields.at("soul").is_null();
  out["has_system_prompt_prefix"] = !p.fields.at("system_prompt_prefix").is_null();
  return out;
}

json::object error_reply(std::string text) { return json::object{{"error", std::move(text)}}; }

}  // namespace

net::Router agents_router() {
  net::Router r("/api/agents");

  r.get("/", [](net::Request&) -> net::awaitable<net::Response> {
    auto& manager = get_agent_manager();
    json::array profiles;
    for (const auto& p : manager.list_profiles()) profiles.push_back(enriched(p));
    // The profiles are collected before this wait and the active agents are read after it, so the
    // parts of one reply can come from slightly different moments.
    json::array tasks = co_await get_active_tasks();
    co_return net::Response::json(json::object{{"profiles", std::move(profiles)},
                                               {"active", manager.get_active_agents()},
                                               {"tasks", std::move(tasks)}});
  });

  r.get("/active/list", [](net::Request&) -> net::awaitable<net::Response> {
    co_return net::Response::json(json::object{{"active", get_agent_manager().get_active_agents()}});
  });

  r.get("/{agent_id}", [](net::Request& req) -> net::awaitable<net::Response> {
    const std::string id = req.path_param("agent_id");
    const auto p = get_agent_manager().get_profile(id);
    if (!p) co_return net::Response::json(error_reply("Agent '" + id + "' not found"));
    // These are the stored fields alone; effective_tools and the other derived fields are added
    // only in the list.
    co_return net::Response::json(p->fields);
  });

  r.post("/", [](net::Request& req) -> net::awaitable<net::Response> {
    net::Schema schema = profile_field_schema();
    // front() is name at this point. It has to be marked before agent_id is inserted ahead of it,
    // or the wrong field would be changed.
    schema.front().required = true;
    schema.insert(schema.begin(), Field{"agent_id", FieldType::String, true});
    auto body = net::validate_body(req, schema);
    check_body_agent_id(body);
    if (body.at("agent_id").as_string() == kDefaultAgentId) {
      co_return net::Response::json(error_reply("Cannot override the default Vexo agent"));
    }
    auto profile = profile_from_record(body);
    co_return net::Response::json(get_agent_manager().create_profile(std::move(*profile)).fields);
  });

  r.put("/{agent_id}", [](net::Request& req) -> net::awaitable<net::Response> {
    const std::string id = req.path_param("agent_id");
    // The parsed body is kept beside the validated one, because only the first tells which fields
    // the caller really sent.
    const auto given = net::parse_json_body(req.body);
    net::Schema schema = profile_field_schema();
    // The creation defaults, such as 0.7 for temperature, have no place in an update, so they are
    // all replaced by null.
    for (auto& f : schema) f.default_value = nullptr;
    auto body = net::validate_object(given, schema);
    if (id == kDefaultAgentId) {
      co_return net::Response::json(error_reply("Cannot modify the default Vexo agent"));
    }
    auto& manager = get_agent_manager();
    auto profile = manager.get_profile(id);
    if (!profile) co_return net::Response::json(error_reply("Agent '" + id + "' not found"));
    for (const auto& f : schema) {
      // A field that was not sent keeps its stored value: a body of {"name": "x"} changes the name
      // and leaves temperature, tools and the rest as they were.
      if (!given.as_object().contains(f.name)) continue;
      profile->fields[f.name] = body.at(f.name);
    }
    // The merged fields are turned into a profile again before update_profile is called, so a
    // record that gives no profile ends the request without an update.
    profile = profile_from_record(profile->fields);
    if (!profile) co_return net::Response::json(error_reply("Agent '" + id + "' not found"));
    co_return net::Response::json(manager.update_profile(std::move(*profile)).fields);
  });

  r.del("/{agent_id}", [](net::Request& req) -> net::awaitable<net::Response> {
    const std::string id = req.path_param("agent_id");
    // A false result covers both an unknown id and one that cannot be deleted, which is why the
    // text names both.
    if (!get_agent_manager().delete_profile(id)) {
      co_return net::Response::json(error_reply("Agent '" + id + "' not found or cannot be deleted"));
    }
    co_return net::Response::json(json::object{{"status", "deleted"}});
  });

  r.post("/{agent_id}/spawn", [](net::Request& req) -> net::awaitable<net::Response> {
    const std::string id = req.path_param("agent_id");
    auto body = net::validate_body(req, {{"task", FieldType::String, true},
                                         {"wait", FieldType::Bool, false, false}});
    // The id is not looked up here; that is left to spawn_agent, whose answer is sent on
    // unchanged.
    auto answer = co_await get_agent_manager().spawn_agent(
        id, std::string(body.at("task").as_string()), std::nullopt, body.at("wait").as_bool());
    co_return net::Response::json(std::move(answer));
  });

  return r;
}

}  // namespace vexo::routers
