// Custom tools that the user or the assistant defines as shell commands: the store, the three
// management tools (run when named) and the run of one, with every argument shell-quoted.
#include "vexo/tools/custom_tools.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "vexo/config/child_env.h"
#include "net/log_text.h"
#include "text/text.h"
#include "vexo/agent/py_json.h"
#include "vexo/config/settings.h"
#include "vexo/security/sandbox.h"
#include "vexo/tools/catalogue.h"
#include "vexo/tools/child_run.h"
#include "vexo/tools/dispatch.h"
#include "vexo/tools/families.h"
#include "vexo/utils/files.h"
#include "vexo/utils/utf8.h"

namespace vexo::tools {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// custom_tools() registers handlers under these names. create_tool compares new ids with this list
// as well as with handler_map(), so a management tool added there belongs here too.
constexpr const char* kManagementTools[] = {"create_tool", "list_custom_tools", "delete_custom_tool"};

// Zero and negative values mean the default, not "no limit", and large ones are cut to the
// maximum. Taking the minimum before the cast keeps the result within int.
int clamped_timeout(long long t) {
  if (t <= 0) return kDefaultCustomToolTimeout;
  return static_cast<int>(std::min<long long>(t, kMaxCustomToolTimeout));
}

// A missing timeout or one stored as text, such as "30", gives the default. Fractions are cut, so
// 2.9 is 2 seconds, while 0.5 becomes 0 and therefore the default.
int tool_timeout(const json::object& tool) {
  const auto* t = tool.if_contains("timeout");
  if (!t || !t->is_number()) return kDefaultCustomToolTimeout;
  return clamped_timeout(t->is_double() ? static_cast<long long>(t->as_double()) : t->to_number<long long>());
}

// Code that walks the parameters calls as_object() on each entry without a test, which would throw
// on anything else; this check is what allows it. An empty map passes.
bool is_parameter_map(const json::value& v) {
  if (!v.is_object()) return false;
  return std::all_of(v.as_object().begin(), v.as_object().end(),
                     [](const auto& p) { return p.value().is_object(); });
}

// A well-formed tool file's object.
std::optional<json::object> read_tool_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The error code form keeps broken JSON from throwing, so one bad file is left out of a listing
  // instead of ending it.
  json::error_code ec;
  auto v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  auto& tool = v.as_object();
  const std::string stem = file.stem().string();
  if (const auto* id = tool.if_contains("tool_id")) {
    // An id that names another file, or no valid id, would reach the gateway as a bad name.
    if (!id->is_string() || id->as_string() != stem) return std::nullopt;
  }
  // Leaving parameters out is fine, but a stored null is not a map and rejects the file.
  if (const auto* params = tool.if_contains("parameters"); params && !is_parameter_map(*params)) {
    return std::nullopt;
  }
  // tool is a reference into v, so without the move the whole object would be copied.
  return std::move(tool);
}

// Lists by file name alone; the contents are judged later by read_tool_file. A folder that cannot
// be opened gives an empty list, as the error code is ignored.
std::vector<fs::path> tool_files() {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::create_directories(custom_tools_dir(), ec);
  for (const auto& e : fs::directory_iterator(custom_tools_dir(), ec)) {
    // The name has to be a valid id because load_custom_tool refuses any other: "My Tool.json"
    // would be listed but could never run.
    if (e.path().extension() == ".json" && is_custom_tool_id(e.path().stem().string())) files.push_back(e.path());
  }
  // A directory is read in no fixed order; sorting keeps the listing the same from call to call.
  std::sort(files.begin(), files.end());
  return files;
}

// The result refers into tool, or to the shared empty object, so tool must outlive its use.
const json::object& parameters_of(const json::object& tool) {
  static const json::object kNone;
  const auto* p = tool.if_contains("parameters");
  return p && p->is_object() ? p->as_object() : kNone;
}

// Null reads as empty text too, which is how the null working_directory that create_tool stores
// comes to mean "no folder".
std::string tool_text(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The text of an argument value before quoting; none for null.
std::optional<std::string> value_text(const json::value& v) {
  // Text is taken without its JSON quotes; other values become compact JSON, so 5 gives 5 and
  // ["a"] gives ["a"] with brackets and quotes.
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return std::string(v.as_string());
  return json::serialize(v);
}

// Spelled out as ASCII ranges because std::isalnum depends on the locale and is undefined for
// negative char values. It decides both placeholder names and what shell_quoted leaves bare.
bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

fs::path custom_tools_dir() { return config::settings().DATA_DIR / "content" / "tools"; }

// Dots and slashes are refused, so an id joined with ".json" always names a file directly in the
// tools folder. The empty test is needed since all_of is true for an empty range.
bool is_custom_tool_id(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Reads the file anew on each call, so a tool that was changed or deleted is seen that way at
// once. The id is checked before it becomes part of a path.
std::optional<json::object> load_custom_tool(std::string_view name) {
  if (!is_custom_tool_id(name)) return std::nullopt;
  std::error_code ec;
  fs::create_directories(custom_tools_dir(), ec);
  const fs::path file = custom_tools_dir() / (std::string(name) + ".json");
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  return read_tool_file(file);
}

std::vector<ToolDefinition> load_custom_tools_as_definitions() {
  std::vector<ToolDefinition> out;
  for (const auto& file : tool_files()) {
    const auto tool = read_tool_file(file);
    if (!tool) continue;
    const std::string id = file.stem().string();
    ToolDefinition d;
    d.name = id;
    d.description = tool_text(*tool, "description");
    if (d.description.empty()) d.description = "Custom tool: " + id;
    json::object properties;
    json::array required;
    for (const auto& [name, spec] : parameters_of(*tool)) {
      const auto& p = spec.as_object();
      std::string type = tool_text(p, "type");
      json::object prop{{"type", type.empty() ? "string" : type}};
      if (const auto* desc = p.if_contains("description")) prop["description"] = *desc;
      properties[name] = std::move(prop);
      // A parameter is required exactly when it has no default: {"city":{},"unit":{"default":"C"}}
      // requires only city. The default itself is not put in the schema; it is applied when the
      // tool runs.
      if (!p.contains("default")) required.push_back(json::value(name));
    }
    d.parameters = json::object{{"type", "object"}, {"properties", std::move(properties)}};
    if (!required.empty()) d.parameters["required"] = std::move(required);
    out.push_back(std::move(d));
  }
  return out;
}

// The margin comes on top of the tool's own limit, so the child's timeout is due first and its
// message can still be returned.
std::optional<std::chrono::milliseconds> custom_tool_executor_timeout(std::string_view name) {
  const auto tool = load_custom_tool(name);
  if (!tool) return std::nullopt;
  return std::chrono::seconds(tool_timeout(*tool)) + kCustomToolExecutorMargin;
}

std::string shell_quoted(std::string_view value) {
  // Without the quotes an empty value would vanish from the command and shift the arguments after
  // it.
  if (value.empty()) return "''";
  const bool safe = std::all_of(value.begin(), value.end(), [](char c) {
    return is_word_char(c) || std::string_view("@%+=:,./-").find(c) != std::string_view::npos;
  });
  if (safe) return std::string(value);
  std::string out = "'";
  for (const char c : value) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the text is closed, a double-quoted ' is
      // added and the text is reopened: it's becomes 'it'"'"'s'.
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  return out + "'";
}

boost::asio::awaitable<std::string> handle_execute_custom_tool(ToolContext& ctx, const std::string& id,
                                                               const json::object& args) {
  const auto tool = load_custom_tool(id);
  if (!tool) co_return "Error: custom tool '" + id + "' not found";
  const int timeout = tool_timeout(*tool);
  std::map<std::string, std::string, std::less<>> values;
  // Only declared parameters get a value; other arguments are ignored. A given null falls through
  // to the default, so {"unit":null} with default "C" runs with C.
  for (const auto& [name, spec] : parameters_of(*tool)) {
    const std::string key(name);
    if (const auto* given = args.if_contains(key)) {
      if (auto text = value_text(*given)) {
        values[key] = *text;
        continue;
      }
    }
    if (const auto* def = spec.as_object().if_contains("default")) {
      if (auto text = value_text(*def)) values[key] = *text;
    }
  }
  // One pass over the template: a substituted value is never read for placeholders again.
  const std::string templ = tool_text(*tool, "command");
  std::string command;
  std::vector<std::string> missing;
  // Only a whole {name} is a placeholder, and other braces are copied as they stand: the { in awk
  // '{print $1}' is followed by a word and a space, so it stays. With city "New York", echo {city}
  // becomes echo 'New York'.
  for (std::size_t i = 0; i < templ.size();) {
    if (templ[i] == '{') {
      std::size_t end = i + 1;
      while (end < templ.size() && is_word_char(templ[end])) ++end;
      // The first test leaves an empty {} alone, as find -exec uses it; the second stops a brace
      // at the end of the template from being read past.
      if (end > i + 1 && end < templ.size() && templ[end] == '}') {
        const std::string name = templ.substr(i + 1, end - i - 1);
        if (auto it = values.find(name); it != values.end()) {
          command += shell_quoted(it->second);
        } else {
          // Each missing name is noted once, in order of appearance, and the scan goes on so that
          // one reply names them all. Nothing is run in that case.
          if (std::find(missing.begin(), missing.end(), name) == missing.end()) missing.push_back(name);
          command += templ.substr(i, end - i + 1);
        }
        i = end + 1;
        continue;
      }
    }
    command += templ[i++];
  }
  if (!missing.empty()) {
    std::string names;
    for (const auto& n : missing) names += (names.empty() ? "" : ", ") + n;
    co_return "Error: missing required parameters: " + names;
  }
  ChildRun run;
  const std::string workdir = tool_text(*tool, "working_directory");
  if (!workdir.empty()) {
    // The folder is checked at each run: the sandbox may have narrowed since the tool was made.
    try {
      run.spec.cwd = security::validate_path(workdir);
    } catch (const security::SandboxViolation& e) {
      co_return std::string("Error: ") + e.what();
    }
  }
  spdlog::info("Running custom tool {}: {}", id, net::log_safe(utils::utf8_prefix(command, 100)));
  // The shell is there for the template's own pipes and redirections. It would also interpret the
  // values, which is why each went through shell_quoted above.
  run.spec.argv = {"/bin/sh", "-c", command};
  run.spec.env = config::child_environment();
  run.timeout = std::chrono::seconds(timeout);
  run.track_as = "custom_tool:" + id;
  run.sequence_id = ctx.sequence_id();
  ChildResult r;
  try {
    r = co_await run_child(std::move(run));
  } catch (const std::system_error& e) {
    co_return std::string("Error executing custom tool: ") + e.what();
  }
  // Tested before the exit status; whatever the command printed until then is not returned.
  if (r.timed_out) co_return "Error: command timed out after " + std::to_string(timeout) + "s";
  // A command may print bytes that are not UTF-8, so its output is decoded and encoded again
  // instead of being passed on raw.
  std::string out = utils::utf8_encode(utils::utf8_decode(r.out));
  // Error output is added only on failure, so warnings of a command that succeeds are dropped.
  // Status 2 with "no file" on stderr appends "[exit code: 2]" and "stderr: no file" on lines of
  // their own.
  if (r.status != 0) {
    out += "\n[exit code: " + std::to_string(r.status) + "]";
    if (!r.err.empty()) out += "\nstderr: " + utils::utf8_encode(utils::utf8_decode(r.err));
  }
  out = halvo::text::trimmed(out);
  co_return out.empty() ? "(no output)" : out;
}

// Connects the store to the catalogue and to dispatch through function hooks. Each hook reads the
// files when called, so a tool made later needs no new installation.
void install_custom_tools() {
  catalogue_sources().custom_tools = []() -> boost::asio::awaitable<std::vector<ToolDefinition>> {
    co_return load_custom_tools_as_definitions();
  };
  auto& ext = dispatch_extensions();
  ext.is_custom_tool = [](const std::string& name) { return load_custom_tool(name).has_value(); };
  ext.custom_tool = [](ToolContext& ctx, const std::string& name,
                       const json::object& args) -> boost::asio::awaitable<std::string> {
    // Awaiting here keeps this coroutine alive during the run; ctx, name and args are references
    // that the caller must keep valid until it ends.
    co_return co_await handle_execute_custom_tool(ctx, name, args);
  };
}

}  // namespace vexo::tools

namespace vexo::tools::families {

namespace json = boost::json;

namespace {

// Every check comes before the write, so a refused call leaves the folder as it was. An id already
// used by another custom tool is not refused.
boost::asio::awaitable<std::string> create_tool(ToolContext&, const json::object& args) {
  const std::string id = halvo::text::trimmed(string_arg(args, "tool_id"));
  const std::string description = halvo::text::trimmed(string_arg(args, "description"));
  const std::string command = halvo::text::trimmed(string_arg(args, "command"));
  if (id.empty()) co_return "Error: tool_id is required";
  if (!is_custom_tool_id(id)) co_return "Error: tool_id must match ^[a-z0-9_-]+$";
  if (description.empty()) co_return "Error: description is required";
  if (command.empty()) co_return "Error: command is required";
  const bool reserved = handler_map().contains(id) ||
                        std::find(std::begin(kManagementTools), std::end(kManagementTools), id) !=
                            std::end(kManagementTools);
  if (reserved) co_return "Error: '" + id + "' conflicts with a built-in tool name";
  json::value parameters = json::object{};
  if (const auto* p = args.if_contains("parameters"); p && !p->is_null()) {
    // A file whose parameters are not a map of parameter objects is never offered or run.
    if (!is_parameter_map(*p)) co_return "Error: parameters must map each name to a parameter object";
    parameters = *p;
  }
  json::value workdir = nullptr;
  // A value that is not text is stored as null. The folder is not validated here but at each run.
  if (const auto* w = args.if_contains("working_directory"); w && w->is_string()) workdir = *w;
  const json::object tool{{"tool_id", id},
                          {"description", description},
                          {"command", command},
                          {"parameters", std::move(parameters)},
                          {"working_directory", std::move(workdir)},
                          {"timeout", clamped_timeout(int_arg(args, "timeout", kDefaultCustomToolTimeout))}};
  // Unlike the readers, this uses the throwing form: a folder that cannot be made must not end in
  // a "created" reply.
  fs::create_directories(custom_tools_dir());
  utils::write_replacing(custom_tools_dir() / (id + ".json"), indented_json(tool, false));
  spdlog::info("Created custom tool: {}", id);
  co_return spaced_json(
      json::object{{"status", "created"}, {"tool_id", id}, {"description", description}, {"command", command}},
      true);
}

boost::asio::awaitable<std::string> list_custom_tools(ToolContext&, const json::object&) {
  json::array tools;
  for (const auto& file : tool_files()) {
    const auto tool = read_tool_file(file);
    if (!tool) continue;
    json::array names;
    for (const auto& [name, spec] : parameters_of(*tool)) names.push_back(json::value(name));
    // The id comes from the file name, since a tool file may lack tool_id.
    tools.push_back(json::object{{"tool_id", file.stem().string()},
                                 {"description", tool_text(*tool, "description")},
                                 {"command", tool_text(*tool, "command")},
                                 {"parameters", std::move(names)}});
  }
  if (tools.empty()) co_return "No custom tools found. Use create_tool to create one.";
  co_return indented_json(tools);
}

boost::asio::awaitable<std::string> delete_custom_tool(ToolContext&, const json::object& args) {
  const std::string id = halvo::text::trimmed(string_arg(args, "tool_id"));
  if (id.empty()) co_return "Error: tool_id is required";
  std::error_code ec;
  const fs::path file = custom_tools_dir() / (id + ".json");
  // The id test comes first, so the disk is not touched for an invalid id. The contents are not
  // read, so a malformed tool file can be deleted as well.
  if (!is_custom_tool_id(id) || !fs::is_regular_file(file, ec)) {
    co_return "Error: custom tool '" + id + "' not found";
  }
  // The throwing form keeps a failed removal from being reported as "deleted".
  fs::remove(file);
  spdlog::info("Deleted custom tool: {}", id);
  co_return spaced_json(json::object{{"status", "deleted"}, {"tool_id", id}}, true);
}

}  // namespace

// The null pointer stands where other families give their definitions table: these three have
// handlers only.
Family custom_tools() {
  HandlerMap h;
  h["create_tool"] = HandlerEntry{create_tool};
  h["list_custom_tools"] = HandlerEntry{list_custom_tools};
  h["delete_custom_tool"] = HandlerEntry{delete_custom_tool};
  return Family{"dynamic", nullptr, std::move(h)};
}

}  // namespace vexo::tools::families
