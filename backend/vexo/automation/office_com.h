// The layer through which the office tools of Windows reach Word, Excel and PowerPoint: an
// application object dispatched by its ProgID (the running instance, else a new one), whose
// members are read, written and called by name with typed values. Values never become the text
// of a script or a command line. `office_com_win.cpp` implements it over IDispatch on Windows;
// elsewhere there is no COM, and tests use RecordingOfficeCom (backend/testing).
// Thread: a call's whole COM work runs on one worker thread, between enter_thread and
// leave_thread.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vexo::automation {

class ComObject;
using ComRef = std::shared_ptr<ComObject>;

// A value crossing the layer: nothing, a flag, a whole number, a decimal number, a text or an
// object.
struct ComValue {
  std::variant<std::monostate, bool, long long, double, std::string, ComRef> v;

  ComValue() = default;
  ComValue(bool b) : v(b) {}
  ComValue(int n) : v(static_cast<long long>(n)) {}
  ComValue(long long n) : v(n) {}
  ComValue(double d) : v(d) {}
  ComValue(const char* s) : v(std::string(s)) {}
  ComValue(std::string s) : v(std::move(s)) {}
  ComValue(ComRef o) : v(std::move(o)) {}

  // The object, or null for any other value.
  ComRef object() const;
  // The text form: the text itself, digits, "True"/"False", "None" for nothing.
  std::string text() const;
};

// A failed COM call: its HRESULT and the text the server or the system gave.
class ComError : public std::runtime_error {
 public:
  ComError(std::int32_t hresult, const std::string& text) : std::runtime_error(text), hresult_(hresult) {}
  std::int32_t hresult() const { return hresult_; }

 private:
  std::int32_t hresult_;
};

class ComObject {
 public:
  virtual ~ComObject() = default;
  virtual ComValue get(std::string_view member, const std::vector<ComValue>& args = {}) = 0;
  virtual void put(std::string_view member, const ComValue& value) = 0;
  virtual ComValue call(std::string_view member, const std::vector<ComValue>& args = {}) = 0;
};

class OfficeCom {
 public:
  virtual ~OfficeCom() = default;
  // Whether COM can be used at all on this machine (asked once by the tools).
  virtual bool available() = 0;
  // Why not, as the HRESULT in hexadecimal or a short text.
  virtual std::string unavailable_reason() = 0;
  // The application of `progid`: attached when running, else started.
  virtual ComRef dispatch(std::string_view progid) = 0;
  virtual void enter_thread() {}
  virtual void leave_thread() {}
};

// The layer of this system (none outside Windows) unless a test put its own in place.
OfficeCom& office_com();

class ScopedOfficeCom {
 public:
  explicit ScopedOfficeCom(OfficeCom& com);
  ~ScopedOfficeCom();
  ScopedOfficeCom(const ScopedOfficeCom&) = delete;
  ScopedOfficeCom& operator=(const ScopedOfficeCom&) = delete;

 private:
  OfficeCom* previous_;
};

#if defined(_WIN32)
std::unique_ptr<OfficeCom> make_windows_office_com();
#endif

}  // namespace vexo::automation
