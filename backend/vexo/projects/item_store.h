// The item store of the projects' data collections: one `projectitem` row per item, its own
// fields a JSON object in `data`, addressed by project, collection and id. Project and
// collection are free names. Ids are unique across the whole table; a duplicate makes the
// insert fail with database::SqliteError and stores nothing.
//
// Each call opens its own short unit of work on the process-wide engine.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexo/database/db_time.h"

namespace vexo::projects {

// The current Unix time in milliseconds in lower-case hexadecimal, then 8 lower-case
// hexadecimal digits of 4 random bytes from OpenSSL.
std::string generate_item_id();
std::string generate_item_id(database::DbTime now);

// "2024-05-01T12:00:00", with ".ffffff" when the microseconds are not zero.
std::string item_time(database::DbTime t);

// The item as clients see it: `id` (the row's), the stored fields in their order, then
// `createdAt` and `updatedAt` with the row's times (a stored field of either name shows them).
boost::json::object item_object(std::string_view id, const boost::json::object& data,
                                database::DbTime created_at, database::DbTime updated_at);

// Items of one collection, oldest first; items stored at one time in the order stored.
std::vector<boost::json::object> list_items(std::string_view project, std::string_view collection);
// The item, when it exists in that project and collection.
std::optional<boost::json::object> get_item(std::string_view project, std::string_view collection,
                                            std::string_view id);
// Stores a new item (`id` when given and not empty, else a generated one) with `data` less any
// `id` member; both times are now. Returns the item read back.
boost::json::object create_item(std::string_view project, std::string_view collection,
                                const std::optional<std::string>& id, boost::json::object data);
// Merges `data` (less any `id` member) into the item one level deep and moves `updatedAt`;
// nothing when the item is not in that project and collection.
std::optional<boost::json::object> update_item(std::string_view project, std::string_view collection,
                                               std::string_view id, const boost::json::object& data);
// Whether the item existed there (and is now gone).
bool delete_item(std::string_view project, std::string_view collection, std::string_view id);
// Removes every item of the collection; the number removed.
int clear_items(std::string_view project, std::string_view collection);
// When the collection is empty, stores every object of `items` (its `id` member, when a
// non-empty text, as the id, else a generated one; the other members as its fields), all with
// one time, in one transaction, and returns how many; nothing when the collection holds an
// item. The check and the inserts are one transaction. Throws std::invalid_argument when an
// entry is not an object.
std::optional<int> seed_items(std::string_view project, std::string_view collection,
                              const boost::json::array& items);

}  // namespace vexo::projects
