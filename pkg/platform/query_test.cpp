#include <gtest/gtest.h>

#include "pkg/platform/http.h"

namespace platform::http {
namespace {

struct QueryCase {
  const char* query;
  Values want;
  const char* wantErr;  // nullptr: no error
};

TEST(ParseQuery, MatchesGo) {
  const QueryCase cases[] = {
      {"a=1", {{"a", {"1"}}}, nullptr},
      {"a=1&b=2", {{"a", {"1"}}, {"b", {"2"}}}, nullptr},
      {"a=1&a=2&a=banana", {{"a", {"1", "2", "banana"}}}, nullptr},
      {"ascii=%3Ckey%3A+0x90%3E", {{"ascii", {"<key: 0x90>"}}}, nullptr},
      {"x+y=a+b%20c", {{"x y", {"a b c"}}}, nullptr},
      {"a=b=c", {{"a", {"b=c"}}}, nullptr},
      {"a", {{"a", {""}}}, nullptr},
      {"=x", {{"", {"x"}}}, nullptr},
      {"&&a=1&&", {{"a", {"1"}}}, nullptr},
      {"a=%3B", {{"a", {";"}}}, nullptr},
      {"a%3Bb=1", {{"a;b", {"1"}}}, nullptr},
      {"", {}, nullptr},
      // A raw semicolon spoils its pair only.
      {"a=1;b=2", {}, "invalid semicolon separator in query"},
      {"a;b=1", {}, "invalid semicolon separator in query"},
      {"a=1&a=2;a=banana", {{"a", {"1"}}}, "invalid semicolon separator in query"},
      {"a;b&c=1", {{"c", {"1"}}}, "invalid semicolon separator in query"},
      {"a=1&b=2;a=3&c=4", {{"a", {"1"}}, {"c", {"4"}}}, "invalid semicolon separator in query"},
      {";", {}, "invalid semicolon separator in query"},
      {"a=1&;", {{"a", {"1"}}}, "invalid semicolon separator in query"},
      {";a=1&b=2", {{"b", {"2"}}}, "invalid semicolon separator in query"},
      // Bad escapes skip the pair; the first escape error is kept...
      {"a=%zz&b=2", {{"b", {"2"}}}, "invalid URL escape \"%zz\""},
      {"a=%z", {}, "invalid URL escape \"%z\""},
      {"a=%", {}, "invalid URL escape \"%\""},
      {"%zz=1&b=%yy&c=3", {{"c", {"3"}}}, "invalid URL escape \"%zz\""},
      {"a;b&c=%zz", {}, "invalid semicolon separator in query"},
      // ...but, as in Go, a later semicolon replaces it.
      {"a=%zz&b;c", {}, "invalid semicolon separator in query"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto [got, err] = ParseQuery(c.query);
    EXPECT_EQ(got, c.want);
    if (c.wantErr == nullptr) {
      EXPECT_FALSE(err.has_value()) << err->Text();
    } else {
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->Text(), c.wantErr);
    }
  }
}

TEST(ParseQuery, FirstValueAndRequestQuery) {
  Request r;
  r.rawQuery = "since=&a=1&a=2&bad=%zz";
  Values v = r.Query();
  EXPECT_EQ(FirstValue(v, "a"), "1");
  EXPECT_EQ(FirstValue(v, "since"), "");
  EXPECT_EQ(FirstValue(v, "missing"), "");
  EXPECT_FALSE(v.contains("bad"));
}

TEST(EncodeQuery, SortsKeysEscapesAsGoDoesAndRoundTrips) {
  struct Case {
    Values in;
    const char* want;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"q", {"puppies"}}, {"oe", {"utf8"}}}, "oe=utf8&q=puppies"},
      {{{"q", {"dogs", "&", "7"}}}, "q=dogs&q=%26&q=7"},
      {{{"a b", {"x y+z"}}, {"A", {""}}}, "A=&a+b=x+y%2Bz"},
      {{{"redirect_uri", {"http://127.0.0.1:8/cb?x=1"}}}, "redirect_uri=http%3A%2F%2F127.0.0.1%3A8%2Fcb%3Fx%3D1"},
      {{{"k", {"-_.~!*'()\xc3\xa9"}}}, "k=-_.~%21%2A%27%28%29%C3%A9"},
      {{{"b", {"2"}}, {"a", {"1", "x y"}}}, "a=1&a=x+y&b=2"},
      {{{"grant_type", {"urn:ietf:params:oauth:grant-type:jwt-bearer"}}},
       "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer"},
      {{{"k&=", {"a/b+c~"}}}, "k%26%3D=a%2Fb%2Bc~"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(EncodeQuery(c.in), c.want);
    auto [back, err] = ParseQuery(EncodeQuery(c.in));
    EXPECT_FALSE(err.has_value());
    EXPECT_EQ(back, c.in) << "what is encoded decodes back";
  }
}

TEST(PathUnescape, MatchesGo) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: error
    const char* wantErr;
  };
  const Case cases[] = {
      {"/a%20b+c", "/a b+c", nullptr},
      {"a%2Fb", "a/b", nullptr},
      {"%41%62", "Ab", nullptr},
      {"", "", nullptr},
      {"%zz", nullptr, "invalid URL escape \"%zz\""},
      {"ab%4", nullptr, "invalid URL escape \"%4\""},
      {"%", nullptr, "invalid URL escape \"%\""},
      {"%\xff\xfe", nullptr, "invalid URL escape \"%\\xff\\xfe\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = PathUnescape(c.in);
    if (c.want != nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.wantErr);
    }
  }
}

TEST(PathEscape, MatchesGo) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"PROJ-1", "PROJ-1"},       {"a b/c?d", "a%20b%2Fc%3Fd"}, {"$&+:=@~", "$&+:=@~"},
      {"x;y,z#", "x%3By%2Cz%23"}, {"\xc3\xa9", "%C3%A9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PathEscape(c.in), c.want);
    EXPECT_EQ(PathUnescape(PathEscape(c.in)).value_or(""), c.in);
  }
}

TEST(Headers, NamesIgnoreCaseAndSetReplacesAll) {
  Headers h;
  h.Add("Set-Cookie", "a=1");
  h.Add("X-Other", "x");
  h.Add("set-cookie", "b=2");
  EXPECT_EQ(h.Values("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));
  h.Set("Set-Cookie", "c=3");
  EXPECT_EQ(h.Values("set-cookie"), (std::vector<std::string>{"c=3"}));
  EXPECT_EQ(h.All().front().first, "Set-Cookie") << "Set keeps the first field's place";
  h.Del("x-other");
  EXPECT_FALSE(h.Has("X-Other"));
  EXPECT_EQ(h.Get("X-Other"), "");
}

}  // namespace
}  // namespace platform::http
