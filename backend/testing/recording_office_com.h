// The office COM layer for the Windows office tools' tests: applications by ProgID, each an
// object whose members are values, other objects, functions of their arguments, or failures;
// every dispatch, put and call is logged ("dispatch Excel.Application", "put Value=3",
// "call Open(C:/x.docx)"). A member that is not set fails as an unknown name does.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vexo/automation/office_com.h"

namespace halvo::testing {

class RecordingOfficeCom;

// A scripted object backed by three tables: failures, functions and plain values. A failure wins
// over a function and a function over a value, whatever order they were set in.
class FakeComObject : public vexo::automation::ComObject {
 public:
  using ComValue = vexo::automation::ComValue;
  using Getter = std::function<ComValue(const std::vector<ComValue>&)>;

  // The pointer is not owned: `com` must outlive every put and call on this object.
  explicit FakeComObject(RecordingOfficeCom* com) : com_(com) {}

  FakeComObject& set(std::string member, ComValue v) {
    values_[member] = std::move(v);
    return *this;
  }
  FakeComObject& on(std::string member, Getter g) {
    getters_[member] = std::move(g);
    return *this;
  }
  FakeComObject& failing(std::string member, std::int32_t hresult, std::string text) {
    failures_[member] = {hresult, std::move(text)};
    return *this;
  }
  // A child object under `member`.
  std::shared_ptr<FakeComObject> child(std::string member) {
    // The child shares the parent's log, where its lines carry the member name only, not which
    // object it was.
    auto o = std::make_shared<FakeComObject>(com_);
    values_[member] = ComValue(vexo::automation::ComRef(o));
    return o;
  }

  ComValue get(std::string_view member, const std::vector<ComValue>& args) override;
  void put(std::string_view member, const ComValue& value) override;
  ComValue call(std::string_view member, const std::vector<ComValue>& args) override;

 private:
  ComValue lookup(std::string_view member, const std::vector<ComValue>& args);

  RecordingOfficeCom* com_;
  // std::less<> lets these maps be searched by string_view without building a string.
  std::map<std::string, ComValue, std::less<>> values_;
  std::map<std::string, Getter, std::less<>> getters_;
  std::map<std::string, std::pair<std::int32_t, std::string>, std::less<>> failures_;
};

class RecordingOfficeCom : public vexo::automation::OfficeCom {
 public:
  // Only available() reads this; dispatch works the same when it is false.
  bool com_available = true;

  // Later dispatches of `progid` all return this one object; registering the same `progid` again
  // replaces it.
  std::shared_ptr<FakeComObject> application(std::string progid) {
    auto o = std::make_shared<FakeComObject>(this);
    apps_[progid] = o;
    return o;
  }

  bool available() override { return com_available; }
  std::string unavailable_reason() override { return "0x800401F0"; }
  vexo::automation::ComRef dispatch(std::string_view progid) override {
    // Recorded before the lookup, so a dispatch that fails is in the log too.
    record("dispatch " + std::string(progid));
    auto it = apps_.find(progid);
    if (it == apps_.end()) throw vexo::automation::ComError(static_cast<std::int32_t>(0x800401F3), "Invalid class string");
    return it->second;
  }
  void enter_thread() override { record("enter"); }
  void leave_thread() override { record("leave"); }

  // Only the log is locked. The application map and the objects' tables are not, so fill them
  // before another thread uses them.
  void record(std::string line) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(line));
  }
  std::vector<std::string> log() const {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  std::map<std::string, std::shared_ptr<FakeComObject>, std::less<>> apps_;
  mutable std::mutex mu_;
  std::vector<std::string> log_;
};

inline std::string fake_com_args(const std::vector<vexo::automation::ComValue>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : ",") + a.text();
  return out;
}

inline vexo::automation::ComValue FakeComObject::lookup(std::string_view member,
                                                        const std::vector<ComValue>& args) {
  if (auto f = failures_.find(member); f != failures_.end()) {
    throw vexo::automation::ComError(f->second.first, f->second.second);
  }
  if (auto g = getters_.find(member); g != getters_.end()) return g->second(args);
  if (auto v = values_.find(member); v != values_.end()) return v->second;
  // The code does not fit a positive int32, so the cast keeps its bits and 0x80020006 becomes
  // -2147352570.
  throw vexo::automation::ComError(static_cast<std::int32_t>(0x80020006), "Unknown name: " + std::string(member));
}

// Reads leave no line in the log, unlike put and call.
inline vexo::automation::ComValue FakeComObject::get(std::string_view member, const std::vector<ComValue>& args) {
  return lookup(member, args);
}

// Logs first, so a refused put is recorded as well but changes nothing. A stored value shows in
// later reads unless a function is set for that member, since lookup asks the function first.
inline void FakeComObject::put(std::string_view member, const ComValue& value) {
  com_->record("put " + std::string(member) + "=" + value.text());
  if (auto f = failures_.find(member); f != failures_.end()) {
    throw vexo::automation::ComError(f->second.first, f->second.second);
  }
  values_[std::string(member)] = value;
}

inline vexo::automation::ComValue FakeComObject::call(std::string_view member, const std::vector<ComValue>& args) {
  com_->record("call " + std::string(member) + "(" + fake_com_args(args) + ")");
  // Failures and functions go through lookup. A plain value is returned whatever the arguments
  // are, and an unset member yields a default ComValue where get would throw, so a test need not
  // set up methods whose result it ignores.
  if (failures_.contains(member) || getters_.contains(member)) return lookup(member, args);
  if (auto v = values_.find(member); v != values_.end()) return v->second;
  return ComValue();
}

}  // namespace halvo::testing
