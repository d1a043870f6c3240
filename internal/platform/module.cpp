/*
 * Walks a module list once, stopping at the first null entry, malformed name or name already seen.
 */
#include "internal/platform/module.h"

#include <set>

namespace kavel::platform {

namespace {

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool ValidModuleName(const std::string& name) {
  if (name.empty() || name.size() > 32 || !IsLower(name[0])) return false;
  for (char c : name) {
    if (!IsLower(c) && !IsDigit(c) && c != '-') return false;
  }
  return true;
}

core::Error Validate(const ModuleList& modules) {
  std::set<std::string, std::less<>> seen;
  for (const ModulePtr& module : modules) {
    if (module == nullptr) return ErrInvalidModule;
    std::string name = module->Name();
    // The name is checked before it is moved into the set; a failed insert means an earlier module
    // has it.
    if (!ValidModuleName(name) || !seen.insert(std::move(name)).second) return ErrInvalidModule;
  }
  return {};
}

}  // namespace kavel::platform
