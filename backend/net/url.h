// Building URLs and query strings; every value is percent-encoded.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net {

using QueryItems = std::vector<std::pair<std::string, std::string>>;

// Percent-encodes everything but unreserved characters (RFC 3986).
std::string url_encode(std::string_view s);
// "a=1&b=x%20y"
std::string encode_query(const QueryItems& items);
// base + "?" + query (or "&" when base already has one); base unchanged when items is empty.
std::string with_query(std::string_view base, const QueryItems& items);
// Joins a base address and a path with exactly one slash between them.
std::string join_url(std::string_view base, std::string_view path);

}  // namespace net
