#include "pkg/planner/line_diff.h"

#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/core/gotext.h"
#include "pkg/core/json.h"
#include "pkg/planner/testing/source_texts.h"

namespace planner {
namespace {

// ---- The plain reference: a complete table of integers, walked and sliced
// line by line, as the diff is defined. The engine must agree byte for byte.

std::vector<DiffLine> refLineDiff(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                                  int64_t oldNo, int64_t newNo) {
  std::vector<DiffLine> out;
  size_t n = a.size(), m = b.size();
  std::vector<std::vector<int>> L(n + 1, std::vector<int>(m + 1, 0));
  for (size_t i = n; i-- > 0;)
    for (size_t j = m; j-- > 0;) L[i][j] = a[i] == b[j] ? L[i + 1][j + 1] + 1 : std::max(L[i + 1][j], L[i][j + 1]);
  size_t i = 0, j = 0;
  while (i < n && j < m) {
    if (a[i] == b[j]) {
      out.push_back({std::string(a[i]), oldNo++, newNo++, "equal"});
      ++i, ++j;
    } else if (L[i][j + 1] > L[i + 1][j]) {
      out.push_back({std::string(b[j]), oldNo, newNo++, "insert"});
      ++j;
    } else {
      out.push_back({std::string(a[i]), oldNo++, newNo, "delete"});
      ++i;
    }
  }
  for (; i < n; ++i) out.push_back({std::string(a[i]), oldNo++, newNo, "delete"});
  for (; j < m; ++j) out.push_back({std::string(b[j]), oldNo, newNo++, "insert"});
  return out;
}

std::vector<DiffHunk> refSlice(const std::vector<DiffLine>& lines, size_t c) {
  std::vector<std::pair<size_t, size_t>> spans;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].tag == "equal") continue;
    size_t s = i >= c ? i - c : 0, e = std::min(lines.size(), i + c + 1);
    if (!spans.empty() && spans.back().second >= s) {
      spans.back().second = std::max(spans.back().second, e);
    } else {
      spans.emplace_back(s, e);
    }
  }
  auto blankEqual = [&](size_t k) { return lines[k].tag == "equal" && core::TrimSpace(lines[k].text).empty(); };
  std::vector<DiffHunk> hunks;
  for (auto [s, e] : spans) {
    while (s < e && blankEqual(s)) ++s;
    while (e > s && blankEqual(e - 1)) --e;
    if (s == e) continue;
    DiffHunk h;
    h.lines.assign(lines.begin() + static_cast<long>(s), lines.begin() + static_cast<long>(e));
    for (const DiffLine& l : h.lines) {
      if (l.tag != "insert") ++h.oldCount;
      if (l.tag != "delete") ++h.newCount;
    }
    h.oldStart = h.lines[0].oldLine - (h.oldCount == 0 ? 1 : 0);
    h.newStart = h.lines[0].newLine - (h.newCount == 0 ? 1 : 0);
    hunks.push_back(h);
  }
  return hunks;
}

std::vector<DiffHunk> refDiffTexts(std::string_view a, std::string_view b) {
  if (a == b) return {};
  return refSlice(refLineDiff(SplitLines(a), SplitLines(b), 1, 1), 3);
}

template <class T>
std::string wire(const T& v) {
  return core::json::Marshal(v);
}

std::string unified(std::string_view a, std::string_view b, std::string_view path = "x") {
  return FormatUnifiedDiff(path, false, false, DiffTexts(a, b));
}

// ---- Vectors.

TEST(SplitLines, KeepsLineBreaksAndALastPieceWithoutOne) {
  struct Case {
    std::string text;
    std::vector<std::string_view> want;
  } cases[] = {
      {"", {}}, {"a\n", {"a\n"}}, {"a\nb", {"a\n", "b"}}, {"\n\n", {"\n", "\n"}}, {"a\r\nb\n", {"a\r\n", "b\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(core::Quote(c.text));
    EXPECT_EQ(SplitLines(c.text), c.want);
  }
}

TEST(DiffTexts, ExampleDeletesBeforeInsertingOnATie) {
  EXPECT_EQ(unified("a\nb\nc\n", "a\nB\nc\n"),
            "--- a/x\n"
            "+++ b/x\n"
            "@@ -1,3 +1,3 @@\n"
            " a\n"
            "-b\n"
            "+B\n"
            " c\n");
  std::vector<DiffHunk> h = DiffTexts("a\nb\nc\n", "a\nB\nc\n");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(wire(h[0].lines), R"([{"text":"a\n","oldLine":1,"newLine":1,"tag":"equal"},)"
                              R"({"text":"b\n","oldLine":2,"newLine":2,"tag":"delete"},)"
                              R"({"text":"B\n","oldLine":3,"newLine":2,"tag":"insert"},)"
                              R"({"text":"c\n","oldLine":3,"newLine":3,"tag":"equal"}])");
}

TEST(DiffTexts, EdgeCases) {
  struct Case {
    const char* name;
    std::string oldText, newText;
    bool isNew, isDeleted;
    std::string want;
  } cases[] = {
      {"equal texts", "same\n", "same\n", false, false, ""},
      {"written from nothing", "", "a\nb", true, false, "--- /dev/null\n+++ b/x\n@@ -0,0 +1,2 @@\n+a\n+b\n"},
      {"emptied", "a\nb\n", "", false, true, "--- a/x\n+++ /dev/null\n@@ -1,2 +0,0 @@\n-a\n-b\n"},
      {"final line break added", "x", "x\n", false, false, "--- a/x\n+++ b/x\n@@ -1,1 +1,1 @@\n-x\n+x\n"},
      {"leading blank context trimmed", "\nx\n", "\ny\n", false, false, "--- a/x\n+++ b/x\n@@ -2,1 +2,1 @@\n-x\n+y\n"},
      {"white space of any kind is blank", " \t\n\xc2\xa0\n\xe3\x80\x80\nx\n", " \t\n\xc2\xa0\n\xe3\x80\x80\ny\n",
       false, false, "--- a/x\n+++ b/x\n@@ -4,1 +4,1 @@\n-x\n+y\n"},
      {"blank context inside a hunk stays", "a\n\nb\n", "A\n\nB\n", false, false,
       "--- a/x\n+++ b/x\n@@ -1,3 +1,3 @@\n-a\n+A\n \n-b\n+B\n"},
      {"insert among blank lines only", "x1\nx2\nx3\nx4\n\n\n\n\n\n\n", "x1\nx2\nx3\nx4\n\n\n\nNEW\n\n\n\n", false,
       false, "--- a/x\n+++ b/x\n@@ -7,0 +8,1 @@\n+NEW\n"},
      {"six equal lines share a hunk", "X\n1\n2\n3\n4\n5\n6\nY\n", "x\n1\n2\n3\n4\n5\n6\ny\n", false, false,
       "--- a/x\n+++ b/x\n@@ -1,8 +1,8 @@\n-X\n+x\n 1\n 2\n 3\n 4\n 5\n 6\n-Y\n+y\n"},
      {"seven equal lines make two hunks", "X\n1\n2\n3\n4\n5\n6\n7\nY\n", "x\n1\n2\n3\n4\n5\n6\n7\ny\n", false, false,
       "--- a/x\n+++ b/x\n@@ -1,4 +1,4 @@\n-X\n+x\n 1\n 2\n 3\n@@ -6,4 +6,4 @@\n 5\n 6\n 7\n-Y\n+y\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DiffHunk> hunks = DiffTexts(c.oldText, c.newText);
    EXPECT_EQ(FormatUnifiedDiff("x", c.isNew, c.isDeleted, hunks), c.want);
    EXPECT_EQ(wire(hunks), wire(refDiffTexts(c.oldText, c.newText)));
  }
}

TEST(FormatUnifiedDiff, WritesUnknownTagsAsContextAndEmptyTextsAsMarkerOnly) {
  std::vector<DiffHunk> hunks{{1, 1, 1, 1, {{"", 1, 1, "insert"}, {"q\n", 1, 1, "odd"}}}};
  EXPECT_EQ(FormatUnifiedDiff("p", false, false, hunks), "--- a/p\n+++ b/p\n@@ -1,1 +1,1 @@\n+\n q\n");
  EXPECT_EQ(FormatUnifiedDiff("p", true, true, HunkList{}), "");
}

TEST(DiffRecords, JsonKeysInOrderWithOmissions) {
  struct Case {
    const char* name;
    std::string got, want;
  } cases[] = {
      {"no hunks are null", wire(FileDiff{"x", false, false, AsHunkList(DiffTexts("a\n", "a\n"))}),
       R"({"path":"x","hunks":null})"},
      {"flags when set", wire(FileDiff{"x", true, true, std::vector<DiffHunk>{}}),
       R"({"path":"x","isNew":true,"isDeleted":true,"hunks":[]})"},
      {"hunk", wire(DiffHunk{0, 0, 1, 1, {{"a\n", 1, 1, "insert"}}}),
       R"({"oldStart":0,"oldCount":0,"newStart":1,"newCount":1,)"
       R"("lines":[{"text":"a\n","oldLine":1,"newLine":1,"tag":"insert"}]})"},
      {"edit without optional texts", wire(SearchReplaceEditDetail{"a", "b", 1, 2, "", "", ""}),
       R"({"oldString":"a","newString":"b","oldLine":1,"newLine":2})"},
      {"edit with every text", wire(SearchReplaceEditDetail{"a", "b", 1, 2, "c", "d", "e"}),
       R"({"oldString":"a","newString":"b","oldLine":1,"newLine":2,"contextBefore":"c","contextAfter":"d","linePrefix":"e"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  auto edit = core::json::Unmarshal<SearchReplaceEditDetail>(
      R"({"oldString":"x","NEWSTRING":"y","oldLine":3,"linePrefix":"  "})");
  ASSERT_TRUE(edit.has_value()) << edit.error().Text();
  EXPECT_EQ(edit->newString, "y");
  EXPECT_EQ(edit->oldLine, 3);
  EXPECT_EQ(edit->linePrefix, "  ");
}

// ---- Search-and-replace edits.

TEST(BuildDiffHunks, Vectors) {
  struct Case {
    const char* name;
    std::vector<SearchReplaceEditDetail> edits;
    std::string want;  // unified text of path e
  } cases[] = {
      {"context before line 0 is numbered 1",
       {{"old\n", "new\n", 0, 0, "c1\nc2\n", "", ""}},
       "--- a/e\n+++ b/e\n@@ -1,3 +1,3 @@\n c1\n c2\n-old\n+new\n"},
      {"prefix on the first line of each side only",
       {{"f\nbar", "f\nbaz", 5, 5, "", "", "    "}},
       "--- a/e\n+++ b/e\n@@ -5,2 +5,2 @@\n     f\n-bar\n+baz\n"},
      {"prefix on first deleted and first inserted",
       {{"a\nb\n", "c\n", 2, 2, "", "", ">>"}},
       "--- a/e\n+++ b/e\n@@ -2,2 +2,1 @@\n->>a\n-b\n+>>c\n"},
      {"an equal line counts as seen on both sides",
       {{"x\nf\n", "f\ny\n", 1, 1, "", "", ">"}},
       "--- a/e\n+++ b/e\n@@ -1,2 +1,2 @@\n->x\n f\n+y\n"},
      {"empty edit with context shows one inserted empty line",
       {{"", "", 4, 4, "before\n", "", ""}},
       "--- a/e\n+++ b/e\n@@ -3,1 +3,2 @@\n before\n+\n"},
      {"empty edit without context gives nothing", {{"", "", 4, 4, "", "", ""}}, ""},
      {"context after follows the edit's counters",
       {{"x\n", "y\nz\n", 10, 10, "", "after1\nafter2\n", ""}},
       "--- a/e\n+++ b/e\n@@ -10,3 +10,4 @@\n-x\n+y\n+z\n after1\n after2\n"},
      {"edits are neither merged nor sorted",
       {{"b\n", "B\n", 9, 9, "", "", ""}, {"a\n", "A\n", 2, 2, "", "", ""}},
       "--- a/e\n+++ b/e\n@@ -9,1 +9,1 @@\n-b\n+B\n@@ -2,1 +2,1 @@\n-a\n+A\n"},
      {"long equal runs split one edit",
       {{"X\n1\n2\n3\n4\n5\n6\n7\nY\n", "x\n1\n2\n3\n4\n5\n6\n7\ny\n", 1, 1, "", "", ""}},
       "--- a/e\n+++ b/e\n@@ -1,4 +1,4 @@\n-X\n+x\n 1\n 2\n 3\n@@ -6,4 +6,4 @@\n 5\n 6\n 7\n-Y\n+y\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatUnifiedDiff("e", false, false, BuildDiffHunks(c.edits, {}).value()), c.want);
  }
}

TEST(BuildDiffHunks, NumbersOfContextAndPrefixedLines) {
  std::vector<DiffHunk> h = BuildDiffHunks({{"f\nbar", "f\nbaz", 0, 0, "c1\nc2\n", "", "    "}}, {}).value();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(wire(h[0]), R"({"oldStart":1,"oldCount":4,"newStart":1,"newCount":4,"lines":[)"
                        R"({"text":"c1\n","oldLine":1,"newLine":1,"tag":"equal"},)"
                        R"({"text":"c2\n","oldLine":1,"newLine":1,"tag":"equal"},)"
                        R"({"text":"    f\n","oldLine":1,"newLine":1,"tag":"equal"},)"
                        R"({"text":"bar","oldLine":2,"newLine":2,"tag":"delete"},)"
                        R"({"text":"baz","oldLine":3,"newLine":2,"tag":"insert"}]})");
}

TEST(BuildDiffHunks, LineNumbersAtTheEdgesAreRefusedOrRaisedNeverWrapped) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const SearchReplaceEditDetail none{"", "", 0, 0, "", "", ""};
  const SearchReplaceEditDetail one{"a\n", "b\n", 0, 0, "", "", ""};
  // Three old lines and four new ones between two lines before and one
  // after: four numbers past the start on the old side, five on the new.
  const SearchReplaceEditDetail many{"1\n2\n3\n", "1\nx\n3\ny\n", 0, 0, "c0\nc1\n", "t\n", ""};
  const std::string manyFromOne = "--- a/e\n+++ b/e\n@@ -1,6 +1,7 @@\n c0\n c1\n 1\n-2\n+x\n 3\n+y\n t\n";
  struct Case {
    const char* name;
    SearchReplaceEditDetail edit;
    int64_t line;                     // oldLine and newLine
    std::optional<std::string> want;  // unified text of path e; none: refused
  } cases[] = {
      {"no lines at INT64_MAX", none, kMax, ""},
      {"no lines at INT64_MIN", none, kMin, ""},
      {"one line at INT64_MAX", one, kMax, std::nullopt},
      {"one line at INT64_MAX - 1", one, kMax - 1,
       "--- a/e\n+++ b/e\n@@ -9223372036854775806,1 +9223372036854775806,1 @@\n-a\n+b\n"},
      {"one line at INT64_MIN", one, kMin, "--- a/e\n+++ b/e\n@@ -1,1 +1,1 @@\n-a\n+b\n"},
      {"one line at -1", one, -1, "--- a/e\n+++ b/e\n@@ -1,1 +1,1 @@\n-a\n+b\n"},
      {"one line at 0", one, 0, "--- a/e\n+++ b/e\n@@ -1,1 +1,1 @@\n-a\n+b\n"},
      {"many lines at INT64_MAX", many, kMax, std::nullopt},
      {"many lines at INT64_MAX - 1", many, kMax - 1, std::nullopt},
      {"many lines one short of room on the new side", many, kMax - 4, std::nullopt},
      {"many lines with just room: the line after the edit is INT64_MAX", many, kMax - 5,
       "--- a/e\n+++ b/e\n@@ -9223372036854775800,6 +9223372036854775800,7 @@\n c0\n c1\n 1\n-2\n+x\n 3\n+y\n t\n"},
      {"many lines at INT64_MIN", many, kMin, manyFromOne},
      {"many lines at -1", many, -1, manyFromOne},
      {"many lines at 0", many, 0, manyFromOne},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchReplaceEditDetail e = c.edit;
    e.oldLine = e.newLine = c.line;
    auto got = BuildDiffHunks({e}, {});
    if (!c.want) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(core::Is(got.error(), ErrLineNumberTooLarge)) << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(FormatUnifiedDiff("e", false, false, *got), *c.want);
    for (const DiffHunk& h : *got) {
      for (const DiffLine& l : h.lines) {
        EXPECT_GE(l.oldLine, 1);
        EXPECT_GE(l.newLine, 1);
      }
    }
  }
  // One edit that does not fit refuses the whole list.
  auto mixed = BuildDiffHunks({one, SearchReplaceEditDetail{"a\n", "b\n", kMax, 1, "", "", ""}}, {});
  ASSERT_FALSE(mixed);
  EXPECT_TRUE(core::Is(mixed.error(), ErrLineNumberTooLarge));
}

// ---- The engine against the reference.

std::string randomText(std::mt19937_64& rng, size_t maxLines, const std::vector<std::string>& alphabet) {
  std::uniform_int_distribution<size_t> count(0, maxLines), pick(0, alphabet.size() - 1);
  std::string s;
  size_t n = count(rng);
  for (size_t k = 0; k < n; ++k) s += alphabet[pick(rng)];
  if (!s.empty() && rng() % 4 == 0) s.pop_back();  // drop the final line break now and then
  return s;
}

// mutate derives a new text from old: lines deleted, inserted, replaced.
std::string mutate(std::mt19937_64& rng, std::string_view old, const std::vector<std::string>& alphabet, int rate) {
  std::string out;
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  for (std::string_view line : SplitLines(old)) {
    int r = static_cast<int>(rng() % 100);
    if (r < rate) continue;
    if (r < 2 * rate) out += alphabet[pick(rng)];
    if (r < 3 * rate) {
      out += alphabet[pick(rng)];
      continue;
    }
    out += line;
  }
  if (rng() % 3 == 0) out += alphabet[pick(rng)];
  return out;
}

void expectSameAsReference(std::string_view a, std::string_view b) {
  std::vector<DiffLine> want = refLineDiff(SplitLines(a), SplitLines(b), 1, 1);
  std::string wantLines = wire(want);
  // Budgets: the default (whole bit table), then ones that force the
  // checkpointed rows with one, two and many levels.
  for (size_t budget : {size_t{192} << 20, size_t{0}, size_t{8 * 3}, size_t{8 * 12}, size_t{8 * 40}}) {
    std::vector<DiffLine> got = LineDiffForTest(a, b, budget);
    ASSERT_EQ(wire(got), wantLines) << "budget " << budget << "\nold " << core::Quote(a) << "\nnew " << core::Quote(b);
  }
  // The band from the narrowest on (every widening step) and the whole
  // table, each with its rows kept whole and checkpointed.
  for (DiffBandForTest band : {DiffBandForTest::kNarrowestFirst, DiffBandForTest::kWholeTable}) {
    for (size_t budget : {size_t{192} << 20, size_t{8 * 12}}) {
      std::vector<DiffLine> got = LineDiffForTest(a, b, budget, band);
      ASSERT_EQ(wire(got), wantLines) << "band " << static_cast<int>(band) << " budget " << budget << "\nold "
                                      << core::Quote(a) << "\nnew " << core::Quote(b);
    }
  }
  std::vector<DiffHunk> hunks = DiffTexts(a, b);
  std::vector<DiffHunk> ref = refDiffTexts(a, b);
  ASSERT_EQ(wire(hunks), wire(ref)) << "old " << core::Quote(a) << "\nnew " << core::Quote(b);
  ASSERT_EQ(FormatUnifiedDiff("f", false, false, hunks), FormatUnifiedDiff("f", false, false, ref));
}

TEST(DiffEngine, AgreesWithTheReferenceOnRandomTexts) {
  std::mt19937_64 rng(20240611);
  // Few distinct lines make many equally long alignments, so ties decide;
  // blank ones exercise the trimming; "x" and "x\n" differ only in the
  // line break.
  const std::vector<std::vector<std::string>> alphabets = {
      {"a\n", "b\n"},
      {"a\n", "b\n", "c\n", "\n", " \n"},
      {"x\n", "y\n", "x", "\t\n", "z\n", "w\n", "v\n", "u\n"},
  };
  for (int round = 0; round < 1500; ++round) {
    const auto& alphabet = alphabets[static_cast<size_t>(round) % alphabets.size()];
    std::string a = randomText(rng, round % 10 == 0 ? 200 : 70, alphabet);
    std::string b = round % 2 == 0 ? randomText(rng, 70, alphabet) : mutate(rng, a, alphabet, 10);
    expectSameAsReference(a, b);
    if (HasFatalFailure()) return;
  }
}

TEST(DiffEngine, AgreesWithTheReferenceAcrossWordBoundaries) {
  std::mt19937_64 rng(7);
  std::vector<std::string> alphabet;
  for (int k = 0; k < 40; ++k) alphabet.push_back("line " + std::to_string(k) + "\n");
  alphabet.push_back("}\n");
  alphabet.push_back("}\n");
  alphabet.push_back("\n");
  for (size_t lines : {63, 64, 65, 127, 128, 129, 300}) {
    for (int rate : {1, 5, 30}) {
      std::string a;
      for (size_t k = 0; k < lines; ++k) a += alphabet[rng() % alphabet.size()];
      std::string b = mutate(rng, a, alphabet, rate);
      SCOPED_TRACE(::testing::Message() << lines << " lines, rate " << rate);
      expectSameAsReference(a, b);
      expectSameAsReference(b, a);
      if (HasFatalFailure()) return;
    }
  }
}

// moveBlock cuts a run of lines out of text and puts it back elsewhere: the
// alignment then strays far from the diagonal, and the band must widen.
std::string moveBlock(std::mt19937_64& rng, std::string_view text) {
  std::vector<std::string_view> lines = SplitLines(text);
  if (lines.size() < 4) return std::string(text);
  size_t from = rng() % lines.size();
  size_t count = 1 + rng() % std::min<size_t>(lines.size() - from, lines.size() / 3 + 1);
  std::vector<std::string_view> block(lines.begin() + static_cast<long>(from),
                                      lines.begin() + static_cast<long>(from + count));
  lines.erase(lines.begin() + static_cast<long>(from), lines.begin() + static_cast<long>(from + count));
  size_t to = rng() % (lines.size() + 1);
  lines.insert(lines.begin() + static_cast<long>(to), block.begin(), block.end());
  std::string out;
  for (std::string_view l : lines) {
    out += l;
    if (!l.ends_with('\n')) out += '\n';
  }
  return out;
}

// Texts of hundreds of lines with few changes: the band is then narrower
// than the table, and its edges, its widening and the ties along it decide.
TEST(DiffEngine, AgreesWithTheReferenceWhereTheBandIsNarrowerThanTheTable) {
  std::mt19937_64 rng(28);
  std::vector<std::string> many;
  for (int k = 0; k < 300; ++k) many.push_back("stmt " + std::to_string(k) + ";\n");
  many.push_back("}\n");
  many.push_back("\n");
  const std::vector<std::vector<std::string>> alphabets = {
      {"a\n", "b\n"},
      {"a\n", "b\n", "c\n", "\n", "}\n"},
      many,
  };
  for (int round = 0; round < 24; ++round) {
    const auto& alphabet = alphabets[static_cast<size_t>(round) % alphabets.size()];
    std::string a;
    size_t lines = 200 + rng() % 500;
    for (size_t k = 0; k < lines; ++k) a += alphabet[rng() % alphabet.size()];
    std::string b = mutate(rng, a, alphabet, 1 + static_cast<int>(rng() % 3));
    if (round % 4 == 3) b = moveBlock(rng, b);
    SCOPED_TRACE(::testing::Message() << "round " << round << ", " << lines << " lines");
    expectSameAsReference(a, b);
    expectSameAsReference(b, a);
    if (HasFatalFailure()) return;
  }
}

TEST(DiffEngine, LargeInputThroughTheCheckpointedRowsMatchesTheWholeTable) {
  // 3,000 lines a side with a tight budget goes through several levels of
  // checkpoints; the default budget holds the whole table.
  std::mt19937_64 rng(99);
  std::vector<std::string> alphabet;
  for (int k = 0; k < 500; ++k) alphabet.push_back("row " + std::to_string(k) + "\n");
  alphabet.push_back("\n");
  std::string a;
  for (int k = 0; k < 3000; ++k) a += alphabet[rng() % alphabet.size()];
  std::string b = mutate(rng, a, alphabet, 3);
  std::string whole = wire(LineDiffForTest(a, b, size_t{192} << 20));
  EXPECT_EQ(wire(LineDiffForTest(a, b, 47 * 8 * 20)), whole);
  EXPECT_EQ(wire(LineDiffForTest(a, b, 0)), whole);
  EXPECT_EQ(whole, wire(refLineDiff(SplitLines(a), SplitLines(b), 1, 1)));
}

// Thousands of lines whose alignment keeps near its diagonal, or strays
// from it for a stretch (a block of lines added near the top and another
// taken away near the end): the narrow bands tried first either prove
// themselves or give way to wider ones, and the lines come out as from the
// whole table.
TEST(DiffEngine, NarrowBandsAgreeWithTheWholeTableOnLongTexts) {
  std::mt19937_64 rng(4242);
  std::string a;
  for (int k = 0; k < 6000; ++k) {
    switch (rng() % 8) {
      case 0:
        a += "\n";
        break;
      case 1:
        a += "}\n";
        break;
      default:
        a += "stmt " + std::to_string(rng() % 3000) + ";\n";
    }
  }
  std::vector<std::string_view> lines = SplitLines(a);
  std::string replaced, strayed;
  for (size_t k = 0; k < lines.size(); ++k) {
    std::string line = rng() % 20 == 0 ? "changed " + std::to_string(rng()) + "\n" : std::string(lines[k]);
    replaced += line;
    if (k == 40) {
      for (int extra = 0; extra < 700; ++extra) strayed += "added " + std::to_string(extra) + "\n";
    }
    if (k < 5000 || k >= 5700) strayed += line;
  }
  for (const std::string& b : {replaced, strayed}) {
    std::string whole = wire(LineDiffForTest(a, b, size_t{192} << 20, DiffBandForTest::kWholeTable));
    EXPECT_EQ(wire(LineDiffForTest(a, b, size_t{192} << 20)), whole);
    EXPECT_EQ(wire(LineDiffForTest(b, a, size_t{192} << 20)),
              wire(LineDiffForTest(b, a, size_t{192} << 20, DiffBandForTest::kWholeTable)));
    EXPECT_EQ(wire(LineDiffForTest(a, b, size_t{192} << 20, DiffBandForTest::kNarrowestFirst)), whole);
  }
}

// ---- Past the cost bound: a coarser diff, still one that turns the old
// text into the new.

// applyHunks rebuilds the new text from the old one and hunks, as the
// studio does, checking every line the hunks say the old text holds.
std::string applyHunks(std::string_view old, const std::vector<DiffHunk>& hunks) {
  std::vector<std::string_view> lines = SplitLines(old);
  std::string out;
  size_t next = 0;  // index of the next old line not yet taken
  for (const DiffHunk& h : hunks) {
    auto from = static_cast<size_t>(h.oldCount == 0 ? h.oldStart : h.oldStart - 1);
    EXPECT_GE(from, next) << "hunks out of order";
    EXPECT_LE(from, lines.size());
    if (from < next || from > lines.size()) return out;
    for (; next < from; ++next) out += lines[next];
    for (const DiffLine& l : h.lines) {
      if (l.tag == "insert") {
        out += l.text;
        continue;
      }
      EXPECT_LT(next, lines.size());
      if (next >= lines.size()) return out;
      EXPECT_EQ(l.text, lines[next]) << "old line " << next + 1;
      if (l.tag == "equal") out += l.text;
      ++next;
    }
  }
  for (; next < lines.size(); ++next) out += lines[next];
  return out;
}

// expectEditScript checks that every line of an alignment is where it
// says: equal and deleted lines are the old lines in order, equal and
// inserted ones the new lines, and an equal line is the same on both sides.
void expectEditScript(std::string_view a, std::string_view b, const std::vector<DiffLine>& lines) {
  std::vector<std::string_view> old = SplitLines(a), now = SplitLines(b);
  size_t i = 0, j = 0;
  for (const DiffLine& l : lines) {
    if (l.tag != "insert") {
      ASSERT_LT(i, old.size());
      ASSERT_EQ(l.oldLine, static_cast<int64_t>(i + 1));
      ASSERT_EQ(l.text, old[i]);
      ++i;
    }
    if (l.tag != "delete") {
      ASSERT_LT(j, now.size());
      ASSERT_EQ(l.newLine, static_cast<int64_t>(j + 1));
      ASSERT_EQ(l.text, now[j]);
      ++j;
    }
  }
  EXPECT_EQ(i, old.size());
  EXPECT_EQ(j, now.size());
}

using testing::DenseText;

TEST(DiffEngine, PastTheCostBoundTheDiffIsCoarserButStillTurnsOldIntoNew) {
  std::mt19937_64 rng(7);
  struct Case {
    const char* what;
    std::string a, b;
    uint64_t bound;
  };
  std::string base = DenseText(rng, 30'000, 16);
  std::string moved = base.substr(0, 20'000) + DenseText(rng, 5'000, 26) + base.substr(20'000);
  const std::vector<Case> cases = {
      {"dense, unrelated", DenseText(rng, 30'000, 4), DenseText(rng, 28'000, 4), 1 << 20},
      {"dense, a few letters changed", base, mutate(rng, base, {"q\n", "r\n"}, 5), 1 << 18},
      {"a block inserted", base, moved, 1 << 16},
      {"next to nothing to spend", DenseText(rng, 5'000, 3), DenseText(rng, 6'000, 3), 16},
  };
  for (const Case& c : cases) {
    DiffCost cost;
    std::vector<DiffLine> lines =
        LineDiffForTest(c.a, c.b, size_t{192} << 20, DiffBandForTest::kAsUsed, c.bound, &cost);
    EXPECT_TRUE(cost.coarse) << c.what;
    expectEditScript(c.a, c.b, lines);
    DiffOptions opts;
    opts.costBound = c.bound;
    auto hunks = DiffTexts(c.a, c.b, opts);
    ASSERT_TRUE(hunks) << c.what;
    EXPECT_EQ(applyHunks(c.a, *hunks), c.b) << c.what;
  }
}

TEST(DiffEngine, PastTheCostBoundRandomTextsStillGiveEditScripts) {
  std::mt19937_64 rng(99);
  const std::vector<std::vector<std::string>> alphabets = {
      {"a\n", "b\n"},
      {"a\n", "b\n", "c\n", "\n", " \n"},
      {"x\n", "y\n", "x", "\t\n", "z\n", "w\n", "v\n", "u\n"},
  };
  size_t coarse = 0;
  for (int round = 0; round < 600; ++round) {
    const auto& alphabet = alphabets[static_cast<size_t>(round) % alphabets.size()];
    std::string a = randomText(rng, round % 2 == 0 ? 60 : 3000, alphabet);
    std::string b = round % 3 == 0 ? randomText(rng, 3000, alphabet) : mutate(rng, a, alphabet, 1 + round % 30);
    // Bounds from nothing at all to some whole tables: every phase ends
    // somewhere, the splits' searches too.
    const uint64_t bound = uint64_t{1} << (rng() % 20);
    DiffCost cost;
    std::vector<DiffLine> lines = LineDiffForTest(a, b, size_t{192} << 20, DiffBandForTest::kAsUsed, bound, &cost);
    coarse += cost.coarse ? 1 : 0;
    expectEditScript(a, b, lines);
    DiffOptions opts;
    opts.costBound = bound;
    auto hunks = DiffTexts(a, b, opts);
    ASSERT_TRUE(hunks);
    ASSERT_EQ(applyHunks(a, *hunks), b) << "old " << core::Quote(a) << "\nnew " << core::Quote(b);
  }
  EXPECT_GT(coarse, 100u) << "the bounds must reach the coarse phase often";
}

TEST(DiffEngine, WorkStaysWithinTheBoundWhateverTheSize) {
  // Dense texts that would cost the exact alignment ever more: what is
  // spent stays within the bound twice over (once for each phase) and a
  // pass over the lines, however long they are.
  std::mt19937_64 rng(11);
  const uint64_t bound = uint64_t{1} << 22;
  for (size_t lines : {20'000, 80'000, 320'000}) {
    std::string a = DenseText(rng, lines, 8), b = DenseText(rng, lines, 8);
    DiffCost cost;
    DiffOptions opts;
    opts.costBound = bound;
    opts.cost = &cost;
    auto hunks = DiffTexts(a, b, opts);
    ASSERT_TRUE(hunks);
    EXPECT_TRUE(cost.coarse) << lines;
    EXPECT_GT(cost.splits, 0u) << lines;
    EXPECT_LE(cost.units, 2 * bound + 4 * 2 * lines + (uint64_t{1} << 20)) << lines;
    EXPECT_EQ(applyHunks(a, *hunks), b) << lines;
  }
  // The exact alignment of the smallest already costs more than that.
  std::string a = DenseText(rng, 20'000, 8), b = DenseText(rng, 20'000, 8);
  DiffCost exact;
  DiffOptions unbounded;
  unbounded.costBound = UINT64_MAX;
  unbounded.cost = &exact;
  ASSERT_TRUE(DiffTexts(a, b, unbounded));
  EXPECT_FALSE(exact.coarse);
  EXPECT_GT(exact.units, 2 * bound);
}

TEST(DiffEngine, OrdinaryTextsStayExactWithinTheDefaultBound) {
  // Ten thousand source-like lines, a tenth changed: the exact alignment,
  // far inside the default bound.
  std::mt19937_64 rng(5);
  std::vector<std::string> alphabet;
  for (int k = 0; k < 2000; ++k) alphabet.push_back("stmt " + std::to_string(k) + ";\n");
  std::string a;
  for (int k = 0; k < 10'000; ++k) a += alphabet[rng() % alphabet.size()];
  std::string b = mutate(rng, a, alphabet, 4);
  DiffCost cost;
  std::string got =
      wire(LineDiffForTest(a, b, size_t{192} << 20, DiffBandForTest::kAsUsed, kDefaultDiffCostBound, &cost));
  EXPECT_FALSE(cost.coarse);
  EXPECT_LT(cost.units * 64, kDefaultDiffCostBound);
  EXPECT_EQ(got, wire(LineDiffForTest(a, b, size_t{192} << 20, DiffBandForTest::kWholeTable, UINT64_MAX)));
}

TEST(DiffEngine, AnEndedContextStopsTheDiffWithItsError) {
  std::mt19937_64 rng(3);
  // Without a bound the exact alignment of these takes seconds; the
  // context ends it.
  std::string a = DenseText(rng, 200'000, 16), b = DenseText(rng, 200'000, 16);
  {
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    cancel();
    DiffOptions opts;
    opts.ctx = ctx;
    opts.costBound = UINT64_MAX;
    auto got = DiffTexts(a, b, opts);
    ASSERT_FALSE(got);
    EXPECT_TRUE(core::Is(got.error(), core::ErrCanceled)) << got.error().Text();
    std::vector<SearchReplaceEditDetail> edits{{a, b, 1, 1, "", "", ""}};
    auto built = BuildDiffHunks(edits, opts);
    ASSERT_FALSE(built);
    EXPECT_TRUE(core::Is(built.error(), core::ErrCanceled)) << built.error().Text();
  }
  {
    // Ended while the diff runs, from another thread.
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    std::optional<core::Result<std::vector<DiffHunk>>> got;
    std::jthread diff([&, ctx] {
      DiffOptions opts;
      opts.ctx = ctx;
      opts.costBound = UINT64_MAX;
      got.emplace(DiffTexts(a, b, opts));
    });
    cancel();
    diff.join();
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(*got);
    EXPECT_TRUE(core::Is(got->error(), core::ErrCanceled)) << got->error().Text();
  }
  {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(20));
    DiffOptions opts;
    opts.ctx = ctx;
    opts.costBound = UINT64_MAX;
    auto got = VisitDiffTexts(a, b, [](const DiffHunkRef&) { ADD_FAILURE() << "a hunk of a stopped diff"; }, opts);
    ASSERT_FALSE(got);
    EXPECT_TRUE(core::Is(got.error(), core::ErrDeadlineExceeded)) << got.error().Text();
    cancel();
  }
}

}  // namespace
}  // namespace planner
