// The office COM layer over IDispatch, for Windows builds only (elsewhere this file is empty).
// Every VARIANT and BSTR made here is released on every path; objects are released with their
// last ComRef.
#if defined(_WIN32)

#include <objbase.h>
#include <oleauto.h>
#include <windows.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "vexo/automation/office_com.h"

namespace vexo::automation {

namespace {

// Passing the length explicitly keeps a terminating null out of the count. The empty case returns
// early because MultiByteToWideChar treats a length of zero as an error. The first call only
// measures, the second fills the buffer. With no flags set, malformed UTF-8 does not make the call
// fail.
std::wstring widen(std::string_view s) {
  if (s.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const wchar_t* w, int len) {
  if (!w || len <= 0) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, len, s.data(), n, nullptr, nullptr);
  return s;
}

// SysStringLen reads the stored length, so text with embedded nulls is kept whole. A null BSTR is
// a legal empty string and gives empty text.
std::string from_bstr(BSTR b) { return b ? narrow(b, static_cast<int>(SysStringLen(b))) : std::string(); }

// Builds the text carried by each ComError here: the system's message, then the code in hex.
// E_ACCESSDENIED, for example, ends in "(0x80070005)". A code the system has no message for gives
// the bare hex number. System messages end in a line break, which is stripped so that the code
// follows on the same line.
std::string hresult_text(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  std::string text = n ? narrow(buf, static_cast<int>(n)) : std::string();
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the buffer, and LocalFree is its
  // matching release. `buf` stays null when the lookup fails.
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text.empty() ? std::string(code) : text + " (" + code + ")";
}

// A VARIANT that is cleared when it goes.
struct Variant {
  VARIANT v;
  Variant() { VariantInit(&v); }
  ~Variant() { VariantClear(&v); }
  // A copy would leave two destructors clearing the same BSTR or releasing the same interface
  // reference.
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
};

// Wraps one IDispatch pointer and reaches its members by name. Get, put and call all go through
// `invoke`, which converts the arguments with `to_variant`, makes the call and converts the answer
// with `from_variant`. An object in an answer becomes a new WinComObject, so callers can walk an
// object tree step by step.
class WinComObject : public ComObject {
 public:
  // Takes over one reference the caller already holds and adds none; the destructor gives it back.
  // Code that only borrows a pointer must AddRef it first, as `from_variant` does.
  explicit WinComObject(IDispatch* d) : d_(d) {}
  ~WinComObject() override {
    if (d_) d_->Release();
  }

  ComValue get(std::string_view member, const std::vector<ComValue>& args) override {
    // Both flags are passed because a late-bound caller cannot tell whether a name is a property
    // or a method, and a property may take arguments too.
    return invoke(member, DISPATCH_PROPERTYGET | DISPATCH_METHOD, args, false);
  }
  void put(std::string_view member, const ComValue& value) override {
    const std::vector<ComValue> args{value};
    invoke(member, DISPATCH_PROPERTYPUT, args, true);
  }
  ComValue call(std::string_view member, const std::vector<ComValue>& args) override {
    return invoke(member, DISPATCH_METHOD | DISPATCH_PROPERTYGET, args, false);
  }

  // Lends the pointer without adding a reference; `to_variant` adds one for the VARIANT it fills.
  IDispatch* raw() const { return d_; }

 private:
  // Asks the object for the number behind a member name, afresh on each use. An unknown name fails
  // here as a ComError, before any argument is converted. `name` is a local, writable copy because
  // GetIDsOfNames takes non-const strings.
  DISPID id_of(std::string_view member) {
    std::wstring name = widen(member);
    LPOLESTR names[1] = {name.data()};
    DISPID id = DISPID_UNKNOWN;
    const HRESULT hr = d_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr)) throw ComError(static_cast<std::int32_t>(hr), hresult_text(hr));
    return id;
  }

  ComValue invoke(std::string_view member, WORD flags, const std::vector<ComValue>& args, bool put) {
    const DISPID id = id_of(member);
    // Arguments go in reverse order.
    std::vector<Variant> vars(args.size());
    // With three arguments, vars[0] takes args[2], vars[1] takes args[1] and vars[2] takes
    // args[0], the order IDispatch expects.
    for (std::size_t i = 0; i < args.size(); ++i) to_variant(args[args.size() - 1 - i], vars[i].v);
    // These are bitwise copies that own nothing. `vars` keeps the strings and references alive
    // through the call and clears them afterwards; clearing `raw` as well would free them twice.
    std::vector<VARIANT> raw(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) raw[i] = vars[i].v;
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params{};
    params.cArgs = static_cast<UINT>(raw.size());
    params.rgvarg = raw.empty() ? nullptr : raw.data();
    // A property put must name its value argument DISPID_PROPERTYPUT, or IDispatch implementations
    // reject the call. It has no result, so a null result pointer is passed below.
    if (put) {
      params.cNamedArgs = 1;
      params.rgdispidNamedArgs = &named;
    }
    Variant result;
    EXCEPINFO info{};
    UINT bad = 0;
    const HRESULT hr = d_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params,
                                  put ? nullptr : &result.v, &info, &bad);
    // The caller owns the strings in EXCEPINFO. They are copied and freed before the failure
    // check, so the throw below cannot leak them.
    std::string described = from_bstr(info.bstrDescription);
    if (info.bstrSource) SysFreeString(info.bstrSource);
    if (info.bstrDescription) SysFreeString(info.bstrDescription);
    if (info.bstrHelpFile) SysFreeString(info.bstrHelpFile);
    if (FAILED(hr)) {
      std::string text = hresult_text(hr);
      if (!described.empty()) text += ": " + described;
      throw ComError(static_cast<std::int32_t>(hr), text);
    }
    return from_variant(result.v);
  }

  static void to_variant(const ComValue& value, VARIANT& out) {
    if (const auto* b = std::get_if<bool>(&value.v)) {
      out.vt = VT_BOOL;
      // Automation's true is -1, not 1, hence the named constants.
      out.boolVal = *b ? VARIANT_TRUE : VARIANT_FALSE;
    } else if (const auto* n = std::get_if<long long>(&value.v)) {
      out.vt = VT_I4;
      out.lVal = static_cast<LONG>(*n);
    } else if (const auto* d = std::get_if<double>(&value.v)) {
      out.vt = VT_R8;
      out.dblVal = *d;
    } else if (const auto* s = std::get_if<std::string>(&value.v)) {
      // Widened before the type tag is set: if the conversion throws, the VARIANT is still empty
      // and can be cleared.
      const std::wstring w = widen(*s);
      out.vt = VT_BSTR;
      out.bstrVal = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
    } else if (const auto* o = std::get_if<ComRef>(&value.v)) {
      // A ComRef that holds some other kind of ComObject has no IDispatch to pass and goes out as
      // a null object.
      auto* win = dynamic_cast<WinComObject*>(o->get());
      out.vt = VT_DISPATCH;
      out.pdispVal = win ? win->raw() : nullptr;
      // VariantClear will release this pointer, so the VARIANT needs a reference of its own.
      if (out.pdispVal) out.pdispVal->AddRef();
    } else {
      out.vt = VT_EMPTY;
    }
  }

  static ComValue from_variant(VARIANT& in) {
    switch (in.vt) {
      case VT_BOOL:
        return ComValue(in.boolVal != VARIANT_FALSE);
      case VT_I2:
        return ComValue(static_cast<long long>(in.iVal));
      case VT_I4:
        return ComValue(static_cast<long long>(in.lVal));
      case VT_R4:
        return ComValue(static_cast<double>(in.fltVal));
      case VT_R8:
        return ComValue(in.dblVal);
      case VT_BSTR:
        return ComValue(from_bstr(in.bstrVal));
      case VT_DISPATCH:
        if (!in.pdispVal) return ComValue();
        // The result VARIANT releases its reference when `invoke` returns; this extra one belongs
        // to the new wrapper.
        in.pdispVal->AddRef();
        return ComValue(ComRef(std::make_shared<WinComObject>(in.pdispVal)));
      // Types without a case of their own, dates for example, come back as text if the system can
      // convert them, otherwise as a default ComValue.
      default: {
        Variant text;
        if (SUCCEEDED(VariantChangeType(&text.v, &in, 0, VT_BSTR))) return ComValue(from_bstr(text.v.bstrVal));
        return ComValue();
      }
    }
  }

  IDispatch* d_;
};

class WinOfficeCom : public OfficeCom {
 public:
  bool available() override {
    // A trial initialisation, undone at once when it succeeds. S_FALSE, meaning COM was already
    // initialised on this thread, counts as success and needs the matching CoUninitialize too.
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (SUCCEEDED(hr)) CoUninitialize();
    // RPC_E_CHANGED_MODE means the thread already runs COM in another threading mode. COM is
    // present, so this counts as available; the failed call took no count and needs no undo.
    if (FAILED(hr) && hr != RPC_E_CHANGED_MODE) {
      reason_ = hresult_text(hr);
      return false;
    }
    return true;
  }
  std::string unavailable_reason() override { return reason_; }

  ComRef dispatch(std::string_view progid) override {
    const std::wstring w = widen(progid);
    CLSID clsid;
    HRESULT hr = CLSIDFromProgID(w.c_str(), &clsid);
    if (FAILED(hr)) throw ComError(static_cast<std::int32_t>(hr), hresult_text(hr));
    IDispatch* disp = nullptr;
    IUnknown* unk = nullptr;
    // An instance that is already running is preferred, so the caller works with the documents the
    // user has open. Only when none is registered is a new server process started.
    if (SUCCEEDED(GetActiveObject(clsid, nullptr, &unk)) && unk) {
      hr = unk->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&disp));
      unk->Release();
    } else {
      hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, reinterpret_cast<void**>(&disp));
    }
    // Covers a failed QueryInterface as well as a failed start.
    if (FAILED(hr) || !disp) throw ComError(static_cast<std::int32_t>(hr), hresult_text(hr));
    return std::make_shared<WinComObject>(disp);
  }

  // COM is initialised per thread: objects must be released before `leave_thread` runs on the
  // thread that used them.
  void enter_thread() override { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
  void leave_thread() override { CoUninitialize(); }

 private:
  std::string reason_;
};

}  // namespace

std::unique_ptr<OfficeCom> make_windows_office_com() { return std::make_unique<WinOfficeCom>(); }

}  // namespace vexo::automation

#endif  // _WIN32
