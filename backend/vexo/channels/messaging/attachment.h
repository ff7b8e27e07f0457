// A file that travels with a message: the send metadata's `file_base64`, `mimetype` and
// `filename`, decoded once for the adapter that delivers it.
#pragma once

#include <optional>
#include <string>

#include <boost/json/object.hpp>

namespace vexo::messaging {

struct Attachment {
  std::string filename;
  std::string mimetype;
  std::string bytes;
};

// The metadata's file, or nothing when it names none. Throws std::invalid_argument when
// `file_base64` is not Base64.
std::optional<Attachment> attachment_of(const boost::json::object& metadata);

}  // namespace vexo::messaging
