/*
 * Turns a response's caching headers into one expiry value, and reads and stores the disk cache's
 * size limit. GetHeaderString makes an owned copy of one header, HeaderText holds it for a scope,
 * and LMSCacheExpiry_FromHeaders weighs the headers in a fixed order, stopping at the first that
 * decides. LMSCacheExpiry_FromHeaderData unpacks a property list and applies the same rules. The
 * two size preference functions share one reader, so they agree on what counts as a missing
 * record.
 */
#include "inet/cache_freshness.h"

#include <cstring>

#include "core/host_calls.h"
#include "core/prefs.h"
#include "core/string_utils.h"
#include "core/text_protocol.h"
#include "inet/cstr_helpers.h"
#include "inet/http_caching.h"
#include "inet/plinth_ref.h"

namespace {

// An owned header text, absent unless the header says something.
class HeaderText {
 public:
  HeaderText(PNDictionaryRef headers, const char* key) { present_ = GetHeaderString(headers, key, &text_); }
  ~HeaderText() { CStr_Free(text_); }
  HeaderText(const HeaderText&) = delete;
  HeaderText& operator=(const HeaderText&) = delete;
  bool present() const { return present_; }
  const char* text() const { return text_; }
  bool Contains(const char* part) const { return present_ && StrContainsCI(text_, part); }
  // The header as a date; false when absent or not a date.
  bool Date(double* out) const { return present_ && HTTPParseDate(text_, out) == 0; }

 private:
  char* text_ = nullptr;
  bool present_ = false;
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

bool GetHeaderString(PNDictionaryRef headers, const char* key, char** outString) {
  if (outString == nullptr) return false;
  *outString = nullptr;
  if (headers == nullptr || key == nullptr) return false;
  PNTypeRef value = HostPNDictionaryGetValue(headers, HostPNMakeConstantString(key));
  if (!PNIsString(value)) return false;
  char* text = nullptr;
  if (CStr_NewFromPNString(value, &text) != 0) return false;
  // The scan only decides whether there is anything but blanks; the string handed out keeps its
  // leading blanks.
  const char* p = text;
  while (*p != '\0' && IsBlank(*p)) ++p;
  if (*p == '\0') {
    CStr_Free(text);
    return false;
  }
  *outString = text;
  return true;
}

// The order sets precedence: no-cache and no-store beat everything, max-age beats Expires, and
// Last-Modified is used only when both are absent. A false result leaves *outExpiry untouched.
bool LMSCacheExpiry_FromHeaders(PNDictionaryRef headers, double now, double* outExpiry) {
  if (headers == nullptr || outExpiry == nullptr) return false;
  const HeaderText pragma(headers, "Pragma");
  if (pragma.Contains("no-cache")) {
    *outExpiry = -1.0;
    return true;
  }
  const HeaderText cacheControl(headers, "Cache-Control");
  if (cacheControl.Contains("no-cache") || cacheControl.Contains("no-store")) {
    *outExpiry = -1.0;
    return true;
  }
  if (now == 0.0) now = HostPNAbsoluteTimeGetCurrent();

  bool haveMaxAge = false;
  int32_t maxAge = 0;
  if (cacheControl.present()) {
    char* value = nullptr;
    if (FindTokenValueCopy(cacheControl.text(), "max-age", ',', &value)) {
      haveMaxAge = true;
      bool valid = false;
      maxAge = ParseDecimal(value, StrLen(value), 0, &valid);
      CStr_Free(value);
      if (maxAge <= 0) {
        *outExpiry = -1.0;
        return true;
      }
    }
  }
  const HeaderText expiresHeader(headers, "Expires");
  double expires = 0.0;
  const bool haveExpires = expiresHeader.present();
  if (haveExpires && !expiresHeader.Date(&expires)) expires = 0.0;  // no date: already expired

  if (!haveMaxAge && !haveExpires) {
    double lastModified = 0.0;
    if (!HeaderText(headers, "Last-Modified").Date(&lastModified)) return false;
    // A tenth of the document's age is granted as further life: modified 1000 seconds ago, it
    // expires 100 seconds from now. A modification time at or after now gives -1.0.
    const double d = now - lastModified;
    *outExpiry = d > 0 ? now + d / 10 : -1.0;
    return true;
  }
  if (haveMaxAge) {
    double date = 0.0;
    const bool haveDate = HeaderText(headers, "Date").Date(&date);
    // A Date ahead of the local clock is pulled back to now, so it can't lengthen the life.
    if (haveDate && date > now) date = now;
    int32_t age = 0;
    const HeaderText ageHeader(headers, "Age");
    if (ageHeader.present()) {
      bool valid = false;
      age = ParseDecimal(ageHeader.text(), StrLen(ageHeader.text()), 0, &valid);
      if (!valid || age < 0) age = 0;
    }
    // The life counts from the earlier of Date and now less Age. With now 1000, Age 30, Date 950
    // and max-age 100, base goes from 970 to 950 and the expiry is 1050. A sum already past is
    // returned as it is, not as -1.0.
    double base = now - age;
    if (haveDate && date <= base) base = date;
    *outExpiry = base + maxAge;
    return true;
  }
  *outExpiry = expires >= now ? expires : -1.0;
  return true;
}

bool LMSCacheExpiry_FromHeaderData(PNDataRef data, double now, double* outExpiry) {
  if (outExpiry == nullptr) return false;
  *outExpiry = 0.0;
  if (data == nullptr) return false;
  PNRef list(HostPNPropertyListCreateFromData(nullptr, data, kPNPropertyListImmutable, nullptr));
  if (!list || HostPNGetTypeID(list.get()) != HostPNDictionaryGetTypeID()) return false;
  double expiry = 0.0;
  if (!LMSCacheExpiry_FromHeaders(list.get(), now, &expiry)) return false;
  *outExpiry = expiry;
  return true;
}

namespace {

// The record and its data size; false when missing or shorter than 4.
bool ReadSizePrefs(LMSCacheSizePrefs* prefs, int32_t* size) {
  std::memset(prefs, 0, sizeof *prefs);
  *size = 0;
  return ReadPreferenceRecord(kLMSCacheSizePrefType, prefs, sizeof *prefs, size) && *size >= 4;
}

}  // namespace

bool LMSCacheSizePrefs_Get(bool createDefault, uint64_t* maxBytes) {
  LMSCacheSizePrefs prefs;
  int32_t size = 0;
  if (ReadSizePrefs(&prefs, &size)) {
    // The flags count only when the record reaches 8 bytes; a 4-byte record holds just the size
    // and means enabled.
    const bool disabled = size >= 8 && (prefs.flags & 1) != 0;
    // The cast widens before multiplying: 4096 MiB is 4294967296 bytes, which would wrap to 0 in
    // 32 bits.
    if (maxBytes) *maxBytes = uint64_t(prefs.maxDiskSpaceMiB) * 1048576u;
    return !disabled;
  }
  if (createDefault) {
    const LMSCacheSizePrefs defaults{kLMSCacheDefaultMiB, 0, {0, 0, 0}};
    WritePreferenceRecord(kLMSCacheSizePrefType, &defaults, sizeof defaults);
    if (maxBytes) *maxBytes = kLMSCacheDefaultBytes;
  }
  return true;
}

// A limit of 0 MiB counts as disabled here, while LMSCacheSizePrefs_Get looks only at the flag for
// its answer and reports 0 bytes.
bool LMSCacheSizePrefs_IsCacheDisabled() {
  LMSCacheSizePrefs prefs;
  int32_t size = 0;
  if (!ReadSizePrefs(&prefs, &size)) return false;
  return (size >= 8 && (prefs.flags & 1) != 0) || prefs.maxDiskSpaceMiB == 0;
}
