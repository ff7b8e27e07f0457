/*
 * Chooses the OfficeCom that callers get, one put in place by ScopedOfficeCom before the system's
 * own, and reads ComValues as objects or text.
 */
#include "vexo/automation/office_com.h"

namespace vexo::automation {

namespace {

#if !defined(_WIN32)
class NoOfficeCom : public OfficeCom {
 public:
  bool available() override { return false; }
  std::string unavailable_reason() override { return "no COM on this system"; }
  ComRef dispatch(std::string_view progid) override {
    throw ComError(static_cast<std::int32_t>(0x80040154), "Class not registered: " + std::string(progid));
  }
};
#endif

OfficeCom*& installed() {
  static OfficeCom* com = nullptr;
  return com;
}

}  // namespace

ComRef ComValue::object() const {
  const auto* o = std::get_if<ComRef>(&v);
  return o ? *o : nullptr;
}

std::string ComValue::text() const {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* n = std::get_if<long long>(&v)) return std::to_string(*n);
  if (const auto* d = std::get_if<double>(&v)) {
    // to_string writes six decimals; the loop cuts zeros but keeps one digit after the point, so
    // 2.5 gives "2.5" and 3 gives "3.0".
    std::string t = std::to_string(*d);
    while (t.size() > 1 && t.back() == '0' && t[t.size() - 2] != '.') t.pop_back();
    return t;
  }
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "True" : "False";
  return "None";
}

OfficeCom& office_com() {
  if (installed()) return *installed();
#if defined(_WIN32)
  static const std::unique_ptr<OfficeCom> com = make_windows_office_com();
  return *com;
#else
  static NoOfficeCom none;
  return none;
#endif
}

// Only the address is kept, so com must outlive the scope. Nested scopes must end in reverse
// order, as each restores what it found.
ScopedOfficeCom::ScopedOfficeCom(OfficeCom& com) : previous_(installed()) { installed() = &com; }

ScopedOfficeCom::~ScopedOfficeCom() { installed() = previous_; }

}  // namespace vexo::automation
