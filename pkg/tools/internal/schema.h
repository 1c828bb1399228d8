#pragma once
// JSON-schema objects for tool parameters, with every object's keys in
// sorted order: the models receive them exactly as a map-sorting encoder
// would write them, whatever order the tool lists its arguments in.

#include <string>
#include <vector>

#include "pkg/core/json.h"

namespace tools::internal {

struct Param {
  std::string name;
  std::string type;         // "string", "integer", "boolean"
  std::string description;  // "" for none
};

// ObjectSchema is {"properties": {...}, "required": [...], "type": "object"};
// "required" is left out when the list is empty.
core::json::Json ObjectSchema(std::vector<Param> params, const std::vector<std::string>& required);

}  // namespace tools::internal
