#pragma once
// Splitting a JSON document into the raw bytes of its members, for records
// whose raw members must stay exactly as received.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/json.h"
#include "pkg/core/result.h"

namespace mcp::internal {

struct RawMember {
  std::string key;         // decoded
  std::string_view value;  // the value's bytes, within the text given
};

// ObjectMembers checks that text is one JSON value and answers its members
// in order when it is an object. Errors: the parser's message for text that
// is not JSON; "json: cannot unmarshal <type> into <what>" otherwise.
core::Result<std::vector<RawMember>> ObjectMembers(std::string_view text, std::string_view what);
// ArrayElements: the same for an array's elements.
core::Result<std::vector<std::string_view>> ArrayElements(std::string_view text, std::string_view what);

// ScanMembers walks the members of the object that text begins with (after
// white space) without checking or building their values: a value's
// extent is found by its quotes and brackets alone, at any depth, so a
// value nested too deep for the parser is passed over. It calls visit with
// each member (key decoded, value's bytes) in order while visit answers
// true, and answers whether the object was read to its closing brace. Text
// that is not an object, a key that does not decode, a value that does not
// end, or anything else out of place ends the walk there (false).
bool ScanMembers(std::string_view text, const std::function<bool(const RawMember&)>& visit);

// FieldIndex finds the field a key decodes into: the exact key first, else
// the first that equals it ignoring ASCII case; -1 when none does.
int FieldIndex(std::string_view key, std::initializer_list<std::string_view> fields);

// IsNull: the raw value is the literal null.
bool IsNull(std::string_view raw);
// DecodeString reads a raw JSON string (null gives ""); other types fail
// with the codec's wrong-type text for key.
core::Result<std::string> DecodeString(std::string_view raw, std::string_view key);

}  // namespace mcp::internal
