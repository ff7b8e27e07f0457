// The edit operations of a Word document, applied in order to one opened document. Each
// returns its summary; one that fails on its input (a pattern RE2 refuses, a colour that is
// not hex, a heading level without a style, a picture it cannot read, an index that is no
// number) throws, which ends the whole edit before anything is saved.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "vexo/skills/office/docx.h"

namespace vexo::office {

inline constexpr std::uintmax_t kMaxPictureBytes = 20u << 20;
inline constexpr std::int64_t kMaxPicturePixels = 100'000'000;

// The dominant format of body text, found once when the document is opened.
struct BodyFormat {
  std::optional<std::string> font_name;
  double font_size = 11;
  std::optional<std::pair<std::string, std::string>> line_spacing;  // w:line, w:lineRule
  std::optional<std::string> space_after;                            // twentieths of a point
};
BodyFormat detect_body_format(docx::Document& doc);

// How the edits reach files: a picture or template path as the model gave it → the file to
// read, nothing when there is none; it throws when the sandbox refuses it.
struct EditFiles {
  std::function<std::optional<std::filesystem::path>(const std::string&)> picture;
  std::function<std::optional<std::filesystem::path>(const std::string&)> template_docx;
};

class DocxEditor {
 public:
  DocxEditor(docx::Document& doc, EditFiles files);
  // The summary of one operation ("unknown operation: {type}" for a type it lacks).
  std::string apply(const boost::json::object& op);

  const BodyFormat& body_format() const { return format_; }

 private:
  docx::Document& doc_;
  EditFiles files_;
  BodyFormat format_;
};

// The pixel size of a picture file from its header (libvips); std::runtime_error when it is
// not a picture, or larger than 20 MiB or 100 megapixels.
std::pair<int, int> picture_size(const std::filesystem::path& file, std::string& extension);

}  // namespace vexo::office
