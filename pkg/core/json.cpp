#include "pkg/core/json.h"

#include <fmt/format.h>

namespace core::json {

std::string ToWire(const Json& j) {
  std::string raw = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + raw.size() / 16);
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\xE2':
        if (i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
          out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out += c;
        break;
      default: out += c;
    }
  }
  return out;
}

bool DomBuilder::start_object(std::size_t) {
  open_.push_back(Open{Json::object(), {}, {}});
  return true;
}

bool DomBuilder::start_array(std::size_t) {
  open_.push_back(Open{Json::array(), {}, {}});
  return true;
}

bool DomBuilder::key(Json::string_t& k) {
  open_.back().key = std::move(k);
  return true;
}

bool DomBuilder::close() {
  Json done = std::move(open_.back().value);
  open_.pop_back();
  return put(std::move(done));
}

bool DomBuilder::put(Json v) {
  if (open_.empty()) {
    root_ = std::move(v);
    return true;
  }
  Open& into = open_.back();
  if (into.value.is_array()) {
    into.value.get_ref<Json::array_t&>().push_back(std::move(v));
    return true;
  }
  // Reached past ordered_map's own insert, which would search the members again.
  auto& members = static_cast<Json::object_t::Container&>(into.value.get_ref<Json::object_t&>());
  auto [at, fresh] = into.index.try_emplace(into.key, members.size());
  if (!fresh) {
    members[at->second].second = std::move(v);
    return true;
  }
  members.emplace_back(std::move(into.key), std::move(v));
  return true;
}

bool DomBuilder::parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
  errored_ = true;
  message_ = e.what();
  return false;
}

namespace {

// How deep arrays and objects may nest in the first value: request bodies
// and tool arguments, which anyone with the token or a model can send. A
// deeper value is refused as soon as one level too many opens, before the
// rest is built or even scanned: a few megabytes of "[" would otherwise
// cost seconds and hundreds of megabytes. Whole documents (Parse) keep no
// limit: a peer's rich text may nest deeply, and reading never recurses.
constexpr size_t kMaxNestingDepth = 512;

// DepthLimited is a DomBuilder that refuses values nested past the limit.
// sax_parse calls the handler's members by name, so these hide the base's.
struct DepthLimited : DomBuilder {
  using DomBuilder::DomBuilder;
  bool start_object(std::size_t n) { return deeper() && DomBuilder::start_object(n); }
  bool start_array(std::size_t n) { return deeper() && DomBuilder::start_array(n); }
  bool end_object() { return depth-- > 0 && DomBuilder::end_object(); }
  bool end_array() { return depth-- > 0 && DomBuilder::end_array(); }
  bool deeper() {
    if (depth >= kMaxNestingDepth) return false;
    depth++;
    return true;
  }
  size_t depth = 0;
};

}  // namespace

Result<Json> ParseFirst(std::string_view text) {
  std::string clean = ToValidUTF8(text);
  size_t start = 0;
  while (start < clean.size() && (clean[start] == ' ' || clean[start] == '\t' || clean[start] == '\n' || clean[start] == '\r')) start++;
  if (start == clean.size()) return Fail(Error("EOF"));
  Json result;
  DepthLimited sax(result);
  bool ok = false;
  try {
    // strict=false: stop after the first complete value.
    ok = Json::sax_parse(clean.begin() + static_cast<std::ptrdiff_t>(start), clean.end(), &sax,
                         Json::input_format_t::json, false);
  } catch (const std::exception& e) {
    return Failf("invalid JSON: {}", e.what());
  }
  if (!ok || sax.is_errored()) return Fail(Error("invalid JSON"));
  return result;
}

Result<Json> Parse(std::string_view text) {
  std::string clean = ToValidUTF8(text);
  Json result;
  DomBuilder sax(result);
  bool ok = false;
  try {
    ok = Json::sax_parse(clean, &sax);
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
  if (!ok || sax.is_errored()) return Fail(Error(sax.message().empty() ? "invalid JSON" : sax.message()));
  return result;
}

namespace internal {

const char* TypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "null";
  }
}

std::string WrongType(const Json& j, std::string_view key, std::string_view want) {
  if (key.empty()) return fmt::format("json: cannot unmarshal {} into Go value of type {}", TypeName(j), want);
  return fmt::format("json: cannot unmarshal {} into Go struct field .{} of type {}", TypeName(j), key, want);
}

}  // namespace internal
}  // namespace core::json
