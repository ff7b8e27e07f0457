// The file tools: read, write, list, and edit with a tolerant match.
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <variant>

#include <boost/json/parse.hpp>
#include <openssl/crypto.h>

#include "net/runtime.h"
#include "vexo/security/sandbox.h"
#include "vexo/tools/families.h"
#include "vexo/tools/lsp_tools.h"
#include "vexo/tools/replacers.h"
#include "vexo/tools/text_files.h"
#include "vexo/tools/utf8_text.h"

namespace vexo::tools::families {

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Gives the model five file tools that share one routine: the path is checked against the sandbox,
// the disk work runs as a job on the blocking pool, and the coroutine then takes up the answer on
// the loop. Reading and writing leave a hash and a read time on record; the two edit tools compare
// the file with that record before they match anything, and refuse if it has changed. Edits are
// made on text in memory and written back as a whole file. After write_file and edit_file the
// findings of the language server are added to the answer.
constexpr long long kReadDefaultChars = 10'000;
// The texts in kFileDefinitions quote the read and list limits as plain numbers, so a change here
// needs the same change there.
constexpr long long kReadMaxChars = 20'000;
constexpr long long kListDefault = 50;
constexpr long long kListMax = 200;
// The refusal in multi_edit_file spells out this number too.
constexpr std::size_t kMaxEdits = 50;

// Files with these endings are shown with line numbers by read_file. Entries need the leading dot
// and lower case, because they are compared with the result of lower_extension.
constexpr std::string_view kCodeExtensions[] = {
    ".c",  ".cpp", ".css",  ".go",     ".h",     ".hpp", ".html", ".java",
    ".js", ".json", ".jsx", ".kt",     ".py",    ".rb",  ".rs",   ".sh",
    ".svelte", ".swift", ".toml", ".ts", ".tsx", ".vue", ".yaml", ".yml"};
// read_file turns these away by name, before it opens the file.
constexpr std::string_view kDocumentExtensions[] = {".doc", ".docx", ".pdf", ".ppt",
                                                    ".pptx", ".xls", ".xlsx"};

// Lowers the ASCII letters alone, so the locale plays no part and UTF-8 bytes stay as they are.
// Main.CPP gives .cpp; Makefile and .bashrc give an empty string, which matches neither list.
std::string lower_extension(const fs::path& p) {
  std::string e = p.extension().string();
  for (auto& c : e) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return e;
}

// The array is taken by reference so that its length N is deduced; passed by value it would decay
// to a pointer and std::end would not compile.
template <std::size_t N>
bool one_of(const std::string& ext, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), ext) != std::end(list);
}

// `from` must not be empty: find would then succeed at every position and the loop would not end.
std::string replace_all_of(std::string s, std::string_view from, std::string_view to) {
  std::size_t p = 0;
  while ((p = s.find(from, p)) != std::string::npos) {
    s.replace(p, from.size(), to);
    // Steps over the inserted text, so a replacement that contains `from` is not replaced again.
    p += to.size();
  }
  return s;
}

// A text the model wrote with escaped line breaks and no real one gets real ones.
std::string repair_escapes(std::string text) {
  // One real line break is taken as proof that the text was written properly, and its escapes
  // stay. Without an escaped line break nothing is touched either, so a lone escaped tab survives.
  if (text.find('\n') != std::string::npos || text.find("\\n") == std::string::npos) return text;
  text = replace_all_of(std::move(text), "\\n", "\n");
  text = replace_all_of(std::move(text), "\\t", "\t");
  text = replace_all_of(std::move(text), "\\'", "'");
  return replace_all_of(std::move(text), "\\\"", "\"");
}

// The error_code overload reports bad syntax without throwing. A bare number or a quoted string
// counts as JSON too; empty text does not.
bool parses_as_json(std::string_view text) {
  json::error_code ec;
  json::parse(text, ec);
  return !ec;
}

// The sandbox's answer for `path`, or its resolved form.
std::variant<fs::path, std::string> checked(std::string_view path) {
  try {
    // Only a SandboxViolation becomes an answer; any other exception passes through to the caller.
    return security::validate_path(path);
  } catch (const security::SandboxViolation& e) {
    return std::string("Error: ") + e.what();
  }
}

// The common path rule: the `path` argument as given, the file worked on, or the refusal.
struct Target {
  // Kept for the answers, so the model sees the path it wrote and not the resolved one.
  std::string given;
  fs::path file;
  // Empty means that `file` may be used; otherwise `file` is empty and the handler returns this
  // text at once.
  std::string refusal;
};

Target target_of(const json::object& args) {
  Target t{string_arg(args, "path"), {}, {}};
  if (t.given.empty()) {
    t.refusal = "Error: No path provided";
    return t;
  }
  auto resolved = checked(t.given);
  if (auto* refusal = std::get_if<std::string>(&resolved)) {
    t.refusal = *refusal;
  } else {
    t.file = std::get<fs::path>(resolved);
  }
  return t;
}

std::string name_of(std::string_view path) { return fs::path(path).filename().string(); }

std::string line_count_text(std::string_view text) { return std::to_string(text_lines(text).size()); }

std::string not_regular(const std::string& given) { return "Error: Not a regular file: " + given; }

// The answer of file work done off the loop, and the hash of the file it read or wrote.
struct FileAnswer {
  std::string text;
  // Left unset on failure, so a failed read or write does not change what is on record for the
  // file.
  std::optional<std::string> hash;  // set: the file's hash and read time are recorded
};

// Runs `job` on the blocking pool, so that a large file or folder does not hold up the loop.
// Only a reference crosses to the pool: what the job holds stays in the caller's frame. The
// content hash leaves OpenSSL's state for the pool thread behind, which would outlive every
// use; it is released when the job is done.
template <class R>
boost::asio::awaitable<R> on_pool(const std::function<R()>& job) {
  co_return co_await net::offload([&job] {
    R r = job();
    // Comes after the job because hashing inside it may set up the thread's OpenSSL state again;
    // the result waits in `r` meanwhile.
    OPENSSL_thread_stop();
    return r;
  });
}

// Runs `job` (reading, formatting, writing) on the pool, then records the hash on the loop.
boost::asio::awaitable<std::string> file_job(const fs::path& file, const std::function<FileAnswer()>& job) {
  FileAnswer a = co_await on_pool(job);
  // The two records serve the two checks in stale_refusal: the hash for the first, the read time
  // for the second.
  if (a.hash) {
    remember_hash(file, *a.hash);
    record_read(file);
  }
  co_return std::move(a.text);
}

// Runs on a pool thread, so it returns the hash for file_job to record and does not record it
// itself. Lines are picked first and the character limit is applied to the result, while the
// counts and the hash in the heading describe the whole file.
FileAnswer read_file_job(const Target& target, const json::object& args) {
  const std::string& path = target.given;
  const fs::path& file = target.file;
  std::error_code ec;
  // With the error_code overload a path that cannot be examined counts as not found and does not
  // throw.
  if (!fs::exists(file, ec)) return {"Error: File not found: " + path, {}};
  const std::string ext = lower_extension(file);
  if (one_of(ext, kDocumentExtensions)) {
    return {"\xE2\x9A\xA0\xEF\xB8\x8F **Wrong tool!** `" + ext +
                "` files are binary documents.\n\n**Use `read_document` instead** to read this file:\n"
                "```\nread_document(path=\"" + path + "\")\n```",
            {}};
  }
  std::string text;
  try {
    text = read_text(file, string_arg(args, "encoding", "utf-8"));
  } catch (const DecodeError& e) {
    return {"Error: File is not a text file (encoding error: " + utf8::prefix(e.what(), 100) +
                "). For binary documents like Word/PDF/Excel, use `read_document` instead.",
            {}};
  } catch (const FileTooLarge& e) {
    return {std::string("Error: ") + e.what(), {}};
  } catch (const security::NotRegularFile&) {
    return {not_regular(path), {}};
  } catch (const std::exception& e) {
    return {std::string("Error reading file: ") + e.what(), {}};
  }
  // Taken from the decoded text of the whole file, even if a few lines are returned, so reading a
  // range is enough to edit the file afterwards.
  const std::string hash = short_hash(text);
  const auto lines = text_lines(text);
  const long long count = static_cast<long long>(lines.size());
  // Zero stands for not given, which is why lines count from 1.
  const long long start = int_arg(args, "start_line"), end = int_arg(args, "end_line");
  const bool ranged = start != 0 || end != 0;
  long long first = 1, last = count;
  std::string note;
  if (ranged) {
    first = std::max(1LL, start == 0 ? 1LL : start);
    last = std::min(count, end == 0 ? count : end);
    note = ", lines " + std::to_string(first) + "-" + std::to_string(last) + " of " + std::to_string(count);
  }
  std::string body;
  if (one_of(ext, kCodeExtensions)) {
    const std::size_t width = std::to_string(last).size();
    for (long long i = first; i <= last; ++i) {
      if (i > first) body += '\n';
      std::string n = std::to_string(i);
      if (n.size() < width) body.append(width - n.size(), ' ');
      body += n;
      body += "| ";
      body += lines[static_cast<std::size_t>(i - 1)];
    }
  } else if (ranged) {
    for (long long i = first; i <= last; ++i) {
      if (i > first) body += '\n';
      body += lines[static_cast<std::size_t>(i - 1)];
    }
  } else {
    // Without a range the text is passed on untouched, so its own line endings and final line
    // break are kept.
    body = text;
  }
  // A negative value becomes 0 and 50000 becomes 20000. At 0 the heading is still returned,
  // without any content.
  const long long limit = std::clamp(int_arg(args, "max_chars", kReadDefaultChars), 0LL, kReadMaxChars);
  // Counts characters, not bytes, and includes the line numbers added above. The cut can fall in
  // the middle of a line.
  const bool cut = utf8::length(body) > static_cast<std::size_t>(limit);
  if (cut) body = utf8::prefix(body, static_cast<std::size_t>(limit));
  std::string out = "File content (" + std::to_string(utf8::length(text)) + " chars, " +
                    std::to_string(count) + " lines, hash:" + hash + note + "):\n\n" + body;
  if (cut) out += "\n\n... [truncated, use start_line/end_line to read specific sections]";
  return {std::move(out), hash};
}

boost::asio::awaitable<std::string> read_file(ToolContext&, const json::object& args) {
  const Target target = target_of(args);
  if (!target.refusal.empty()) co_return target.refusal;
  const fs::path& file = target.file;
  // The job refers to this coroutine's locals, which stay alive while it is suspended on the
  // co_await below.
  std::function<FileAnswer()> job = [&target, &args] { return read_file_job(target, args); };
  co_return co_await file_job(file, job);
}

FileAnswer write_file_job(const Target& target, const json::object& args, const std::string& content) {
  const std::string& path = target.given;
  const fs::path& file = target.file;
  const std::string encoding = string_arg(args, "encoding", "utf-8");
  std::string hash;
  try {
    // Encoding comes before the file is opened, so text that does not fit the encoding leaves the
    // file as it was.
    const std::string bytes = encode_text(content, encoding);
    // A `mode` of append is accepted as well, though the definition offers the `append` flag
    // alone.
    if (bool_arg(args, "append") || string_arg(args, "mode") == "append") {
      write_appending(file, bytes);
    } else {
      write_replacing(file, bytes);
    }
    // Read back so that, after an append, the hash covers the earlier text too, in the decoded
    // form that read_file_job hashes.
    hash = short_hash(read_text(file, encoding));
  } catch (const security::NotRegularFile&) {
    return {not_regular(path), {}};
  } catch (const std::exception& e) {
    return {std::string("Error writing file: ") + e.what(), {}};
  }
  return {"Successfully wrote " + std::to_string(utf8::length(content)) + " characters to " + path, hash};
}

boost::asio::awaitable<std::string> write_file(ToolContext&, const json::object& args) {
  std::string content = string_arg(args, "content");
  // The repair would break the escapes of JSON text.
  if (lower_extension(string_arg(args, "path")) != ".json" && !parses_as_json(content)) {
    // Text that parses as JSON is left alone under any file name: {"a":"x\ny"} written to
    // notes.txt keeps its escape.
    content = repair_escapes(std::move(content));
  }
  const Target target = target_of(args);
  if (!target.refusal.empty()) co_return target.refusal;
  const fs::path& file = target.file;
  std::function<FileAnswer()> job = [&target, &args, &content] {
    return write_file_job(target, args, content);
  };
  std::string answer = co_await file_job(file, job);
  // Success is recognised by the opening words of write_file_job's answer; rewording them there
  // would silently stop the diagnostics.
  if (!answer.starts_with("Successfully wrote")) co_return answer;
  // The language server gets the file's whole new text, also after an append.
  if (bool_arg(args, "append") || string_arg(args, "mode") == "append") {
    std::function<std::string()> whole = [&file] { return read_text(file); };
    content = co_await on_pool(whole);
  }
  answer += co_await lsp_auto_diagnostics(file.string(), std::move(content));
  co_return answer;
}

// Divides in whole numbers and so rounds down: 1536 bytes show as 1KB and 1048575 as 1023KB.
std::string size_text(std::uintmax_t n) {
  if (n < 1024) return " (" + std::to_string(n) + "B)";
  if (n < 1048576) return " (" + std::to_string(n / 1024) + "KB)";
  return " (" + std::to_string(n / 1048576) + "MB)";
}

std::string list_directory_job(const fs::path& dir, const std::string& path, const json::object& args) {
  const long long limit = std::min(int_arg(args, "limit", kListDefault), kListMax);
  const long long offset = std::max(0LL, int_arg(args, "offset", 0));
  std::error_code ec;
  if (!fs::exists(dir, ec)) return "Error: Directory not found: " + path;
  const std::string pattern = string_arg(args, "pattern");
  const bool hidden = bool_arg(args, "include_hidden");
  std::vector<std::string> names;
  try {
    if (!fs::is_directory(dir)) {
      // Caught by the handler below, so a path that names a file is answered in the same form as a
      // folder that cannot be opened.
      throw std::system_error(ENOTDIR, std::generic_category(), path);
    }
    for (const auto& e : fs::directory_iterator(dir)) {
      std::string n = e.path().filename().string();
      if (!hidden && n.starts_with('.')) continue;
      // Without flags, fnmatch lets * match a leading dot, so include_hidden alone decides about
      // hidden names. The match is case-sensitive.
      if (!pattern.empty() && ::fnmatch(pattern.c_str(), n.c_str(), 0) != 0) continue;
      names.push_back(std::move(n));
    }
  } catch (const std::exception& e) {
    return std::string("Error listing directory: ") + e.what();
  }
  // The directory iterator promises no order. Sorting before the page is cut keeps pages
  // consistent from call to call; capitals sort before small letters.
  std::sort(names.begin(), names.end());
  const long long total = static_cast<long long>(names.size());
  const long long from = std::min(offset, total);
  // With 120 names, offset 100 and limit 50, `from` is 100 and `to` is 120, shown as 101-120. A
  // negative limit counts as 0 here, so `to` does not fall below `from`.
  const long long to = std::min(total, from + std::max(0LL, limit));
  std::string out = "Contents of " + path + ":";
  if (!pattern.empty()) out += "\nFilter: " + pattern;
  out += "\nShowing " + std::to_string(to > from ? offset + 1 : 0) + "-" + std::to_string(offset + (to - from)) +
         " of " + std::to_string(total) + " items";
  // With 120 names, offset 0 and limit 50, this reports 70 more and names 50 as the next offset.
  if (total > offset + limit) {
    out += "\n\xF0\x9F\x93\x8C " + std::to_string(total - (offset + limit)) +
           " more items available (use offset=" + std::to_string(offset + limit) + " to see next page)";
  }
  out += "\n";
  for (long long i = from; i < to; ++i) {
    const fs::path p = dir / names[static_cast<std::size_t>(i)];
    // The entry itself: a link is not followed to whatever it names.
    struct stat st {};
    // An entry that vanished after the listing is still shown, as a file without a size. A link
    // also gets the file sign and no size.
    const bool known = ::lstat(p.c_str(), &st) == 0;
    out += "\n";
    out += known && S_ISDIR(st.st_mode) ? "\xF0\x9F\x93\x81 " : "\xF0\x9F\x93\x84 ";
    out += names[static_cast<std::size_t>(i)];
    if (known && S_ISREG(st.st_mode)) out += size_text(static_cast<std::uintmax_t>(st.st_size));
  }
  return out;
}

boost::asio::awaitable<std::string> list_directory(ToolContext&, const json::object& args) {
  const std::string path = string_arg(args, "path", ".");
  // An empty path means the current folder. The temporary string behind the view lives until
  // checked() has returned.
  auto resolved = checked(path.empty() ? std::string_view(fs::current_path().string()) : path);
  if (auto* refusal = std::get_if<std::string>(&resolved)) co_return *refusal;
  fs::path dir = std::get<fs::path>(resolved);
  std::function<std::string()> job = [&dir, &path, &args] {
    return list_directory_job(dir, path, args);
  };
  co_return co_await on_pool(job);
}

// The two checks before an edit: the content hash the tools last saw (`now` is the file's),
// then the modification time. Each refusal records what it saw, so a retry passes that check.
std::optional<std::string> stale_refusal(const fs::path& file, const std::string& now,
                                         const std::string& name, bool short_text) {
  const std::string was = known_hash(file);
  // An empty `was` means that no hash is on record; such a file goes straight on to the time
  // check.
  if (!was.empty() && was != now) {
    remember_hash(file, now);
    // multi_edit_file asks for the short wording; edit_file shows both hashes.
    if (short_text) {
      return "Error: File " + name + " has been modified since you last read it. Please re-read "
             "the file before editing.";
    }
    return "Error: File " + name + " has been modified since you last read it (hash was " + was +
           ", now " + now + "). Please re-read the file with `read_file` before editing.";
  }
  auto [ok, message] = assert_not_stale(file);
  if (!ok) return "Error: " + message;
  return std::nullopt;
}

// The file to edit as it is now, read off the loop: its text and hash, or the answer to give.
struct EditBase {
  std::string text, hash;
  // When set, `text` and `hash` are not to be used.
  std::optional<std::string> refusal;
};

// error_prefix is a copy held in this coroutine's frame, so the job may refer to it. `target` is a
// reference and must outlive the wait; both callers keep it in their own frame.
boost::asio::awaitable<EditBase> read_for_edit(const Target& target, std::string error_prefix) {
  const fs::path& file = target.file;
  const std::string& path = target.given;
  std::function<EditBase()> job = [&file, &path, &error_prefix] {
    EditBase b;
    std::error_code ec;
    if (!fs::exists(file, ec)) {
      b.refusal = "Error: File not found: " + path;
      return b;
    }
    try {
      b.text = read_text(file);
      b.hash = short_hash(b.text);
    } catch (const security::NotRegularFile&) {
      b.refusal = not_regular(path);
    } catch (const std::exception& e) {
      b.refusal = error_prefix + e.what();
    }
    return b;
  };
  co_return co_await on_pool(job);
}

// Writes the edited text off the loop; the answer is `done` once written.
boost::asio::awaitable<std::string> write_edit(const Target& target, std::string content, std::string done,
                                               std::string error_prefix) {
  const fs::path& file = target.file;
  const std::string& path = target.given;
  // The return type is written out because the braced return values give the compiler nothing to
  // deduce it from.
  std::function<FileAnswer()> job = [&file, &path, &content, &done, &error_prefix]() -> FileAnswer {
    try {
      write_replacing(file, content);
    } catch (const security::NotRegularFile&) {
      return {not_regular(path), {}};
    } catch (const std::exception& e) {
      return {error_prefix + e.what(), {}};
    }
    // Hashes the text just written without reading it back. It becomes the hash on record, so a
    // following edit does not mistake this one for a change from outside.
    return {done, short_hash(content)};
  };
  co_return co_await file_job(target.file, job);
}

// The order matters: the file is read, compared with the record, matched in memory and written
// last, so a refusal at any earlier stage leaves it unchanged.
boost::asio::awaitable<std::string> edit_file(ToolContext&, const json::object& args) {
  const Target target = target_of(args);
  if (!target.refusal.empty()) co_return target.refusal;
  const std::string& path = target.given;
  const fs::path& file = target.file;
  std::string old_text = string_arg(args, "old_text");
  if (old_text.empty()) co_return "Error: No old_text provided";
  old_text = repair_escapes(std::move(old_text));
  const std::string new_text = repair_escapes(string_arg(args, "new_text"));
  const std::string name = name_of(path);
  const std::string error = "Error editing file: ";
  EditBase base = co_await read_for_edit(target, error);
  if (base.refusal) co_return *base.refusal;
  if (auto refusal = stale_refusal(file, base.hash, name, false)) co_return *refusal;
  std::function<std::variant<Replaced, std::string>()> replace = [&base, &old_text, &new_text, &error]()
      -> std::variant<Replaced, std::string> {
    try {
      // Matching works through the whole text and may try several strategies, so it runs on the
      // pool too.
      return find_and_replace(base.text, old_text, new_text);
    } catch (const MatchRefused& e) {
      return std::string("Error: ") + e.what();
    } catch (const std::exception& e) {
      return error + e.what();
    }
  };
  std::variant<Replaced, std::string> r = co_await on_pool(replace);
  if (auto* refusal = std::get_if<std::string>(&r)) co_return *refusal;
  Replaced& replaced = std::get<Replaced>(r);
  const std::string note = replaced.strategy == "exact" ? "" : " (" + replaced.strategy + ")";
  // The counts come from the texts passed in; after a tolerant match the replaced passage may
  // differ from old_text.
  const std::string done = "\xE2\x9C\x85 Edited " + name + note + ": replaced " + line_count_text(old_text) +
                           " lines with " + line_count_text(new_text) + " lines";
  // Copied first, because the content is moved into the write and the language server needs it
  // afterwards.
  std::string written = replaced.content;
  std::string answer = co_await write_edit(target, std::move(replaced.content), done, error);
  // write_edit returns `done` unchanged on success, so equality tells a finished write from an
  // error.
  if (answer == done) answer += co_await lsp_auto_diagnostics(file.string(), std::move(written));
  co_return answer;
}

boost::asio::awaitable<std::string> multi_edit_file(ToolContext&, const json::object& args) {
  const Target target = target_of(args);
  if (!target.refusal.empty()) co_return target.refusal;
  const std::string& path = target.given;
  const fs::path& file = target.file;
  const json::array* edits = nullptr;
  // if_array gives null for any other type, so absent, mistyped and empty edits share one refusal.
  if (const auto* v = args.if_contains("edits")) edits = v->if_array();
  if (!edits || edits->empty()) co_return "Error: No edits provided";
  if (edits->size() > kMaxEdits) co_return "Error: Too many edits (max 50)";
  const std::string name = name_of(path);
  const std::string error = "Error: ";
  EditBase base = co_await read_for_edit(target, error);
  if (base.refusal) co_return *base.refusal;
  if (auto refusal = stale_refusal(file, base.hash, name, true)) co_return *refusal;
  // The refusal (nothing written) or the strategies applied; the edited text replaces base.text.
  using Outcome = std::pair<std::optional<std::string>, std::string>;
  std::function<Outcome()> apply = [&base, &edits, &error]() -> Outcome {
    // Edits are made on a copy, and base.text takes it over after the last one has succeeded; this
    // is what makes the call all-or-nothing.
    std::string work = base.text;
    std::string applied;
    for (std::size_t k = 0; k < edits->size(); ++k) {
      // An element that is not an object is treated as an empty one and so ends in the refusal for
      // lacking old_text.
      static const json::object kNone;
      const json::object* e = (*edits)[k].if_object();
      const json::object& edit = e ? *e : kNone;
      const std::string number = std::to_string(k + 1);
      const std::string old_text = string_arg(edit, "old_text");
      if (old_text.empty()) return {"Error: Edit #" + number + " has no old_text. No changes written.", {}};
      try {
        // Works on the result of the edits before it: with a to b followed by b to c, a file
        // holding just a ends as c.
        Replaced r = find_and_replace(work, old_text, string_arg(edit, "new_text"));
        work = std::move(r.content);
        if (k) applied += ", ";
        applied += "#" + number + ": " + r.strategy;
      } catch (const MatchRefused& refused) {
        return {"Error in edit #" + number + ": " + refused.what() + "\nNo changes written (all-or-nothing).", {}};
      } catch (const std::exception& failed) {
        return {error + failed.what(), {}};
      }
    }
    base.text = std::move(work);
    // An empty first part means success, and the second then lists the strategies, as in #1:
    // exact, #2: exact.
    return {std::nullopt, std::move(applied)};
  };
  Outcome o = co_await on_pool(apply);
  if (o.first) co_return *o.first;
  co_return co_await write_edit(target, std::move(base.text),
                                "\xE2\x9C\x85 Applied " + std::to_string(edits->size()) + " edits to " + name +
                                    ": " + o.second,
                                error);
}

// The names here must equal the keys set in file(), which tie a definition to its handler.
const std::vector<ToolSpec> kFileDefinitions = {
    {"read_file",
     "Read a text file, optionally a range of lines. Use read_document for Word, PDF and Excel "
     "files and read_image for pictures.",
     R"J({"path":{"type":"string","description":"Path of the file"},
        "encoding":{"type":"string","description":"Text encoding (default utf-8)"},
        "max_chars":{"type":"integer","description":"Characters to return (default 10000, at most 20000)"},
        "start_line":{"type":"integer","description":"First line to read, counted from 1"},
        "end_line":{"type":"integer","description":"Last line to read (inclusive)"}})J",
     "path"},
    {"write_file",
     "Write a file, or append to it, creating missing folders.",
     R"J({"path":{"type":"string","description":"Path of the file"},
        "content":{"type":"string","description":"Text to write"},
        "encoding":{"type":"string","description":"Text encoding (default utf-8)"},
        "append":{"type":"boolean","description":"Append instead of replacing (default false)"}})J",
     "path,content"},
    {"list_directory",
     "List a folder page by page, optionally filtered by a glob on the names.",
     R"J({"path":{"type":"string","description":"Folder to list"},
        "include_hidden":{"type":"boolean","description":"Include hidden entries (default false)"},
        "limit":{"type":"integer","description":"Entries per page (default 50, at most 200)"},
        "offset":{"type":"integer","description":"Entries to skip (default 0)"},
        "pattern":{"type":"string","description":"Glob on the names, e.g. '*.py'"}})J",
     "path"},
    {"edit_file",
     "Replace one text in a file (its first occurrence). Pass the raw text of the file, not the "
     "numbered lines that read_file shows; when the exact text is not found a tolerant match is "
     "tried.",
     R"J({"path":{"type":"string","description":"Absolute path of the file"},
        "old_text":{"type":"string","description":"Text to find"},
        "new_text":{"type":"string","description":"Replacement text"}})J",
     "path,old_text,new_text"},
    {"multi_edit_file",
     "Apply several replacements to one file in order; nothing is written unless all of them "
     "succeed.",
     R"J({"path":{"type":"string","description":"Absolute path of the file"},
        "edits":{"type":"array","description":"The replacements, in order",
                 "items":{"type":"object","properties":{
                   "old_text":{"type":"string","description":"Text to find"},
                   "new_text":{"type":"string","description":"Replacement text"}},
                   "required":["old_text","new_text"]}}})J",
     "path,edits"},
};

}  // namespace

Family file() {
  HandlerMap h;
  h["read_file"] = HandlerEntry{read_file};
  h["write_file"] = HandlerEntry{write_file};
  h["list_directory"] = HandlerEntry{list_directory};
  h["edit_file"] = HandlerEntry{edit_file};
  h["multi_edit_file"] = HandlerEntry{multi_edit_file};
  // The definitions are passed by address and live as long as the program; the local map is moved
  // out.
  return Family{"file", &kFileDefinitions, std::move(h)};
}

}  // namespace vexo::tools::families
