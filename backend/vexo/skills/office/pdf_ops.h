// Rewriting PDF files with qpdf: pages split into new files, turned, encrypted (AES-256, every
// permission allowed), decrypted, overlaid with a stamp page, and AcroForm fields read and
// filled. qpdf runs no document script. Errors are std::runtime_error; a file that needs a
// password and was given none or a wrong one is PdfPasswordError.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexo::office::pdf_ops {

class PdfPasswordError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file opened once, from which new files of some of its pages are written.
class PageSource {
 public:
  explicit PageSource(const std::filesystem::path& pdf);
  ~PageSource();
  PageSource(const PageSource&) = delete;
  PageSource& operator=(const PageSource&) = delete;
  int page_count() const;
  // A new file holding the given pages (1-based, in order; numbers outside the document are
  // passed over; none: a valid file without pages).
  void write_pages(const std::vector<int>& pages, const std::filesystem::path& out) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
// Every page copied, the listed ones (1-based; empty: all) turned by `angle` clockwise.
void rotate(const std::filesystem::path& pdf, const std::vector<int>& pages, int angle, const std::filesystem::path& out);
void encrypt(const std::filesystem::path& pdf, const std::string& user, const std::string& owner,
             const std::filesystem::path& out);
// Whether the file is encrypted (opening it without a password).
bool is_encrypted(const std::filesystem::path& pdf);
void decrypt(const std::filesystem::path& pdf, const std::string& password, const std::filesystem::path& out);
// The first page of `stamp` over every page, in the page's own space, without scaling; the
// page count.
int overlay(const std::filesystem::path& pdf, const std::string& stamp_pdf_bytes, const std::filesystem::path& out);

struct FormField {
  std::string name;   // fully qualified
  std::string type;   // "/Tx", "/Btn", …, or empty
  std::string value;  // its /V in text form, or empty
};
// Nothing when the document has no form; throws when the form uses XFA (XfaForm).
class XfaForm : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The terminal fields in the order of the form's /Fields tree, depth first.
std::vector<FormField> form_fields(const std::filesystem::path& pdf);
// Sets the values of the fields named (others ignored) and writes the result; checkboxes take
// their on-state for true, "true", "yes", "on", "1" or their state name, else /Off.
void fill_form(const std::filesystem::path& pdf, const std::vector<std::pair<std::string, std::string>>& values,
               const std::filesystem::path& out);

}  // namespace vexo::office::pdf_ops
