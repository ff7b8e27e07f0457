/*
 * Percent-encodes text and assembles URLs. with_query() appends what encode_query() builds by
 * passing each key and value through url_encode(), so items are given raw, while base and path are
 * copied as they are.
 */
#include "net/url.h"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace net {

std::string url_encode(std::string_view s) {
  return boost::urls::encode(s, boost::urls::unreserved_chars);
}

std::string encode_query(const QueryItems& items) {
  std::string out;
  for (const auto& [key, value] : items) {
    // Empty only before the first item, since each item adds at least "=".
    if (!out.empty()) out += '&';
    out += url_encode(key);
    out += '=';
    out += url_encode(value);
  }
  return out;
}

std::string with_query(std::string_view base, const QueryItems& items) {
  std::string out(base);
  if (items.empty()) return out;
  if (out.find('?') == std::string::npos) {
    out += '?';
  } else if (out.back() != '?' && out.back() != '&') {
    out += '&';
  }
  out += encode_query(items);
  return out;
}

std::string join_url(std::string_view base, std::string_view path) {
  if (path.empty()) return std::string(base);
  if (base.empty()) return std::string(path);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out(base);
  out += '/';
  out += path;
  return out;
}

}  // namespace net
