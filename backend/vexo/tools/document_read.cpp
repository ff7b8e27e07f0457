/*
 * Answers two tool calls with text: one extracts the words of a Word, PDF or Excel file, the other
 * loads an image as base64. Both handlers take the same path: check the path as typed, resolve it
 * to an existing file, check that result again, then open the validated path and work on the open
 * descriptor. Document parsing runs in a stoppable job that hands its result back through captured
 * variables, while the image is read directly in the coroutine. The expected failures come back as
 * answer texts beginning with "Error".
 */
#include "vexo/tools/document_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <array>
#include <vector>

#include "vexo/config/settings.h"
#include "vexo/security/sandbox.h"
#include "vexo/tools/blocking_job.h"
#include "vexo/tools/ocr_pages.h"
#include "vexo/tools/office_reader.h"
#include "vexo/tools/pdf_reader.h"
#include "vexo/tools/registry.h"
#include "vexo/tools/text_files.h"
#include "vexo/tools/utf8_text.h"

namespace vexo::tools {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kDefaultMaxChars = 15'000;
// A PDF text layer shorter than this is treated as missing and the file goes to recognition. The
// page headings count too: "--- Page 1 ---" and its line feed are 15 characters, so a single page
// needs 35 of its own.
constexpr std::size_t kMinPdfText = 50;

// Straight character, curly character.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kQuotePairs = {{
    {"'", "\xE2\x80\x99"},   // right single quotation mark
    {"'", "\xE2\x80\x98"},   // left single quotation mark
    {"\"", "\xE2\x80\x9C"},  // left double quotation mark
    {"\"", "\xE2\x80\x9D"},  // right double quotation mark
}};

// The error_code overload makes a missing or unreachable path count as "no file" where the other
// overload would throw.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again. `from` must not be empty, as an empty text matches at every position and the
  // loop would not end.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// The text in Unicode normalisation form NFC (`composed`) or NFD; nothing when it is not valid.
std::optional<std::string> normalized(std::string_view text, bool composed) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* norm = composed ? unorm2_getNFCInstance(&status) : unorm2_getNFDInstance(&status);
  // ICU calls do nothing once `status` holds a failure, so it is tested after each step that needs
  // its result.
  if (U_FAILURE(status)) return std::nullopt;
  int32_t len16 = 0;
  // This call only measures. With no buffer ICU reports the UTF-16 length together with
  // U_BUFFER_OVERFLOW_ERROR, which is the expected outcome here and not a fault.
  u_strFromUTF8(nullptr, 0, &len16, text.data(), static_cast<int32_t>(text.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  // Without this reset the overflow left by the measuring call would make the real conversion
  // return at once.
  status = U_ZERO_ERROR;
  std::vector<UChar> src(static_cast<std::size_t>(len16) + 1);
  u_strFromUTF8(src.data(), len16 + 1, nullptr, text.data(), static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  // Normalising can lengthen the text: in UTF-16 a character grows at most fourfold under NFD and
  // threefold under NFC. The 16 extra units leave room for a terminator.
  std::vector<UChar> dst(static_cast<std::size_t>(len16) * 4 + 16);
  const int32_t n = unorm2_normalize(norm, src.data(), len16, dst.data(), static_cast<int32_t>(dst.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  int32_t len8 = 0;
  // One UTF-16 unit needs at most three bytes in UTF-8, so four per unit is enough; the string is
  // cut to the written length below.
  std::string out(static_cast<std::size_t>(n) * 4 + 4, '\0');
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &len8, dst.data(), n, &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(len8));
  return out;
}

std::string base64(const std::string& bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes. Eleven bytes give 4 * 4 + 1 = 17.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  // The returned count leaves out the NUL, so this drops it: 17 becomes 16 in the example above.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The sandbox rule: the path as given, then the file found, must lie inside the allowed roots.
// An error text, or empty when allowed.
std::string sandbox_refusal(std::string_view path) {
  // Only a sandbox violation becomes an answer text; another exception from the check passes on to
  // the caller.
  try {
    security::validate_path(path);
  } catch (const security::SandboxViolation& e) {
    return std::string("Error: ") + e.what();
  }
  return {};
}

// What a reader hands back to the handler. `type` ends up in the heading of the answer, as in "PDF
// (2 pages)".
struct Extracted {
  std::string type;
  std::string content;
  // The code points of the whole text, when `content` holds only its beginning.
  std::optional<std::size_t> chars;
};

// Tries the text layer first and falls back to recognition when that is too short. With
// `force_ocr` the text layer is skipped, so `content` is still empty when recognition starts.
Extracted read_pdf(const fs::path& file, bool force_ocr, const JobStop& stop) {
  pdf::Document doc(file, &stop);
  const int count = doc.page_count();
  std::string content;
  if (!force_ocr) {
    for (int i = 0; i < count && !stop.requested(); ++i) {
      std::string text = doc.page_text(i);
      // A blank page is left out but keeps its number: with page 2 blank, the headings read "Page
      // 1" and "Page 3".
      if (text.find_first_not_of(" \t\r\n\f\v") == std::string::npos) continue;
      if (!content.empty()) content += "\n\n";
      content += "--- Page " + std::to_string(i + 1) + " ---\n" + text;
    }
  }
  const std::string pages = std::to_string(count) + " pages";
  // The length in bytes from the first to the last non-blank character, or 0 for a blank text.
  const auto trimmed = [](const std::string& s) {
    const auto a = s.find_first_not_of(" \t\r\n\f\v");
    return a == std::string::npos ? std::size_t{0} : s.find_last_not_of(" \t\r\n\f\v") - a + 1;
  };
  // Both measures must reach the minimum: the first counts the whole text in code points, the
  // second the trimmed text in bytes.
  if (!force_ocr && utf8::length(content) >= kMinPdfText && trimmed(content) >= kMinPdfText) {
    return {"PDF (" + pages + ")", content};
  }
  // A stop may have ended the page loop early, so `content` can be partial here; recognition must
  // not start after it.
  if (stop.requested()) return {"PDF (" + pages + ")", content};
  std::string ocr;
  try {
    ocr = ocr_pages(file, std::nullopt, "eng", stop);
  } catch (const std::exception&) {
    return {"PDF (" + pages + ")", content};  // recognition failed outright
  }
  // ocr_pages can also report a failure as a text starting with "Error:". A short text layer is
  // then still returned, and the notice below replaces only an empty one.
  if (!ocr.starts_with("Error:")) return {"PDF (" + pages + ", OCR)", ocr};
  if (content.empty()) content = "(No extractable text. OCR unavailable: " + ocr + ")";
  return {"PDF (" + pages + ")", content};
}

}  // namespace

std::optional<fs::path> resolve_document_path(std::string_view path) {
  const auto& s = config::settings();
  const fs::path given(path);
  if (is_file(given)) return given;
  // Joining an absolute path to a folder yields that absolute path unchanged, so the folder
  // matters for relative names only.
  if (!s.DOCUMENTS_DIR.empty() && is_file(s.DOCUMENTS_DIR / given)) return s.DOCUMENTS_DIR / given;
  std::error_code ec;
  if (s.KB_UPLOADS_DIR.empty() || !fs::is_directory(s.KB_UPLOADS_DIR, ec)) return std::nullopt;
  if (path.find('.') == std::string_view::npos) {
    std::optional<fs::path> found;
    int matches = 0;
    // The dot belongs to the prefix so that the id "up1" finds "up1.pdf" but not "up10.pdf".
    const std::string prefix = std::string(path) + ".";
    for (const auto& entry : fs::directory_iterator(s.KB_UPLOADS_DIR, ec)) {
      if (entry.path().filename().string().starts_with(prefix)) {
        ++matches;
        found = entry.path();
      }
    }
    // Two files with the same id are ambiguous, so nothing is returned instead of an arbitrary
    // one. A directory with that prefix counts as a match too, hence the file test on the single
    // hit.
    if (matches == 1 && is_file(*found)) return found;
    return std::nullopt;
  }
  if (is_file(s.KB_UPLOADS_DIR / given)) return s.KB_UPLOADS_DIR / given;
  return std::nullopt;
}

std::optional<fs::path> resolve_unicode_path(std::string_view path) {
  const std::string original(path);
  if (fs::exists(fs::path(original))) return fs::path(original);
  for (const auto& [straight, curly] : kQuotePairs) {
    // Each candidate starts from the original text, so the swaps of one pair do not carry over
    // into the next.
    for (const auto& candidate : {replace_all(original, straight, curly), replace_all(original, curly, straight)}) {
      if (candidate != original && fs::exists(fs::path(candidate))) return fs::path(candidate);
    }
  }
  for (bool composed : {true, false}) {
    auto n = normalized(original, composed);
    // `n` is empty when the text is not valid UTF-8. A form equal to the original was already
    // looked up and is skipped.
    if (n && *n != original && fs::exists(fs::path(*n))) return fs::path(*n);
  }
  return std::nullopt;
}

boost::asio::awaitable<std::string> handle_read_document(ToolContext& ctx, const boost::json::object& args) {
  const std::string path = string_arg(args, "path");
  if (path.empty()) co_return "Error: No path provided";
  if (auto refused = sandbox_refusal(path); !refused.empty()) co_return refused;
  const auto found = resolve_document_path(path);
  if (!found) co_return "Error: Document not found: " + path;
  // The resolved file can lie elsewhere than the text suggested, for example when ".." is joined
  // to a documents folder, so it needs its own check.
  if (auto refused = sandbox_refusal(found->string()); !refused.empty()) co_return refused;
  // A negative limit is raised to 0 before the cast, because -1 as an unsigned size would mean no
  // limit at all.
  const auto max_chars = static_cast<std::size_t>(
      std::max(int_arg(args, "max_chars", static_cast<long long>(kDefaultMaxChars)), 0LL));
  std::optional<std::string> sheet;
  if (const auto* v = args.if_contains("sheet_name"); v && v->is_string()) sheet = std::string(v->as_string());
  const bool force_ocr = bool_arg(args, "ocr");
  const std::string ext = utf8::lower(found->extension().string());
  if (ext != ".docx" && ext != ".pdf" && ext != ".xlsx" && ext != ".xls") {
    co_return "Error: Unsupported document format '" + ext + "'. Supported: .docx, .pdf, .xlsx, .xls";
  }

  Extracted doc;
  // The job writes `doc`, `failure` and `not_regular` through references, so they must live in
  // this frame until the job has ended.
  std::string failure;
  bool not_regular = false;
  const fs::path checked = *found;
  auto outcome = co_await run_stoppable(ctx, [&](const JobStop& stop) -> std::string {
    try {
      // The readers open the descriptor the sandbox checked (a regular file reached through no
      // link), by its /proc name, so a link swapped in after the check is never followed.
      const security::UniqueFd fd = security::open_regular(security::validate_path(checked.string()), O_RDONLY);
      // The name is valid only while `fd` is open, so both share one scope. It has no extension,
      // which is why the reader is chosen by `ext`, taken from the path found earlier.
      const fs::path file = "/proc/self/fd/" + std::to_string(fd.get());
      if (ext == ".docx") {
        doc = {"Word document", office::docx_text(file)};
      } else if (ext == ".pdf") {
        doc = read_pdf(file, force_ocr, stop);
      } else {
        // The Excel readers get the limit so they can return just the beginning of the text, with
        // the full count in `book.chars`.
        auto book = ext == ".xlsx" ? office::xlsx_text(file, sheet, stop.flag(), max_chars)
                                   : office::xls_text(file, sheet, stop.flag(), max_chars);
        doc = {"Excel (" + std::to_string(book.sheet_count) + " sheets)", std::move(book.text), book.chars};
      }
    } catch (const security::NotRegularFile&) {
      not_regular = true;
    } catch (const std::exception& e) {
      failure = e.what();
      // A reader's error names the file it was given: show the user's own path instead.
      for (std::size_t at; (at = failure.find("/proc/self/fd/")) != std::string::npos;) {
        // 14 is the length of "/proc/self/fd/"; the loop then steps over the descriptor's digits,
        // so ".../fd/12: bad" becomes the user's path followed by ": bad".
        std::size_t end = at + 14;
        while (end < failure.size() && failure[end] >= '0' && failure[end] <= '9') ++end;
        failure.replace(at, end - at, checked.string());
      }
    }
    // The job must return a string, but its results are already in the captured variables.
    return {};
  });
  if (!outcome) co_return "Error: Stopped before the document was read";
  if (not_regular) co_return "Error: Not a regular file: " + path;
  if (!failure.empty()) co_return "Error reading document: " + failure;

  // When the reader returned just a beginning, its own count stands for the whole; measuring
  // `content` would give too small a total.
  const std::size_t total = doc.chars ? *doc.chars : utf8::length(doc.content);
  std::string content = doc.content;
  // The limit counts code points, not bytes. A text of 62 with a limit of 10 keeps 10 and reports
  // 52 remaining.
  if (total > max_chars) {
    content = utf8::prefix(doc.content, max_chars) + "\n\n... [truncated, " +
              std::to_string(total - max_chars) + " chars remaining]";
  }
  co_return "\xF0\x9F\x93\x84 " + doc.type + " content (" + std::to_string(total) + " chars):\n\n" + content;
}

boost::asio::awaitable<std::string> handle_read_image(ToolContext& ctx, const boost::json::object& args) {
  const std::string path = string_arg(args, "path");
  if (path.empty()) co_return "Error: No path provided";
  if (auto refused = sandbox_refusal(path); !refused.empty()) co_return refused;
  const auto found = resolve_unicode_path(path);
  if (!found) co_return "Error: Image not found: " + path;
  if (auto refused = sandbox_refusal(found->string()); !refused.empty()) co_return refused;
  std::string data;
  std::uintmax_t size = 0;
  std::string media_type;
  try {
    // The file checked is the one read: opened through no link, a regular file only.
    const security::UniqueFd fd = security::open_regular(security::validate_path(found->string()), O_RDONLY);
    // The size comes from the open descriptor, so it belongs to the file that is read below even
    // if the path is replaced meanwhile.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw std::system_error(errno, std::generic_category(), found->string());
    size = static_cast<std::uintmax_t>(st.st_size);
    // Size is judged before format, so an oversized HEIC file gets the size message.
    if (size > kMaxImageBytes) {
      co_return "Error: Image too large (" + one_decimal(static_cast<double>(size) / (1024.0 * 1024.0)) +
                "MB). Maximum: 20MB";
    }
    // The media type follows from the extension alone; the bytes are not inspected.
    const std::string ext = utf8::lower(found->extension().string());
    if (ext == ".heic" || ext == ".heif")
      co_return "Error: HEIC/HEIF images are not supported. Please convert to JPEG or PNG first.";
    if (ext == ".png") {
      media_type = "image/png";
    } else if (ext == ".jpg" || ext == ".jpeg") {
      media_type = "image/jpeg";
    } else if (ext == ".gif") {
      media_type = "image/gif";
    } else if (ext == ".webp") {
      media_type = "image/webp";
    } else {
      co_return "Error: Unsupported image format '" + ext + "'. Supported: PNG, JPEG, GIF, WEBP";
    }
    char buf[65536];
    for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) != 0;) {
      // A read interrupted by a signal is simply repeated. This test must stand before the next
      // one, which treats a negative count as an error.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + found->string());
      data.append(buf, static_cast<std::size_t>(n));
      // The file may grow after fstat, so the limit is applied again to the bytes received.
      // Exactly kMaxImageBytes is still accepted.
      if (data.size() > kMaxImageBytes) throw std::runtime_error("grew while read: " + found->string());
    }
  } catch (const security::NotRegularFile&) {
    co_return "Error: Not a regular file: " + path;
  } catch (const std::exception& e) {
    co_return std::string("Error reading image: ") + e.what();
  }
  const std::string encoded = base64(data);
  const std::string name = found->filename().string();
  const std::string kib = one_decimal(static_cast<double>(size) / 1024.0);
  // With an agent the image is queued on its context and the answer only announces it. Without one
  // there is nowhere to queue it, so the bytes travel inside the answer as a data URL.
  if (AgentContext* agent = ctx.agent()) {
    agent->pending_images.push_back(PendingImage{encoded, media_type, found->string(), std::nullopt});
    co_return "\xE2\x9C\x85 Image loaded: " + name + " (" + kib +
              "KB)\nThe image is now in my visual context. I can see and analyze its contents.";
  }
  co_return "Image loaded: " + name + " (" + kib + "KB)\n\n\xF0\x9F\x93\xB7IMAGE:data:" + media_type +
            ";base64," + encoded;
}

}  // namespace vexo::tools
