#include "pkg/driver/model_name.h"

#include <algorithm>

namespace driver {

bool ValidModelName(std::string_view name) {
  if (name.empty() || name.size() > kMaxModelNameBytes || ReadAsOption(name)) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("._-:/@+").find(c) != std::string_view::npos;
  });
}

}  // namespace driver
