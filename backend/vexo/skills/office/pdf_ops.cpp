// pdf_ops.h over the PDF module (pdf_module/pdf_module.h), opened the first time an operation is
// asked for: qpdf and the libraries it brings are mapped only in runs that work on a PDF file.
#include "vexo/skills/office/pdf_ops.h"

#include <system_error>

#include "vexo/skills/office/pdf_module/pdf_module.h"
#include "vexo/utils/first_use_library.h"

namespace vexo::office::pdf_ops {

namespace fs = std::filesystem;

namespace {

struct PdfModule {
  const pdf_module::Operations* operations;
};

bool bind_pdf_module(void* lib, PdfModule& module) {
  pdf_module::EntryPoint entry = nullptr;
  if (!utils::bind_symbol(lib, entry, pdf_module::kEntryPoint)) return false;
  module.operations = entry();
  return module.operations != nullptr;
}

// Beside the program, where the package installs it, else where the build wrote it
// (HALVO_PDF_MODULE, from CMake): the program and the tests run from the build tree.
std::string pdf_module_path() {
  const fs::path built = HALVO_PDF_MODULE;
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const fs::path beside = program.parent_path() / built.filename();
    if (fs::is_regular_file(beside, ec)) return beside.string();
  }
  return built.string();
}

// The module's operations; throws, naming the module and the loader's reason, when it cannot
// be opened (the next operation tries again).
const pdf_module::Operations& module_operations() {
  static const std::string path = pdf_module_path();
  static utils::FirstUseLibrary<PdfModule> module(path.c_str(), bind_pdf_module);
  std::string why;
  const PdfModule* opened = module.get(&why);
  if (!opened) throw std::runtime_error("PDF operations are unavailable: the module " + path + " cannot be opened: " + why);
  return *opened->operations;
}

}  // namespace

struct PageSource::Impl {
  const pdf_module::Operations* operations = nullptr;
  pdf_module::Pages* pages = nullptr;
  ~Impl() {
    if (pages) operations->close_pages(pages);
  }
};

PageSource::PageSource(const fs::path& pdf) : impl_(std::make_unique<Impl>()) {
  impl_->operations = &module_operations();
  impl_->pages = impl_->operations->open_pages(pdf);
}

PageSource::~PageSource() = default;

int PageSource::page_count() const { return impl_->operations->page_count(*impl_->pages); }

void PageSource::write_pages(const std::vector<int>& pages, const fs::path& out) const {
  impl_->operations->write_pages(*impl_->pages, pages, out);
}

void rotate(const fs::path& pdf, const std::vector<int>& pages, int angle, const fs::path& out) {
  module_operations().rotate(pdf, pages, angle, out);
}

void encrypt(const fs::path& pdf, const std::string& user, const std::string& owner, const fs::path& out) {
  module_operations().encrypt(pdf, user, owner, out);
}

bool is_encrypted(const fs::path& pdf) { return module_operations().is_encrypted(pdf); }

void decrypt(const fs::path& pdf, const std::string& password, const fs::path& out) {
  module_operations().decrypt(pdf, password, out);
}

int overlay(const fs::path& pdf, const std::string& stamp_pdf_bytes, const fs::path& out) {
  return module_operations().overlay(pdf, stamp_pdf_bytes, out);
}

std::vector<FormField> form_fields(const fs::path& pdf) { return module_operations().form_fields(pdf); }

void fill_form(const fs::path& pdf, const std::vector<std::pair<std::string, std::string>>& values, const fs::path& out) {
  module_operations().fill_form(pdf, values, out);
}

}  // namespace vexo::office::pdf_ops
