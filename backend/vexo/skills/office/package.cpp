/*
 * Turns a zip archive into an editable set of named parts and back into zip bytes. Archive hands
 * out entry bytes under size limits, parse_part makes trees of them, and Package::Impl lays edits
 * over the source archive. Content types are loaded when a package is made, relationship lists on
 * first request. to_bytes walks the relationships from the package root and writes what it
 * reaches, so a new part needs a relationship as well as bytes, and an edited tree needs touch
 * before the save.
 */
#include "vexo/skills/office/package.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlsave.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <set>
#include <stdexcept>

namespace vexo::office {

namespace {

// libxml2 sets up its globals once, before any thread parses (parts are read on the blocking
// pool, several at a time).
[[maybe_unused]] const bool kXmlReady = (xmlInitParser(), true);

// XML_PARSE_HUGE is left out, so libxml2's built-in limits on depth and text size stay in force.
// With messages switched off, a failed parse shows only in the return value or the wellFormed
// flag.
constexpr int kXmlOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
constexpr std::string_view kContentTypesPart = "[Content_Types].xml";
constexpr std::string_view kContentTypesNs =
    "http://schemas.openxmlformats.org/package/2006/content-types";
constexpr std::string_view kRelationshipsNs =
    "http://schemas.openxmlformats.org/package/2006/relationships";

// Returns the exception instead of throwing it, so Archive::read can close its entry first. The
// shift by 20 turns bytes into whole megabytes: 67108864 would print as 64.
std::runtime_error too_large(const std::string& name) {
  return std::runtime_error("part " + name + " is larger than " +
                            std::to_string(kMaxPartBytes >> 20) + " MB uncompressed");
}

const char* cstr(const xmlChar* s) { return reinterpret_cast<const char*>(s); }
const xmlChar* xstr(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

// xmlGetProp hands over an allocated copy, which is freed here. A missing attribute and an empty
// one both come back as "", so callers can't tell them apart.
std::string attribute(const xmlNode* n, const char* name) {
  xmlChar* v = xmlGetProp(n, xstr(name));
  std::string out = v ? cstr(v) : "";
  xmlFree(v);
  return out;
}

// The type test keeps out the text and comment nodes that sit between elements. The name is
// compared without prefix or namespace.
bool named(const xmlNode* n, const char* local) {
  return n->type == XML_ELEMENT_NODE && std::strcmp(cstr(n->name), local) == 0;
}

// Changes ASCII letters only, whatever the locale: "PNG" becomes "png", and UTF-8 bytes above 127
// stay as they are.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

}  // namespace

int xml_parse_options() { return kXmlOptions; }

// The caller owns the returned list and must link it into the tree or free it. The nodes are made
// for the document of `context`.
xmlNode* parse_fragment(xmlNode* context, const std::string& xml) {
  xmlNode* list = nullptr;
  const xmlParserErrors rc = xmlParseInNodeContext(context, xml.data(), static_cast<int>(xml.size()), kXmlOptions, &list);
  // Text that yields no node at all counts as a failure too, and a list left over from a failed
  // parse is freed before the throw.
  if (rc != XML_ERR_OK || !list) {
    if (list) xmlFreeNodeList(list);
    throw std::runtime_error("cannot build an XML fragment");
  }
  return list;
}

XmlDoc parse_part(std::string_view bytes, const std::string& name) {
  if (bytes.size() > kMaxPartBytes) throw too_large(name);
  xmlDoc* d = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), name.c_str(), nullptr,
                            kXmlOptions);
  if (!d) throw std::runtime_error("part " + name + " is not valid XML");
  // Ownership passes to `doc` before the checks below, so their throws free the tree.
  XmlDoc doc(d);
  // Parsing without DTD loading still records a DOCTYPE as a subset of the document, which is how
  // it is noticed here.
  if (d->intSubset || d->extSubset) throw std::runtime_error("part " + name + " holds a DOCTYPE");
  if (!xmlDocGetRootElement(d)) throw std::runtime_error("part " + name + " is empty");
  return doc;
}

void check_part(std::string_view bytes, const std::string& name) {
  if (bytes.size() > kMaxPartBytes) throw too_large(name);
  struct Seen {
    bool root = false, doctype = false;
  } seen;
  // Only the document type and the first element are noted; without entity, subset or
  // resolver handlers nothing is declared, loaded or fetched. Errors are not reported (the
  // handler's error functions are empty), as with kXmlOptions.
  xmlSAXHandler sax{};
  // Without this mark libxml2 treats the handler as SAX1 and would not call startElementNs, so
  // `root` would stay false.
  sax.initialized = XML_SAX2_MAGIC;
  // Called when the parser meets a DOCTYPE. Stopping here keeps the rest of the part from being
  // parsed, since the part is refused anyway.
  sax.internalSubset = [](void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
    auto* c = static_cast<xmlParserCtxtPtr>(ctx);
    static_cast<Seen*>(c->_private)->doctype = true;
    xmlStopParser(c);
  };
  sax.startElementNs = [](void* ctx, const xmlChar*, const xmlChar*, const xmlChar*, int, const xmlChar**, int, int,
                          const xmlChar**) { static_cast<Seen*>(static_cast<xmlParserCtxtPtr>(ctx)->_private)->root = true; };
  xmlParserCtxtPtr ctxt = xmlCreateMemoryParserCtxt(bytes.data(), static_cast<int>(bytes.size()));
  if (!ctxt) throw std::runtime_error("part " + name + " is not valid XML");
  // The context owns its handler and xmlFreeParserCtxt releases it with xmlFree. The replacement
  // must therefore come from xmlMalloc; a pointer to the local `sax` would be freed as if it were
  // heap memory.
  xmlFree(ctxt->sax);
  ctxt->sax = static_cast<xmlSAXHandler*>(xmlMalloc(sizeof(xmlSAXHandler)));
  if (!ctxt->sax) {
    xmlFreeParserCtxt(ctxt);
    throw std::bad_alloc();
  }
  *ctxt->sax = sax;
  // The callbacks receive userData as `ctx`; making it the context itself lets them reach both
  // `seen`, through _private, and xmlStopParser.
  ctxt->userData = ctxt;
  ctxt->_private = &seen;
  // Comes after the handler is replaced, because the options that silence errors act on the
  // handler in place at that moment.
  xmlCtxtUseOptions(ctxt, kXmlOptions);
  xmlParseDocument(ctxt);
  const bool well_formed = ctxt->wellFormed != 0;
  // xmlFreeParserCtxt does not free a document held by the context, so one that exists is released
  // separately.
  if (ctxt->myDoc) xmlFreeDoc(ctxt->myDoc);
  ctxt->myDoc = nullptr;
  xmlFreeParserCtxt(ctxt);
  // Tested before well-formedness: a parse stopped at the DOCTYPE is incomplete, and the DOCTYPE
  // is the reason to report.
  if (seen.doctype) throw std::runtime_error("part " + name + " holds a DOCTYPE");
  if (!well_formed) throw std::runtime_error("part " + name + " is not valid XML");
  if (!seen.root) throw std::runtime_error("part " + name + " is empty");
}

// The text is allocated by libxml2, so it is copied into the string and released with xmlFree.
std::string serialize(xmlDoc* doc) {
  xmlChar* mem = nullptr;
  int size = 0;
  xmlDocDumpMemoryEnc(doc, &mem, &size, "UTF-8");
  if (!mem) throw std::runtime_error("cannot serialize XML");
  std::string out(cstr(mem), static_cast<std::size_t>(size));
  xmlFree(mem);
  return out;
}

// ---- Archive ----

Archive::Archive(const std::filesystem::path& file) {
  int err = 0;
  zip_ = zip_open(file.c_str(), ZIP_RDONLY, &err);
  if (!zip_) {
    // The archive was not opened, so there is no handle to ask for the message; it is built from
    // the bare error code.
    zip_error_t e;
    zip_error_init_with_code(&e, err);
    std::string message = zip_error_strerror(&e);
    zip_error_fini(&e);
    throw std::runtime_error("not a valid Office file (" + message + ")");
  }
  const zip_int64_t n = zip_get_num_entries(zip_, 0);
  // The entry count is checked before any part is read. The handle is discarded by hand because a
  // destructor does not run for an object whose constructor throws.
  if (n < 0 || static_cast<std::size_t>(n) > kMaxZipEntries) {
    zip_discard(zip_);
    zip_ = nullptr;
    throw std::runtime_error("the archive holds too many entries (" + std::to_string(n) +
                             ", at most " + std::to_string(kMaxZipEntries) + ")");
  }
}

Archive::~Archive() {
  // Discarding closes the archive without writing anything back.
  if (zip_) zip_discard(zip_);
}

// zip_name_locate returns an index, or -1 when the name is absent, so 0 is a hit. With flags 0 the
// match is exact, including case.
bool Archive::has(const std::string& name) const { return zip_name_locate(zip_, name.c_str(), 0) >= 0; }

std::vector<std::string> Archive::names() const {
  std::vector<std::string> out;
  const zip_int64_t n = zip_get_num_entries(zip_, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    if (const char* name = zip_get_name(zip_, static_cast<zip_uint64_t>(i), 0)) out.emplace_back(name);
  }
  return out;
}

std::string Archive::read(const std::string& name) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(zip_, name.c_str(), 0, &st) != 0) throw std::runtime_error("missing part " + name);
  // An early refusal by the declared size, before anything is inflated. The declaration may be
  // absent or too small, so the loop below counts the real bytes as well.
  if ((st.valid & ZIP_STAT_SIZE) && st.size > kMaxPartBytes) throw too_large(name);
  zip_file_t* f = zip_fopen(zip_, name.c_str(), 0);
  if (!f) throw std::runtime_error("cannot read part " + name + ": " + zip_strerror(zip_));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const zip_int64_t got = zip_fread(f, buf, sizeof buf);
    // A negative count covers damaged compressed data and also a checksum mismatch, which libzip
    // reports once the entry has been read to its end.
    if (got < 0) {
      std::string message = zip_file_strerror(f);
      zip_fclose(f);
      throw std::runtime_error("cannot read part " + name + ": " + message);
    }
    if (got == 0) break;
    // Checked before the append, so `out` does not grow past the limit; at most one 64 KB chunk is
    // inflated beyond it.
    if (out.size() + static_cast<std::size_t>(got) > kMaxPartBytes) {
      zip_fclose(f);
      throw too_large(name);
    }
    // The sum runs over the archive's whole life and counts repeated reads: a 30 MB part read
    // twice uses up 60 MB of the allowance.
    if (total_read_ + static_cast<std::size_t>(got) > kMaxPackageBytes) {
      zip_fclose(f);
      throw std::runtime_error("the package expands to more than " +
                               std::to_string(kMaxPackageBytes >> 20) + " MB");
    }
    total_read_ += static_cast<std::size_t>(got);
    out.append(buf, static_cast<std::size_t>(got));
  }
  zip_fclose(f);
  return out;
}

// ---- part names ----

std::string rels_part_of(const std::string& part) {
  // The empty name stands for the package itself, whose relationships belong to no part.
  if (part.empty()) return "_rels/.rels";
  const auto slash = part.rfind('/');
  if (slash == std::string::npos) return "_rels/" + part + ".rels";
  return part.substr(0, slash) + "/_rels/" + part.substr(slash + 1) + ".rels";
}

// Builds the result as a stack of segments. For "word/document.xml" and "../media/a.png", "word"
// is pushed, ".." pops it, and "media/a.png" is returned. With "../../a.png" the second ".." finds
// the stack empty and nothing is returned.
std::optional<std::string> join_part(const std::string& part, std::string_view target) {
  if (target.empty()) return std::nullopt;
  std::vector<std::string> segs;
  const auto push_path = [&](std::string_view p) -> bool {
    std::size_t i = 0;
    // The last segment has no slash after it, so find gives npos and min cuts that to the length;
    // `i` then becomes size + 1 and ends the loop. Empty segments, as from "a//b" or a trailing
    // slash, are skipped.
    while (i <= p.size()) {
      const std::size_t j = std::min(p.find('/', i), p.size());
      const std::string_view seg = p.substr(i, j - i);
      if (seg == "..") {
        if (segs.empty()) return false;
        segs.pop_back();
      } else if (!seg.empty() && seg != ".") {
        segs.emplace_back(seg);
      }
      i = j + 1;
    }
    return true;
  };
  // A target with a leading slash starts from the empty stack; any other starts from the part's
  // folder. A part without a slash, or the package itself, has no folder to push.
  if (target.front() != '/') {
    const auto slash = part.rfind('/');
    if (slash != std::string::npos && !push_path(std::string_view(part).substr(0, slash))) return std::nullopt;
  }
  // An empty stack means the target resolved to the package root, as "word/.." does, and the root
  // is not a part.
  if (!push_path(target) || segs.empty()) return std::nullopt;
  std::string out;
  for (const auto& s : segs) out += (out.empty() ? "" : "/") + s;
  return out;
}

// ---- Package ----

struct Package::Impl {
  // Null for a package made by from_parts. Shared, since another package may carry parts from it
  // after this one is gone.
  std::shared_ptr<Archive> archive;
  // Parts carried from another package's file as they are: that archive and the part's name
  // there. The archive stays open while this package needs it.
  std::map<std::string, std::pair<std::shared_ptr<Archive>, std::string>> copied;
  std::map<std::string, std::string> raw;  // new or replaced bytes
  // Parsed parts. A tree that is not in `dirty` is a cache: bytes() still returns the stored
  // bytes, not the tree.
  std::map<std::string, XmlDoc> trees;
  // Each name here must also be in `trees`, because bytes() looks it up with at(). Code that drops
  // a tree must drop its mark too.
  std::set<std::string> dirty;             // trees to serialize
  std::map<std::string, std::vector<Relationship>> rels;
  // Owners whose relationship list has changed; their lists must be in `rels`, where to_bytes
  // fetches them with at().
  std::set<std::string> dirty_rels;
  bool types_read = false;
  // Where the search for a free part name or relationship id starts. A part once present
  // stays (has() only ever grows), so the first free number of a stem never goes down; a
  // part's first free id can, when one of its relationships is removed, which drops its entry.
  mutable std::map<std::string, int> free_name_from;  // stem "\n" extension → number
  std::map<std::string, int> free_id_from;             // part → number
  std::map<std::string, std::string> defaults;   // extension → content type
  std::map<std::string, std::string> overrides;  // part → content type

  bool has(const std::string& part) const {
    return raw.contains(part) || trees.contains(part) || copied.contains(part) || (archive && archive->has(part));
  }

  // The order settles which version counts. A dirty tree comes before `raw`, since set_xml leaves
  // older raw bytes in place, and the archive comes last, since it still holds the original of a
  // replaced part.
  std::string bytes(const std::string& part) const {
    if (dirty.contains(part)) return serialize(trees.at(part).get());
    if (auto it = raw.find(part); it != raw.end()) return it->second;
    if (auto it = copied.find(part); it != copied.end()) return it->second.first->read(it->second.second);
    if (archive && archive->has(part)) return archive->read(part);
    throw std::runtime_error("missing part " + part);
  }

  void read_types() {
    if (types_read) return;
    types_read = true;
    if (!has(std::string(kContentTypesPart))) return;
    XmlDoc d = parse_part(bytes(std::string(kContentTypesPart)), std::string(kContentTypesPart));
    for (xmlNode* n = xmlDocGetRootElement(d.get())->children; n; n = n->next) {
      if (named(n, "Default")) {
        // Lower case makes "PNG" and "png" one key. If an extension is listed twice, the later
        // entry wins.
        defaults[lower(attribute(n, "Extension"))] = attribute(n, "ContentType");
      } else if (named(n, "Override")) {
        std::string name = attribute(n, "PartName");
        // The file writes "/word/document.xml", while parts are keyed without the slash. types_xml
        // puts it back.
        if (!name.empty() && name.front() == '/') name.erase(0, 1);
        overrides[name] = attribute(n, "ContentType");
      }
    }
  }

  // Reads the list once and then serves it from `rels`. The reference stays valid while lists of
  // other parts are added, because std::map does not move its elements. A part without a
  // relationships part gets an empty list, which is cached too.
  std::vector<Relationship>& rels_of(const std::string& part) {
    auto it = rels.find(part);
    if (it != rels.end()) return it->second;
    std::vector<Relationship> list;
    const std::string name = rels_part_of(part);
    if (has(name)) {
      XmlDoc d = parse_part(bytes(name), name);
      for (xmlNode* n = xmlDocGetRootElement(d.get())->children; n; n = n->next) {
        if (!named(n, "Relationship")) continue;
        list.push_back(Relationship{attribute(n, "Id"), attribute(n, "Type"), attribute(n, "Target"),
                                    attribute(n, "TargetMode") == "External"});
      }
    }
    return rels.emplace(part, std::move(list)).first->second;
  }

  std::string rels_xml(const std::vector<Relationship>& list) const {
    XmlDoc d(xmlNewDoc(xstr("1.0")));
    xmlNode* root = xmlNewNode(nullptr, xstr("Relationships"));
    // This declares the namespace without assigning it to the nodes. The output is still right,
    // because elements written without a prefix fall under the root's default xmlns.
    xmlNewNs(root, xstr(std::string(kRelationshipsNs).c_str()), nullptr);
    xmlDocSetRootElement(d.get(), root);
    for (const auto& r : list) {
      xmlNode* n = xmlNewChild(root, nullptr, xstr("Relationship"), nullptr);
      // xmlNewProp takes plain text and escaping happens on output, so a target such as
      // "a?x=1&y=2" can be passed as it is.
      xmlNewProp(n, xstr("Id"), xstr(r.id.c_str()));
      xmlNewProp(n, xstr("Type"), xstr(r.type.c_str()));
      xmlNewProp(n, xstr("Target"), xstr(r.target.c_str()));
      if (r.external) xmlNewProp(n, xstr("TargetMode"), xstr("External"));
    }
    return serialize(d.get());
  }

  // `parts` holds the names about to be written. Overrides of other parts are left out, so a
  // dropped part leaves no entry behind; the defaults are written in full.
  std::string types_xml(const std::set<std::string>& parts) {
    read_types();
    XmlDoc d(xmlNewDoc(xstr("1.0")));
    xmlNode* root = xmlNewNode(nullptr, xstr("Types"));
    xmlNewNs(root, xstr(std::string(kContentTypesNs).c_str()), nullptr);
    xmlDocSetRootElement(d.get(), root);
    for (const auto& [ext, type] : defaults) {
      xmlNode* n = xmlNewChild(root, nullptr, xstr("Default"), nullptr);
      xmlNewProp(n, xstr("Extension"), xstr(ext.c_str()));
      xmlNewProp(n, xstr("ContentType"), xstr(type.c_str()));
    }
    for (const auto& [part, type] : overrides) {
      if (!parts.contains(part)) continue;
      xmlNode* n = xmlNewChild(root, nullptr, xstr("Override"), nullptr);
      xmlNewProp(n, xstr("PartName"), xstr(("/" + part).c_str()));
      xmlNewProp(n, xstr("ContentType"), xstr(type.c_str()));
    }
    return serialize(d.get());
  }
};

Package::Package(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete Impl to
// delete it, and the header only declares that type.
Package::Package(Package&&) noexcept = default;
Package& Package::operator=(Package&&) noexcept = default;
Package::~Package() = default;

Package Package::open(const std::filesystem::path& file) {
  auto impl = std::make_unique<Impl>();
  impl->archive = std::make_shared<Archive>(file);
  Package p(std::move(impl));
  // Reading the types now makes a malformed content types part fail on opening rather than at the
  // save.
  p.impl_->read_types();
  return p;
}

Package Package::from_parts(std::map<std::string, std::string> parts) {
  auto impl = std::make_unique<Impl>();
  impl->raw = std::move(parts);
  Package p(std::move(impl));
  p.impl_->read_types();
  return p;
}

bool Package::has(const std::string& part) const { return impl_->has(part); }
std::string Package::bytes(const std::string& part) const { return impl_->bytes(part); }

// Frees the parsed tree, so a pointer obtained earlier from xml() for this part must not be used
// afterwards. The content type is left alone and must be set separately for a new part.
void Package::set_bytes(const std::string& part, std::string bytes) {
  impl_->trees.erase(part);
  impl_->dirty.erase(part);
  impl_->copied.erase(part);
  impl_->raw[part] = std::move(bytes);
}

// Only the bytes are carried. The part's content type, its own relationships and a relationship
// leading to it remain for the caller to add.
void Package::copy_part(const Package& from, const std::string& part, const std::string& name) {
  const Impl& f = *from.impl_;
  const bool as_stored = f.archive && !f.dirty.contains(part) && !f.raw.contains(part) && f.archive->has(part) && [&] {
    // Deflated or stored entries only: they are what any reader of the package reads.
    zip_stat_t st;
    zip_stat_init(&st);
    return zip_stat(f.archive->handle(), part.c_str(), 0, &st) == 0 && (st.valid & ZIP_STAT_COMP_METHOD) &&
           (st.comp_method == ZIP_CM_DEFLATE || st.comp_method == ZIP_CM_STORE);
  }();
  if (!as_stored) {
    set_bytes(name, from.bytes(part));
    return;
  }
  // Read through once, so that a part that does not inflate, fails its checksum or passes the
  // limits is refused here as before.
  f.archive->read(part);
  // bytes() looks at dirty trees and raw bytes before `copied`, so leftovers under this name would
  // hide the carried part. Pointers from xml() for it become invalid here.
  impl_->trees.erase(name);
  impl_->dirty.erase(name);
  impl_->raw.erase(name);
  impl_->copied[name] = {f.archive, part};
}

// The package owns the tree; the pointer holds until set_bytes, set_xml or copy_part replaces the
// part. Edits show in later xml() calls at once, but reach bytes() and a save only after touch.
xmlDoc* Package::xml(const std::string& part) {
  auto it = impl_->trees.find(part);
  if (it != impl_->trees.end()) return it->second.get();
  XmlDoc d = parse_part(impl_->bytes(part), part);
  return impl_->trees.emplace(part, std::move(d)).first->second.get();
}

// Takes over the tree and marks it at once, so no touch is needed. Older raw bytes may remain,
// since the dirty tree is consulted first.
void Package::set_xml(const std::string& part, XmlDoc doc) {
  impl_->copied.erase(part);
  impl_->trees[part] = std::move(doc);
  impl_->dirty.insert(part);
}

// Does nothing for a part that was not parsed: a mark without a tree would make bytes() throw from
// at().
void Package::touch(const std::string& part) {
  if (impl_->trees.contains(part)) impl_->dirty.insert(part);
}

// Targets of the package itself resolve from the root, so "word/document.xml" and
// "/word/document.xml" both give "word/document.xml".
std::string Package::main_part() {
  auto r = relationship_of_type("", rel::type("officeDocument"));
  if (!r) throw std::runtime_error("the package names no main document");
  auto part = target_part("", *r);
  if (!part || !has(*part)) throw std::runtime_error("the package's main document is missing");
  return *part;
}

// Returns a copy, so a caller can add or remove relationships while looping over it.
std::vector<Relationship> Package::relationships(const std::string& part) { return impl_->rels_of(part); }

// Resolves the name without checking that such a part exists; main_part and to_bytes follow it
// with has().
std::optional<std::string> Package::target_part(const std::string& part, const Relationship& r) const {
  if (r.external) return std::nullopt;
  return join_part(part, r.target);
}

std::optional<Relationship> Package::relationship_of_type(const std::string& part, std::string_view type) {
  for (const auto& r : impl_->rels_of(part)) {
    if (r.type == type) return r;
  }
  return std::nullopt;
}

std::string Package::add_relationship(const std::string& part, std::string_view type,
                                      const std::string& target, bool external) {
  auto& list = impl_->rels_of(part);
  // The search resumes at the remembered number. With rId1 and rId3 taken, the first call returns
  // rId2; the next passes 2 and 3 and returns rId4.
  int& n = impl_->free_id_from.try_emplace(part, 1).first->second;
  const auto used = [&](const std::string& id) {
    return std::any_of(list.begin(), list.end(), [&](const Relationship& r) { return r.id == id; });
  };
  while (used("rId" + std::to_string(n))) ++n;
  std::string id = "rId" + std::to_string(n);
  list.push_back(Relationship{id, std::string(type), target, external});
  impl_->dirty_rels.insert(part);
  return id;
}

void Package::remove_relationship(const std::string& part, const std::string& id) {
  auto& list = impl_->rels_of(part);
  std::erase_if(list, [&](const Relationship& r) { return r.id == id; });
  // Lets a freed number be found again: once rId2 is removed, the next search starts from 1.
  impl_->free_id_from.erase(part);
  impl_->dirty_rels.insert(part);
}

void Package::set_default_type(const std::string& extension, const std::string& content_type) {
  // The file's own entries must be loaded before the new one is set, or a later load would
  // overwrite it.
  impl_->read_types();
  impl_->defaults[lower(extension)] = content_type;
}

void Package::set_override_type(const std::string& part, const std::string& content_type) {
  impl_->read_types();
  // The key has no leading slash, as in "word/document.xml"; with one, types_xml would not find it
  // among the written parts and would drop the entry.
  impl_->overrides[part] = content_type;
}

// Does not reserve the name: a second call before the part is added returns the same one. Numbers
// are counted per extension, so "image1.jpeg" does not keep "image1.png" from being returned.
std::string Package::free_part_name(const std::string& stem, const std::string& extension) const {
  int& n = impl_->free_name_from.try_emplace(stem + "\n" + extension, 1).first->second;
  for (;; ++n) {
    std::string name = stem + std::to_string(n) + extension;
    if (!has(name)) return name;
  }
}

std::string Package::to_bytes() {
  const std::string file = "package";
  Impl& m = *impl_;
  // The parts reachable from the package relationships.
  std::set<std::string> parts;
  // The empty name starts the walk at the package's own relationships. It goes into `seen` but not
  // into `parts`, as it has no bytes to write.
  std::vector<std::string> queue = {""};
  std::set<std::string> seen = {""};
  while (!queue.empty()) {
    const std::string part = queue.back();
    queue.pop_back();
    for (const auto& r : m.rels_of(part)) {
      auto target = target_part(part, r);
      // External targets, missing parts and parts already visited are skipped. The last test also
      // ends cycles, where two parts point at each other.
      if (!target || !m.has(*target) || seen.contains(*target)) continue;
      seen.insert(*target);
      parts.insert(*target);
      queue.push_back(*target);
    }
  }

  // Written into memory (libzip would otherwise make a temporary file of its own beside the
  // target), then to the file in one piece.
  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* mem = zip_source_buffer_create(nullptr, 0, 0, &zerr);
  if (!mem) throw std::runtime_error("cannot write " + file);
  // The opened archive takes over one reference and releases it on closing. This second one keeps
  // the buffer alive for reading back after zip_close, and mem_free drops it on every way out.
  zip_source_keep(mem);
  struct SourceFree {
    zip_source_t* s;
    ~SourceFree() { zip_source_free(s); }
  } mem_free{mem};
  zip_t* out = zip_open_from_source(mem, ZIP_TRUNCATE, &zerr);
  zip_error_fini(&zerr);
  if (!out) throw std::runtime_error("cannot write " + file);
  // A deque leaves its elements in place when it grows. A vector would move the strings, and the
  // data pointer of a short one would change under libzip.
  std::deque<std::string> keep;  // buffers must live until zip_close
  // The message is copied before the discard, which frees the archive that owns the text. This
  // call does not return, so code after it can rely on success.
  const auto fail = [&](const std::string& what) {
    std::string message = what + ": " + zip_strerror(out);
    zip_discard(out);
    throw std::runtime_error(message);
  };
  const auto add_bytes = [&](const std::string& name, std::string bytes) {
    keep.push_back(std::move(bytes));
    zip_source_t* src = zip_source_buffer(out, keep.back().data(), keep.back().size(), 0);
    if (!src) fail("cannot add " + name);
    const zip_int64_t idx = zip_file_add(out, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (idx < 0) {
      // libzip takes over the source only when the entry is added, so after a failure it still has
      // to be freed here.
      zip_source_free(src);
      fail("cannot add " + name);
    }
    zip_set_file_compression(out, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 6);
  };
  // Changed parts are written from their current bytes; otherwise a carried part is taken from its
  // other archive, and the rest from this package's own.
  const auto add_part = [&](const std::string& name, bool generated_bytes_needed) {
    const bool changed = m.dirty.contains(name) || m.raw.contains(name);
    const auto carried = m.copied.find(name);
    const bool from_carried = !changed && carried != m.copied.end();
    const bool copy = !generated_bytes_needed && !changed && (from_carried || (m.archive && m.archive->has(name)));
    if (!copy) {
      add_bytes(name, m.bytes(name));
      return;
    }
    Archive& from = from_carried ? *carried->second.first : *m.archive;
    const std::string& from_name = from_carried ? carried->second.second : name;
    const zip_int64_t src_idx = zip_name_locate(from.handle(), from_name.c_str(), 0);
    // ZIP_FL_COMPRESSED passes the data on as stored, with 0 and -1 selecting the whole entry. The
    // bytes are fetched during zip_close, so the archive they come from must stay open until then.
    zip_source_t* src = zip_source_zip(out, from.handle(), static_cast<zip_uint64_t>(src_idx),
                                       ZIP_FL_COMPRESSED, 0, -1);
    if (!src) fail("cannot copy " + name);
    if (zip_file_add(out, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
      zip_source_free(src);
      fail("cannot copy " + name);
    }
  };

  add_bytes(std::string(kContentTypesPart), m.types_xml(parts));
  // The empty owner comes first, so the package's own relationships precede the parts, which
  // follow in name order.
  std::vector<std::string> owners = {""};
  owners.insert(owners.end(), parts.begin(), parts.end());
  for (const auto& owner : owners) {
    const std::string rels_name = rels_part_of(owner);
    // Only a changed list is written from `rels`; an unchanged one keeps the bytes of its existing
    // part.
    if (m.dirty_rels.contains(owner)) {
      add_bytes(rels_name, m.rels_xml(m.rels.at(owner)));
    } else if (m.has(rels_name)) {
      add_part(rels_name, false);
    }
    if (!owner.empty()) add_part(owner, false);
  }
  // Compression and copying happen in this call, so their errors surface here. A failed close
  // leaves the archive open, and `fail` then discards it.
  if (zip_close(out) != 0) fail("cannot write " + file);
  std::string bytes;
  if (zip_source_open(mem) != 0) throw std::runtime_error("cannot write " + file);
  char buf[64 * 1024];
  for (zip_int64_t n; (n = zip_source_read(mem, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<std::size_t>(n));
  zip_source_close(mem);
  return bytes;
}

// The bytes are complete before the file is opened, so an error while building them leaves an
// existing file untouched.
void Package::save(const std::filesystem::path& file) { write_file_bytes(file, to_bytes()); }

void write_file_bytes(const std::filesystem::path& file, std::string_view bytes) {
  std::FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + file.filename().string());
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose stands first so that the file is closed even after a short write. Its result matters
  // too, since buffered data may fail to reach the disk only at that point.
  if (std::fclose(f) != 0 || !ok) throw std::runtime_error("cannot write " + file.filename().string());
}

}  // namespace vexo::office
