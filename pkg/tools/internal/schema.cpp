#include "pkg/tools/internal/schema.h"

#include <algorithm>

namespace tools::internal {

core::json::Json ObjectSchema(std::vector<Param> params, const std::vector<std::string>& required) {
  std::sort(params.begin(), params.end(), [](const Param& a, const Param& b) { return a.name < b.name; });
  core::json::Json props = core::json::Json::object();
  for (const auto& p : params) {
    core::json::Json prop = core::json::Json::object();
    if (!p.description.empty()) prop["description"] = p.description;
    prop["type"] = p.type;
    props[p.name] = std::move(prop);
  }
  core::json::Json schema = core::json::Json::object();
  schema["properties"] = std::move(props);
  if (!required.empty()) schema["required"] = required;
  schema["type"] = "object";
  return schema;
}

}  // namespace tools::internal
