// Public suffixes ("com", "co.uk", "github.io") from the system's public
// suffix list through libpsl: the list file the system keeps up to date
// when it is installed, else the copy built into the library.
#include <libpsl.h>

#include <cstring>
#include <mutex>
#include <string>

#include "platform/host/host_internal.h"

namespace {

const psl_ctx_t* List() {
  static std::once_flag once;
  static const psl_ctx_t* list = nullptr;
  std::call_once(once, [] {
    list = psl_latest(nullptr);
    if (list == nullptr) list = psl_builtin();
  });
  return list;
}

}  // namespace

namespace lumaro {

bool HostIsPublicSuffix(const char* domain) {
  if (domain == nullptr || domain[0] == 0) return true;  // nothing a cookie may name
  std::string lower(domain, strnlen(domain, 1024));
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  while (!lower.empty() && lower.back() == '.') lower.pop_back();
  if (lower.empty()) return true;
  const psl_ctx_t* list = List();
  // Without any list nothing is refused here; callers keep their own rules.
  return list != nullptr && psl_is_public_suffix(list, lower.c_str()) != 0;
}

}  // namespace lumaro
