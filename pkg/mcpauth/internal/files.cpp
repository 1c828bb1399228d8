#include "pkg/mcpauth/internal/files.h"

#include <map>
#include <memory>
#include <string>

#include "pkg/core/filepath.h"

namespace mcpauth::internal {

std::mutex& PathLock(std::string_view path) {
  static std::mutex tableMu;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;  // guarded by tableMu
  std::string key = core::filepath::Abs(path).value_or(core::filepath::Clean(path));
  std::lock_guard lock(tableMu);
  auto& slot = table[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace mcpauth::internal
