#pragma once
// The JSON codec of the program's records.
//
// A record opts in with a free function found by argument-dependent lookup
// that lists its fields in wire order:
//
//   constexpr auto JsonFields(const Thread*) {
//     using core::json::Field; using core::json::OmitEmpty;
//     return std::make_tuple(Field("id", &Thread::id), OmitEmpty("activeLeafId", &Thread::activeLeafId), ...);
//   }
//
// Encoding writes the fields in that order. An OmitEmpty field is left out
// when it holds "", 0, false, an empty list or map, or std::nullopt; a
// present optional is always written, even when what it holds is empty.
// Nested records and times are never "empty". Maps are written with sorted
// keys.
//
// Decoding matches each key of the object to the field with exactly that
// key, else to the first whose key equals it ignoring ASCII case; a later
// duplicate wins. Unknown keys are ignored unless DecodeOptions says to
// refuse them. null leaves a field as it was (an optional becomes nullopt).
// A value of the wrong type is an error. Nothing here throws.
//
// What each call copies:
//   - AppendWire, AppendWireString and AppendWireChars write the value's
//     wire form once, into the caller's string: nothing else is built.
//     Marshal (and the platform's WriteJSON of a record) reserves what
//     WireSizeHint says first, exactly for texts and integers, so that the
//     string is made in one block.
//   - WireTextWriter writes a text that comes in pieces straight into the
//     caller's string; only the bytes of a character cut at a piece's end
//     wait in a copy of their own.
//   - Encode builds a tree: a copy of every text in the value. ToWire and
//     ToWireSorted then write the tree into a string that grows as it goes
//     (each growth copies what was written). Prefer AppendWire for answers.
//   - ParseFirst, Parse and ParseStrictUTF8 read the text in place (a copy
//     is made only of a text that is not valid UTF-8, to clean it) into a
//     tree holding a copy of each of its strings.
//   - Decode of a const tree copies its strings into the record; Decode of
//     a tree given up (Json&&) and Unmarshal move them instead.
//   - Unmarshal of a body that is one flat object of strings, each under a
//     string field's exact key (a request of texts), builds no tree: each
//     string is unescaped once, straight into its field. Any other body
//     takes the tree's way, with its errors.
//
// Supported member types: std::string, bool, integral types, double,
// core::Time, std::vector<T>, std::map<std::string, T>, std::optional<T>,
// core::json::Json (kept verbatim) and records. A shared read-only record,
// std::shared_ptr<const T>, is encoded as the record it points to (null
// when it points to none); it is not decoded.

#include <array>
#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/core/gotext.h"
#include "pkg/core/result.h"
#include "pkg/core/time.h"

namespace core::json {

using Json = nlohmann::ordered_json;

template <class C, class M>
struct FieldDef {
  const char* key;
  M C::* member;
  bool omitEmpty;
};

template <class C, class M>
constexpr FieldDef<C, M> Field(const char* key, M C::* m) {
  return {key, m, false};
}
template <class C, class M>
constexpr FieldDef<C, M> OmitEmpty(const char* key, M C::* m) {
  return {key, m, true};
}

template <class T>
concept Record = requires { JsonFields(static_cast<const T*>(nullptr)); };

struct DecodeOptions {
  // Refuse keys that match no field, with Go's text `json: unknown field "k"`.
  bool disallowUnknownFields = false;
};

// ToWire writes j compactly: invalid UTF-8 becomes U+FFFD and "<", ">",
// "&", U+2028 and U+2029 are written as \u escapes.
std::string ToWire(const Json& j);

// ToWireSorted writes j as ToWire does, with every object's members in
// byte order of their keys, at every depth.
std::string ToWireSorted(const Json& j);

// AppendWire appends v to out in wire form, byte for byte what
// ToWire(Encode(v)) writes, straight from the value: no tree is built.
template <class T>
void AppendWire(std::string& out, const T& v);

// AppendWireString appends text as a JSON string in wire form.
void AppendWireString(std::string& out, std::string_view text);

// AppendWireChars appends what AppendWireString writes between the quotes.
// Texts cut at ASCII characters escape piece by piece as they do whole.
void AppendWireChars(std::string& out, std::string_view text);

// WireCharsSize is the number of bytes AppendWireChars appends for text,
// found without writing them: room to reserve for an answer built once.
size_t WireCharsSize(std::string_view text);

// WireTextWriter writes a text that arrives in pieces (a file read a block
// at a time) as AppendWireChars writes the whole of it once
// core::ToValidUTF8 cleaned it, byte for byte, wherever the pieces are cut:
// the bytes of a character begun at a piece's end wait for the next.
// Appended to *out, or with out null only counted. Copies nothing but
// those few waiting bytes (and a piece that is not valid UTF-8, while it
// is cleaned).
class WireTextWriter {
 public:
  explicit WireTextWriter(std::string* out) : out_(out) {}
  void Add(std::string_view piece);
  // End writes what still waits; the text is whole once it returns.
  void End();
  // Bytes is what was written (or counted) so far.
  size_t Bytes() const { return bytes_; }

 private:
  void part(std::string_view text);

  std::string* out_;
  std::string carry_;
  size_t bytes_ = 0;
};

// MaxDepth is how deep arrays and objects may nest in any JSON the program
// reads: request bodies, peers' messages and files alike. A deeper value is
// refused as soon as one level too many opens, before the rest is built or
// even scanned, so no value the program holds nests deeper, and what walks
// a value (copies, writers, Decode) recurses at most this far.
inline constexpr size_t kMaxDepth = 512;

// ErrTooDeep: the value nests deeper than kMaxDepth.
inline const Error ErrTooDeep = NewSentinel("JSON nested deeper than " + std::to_string(kMaxDepth) + " levels");
// ErrUnexpectedEnd: the text ended before its value did.
inline const Error ErrUnexpectedEnd = NewSentinel("unexpected end of JSON input");

// ParseFirst reads the first JSON value of text (invalid UTF-8 replaced by
// U+FFFD first, in a copy made only then); what follows the value is not
// examined. An empty text is
// the error "EOF"; any other failure is "invalid JSON". Both are
// recognisable by core::Is: ErrUnexpectedEnd when the text ended inside
// the value (or held none), ErrTooDeep when it nests too deep.
Result<Json> ParseFirst(std::string_view text);

// Parse reads text as exactly one JSON value (invalid UTF-8 replaced by
// U+FFFD first). The error holds the reader's message, e.g.
// "[json.exception.parse_error.101] parse error at line 1, column 2: ...",
// or is ErrTooDeep.
Result<Json> Parse(std::string_view text);

// ParseStrictUTF8 is Parse of a text that must be valid UTF-8 as it is, for
// readers that keep parts of the text byte for byte: a byte that is not
// fails with the reader's message.
Result<Json> ParseStrictUTF8(std::string_view text);

// DomBuilder is a handler for Json::sax_parse that builds the value read
// into `root`, as nlohmann's json_sax_dom_parser does (a later duplicate
// key replaces the earlier value in its place), refusing values that nest
// deeper than kMaxDepth, in time linear in the input: ordered_json finds a
// key by walking its members, so inserting each member through it makes an
// object of n members cost n*n; and its members, whose keys are const, are
// copied whole each time their vector grows, so members are gathered apart
// and moved into the object once it closes. Never throws.
class DomBuilder {
 public:
  explicit DomBuilder(Json& root) : root_(root) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)); }
  bool string(Json::string_t& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(true); }
  bool key(Json::string_t& k);
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e);

  bool is_errored() const { return errored_; }
  // The reader's message for the failure, once is_errored().
  const std::string& message() const { return message_; }
  // Whether the failure was a value nested deeper than kMaxDepth.
  bool too_deep() const { return tooDeep_; }
  // How many characters the reader had taken when it failed: more than the
  // text holds when the text ended inside the value.
  size_t error_position() const { return position_; }

 private:
  struct Open {
    bool object = false;
    Json::array_t items;                                // an array's elements
    std::vector<std::pair<std::string, Json>> members;  // an object's members, in order
    std::string key;                                    // of the member being read, in an object
    std::unordered_map<std::string, size_t> index;      // an object's keys to their places
  };
  bool open(bool object);
  bool put(Json v);
  bool close();

  Json& root_;
  std::vector<Open> open_;  // the arrays and objects not yet closed, outermost first
  bool errored_ = false;
  bool tooDeep_ = false;
  size_t position_ = 0;
  std::string message_;
};

namespace internal {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T, class C, class A>
struct IsMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsShared : std::false_type {};
template <class T>
struct IsShared<std::shared_ptr<const T>> : std::true_type {};

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value || IsShared<T>::value) {
    return !v;  // no value, or no record
  } else if constexpr (std::is_same_v<T, Json>) {
    return v.is_null() || v.is_discarded();
  } else {
    return false;  // records and times are never empty
  }
}

const char* TypeName(const Json& j);
std::string WrongType(const Json& j, std::string_view key, std::string_view want);

}  // namespace internal

template <class T>
Json Encode(const T& v);

template <class T>
Json Encode(const T& v) {
  using internal::IsMap;
  using internal::IsOptional;
  using internal::IsVector;
  if constexpr (std::is_same_v<T, std::string>) {
    return Json(v);
  } else if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
    return Json(v);
  } else if constexpr (std::is_same_v<T, Time>) {
    return Json(v.Format());
  } else if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (IsOptional<T>::value || internal::IsShared<T>::value) {
    return v ? Encode(*v) : Json(nullptr);
  } else if constexpr (IsVector<T>::value) {
    Json arr = Json::array();
    for (const auto& e : v) arr.push_back(Encode(e));
    return arr;
  } else if constexpr (IsMap<T>::value) {
    Json obj = Json::object();
    for (const auto& [k, e] : v) obj[k] = Encode(e);  // std::map iterates in sorted key order
    return obj;
  } else if constexpr (Record<T>) {
    Json obj = Json::object();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& m = v.*(f.member);
                if (f.omitEmpty && internal::IsEmpty(m)) return;
                obj[f.key] = Encode(m);
              }(),
              ...);
        },
        JsonFields(static_cast<const T*>(nullptr)));
    return obj;
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON mapping");
  }
}

template <class T>
Result<void> Decode(const Json& j, T& out, const DecodeOptions& opts = {}, std::string_view key = "");
// Decode of a tree the caller gives up: its strings and kept values move
// into out instead of being copied, so that a large request body's texts
// are held once, in the record.
template <class T>
Result<void> Decode(Json&& j, T& out, const DecodeOptions& opts = {}, std::string_view key = "");

namespace internal {

// decodeValue is Decode of j, a const Json (copied from) or a Json (moved
// from).
template <class T, class J>
Result<void> decodeValue(J& j, T& out, const DecodeOptions& opts, std::string_view key) {
  using internal::IsMap;
  using internal::IsOptional;
  using internal::IsVector;
  using internal::WrongType;
  constexpr bool kTake = !std::is_const_v<J>;
  if constexpr (std::is_same_v<T, Json>) {
    if constexpr (kTake) {
      out = std::move(j);
    } else {
      out = j;
    }
    return {};
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    if (out) inner = *out;
    TRY(decodeValue(j, inner, opts, key));
    out = std::move(inner);
    return {};
  } else {
    if (j.is_null()) return {};  // null leaves the value as it was
    if constexpr (std::is_same_v<T, std::string>) {
      if (!j.is_string()) return Fail(Error(WrongType(j, key, "string")));
      if constexpr (kTake) {
        out = std::move(j.template get_ref<std::string&>());
      } else {
        out = j.template get_ref<const std::string&>();
      }
      return {};
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!j.is_boolean()) return Fail(Error(WrongType(j, key, "bool")));
      out = j.template get<bool>();
      return {};
    } else if constexpr (std::is_integral_v<T>) {
      if (j.is_number_integer() && !j.is_number_unsigned()) {
        auto n = j.template get<int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
          if (n < 0) return Fail(Error(WrongType(j, key, "unsigned integer")));
        } else {
          if (n < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
              n > static_cast<int64_t>(std::numeric_limits<T>::max()))
            return Fail(Error(WrongType(j, key, "integer")));
        }
        out = static_cast<T>(n);
        return {};
      }
      if (j.is_number_unsigned()) {
        auto n = j.template get<uint64_t>();
        if (n > static_cast<uint64_t>(std::numeric_limits<T>::max())) return Fail(Error(WrongType(j, key, "integer")));
        out = static_cast<T>(n);
        return {};
      }
      return Fail(Error(WrongType(j, key, "integer")));
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!j.is_number()) return Fail(Error(WrongType(j, key, "number")));
      out = j.template get<T>();
      return {};
    } else if constexpr (std::is_same_v<T, Time>) {
      if (!j.is_string()) return Fail(Error(WrongType(j, key, "time")));
      out = TRY(Time::Parse(j.template get_ref<const std::string&>()));
      return {};
    } else if constexpr (IsVector<T>::value) {
      if (!j.is_array()) return Fail(Error(WrongType(j, key, "array")));
      T result;
      result.reserve(j.size());
      for (auto& e : j) {
        typename T::value_type item{};
        TRY(decodeValue(e, item, opts, key));
        result.push_back(std::move(item));
      }
      out = std::move(result);
      return {};
    } else if constexpr (IsMap<T>::value) {
      if (!j.is_object()) return Fail(Error(WrongType(j, key, "object")));
      for (auto it = j.begin(); it != j.end(); ++it) {
        typename T::mapped_type item{};
        TRY(decodeValue(it.value(), item, opts, it.key()));
        out[it.key()] = std::move(item);
      }
      return {};
    } else if constexpr (Record<T>) {
      if (!j.is_object()) return Fail(Error(WrongType(j, key, "object")));
      constexpr auto fields = JsonFields(static_cast<const T*>(nullptr));
      constexpr size_t n = std::tuple_size_v<std::remove_const_t<decltype(fields)>>;
      for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string& k = it.key();
        auto& e = it.value();
        // Exact key first, then the first field whose key folds equal.
        size_t match = n;
        size_t i = 0;
        std::apply([&](const auto&... f) { ((match = (match == n && k == f.key) ? i : match, i++), ...); }, fields);
        if (match == n) {
          i = 0;
          std::apply(
              [&](const auto&... f) { ((match = (match == n && EqualFoldAscii(k, f.key)) ? i : match, i++), ...); },
              fields);
        }
        if (match == n) {
          if (opts.disallowUnknownFields) return Failf("json: unknown field \"{}\"", k);
          continue;
        }
        Result<void> r;
        i = 0;
        std::apply(
            [&](const auto&... f) {
              (
                  [&] {
                    if (i++ == match) r = decodeValue(e, out.*(f.member), opts, f.key);
                  }(),
                  ...);
            },
            fields);
        TRY(std::move(r));
      }
      return {};
    } else {
      static_assert(sizeof(T) == 0, "type has no JSON mapping");
    }
  }
}

}  // namespace internal

template <class T>
Result<void> Decode(const Json& j, T& out, const DecodeOptions& opts, std::string_view key) {
  return internal::decodeValue(j, out, opts, key);
}

template <class T>
Result<void> Decode(Json&& j, T& out, const DecodeOptions& opts, std::string_view key) {
  return internal::decodeValue(j, out, opts, key);
}

namespace internal {

void AppendWireInteger(std::string& out, int64_t n);
void AppendWireUnsigned(std::string& out, uint64_t n);
void AppendWireDouble(std::string& out, double d);

// WireSizeHint is what v takes in wire form, exactly for texts (escapes
// counted), integers and booleans, about for the rest (times, floating
// point numbers, kept values): room to reserve once for the output, which
// then hardly ever grows (a copy of all written so far, and room left
// unused).
template <class T>
size_t WireSizeHint(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return WireCharsSize(v) + 2;
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? 4 : 5;
  } else if constexpr (std::is_integral_v<T>) {
    size_t n = 1;
    if constexpr (std::is_signed_v<T>) n += v < 0 ? 1 : 0;
    for (auto rest = v / 10; rest != 0; rest /= 10) ++n;
    return n;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return 8;
  } else if constexpr (std::is_same_v<T, Time>) {
    return 32;
  } else if constexpr (std::is_same_v<T, Json>) {
    return 64;
  } else if constexpr (IsOptional<T>::value || IsShared<T>::value) {
    return v ? WireSizeHint(*v) : 4;
  } else if constexpr (IsVector<T>::value) {
    size_t n = 2;
    for (const auto& e : v) n += WireSizeHint(e) + 1;
    return n;
  } else if constexpr (IsMap<T>::value) {
    size_t n = 2;
    for (const auto& [k, e] : v) n += k.size() + 4 + WireSizeHint(e);
    return n;
  } else if constexpr (Record<T>) {
    size_t n = 2;
    std::apply(
        [&](const auto&... f) {
          ((n += std::char_traits<char>::length(f.key) + 4 + WireSizeHint(v.*(f.member))), ...);
        },
        JsonFields(static_cast<const T*>(nullptr)));
    return n;
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON mapping");
  }
}

// WireKeys is each field key of record T in wire form followed by its
// colon, built once: records are written by the thousand, their keys never
// change.
template <class T>
const auto& WireKeys() {
  using Fields = decltype(JsonFields(static_cast<const T*>(nullptr)));
  static const std::array<std::string, std::tuple_size_v<Fields>> keys = [] {
    std::array<std::string, std::tuple_size_v<Fields>> k;
    size_t at = 0;
    std::apply([&](const auto&... f) { ((AppendWireString(k[at], f.key), k[at].push_back(':'), ++at), ...); },
               JsonFields(static_cast<const T*>(nullptr)));
    return k;
  }();
  return keys;
}

}  // namespace internal

template <class T>
void AppendWire(std::string& out, const T& v) {
  using internal::IsMap;
  using internal::IsOptional;
  using internal::IsVector;
  if constexpr (std::is_same_v<T, std::string>) {
    AppendWireString(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    internal::AppendWireInteger(out, static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    internal::AppendWireUnsigned(out, static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    internal::AppendWireDouble(out, static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, Time>) {
    out.push_back('"');  // digits and signs only: nothing to escape
    v.AppendFormat(out);
    out.push_back('"');
  } else if constexpr (std::is_same_v<T, Json>) {
    out.append(ToWire(v));
  } else if constexpr (IsOptional<T>::value || internal::IsShared<T>::value) {
    if (v) {
      AppendWire(out, *v);
    } else {
      out.append("null");
    }
  } else if constexpr (IsVector<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      AppendWire(out, e);
    }
    out.push_back(']');
  } else if constexpr (IsMap<T>::value) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : v) {  // std::map iterates in sorted key order
      if (!first) out.push_back(',');
      first = false;
      AppendWireString(out, k);
      out.push_back(':');
      AppendWire(out, e);
    }
    out.push_back('}');
  } else if constexpr (Record<T>) {
    const auto& keys = internal::WireKeys<T>();
    out.push_back('{');
    bool first = true;
    size_t at = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const std::string& key = keys[at++];
                const auto& m = v.*(f.member);
                if (f.omitEmpty && internal::IsEmpty(m)) return;
                if (!first) out.push_back(',');
                first = false;
                out.append(key);
                AppendWire(out, m);
              }(),
              ...);
        },
        JsonFields(static_cast<const T*>(nullptr)));
    out.push_back('}');
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON mapping");
  }
}

// Marshal writes v in wire form (see AppendWire).
template <class T>
std::string Marshal(const T& v) {
  std::string out;
  out.reserve(internal::WireSizeHint(v));
  AppendWire(out, v);
  return out;
}

namespace internal {

// ReadStringMembers reads the first JSON value of text when it is an object
// whose every value is a string, handing each key to field and unescaping
// the value into the string field returns. It answers false, leaving what
// it wrote, for anything else: another value, a key field does not take
// (field returns null), text not valid UTF-8, or a string the reader would
// refuse or that needs more than its common escapes. A later duplicate
// overwrites, as in the tree.
bool ReadStringMembers(std::string_view text, const std::function<std::string*(std::string_view key)>& field);

// StringField is the std::string member of out that the field of exactly
// key is, or null.
template <Record T>
std::string* StringField(T& out, std::string_view key) {
  std::string* at = nullptr;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using M = std::remove_reference_t<decltype(out.*(f.member))>;
              if constexpr (std::is_same_v<M, std::string>) {
                if (at == nullptr && key == f.key) at = &(out.*(f.member));
              }
            }(),
            ...);
      },
      JsonFields(static_cast<const T*>(nullptr)));
  return at;
}

}  // namespace internal

// Unmarshal reads the first JSON value of text into a fresh T. A record's
// body of strings alone is unescaped straight into its fields; any other is
// read into a tree taken apart into the record: each string of text is
// copied once, into the tree, and moved from there (text itself is copied
// only when it is not valid UTF-8, to clean it).
template <class T>
Result<T> Unmarshal(std::string_view text, const DecodeOptions& opts = {}) {
  if constexpr (Record<T>) {
    T fast{};
    if (internal::ReadStringMembers(text, [&fast](std::string_view key) { return internal::StringField(fast, key); }))
      return fast;
  }
  Json j = TRY(ParseFirst(text));
  T out{};
  TRY(Decode(std::move(j), out, opts));
  return out;
}

}  // namespace core::json
