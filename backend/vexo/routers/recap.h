// Meeting recaps kept by the maker's cloud: what the recap routes and the live-highlights route
// share.
#pragma once

#include <boost/json/value.hpp>

#include <string>

#include "net/http.h"

namespace vexo::routers::recap {

// The language a recap is processed in: the hint trimmed and lower-cased when it is one of "fr",
// "en", "es", "de", "it", "pt"; else the interface language when it is one of them; else "fr".
std::string resolve_recap_language(const boost::json::value& hint);

// POST /api/recap/{recap_id}/live-highlights: the highlights of a running meeting, drawn from
// its transcript by the language model.
net::awaitable<net::Response> live_highlights(net::Request& req);

}  // namespace vexo::routers::recap
