// multipart/form-data bodies (RFC 7578) to send; reading one that arrived is multipart.h.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/client.h"

namespace net {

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

// A form of one file part whose content is sent from disk as the request goes out.
struct StreamedForm {
  std::string content_type;       // "multipart/form-data; boundary=…"
  std::vector<BodyPiece> pieces;  // for net::ClientRequest::body_pieces
};

// `part` names the field, file name and type (its data is not used); the boundary is random
// (128 bits), as the file is not read beforehand. `fields` (plain parts) come before the file.
StreamedForm encode_file_form(const FormPart& part, const std::filesystem::path& file,
                              const std::vector<FormPart>& fields = {});

}  // namespace net
