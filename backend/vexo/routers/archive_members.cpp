/*
 * Splits member names at slashes and files them in a tree of nodes, in which clashes between files
 * and folders show up. The same splitter serves the path building, the limit checks and the tree,
 * so they agree on which parts count. Names are added first and finish() is called last, because a
 * later name can turn an earlier file into a folder.
 */
#include "vexo/routers/archive_members.h"

#include "vexo/routers/core_texts.h"

namespace vexo::routers::backup {
namespace fs = std::filesystem;

namespace {

// Calls `part` for each part of `name` that member_target keeps, in order.
template <class F>
void for_each_part(std::string_view name, F&& part) {
  std::size_t pos = 0;
  while (pos <= name.size()) {
    auto end = name.find('/', pos);
    if (end == std::string_view::npos) end = name.size();
    const auto p = name.substr(pos, end - pos);
    if (!p.empty() && p != "." && p != "..") part(p);
    pos = end + 1;
  }
}

}  // namespace

std::optional<fs::path> member_target(std::string_view name) {
  std::string out;
  for_each_part(name, [&out](std::string_view p) {
    if (!out.empty()) out += '/';
    out += p;
  });
  if (out.empty()) return std::nullopt;
  return fs::path(std::move(out));
}

MemberNames::MemberNames(MemberLimits limits) : limits_(limits) { nodes_.push_back({}); }

std::size_t MemberNames::child(std::size_t parent, std::string_view part) {
  std::string key = std::to_string(parent);
  key += '/';
  key += part;
  // The size is read before the push, so it is the index of the node about to be appended; a known
  // key keeps its old index.
  const auto [it, added] = index_.try_emplace(std::move(key), nodes_.size());
  if (added) nodes_.push_back({});
  return it->second;
}

namespace {

// The number of parts member_target keeps; InvalidBackup when the name is beyond `limits`.
std::size_t checked_depth(std::string_view name, const MemberLimits& limits) {
  if (name.size() > limits.max_name) throw InvalidBackup(texts::kInvalidMember);
  std::size_t depth = 0;
  bool too_long = false;
  for_each_part(name, [&](std::string_view p) {
    ++depth;
    too_long = too_long || p.size() > limits.max_part;
  });
  if (depth > limits.max_depth || too_long) throw InvalidBackup(texts::kInvalidMember);
  return depth;
}

}  // namespace

void MemberNames::check(std::string_view name) const { checked_depth(name, limits_); }

void MemberNames::add(std::string_view name) {
  // The parts are counted and measured before any is kept.
  const std::size_t depth = checked_depth(name, limits_);
  // A name such as "/" or ".." keeps no part and would otherwise mark node 0, the extraction
  // folder.
  if (depth == 0) return;
  std::size_t node = 0, seen = 0;
  for_each_part(name, [&](std::string_view p) {
    node = child(node, p);
    // For "a/b/c" the depth is 3, so "a" and "a/b" become folders here and the trailing slash
    // decides about "c".
    if (++seen < depth) nodes_[node].folder = true;
  });
  (name.ends_with('/') ? nodes_[node].folder : nodes_[node].file) = true;
}

void MemberNames::finish() const {
  for (const auto& n : nodes_)
    if (n.file && n.folder) throw InvalidBackup(texts::kConflictingMembers);
}

}  // namespace vexo::routers::backup
