// The learned skills as the system prompt lists them.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace vexo::tools {

// Tags as every skill tool writes and shows them: a list's elements as texts (an object gives
// its `name`, else its `tag`, else its JSON text); any other non-empty value a one-tag list.
std::vector<std::string> normalize_tags(const boost::json::value& tags);

// "### Mes Compétences Apprises (utilise `search_skills(query)` pour les détails)" and one line
// "- **<skill_id>**: <title>[ [tag, tag]]" per skill of `rows` (newest first); empty without
// skills.
std::string format_skills_index(const boost::json::array& rows);

// A cloud row as the skill routes answer it: skill_id, title, problem, solution, tags
// (normalised), category ("other"), icon, favicon_url, times_used (0), public (false),
// created_at, updated_at; texts empty when missing.
boost::json::object skill_summary(const boost::json::object& row);

// format_skills_index of the user's skills in the cloud; empty when signed out or on any
// failure.
boost::asio::awaitable<std::string> get_skills_index();

}  // namespace vexo::tools
