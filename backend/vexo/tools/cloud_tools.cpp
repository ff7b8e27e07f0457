/*
 * Turns a spec of one cloud-database call into a tool handler that answers with text at each step
 * that cannot go on. The client is looked up anew on every run, so a change of client needs no new
 * handler.
 */
#include "vexo/tools/cloud_tools.h"

#include <vector>

#include "vexo/agent/py_json.h"
#include "vexo/llm/cloud_db_client.h"

namespace vexo::tools {

namespace json = boost::json;

std::shared_ptr<llm::CloudDbClient> available_cloud_client() {
  auto client = llm::cloud_db_client();
  if (!client || !client->is_available()) return nullptr;
  return client;
}

std::string rows_json(const json::value& v) { return indented_json(v, true); }

ToolHandler cloud_tool(CloudToolSpec spec) {
  // The coroutine reads `spec` from the stored closure and `args` by reference, so both must
  // outlive the run.
  return [spec = std::move(spec)](ToolContext&,
                                  const json::object& args) -> boost::asio::awaitable<std::string> {
    auto client = available_cloud_client();
    if (!client) co_return std::string(kCloudNotConnected);
    std::string org;
    if (!spec.no_org_text.empty()) {
      const auto id = co_await client->get_org_id();
      if (!id || id->empty()) co_return std::string(spec.no_org_text);
      org = *id;
    }
    // Checked after the organisation, so a call that lacks both gets the no-organisation text.
    if (spec.check) {
      if (auto missing = spec.check(args)) co_return *missing;
    }
    std::string error;
    try {
      co_return co_await spec.run(*client, org, args);
    } catch (const std::exception& e) {
      error = e.what();
    }
    co_return std::string(spec.error_prefix) + ": " + error;
  };
}

std::function<std::optional<std::string>(const json::object&)> require_texts(
    std::initializer_list<std::string_view> names, std::string_view text) {
  // Copied because the array behind `names` ends with the caller's expression, while the check
  // lives on in a handler.
  std::vector<std::string> wanted(names.begin(), names.end());
  return [wanted, text = std::string(text)](const json::object& args) -> std::optional<std::string> {
    for (const auto& n : wanted) {
      if (string_arg(args, n).empty()) return text;
    }
    return std::nullopt;
  };
}

}  // namespace vexo::tools
