// HTML into Word and into Markdown, for conversion and merge. The Word side is our own walk
// over the parsed page: the head, scripts and styles are skipped, and pictures are taken only
// from data: addresses or from files below the source's own folder (through the sandbox);
// any other picture becomes its alternative text, so converting a page fetches nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vexo::office::docx {
class Document;
}

namespace vexo::skills {

// Adds the page's body to the end of `doc`.
void html_to_docx(std::string_view html, office::docx::Document& doc,
                  const std::optional<std::filesystem::path>& resource_root);

// The replacement steps: line breaks, h1 to h3 on one line, paragraphs, strong and em, other
// tags dropped, runs of blank lines made one; trimmed.
std::string html_to_markdown(std::string_view html);

}  // namespace vexo::skills
