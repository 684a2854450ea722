// Host values, routine-table installation and host routine 0x1d0059.
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/host/host_control.h"
#include "platform/host/host_internal.h"

namespace {

// The host's own version, packed as major (two BCD digits), minor,
// bug-fix, stage and pre-release: 7.0.2 final.
constexpr int32_t kHostVersion = 0x07028000;
constexpr LMSErr kErrUndefinedSelector = -5550;

struct ValueTable {
  std::mutex mutex;
  std::map<FourCC, int32_t> values{{FCC("lmim"), kHostVersion}};
  std::map<FourCC, LMSErr> failures;
};

ValueTable& Values() {
  static auto* t = new ValueTable;  // lives until exit
  return *t;
}

// An installed routine table: a copy of the caller's record, with the
// module path copied too (the caller's path buffer is temporary).
struct InstalledTable {
  LMSTrapInstallRecord record;
  std::string modulePath;
};

struct TrapTables {
  std::mutex mutex;
  std::map<FourCC, std::unique_ptr<InstalledTable>> tables;
  LMSErr nextInstallResult = 0;
};

TrapTables& Traps() {
  static auto* t = new TrapTables;  // lives until exit
  return *t;
}

std::atomic<bool> gMayDropReference{true};

}  // namespace

namespace lumaro {

LMSErr HostGetSystemValue(FourCC selector, int32_t* outValue) {
  if (outValue == nullptr) return kErrParam;
  ValueTable& t = Values();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (auto f = t.failures.find(selector); f != t.failures.end()) return f->second;
  auto it = t.values.find(selector);
  if (it == t.values.end()) return kErrUndefinedSelector;
  *outValue = it->second;
  return kErrNone;
}

LMSErr HostPublishSystemValue(FourCC selector, int32_t value) {
  ValueTable& t = Values();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.values[selector] = value;
  return kErrNone;
}

// 'disp' installs the record under its tag; a second installation of a
// tag that is installed answers -1 and keeps the first. 'udsp' removes the
// table named by the record's tag (-50 when none is installed).
LMSErr HostInstallTrapTable(FourCC operation, const LMSTrapInstallRecord* record) {
  if (record == nullptr) return kErrParam;
  TrapTables& t = Traps();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (operation == FCC("disp")) {
    if (t.nextInstallResult != 0) {
      const LMSErr forced = t.nextInstallResult;
      t.nextInstallResult = 0;
      return forced;
    }
    if (record->count > 0 && record->entries == nullptr) return kErrParam;
    if (t.tables.count(record->tag) != 0) return -1;
    auto table = std::make_unique<InstalledTable>();
    table->record = *record;
    if (record->modulePath != nullptr) {
      table->modulePath = record->modulePath;
      table->record.modulePath = table->modulePath.c_str();
    }
    t.tables[record->tag] = std::move(table);
    return kErrNone;
  }
  if (operation == FCC("udsp")) {
    return t.tables.erase(record->tag) != 0 ? kErrNone : kErrParam;
  }
  return kErrParam;
}

bool HostCall_1d0059() { return gMayDropReference.load(); }

// HostPNGetConstantAddress lives with the foundation library (platform/plinth).

}  // namespace lumaro

LUMARO_EXPORT void LumaroHost_SetSystemValue(FourCC selector, int32_t value) {
  try {
    ValueTable& t = Values();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.values[selector] = value;
  } catch (...) {
  }
}

LUMARO_EXPORT void LumaroHost_FailSystemValue(FourCC selector, LMSErr err) {
  try {
    ValueTable& t = Values();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (err == 0) {
      t.failures.erase(selector);
    } else {
      t.failures[selector] = err;
    }
  } catch (...) {
  }
}

LUMARO_EXPORT void LumaroHost_SetTrapInstallResult(LMSErr result) {
  TrapTables& t = Traps();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.nextInstallResult = result;
}

LUMARO_EXPORT const LMSTrapInstallRecord* LumaroHost_InstalledTable(FourCC tag) {
  TrapTables& t = Traps();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.tables.find(tag);
  return it == t.tables.end() ? nullptr : &it->second->record;
}

LUMARO_EXPORT void LumaroHost_SetMayDropReference(bool answer) { gMayDropReference.store(answer); }
