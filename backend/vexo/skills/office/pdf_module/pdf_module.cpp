// The qpdf code of pdf_ops.h, built into the PDF module (pdf_module.h) and nowhere else.
#include "vexo/skills/office/pdf_module/pdf_module.h"

// qpdf 11 without its older PointerHolder names.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFAcroFormDocumentHelper.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFFormFieldObjectHelper.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>

namespace vexo::office::pdf_module {

namespace fs = std::filesystem;
using pdf_ops::FormField;
using pdf_ops::PdfPasswordError;
using pdf_ops::XfaForm;

// The page helpers refer to objects owned by `q`, so the two are kept together for as long as
// pages are read from them. Members are destroyed in reverse order, so the helpers go before their
// document.
struct Pages {
  std::unique_ptr<QPDF> q;
  std::vector<QPDFPageObjectHelper> pages;
};

namespace {

// Turns qpdf's own exception into the types callers catch: the password error code becomes
// PdfPasswordError, the rest a runtime_error with the short detail when there is one. A null
// password means none was given. Warnings are silenced, so a damaged file that qpdf can repair
// opens quietly.
std::unique_ptr<QPDF> open_pdf(const fs::path& pdf, const char* password = nullptr) {
  auto q = std::make_unique<QPDF>();
  q->setSuppressWarnings(true);
  try {
    q->processFile(pdf.c_str(), password);
  } catch (const QPDFExc& e) {
    if (e.getErrorCode() == qpdf_e_password) throw PdfPasswordError("the file needs a password");
    throw std::runtime_error(e.getMessageDetail().empty() ? e.what() : e.getMessageDetail());
  }
  return q;
}

// `setup` runs after the writer is bound to the document and before anything is written, the point
// at which encryption settings take effect. QPDFWriter keeps the input's encryption by default, so
// a caller wanting a plain file has to say so.
void write(QPDF& q, const fs::path& out, const std::function<void(QPDFWriter&)>& setup = {}) {
  QPDFWriter w(q, out.c_str());
  w.setStaticID(false);
  if (setup) setup(w);
  w.write();
}

// Parent "address" with /T "city" gives "address.city". A node without a /T of its own keeps its
// parent's name.
std::string field_name(QPDFObjectHandle f, const std::string& parent) {
  const std::string own = f.hasKey("/T") && f.getKey("/T").isString() ? f.getKey("/T").getUTF8Value() : "";
  if (parent.empty()) return own;
  return own.empty() ? parent : parent + "." + own;
}

// The terminal fields depth first, with their inherited type.
void walk_fields(QPDFObjectHandle list, const std::string& parent, const std::string& type,
                 std::vector<std::pair<QPDFObjectHandle, FormField>>& out, std::set<QPDFObjGen>& seen) {
  if (!list.isArray()) return;
  for (auto& f : list.aitems()) {
    // A node already visited is passed over, so a /Kids list that leads back to an ancestor cannot
    // recurse forever.
    if (!f.isDictionary() || seen.contains(f.getObjGen())) continue;
    seen.insert(f.getObjGen());
    const std::string name = field_name(f, parent);
    const std::string ft = f.hasKey("/FT") && f.getKey("/FT").isName() ? f.getKey("/FT").getName() : type;
    // /Kids may hold child fields or just the widgets that draw one field; a /T tells them apart.
    // With widgets only, the node is itself the terminal field and is reported once. One kid with
    // a /T is enough to descend into the whole list.
    bool has_field_kids = false;
    if (f.hasKey("/Kids") && f.getKey("/Kids").isArray()) {
      for (auto& k : f.getKey("/Kids").aitems()) {
        if (k.isDictionary() && k.hasKey("/T")) has_field_kids = true;
      }
    }
    if (has_field_kids) {
      walk_fields(f.getKey("/Kids"), name, ft, out, seen);
      continue;
    }
    FormField field{name, ft, ""};
    // /V may be set on an ancestor, so it is looked up through the parents and not just on this
    // node.
    QPDFObjectHandle v = QPDFFormFieldObjectHelper(f).getInheritableFieldValue("/V");
    if (v.isString()) field.value = v.getUTF8Value();
    else if (v.isName()) field.value = v.getName();
    else if (v.isArray()) {
      for (auto& item : v.aitems()) {
        // A list of chosen options is joined: "a" and "b" become "a, b". Items that are not
        // strings are left out.
        if (item.isString()) field.value += (field.value.empty() ? "" : ", ") + item.getUTF8Value();
      }
    } else if (!v.isNull()) {
      field.value = v.unparse();
    }
    out.emplace_back(f, std::move(field));
  }
}

std::vector<std::pair<QPDFObjectHandle, FormField>> fields_of(QPDF& q) {
  std::vector<std::pair<QPDFObjectHandle, FormField>> out;
  // A missing /AcroForm comes back as null, which is no dictionary, so a document without a form
  // gives an empty list and no error.
  QPDFObjectHandle form = q.getRoot().getKey("/AcroForm");
  if (!form.isDictionary()) return out;
  if (form.hasKey("/XFA")) throw XfaForm("XFA");
  std::set<QPDFObjGen> seen;
  walk_fields(form.getKey("/Fields"), "", "", out, seen);
  return out;
}

// The name of the checkbox's on-state ("/Yes" and the like) from its appearances.
std::string on_state(QPDFObjectHandle f) {
  // A checkbox can be merged with its one widget or have its widgets in /Kids, so the field itself
  // is looked at first and then each kid. An /N dictionary with the keys /1 and /Off gives "/1";
  // "/Yes" is the fallback when no appearance names a state.
  std::vector<QPDFObjectHandle> widgets = {f};
  if (f.hasKey("/Kids") && f.getKey("/Kids").isArray()) {
    for (auto& k : f.getKey("/Kids").aitems()) widgets.push_back(k);
  }
  for (auto& w : widgets) {
    QPDFObjectHandle ap = w.getKey("/AP");
    if (!ap.isDictionary()) continue;
    QPDFObjectHandle n = ap.getKey("/N");
    if (!n.isDictionary()) continue;
    for (const auto& key : n.getKeys()) {
      if (key != "/Off") return key;
    }
  }
  return "/Yes";
}

// The caller owns the result and gives it back through close_pages. Until release() the unique_ptr
// holds it, so a failure while opening or listing pages leaks nothing.
Pages* open_pages(const fs::path& pdf) {
  auto opened = std::make_unique<Pages>();
  opened->q = open_pdf(pdf);
  opened->pages = QPDFPageDocumentHelper(*opened->q).getAllPages();
  return opened.release();
}

void close_pages(Pages* pages) { delete pages; }

int page_count(const Pages& pages) { return static_cast<int>(pages.pages.size()); }

void write_pages(const Pages& source, const std::vector<int>& pages, const fs::path& out) {
  const auto& all = source.pages;
  QPDF part;
  part.emptyPDF();
  QPDFPageDocumentHelper helper(part);
  for (int n : pages) {
    // Pages go in the order asked for: {3, 9, 1} on a three-page document writes page 3, then page
    // 1.
    if (n >= 1 && n <= static_cast<int>(all.size())) helper.addPage(all[n - 1], false);
  }
  write(part, out);
}

void rotate(const fs::path& pdf, const std::vector<int>& pages, int angle, const fs::path& out) {
  auto q = open_pdf(pdf);
  auto all = QPDFPageDocumentHelper(*q).getAllPages();
  const std::set<int> chosen(pages.begin(), pages.end());
  for (std::size_t i = 0; i < all.size(); ++i) {
    // The set holds 1-based numbers, hence the + 1. The turn is relative: a page already at 90
    // that is turned by 90 ends at 180.
    if (chosen.empty() || chosen.contains(static_cast<int>(i) + 1)) all[i].rotatePage(angle, true);
  }
  write(*q, out);
}

void encrypt(const fs::path& pdf, const std::string& user, const std::string& owner, const fs::path& out) {
  auto q = open_pdf(pdf);
  write(*q, out, [&](QPDFWriter& w) {
    // The arguments are positional: six permissions, the print level, then whether metadata is
    // encrypted too.
    w.setR6EncryptionParameters(user.c_str(), owner.c_str(), true, true, true, true, true, true, qpdf_r3p_full, true);
  });
}

// A file with an empty user password opens and reports its own state; one that refuses to open
// without a password is encrypted by that very fact. Other errors pass through.
bool is_encrypted(const fs::path& pdf) {
  try {
    return open_pdf(pdf)->isEncrypted();
  } catch (const PdfPasswordError&) {
    return true;
  }
}

void decrypt(const fs::path& pdf, const std::string& password, const fs::path& out) {
  auto q = open_pdf(pdf, password.c_str());
  write(*q, out, [](QPDFWriter& w) { w.setPreserveEncryption(false); });
}

int overlay(const fs::path& pdf, const std::string& stamp_pdf_bytes, const fs::path& out) {
  auto q = open_pdf(pdf);
  QPDF stamp;
  stamp.setSuppressWarnings(true);
  // qpdf reads straight from the caller's bytes, and the copied form still draws its data from
  // `stamp`, so both have to live until the write below.
  stamp.processMemoryFile("stamp.pdf", stamp_pdf_bytes.data(), stamp_pdf_bytes.size());
  auto stamp_pages = QPDFPageDocumentHelper(stamp).getAllPages();
  if (stamp_pages.empty()) throw std::runtime_error("the watermark PDF has no page");
  // The stamp is copied into the document once; each page then refers to the same object, so the
  // file does not grow by a stamp per page.
  QPDFObjectHandle form = q->copyForeignObject(stamp_pages[0].getFormXObjectForPage());
  auto pages = QPDFPageDocumentHelper(*q).getAllPages();
  for (auto& page : pages) {
    // Resources can be inherited or shared between pages. Asking for a copy when shared keeps the
    // name added below from appearing on other pages.
    QPDFObjectHandle resources = page.getAttribute("/Resources", true);
    if (!resources.isDictionary()) {
      resources = QPDFObjectHandle::newDictionary();
      page.getObjectHandle().replaceKey("/Resources", resources);
    }
    if (!resources.hasKey("/XObject") || !resources.getKey("/XObject").isDictionary()) {
      resources.replaceKey("/XObject", QPDFObjectHandle::newDictionary());
    }
    int suffix = 0;
    const std::string name = resources.getUniqueResourceName("/Fx", suffix);
    resources.getKey("/XObject").replaceKey(name, form);
    // The old contents are wrapped in q … Q, so a scale or shift they leave behind does not move
    // the stamp, which is drawn after them in its own q … Q.
    page.addPageContents(QPDFObjectHandle::newStream(q.get(), "q\n"), true);
    page.addPageContents(QPDFObjectHandle::newStream(q.get(), "\nQ\nq " + name + " Do Q\n"), false);
  }
  write(*q, out);
  return static_cast<int>(pages.size());
}

std::vector<FormField> form_fields(const fs::path& pdf) {
  auto q = open_pdf(pdf);
  std::vector<FormField> out;
  for (auto& [handle, field] : fields_of(*q)) out.push_back(field);
  return out;
}

void fill_form(const fs::path& pdf, const std::vector<std::pair<std::string, std::string>>& values, const fs::path& out) {
  auto q = open_pdf(pdf);
  auto fields = fields_of(*q);
  for (const auto& [name, value] : values) {
    // There is no break: fields sharing a name all get the value, and when a name is listed twice
    // the later value stands.
    for (auto& [handle, field] : fields) {
      if (field.name != name) continue;
      QPDFFormFieldObjectHelper helper(handle);
      if (field.type == "/Btn" && helper.isCheckbox()) {
        const std::string on = on_state(handle);
        std::string v = value;
        std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
        // The words match in any case, but the state name must match exactly, with or without its
        // slash: for "/Choice1" both "Choice1" and "/Choice1" check the box.
        const bool checked = v == "true" || v == "yes" || v == "on" || v == "1" || value == on || "/" + value == on;
        helper.setV(QPDFObjectHandle::newName(checked ? on : "/Off"));
      } else {
        helper.setV(value);
      }
    }
  }
  // Changed text needs a new appearance stream, or a viewer that trusts the stored one could still
  // show the old value. This must come before the write.
  QPDFAcroFormDocumentHelper(*q).generateAppearancesIfNeeded();
  write(*q, out);
}

}  // namespace

}  // namespace vexo::office::pdf_module

// The module is built with its symbols hidden: this is the only one the loader sees.
extern "C" __attribute__((visibility("default"))) const vexo::office::pdf_module::Operations* halvo_pdf_module_operations() {
  namespace m = vexo::office::pdf_module;
  // The entries follow the member order of Operations. No two have the same signature, so a
  // swapped pair does not compile.
  static constexpr m::Operations operations{m::open_pages, m::close_pages, m::page_count, m::write_pages,
                                            m::rotate, m::encrypt, m::is_encrypted, m::decrypt,
                                            m::overlay, m::form_fields, m::fill_form};
  return &operations;
}
