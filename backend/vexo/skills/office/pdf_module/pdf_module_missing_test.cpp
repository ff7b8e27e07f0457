// pdf_ops.h when its module cannot be opened: this executable is built against a module path
// that nothing builds (HALVO_PDF_MODULE, from CMake).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "testing/temp_dir.h"
#include "vexo/skills/office/pdf_ops.h"

namespace vexo::office::pdf_ops {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Runs each operation against a module path that cannot be loaded and checks the error's type, its
// text and the files afterwards.
TEST(PdfModuleMissing, EveryOperationFailsNamingTheModuleAndTouchesNoFile) {
  const halvo::testing::TempDir dir;
  const fs::path pdf = dir / "in.pdf", out = dir / "out.pdf";
  // Just a header, not a usable PDF: the expected failure comes before the file is read, so its
  // contents do not matter.
  halvo::testing::write_file(pdf, "%PDF-1.7\n");
  const struct {
    const char* name;
    std::function<void()> run;
  } cases[] = {
      {"PageSource", [&] { const PageSource source(pdf); }},
      {"rotate", [&] { rotate(pdf, {1}, 90, out); }},
      {"encrypt", [&] { encrypt(pdf, "u", "o", out); }},
      {"is_encrypted", [&] { (void)is_encrypted(pdf); }},
      {"decrypt", [&] { decrypt(pdf, "u", out); }},
      {"overlay", [&] { (void)overlay(pdf, "%PDF-1.7\n", out); }},
      {"form_fields", [&] { (void)form_fields(pdf); }},
      {"fill_form", [&] { fill_form(pdf, {{"name", "Ann"}}, out); }},
  };
  for (const auto& c : cases) {
    try {
      c.run();
      ADD_FAILURE() << c.name << " ran without its module";
    } catch (const PdfPasswordError& e) {
      ADD_FAILURE() << c.name << " took the missing module for a password: " << e.what();
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr("the module " HALVO_PDF_MODULE " cannot be opened: ")) << c.name;
      EXPECT_THAT(e.what(), HasSubstr("cannot open shared object file")) << c.name << ": the loader's reason";
    }
    // Checked after each case, so a stray output file is blamed on the operation that wrote it.
    EXPECT_FALSE(fs::exists(out)) << c.name;
  }
  EXPECT_EQ(halvo::testing::read_file(pdf), "%PDF-1.7\n");
}

}  // namespace
}  // namespace vexo::office::pdf_ops
