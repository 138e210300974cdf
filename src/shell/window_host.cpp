/*
 * Decides step by step whether real windows are possible and returns null at the first step that
 * fails. The cheap environment check comes first, so without a named display the file system and
 * the dynamic loader are not touched.
 */
#include "shell/window_host.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace qm::shell {

namespace {

bool display_named() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "GDK_BACKEND"}) {
    const char* value = std::getenv(name);
    // A variable set to an empty string counts as unset.
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<WindowHost> load_window_host(const WebAssetTable& assets) {
  if (!display_named()) return nullptr;
  std::error_code ec;
  // Linux's link to the running program, so the working directory does not matter.
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return nullptr;
  const std::filesystem::path module = executable.parent_path() / kWindowHostModule;
  if (!std::filesystem::exists(module, ec)) return nullptr;
  // Never closed: the host's code and its toolkit stay until the process ends.
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  // RTLD_NOW binds all symbols at load, so an unresolved one ends here and not in a later call.
  if (handle == nullptr) {
    std::fprintf(stderr, "the window host could not be loaded: %s\n", ::dlerror());
    return nullptr;
  }
  const auto entry = reinterpret_cast<WindowHostEntry>(::dlsym(handle, kWindowHostEntry));
  if (entry == nullptr) {
    std::fprintf(stderr, "the window host module has no %s\n", kWindowHostEntry);
    return nullptr;
  }
  return std::unique_ptr<WindowHost>(entry(&assets));
}

}  // namespace qm::shell
