// Memory that grows by itself: after an exchange the model is asked which new facts are worth
// keeping, and they are written without the user asking (facts about the user as lines of
// `my_human`, people as contacts, the rest as items of `deep_memory` or `projects`); when
// something was written, a second call fills empty fields of the account profile.
//
// Only the four categories the prompt offers (and the aliases of `deep_memory`) are written: a
// reply naming `soul` or `computer` is skipped, so conversation text never rewrites the
// assistant's persona or its machine profile. A contact is matched by an equal e-mail or an
// equal name, never by a part of one. Everything runs on the event loop.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"
#include "net/runtime.h"
#include "vexo/agent/memory_store.h"

namespace vexo {
struct AgentContext;
}

namespace vexo::memory {

inline constexpr double kDuplicateThreshold = 0.6;

// The facts about the user: the `my_human` text's non-blank lines, in order.
std::vector<std::string> human_facts(std::string_view text);

struct FactAdded {
  MemoryWrite write;
  std::size_t count = 0;  // facts after the add
};
// Appends one fact line to `my_human` under the category's lock, and tells every window
// (`memory_updated` with category "my_human") when it was stored.
net::awaitable<FactAdded> add_human_fact(std::string fact);

// The fields of one contact line "- First Last (mail), Title at Company [relation]" that were
// found; empty for an empty line.
boost::json::object parse_contact_line(std::string_view line);
// The content, cleaned of its bullet, is empty or more than `threshold` alike (Jaccard of
// words) to a line of `base` that is not a heading.
bool is_duplicate_memory(std::string_view content, std::string_view base,
                         double threshold = kDuplicateThreshold);

// The prompt for the extraction model and for the profile fields.
std::string extraction_prompt(const std::string& existing_memory, const std::string& conversation);
std::string profile_prompt(const std::string& conversation);
// A reply without its code fence.
std::string without_code_fence(std::string_view reply);

// Creates or updates the contact of one extracted line; never throws.
net::awaitable<void> upsert_extracted_contact(std::string line);
// The number of memory updates applied; never throws.
net::awaitable<int> extract_memories(const AgentContext& ctx, std::string sequence_id);

// Starts the extraction of a finished conversation in the background and returns at once; a
// conversation whose extraction still runs is skipped.
void start_memory_extraction(std::string sequence_id, const boost::json::array& messages);

}  // namespace vexo::memory
