// The shape shared by the tools that wrap one call of the cloud-database client: the
// not-connected answer, the organisation when the tool needs one, the argument checks, then
// the call, whose failure is answered as "<prefix>: <message>".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "vexo/tools/registry.h"

namespace vexo::llm {
class CloudDbClient;
}

namespace vexo::tools {

inline constexpr std::string_view kCloudNotConnected =
    "Halvo account not connected. Please authenticate in Settings.";
inline constexpr std::string_view kNoHalvoOrganization = "No Halvo organization found.";

// The client when it can be used (signed in, or a database on this machine), else null.
std::shared_ptr<llm::CloudDbClient> available_cloud_client();

// Rows as the tools answer them: indented by two, every character outside ASCII escaped.
std::string rows_json(const boost::json::value& v);

struct CloudToolSpec {
  // The text when no organisation resolves; empty when the tool needs none.
  std::string_view no_org_text;
  std::string_view error_prefix;
  // The missing-argument text, or nothing when the arguments will do.
  std::function<std::optional<std::string>(const boost::json::object& args)> check;
  // The call and its answer; `org` is empty when the tool needs none.
  std::function<boost::asio::awaitable<std::string>(llm::CloudDbClient& client,
                                                    const std::string& org,
                                                    const boost::json::object& args)>
      run;
};
ToolHandler cloud_tool(CloudToolSpec spec);

// The missing-argument check of tools whose required arguments are all texts: `text` when any
// of `names` is absent or empty.
std::function<std::optional<std::string>(const boost::json::object&)> require_texts(
    std::initializer_list<std::string_view> names, std::string_view text);

}  // namespace vexo::tools
