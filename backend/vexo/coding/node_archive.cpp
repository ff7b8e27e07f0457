/*
 * Computes a file's SHA-256 and unpacks a tar archive so that its members stay under one folder.
 * Unpacking reads a header, checks the name, kind, link target and size, rewrites the entry to an
 * absolute path under the folder and then copies the data to disk. Names and link targets are
 * first judged by their text alone. Once all members are written, the symbolic links are followed
 * on disk, since a link that passes through another can lead elsewhere than its text suggests. A
 * refusal is an exception and leaves the files already written in place.
 */
#include "vexo/coding/node_archive.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "vexo/utils/archive_library.h"

namespace vexo::coding {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kDigestPiece = 65536;

struct DigestFileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

[[noreturn]] void refuse(const std::string& member, const std::string& why) {
  throw std::runtime_error("refused archive member " + member + ": " + why);
}

// `p` without "." steps, or nothing when it is absolute, empty or climbs with "..".
std::optional<fs::path> clean_relative(const fs::path& p) {
  if (p.empty() || p.is_absolute() || p.has_root_name() || p.has_root_directory()) return std::nullopt;
  fs::path out;
  for (const auto& part : p) {
    if (part == "." || part.empty()) continue;
    if (part == "..") return std::nullopt;
    out /= part;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Whether `target`, read from the folder `from` (both relative to the root), stays inside
// the root, following ".." steps by the text alone.
bool stays_inside(const fs::path& from, const fs::path& target) {
  if (target.empty() || target.is_absolute()) return false;
  std::vector<fs::path> parts;
  for (const auto& part : from) {
    if (part != "." && !part.empty()) parts.push_back(part);
  }
  for (const auto& part : target) {
    if (part == "." || part.empty()) continue;
    if (part == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
    } else {
      parts.push_back(part);
    }
  }
  return true;
}

// Whether `p` (existing or not) lies inside `root` by whole components.
bool inside(const fs::path& root, const fs::path& p) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

// Where the link `link` leads, resolved as the system resolves it: each step of its target
// taken in turn, links met on the way followed. Nothing when there are too many of them.
std::optional<fs::path> link_destination(const fs::path& link, int depth = 0) {
  // The depth grows with each link met inside another, so links that lead to each other end here
  // and do not recurse forever.
  if (depth > 40) return std::nullopt;
  std::error_code ec;
  fs::path cur = fs::canonical(link.parent_path(), ec);
  const fs::path target = fs::read_symlink(link, ec);
  if (ec) return std::nullopt;
  // An absolute target starts again from the file system's root; a relative one starts from the
  // real folder that holds the link.
  if (target.is_absolute()) cur = target.root_path();
  for (const auto& part : target.relative_path()) {
    if (part == "." || part.empty()) continue;
    if (part == "..") {
      // Links met so far are already replaced by their destinations, so this is the parent of the
      // real folder, which can differ from the parent in the written path.
      cur = cur.parent_path();
      continue;
    }
    cur /= part;
    // A step that does not exist is simply not a link, so a dangling link still gets a destination
    // that can be compared with the root.
    if (fs::is_symlink(cur, ec)) {
      auto next = link_destination(cur, depth + 1);
      if (!next) return std::nullopt;
      cur = *next;
    }
  }
  return cur;
}

}  // namespace

std::string file_sha256(const fs::path& file) {
  std::unique_ptr<std::FILE, DigestFileCloser> f(std::fopen(file.c_str(), "rb"));
  if (!f) throw std::runtime_error("cannot read " + file.string());
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is not available");
  std::vector<unsigned char> piece(kDigestPiece);
  for (;;) {
    const std::size_t n = std::fread(piece.data(), 1, piece.size(), f.get());
    if (n) EVP_DigestUpdate(ctx.get(), piece.data(), n);
    // A short read means the end of the file or an error, and ferror tells them apart. A file of
    // exactly 65536 bytes needs a second read, which returns 0 and ends the loop.
    if (n < piece.size()) {
      if (std::ferror(f.get())) throw std::runtime_error("cannot read " + file.string());
      break;
    }
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md.data(), &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

void unpack_tar(const fs::path& archive_path, const fs::path& dest, const UnpackLimits& limits) {
  // The path must be free of links: the writer is told to refuse paths that pass through symbolic
  // links, and the last check compares resolved paths with this one.
  const fs::path root = fs::canonical(dest);
  const utils::LibArchive& la = utils::libarchive();
  utils::ArchiveHandle in(la.read_new(), la.read_free);
  la.read_support_filter_gzip(in.get());
  la.read_support_filter_none(in.get());
  la.read_support_format_tar(in.get());
  la.read_support_format_gnutar(in.get());
  if (la.read_open_filename(in.get(), archive_path.c_str(), 65536) != ARCHIVE_OK)
    throw std::runtime_error(std::string("cannot open the archive: ") + la.error_string(in.get()));

  // The secure-extraction flags are a second line behind the checks below.
  utils::ArchiveHandle out(la.write_disk_new(), la.write_free);
  // (Members are written under the folder's absolute path, so absolute names cannot be
  // refused by a flag: the check below does it.)
  la.write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                           ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                           ARCHIVE_EXTRACT_SECURE_NODOTDOT);

  std::set<fs::path> files;     // regular files written, relative
  std::vector<fs::path> links;  // symbolic links written, relative
  std::size_t members = 0;
  std::uint64_t bytes = 0;
  archive_entry* entry = nullptr;
  for (;;) {
    const int r = la.read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // ARCHIVE_WARN is negative and real failures lie below it, so warnings are let through here
    // and in the similar checks below.
    if (r < ARCHIVE_WARN) throw std::runtime_error(std::string("corrupt archive: ") + la.error_string(in.get()));
    const char* raw = la.entry_pathname(entry);
    const std::string name = raw ? raw : "";
    if (++members > limits.max_members)
      throw std::runtime_error("archive has more than " + std::to_string(limits.max_members) + " members");
    const auto rel = clean_relative(name);
    if (!rel) refuse(name, "path leaves the folder");

    const char* hard = la.entry_hardlink(entry);
    const mode_t type = la.entry_filetype(entry);
    // Tested before the file type, because a hard link is marked by its target and not by a type
    // of its own.
    if (hard) {
      const auto target = clean_relative(hard);
      // `files` holds what has been written so far, so a link that comes before its target in the
      // archive is refused.
      if (!target || !files.contains(*target)) refuse(name, "hard link to a file outside the archive");
      // The archive gives the target relative to its own top, while the writer would take a
      // relative path from the process's working folder.
      la.entry_set_hardlink(entry, (root / *target).c_str());
    } else if (type == AE_IFLNK) {
      const char* t = la.entry_symlink(entry);
      if (!t || !stays_inside(rel->parent_path(), t)) refuse(name, "link points outside the folder");
    } else if (type == AE_IFREG) {
      if (la.entry_size_is_set(entry)) {
        // Adds up the declared sizes over all members. With a bound of 100, members of 60 and 50
        // bytes reach 110, and the second is refused before it is created. A negative size counts
        // as 0.
        bytes += static_cast<std::uint64_t>(std::max<la_int64_t>(la.entry_size(entry), 0));
        if (bytes > limits.max_bytes) throw std::runtime_error("archive unpacks to more than its bound");
      }
    } else if (type != AE_IFDIR) {
      refuse(name, "not a file, folder or link");
    }
    // For example, mode 04775 becomes 0755.
    la.entry_set_perm(entry, la.entry_perm(entry) & ~mode_t(S_ISUID | S_ISGID | S_IWGRP | S_IWOTH));
    la.entry_set_pathname(entry, (root / *rel).c_str());

    if (la.write_header(out.get(), entry) < ARCHIVE_WARN)
      refuse(name, la.error_string(out.get()));
    if (!hard && type == AE_IFREG) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      std::uint64_t written = 0;
      for (;;) {
        const int d = la.read_data_block(in.get(), &block, &size, &offset);
        if (d == ARCHIVE_EOF) break;
        if (d < ARCHIVE_WARN) throw std::runtime_error(std::string("corrupt archive: ") + la.error_string(in.get()));
        // The bytes actually delivered are counted as well, from zero for each member, because a
        // header may give no size.
        written += size;
        if (written > limits.max_bytes) throw std::runtime_error("archive unpacks to more than its bound");
        if (la.write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN)
          refuse(name, la.error_string(out.get()));
      }
      files.insert(*rel);
    } else if (type == AE_IFLNK && !hard) {
      links.push_back(*rel);
    }
    if (la.write_finish_entry(out.get()) < ARCHIVE_WARN) refuse(name, la.error_string(out.get()));
  }
  // Closing applies the folder times and modes that libarchive holds back until the end.
  la.write_close(out.get());

  // Links through links: each is resolved as the system will resolve it.
  for (const auto& link : links) {
    const auto resolved = link_destination(root / link);
    if (!resolved || !inside(root, *resolved)) refuse(link.string(), "link points outside the folder");
  }
}

}  // namespace vexo::coding
