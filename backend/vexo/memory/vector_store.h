// Our exact vector store: named collections of chunks (id, document, metadata, vector) in one
// SQLite file, searched by cosine distance with a full scan.
//
// The file holds one row per chunk: collection, id, document, metadata (JSON), `dim` and the
// vector in the float32 form (little-endian single-precision floats, nothing else). Once a
// collection is first searched, its unit vectors stay in memory, kept in step with writes, and
// a query is one matrix-vector product and a partial sort for the k best. A zero vector, stored
// or asked with, has cosine 0: distance 1, never NaN. When the file vanishes (a data reset
// emptied the folder), the next call opens a new one.
//
// Every call blocks (file reads, a scan of megabytes): run it on the blocking pool
// (net::offload), never on the loop. Thread: any; calls are serialised by an inner lock.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

namespace vexo::memory {

// The float32 form of a vector, and back (`bytes` must hold `dim` floats).
std::vector<std::byte> pack_vector(std::span<const float> v);
std::vector<float> unpack_vector(std::span<const std::byte> bytes, std::size_t dim);
std::vector<float> to_floats(std::span<const double> v);
// Scales to unit length; a zero vector stays zeros.
void normalise(std::span<float> v);
bool is_zero_vector(std::span<const double> v);

// The `k` best rows of `rows` (n unit vectors of `dim` floats, one after another) for the unit
// query `q`: pairs of row index and cosine, best first (ties by lower index).
std::vector<std::pair<std::size_t, float>> cosine_top_k(std::span<const float> rows,
                                                        std::size_t dim,
                                                        std::span<const float> q, std::size_t k,
                                                        std::span<const char> allowed = {});

struct VectorRecord {
  std::string id;
  std::string document;
  boost::json::object metadata;
  std::vector<float> vector;
};

struct VectorHit {
  std::string id;
  std::string document;
  boost::json::object metadata;
  double distance = 1.0;  // 1 − cosine
};

// Metadata a chunk must carry to be seen: each key equal to the given value.
using MetadataFilter = boost::json::object;

class VectorStore {
 public:
  explicit VectorStore(std::filesystem::path file);
  ~VectorStore();
  VectorStore(const VectorStore&) = delete;
  VectorStore& operator=(const VectorStore&) = delete;

  // Inserts or replaces each record by id.
  void upsert(const std::string& collection, std::vector<VectorRecord> records);
  // Deletes the collection's chunks whose metadata matches `where`; how many went.
  std::size_t delete_where(const std::string& collection, const MetadataFilter& where);
  std::size_t count(const std::string& collection, const MetadataFilter& where = {});
  // The min(k, matching chunks) nearest chunks of the query's dimension, nearest first.
  std::vector<VectorHit> query(const std::string& collection, std::span<const float> q,
                               std::size_t k, const MetadataFilter& where = {});

  const std::filesystem::path& file() const { return file_; }

 private:
  struct Impl;
  std::filesystem::path file_;
  std::mutex mutex_;
  std::unique_ptr<Impl> impl_;
  Impl& open();  // under mutex_
};

// The process-wide store: "vectors.db" in the vector store's folder (CHROMADB_DIR), opened on
// first use (a new one when that setting changed). Thread: the loop.
VectorStore& vector_store();

}  // namespace vexo::memory
