// The host library stays loaded until the process ends, whoever drops a
// reference to it: extensions keep the addresses of its entries after
// they release their own reference.
#include <dlfcn.h>

namespace {

__attribute__((constructor)) void PinHostLibrary() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&PinHostLibrary), &info) != 0 && info.dli_fname != nullptr)
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

}  // namespace
