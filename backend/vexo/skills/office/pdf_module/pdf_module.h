// The PDF module: the qpdf code of pdf_ops.h as a shared object of its own
// (libhalvo_pdf_ops.so, the only thing that links qpdf), which pdf_ops.cpp opens the first time
// a PDF operation is asked for. Linked into the backend, qpdf and what it brings (GnuTLS and its
// number, ASN.1 and IDN libraries, p11-kit) were mapped and bound at every start.
//
// Both sides are built together, by one compiler against one libstdc++: the operations take and
// return standard types and throw std::runtime_error and pdf_ops.h's exceptions, which the
// backend catches by type (the C++ runtime matches a type thrown in another shared object by
// its name). Nothing polymorphic of ours crosses: an opened document is a handle the backend
// only passes back.
#pragma once

#include <filesystem>
#include <vector>

#include "vexo/skills/office/pdf_ops.h"

namespace vexo::office::pdf_module {

// A PageSource's open document; the module's own.
struct Pages;

// pdf_ops.h's operations as the module does them.
struct Operations {
  Pages* (*open_pages)(const std::filesystem::path& pdf);
  void (*close_pages)(Pages* pages);
  int (*page_count)(const Pages& pages);
  void (*write_pages)(const Pages& pages, const std::vector<int>& numbers, const std::filesystem::path& out);
  decltype(&pdf_ops::rotate) rotate;
  decltype(&pdf_ops::encrypt) encrypt;
  decltype(&pdf_ops::is_encrypted) is_encrypted;
  decltype(&pdf_ops::decrypt) decrypt;
  decltype(&pdf_ops::overlay) overlay;
  decltype(&pdf_ops::form_fields) form_fields;
  decltype(&pdf_ops::fill_form) fill_form;
};

// The module's one exported function, by this name: its table, which lives as long as the
// module.
constexpr char kEntryPoint[] = "halvo_pdf_module_operations";
using EntryPoint = const Operations* (*)();

}  // namespace vexo::office::pdf_module
