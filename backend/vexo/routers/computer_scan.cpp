// The computer scan: probes this machine, stores the Markdown profile as the `computer_profile`
// row of the `computer` category when the cloud is connected, and answers it.
#include <spdlog/spdlog.h>

#include <exception>
#include <string>

#include "net/log_text.h"
#include "vexo/hub/connection_manager.h"
#include "vexo/llm/cloud_db_client.h"
#include "vexo/routers/common.h"
#include "vexo/routers/computer_profile.h"
#include "vexo/routers/routers.h"

namespace vexo::routers {

net::Router computer_scan_router() {
  net::Router r("/api/halvo");

  r.post("/worker-memory/computer/scan", [](net::Request&) -> net::awaitable<net::Response> {
    try {
      // scan_computer keeps a reference to host, so it must be a named local that lives in this
      // coroutine until the scan ends.
      const ScanHost host = this_machine();
      std::string markdown = co_await scan_computer(host);
      bool saved = false;
      auto client = get_cloud_db_client();
      if (client->is_available()) {
        // markdown is not moved here because the response still needs it. If the upsert throws,
        // the outer handler answers 500 and the profile is not returned.
        co_await client->memory_upsert("computer_profile", markdown, "computer");
        spdlog::info("Computer scan completed and saved to DB");
        try {
          // The row is already stored at this point, so a failed notification is swallowed and the
          // request still succeeds with saved true.
          ws_manager().broadcast({{"type", "memory_updated"}, {"category", "computer"}});
        } catch (const std::exception&) {
        }
        saved = true;
      } else {
        spdlog::warn("Computer scan completed but Halvo not connected — not saved");
      }
      // An unavailable cloud is not an error: the caller still gets the profile, with saved false.
      co_return net::Response::json({{"markdown", std::move(markdown)}, {"saved", saved}});
    } catch (const std::exception& e) {
      spdlog::error("Computer scan failed: {}", net::log_safe(e.what()));
      throw net::HttpError(500, e.what());
    }
  });

  return r;
}

}  // namespace vexo::routers
