// presentation_operations: decks merged into one, and a file converted to PDF by LibreOffice.
#include "vexo/skills/deck_operations.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>

#include <boost/json.hpp>

#include "process/spawn.h"
#include "text/text.h"
#include "vexo/config/child_env.h"
#include "vexo/config/settings.h"
#include "vexo/security/sandbox.h"
#include "vexo/skills/deck_package.h"
#include "vexo/skills/deck_xml.h"
#include "vexo/skills/office/package.h"
#include "vexo/skills/output.h"
#include "vexo/tools/child_run.h"

namespace vexo::skills {

namespace fs = std::filesystem;
namespace json = boost::json;
using halvo::text::ascii_lower;
using halvo::text::trimmed;
using tools::string_arg;

namespace {
namespace ops {


using office::rel::type;
using deck::Deck;
using deck::get_layout;
using deck::load;
using deck::relationship_attrs;
using deck::save_pptx;
using deck::slide_parts;

using deck_xml::named;
using deck_xml::sub;
std::string plain_attr(const xmlNode* n, const char* name) { return deck_xml::plain_attr(n, name).value_or(""); }

// The content types of a package file: overrides by part, defaults by extension.
struct ContentTypes {
  std::map<std::string, std::string> overrides, defaults;
  // The package is read by its path, apart from the Deck already opened on it, so a source deck
  // must have come from a file. Part names stand in [Content_Types].xml with a leading slash,
  // which is cut to match the package's names: /ppt/charts/chart1.xml is kept as
  // ppt/charts/chart1.xml.
  explicit ContentTypes(const fs::path& file) {
    office::Archive zip(file);
    office::XmlDoc d = office::parse_part(zip.read("[Content_Types].xml"), "[Content_Types].xml");
    for (xmlNode* n = xmlDocGetRootElement(d.get())->children; n; n = n->next) {
      if (named(n, "Override")) {
        std::string part = plain_attr(n, "PartName");
        if (!part.empty() && part.front() == '/') part.erase(0, 1);
        overrides[part] = plain_attr(n, "ContentType");
      } else if (named(n, "Default")) {
        defaults[ascii_lower(plain_attr(n, "Extension"))] = plain_attr(n, "ContentType");
      }
    }
  }
  // An override for the part itself wins over the default for its extension; with neither, the
  // type is plain binary. For ppt/media/image3.PNG without an override, the extension is
  // lower-cased and the default stored under png is returned.
  std::string of(const std::string& part) const {
    if (auto it = overrides.find(part); it != overrides.end()) return it->second;
    const auto dot = part.rfind('.');
    if (dot != std::string::npos) {
      if (auto it = defaults.find(ascii_lower(part.substr(dot + 1))); it != defaults.end()) return it->second;
    }
    return "application/octet-stream";
  }
};

// Appends the slides of other decks to one base deck. Only shapes are taken over: a source slide
// becomes a new slide on one fixed layout of the base, and the source's own layouts, masters and
// slide backgrounds stay behind. The base is held by reference and must outlive the merger. One
// merger serves all the sources, so its record of carried parts spans them.
class Merger {
 public:
  // Index 5 is the sixth layout of the base, or its last when it has fewer; a base without layouts
  // makes get_layout throw before a slide is added.
  explicit Merger(Deck& base) : base_(base), layout_(get_layout(base, 5)) {}

  void add_deck(Deck& src) {
    const ContentTypes types(src.file);
    for (const auto& part : slide_parts(src)) add_slide(src, types, part);
  }

 private:
  // A part of the source carried into the base under a new name, with the parts it refers
  // to in turn (a chart's workbook), once per source part.
  std::string carry(Deck& src, const ContentTypes& types, const std::string& part) {
    // The key joins source file and part name: a logo on ten slides of one deck is copied once,
    // while ppt/media/image1.png of two different files stays two parts.
    if (auto it = carried_.find(src.file.string() + "|" + part); it != carried_.end()) return it->second;
    const auto slash = part.rfind('/');
    const auto dot = part.rfind('.');
    // Splits the name so it can be numbered anew: ppt/media/image12.png gives the stem
    // ppt/media/image and the extension .png. A dot before the last slash belongs to a folder and
    // starts no extension.
    std::string stem = part.substr(0, dot == std::string::npos || dot < slash ? part.size() : dot);
    while (!stem.empty() && std::isdigit(static_cast<unsigned char>(stem.back()))) stem.pop_back();
    const std::string ext = dot == std::string::npos || dot < slash ? "" : part.substr(dot);
    const std::string name = base_.pkg.free_part_name(stem, ext);
    // Recorded before the references are followed: if a part further down refers back to this one,
    // the lookup above finds it and the recursion ends.
    carried_[src.file.string() + "|" + part] = name;
    base_.pkg.copy_part(src.pkg, part, name);
    // The type comes from the source's table and is set as an override, so it does not depend on
    // the base having a default for this extension.
    base_.pkg.set_override_type(name, types.of(part));
    for (const auto& r : src.pkg.relationships(part)) {
      if (r.external) {
        base_.pkg.add_relationship(name, r.type, r.target, true);
        continue;
      }
      auto target = src.pkg.target_part(part, r);
      // A relationship to a part the source lacks is dropped; carried over, it would make
      // save_pptx throw when its walk reached it.
      if (!target || !src.pkg.has(*target)) continue;
      base_.pkg.add_relationship(name, r.type, "/" + carry(src, types, *target));
    }
    // The carried part keeps its relationship ids only where they were kept in order; parts
    // with references in their XML (charts) are rewritten below.
    rewrite_ids(src, part, name);
    return name;
  }

  // Points the relationship ids inside a carried XML part at the new part's relationships.
  void rewrite_ids(Deck& src, const std::string& part, const std::string& name) {
    const auto old_rels = src.pkg.relationships(part);
    if (old_rels.empty()) return;
    const auto new_rels = base_.pkg.relationships(name);
    // Old and new ids are paired by position: the k-th relationship that was kept matches the k-th
    // of the new part. This holds only while `kept` below applies the same test as carry and carry
    // adds relationships in source order, so change both together. If rId1 led to a missing part
    // and rId2 to a workbook, the first new id belongs to the workbook and rId2 is mapped to it.
    std::map<std::string, std::string> ids;
    std::size_t k = 0;
    bool same = true;
    for (const auto& r : old_rels) {
      const bool kept = r.external || (src.pkg.target_part(part, r) && src.pkg.has(*src.pkg.target_part(part, r)));
      if (kept && k < new_rels.size()) {
        ids[r.id] = new_rels[k++].id;
        same = same && ids[r.id] == r.id;
      }
    }
    // Every id kept as it was (a chart and its one workbook): the part is carried as it is.
    if (same) return;
    const std::string bytes = base_.pkg.bytes(name);
    // The first byte tells XML from binary content, which has no ids to rewrite and must not go to
    // the parser.
    if (bytes.empty() || bytes.front() != '<') return;
    xmlDoc* doc = base_.pkg.xml(name);
    for (xmlAttr* a : relationship_attrs(xmlDocGetRootElement(doc))) {
      xmlChar* v = xmlNodeGetContent(a->children);
      const std::string old = v ? reinterpret_cast<const char*>(v) : "";
      xmlFree(v);
      if (auto it = ids.find(old); it != ids.end())
        xmlSetNsProp(a->parent, a->ns, a->name, reinterpret_cast<const xmlChar*>(it->second.c_str()));
    }
    base_.pkg.touch(name);
  }

  // Makes one base slide from one source slide: new_slide supplies the slide with its empty
  // placeholders, the source's top-level shapes are copied in after them, and the relationship ids
  // inside a copy are replaced by ids of the new slide. A shape with a reference that cannot
  // follow is left out whole, and the rest are still added.
  void add_slide(Deck& src, const ContentTypes& types, const std::string& src_part) {
    const std::string part = deck::new_slide(base_, layout_);

    // The source's shapes, their references carried.
    xmlDoc* doc = base_.pkg.xml(part);
    xmlNode* tree = sub(sub(xmlDocGetRootElement(doc), "cSld"), "spTree");
    xmlNode* src_tree = sub(sub(xmlDocGetRootElement(src.pkg.xml(src_part)), "cSld"), "spTree");
    const auto src_rels = src.pkg.relationships(src_part);
    for (xmlNode* shape = src_tree ? src_tree->children : nullptr; shape; shape = shape->next) {
      if (shape->type != XML_ELEMENT_NODE || named(shape, "nvGrpSpPr") || named(shape, "grpSpPr")) continue;
      // Freed unless it is added: a part that cannot be carried raises.
      std::unique_ptr<xmlNode, void (*)(xmlNode*)> copy(xmlDocCopyNode(shape, doc, 1), xmlFreeNode);
      bool carried = true;
      // The search covers the whole copy, so a picture deep inside a group is found, and one
      // reference there that cannot move drops the entire group. Setting an existing attribute
      // changes it in place, so the collected pointers stay valid through the loop.
      for (xmlAttr* a : relationship_attrs(copy.get())) {
        xmlChar* v = xmlNodeGetContent(a->children);
        const std::string rid = v ? reinterpret_cast<const char*>(v) : "";
        xmlFree(v);
        const auto r = std::find_if(src_rels.begin(), src_rels.end(), [&](const auto& x) { return x.id == rid; });
        const bool movable = r != src_rels.end() &&
                             (r->type == type("image") || r->type == type("chart") || r->type == type("media") ||
                              r->type == type("video") || r->type == type("audio") ||
                              r->type == type("hyperlink") ||
                              r->type == "http://schemas.microsoft.com/office/2007/relationships/media");
        if (!movable) {
          carried = false;
          break;
        }
        std::string new_id;
        if (r->external) {
          new_id = base_.pkg.add_relationship(part, r->type, r->target, true);
        } else {
          auto target = src.pkg.target_part(src_part, *r);
          if (!target || !src.pkg.has(*target)) {
            carried = false;
            break;
          }
          new_id = base_.pkg.add_relationship(part, r->type, "/" + carry(src, types, *target));
        }
        xmlSetNsProp(a->parent, a->ns, a->name, reinterpret_cast<const xmlChar*>(new_id.c_str()));
      }
      if (!carried) {
        spdlog::warn("Merge left out a shape of {} whose reference cannot be carried", src.file.filename().string());
        continue;
      }
      // The document owns the node from here, so the unique_ptr must let go of it or it would be
      // freed twice.
      xmlAddChild(tree, copy.release());
    }
    renumber(tree);
    base_.pkg.touch(part);
  }

  // Shape ids unique within the slide, in tree order from 2.
  static void renumber(xmlNode* tree) {
    int next = 2;
    std::vector<xmlNode*> stack;
    // Children go onto the stack last first, so the first is popped first and the numbers rise in
    // document order, over placeholders and copied shapes alike.
    for (xmlNode* c = tree->last; c; c = c->prev) stack.push_back(c);
    while (!stack.empty()) {
      xmlNode* n = stack.back();
      stack.pop_back();
      if (named(n, "cNvPr") && !named(n->parent ? n->parent : n, "nvGrpSpPr")) {
        xmlSetProp(n, reinterpret_cast<const xmlChar*>("id"), reinterpret_cast<const xmlChar*>(std::to_string(next++).c_str()));
      }
      for (xmlNode* c = n->last; c; c = c->prev)
        if (c->type == XML_ELEMENT_NODE) stack.push_back(c);
    }
  }

  Deck& base_;
  std::string layout_;
  std::map<std::string, std::string> carried_;
};

// Searches the PATH of the environment the converter will be started with, soffice before
// libreoffice.
std::optional<fs::path> find_office() {
  const std::string path = config::child_environment().get("PATH").value_or("");
  for (const char* name : {"soffice", "libreoffice"})
    if (auto p = halvo::process::find_program(name, path)) return p;
  return std::nullopt;
}

// A new private folder beside `target` (same file system), removed with its contents.
struct ScratchDir {
  fs::path path;
  // mkdtemp replaces the six X in place, so `tmpl` holds the final name afterwards, and the new
  // folder is open to its owner only. `beside` must exist already, or this throws.
  explicit ScratchDir(const fs::path& beside, const std::string& tag) {
    std::string tmpl = (beside / ("." + tag + ".XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::system_error(errno, std::generic_category(), "cannot create a work folder");
    path = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

boost::asio::awaitable<std::string> merge(tools::ToolContext& ctx, const json::object& args) {
  std::vector<std::string> entries;
  if (const auto* v = args.if_contains("paths"); v && v->is_array())
    for (const auto& p : v->as_array())
      if (p.is_string()) entries.emplace_back(p.as_string());
  if (entries.size() < 2) co_return "Error: 'paths' must contain at least 2 presentation files.";
  std::vector<fs::path> files;
  for (const auto& e : entries) {
    auto r = resolve_doc_path(e);
    if (!r) co_return "Error: file not found: " + e;
    if (auto refused = sandbox_refusal(*r)) co_return *refused;
    files.push_back(*r);
  }
  const fs::path wanted = output_path_arg(args, "merged_presentation.pptx");
  if (auto refused = sandbox_refusal(deduplicate_filename(wanted))) co_return *refused;
  std::size_t total = 0;
  // The first file is the base: its slides come first and its layouts are the ones used. The
  // sources are opened one at a time, each released before the next. `total` is filled inside the
  // job and read only after the await has returned.
  Built built = co_await build_off_loop(ctx, "Presentation merge", [&](const tools::JobStop& stop) -> fs::path {
    Deck base = load(files.front());
    Merger merger(base);
    for (std::size_t i = 1; i < files.size(); ++i) {
      // Stop requests are looked at between decks, so a deck in progress is finished first.
      // Writing comes after the loop, so a stop seen here leaves no output.
      if (stop.requested()) throw std::runtime_error("stopped");
      Deck src = load(files[i]);
      merger.add_deck(src);
    }
    total = slide_parts(base).size();
    return write_output(wanted, [&](const fs::path& tmp) { save_pptx(base, tmp); });
  });
  if (built.stopped) co_return "Error: Stopped before the presentations were merged";
  if (!built.failure.empty()) co_return "Error merging presentations: " + built.failure;
  const std::string abs = fs::absolute(built.path).string();
  co_await register_document_in_db(built.path.stem().string(), abs, "pptx");
  co_return "Merged " + std::to_string(entries.size()) + " presentations into **" + built.path.filename().string() +
      "**\nTotal slides: " + std::to_string(total) + "\nPath: `" + abs + "`";
}

boost::asio::awaitable<std::string> convert_to_pdf(tools::ToolContext& ctx, const json::object& args) {
  const std::string path = trimmed(string_arg(args, "path"));
  if (path.empty()) co_return "Error: 'path' is required for convert_to_pdf.";
  const auto resolved = resolve_doc_path(path);
  if (!resolved) co_return "Error: file not found: " + path;
  if (auto refused = sandbox_refusal(*resolved)) co_return *refused;
  const fs::path src = fs::absolute(*resolved);
  const fs::path wanted = output_path_arg(args, src.stem().string() + ".pdf");
  if (auto refused = sandbox_refusal(deduplicate_filename(wanted))) co_return *refused;
  const auto office = find_office();
  if (!office) {
    co_return "Error: LibreOffice (soffice) is required for PPTX→PDF conversion. Install with `brew install --cask "
              "libreoffice` (macOS).";
  }
  std::string failure;
  tools::ChildResult ran;
  // Created inside the try, so that a failure becomes an error answer, but declared outside it:
  // the PDF stays in `out_dir` until it is renamed below. Both folders vanish on whichever return
  // is taken.
  std::optional<ScratchDir> out_dir, profile;
  try {
    out_dir.emplace(wanted.parent_path(), "convert");
    profile.emplace(wanted.parent_path(), "profile");
    ::chmod(profile->path.c_str(), 0700);
    tools::ChildRun run;
    // With a profile of its own the converter neither waits on nor hands the job to a LibreOffice
    // already running under the user's usual profile.
    run.spec.argv = {office->string(), "-env:UserInstallation=file://" + profile->path.string(), "--headless",
                     "--convert-to", "pdf", "--outdir", out_dir->path.string(), src.string()};
    run.spec.env = config::child_environment();
    run.timeout = std::chrono::seconds(60);
    run.track_as = "presentation_operations";
    run.sequence_id = ctx.sequence_id();
    ran = co_await tools::run_child(std::move(run));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    spdlog::error("PPTX to PDF conversion failed: {}", failure);
    co_return "Error converting to PDF: " + failure;
  }
  if (ran.timed_out) co_return "Error: LibreOffice conversion timed out (60s limit).";
  // LibreOffice names its output after the input, so talk.pptx becomes talk.pdf in the output
  // folder. The presence of that file decides whether the conversion worked; without it, the
  // converter's error text goes into the answer.
  const fs::path produced = out_dir->path / (src.stem().string() + ".pdf");
  std::error_code ec;
  if (!fs::is_regular_file(produced, ec)) co_return "Error: conversion failed. LibreOffice output:\n" + ran.err;
  fs::path target;
  try {
    // A name found free can be taken before the rename happens. RENAME_NOREPLACE then fails with
    // EEXIST instead of overwriting, and the loop picks and validates another name; other errors
    // end it. The rename needs source and target on one file system, which is why the work folder
    // sits beside the target.
    for (;;) {
      target = deduplicate_filename(wanted);
      security::validate_path(target.string());
      if (::renameat2(AT_FDCWD, produced.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) break;
      if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), "cannot move the PDF into place");
    }
  } catch (const std::exception& e) {
    spdlog::error("PPTX to PDF conversion failed: {}", e.what());
    co_return std::string("Error converting to PDF: ") + e.what();
  }
  const std::string abs = fs::absolute(target).string();
  co_await register_document_in_db(target.stem().string(), abs, "pdf");
  co_return "Converted **" + src.filename().string() + "** to PDF\nSize: " + human_size(fs::file_size(target, ec)) +
      "\nPath: `" + abs + "`\n\n" + preview_marker(target.filename().string());
}

}  // namespace ops
}  // namespace

boost::asio::awaitable<std::string> handle_presentation_operations(tools::ToolContext& ctx, const json::object& args) {
  const std::string operation = ascii_lower(trimmed(string_arg(args, "operation")));
  if (operation.empty()) co_return "Error: 'operation' is required (merge or convert_to_pdf).";
  documents_dir();
  if (operation == "merge") co_return co_await ops::merge(ctx, args);
  if (operation == "convert_to_pdf") co_return co_await ops::convert_to_pdf(ctx, args);
  co_return "Error: unknown operation '" + operation + "'. Supported: merge, convert_to_pdf.";
}

}  // namespace vexo::skills
