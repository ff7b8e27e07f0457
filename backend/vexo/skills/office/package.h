// The one reader and writer of Office Open XML packages (.docx, .xlsx, .pptx): a zip archive of
// parts, XML parts as libxml2 trees, relationships and content types. The files come from
// outside, so every read is bounded (entries, bytes per part, bytes in all), XML is parsed
// without network, entity substitution or DTD (a DOCTYPE is refused), and a relationship
// target is followed only when it stays inside the package. Errors are std::runtime_error.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libxml/tree.h>

#include "vexo/skills/office/package_limits.h"

struct zip;

namespace vexo::office {

struct XmlDocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using XmlDoc = std::unique_ptr<xmlDoc, XmlDocFree>;

// The libxml2 options every part is read with (no network, no entity substitution, no DTD
// loading), also for the streaming readers.
int xml_parse_options();
// Parses one XML part under the rules above; `name` only names it in errors.
XmlDoc parse_part(std::string_view bytes, const std::string& name);
// Parses one XML part under the same rules and refusals as parse_part, keeping nothing (no
// tree is built): for checking a written package's parts.
void check_part(std::string_view bytes, const std::string& name);
// XML text parsed as the content of `context` (its namespaces in scope): the list of nodes, not
// yet linked anywhere; std::runtime_error when it does not parse.
xmlNode* parse_fragment(xmlNode* context, const std::string& xml);
// The tree as UTF-8 XML text with its declaration.
std::string serialize(xmlDoc* doc);

// A zip archive opened for reading.
class Archive {
 public:
  explicit Archive(const std::filesystem::path& file);
  ~Archive();
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  bool has(const std::string& name) const;
  // The part's bytes; its size is checked as declared and as actually inflated, and against
  // what the archive has given out so far.
  std::string read(const std::string& name) const;
  std::vector<std::string> names() const;
  ::zip* handle() const { return zip_; }

 private:
  ::zip* zip_ = nullptr;
  mutable std::size_t total_read_ = 0;
};

struct Relationship {
  std::string id;
  std::string type;    // the full type URI
  std::string target;  // as written
  bool external = false;
};

// Relationship types of the Office document vocabulary, named by their last segment.
namespace rel {
inline constexpr std::string_view kBase = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
// The full type URI: type("styles") is kBase followed by "styles".
inline std::string type(std::string_view name) { return std::string(kBase) + std::string(name); }
}  // namespace rel

// An opened (or newly made) package. Parts are read on first use; a part changed through
// `xml` (then `touch`) or `set_bytes` is written anew on save, every other part is copied
// from the source archive still compressed. A save writes only the parts reachable from the
// package's relationships, with the content types and relationship parts.
class Package {
 public:
  // Opens an existing package file.
  static Package open(const std::filesystem::path& file);
  // A package made of the given parts (name → bytes), e.g. a base document.
  static Package from_parts(std::map<std::string, std::string> parts);

  Package(Package&&) noexcept;
  Package& operator=(Package&&) noexcept;
  ~Package();

  bool has(const std::string& part) const;
  // The part's bytes (a changed XML part serialized).
  std::string bytes(const std::string& part) const;
  void set_bytes(const std::string& part, std::string bytes);
  // Carries `part` of `from` into this package as `name`, its bytes as they are: they are read
  // through once (and refused as `bytes` refuses them), and a save copies them still
  // compressed from `from`'s file, which stays open as long as this package needs it. A part
  // `from` has changed, or stored in another way than deflated or plain, is copied as bytes.
  void copy_part(const Package& from, const std::string& part, const std::string& name);
  // The part parsed, kept for the package's life; changes made to the tree are saved once
  // the part is marked with `touch`.
  xmlDoc* xml(const std::string& part);
  void set_xml(const std::string& part, XmlDoc doc);
  void touch(const std::string& part);

  // The main part named by the package relationship of type officeDocument.
  std::string main_part();
  // The relationships of `part` ("" for the package's own), in file order.
  std::vector<Relationship> relationships(const std::string& part);
  // The part that an internal relationship of `part` points at, normalized; nothing when it
  // is external or would leave the package.
  std::optional<std::string> target_part(const std::string& part, const Relationship& r) const;
  // The first relationship of `part` with that type, or nothing.
  std::optional<Relationship> relationship_of_type(const std::string& part, std::string_view type);
  // Adds a relationship of `part` and returns its new id ("rIdN", the first free N).
  std::string add_relationship(const std::string& part, std::string_view type,
                               const std::string& target, bool external = false);
  // Drops the relationship `id` of `part`; a part no longer reached is left out of a save.
  void remove_relationship(const std::string& part, const std::string& id);
  // The content type rules: a default for an extension, an override for a part.
  void set_default_type(const std::string& extension, const std::string& content_type);
  void set_override_type(const std::string& part, const std::string& content_type);
  // A part name not yet used: `stem` followed by the first free number and `extension`.
  std::string free_part_name(const std::string& stem, const std::string& extension) const;

  // The package as zip bytes, and written to `file` (created or truncated).
  std::string to_bytes();
  void save(const std::filesystem::path& file);

  struct Impl;

 private:
  explicit Package(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Writes `bytes` to `file` (created or truncated); std::runtime_error when that fails.
void write_file_bytes(const std::filesystem::path& file, std::string_view bytes);

// The relationship part of `part` ("word/document.xml" → "word/_rels/document.xml.rels").
std::string rels_part_of(const std::string& part);
// `target` taken relative to the folder of `part` (a leading "/" from the package root),
// "." and ".." resolved; nothing when it would climb above the root or is empty.
std::optional<std::string> join_part(const std::string& part, std::string_view target);

}  // namespace vexo::office
