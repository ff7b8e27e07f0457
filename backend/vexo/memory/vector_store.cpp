/*
 * Keeps chunks and their vectors in a SQLite table and searches them in memory. A collection is
 * read from the table in full on first use; after that, writes go to the table first and reach the
 * in-memory entries once the transaction has committed. Each such change marks the collection
 * dirty, and the next query regroups its vectors into one contiguous block per dimension and scans
 * the block that fits the query's length. The table holds vectors as given, while memory holds
 * them at unit length, so that a plain dot product is the cosine. Methods that touch chunks take
 * the lock before they call open().
 */
#include "vexo/memory/vector_store.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>

#include <Eigen/Core>
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "vexo/config/settings.h"
#include "vexo/database/sqlite.h"

namespace vexo::memory {

namespace json = boost::json;
namespace fs = std::filesystem;

// The packing below copies the bit pattern of a float into 32 bits, so the stored form is only
// float32 if the platform's float is.
static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559);

// Shifts decide the byte order, not the machine's memory layout: 1.0f has the bits 0x3f800000 and
// is written as 00 00 80 3f on any host.
std::vector<std::byte> pack_vector(std::span<const float> v) {
  std::vector<std::byte> out(v.size() * 4);
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto bits = std::bit_cast<std::uint32_t>(v[i]);
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<std::byte>((bits >> (8 * b)) & 0xff);
  }
  return out;
}

// Bytes beyond dim * 4 are ignored; too few throw before anything is read.
std::vector<float> unpack_vector(std::span<const std::byte> bytes, std::size_t dim) {
  if (bytes.size() < dim * 4) throw std::invalid_argument("vector blob shorter than its dim");
  std::vector<float> out(dim);
  for (std::size_t i = 0; i < dim; ++i) {
    std::uint32_t bits = 0;
    // The byte is widened to an unsigned 32-bit value before the shift, so a top byte such as 0xbf
    // never passes through a signed int.
    for (int b = 0; b < 4; ++b) bits |= std::uint32_t(std::to_integer<std::uint8_t>(bytes[i * 4 + b])) << (8 * b);
    out[i] = std::bit_cast<float>(bits);
  }
  return out;
}

std::vector<float> to_floats(std::span<const double> v) {
  return std::vector<float>(v.begin(), v.end());
}

// Works in place. For (3, 4) the sum is 25 and the factor 0.2, which gives (0.6, 0.8).
void normalise(std::span<float> v) {
  // Summed in double because the square of a large float overflows float, and that of a tiny one
  // vanishes to zero.
  double sum = 0;
  for (float x : v) sum += double(x) * double(x);
  // Written as !(sum > 0) so that a NaN sum is caught too. Vectors with a NaN or infinite
  // component become zeros and score 0, instead of carrying NaN into the ordering of cosine_top_k.
  if (!(sum > 0) || !std::isfinite(sum)) {
    std::fill(v.begin(), v.end(), 0.0f);
    return;
  }
  const double inv = 1.0 / std::sqrt(sum);
  for (float& x : v) x = static_cast<float>(x * inv);
}

// An empty vector counts as zero, and so does one holding -0.0.
bool is_zero_vector(std::span<const double> v) {
  return std::all_of(v.begin(), v.end(), [](double x) { return x == 0.0; });
}

namespace {

// The dot product of each row with the query, one after another into `out`.
using DotsFn = void (*)(const float* rows, std::size_t n, std::size_t dim, const float* q, float* out);

void dots_portable(const float* rows, std::size_t n, std::size_t dim, const float* q, float* out) {
  using RowMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  // The maps view the caller's memory without a copy. RowMajor must be stated, as Eigen stores
  // matrices by column unless told otherwise.
  const Eigen::Map<const RowMatrix> m(rows, static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(dim));
  const Eigen::Map<const Eigen::VectorXf> query(q, static_cast<Eigen::Index>(dim));
  // noalias() lets Eigen write straight into `out` without a temporary, which requires that `out`
  // overlaps neither the rows nor the query.
  Eigen::Map<Eigen::VectorXf>(out, static_cast<Eigen::Index>(n)).noalias() = m * query;
}

#if defined(__x86_64__) && defined(__GNUC__)
// One row at a time, read front to back: the scan is one sequential stream through memory,
// which is what bounds it. Eight lanes with fused multiply-adds, four accumulators deep.
__attribute__((target("avx2,fma"))) void dots_avx2(const float* rows, std::size_t n,
                                                    std::size_t dim, const float* q, float* out) {
  for (std::size_t i = 0; i < n; ++i) {
    const float* r = rows + i * dim;
    // Each accumulator is its own chain of additions, so one multiply-add need not wait for the
    // result of the one just before it.
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(),
           a3 = _mm256_setzero_ps();
    std::size_t j = 0;
    // The three loops share j and cover a row without overlap. With dim 47, this one takes 32
    // floats, the next takes 8 and the scalar loop the last 7. The unaligned loads let rows start
    // at any float.
    for (; j + 32 <= dim; j += 32) {
      a0 = _mm256_fmadd_ps(_mm256_loadu_ps(r + j), _mm256_loadu_ps(q + j), a0);
      a1 = _mm256_fmadd_ps(_mm256_loadu_ps(r + j + 8), _mm256_loadu_ps(q + j + 8), a1);
      a2 = _mm256_fmadd_ps(_mm256_loadu_ps(r + j + 16), _mm256_loadu_ps(q + j + 16), a2);
      a3 = _mm256_fmadd_ps(_mm256_loadu_ps(r + j + 24), _mm256_loadu_ps(q + j + 24), a3);
    }
    for (; j + 8 <= dim; j += 8) a0 = _mm256_fmadd_ps(_mm256_loadu_ps(r + j), _mm256_loadu_ps(q + j), a0);
    const __m256 a = _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
    // Folds eight lanes to four, then two, then one, adding the upper half to the lower each time.
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    float sum = _mm_cvtss_f32(s);
    for (; j < dim; ++j) sum += r[j] * q[j];
    out[i] = sum;
  }
}
#endif

// The widest kernel this processor runs, chosen once.
DotsFn dots_kernel() {
  // A function-local static is initialised once even when several threads arrive together.
  static const DotsFn fn = [] {
#if defined(__x86_64__) && defined(__GNUC__)
    __builtin_cpu_init();
    // Both features are tested because the kernel is compiled for both; running it on a processor
    // that lacks either would stop on an illegal instruction.
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return &dots_avx2;
#endif
    return &dots_portable;
  }();
  return fn;
}

}  // namespace

// Every row is scored, and `allowed` only decides which rows may be chosen. An empty `allowed`
// admits all rows; otherwise it needs one entry per row. Unit length is the caller's duty and is
// not checked here.
std::vector<std::pair<std::size_t, float>> cosine_top_k(std::span<const float> rows,
                                                        std::size_t dim,
                                                        std::span<const float> q, std::size_t k,
                                                        std::span<const char> allowed) {
  std::vector<std::pair<std::size_t, float>> out;
  if (dim == 0 || q.size() != dim || k == 0) return out;
  const std::size_t n = rows.size() / dim;
  std::vector<float> scores(n);
  dots_kernel()(rows.data(), n, dim, q.data(), scores.data());
  std::vector<std::size_t> idx;
  idx.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (allowed.empty() || allowed[i]) idx.push_back(i);
  }
  // Keeps the middle iterator of partial_sort within the range when fewer than k rows are left.
  const std::size_t take = std::min(k, idx.size());
  // Falling back to the index makes the order total, so equal scores come out the same way on each
  // run.
  const auto better = [&](std::size_t a, std::size_t b) {
    return scores[a] > scores[b] || (scores[a] == scores[b] && a < b);
  };
  std::partial_sort(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(take), idx.end(), better);
  for (std::size_t i = 0; i < take; ++i) out.emplace_back(idx[i], scores[idx[i]]);
  return out;
}

namespace {

// An empty filter matches every entry, so delete_where with one empties the collection. Values
// compare as JSON, so the number 1 does not equal the string "1".
bool matches(const json::object& metadata, const MetadataFilter& where) {
  for (const auto& [key, value] : where) {
    const auto* v = metadata.if_contains(key);
    if (!v || *v != value) return false;
  }
  return true;
}

// `unit` is the normalised vector, and its length is the entry's dimension.
struct Entry {
  std::string id;
  std::string document;
  json::object metadata;
  std::vector<float> unit;
};

// The unit vectors of one dimension, one after another, and the entry of each row.
struct Block {
  // Row r of a block of dimension d occupies data[r * d] up to, but not including, data[(r + 1) *
  // d].
  std::vector<float> data;
  // Positions in Collection::entries. A removal can move entries, so these hold only until the
  // collection is next marked dirty.
  std::vector<std::size_t> entry;
  // The rows the last metadata filter allowed, kept until the block is rebuilt: a search
  // filters on the same account again and again.
  mutable std::string mask_filter;
  // One char per row, because cosine_top_k takes a span of chars and vector<bool> has no such
  // storage. It is mutable since rebuilt() hands blocks out as const; query() fills it under the
  // store's lock.
  mutable std::vector<char> mask;
};

// by_id maps each id to its position in `entries`, and both must change together. `blocks` is
// derived from `entries` and may be used only through rebuilt().
struct Collection {
  std::vector<Entry> entries;
  std::map<std::string, std::size_t> by_id;
  std::map<std::size_t, Block> blocks;
  bool dirty = true;

  void put(Entry e) {
    dirty = true;
    if (auto it = by_id.find(e.id); it != by_id.end()) {
      entries[it->second] = std::move(e);
      return;
    }
    // Taken before the push, size() is the index the new entry will get, and e.id is still intact
    // before the move.
    by_id[e.id] = entries.size();
    entries.push_back(std::move(e));
  }
  // Fills the gap with the last entry instead of shifting the rest: removing a from [a, b, c]
  // leaves [c, b] with c now at 0. The order of entries is therefore not the order of insertion.
  void remove(const std::string& id) {
    auto it = by_id.find(id);
    if (it == by_id.end()) return;
    dirty = true;
    const std::size_t at = it->second;
    by_id.erase(it);
    // Skipped for the last entry, which would otherwise be moved onto itself and have its erased
    // id put back into by_id.
    if (at + 1 != entries.size()) {
      entries[at] = std::move(entries.back());
      by_id[entries[at].id] = at;
    }
    entries.pop_back();
  }
  // Clearing the blocks also discards their cached masks, so a mask never outlives the rows it was
  // made for.
  const std::map<std::size_t, Block>& rebuilt() {
    if (!dirty) return blocks;
    blocks.clear();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      auto& b = blocks[entries[i].unit.size()];
      b.data.insert(b.data.end(), entries[i].unit.begin(), entries[i].unit.end());
      b.entry.push_back(i);
    }
    dirty = false;
    return blocks;
  }
};

}  // namespace

struct VectorStore::Impl {
  database::Database db;
  // Being a std::map, it keeps references to a collection valid while others are loaded.
  std::map<std::string, Collection> loaded;

  explicit Impl(database::Database d) : db(std::move(d)) {}

  // The collection is filled locally and added to `loaded` last, so a read that throws leaves
  // nothing behind and the next call reads again. A name without rows is remembered as an empty
  // collection.
  Collection& collection(const std::string& name) {
    if (auto it = loaded.find(name); it != loaded.end()) return it->second;
    Collection c;
    auto st = db.prepare(
        "SELECT id, document, metadata, dim, embedding FROM vector_chunks WHERE collection = ?1");
    st.bind(1, name);
    while (st.step()) {
      Entry e;
      e.id = st.column_text(0);
      e.document = st.column_text(1);
      const auto meta = json::parse(st.column_text(2));
      if (meta.is_object()) e.metadata = meta.as_object();
      const auto dim = static_cast<std::size_t>(std::max<std::int64_t>(0, st.column_int(3)));
      const auto blob = st.column_blob(4);
      // Takes the smaller of the declared and the present length, so unpack_vector cannot throw
      // here: a dim of 3 with a 10-byte blob yields 2 floats.
      e.unit = unpack_vector(blob, std::min(dim, blob.size() / 4));
      normalise(e.unit);
      c.put(std::move(e));
    }
    return loaded.emplace(name, std::move(c)).first->second;
  }
};

VectorStore::VectorStore(fs::path file) : file_(std::move(file)) {}
// Defined here because unique_ptr needs the complete Impl to destroy it, and the header only
// declares it.
VectorStore::~VectorStore() = default;

VectorStore::Impl& VectorStore::open() {
  std::error_code ec;
  // Checked on each call. Dropping Impl discards the loaded collections along with the connection,
  // so chunks of a deleted file are not served from memory.
  if (impl_ && !fs::exists(file_, ec)) impl_.reset();
  if (impl_) return *impl_;
  fs::create_directories(file_.parent_path());
  database::OpenOptions options;
  options.owner_only = true;
  auto db = database::Database::open(file_, options);
  db.exec(
      "CREATE TABLE IF NOT EXISTS vector_chunks ("
      " collection TEXT NOT NULL, id TEXT NOT NULL, document TEXT NOT NULL,"
      " metadata TEXT NOT NULL, dim INTEGER NOT NULL, embedding BLOB NOT NULL,"
      " PRIMARY KEY (collection, id))");
  // Set only after the table exists; if an earlier step throws, impl_ stays empty and the next
  // call starts over.
  impl_ = std::make_unique<Impl>(std::move(db));
  return *impl_;
}

// When two records share an id, the later one wins, both in the table and in memory.
void VectorStore::upsert(const std::string& collection, std::vector<VectorRecord> records) {
  std::lock_guard lock(mutex_);
  auto& impl = open();
  auto& c = impl.collection(collection);
  database::Transaction tx(impl.db);
  auto st = impl.db.prepare(
      "INSERT OR REPLACE INTO vector_chunks (collection, id, document, metadata, dim, embedding)"
      " VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  for (const auto& r : records) {
    const auto blob = pack_vector(r.vector);
    st.bind(1, collection)
        .bind(2, r.id)
        .bind(3, r.document)
        .bind(4, json::serialize(r.metadata))
        .bind(5, static_cast<std::int64_t>(r.vector.size()))
        .bind_blob(6, blob);
    st.run();
    st.reset();
  }
  tx.commit();
  // Runs after the commit, so a failed write leaves the in-memory entries as they were. The
  // records can be moved from now, since the table already has their contents.
  for (auto& r : records) {
    Entry e{std::move(r.id), std::move(r.document), std::move(r.metadata), std::move(r.vector)};
    normalise(e.unit);
    c.put(std::move(e));
  }
}

std::size_t VectorStore::delete_where(const std::string& collection, const MetadataFilter& where) {
  std::lock_guard lock(mutex_);
  auto& impl = open();
  auto& c = impl.collection(collection);
  // Ids are collected first because remove() reorders `entries`, which would upset a loop over
  // them.
  std::vector<std::string> ids;
  for (const auto& e : c.entries) {
    if (matches(e.metadata, where)) ids.push_back(e.id);
  }
  if (ids.empty()) return 0;
  database::Transaction tx(impl.db);
  auto st = impl.db.prepare("DELETE FROM vector_chunks WHERE collection = ?1 AND id = ?2");
  for (const auto& id : ids) {
    st.bind(1, collection).bind(2, id);
    st.run();
    st.reset();
  }
  tx.commit();
  for (const auto& id : ids) c.remove(id);
  return ids.size();
}

// Counts entries of all dimensions and needs no blocks, so it does not trigger a rebuild.
std::size_t VectorStore::count(const std::string& collection, const MetadataFilter& where) {
  std::lock_guard lock(mutex_);
  auto& c = open().collection(collection);
  return static_cast<std::size_t>(std::count_if(
      c.entries.begin(), c.entries.end(), [&](const Entry& e) { return matches(e.metadata, where); }));
}

std::vector<VectorHit> VectorStore::query(const std::string& collection, std::span<const float> q,
                                          std::size_t k, const MetadataFilter& where) {
  std::lock_guard lock(mutex_);
  auto& c = open().collection(collection);
  std::vector<VectorHit> out;
  const auto& blocks = c.rebuilt();
  const auto it = blocks.find(q.size());
  // Chunks whose vectors have another length are never compared with the query.
  if (it == blocks.end()) return out;
  const Block& block = it->second;
  std::vector<float> unit(q.begin(), q.end());
  normalise(unit);
  std::span<const char> allowed;
  if (!where.empty()) {
    std::string filter = json::serialize(where);
    // A new block has an empty mask, so the size test forces the first fill. The filter's text is
    // the key; the same pairs in another order merely cause a refill.
    if (block.mask.size() != block.entry.size() || block.mask_filter != filter) {
      block.mask.assign(block.entry.size(), 0);
      for (std::size_t i = 0; i < block.entry.size(); ++i) {
        block.mask[i] = matches(c.entries[block.entry[i]].metadata, where) ? 1 : 0;
      }
      block.mask_filter = std::move(filter);
    }
    // Saves scoring the whole block when no row can be chosen.
    if (std::find(block.mask.begin(), block.mask.end(), 1) == block.mask.end()) return out;
    allowed = block.mask;
  }
  for (const auto& [row, cosine] : cosine_top_k(block.data, q.size(), unit, k, allowed)) {
    const Entry& e = c.entries[block.entry[row]];
    // Ranges from about 0 for the same direction, through 1 for a right angle, to about 2 for the
    // opposite one.
    out.push_back({e.id, e.document, e.metadata, 1.0 - static_cast<double>(cosine)});
  }
  return out;
}

VectorStore& vector_store() {
  static std::unique_ptr<VectorStore> store;
  const fs::path file = config::settings().CHROMADB_DIR / "vectors.db";
  // Replacing the store destroys the old one, so a reference obtained before the setting changed
  // is no longer valid.
  if (!store || store->file() != file) store = std::make_unique<VectorStore>(file);
  return *store;
}

}  // namespace vexo::memory
