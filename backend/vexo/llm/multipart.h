// multipart/form-data bodies (RFC 7578) to send; reading one that arrived is net/multipart.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::llm {

struct FormPart {
  std::string name;
  std::optional<std::string> filename;  // set for a file part
  std::string content_type;             // empty: none given
  std::string data;
};

struct EncodedForm {
  std::string content_type;  // "multipart/form-data; boundary=…"
  std::string body;
};

// Parts in order, with a random boundary that occurs in no part's data.
EncodedForm encode_form(const std::vector<FormPart>& parts);

}  // namespace vexo::llm
