// The JSON reader itself, which every body, peer message and file goes
// through: whole documents, first values and texts kept byte for byte must
// agree, refuse values nested past the limit without ending the process,
// and read back what they write. A text written in pieces (a file read a
// block at a time) is written as the whole of it cleaned once. A body of
// strings alone, read without a tree, reads as the tree does.
#include <cstdlib>

#include "pkg/core/json.h"
#include "tests/fuzz/fuzz.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Texts {
  std::string a;
  std::string b;
};
constexpr auto JsonFields(const Texts*) {
  return std::make_tuple(core::json::Field("a", &Texts::a), core::json::Field("b", &Texts::b));
}

void checkStrings(std::string_view text) {
  auto fast = core::json::Unmarshal<Texts>(text);
  core::Result<Texts> tree = [&]() -> core::Result<Texts> {
    core::json::Json j = TRY(core::json::ParseFirst(text));
    Texts out{};
    TRY(core::json::Decode(std::move(j), out));
    return out;
  }();
  check(fast.has_value() == tree.has_value());
  if (fast) check(fast->a == tree->a && fast->b == tree->b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using core::json::Json;
  std::string_view text = fuzz::Text(data, size);
  auto whole = core::json::Parse(text);
  auto first = core::json::ParseFirst(text);
  auto strict = core::json::ParseStrictUTF8(text);
  // A whole document is its own first value; a strict read is a read.
  if (whole) check(first && *first == *whole);
  if (strict) check(whole && *strict == *whole);
  if (!whole && core::Is(whole.error(), core::json::ErrTooDeep)) check(!first);
  for (const auto* v : {whole ? &*whole : nullptr, first ? &*first : nullptr}) {
    if (v == nullptr) continue;
    std::string wire = core::json::ToWire(*v);
    auto back = core::json::ParseStrictUTF8(wire);
    check(back && *back == *v);
    auto sorted = core::json::Parse(core::json::ToWireSorted(*v));
    check(sorted && sorted->size() == v->size());
  }
  checkStrings(text);
  std::string wholeText;
  core::json::AppendWireChars(wholeText, core::ToValidUTF8(text));
  check(core::json::WireCharsSize(text) == [&] {
    std::string raw;
    core::json::AppendWireChars(raw, text);
    return raw.size();
  }());
  // Blocks of a size the input's first byte picks.
  const size_t piece = size == 0 ? 1 : 1 + data[0] % 17;
  std::string pieces;
  core::json::WireTextWriter writer(&pieces);
  core::json::WireTextWriter counter(nullptr);
  for (size_t at = 0; at < text.size(); at += piece) {
    writer.Add(text.substr(at, piece));
    counter.Add(text.substr(at, piece));
  }
  writer.End();
  counter.End();
  check(pieces == wholeText && counter.Bytes() == wholeText.size());
  return 0;
}
