/*
 * Answers the PDF tools: page operations, form filling, OCR and table extraction. A handler first
 * checks its arguments and paths on the event loop, then does the file work in a job run off the
 * loop, and builds its reply from what the job left in the handler's local variables. Problems
 * come back as text beginning with "Error", not as exceptions. New files go through write_output
 * or write_outputs, which may choose another name than the one asked for, so replies quote the
 * name that was returned.
 */
#include "vexo/skills/pdf_handlers.h"

#include <re2/re2.h>
#include <spdlog/spdlog.h>

#include <boost/json.hpp>

#include <charconv>
#include <fstream>
#include <sstream>
#include <set>

#include "text/text.h"
#include "vexo/config/settings.h"
#include "vexo/security/sandbox.h"
#include "vexo/skills/office/pdf_ops.h"
#include "vexo/skills/office/pdf_stamp.h"
#include "vexo/skills/office/pdf_tables.h"
#include "vexo/skills/office/package.h"
#include "vexo/skills/output.h"
#include "vexo/tools/ocr_pages.h"
#include "vexo/tools/utf8_text.h"

namespace vexo::skills {

namespace fs = std::filesystem;
namespace json = boost::json;
using halvo::text::ascii_lower;
using halvo::text::trimmed;
using tools::string_arg;

namespace {

// The common steps: the path given, found, a PDF, allowed. Empty on success.
std::string pdf_source(const json::object& args, fs::path& out) {
  // The extension is tested on the resolved path, since the argument may be a bare upload id such
  // as "a1b2c3" with no extension of its own. `out` is set only when the checks pass.
  const std::string path = trimmed(string_arg(args, "path"));
  if (path.empty()) return "Error: 'path' is required.";
  auto r = resolve_doc_path(path);
  if (!r) return "Error: file not found: " + path;
  if (ascii_lower(r->extension().string()) != ".pdf") return "Error: this tool only works with PDF files.";
  if (auto refused = sandbox_refusal(*r)) return *refused;
  out = *r;
  return {};
}

// 1-based page numbers; absent or null: nothing; anything but a list of numbers throws.
std::optional<std::vector<int>> pages_arg(const json::object& args) {
  // It throws on bad input, so it is called inside the jobs, where the exception turns into the
  // failure text of the reply. A page written as 2.0 is a double in JSON and is refused too.
  const auto* v = args.if_contains("pages");
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_array()) throw std::invalid_argument("pages must be a list of page numbers");
  std::vector<int> out;
  for (const auto& p : v->as_array()) {
    if (p.is_int64()) out.push_back(static_cast<int>(p.as_int64()));
    else if (p.is_uint64()) out.push_back(static_cast<int>(p.as_uint64()));
    else throw std::invalid_argument("pages must be a list of page numbers, got " + json::serialize(p));
  }
  return out;
}

fs::path output_arg(const json::object& args, const std::string& fallback) { return output_path_arg(args, fallback); }

std::optional<long long> whole_number(std::string_view s) {
  s = halvo::text::trim(s);
  long long v = 0;
  // from_chars stops at the first character it can't use, so `end` must reach the end of the text:
  // "12a" is refused although 12 was read. It takes no leading "+", and a number too large for
  // long long is refused through `ec`.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// {1, 3} becomes "[1, 3]".
std::string pages_text(const std::vector<int>& pages) {
  std::string out = "[";
  for (std::size_t i = 0; i < pages.size(); ++i) out += (i ? ", " : "") + std::to_string(pages[i]);
  return out + "]";
}

}  // namespace

// The job captures this coroutine's locals by reference. That works because the frame stays
// suspended at the co_await until the job's result is back; a job that outlived the await would
// use dead variables.
boost::asio::awaitable<std::string> handle_pdf_operations(tools::ToolContext& ctx, const json::object& args) {
  fs::path src;
  // Tested ahead of pdf_source so that a missing path is reported before a missing operation, and
  // a missing operation before a file that can't be found.
  if (const std::string path = trimmed(string_arg(args, "path")); path.empty()) co_return "Error: 'path' is required.";
  const std::string operation = ascii_lower(trimmed(string_arg(args, "operation")));
  if (operation.empty()) co_return "Error: 'operation' is required.";
  if (auto error = pdf_source(args, src); !error.empty()) co_return error;
  static const std::set<std::string> known = {"split", "rotate", "encrypt", "decrypt", "watermark"};
  if (!known.contains(operation)) {
    co_return "Error: unknown operation '" + operation + "'. Supported: split, rotate, encrypt, decrypt, watermark.";
  }
  // The folder is created here, before the job, because the temporary files are made in the target
  // folder.
  const fs::path dir = documents_dir();
  const std::string name = src.filename().string();
  const std::string stem = src.stem().string();
  const std::string password = string_arg(args, "password");

  // Checks that need no file opened.
  const long long angle = tools::int_arg(args, "angle", 90);
  // `angle` defaults to 90 and is judged only for a rotation, so a stray value does not stop
  // another operation.
  if (operation == "rotate" && angle != 90 && angle != 180 && angle != 270) co_return "Error: angle must be 90, 180, or 270.";
  if (operation == "encrypt" && password.empty()) co_return "Error: 'password' is required for encryption.";
  if (operation == "decrypt" && password.empty()) co_return "Error: 'password' is required for decryption.";
  const std::string stamp_text = string_arg(args, "watermark_text");
  const std::string stamp_pdf = trimmed(string_arg(args, "watermark_pdf"));
  // Set only when 'watermark_pdf' is given. When both kinds of watermark are given, the PDF wins
  // and the text is ignored. Its path comes from the caller as well, so it passes the same sandbox
  // check as the source.
  std::optional<fs::path> stamp_file;
  if (operation == "watermark") {
    if (stamp_text.empty() && stamp_pdf.empty()) co_return "Error: provide 'watermark_text' or 'watermark_pdf'.";
    if (!stamp_pdf.empty()) {
      stamp_file = resolve_doc_path(stamp_pdf);
      if (!stamp_file) co_return "Error: watermark PDF not found: " + stamp_pdf;
      if (auto refused = sandbox_refusal(*stamp_file)) co_return *refused;
    }
  }
  // Stays empty for a split, which names its own files from the parts and does not read
  // 'output_path'. The other branches of the job may dereference it without a test.
  std::optional<fs::path> target;
  if (operation != "split") {
    // The default name tells the operation: "report.pdf" when rotated gives "report_rotated.pdf".
    target = output_arg(args, stem + "_" + (operation == "rotate" ? "rotated" : operation == "encrypt" ? "encrypted"
                                                : operation == "decrypt" ? "decrypted" : "watermarked") + ".pdf");
    if (auto refused = sandbox_refusal(*target)) co_return *refused;
  }

  std::string answer;
  Built built = co_await build_off_loop(ctx, "PDF operation '" + operation + "'", [&](const tools::JobStop& stop) -> fs::path {
    if (operation == "split") {
      // Opened once and used for the page count as well as for writing the parts.
      const office::pdf_ops::PageSource source(src);
      const int count = source.page_count();
      const std::string ranges = trimmed(string_arg(args, "page_ranges", "each"));
      std::vector<std::pair<std::string, std::vector<int>>> parts;  // label, pages
      std::string bad_part;  // the parts before a bad one are still written
      // A blank 'page_ranges' counts as "each": one part per page.
      if (ascii_lower(ranges) == "each" || ranges.empty()) {
        for (int n = 1; n <= count; ++n) parts.push_back({"page_" + std::to_string(n), {n}});
      } else {
        std::size_t start = 0;
        // The test is `<=` so that a trailing comma still yields an empty last part, which is then
        // refused. For "1," the first round sets `start` to 2, equal to the size, and the second
        // reads "". Without a trailing comma, `start` ends one past the size and the loop stops.
        while (start <= ranges.size() && bad_part.empty()) {
          std::size_t comma = ranges.find(',', start);
          if (comma == std::string::npos) comma = ranges.size();
          const std::string part = trimmed(ranges.substr(start, comma - start));
          start = comma + 1;
          const auto hyphen = part.find('-');
          std::vector<int> pages;
          std::string label;
          // Any hyphen makes the part a range, so "-3" is an invalid range with an empty first
          // bound, not the number minus three.
          if (hyphen != std::string::npos) {
            const auto a = whole_number(part.substr(0, hyphen)), b = whole_number(part.substr(hyphen + 1));
            if (!a || !b) {
              bad_part = "invalid page range '" + part + "'";
              break;
            }
            // Bounds are cut to the document: in a 4-page file "3-9" gives pages 3 and 4. The
            // comparison is done in long long, so a huge bound is clamped before the cast to int.
            // The label keeps the bounds as typed, "pages_3-9".
            for (long long n = std::max(1LL, *a); n <= std::min<long long>(*b, count); ++n) pages.push_back(static_cast<int>(n));
            label = "pages_" + trimmed(part.substr(0, hyphen)) + "-" + trimmed(part.substr(hyphen + 1));
          } else {
            const auto n = whole_number(part);
            if (!n) {
              bad_part = "invalid page number '" + part + "'";
              break;
            }
            if (*n >= 1 && *n <= count) pages.push_back(static_cast<int>(*n));
            label = "page_" + part;
          }
          parts.push_back({label, std::move(pages)});
        }
      }
      std::vector<fs::path> wanted;
      // Labels may repeat: "1,1" asks for one name twice, and the second file is moved to the next
      // free name when the batch is claimed.
      for (const auto& part : parts) wanted.push_back(dir / (stem + "_" + part.first + ".pdf"));
      const std::vector<fs::path> written = write_outputs(wanted, [&](const std::vector<fs::path>& tmps) {
        for (std::size_t i = 0; i < parts.size(); ++i) {
          // Asked before each part. Throwing, rather than returning early, makes write_outputs
          // remove the parts already built, so a stopped split leaves no partial set.
          if (stop.requested()) throw std::runtime_error("stopped");
          source.write_pages(parts[i].second, tmps[i]);
        }
      });
      // Thrown only after the batch has been claimed, so the good parts stay on disk while the
      // reply reports the bad one. For "1,x,3" page 1 is written, "x" is reported and 3 is not
      // reached.
      if (!bad_part.empty()) throw std::invalid_argument(bad_part);
      answer = "Split " + name + " into " + std::to_string(written.size()) + " file(s):";
      for (const auto& w : written) answer += "\n- " + w.filename().string();
      // Several files have no single path to return; `answer` carries their names.
      return {};
    }
    if (operation == "rotate") {
      // No pages and an empty list are treated alike, and the reply then says "all pages".
      const auto pages = pages_arg(args).value_or(std::vector<int>{});
      const fs::path out = write_output(*target, [&](const fs::path& tmp) {
        office::pdf_ops::rotate(src, pages, static_cast<int>(angle), tmp);
      });
      answer = "Rotated " + (pages.empty() ? std::string("all pages") : "pages " + pages_text(pages)) + " by " +
               std::to_string(angle) + "\xC2\xB0 in " + name + "\nSaved to: `" + out.string() + "`";
      return out;
    }
    if (operation == "encrypt") {
      // Without an owner password of its own, the file gets the user password for both roles.
      std::string owner = string_arg(args, "owner_password");
      if (owner.empty()) owner = password;
      const fs::path out = write_output(*target, [&](const fs::path& tmp) { office::pdf_ops::encrypt(src, password, owner, tmp); });
      answer = "Encrypted " + name + " with password protection.\nSaved to: `" + out.string() + "`";
      return out;
    }
    if (operation == "decrypt") {
      // Asked before write_output, so an unencrypted source gets a plain reply and no copy is
      // made.
      if (!office::pdf_ops::is_encrypted(src)) {
        answer = name + " is not encrypted.";
        return {};
      }
      // write_output has already removed its temporary file when this exception arrives. It is
      // caught here so that a wrong password has its own reply instead of the general "Error
      // during decrypt" one.
      try {
        const fs::path out = write_output(*target, [&](const fs::path& tmp) { office::pdf_ops::decrypt(src, password, tmp); });
        answer = "Decrypted " + name + ".\nSaved to: `" + out.string() + "`";
        return out;
      } catch (const office::pdf_ops::PdfPasswordError&) {
        answer = "Error: incorrect password.";
        return {};
      }
    }
    // watermark
    std::string stamp;
    // Both kinds of watermark end as the bytes of a PDF, so one overlay call serves them.
    if (stamp_file) {
      std::ifstream in(*stamp_file, std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      stamp = bytes.str();
    } else {
      double opacity = 0.15;
      // Integers count as numbers too, so 1 is read as 1.0; a value of another type, such as "0.5"
      // in quotes, leaves the default in place.
      if (const auto* o = args.if_contains("opacity"); o && o->is_number()) opacity = o->to_number<double>();
      stamp = office::text_stamp_pdf(stamp_text, opacity);
    }
    // Filled by the build callback, which write_output has run by the time it returns, so the
    // count is ready for the reply.
    int pages = 0;
    const fs::path out = write_output(*target, [&](const fs::path& tmp) { pages = office::pdf_ops::overlay(src, stamp, tmp); });
    answer = "Added watermark to " + name + " (" + std::to_string(pages) + " pages)\nSaved to: `" + out.string() + "`\n\n" +
             preview_marker(out.filename().string());
    return out;
  });
  if (built.stopped) co_return "Error: Stopped before the operation ended";
  if (!built.failure.empty()) co_return "Error during " + operation + ": " + built.failure;
  co_return answer;
}

// Works in two ways: without values in 'fields' it lists the form's fields and writes nothing;
// with values it fills them into a new file and registers that file as a document.
boost::asio::awaitable<std::string> handle_fill_pdf_form(tools::ToolContext& ctx, const json::object& args) {
  fs::path src;
  if (auto error = pdf_source(args, src); !error.empty()) co_return error;
  const std::string name = src.filename().string();
  std::vector<std::pair<std::string, std::string>> values;
  if (const auto* f = args.if_contains("fields"); f && f->is_object()) {
    for (const auto& [key, v] : f->as_object()) {
      // Strings go in as they are, booleans as "true" or "false", and other values as their JSON
      // text, so the number 12 becomes "12".
      values.emplace_back(std::string(key), v.is_string() ? std::string(v.as_string()) : v.is_bool() ? (v.as_bool() ? "true" : "false")
                                                                                            : json::serialize(v));
    }
  }
  // Left empty when there is nothing to fill. The job dereferences it only after the listing
  // branch has returned, so the two tests of `values` must stay in step.
  std::optional<fs::path> target;
  if (!values.empty()) {
    documents_dir();
    target = output_arg(args, src.stem().string() + "_filled.pdf");
    if (auto refused = sandbox_refusal(*target)) co_return *refused;
  }
  std::string answer;
  Built built = co_await build_off_loop(ctx, "PDF form filling", [&](const tools::JobStop&) -> fs::path {
    std::vector<office::pdf_ops::FormField> fields;
    try {
      // The fields are read even when values are to be filled, so that an XFA form or a PDF
      // without fields is answered before an output is begun.
      fields = office::pdf_ops::form_fields(src);
    } catch (const office::pdf_ops::XfaForm&) {
      answer = "Error: this PDF uses XFA forms, which are not supported. XFA is a legacy Adobe format. Try re-saving the form as AcroForm in Adobe Acrobat.";
      return {};
    }
    if (fields.empty()) {
      answer = "No fillable form fields found in " + name + ".";
      return {};
    }
    if (values.empty()) {
      static const std::map<std::string, std::string> types = {
          {"/Tx", "Text"}, {"/Btn", "Checkbox/Radio"}, {"/Ch", "Dropdown/List"}, {"/Sig", "Signature"}, {"", "Unknown"}};
      answer = "**Form fields in " + name + "** (" + std::to_string(fields.size()) + " fields):\n";
      for (const auto& f : fields) {
        // A type missing from the table is shown by its raw name.
        auto t = types.find(f.type);
        answer += "\n- `" + f.name + "` (" + (t == types.end() ? f.type : t->second) + ")";
        if (!f.value.empty()) answer += " = \"" + f.value + "\"";
      }
      return {};
    }
    // `answer` stays empty on this path, and that is how the code after the job tells a filled
    // form from a reply that is already complete. Setting it here would skip the registration.
    return write_output(*target, [&](const fs::path& tmp) { office::pdf_ops::fill_form(src, values, tmp); });
  });
  if (built.stopped) co_return "Error: Stopped before the form was filled";
  if (!built.failure.empty()) co_return "Error with PDF form: " + built.failure;
  if (!answer.empty()) co_return answer;
  const std::string abs = fs::absolute(built.path).string();
  co_await register_document_in_db(built.path.stem().string(), abs, "pdf");
  co_return "Filled " + std::to_string(values.size()) + " field(s) in " + name + "\nSaved to: `" + abs + "`\n\n" +
      preview_marker(built.path.filename().string());
}

// Produces text and no file, so it uses run_stoppable directly and catches the job's exceptions
// itself, where the other handlers leave that to build_off_loop.
boost::asio::awaitable<std::string> handle_ocr_pdf(tools::ToolContext& ctx, const json::object& args) {
  fs::path src;
  if (auto error = pdf_source(args, src); !error.empty()) co_return error;
  const std::string language = trimmed(string_arg(args, "language", "eng"));
  // Codes joined by "+", such as "eng+deu", pass; "eng+", "-l" and anything with a slash, dot or
  // blank do not. The match covers the whole text.
  static const RE2 kLanguage("[A-Za-z0-9_]+(\\+[A-Za-z0-9_]+)*");
  if (!RE2::FullMatch(language, kLanguage)) co_return "Error: invalid language code";
  std::string text, failure;
  // The job's own result is an empty string that nobody reads: text and error travel through the
  // captured locals, and an empty `outcome` means the run was stopped.
  auto outcome = co_await tools::run_stoppable(ctx, [&](const tools::JobStop& stop) -> std::string {
    try {
      text = tools::ocr_pages(src, pages_arg(args), language, stop);
    } catch (const std::exception& e) {
      failure = e.what();
      spdlog::error("OCR failed: {}", failure);
    }
    return {};
  });
  if (!outcome) co_return "Error: Stopped before the text was recognised";
  if (!failure.empty()) co_return "Error during OCR: " + failure;
  // Here the failure arrives as ordinary text instead of an exception, so it has to be told apart
  // by its prefix before the result is presented.
  if (text.starts_with("Error:")) {
    co_return "Error: tesseract not found. Install with `brew install tesseract` (macOS) or ensure it's bundled in the app.";
  }
  co_return "\xF0\x9F\x93\x84 OCR result from " + src.filename().string() + " (" + std::to_string(tools::utf8::length(text)) +
      " chars):\n\n" + text;
}

// "json" puts the tables in the reply and writes no file, "xlsx" writes a workbook, and any other
// format value is written as CSV.
boost::asio::awaitable<std::string> handle_extract_pdf_tables(tools::ToolContext& ctx, const json::object& args) {
  fs::path src;
  if (auto error = pdf_source(args, src); !error.empty()) co_return error;
  const std::string name = src.filename().string();
  const std::string format = ascii_lower(trimmed(string_arg(args, "output_format", "csv")));
  std::optional<fs::path> target;
  if (format != "json") {
    documents_dir();
    target = output_arg(args, src.stem().string() + (format == "xlsx" ? "_tables.xlsx" : "_tables.csv"));
    if (auto refused = sandbox_refusal(*target)) co_return *refused;
  }
  // Declared outside the job because the reply needs the tables after the job has ended.
  std::vector<office::PdfTable> tables;
  Built built = co_await build_off_loop(ctx, "PDF table extraction", [&](const tools::JobStop& stop) -> fs::path {
    // The stop flag is handed down so that the search itself can notice a stop, since this job has
    // no loop of its own to check it in.
    tables = office::find_pdf_tables(src, pages_arg(args), stop.flag());
    if (tables.empty() || !target) return {};
    return write_output(*target, [&](const fs::path& tmp) {
      if (format == "xlsx") office::tables_xlsx(tables, tmp);
      else office::write_file_bytes(tmp, office::tables_csv(tables));
    });
  });
  if (built.stopped) co_return "Error: Stopped before the tables were read";
  if (!built.failure.empty()) co_return "Error extracting tables: " + built.failure;
  // Must come before the code that uses `built.path`: with no tables the job returned an empty
  // path even though `target` was set.
  if (tables.empty()) co_return "No tables found in " + name + ".";
  if (!target) {
    std::string out = "Found " + std::to_string(tables.size()) + " table(s) in " + name + ":\n";
    for (std::size_t i = 0; i < tables.size(); ++i) {
      const auto& t = tables[i];
      // The column count is that of the first row, so a table must hold at least one row.
      out += (i ? "\n" : "") + std::string("Page ") + std::to_string(t.page) + ", Table " + std::to_string(t.table_index) +
             ": " + std::to_string(t.rows.size()) + " rows x " + std::to_string(t.rows.front().size()) + " cols";
    }
    co_return out + "\n\n```json\n" + office::tables_json(tables) + "\n```";
  }
  std::size_t rows = 0;
  for (const auto& t : tables) rows += t.rows.size();
  const std::string abs = fs::absolute(built.path).string();
  co_await register_document_in_db(built.path.stem().string(), abs, format);
  co_return "Extracted " + std::to_string(tables.size()) + " table(s) (" + std::to_string(rows) + " rows) from " + name +
      "\nSaved to: `" + abs + "`";
}

// The keys are the tool names that a dispatched call uses, so renaming one changes which calls
// reach the handler.
tools::HandlerMap pdf_handlers() {
  tools::HandlerMap map;
  map["extract_pdf_tables"] = tools::HandlerEntry{handle_extract_pdf_tables, true};
  map["pdf_operations"] = tools::HandlerEntry{handle_pdf_operations, true};
  map["fill_pdf_form"] = tools::HandlerEntry{handle_fill_pdf_form, true};
  map["ocr_pdf"] = tools::HandlerEntry{handle_ocr_pdf, true};
  return map;
}

}  // namespace vexo::skills
