/*
 * Keeps the process-wide choice of cloud and falls back to a default when none is installed; it
 * also turns refresh results and tunnel state into JSON. The model key check goes through the same
 * choice, so its answer follows whichever cloud is installed at that moment.
 */
#include "vexo/llm/cloud.h"

#include <boost/json/serialize.hpp>

#include "vexo/config/settings.h"
#include "vexo/llm/maker_cloud.h"

namespace vexo::llm {

namespace {

Cloud* g_installed = nullptr;

}  // namespace

std::string to_string(const TokenRefreshResults& r) {
  return boost::json::serialize(boost::json::object{{"oauth", r.oauth}, {"supabase", r.supabase}});
}

boost::json::object to_json(const TunnelStatus& s) {
  return boost::json::object{{"connected", s.connected},
                             {"last_connected", s.last_connected},
                             {"task_alive", s.task_alive},
                             {"consecutive_token_failures", s.consecutive_token_failures}};
}

Cloud& cloud() {
  if (g_installed) return *g_installed;
  // Built by the first call that finds nothing installed and kept from then on, so uninstalling a
  // cloud leads back to this same object.
  static MakerCloud fallback;
  return fallback;
}

Cloud* installed_cloud() { return g_installed; }

void install_cloud(Cloud* c) { g_installed = c; }

bool has_llm_key(const config::Settings& s) {
  // Either key settles the answer without asking the cloud.
  if (!s.OPENAI_API_KEY.empty() || !s.ANTHROPIC_API_KEY.empty()) return true;
  return cloud().can_reach_models();
}

}  // namespace vexo::llm
