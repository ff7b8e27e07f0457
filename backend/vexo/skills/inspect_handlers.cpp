/*
 * Answers three tool calls about documents with plain text: a short summary of one file, a
 * detailed outline of one Word file, and a filtered listing of the documents folder. The two that
 * take a path check and resolve it, ask for a sandbox refusal, and then do the parsing as a
 * stoppable job that they await. The format-specific helpers append finished lines to a list,
 * which is joined with newlines at the end. Bad arguments come back as text starting with
 * "Error:", and missing metadata usually means that its line is left out.
 */
#include "vexo/skills/inspect_handlers.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <sstream>

#include <boost/json.hpp>

#include "text/text.h"
#include "vexo/config/settings.h"
#include "vexo/skills/office/docx.h"
#include "vexo/skills/office/pdf_ops.h"
#include "vexo/skills/output.h"
#include "vexo/tools/office_reader.h"
#include "vexo/tools/pdf_reader.h"
#include "vexo/tools/utf8_text.h"

namespace vexo::skills {

namespace fs = std::filesystem;
namespace json = boost::json;
using halvo::text::ascii_lower;
using halvo::text::trimmed;
using tools::string_arg;

namespace {

// The part is found by this relationship type and not by a fixed name, since a package may store
// its core properties under another path.
constexpr std::string_view kCoreProperties =
    "http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties";

// The formatted text must fit in 31 characters plus the terminator; the two formats used here need
// 16 and 19.
std::string utc_text(std::time_t t, const char* format) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// The result is in UTC but does not say so; a caller that wants the zone shown adds it. A file
// that cannot be examined gives "?".
std::string modified_text(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return "?";
  return utc_text(st.st_mtime, "%Y-%m-%d %H:%M");
}

std::string element_text(xmlNode* n) {
  // libxml2 hands over a newly allocated string with the text of all descendants. It has to be
  // released here, after the copy is made.
  xmlChar* v = xmlNodeGetContent(n);
  std::string out = v ? reinterpret_cast<const char*>(v) : "";
  xmlFree(v);
  return out;
}

// A W3C date-time ("2024-05-06T07:08:09Z", with a fraction or an offset) as
// "YYYY-MM-DD HH:MM:SS" in UTC; empty when it is not one.
std::string utc_from_w3c(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // All six fields must match for a date with time; a fraction or a zone after the seconds is
  // simply not read here. Otherwise a date alone is accepted and the time fields stay at zero, so
  // "2024-05-06" gives "2024-05-06 00:00:00".
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6) {
    if (std::sscanf(text.c_str(), "%d-%d-%d", &y, &mo, &d) != 3) return {};
  }
  // struct tm counts years from 1900 and months from 0. timegm() reads the fields as UTC, where
  // mktime() would apply the server's own time zone.
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  std::time_t t = timegm(&tm);
  const auto tpos = text.find('T');
  if (tpos != std::string::npos) {
    // The search starts at the T, or the hyphens of the date would be taken for a minus sign. A
    // "Z" has no sign, so nothing is shifted.
    const auto sign = text.find_first_of("+-", tpos);
    int oh = 0, om = 0;
    if (sign != std::string::npos && std::sscanf(text.c_str() + sign + 1, "%d:%d", &oh, &om) >= 1) {
      // Local time is UTC plus the offset, so the offset is subtracted: 07:08:09+02:00 gives 7200
      // seconds and becomes 05:08:09, while 07:08:09-02:00 becomes 09:08:09.
      const int offset = (oh * 3600 + om * 60) * (text[sign] == '-' ? -1 : 1);
      t -= offset;
    }
  }
  return utc_text(t, "%Y-%m-%d %H:%M:%S");
}

// An empty string means that the value is absent, and callers leave out its line.
struct CoreProperties {
  std::string author, title, created;
};

CoreProperties core_properties(office::Package& pkg) {
  CoreProperties out;
  // The empty source name asks for the relationships of the package itself and not those of one of
  // its parts.
  auto r = pkg.relationship_of_type("", kCoreProperties);
  if (!r) return out;
  auto part = pkg.target_part("", *r);
  if (!part || !pkg.has(*part)) return out;
  for (xmlNode* c = xmlDocGetRootElement(pkg.xml(*part))->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    // libxml2 keeps the local name apart from the prefix, so dc:creator and dcterms:created match
    // without their prefixes.
    const std::string name = reinterpret_cast<const char*>(c->name);
    if (name == "creator") out.author = element_text(c);
    else if (name == "title") out.title = element_text(c);
    else if (name == "created") out.created = utc_from_w3c(trimmed(element_text(c)));
  }
  return out;
}

// A word is whatever stands between white space, so "well-known fact" counts as 2 and a dash
// standing alone counts as 1.
std::size_t word_count(const std::string& text) {
  std::istringstream in(text);
  std::size_t n = 0;
  for (std::string w; in >> w;) ++n;
  return n;
}

// Like the two helpers after it, this appends straight to the caller's list. If a later step
// throws, the lines added so far stay in the answer.
void docx_facts(const fs::path& file, std::vector<std::string>& lines) {
  auto doc = office::docx::Document::open(file);
  const auto paragraphs = doc.paragraphs();
  std::size_t words = 0;
  // Counting paragraph by paragraph keeps the last word of one from running into the first word of
  // the next.
  for (xmlNode* p : paragraphs) words += word_count(office::docx::text_of(p));
  lines.push_back("Paragraphs: " + std::to_string(paragraphs.size()));
  lines.push_back("Word count: " + std::to_string(words));
  const auto props = core_properties(doc.package());
  if (!props.author.empty()) lines.push_back("Author: " + props.author);
  if (!props.created.empty()) lines.push_back("Created: " + props.created);
}

void pdf_facts(const fs::path& file, std::vector<std::string>& lines) {
  tools::pdf::Document pdf(file);
  lines.push_back("Pages: " + std::to_string(pdf.page_count()));
  lines.push_back(std::string("Encrypted: ") + (office::pdf_ops::is_encrypted(file) ? "Yes" : "No"));
  const auto fields = office::pdf_ops::form_fields(file);
  if (!fields.empty()) {
    lines.push_back("Form fields: " + std::to_string(fields.size()));
    std::string names;
    // At most ten names are listed, but the count above covers all the fields: 12 fields give ten
    // names and then "... and 2 more".
    for (std::size_t i = 0; i < fields.size() && i < 10; ++i) names += (i ? ", " : "") + fields[i].name;
    lines.push_back("Fields: " + names);
    if (fields.size() > 10) lines.push_back("  ... and " + std::to_string(fields.size() - 10) + " more");
  }
  if (const std::string author = pdf.info("Author"); !author.empty()) lines.push_back("Author: " + author);
  if (const std::string title = pdf.info("Title"); !title.empty()) lines.push_back("Title: " + title);
}

void xlsx_facts(const fs::path& file, std::vector<std::string>& lines) {
  for (const auto& name : tools::office::sheet_names(file)) {
    const auto sheet = tools::office::read_sheet(file, name, false);
    // A sheet whose last row and column are reported as 0 is shown as 1 rows x 1 cols.
    lines.push_back("Sheet '" + name + "': " + std::to_string(std::max(1, sheet.last_row)) + " rows x " +
                    std::to_string(std::max(1, sheet.last_col)) + " cols");
  }
}

// A list of texts as the model reads Python lists: ['a', "it's"].
std::string text_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    const char quote = items[i].find('\'') != std::string::npos ? '"' : '\'';
    out += (i ? ", " : "") + std::string(1, quote) + items[i] + quote;
  }
  return out + "]";
}

// Takes the attribute text as it stands in the file: "12240" twips gives 8.5, with an inch mark if
// `mark` is set. An absent value gives "?", and text that is not a number reads as 0.0.
std::string inches(const std::string& twips, bool mark) {
  if (twips.empty()) return "?";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", std::atof(twips.c_str()) / office::docx::kTwipsPerInch);
  return std::string(buf) + (mark ? "\"" : "");
}

// The non-blank paragraph texts of the header or footer part `rid` names, joined by " | ".
std::string part_text(office::docx::Document& doc, const std::string& rid) {
  try {
    // The id is looked up among the relationships of the main part, because ids are unique just
    // within their source part. An unknown id falls through to the empty result.
    for (const auto& r : doc.package().relationships(doc.main_part())) {
      if (r.id != rid) continue;
      auto part = doc.package().target_part(doc.main_part(), r);
      if (!part || !doc.package().has(*part)) return {};
      std::string out;
      xmlNode* root = xmlDocGetRootElement(doc.package().xml(*part));
      // A depth-first walk with its own stack, which finds paragraphs at any depth, for instance
      // inside a table in the header.
      std::vector<xmlNode*> stack{root};
      std::vector<xmlNode*> paragraphs;
      while (!stack.empty()) {
        xmlNode* n = stack.back();
        stack.pop_back();
        if (office::docx::is(n, "p")) {
          // A paragraph is taken as a unit and not searched further, so a paragraph nested in it
          // gets no entry of its own.
          paragraphs.push_back(n);
          continue;
        }
        // Children are pushed last to first so that they are popped first to last. For A, B, C the
        // pushes are C, B, A and the next one handled is A, which keeps document order.
        for (xmlNode* c = n->last; c; c = c->prev)
          if (c->type == XML_ELEMENT_NODE) stack.push_back(c);
      }
      for (xmlNode* p : paragraphs) {
        const std::string t = trimmed(office::docx::text_of(p));
        if (!t.empty()) out += (out.empty() ? "" : " | ") + t;
      }
      return out;
    }
  } catch (const std::exception&) {
    // A header or footer that cannot be read counts as empty.
  }
  return {};
}

// Finds the relationship id of a section's ordinary header or footer. References for first or even
// pages are passed over; one without a type counts as the default. An empty result tells the
// caller that the section has no reference of its own.
std::string default_reference(xmlNode* sect, const char* ref_name) {
  for (xmlNode* ref : office::docx::children(sect, ref_name)) {
    const std::string type = office::docx::attr(ref, "type");
    if (!type.empty() && type != "default") continue;
    // The id attribute is in the relationships namespace, so it must be read with that namespace
    // and not by its bare name.
    xmlChar* v = xmlGetNsProp(ref, reinterpret_cast<const xmlChar*>("id"),
                              reinterpret_cast<const xmlChar*>(office::docx::kR));
    std::string id = v ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    return id;
  }
  return {};
}

std::string docx_structure(const fs::path& file, long long max_len, bool include_properties) {
  std::optional<office::docx::Document> opened;
  try {
    // Opened inside an optional so that a failure can be turned into text here while the document
    // lives on after the try block.
    opened.emplace(office::docx::Document::open(file));
  } catch (const std::exception& e) {
    return std::string("Error opening document: ") + e.what();
  }
  auto& doc = *opened;
  namespace dx = office::docx;
  const auto paragraphs = doc.paragraphs();
  const auto tables = doc.tables();
  // Sections: the ones closed inside paragraphs, in order, then the body's own.
  std::vector<xmlNode*> sections;
  // A section that ends before the last one keeps its sectPr in the properties of its closing
  // paragraph. Document order matters, because headers and footers are inherited from the section
  // before.
  for (xmlNode* p : paragraphs) {
    if (xmlNode* ppr = dx::properties(p, false)) {
      if (xmlNode* s = dx::first_child(ppr, "sectPr")) sections.push_back(s);
    }
  }
  // Going back from the end, non-element nodes are skipped and the first element found decides: it
  // is the body's own sectPr or there is none.
  for (xmlNode* c = doc.body()->last; c; c = c->prev) {
    if (c->type != XML_ELEMENT_NODE) continue;
    if (dx::is(c, "sectPr")) sections.push_back(c);
    break;
  }

  std::vector<std::string> lines;
  lines.push_back("**Document Structure: " + file.filename().string() + "** (" + std::to_string(paragraphs.size()) +
                  " paragraphs, " + std::to_string(tables.size()) + " tables, " + std::to_string(sections.size()) +
                  " sections)");
  lines.push_back("");
  lines.push_back("**Paragraphs:**");
  for (std::size_t i = 0; i < paragraphs.size(); ++i) {
    std::string text = dx::text_of(paragraphs[i]);
    // A limit of zero or less turns shortening off. With a limit of 100, a text of length 100
    // stays whole and one of 101 becomes its first 100 plus "...".
    if (max_len > 0) {
      if (tools::utf8::length(text) > static_cast<std::size_t>(max_len)) {
        text = tools::utf8::prefix(text, static_cast<std::size_t>(max_len)) + "...";
      }
    }
    lines.push_back("[" + std::to_string(i) + "] " + doc.paragraph_style_name(paragraphs[i]) + ": \"" + text + "\"");
  }
  if (!tables.empty()) {
    lines.push_back("");
    lines.push_back("**Tables:**");
    for (std::size_t i = 0; i < tables.size(); ++i) {
      const auto rows = dx::children(tables[i], "tr");
      // The column count is the larger of the declared grid and the first row's cells with their
      // spans added up. A grid of 2 with first-row cells spanning 1 and 2 gives 3.
      std::size_t columns = dx::children(dx::first_child(tables[i], "tblGrid"), "gridCol").size();
      std::vector<std::string> headers;
      if (!rows.empty()) {
        std::set<std::string> seen;
        std::size_t spans = 0;
        for (xmlNode* tc : dx::children(rows.front(), "tc")) {
          // For a cell without properties the cell itself is searched, so the lookup has a node to
          // work on. A missing span, or one that reads as zero or less, counts as one column.
          const std::string span = dx::attr(dx::property(dx::properties(tc, false) ? dx::properties(tc, false) : tc,
                                                         "gridSpan", false),
                                            "val");
          spans += span.empty() ? 1 : std::max(1, std::atoi(span.c_str()));
          const std::string t = trimmed(dx::text_of(tc));
          // Repeated heading texts are listed once, at their first place: A, A, B gives ['A',
          // 'B']. The list can therefore be shorter than the column count.
          if (seen.insert(t).second) headers.push_back(t);
        }
        columns = std::max(columns, spans);
      }
      lines.push_back("[" + std::to_string(i) + "] " + std::to_string(rows.size()) + "x" + std::to_string(columns) +
                      " — Headers: " + text_list(headers));
    }
  }
  if (!sections.empty()) {
    lines.push_back("");
    lines.push_back("**Sections:**");
    std::string header_rid, footer_rid;  // carried over while linked to the previous section
    for (std::size_t i = 0; i < sections.size(); ++i) {
      xmlNode* s = sections[i];
      xmlNode* size = dx::first_child(s, "pgSz");
      xmlNode* margins = dx::first_child(s, "pgMar");
      // A section without a page size or margin element yields empty strings, which inches() shows
      // as "?".
      const auto length = [](xmlNode* el, const char* name) { return el ? dx::attr(el, name) : std::string(); };
      // Margins are printed in the order top, bottom, left, right. A page of 12240 by 15840 twips
      // starts with 8.5"x11.0".
      lines.push_back("[" + std::to_string(i) + "] " + inches(length(size, "w"), true) + "x" +
                      inches(length(size, "h"), true) + ", margins: " + inches(length(margins, "top"), true) + "/" +
                      inches(length(margins, "bottom"), true) + "/" + inches(length(margins, "left"), true) + "/" +
                      inches(length(margins, "right"), true));
      // The ids are replaced just when the section names its own part. If section 0 has a header
      // and section 1 names none, both lines show the same header; header and footer are carried
      // over separately.
      if (auto h = default_reference(s, "headerReference"); !h.empty()) header_rid = h;
      if (auto f = default_reference(s, "footerReference"); !f.empty()) footer_rid = f;
      const std::string header = header_rid.empty() ? "" : part_text(doc, header_rid);
      const std::string footer = footer_rid.empty() ? "" : part_text(doc, footer_rid);
      std::string extra;
      if (!header.empty()) extra = "Header: \"" + header + "\"";
      if (!footer.empty()) extra += (extra.empty() ? "" : " | ") + std::string("Footer: \"") + footer + "\"";
      if (!extra.empty()) lines.push_back("  " + extra);
    }
  }
  if (include_properties) {
    lines.push_back("");
    lines.push_back("**Properties:**");
    // Being a set, this removes duplicates and sorts the names. It sees fonts set directly on
    // runs; one that comes from a style or a theme does not appear.
    std::set<std::string> fonts;
    for (xmlNode* p : paragraphs) {
      for (xmlNode* r : dx::runs(p)) {
        xmlNode* rpr = dx::properties(r, false);
        const std::string font = rpr ? dx::attr(dx::property(rpr, "rFonts", false), "ascii") : "";
        if (!font.empty()) fonts.insert(font);
      }
    }
    if (!fonts.empty()) {
      std::string joined;
      for (const auto& f : fonts) joined += (joined.empty() ? "" : ", ") + f;
      lines.push_back("Fonts: " + joined);
    }
    const auto props = core_properties(doc.package());
    if (!props.author.empty()) lines.push_back("Author: " + props.author);
    if (!props.title.empty()) lines.push_back("Title: " + props.title);
    if (!props.created.empty()) lines.push_back("Created: " + props.created);
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace

// Name, format, size and time are given for a file of any type; the Word, PDF and Excel helpers
// add to that by extension.
boost::asio::awaitable<std::string> handle_document_info(tools::ToolContext& ctx, const json::object& args) {
  const std::string path = trimmed(string_arg(args, "path"));
  if (path.empty()) co_return "Error: 'path' is required.";
  const auto resolved = resolve_doc_path(path);
  if (!resolved) co_return "Error: file not found: " + path;
  if (auto refused = sandbox_refusal(*resolved)) co_return *refused;
  // The job below captures this copy by reference. It sits in the coroutine frame and so stays in
  // place while the job is awaited.
  const fs::path file = *resolved;
  auto answer = co_await tools::run_stoppable(ctx, [&file](const tools::JobStop&) -> std::string {
    std::vector<std::string> lines;
    std::error_code ec;
    const std::string ext = file.extension().string();
    lines.push_back("**" + file.filename().string() + "**");
    // The extension includes its dot, which substr(1) drops. The empty case needs its own branch,
    // because substr(1) on an empty string throws.
    lines.push_back("Format: " + upper_ascii(ext.empty() ? "" : ext.substr(1)));
    lines.push_back("Size: " + human_size(fs::file_size(file, ec)));
    lines.push_back("Modified: " + modified_text(file) + " UTC");
    const std::string lower = ascii_lower(ext);
    try {
      if (lower == ".docx") docx_facts(file, lines);
      else if (lower == ".pdf") pdf_facts(file, lines);
      else if (lower == ".xlsx") xlsx_facts(file, lines);
    } catch (const std::exception& e) {
      // A damaged file still gets an answer: the general lines and the facts read before the
      // failure are kept, and the reason is added as a last line.
      lines.push_back(std::string("(metadata extraction error: ") + e.what() + ")");
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
  });
  // An empty result means that the job was stopped and produced no text.
  if (!answer) co_return "Error: Stopped before the document was read";
  co_return *answer;
}

boost::asio::awaitable<std::string> handle_read_docx_structure(tools::ToolContext& ctx, const json::object& args) {
  const std::string path = trimmed(string_arg(args, "path"));
  if (path.empty()) co_return "Error: 'path' is required.";
  const auto resolved = resolve_doc_path(path);
  if (!resolved) co_return "Error: file not found: " + path;
  if (auto refused = sandbox_refusal(*resolved)) co_return *refused;
  const std::string ext = resolved->extension().string();
  // Checked before the job starts, so a file of another type is turned away without being opened.
  // Case does not matter, but the message shows the extension as written.
  if (ascii_lower(ext) != ".docx") co_return "Error: expected .docx file, got '" + ext + "'.";
  const long long max_len = tools::int_arg(args, "max_text_length", 100);
  const bool props = tools::bool_arg(args, "include_properties", true);
  const fs::path file = *resolved;
  auto answer = co_await tools::run_stoppable(
      ctx, [&file, max_len, props](const tools::JobStop&) { return docx_structure(file, max_len, props); });
  if (!answer) co_return "Error: Stopped before the document was read";
  co_return *answer;
}

// Lists the folder itself without going into subfolders. The name search and the format filter
// both ignore case, and a file must pass both.
boost::asio::awaitable<std::string> handle_list_documents(tools::ToolContext&, const json::object& args) {
  const std::string search = ascii_lower(trimmed(string_arg(args, "search")));
  std::string format = ascii_lower(trimmed(string_arg(args, "format", "all")));
  // The default above covers an absent argument; this covers one that is present but blank.
  if (format.empty()) format = "all";
  const fs::path dir = config::settings().DOCUMENTS_DIR;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) co_return "No documents folder found.";
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.front() == '.') continue;
    // A separate error code for each entry, so that one that cannot be examined is skipped without
    // affecting the loop's own.
    std::error_code fec;
    if (!entry.is_regular_file(fec)) continue;
    // The format is given without a dot: "pdf" is compared as ".pdf" with the lowered extension,
    // so "Report.PDF" matches.
    if (format != "all" && ascii_lower(entry.path().extension().string()) != "." + format) continue;
    if (!search.empty() && ascii_lower(name).find(search) == std::string::npos) continue;
    files.push_back(entry.path());
  }
  // Directory order is unspecified, so the names are sorted to make the answer repeatable. The
  // comparison is by byte, which puts "Zeta" before "alpha".
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  if (files.empty()) {
    // The message repeats the filters in force, for example: No documents found matching 'tax'
    // (pdf).
    co_return "No documents found" + (search.empty() ? std::string() : " matching '" + search + "'") +
        (format != "all" ? " (" + format + ")" : std::string()) + ".";
  }
  std::string out = "**Documents** (" + std::to_string(files.size()) + " files):\n";
  for (const auto& f : files) {
    std::error_code fec;
    const std::string ext = f.extension().string();
    out += "\n- " + f.filename().string() + "  (" + upper_ascii(ext.empty() ? "" : ext.substr(1)) + ", " +
           human_size(fs::file_size(f, fec)) + ", " + modified_text(f) + ")";
  }
  co_return out;
}

// The handlers are free functions that keep nothing between calls. A new one needs the same
// signature: the tool context and the JSON arguments in, an awaitable string out.
tools::HandlerMap inspect_handlers() {
  tools::HandlerMap map;
  map["document_info"] = tools::HandlerEntry{handle_document_info, true};
  map["read_docx_structure"] = tools::HandlerEntry{handle_read_docx_structure, true};
  map["list_documents"] = tools::HandlerEntry{handle_list_documents, true};
  return map;
}

}  // namespace vexo::skills
