// Checks of typed collections inside request bodies (lists of texts, maps of text to text),
// which the field schema of net::validate_body does not look into. They answer like it: 422
// with a FastAPI-style `detail` list naming each bad element.
#pragma once

#include <string_view>

#include <boost/json/object.hpp>

#include "net/validate.h"

namespace vexo::routers {

// `body[field]`, when it is an array, must hold only strings.
void check_string_list(const boost::json::object& body, std::string_view field);
// `body[field]`, when it is an object, must map only to strings.
void check_string_map(const boost::json::object& body, std::string_view field);
// `body[field]`, when it is an array, must hold only objects that map to strings.
void check_string_map_list(const boost::json::object& body, std::string_view field);
// `body[field]`, when it is an array, must hold only objects (any when `schema` is empty, else
// objects valid for it); each valid one is replaced by its checked form (defaults filled in).
void check_object_list(boost::json::object& body, std::string_view field,
                       const net::Schema& schema = {});

// Throws the 422 of a multipart form that lacks its file part named "file".
[[noreturn]] void missing_form_file();

}  // namespace vexo::routers
