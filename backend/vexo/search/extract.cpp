#include "vexo/search/extract.h"

#include <fstream>

#include "text/text.h"
#include "vexo/search/kinds.h"
#include "vexo/tools/office_reader.h"
#include "vexo/tools/pdf_reader.h"
#include "vexo/utils/utf8.h"

namespace vexo::search {

namespace {

constexpr int kSheets = 5;
constexpr int kSheetRows = 200;

std::string cut(std::string text) {
  if (utils::utf8_length(text) > kMaxContentChars) {
    text = std::string(utils::utf8_prefix(text, kMaxContentChars));
  }
  return text;
}

std::optional<std::string> plain_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // A code point takes at most four bytes: more than that many is never kept.
  std::string bytes(kMaxContentChars * 4, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  // Reading stops inside a character at most beyond the kept code points, which `cut` drops.
  return cut(halvo::text::repair_utf8(bytes));
}

std::string pdf_text(const std::filesystem::path& file) {
  tools::pdf::Document doc(file);
  std::string out;
  std::size_t chars = 0;
  for (int i = 0; i < doc.page_count() && chars < kMaxContentChars; ++i) {
    const std::string page = halvo::text::trimmed(doc.page_text(i));
    if (page.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += page;
    chars = utils::utf8_length(out);
  }
  return out;
}

std::string workbook_text(const std::filesystem::path& file) {
  std::string out;
  for (const auto& sheet : tools::office::xlsx_sheets(file, kSheets, kSheetRows)) {
    for (const auto& row : sheet.rows) {
      std::string line;
      for (const auto& cell : row) {
        if (cell.empty()) continue;
        if (!line.empty()) line += " | ";
        line += cell;
      }
      if (line.empty()) continue;
      if (!out.empty()) out += '\n';
      out += line;
    }
    if (out.size() > kMaxContentChars * 4) break;
  }
  return out;
}

}  // namespace

std::optional<std::string> extract_text(const std::filesystem::path& file) {
  const std::string ext = extension_of(file);
  try {
    if (is_plain_text_kind(ext)) return plain_text(file);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    if (ext == ".pdf") return cut(pdf_text(file));
    if (ext == ".docx") return cut(tools::office::docx_body_text(file));
    if (ext == ".xlsx") return cut(workbook_text(file));
    // The workbook reader of the index reads the XLSX format only.
    if (ext == ".xls") return std::nullopt;
    std::ifstream probe(file, std::ios::binary);
    if (!probe) return std::nullopt;
    return std::string();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace vexo::search
