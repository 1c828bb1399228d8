#include "pkg/core/json.h"

#include <algorithm>
#include <ctime>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/core/testing/library_wire.h"

namespace core::json {
namespace {

struct Inner {
  std::string name;
  int64_t count = 0;
};
constexpr auto JsonFields(const Inner*) {
  return std::make_tuple(Field("name", &Inner::name), OmitEmpty("count", &Inner::count));
}

struct Outer {
  std::string id;
  std::string note;
  bool flag = false;
  std::optional<bool> ok;
  std::vector<std::string> tags;
  std::map<std::string, std::string> env;
  std::optional<Inner> child;
  std::optional<Inner> must;
  Inner byValue;
  Time at;
  Json raw;
  double ratio = 0;
};
constexpr auto JsonFields(const Outer*) {
  using T = Outer;
  return std::make_tuple(Field("id", &T::id), OmitEmpty("note", &T::note), OmitEmpty("flag", &T::flag),
                         OmitEmpty("ok", &T::ok), OmitEmpty("tags", &T::tags), OmitEmpty("env", &T::env),
                         OmitEmpty("child", &T::child), Field("must", &T::must), Field("byValue", &T::byValue),
                         Field("at", &T::at), OmitEmpty("raw", &T::raw), OmitEmpty("ratio", &T::ratio));
}

TEST(JsonEncode, OmissionTable) {
  struct Case {
    const char* name;
    Outer in;
    const char* want;
  };
  Outer empty;
  Outer full;
  full.id = "x";
  full.note = "n";
  full.flag = true;
  full.ok = false;
  full.tags = {"a"};
  full.env = {{"b", "2"}, {"a", "1"}};
  full.child = Inner{};
  full.must = Inner{"m", 3};
  full.at = Time::FromUnix(0, 500'000'000);
  full.raw = Json::parse(R"({"z":1,"a":[true]})");
  full.ratio = 0.25;
  Outer okTrue;
  okTrue.ok = true;
  Case cases[] = {
      {"empty", empty, R"({"id":"","must":null,"byValue":{"name":""},"at":"0001-01-01T00:00:00Z"})"},
      {"full", full,
       R"({"id":"x","note":"n","flag":true,"ok":false,"tags":["a"],"env":{"a":"1","b":"2"},"child":{"name":""},)"
       R"("must":{"name":"m","count":3},"byValue":{"name":""},"at":"1970-01-01T00:00:00.5Z","raw":{"z":1,"a":[true]},)"
       R"("ratio":0.25})"},
      {"ok true", okTrue, R"({"id":"","ok":true,"must":null,"byValue":{"name":""},"at":"0001-01-01T00:00:00Z"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Marshal(c.in), c.want);
  }
}

TEST(JsonWire, EscapesAndInvalidUtf8) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"line\xE2\x80\xA8sep\xE2\x80\xA9", R"("line\u2028sep\u2029")"},
      {"bad\xff"
       "byte",
       "\"bad\xEF\xBF\xBD"
       "byte\""},
      {"tab\tnl\n\x01", R"("tab\tnl\n\u0001")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"quote\"back\\", R"("quote\"back\\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ToWire(Json(c.in)), c.want);
  }
}

using core::testing::LibraryWire;

TEST(JsonWire, TextsMatchTheLibraryWriterByteForByte) {
  // Every way UTF-8 can break: stray continuation bytes, overlong forms,
  // surrogates, code points past U+10FFFF, sequences cut short in the
  // middle and at the end, then all control characters.
  std::vector<std::string> texts = {
      "",
      "plain",
      "\x80",
      "\xBF\x80",
      "\xC0\xAF",
      "\xC1\xBF",
      "\xC2",
      "\xC2\x41",
      "\xC2\x80",
      "\xDF\xBF",
      "\xE0\x80\x80",
      "\xE0\x9F\xBF",
      "\xE0\xA0\x80",
      "\xE1\x80",
      "\xE1\x80\x41",
      "\xED\x9F\xBF",
      "\xED\xA0\x80",
      "\xEF\xBF\xBF",
      "\xF0\x8F\xBF\xBF",
      "\xF0\x90\x80\x80",
      "\xF0\x9F\x98\x80",
      "\xF4\x8F\xBF\xBF",
      "\xF4\x90\x80\x80",
      "\xF5\x80\x80\x80",
      "\xFE\xFF",
      "\xF0\x9F\x98",
      "a\xF0\x9F",
      "\xE2\x80\xA8\xE2\x80",
      "\xE2\x80\xA9\xE2\x80\xAA",
      "x\xE2\x80<y",
      "\xF1\x80\x80\xC3\xA9",
      std::string("nul\0in", 6),
      "\x7F\xC3\xA9",
  };
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  texts.push_back(controls + "\"\\/<>&");
  // And random bytes, leaning to the ones that start or continue sequences.
  std::mt19937 rng(38);
  const unsigned char pool[] = {'a',  '<',  '\n', 0x00, 0x7F, 0x80, 0xA8, 0xBF,
                                0xC2, 0xDF, 0xE0, 0xE2, 0xED, 0xF0, 0xF4, 0xFF};
  for (int k = 0; k < 3000; ++k) {
    std::string t;
    for (size_t len = rng() % 12; len > 0; --len)
      t.push_back(static_cast<char>(rng() % 3 == 0 ? rng() % 256 : pool[rng() % sizeof pool]));
    texts.push_back(t);
  }
  // Longer texts, mostly plain, are scanned many bytes at a time: the byte
  // that needs care may stand anywhere in a block or in the tail after it.
  for (int k = 0; k < 3000; ++k) {
    std::string t;
    for (size_t len = rng() % 70; len > 0; --len)
      t.push_back(rng() % 8 == 0 ? static_cast<char>(pool[rng() % sizeof pool]) : 'a' + static_cast<char>(rng() % 26));
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    std::string got;
    AppendWireString(got, t);
    ASSERT_EQ(got, LibraryWire(Json(t))) << ::testing::PrintToString(t);
  }
}

// A text read a block at a time is written as the whole of it cleaned
// once, wherever the blocks end: in a character, in a broken one, between
// the halves of an escape; and its size is known before it is written.
TEST(JsonWire, TextInPiecesIsWrittenAsTheWholeCleanedText) {
  std::vector<std::string> texts = {
      "",
      "plain text",
      "caf\xC3\xA9 \xE6\xBC\xA2\xE5\xAD\x97 \xF0\x9F\x98\x80",
      "\xE2\x80\xA8line\xE2\x80\xA9",
      "\x80\x80\x80\xBF",
      "a\xE6\xBC",
      "\xF0\x9F\x98\x80\xF0\x9F\x98",
      "x\xC3\xA9\xFF\xFEy\xED\xA0\x80z",
      "<a href=\"&\">\n\t\x01</a>",
  };
  std::mt19937 rng(58);
  const unsigned char pool[] = {'a', '<', '\n', '"', 0x01, 0x80, 0xA8, 0xBF, 0xC3, 0xE2, 0xED, 0xF0, 0xF4, 0xFF};
  for (int k = 0; k < 400; ++k) {
    std::string t;
    for (size_t len = rng() % 40; len > 0; --len) t.push_back(static_cast<char>(pool[rng() % sizeof pool]));
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    SCOPED_TRACE(::testing::PrintToString(t));
    std::string want;
    AppendWireChars(want, ToValidUTF8(t));
    std::string raw;
    AppendWireChars(raw, t);
    EXPECT_EQ(WireCharsSize(t), raw.size());
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{64}}) {
      SCOPED_TRACE(piece);
      std::string got = "[";
      WireTextWriter writer(&got);
      WireTextWriter counter(nullptr);
      for (size_t at = 0; at < t.size(); at += piece) {
        writer.Add(std::string_view(t).substr(at, piece));
        counter.Add(std::string_view(t).substr(at, piece));
      }
      writer.End();
      counter.End();
      EXPECT_EQ(got, "[" + want);
      EXPECT_EQ(writer.Bytes(), want.size());
      EXPECT_EQ(counter.Bytes(), want.size());
    }
  }
}

TEST(JsonWire, TreesMatchTheLibraryWriterByteForByte) {
  Json j = Json::object();
  j["z<"] = Json::array({1, -2, uint64_t{18446744073709551615u}, int64_t{-9223372036854775807 - 1}, 0.1, 1e300, -0.0,
                         true, false, nullptr});
  j["a\xE2\x80\xA8"] = Json::object({{"k", "v\xFF"}, {"e", Json::array()}, {"o", Json::object()}});
  j["n"] = 3.0;
  EXPECT_EQ(ToWire(j), LibraryWire(j));
}

TEST(JsonWire, SharedRecordsAreWrittenAsTheRecordsOrNull) {
  std::vector<std::shared_ptr<const Inner>> shared = {std::make_shared<const Inner>(Inner{"a<", 2}), nullptr};
  std::vector<std::optional<Inner>> plain = {Inner{"a<", 2}, std::nullopt};
  EXPECT_EQ(Marshal(shared), Marshal(plain));
  EXPECT_EQ(Marshal(shared), ToWire(Encode(shared)));
}

TEST(JsonDecode, KeysMatchExactlyThenIgnoringCase) {
  auto r = Unmarshal<Outer>(R"({"ID":"upper","note":"n","NOTE":"later wins","Flag":true,"unknown":1})");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->id, "upper");
  EXPECT_EQ(r->note, "later wins");
  EXPECT_TRUE(r->flag);
}

struct CaseRec {
  std::string lower;
  std::string upper;
};
constexpr auto JsonFields(const CaseRec*) {
  return std::make_tuple(Field("name", &CaseRec::lower), Field("Name", &CaseRec::upper));
}

TEST(JsonDecode, ExactMatchBeatsFold) {
  auto r = Unmarshal<CaseRec>(R"({"Name":"U","name":"L","NAME":"F"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->upper, "U");
  EXPECT_EQ(r->lower, "F") << "NAME folds to the first field, after the exact name";
}

TEST(JsonDecode, NullIsAbsentAndTypesAreChecked) {
  auto r = Unmarshal<Outer>(R"({"id":null,"tags":null,"child":null,"must":{"name":"m"},"at":"2026-01-02T10:20:30Z"})");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->id, "");
  EXPECT_FALSE(r->child.has_value());
  ASSERT_TRUE(r->must.has_value());
  EXPECT_EQ(r->must->name, "m");
  EXPECT_EQ(r->at.Format(), "2026-01-02T10:20:30Z");

  struct Bad {
    const char* body;
    const char* fragment;
  } bad[] = {
      {R"({"id":5})", "cannot unmarshal number into Go struct field .id of type string"},
      {R"({"flag":"yes"})", "cannot unmarshal string"},
      {R"({"must":{"count":1.5}})", "of type integer"},
      {R"({"must":{"count":"1"}})", "of type integer"},
      {R"({"tags":"a"})", "of type array"},
      {R"({"tags":[1]})", "of type string"},
      {R"({"at":"yesterday"})", "parsing time"},
      {R"([1,2])", "into Go value"},
      {R"("text")", "into Go value"},
      {"", "EOF"},
      {"{", "invalid JSON"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.body);
    auto res = Unmarshal<Outer>(b.body);
    ASSERT_FALSE(res.has_value());
    EXPECT_NE(res.error().Text().find(b.fragment), std::string::npos) << res.error().Text();
  }
}

TEST(JsonDecode, FirstValueOnlyAndUnknownFieldRefusal) {
  auto r = Unmarshal<Inner>(R"({"name":"first"} {"name":"second"} trailing garbage)");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->name, "first");

  DecodeOptions strict{.disallowUnknownFields = true};
  auto s = Unmarshal<Inner>(R"({"name":"x","extra":true})", strict);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), R"(json: unknown field "extra")");
  EXPECT_TRUE(Unmarshal<Inner>(R"({"NAME":"x"})", strict).has_value()) << "a folded key is known";
}

TEST(JsonDecode, InvalidUtf8InBodyBecomesReplacement) {
  auto r = Unmarshal<Inner>("{\"name\":\"a\xff\"}");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->name, "a\xEF\xBF\xBD");
}

struct Texts {
  std::string path;
  std::string oldText;
  std::string newText;
  int64_t count = 0;
};
constexpr auto JsonFields(const Texts*) {
  using T = Texts;
  return std::make_tuple(Field("path", &T::path), Field("oldText", &T::oldText), Field("newText", &T::newText),
                         OmitEmpty("count", &T::count));
}

// viaTree is Unmarshal the long way: the first value read into a tree and
// the tree taken apart.
Result<Texts> viaTree(std::string_view body) {
  Json j = TRY(ParseFirst(body));
  Texts out{};
  TRY(Decode(std::move(j), out));
  return out;
}

// A body of strings alone is read without a tree; whatever it holds, the
// record or the error must be the tree's.
TEST(JsonDecode, BodyOfStringsReadsAsTheTreeDoes) {
  const std::string bodies[] = {
      R"({"path":"p","oldText":"a\nb\n","newText":"a\nc\n"})",
      " \t\r\n{ \"oldText\" : \"x\" , \"newText\":\"y\" }\n",
      R"({})",
      R"({ })",
      R"({"path":"first","path":"later wins"})",
      R"({"oldText":"\"\\\/\b\f\n\r\t","newText":"\\"})",
      R"({"oldText":"\\\"","newText":"\\\\"})",
      R"({"oldText":"\u00e9\u20AC\ud83d\ude00\u0000"})",
      "{\"oldText\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\"}",
      R"({"oldText":"a"} trailing {"oldText":"b"})",
      R"({"oldText":"a","OLDTEXT":"folded"})",
      R"({"oldText":"a","unknown":"u"})",
      R"({"oldText":"a","count":3})",
      R"({"oldText":null})",
      R"({"oldText":5})",
      R"({"oldText":"\ud83d"})",
      R"({"oldText":"\ude00"})",
      R"({"oldText":"\ud83d\u0041"})",
      R"({"oldText":"\u12"})",
      R"({"oldText":"\x"})",
      "{\"oldText\":\"raw\ncontrol\"}",
      "{\"oldText\":\"a\xff\"}",
      R"({"oldText":"unterminated)",
      R"({"oldText":"a\")",
      R"({"oldText":"a",})",
      R"({"oldText":"a")",
      R"({"oldText" "a"})",
      R"({,})",
      R"([])",
      "",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    auto fast = Unmarshal<Texts>(body);
    auto tree = viaTree(body);
    ASSERT_EQ(fast.has_value(), tree.has_value()) << (fast ? tree.error().Text() : fast.error().Text());
    if (!fast) {
      EXPECT_EQ(fast.error().Text(), tree.error().Text());
      continue;
    }
    EXPECT_EQ(fast->path, tree->path);
    EXPECT_EQ(fast->oldText, tree->oldText);
    EXPECT_EQ(fast->newText, tree->newText);
    EXPECT_EQ(fast->count, tree->count);
  }

  // Texts of every byte, as the library writes them, read back whole.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::string text(rng() % 300, '\0');
    for (char& c : text) c = static_cast<char>(rng() % 128);
    Json body = {{"oldText", text}, {"newText", text + "\\\""}};
    auto fast = Unmarshal<Texts>(body.dump());
    ASSERT_TRUE(fast.has_value());
    EXPECT_EQ(fast->oldText, text);
    EXPECT_EQ(fast->newText, text + "\\\"");
  }
}

// The builder must read every text as nlohmann's own reader does: same
// values, same member order, a later duplicate in the first one's place.
TEST(JsonParse, BuildsWhatTheLibraryReaderBuilds) {
  const char* texts[] = {
      R"({"b":1,"a":[true,null,{"x":"y"}],"c":{"d":{"e":[]}},"f":1.5,"g":-3,"h":18446744073709551615})",
      R"({"k":1,"j":2,"k":3})",
      R"([{"a":{"a":{"a":1}}},[],{}])",
      R"("just a string")",
      "{}",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto got = Parse(text);
    ASSERT_TRUE(got) << got.error().Text();
    Json want = Json::parse(text);
    EXPECT_EQ(got->dump(), want.dump());
    EXPECT_EQ(*got, want);
  }
  auto dup = Parse(R"({"k":1,"j":2,"k":3})");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->dump(), R"({"k":3,"j":2})");
  auto bad = Parse("{\"a\":");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("parse error"), std::string::npos) << bad.error().Text();
  EXPECT_FALSE(Parse("1 2"));
}

// An object of many unknown members once cost the square of its size
// (17 s of CPU for 160,000). Linear, the whole decode takes tens of
// milliseconds; the bound is two orders of magnitude above that and far
// below the quadratic cost, counted in CPU time so a loaded machine cannot
// fail it. The thread checker makes every memory access several times
// dearer, linear and quadratic alike, so its build scales the bound.
TEST(JsonDecode, ManyUnknownMembersCostLinearTime) {
#if defined(__SANITIZE_THREAD__)
  constexpr double kSlowdown = 5;
#else
  constexpr double kSlowdown = 1;
#endif
  std::string text = "{";
  for (int i = 0; i < 160'000; i++) text += fmt::format("\"m{}\":{},", i, i);
  text += "\"name\":\"last\"}";
  std::clock_t start = std::clock();
  auto decoded = Unmarshal<Inner>(text);
  double cpuSeconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  ASSERT_TRUE(decoded) << decoded.error().Text();
  EXPECT_EQ(decoded->name, "last");
  EXPECT_LT(cpuSeconds, 3.0 * kSlowdown);
}

// nested opens `depth` levels, alternating arrays and objects, around 1.
std::string nested(size_t depth) {
  std::string open, close;
  for (size_t i = 0; i < depth; i++) {
    open += i % 2 == 0 ? "[" : "{\"k\":";
    close += i % 2 == 0 ? "]" : "}";
  }
  std::reverse(close.begin(), close.end());
  return open + "1" + close;
}

// Bodies may nest 512 arrays and objects deep, no deeper.
constexpr size_t kDepth = 512;

TEST(JsonParse, BodiesNestedPastTheLimitAreRefused) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {nested(kDepth), true},
      {nested(kDepth + 1), false},
      // Refused at the level too deep, before the rest is even looked at.
      {std::string(4 << 20, '['), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size());
    auto first = ParseFirst(c.text);
    EXPECT_EQ(first.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(first.error().Text(), "invalid JSON");
    }
  }
  // A record's body counts its own object as a level.
  EXPECT_TRUE(Unmarshal<Inner>("{\"x\":" + nested(kDepth - 1) + ",\"name\":\"n\"}").has_value());
  EXPECT_FALSE(Unmarshal<Inner>("{\"x\":" + nested(kDepth) + ",\"name\":\"n\"}").has_value());
  // A whole document holds to the same limit.
  auto deep = Parse(nested(kDepth * 4));
  ASSERT_FALSE(deep.has_value());
  EXPECT_TRUE(Is(deep.error(), ErrTooDeep)) << deep.error().Text();
}

// arrays and objects open `depth` levels of one kind around 1; siblings
// follows the outermost value's first member or element.
std::string uniform(size_t depth, bool objects, std::string_view siblings = "") {
  std::string open, close;
  for (size_t i = 0; i < depth; i++) {
    open += objects ? "{\"a\":" : "[";
    close += objects ? "}" : "]";
  }
  std::string text = open + "1" + close;
  if (!siblings.empty()) text.insert(text.size() - 1, siblings);
  return text;
}

// One limit for every reader: a value nested 512 deep is read, one level
// more is refused, and so is one 100,000 deep however it is shaped; a
// deep member with members after it once ended the process, copied
// recursively each time its object's members grew.
TEST(JsonParse, EveryReaderHoldsToOneDepthLimit) {
  ASSERT_EQ(kMaxDepth, kDepth);
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"arrays 511", uniform(kDepth - 1, false), true},
      {"arrays 512", uniform(kDepth, false), true},
      {"arrays 513", uniform(kDepth + 1, false), false},
      {"objects 511", uniform(kDepth - 1, true), true},
      {"objects 512", uniform(kDepth, true), true},
      {"objects 513", uniform(kDepth + 1, true), false},
      {"mixed 512", nested(kDepth), true},
      {"mixed 513", nested(kDepth + 1), false},
      {"objects 512 with siblings", uniform(kDepth, true, ",\"b\":1,\"c\":2"), true},
      {"arrays 100,000", uniform(100'000, false), false},
      {"objects 100,000", uniform(100'000, true), false},
      {"mixed 100,000", nested(100'000), false},
      {"arrays 100,000 unclosed", std::string(100'000, '['), false},
      {"a deep member, then siblings",
       "{\"a\":" + std::string(100'000, '[') + std::string(100'000, ']') + ",\"b\":1,\"c\":2}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = Parse(c.text);
    auto first = ParseFirst(c.text);
    ASSERT_EQ(whole.has_value(), c.ok);
    ASSERT_EQ(first.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*whole, Json::parse(c.text));
      EXPECT_EQ(*first, *whole);
      EXPECT_EQ(Parse(ToWire(*whole)).value_or(Json()), *whole) << "the written value reads back";
      continue;
    }
    EXPECT_TRUE(Is(whole.error(), ErrTooDeep)) << whole.error().Text();
    EXPECT_EQ(whole.error().Text(), "JSON nested deeper than 512 levels");
    EXPECT_TRUE(Is(first.error(), ErrTooDeep)) << first.error().Text();
    EXPECT_EQ(first.error().Text(), "invalid JSON");
  }
}

// A member is moved into its object, never copied, however many members
// follow it: each copy of a deep member would copy all it holds.
TEST(JsonParse, MembersAreMovedIntoTheirObject) {
  Json root;
  DomBuilder b(root);
  std::string big(1 << 16, 'x');
  const char* bytes = big.data();
  std::string key = "deep";
  ASSERT_TRUE(b.start_object(0) && b.key(key));
  for (size_t i = 1; i < kDepth; i++) ASSERT_TRUE(b.start_array(0));
  ASSERT_TRUE(b.string(big));
  for (size_t i = 1; i < kDepth; i++) ASSERT_TRUE(b.end_array());
  for (int i = 0; i < 100; i++) {
    std::string k = fmt::format("m{}", i);
    ASSERT_TRUE(b.key(k) && b.number_integer(i));
  }
  ASSERT_TRUE(b.end_object());
  ASSERT_EQ(root.size(), 101u);
  const Json* at = &root["deep"];
  for (size_t i = 1; i < kDepth; i++) at = &(*at)[0];
  EXPECT_EQ(at->get_ref<const std::string&>().data(), bytes);
  // One level more is refused as it opens.
  Json other;
  DomBuilder d(other);
  for (size_t i = 0; i < kDepth; i++) ASSERT_TRUE(d.start_array(0));
  EXPECT_FALSE(d.start_array(0));
  EXPECT_TRUE(d.is_errored() && d.too_deep());
}

// A tree given up to Decode hands its strings to the record: a large
// body's text is then held once, not once in the tree and again in the
// record. What is decoded is what decoding a kept tree gives.
TEST(JsonDecode, TakenTreeMovesItsStringsIntoTheRecord) {
  const std::string body = R"({"id":")" + std::string(1 << 16, 'i') + R"(","tags":[")" + std::string(1 << 16, 't') +
                           R"("],"env":{"K":")" + std::string(1 << 16, 'e') + R"("},"child":{"name":")" +
                           std::string(1 << 16, 'n') + R"("},"raw":{"x":[1,"y"]},"byValue":{"count":3}})";
  Json tree = *Parse(body);
  Outer kept;
  ASSERT_TRUE(Decode(tree, kept));
  const char* id = tree["id"].get_ref<const std::string&>().data();
  const char* tag = tree["tags"][0].get_ref<const std::string&>().data();
  const char* env = tree["env"]["K"].get_ref<const std::string&>().data();
  const char* name = tree["child"]["name"].get_ref<const std::string&>().data();
  Outer taken;
  ASSERT_TRUE(Decode(std::move(tree), taken));
  EXPECT_EQ(taken.id.data(), id);
  ASSERT_EQ(taken.tags.size(), 1u);
  EXPECT_EQ(taken.tags[0].data(), tag);
  EXPECT_EQ(taken.env["K"].data(), env);
  ASSERT_TRUE(taken.child);
  EXPECT_EQ(taken.child->name.data(), name);
  EXPECT_EQ(Marshal(taken), Marshal(kept));
  // Unmarshal takes its own tree apart too, with the same result.
  auto read = Unmarshal<Outer>(body);
  ASSERT_TRUE(read);
  EXPECT_EQ(Marshal(*read), Marshal(kept));
}

// ParseFirst tells a text that ended inside its value from one that is
// wrong: a reader of a cut body needs to know which.
TEST(JsonParse, FirstValueTellsAnEndedTextFromABadOne) {
  struct Case {
    const char* text;
    bool ended;
    const char* want;
  } cases[] = {
      {"", true, "EOF"},
      {"  \n", true, "EOF"},
      {"{\"a\":", true, "invalid JSON"},
      {"[1,2", true, "invalid JSON"},
      {"\"abc", true, "invalid JSON"},
      {"{\"a\" 1}", false, "invalid JSON"},
      {"[1,]", false, "invalid JSON"},
      {"nul!", false, "invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseFirst(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_EQ(Is(got.error(), ErrUnexpectedEnd), c.ended);
  }
}

}  // namespace
}  // namespace core::json
