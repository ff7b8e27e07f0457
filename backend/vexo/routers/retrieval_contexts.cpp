/*
 * Turns a context source, either a document file or a saved action, into embedded text chunks in
 * the database. preprocess_source drives the work: it loads the source row, gets the text, cuts it
 * into overlapping word windows, embeds them and replaces the stored chunks. The outcome is kept
 * in the status and error columns of the source row, where "ready" or "failed" ends a run. File
 * reading runs on the blocking pool, and no database session stays open across a suspension.
 */
#include "vexo/routers/retrieval_contexts.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "net/log_text.h"
#include "text/text.h"
#include "vexo/config/settings.h"
#include "vexo/database/db_time.h"
#include "vexo/database/settings_db.h"
#include "vexo/memory/embeddings.h"
#include "vexo/memory/vector_store.h"
#include "vexo/routers/actions.h"
#include "vexo/security/sandbox.h"
#include "vexo/tools/office_reader.h"
#include "vexo/tools/pdf_reader.h"
#include "vexo/utils/utf8.h"

namespace vexo::routers {

namespace {

namespace fs = std::filesystem;
using database::Session;

// Compared with the lowercased extension, so entries must be lower case and start with the dot.
// These files are taken as they are: HTML and XML keep their tags in the context.
constexpr const char* kPlainTextKinds[] = {".md",  ".cfg",  ".csv",  ".htm", ".ini",
                                           ".log", ".rst",  ".txt",  ".xml", ".yml",
                                           ".html", ".json", ".toml", ".yaml"};

std::string lower_extension(const fs::path& p) {
  return halvo::text::ascii_lower(p.extension().string());
}

// Reads raw bytes without newline translation; an empty file gives an empty string, not an error.
// The exceptions thrown here end in extract_full_text, which turns them into "no text".
std::string read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + p.string());
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + p.string());
  return out.str();
}

std::string pdf_text(const fs::path& p) {
  tools::pdf::Document doc(p);
  std::string out;
  for (int i = 0; i < doc.page_count(); ++i) {
    const std::string page = halvo::text::trimmed(doc.page_text(i), halvo::text::kWhitespace);
    // Pages with nothing but whitespace are dropped before joining, so they leave no run of blank
    // lines. A document without any text gives an empty string, which is not a failure.
    if (page.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += page;
  }
  return out;
}

std::string sheet_text(const fs::path& p) {
  // Only the Office Open XML form opens; a workbook of the older format fails here.
  const std::atomic<bool> never{false};
  const auto book =
      tools::office::xlsx_text(p, std::nullopt, never, std::numeric_limits<std::size_t>::max());
  // The reader heads each sheet with "=== Sheet: … ==="; the context keeps only the rows.
  std::string out;
  for (const auto& line : utils::split_lines(book.text)) {
    if (line.empty() || line.starts_with("=== Sheet: ")) continue;
    if (!out.empty()) out += "\n";
    out += line;
  }
  return out;
}

// Per slide, its title and paragraphs on lines of their own; slides with text joined by an
// empty line.
std::string slides_text(const fs::path& p) {
  std::string out;
  for (const auto& slide : tools::office::pptx_slides(p)) {
    std::string text = slide.title;
    for (const auto& block : slide.blocks) {
      // Blocks that hold a table are skipped, so text in slide tables does not reach the context.
      if (!block.table.empty() || block.paragraph.empty()) continue;
      text += (text.empty() ? "" : "\n") + block.paragraph;
    }
    if (text.empty()) continue;
    out += (out.empty() ? "" : "\n\n") + text;
  }
  return out;
}

// Plain copies of the columns, so the session that read them is closed before preprocess_source
// first suspends.
struct SourceRow {
  std::string id;
  std::string context_id;
  std::string source_type;
  std::string source_ref;
};

std::optional<SourceRow> load_source(const std::string& id) {
  Session session = database::get_session();
  auto st = session.prepare(
      "SELECT id, context_id, source_type, source_ref FROM context_source WHERE id = ?");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return SourceRow{st.column_text(0), st.column_text(1), st.column_text(2), st.column_text(3)};
}

std::optional<std::pair<std::string, std::string>> load_action(const std::string& id) {
  Session session = database::get_session();
  auto st = session.prepare("SELECT title, prompt FROM useraction WHERE id = ?");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return std::pair{st.column_text(0), st.column_text(1)};
}

// Sets the source's outcome (and, with `chars`, its counts) in one commit.
void finish_source(const std::string& id, const std::string& status,
                   const std::optional<std::string>& error, std::optional<std::int64_t> chars = {},
                   std::int64_t chunks = 0) {
  Session session = database::get_session();
  // Without `chars` the two counts keep their earlier values, so a failed or pending source still
  // shows the figures of its last completed run.
  if (chars) {
    auto st = session.prepare(
        "UPDATE context_source SET status = ?, error = ?, char_count = ?, chunk_count = ?, "
        "updated_at = ? WHERE id = ?");
    st.bind(1, status).bind(2, error).bind(3, *chars).bind(4, chunks);
    st.bind(5, database::utc_now()).bind(6, id);
    st.run();
  } else {
    auto st = session.prepare(
        "UPDATE context_source SET status = ?, error = ?, updated_at = ? WHERE id = ?");
    st.bind(1, status).bind(2, error).bind(3, database::utc_now()).bind(4, id);
    st.run();
  }
  session.commit();
}

// The reason is stored in the source row in either case; `warn` only decides whether it is logged
// here as well.
void fail_source(const std::string& id, const std::string& error, bool warn) {
  finish_source(id, "failed", error);
  if (warn) {
    spdlog::warn("Context extraction failed for source {}: {}", net::log_safe(id),
                 net::log_safe(error));
  }
}

std::int64_t char_length(const std::string& text) {
  return static_cast<std::int64_t>(utils::utf8_length(text));
}

// The text of a document source, read on the blocking pool, or the reason it has none.
struct Loaded {
  // Empty together with an empty `error` means that extraction itself failed. An empty string is a
  // valid result: the file was handled but gave no text.
  std::optional<std::string> text;
  std::string error;  // set when the source fails before extraction
};

Loaded load_document(const std::string& ref) {
  Loaded out;
  fs::path path;
  try {
    // The reference is checked against the sandbox before the file system is touched, and from
    // here on only the path this check returned is used.
    path = security::validate_path(ref);
  } catch (const security::SandboxViolation& e) {
    out.error = e.what();
    return out;
  }
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    out.error = "Document not found: " + ref;
    return out;
  }
  const auto size = fs::file_size(path, ec);
  // If the size cannot be read, the limit is skipped and extraction decides. The message counts in
  // units of 1024 * 1024 bytes: 262144000 bytes read as "250 MB".
  if (!ec && size > kMaxContextFileBytes) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "File too large (%.0f MB). Max is 200MB.",
                  static_cast<double>(size) / (1024.0 * 1024.0));
    out.error = buf;
    return out;
  }
  out.text = extract_full_text(path);
  return out;
}

}  // namespace

// Cuts text into windows of `target` words, each starting target - overlap words after the one
// before. Ten words with target 4 and overlap 1 give the windows 0-4, 3-7 and 6-10 (end excluded).
// Words are split at whitespace and joined with single spaces, so line breaks are lost. A text
// that fits into one window becomes one chunk, however short; an empty text gives none.
std::vector<std::string> chunk_text(const std::string& text, std::size_t target,
                                    std::size_t overlap) {
  std::vector<std::string> words;
  {
    std::istringstream in(text);
    for (std::string w; in >> w;) words.push_back(std::move(w));
  }
  auto join = [&](std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) out += (i > from ? " " : "") + words[i];
    return out;
  };
  std::vector<std::string> chunks;
  if (words.empty()) return chunks;
  if (words.size() <= target) {
    chunks.push_back(join(0, words.size()));
    return chunks;
  }
  // An overlap as large as the target would give a step of zero and an endless loop, or wrap
  // around below zero; a step of one word keeps the loop moving.
  const std::size_t step = target > overlap ? target - overlap : 1;
  for (std::size_t start = 0; start < words.size(); start += step) {
    const std::size_t end = std::min(words.size(), start + target);
    // Later windows shorter than kMinChunkWords are dropped; the first is kept at any length.
    if (end - start >= kMinChunkWords || start == 0) chunks.push_back(join(start, end));
    // Once a window reaches the last word, a further one would only repeat its tail: in the
    // example above, 9-10 after 6-10.
    if (end == words.size()) break;
  }
  return chunks;
}

// Returns nothing when reading fails and an empty string for an unsupported extension.
// preprocess_source marks the first as failed, while the second ends as "ready" with zero chunks.
std::optional<std::string> extract_full_text(const fs::path& path) {
  const std::string ext = lower_extension(path);
  try {
    if (std::find(std::begin(kPlainTextKinds), std::end(kPlainTextKinds), ext) !=
        std::end(kPlainTextKinds)) {
      return halvo::text::repair_utf8(read_whole(path));
    }
    if (ext == ".pdf") return pdf_text(path);
    if (ext == ".docx") return tools::office::docx_body_text(path);
    if (ext == ".pptx") return slides_text(path);
    if (ext == ".xlsx" || ext == ".xls") return sheet_text(path);
    return std::string();
  } catch (const std::exception& e) {
    spdlog::debug("Context text extraction of {} failed: {}", net::log_safe(path.string()),
                  net::log_safe(e.what()));
    return std::nullopt;
  }
}

net::awaitable<void> preprocess_source(std::string source_id) {
  const auto source = load_source(source_id);
  if (!source) {
    spdlog::warn("preprocess_source: source {} not found", net::log_safe(source_id));
    co_return;
  }
  std::optional<std::string> text;
  if (source->source_type == "document") {
    const std::string& ref = source->source_ref;
    // The lambda holds a reference into `source`, which lives in this coroutine's frame and so
    // outlasts the awaited call.
    const Loaded loaded = co_await net::offload([&ref] { return load_document(ref); });
    if (!loaded.error.empty()) {
      fail_source(source_id, loaded.error, true);
      co_return;
    }
    text = loaded.text;
  } else if (source->source_type == "action") {
    const auto action = load_action(source->source_ref);
    if (!action) {
      fail_source(source_id, "Action not found: " + source->source_ref, true);
      co_return;
    }
    // The title becomes a heading above the prompt, so it is embedded and found along with it.
    // Because of the "#", an action always yields at least one chunk.
    text = "# " + action->first + "\n\n" + action->second;
  } else {
    fail_source(source_id, "Unknown source_type: " + source->source_type, true);
    co_return;
  }
  if (!text) {
    fail_source(source_id, "Could not extract text", false);
    co_return;
  }
  const std::vector<std::string> chunks = chunk_text(*text);
  const std::int64_t chars = char_length(*text);
  if (chunks.empty()) {
    finish_source(source_id, "ready", std::nullopt, chars, 0);
    co_return;
  }
  std::vector<std::vector<double>> vectors;
  try {
    vectors = co_await memory::embed_texts(chunks);
  } catch (const std::exception& e) {
    fail_source(source_id, std::string("embedding error: ") + e.what(), false);
    co_return;
  }
  // Vectors and chunks are paired by position only, so with differing counts no vector could be
  // matched to its text with certainty.
  if (vectors.size() != chunks.size()) {
    fail_source(source_id, "embedding length mismatch", false);
    co_return;
  }

  const std::string model = config::settings().EMBEDDING_MODEL;
  // Opened after the last suspension. The old chunks are deleted only now that the new vectors are
  // at hand, so a failed embedding leaves the earlier chunks in place. Delete, inserts and the
  // source's new status share one commit.
  Session session = database::get_session();
  session.prepare("DELETE FROM context_chunk WHERE source_id = ?").bind(1, source_id).run();
  std::int64_t stored = 0;
  auto insert = session.prepare(
      "INSERT INTO context_chunk (id, context_id, source_id, chunk_index, text, embedding, dim, "
      "model, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // A chunk without a usable vector is skipped but keeps its number: if the second of three
    // fails, indexes 0 and 2 are stored and the count is 2.
    if (vectors[i].empty() || memory::is_zero_vector(vectors[i])) continue;
    const auto floats = memory::to_floats(vectors[i]);
    const auto bytes = memory::pack_vector(floats);
    insert.reset();
    insert.bind(1, "cc_" + new_action_id())
        .bind(2, source->context_id)
        .bind(3, source_id)
        .bind(4, static_cast<std::int64_t>(i))
        .bind(5, chunks[i]);
    insert.bind_blob(6, bytes);
    insert.bind(7, static_cast<std::int64_t>(floats.size()))
        .bind(8, model)
        .bind(9, database::utc_now());
    insert.run();
    ++stored;
  }
  // A single stored chunk is enough for "ready"; only when every vector was empty or zero does the
  // source fail.
  const bool ready = stored > 0;
  auto st = session.prepare(
      "UPDATE context_source SET status = ?, error = ?, char_count = ?, chunk_count = ?, "
      "updated_at = ? WHERE id = ?");
  st.bind(1, ready ? "ready" : "failed")
      .bind(2, ready ? std::optional<std::string>() : std::optional<std::string>("no embeddings produced"))
      .bind(3, chars)
      .bind(4, stored)
      .bind(5, database::utc_now())
      .bind(6, source_id);
  st.run();
  session.commit();
  // Announced after the commit, so that whoever reads the chunks in response finds the new rows.
  memory::context_chunks_changed();
  spdlog::info("Context source {} processed: {} chunks, {} chars", net::log_safe(source_id), stored,
               chars);
}

// Marks the source as pending and clears its old error before the work starts, so the earlier
// outcome is not shown during the run. The stored chunks stay until preprocess_source replaces
// them.
net::awaitable<void> reprocess_source(std::string source_id) {
  finish_source(source_id, "pending", std::nullopt);
  co_await preprocess_source(std::move(source_id));
}

// Rows come in text order, but chunk_index may have gaps where a chunk had no usable vector. The
// embedding itself is not read; only its dimension and model are.
std::vector<ContextChunkRow> list_chunks_for_source(const std::string& source_id) {
  Session session = database::get_session();
  auto st = session.prepare(
      "SELECT id, context_id, source_id, chunk_index, text, dim, model FROM context_chunk "
      "WHERE source_id = ? ORDER BY chunk_index");
  st.bind(1, source_id);
  std::vector<ContextChunkRow> out;
  while (st.step()) {
    out.push_back({st.column_text(0), st.column_text(1), st.column_text(2), st.column_int(3),
                   st.column_text(4), static_cast<std::size_t>(st.column_int(5)),
                   st.column_text(6)});
  }
  return out;
}

}  // namespace vexo::routers
