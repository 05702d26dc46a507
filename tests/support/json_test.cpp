/*
 * Pins down how JSON text is parsed, read as declared records, written and looked up. Text goes
 * through parse_strict_json, or parse_written_json where lone surrogates must be tolerated, and
 * comes back as a Result holding a value or an error text. ObjectReader then checks an object's
 * key set before its getters check types and build key paths for errors. The writer tests compare
 * output bytes, often with nlohmann's own dump as the reference, and parse_ok and parse_error feed
 * most of the tests.
 */
#include "support/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillmar {
namespace {

// A refusal is recorded as a test failure but does not stop the test: the caller goes on with a
// null value. The error is read only when the parse failed.
ordered_json parse_ok(std::string_view text) {
  auto r = parse_strict_json(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? *r : ordered_json();
}

// If the text is unexpectedly accepted, the empty string returned here also fails the caller's
// comparison with a real message.
std::string parse_error(std::string_view text) {
  auto r = parse_strict_json(text);
  EXPECT_FALSE(r.ok()) << text;
  return r.ok() ? std::string() : r.error();
}

TEST(ParseStrictJson, RefusesDuplicateKeysAtAnyDepth) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"a":1,"a":2})", "duplicate key `a`"},
      {R"({"a":1,"b":{"c":1,"c":null}})", "duplicate key `c`"},
      {R"([{"k":1},{"k":1,"k":2}])", "duplicate key `k`"},
      {R"({"x":[[{"deep":{"y":1,"y":1}}]]})", "duplicate key `y`"},
  };
  // The error gives the bare key without its path: the clash four containers down in the last case
  // is reported just as `y`.
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(ParseStrictJson, SameKeyInDifferentObjectsIsFine) {
  ordered_json v = parse_ok(R"({"a":{"a":1},"b":{"a":2},"c":[{"a":3},{"a":4}]})");
  // Reading 2 here and 4 below shows that keys are tracked per object: neither the enclosing
  // object's `a` nor a sibling's counts as a repeat.
  EXPECT_EQ(v["b"]["a"], 2);
  EXPECT_EQ(v["c"][1]["a"], 4);
}

TEST(ParseStrictJson, AcceptsOneValueWithSurroundingWhitespace) {
  EXPECT_EQ(parse_ok(" \t\r\n{\"a\": [1, 2]}\n "), parse_ok(R"({"a":[1,2]})"));
  EXPECT_EQ(parse_ok("\"x\""), "x");
  EXPECT_EQ(parse_ok("null"), nullptr);
}

TEST(ParseStrictJson, RefusesMalformedText) {
  const char* cases[] = {
      "",
      "   ",
      "1 2",
      "{} x",
      "{\"a\":1,}",
      "[1,]",
      "/* c */ 1",
      "{a:1}",
      "'x'",
      "\"a\xff\"",      // invalid UTF-8
      "\"\\ud800\"",    // lone surrogate
      "\"tab\there\"",  // raw control character
      "1e400",          // beyond double
      "NaN",
      "\xEF\xBB\xBF{}",  // byte order mark
  };
  // Only the presence of a message is checked, not its wording, since the refusals come from
  // different stages of reading.
  for (const char* text : cases) EXPECT_FALSE(parse_error(text).empty()) << text;
}

TEST(ParseStrictJson, RefusesANulByteWhereverItStands) {
  using namespace std::string_literals;
  // The s suffix keeps the full length of each literal. As a const char*, "{}\0garbage" would end
  // at the NUL and parse as a plain `{}`, so the case would test nothing.
  for (const std::string& text : {"{}\0garbage"s, "\0{}"s, "{\"a\":\0}"s, "\"a\0b\""s, "[1]\0"s}) {
    Result<ordered_json> parsed = parse_strict_json(text);
    EXPECT_FALSE(parsed.ok()) << text.size();
  }
}

TEST(ParseStrictJson, ErrorNamesThePosition) {
  EXPECT_EQ(parse_error("[1,\n 2 x]"),
            "parse error at line 2, column 4: syntax error while parsing array - invalid literal; "
            "last read: '2 x'; expected ']'");
}

TEST(ParseStrictJson, KeepsIntegerAndFloatApart) {
  // The last two numbers straddle the unsigned 64-bit limit: 18446744073709551615 is the largest
  // that fits, and one more is held as a double.
  ordered_json v = parse_ok("[1, 1.0, 1e3, -1, 0, 18446744073709551615, 18446744073709551616]");
  EXPECT_TRUE(is_whole_number(v[0]));
  EXPECT_FALSE(is_whole_number(v[1]));
  EXPECT_FALSE(is_whole_number(v[2]));
  EXPECT_TRUE(is_whole_number(v[3]));
  EXPECT_TRUE(is_whole_number(v[4]));
  EXPECT_TRUE(is_whole_number(v[5]));
  EXPECT_FALSE(is_whole_number(v[6]));  // past 64 bits
  // Floats keep a mark of being floats when written: 1.0 stays `1.0` and 1e3 becomes `1000.0`, so
  // reading the text again would not turn them into integers.
  EXPECT_EQ(write_compact(v), "[1,1.0,1000.0,-1,0,18446744073709551615,1.8446744073709552e+19]");
}

TEST(ParseStrictJson, KeepsDocumentKeyOrder) {
  EXPECT_EQ(write_compact(parse_ok(R"({"z":1,"a":{"y":2,"b":3},"m":4})")), R"({"z":1,"a":{"y":2,"b":3},"m":4})");
}

TEST(ParseStrictJson, LimitsNesting) {
  EXPECT_TRUE(parse_strict_json(std::string(512, '[') + std::string(512, ']')).ok());
  // 512 open brackets are accepted just above, and one more is refused, although the text is
  // otherwise well formed.
  EXPECT_EQ(parse_error(std::string(513, '[') + std::string(513, ']')), "JSON nesting is deeper than 512 levels");
  std::string objects;
  // None of these 100000 objects is ever closed, yet the error is about depth rather than the end
  // of the text, so reading has to give up at the limit instead of descending through them all.
  for (int i = 0; i < 100000; ++i) objects += R"({"a":)";
  EXPECT_EQ(parse_error(objects), "JSON nesting is deeper than 512 levels");
}

// Long strings are read apart from the rest of the text; what comes out, and
// every refusal with its position, is what the parser alone gives.
TEST(ParseStrictJson, LongStringsReadAsTheParserReadsThem) {
  const std::string body(70000, 'x');
  // Quotes the text without escaping it, so a backslash in `raw` reaches the parser as the start
  // of a JSON escape. The malformed cases below depend on that.
  auto q = [](const std::string& raw) { return "\"" + raw + "\""; };
  // What nlohmann's parser says of `text`: its value, or its refusal as
  // parse_strict_json words it.
  auto alone = [](const std::string& text) -> std::string {
    try {
      return ordered_json::parse(text).dump();
    } catch (const ordered_json::parse_error& e) {
      const std::string what = e.what();
      // nlohmann puts a bracketed exception id before its message. Cutting after the first "] "
      // drops it and keeps the text from "parse error at line" on; a later "] " in the quoted
      // input does no harm, because find takes the first.
      return what.substr(what.find("] ") + 2);
    }
  };
  const std::string escapes = R"(\" \\ \/ \b \f \n \r \t \u00e9 \u00E9 \u0000 \uD83D\uDE00 \u20ac)";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"a value", "{\"a\":" + q(body) + "}"},
      {"every escape", "[" + q(body + escapes + body) + "]"},
      {"the root", q(body)},
      {"beside short strings", R"({"k":"s","l":[)" + q(body) + R"(,"t",)" + q(body + "y") + R"(],"m":"u"})"},
      {"a long key", "{" + q(body) + ":" + q(body + "v") + ",\"b\":\"c\"}"},
      {"backslashes before the closing quote", "[" + q(body + "\\\\") + "," + q(body + "\\\"") + "]"},
      {"UTF-8 kept", "[" + q(body + "\xC3\xA9\xF0\x9F\x98\x80") + "]"},
      {"whitespace around", " \n[ " + q(body) + " \t]\r\n"},
      {"after many short strings", "[" +
                                       [] {
                                         std::string many;
                                         // Each short string carries an escape and a trailing
                                         // comma. The long string that follows the 5000 of them is
                                         // therefore the last element of a valid array.
                                         for (int i = 0; i < 5000; ++i) many += "\"s\\n" + std::to_string(i) + "\",";
                                         return many;
                                       }() +
                                       q(body) + "]"},
      // Refused, each where the parser alone refuses it.
      {"a lone low surrogate", "[" + q(body + "\\uDC00") + "]"},
      {"a high surrogate alone", "[" + q(body + "\\uD800") + "]"},
      {"a high surrogate before another escape", "[" + q(body + "\\uD800\\u0041") + "]"},
      {"an unknown escape", "[" + q(body + "\\q") + "]"},
      {"a short escape", "[" + q(body + "\\u12") + "]"},
      {"a control byte", "[" + q(body + "\x01") + "]"},
      {"invalid UTF-8", "[" + q(body + "\xC3\x28") + "]"},
      {"an encoded surrogate", "[" + q(body + "\xED\xA0\x80") + "]"},
      {"unterminated", "[\"" + body},
      {"an error after it", "{\"a\":" + q(body) + ",\n\"b\": x}"},
      {"a value taken for a key", "[" + q(body) + ":1]"},
      {"a colon after a member's value", "{\"a\":" + q(body) + " : 1}"},
      {"a bad escape in a short string after it", "[" + q(body) + ",\"\\q\"]"},
      {"text after", q(body) + " 1"},
  };
  for (const auto& [name, text] : cases) {
    Result<ordered_json> parsed = parse_strict_json(text);
    const std::string expected = alone(text);
    const std::string got = parsed.ok() ? parsed->dump() : parsed.error();
    // Compared with == and cut to 200 bytes, because EXPECT_EQ would print both strings of 70000
    // bytes or more on a mismatch.
    EXPECT_TRUE(got == expected) << name << ": " << got.substr(0, 200) << " against " << expected.substr(0, 200);
  }
  // Duplicate keys and the depth limit are rules added on top of nlohmann's parser, which accepts
  // both, so these three expectations are written out instead of taken from `alone`. The second
  // one needs long keys to be compared in full.
  EXPECT_EQ(parse_strict_json("{\"a\":" + q(body) + ",\"a\":1}").error(), "duplicate key `a`");
  EXPECT_EQ(parse_strict_json("{" + q(body) + ":1," + q(body) + ":2}").error(), "duplicate key `" + body + "`");
  EXPECT_EQ(parse_strict_json(std::string(40000, '[') + q(body) + std::string(40000, ']')).error(),
            "JSON nesting is deeper than 512 levels");
}

// ---- ObjectReader ----

// Text another program wrote: each lone surrogate escape reads as U+FFFD,
// wherever it stands; pairs, escaped backslashes and other escapes read as
// the strict parser reads them.
TEST(ParseWrittenJson, ReadsALoneSurrogateAsTheReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    const char* text;
    std::string want;  // the one string inside
  } cases[] = {
      {R"(["\ud83d"])", fffd},
      {R"(["\uD83D"])", fffd},
      {R"(["\ude00"])", fffd},
      {R"(["emoji cut \ud83d"])", "emoji cut " + fffd},
      {R"(["\ud83d\u0041"])", fffd + "A"},
      {R"(["\ud83d\ud83d\ude00"])", fffd + "\xF0\x9F\x98\x80"},
      {R"(["\ude00\ud83d"])", fffd + fffd},
      {R"(["\ud83d\n"])", fffd + "\n"},
      {R"(["\ud83d\ude00"])", "\xF0\x9F\x98\x80"},
      {R"(["\\ud83d"])", "\\ud83d"},
      {R"(["\\\ud83d"])", "\\" + fffd},
      {R"(["\u00e9"])", "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    Result<ordered_json> read = parse_written_json(c.text);
    ASSERT_TRUE(read.ok()) << c.text << ": " << read.error();
    EXPECT_EQ((*read)[0].get<std::string>(), c.want) << c.text;
  }
  // In a key too, and two keys that both read as U+FFFD are one key twice.
  Result<ordered_json> keyed = parse_written_json(R"({"\udc00":1})");
  ASSERT_TRUE(keyed.ok());
  EXPECT_TRUE(keyed->contains(fffd));
  EXPECT_FALSE(parse_written_json(R"({"\ud800":1,"\udbff":2})").ok());
  // Everything else the strict parser refuses stays refused.
  for (const char* bad : {R"(["\ud83"])", R"(["\x"])", "[\"a\xff\"]", "{\"a\":1,\"a\":2}", "[1,]", R"(\ud83d)"}) {
    EXPECT_FALSE(parse_written_json(bad).ok()) << bad;
  }
  // No value means there was nothing to replace. The first string holds a full pair; in the
  // second, the doubled backslash is itself an escape, so `ud800` after it is plain text.
  EXPECT_FALSE(replace_lone_surrogate_escapes(R"(["\ud83d\ude00","\\ud800"])").has_value());
  // The result is still JSON text, with one six-character escape swapped for another, so the text
  // keeps its length and still has to be parsed.
  EXPECT_EQ(replace_lone_surrogate_escapes(R"(["a\ud83d"])"), R"(["a\uFFFD"])");
}

TEST(ObjectReader, ExactRefusesWrongKeySets) {
  struct Case {
    const char* doc;
    const char* error;
  } cases[] = {
      {R"({"id":"x"})", "missing required key `schemaVersion`"},
      {R"({"schemaVersion":1,"id":null})", "required key `id` is null"},
      {R"({"schemaVersion":1,"id":"x","nmae":"y"})", "unknown key `nmae`"},
      {R"([])", "the document must be an object"},
      {R"("x")", "the document must be an object"},
  };
  for (const Case& c : cases) {
    ordered_json doc = parse_ok(c.doc);
    // The first list names the required keys and the second the optional ones. A required key must
    // be present and not null, and a key in neither list is refused, which is how the misspelt
    // `nmae` is caught.
    auto r = ObjectReader::exact(doc, {"schemaVersion", "id"}, {"note"});
    ASSERT_FALSE(r.ok()) << c.doc;
    EXPECT_EQ(r.error(), c.error) << c.doc;
  }
}

TEST(ObjectReader, ReadsDeclaredRecord) {
  ordered_json doc = parse_ok(R"({"schemaVersion":2,"id":"abc","enabled":false,"delta":-5,"note":null,)"
                              R"("meta":{"k":"v"},"tags":["a"],"child":{"name":"n"}})");
  // `note` is null in the document and `size` is absent, so the checks further down cover both
  // ways an optional key can be empty.
  auto r =
      ObjectReader::exact(doc, {"schemaVersion", "id", "enabled", "delta", "meta", "tags", "child"}, {"note", "size"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r->uint64("schemaVersion"), 2u);
  EXPECT_EQ(*r->string("id"), "abc");
  EXPECT_EQ(*r->boolean("enabled"), false);
  EXPECT_EQ(*r->int64("delta"), -5);
  // Dereferenced twice: once for the Result and once for the pointer it holds to the member. The
  // same goes for array.
  EXPECT_EQ((**r->object("meta"))["k"], "v");
  EXPECT_EQ((**r->array("tags")).size(), 1u);
  // The nested object gets its own key list and is checked as strictly as the outer one, giving a
  // reader of its own.
  auto child = r->record("child", {"name"});
  ASSERT_TRUE(child.ok()) << child.error();
  EXPECT_EQ(*child->string("name"), "n");

  EXPECT_TRUE(r->has("id"));
  EXPECT_FALSE(r->has("note"));  // null
  EXPECT_FALSE(r->has("size"));  // absent
  EXPECT_EQ(*r->optional_string("note"), std::nullopt);
  EXPECT_EQ(*r->optional_uint64("size"), std::nullopt);
  // An empty optional object is a null pointer inside a successful Result, where the string and
  // number getters give nullopt.
  EXPECT_EQ(*r->optional_object("note"), nullptr);
}

TEST(ObjectReader, GetterErrorsNameTheKeyPath) {
  ordered_json doc = parse_ok(R"({"id":7,"flag":"yes","note":5,"child":{"count":1.5,"items":[{"x":1,"y":2}]}})");
  auto r = ObjectReader::exact(doc, {"id", "flag", "child"}, {"note", "gone"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->string("id").error(), "`id` must be a string");
  EXPECT_EQ(r->boolean("flag").error(), "`flag` must be true or false");
  EXPECT_EQ(r->optional_string("note").error(), "`note` must be a string");
  // `gone` is declared optional, but the plain getter demands a value, so its absence is reported
  // as a missing required key.
  EXPECT_EQ(r->string("gone").error(), "missing required key `gone`");
  // `id` holds the number 7, so it would also fail as a string. The error shows that the
  // declaration is checked before the type.
  EXPECT_EQ(r->optional_string("id").error(), "`id` is not declared optional");
  EXPECT_EQ(r->array("child").error(), "`child` must be an array");
  // Leaving `items` out of the list makes it unknown, and the nested reader prefixes the key with
  // the path of its parent.
  EXPECT_EQ(r->record("child", {"count"}).error(), "unknown key `child.items`");

  auto child = r->record("child", {"count", "items"});
  ASSERT_TRUE(child.ok()) << child.error();
  EXPECT_EQ(child->uint64("count").error(), "`child.count` must be a non-negative whole number");
  const ordered_json& items = **child->array("items");
  // For an array element the caller supplies the path. child->path("items") gives `child.items`,
  // and the index is appended by hand so that the error can name `child.items[0].y`.
  auto item = ObjectReader::exact(items[0], {"x"}, {}, child->path("items") + "[0]");
  EXPECT_EQ(item.error(), "unknown key `child.items[0].y`");
}

TEST(ObjectReader, UnsignedAcceptsOnlyJsonIntegersInRange) {
  struct Case {
    const char* value;
    bool ok;
  } cases[] = {
      {"0", true},   {"18446744073709551615", true},  {"1.0", false},   {"1e3", false},
      {"-1", false}, {"18446744073709551616", false}, {"\"1\"", false}, {"true", false},
  };
  // 18446744073709551616 gets the same message as 1.0: the parser has already made it a float, so
  // it is refused for its type and not for its range.
  for (const Case& c : cases) {
    ordered_json doc = parse_ok(std::string(R"({"n":)") + c.value + "}");
    auto r = ObjectReader::exact(doc, {"n"});
    ASSERT_TRUE(r.ok());
    auto n = r->uint64("n");
    EXPECT_EQ(n.ok(), c.ok) << c.value;
    if (!c.ok) {
      EXPECT_EQ(n.error(), "`n` must be a non-negative whole number") << c.value;
    }
  }
}

TEST(ObjectReader, SignedAcceptsOnlyJsonIntegersInRange) {
  struct Case {
    const char* value;
    const char* error;  // null when accepted
  } cases[] = {
      {"-9223372036854775808", nullptr},
      {"9223372036854775807", nullptr},
      {"9223372036854775808", "`n` is out of range"},
      {"-1.0", "`n` must be a whole number"},
      {"2e1", "`n` must be a whole number"},
  };
  // 9223372036854775808 is one past the signed maximum but still fits an unsigned integer, so it
  // has its own range error. 2e1 equals 20 yet is refused, because its exponent makes it a float.
  for (const Case& c : cases) {
    ordered_json doc = parse_ok(std::string(R"({"n":)") + c.value + "}");
    auto n = ObjectReader::exact(doc, {"n"})->int64("n");
    if (c.error == nullptr) {
      ASSERT_TRUE(n.ok()) << c.value << ": " << n.error();
      EXPECT_EQ(std::to_string(*n), c.value);
    } else {
      // An unexpected success turns into the empty string, which differs from the expected error,
      // so error() is not called on a good Result.
      EXPECT_EQ(n.ok() ? "" : n.error(), c.error) << c.value;
    }
  }
}

TEST(ObjectReader, OptionalRecordPresentAbsentAndNull) {
  ordered_json doc = parse_ok(R"({"a":{"x":1},"b":null})");
  auto r = ObjectReader::exact(doc, {}, {"a", "b", "c"});
  ASSERT_TRUE(r.ok());
  auto a = r->optional_record("a", {"x"});
  // Two layers: the Result says whether the value was well formed, and the optional inside says
  // whether there was one. Null and absent both give a good Result with an empty optional.
  ASSERT_TRUE(a.ok() && a->has_value());
  EXPECT_EQ(*(*a)->uint64("x"), 1u);
  EXPECT_FALSE(r->optional_record("b", {"x"})->has_value());
  EXPECT_FALSE(r->optional_record("c", {"x"})->has_value());
  // Optional covers only the record's absence. A record that is there must still have exactly the
  // declared keys.
  EXPECT_EQ(r->optional_record("a", {"y"}).error(), "missing required key `a.y`");
}

// ---- Writing ----

constexpr const char* kFixture = R"({"b":1,"a":[true,null,{"d":"é\n","c":1.5}],"e":{},"f":[]})";

TEST(WriteJson, PrettyIsTwoSpaceIndentedInDeclaredOrder) {
  // Empty containers stay on one line as `{}` and `[]`, and there is no newline after the last
  // brace.
  EXPECT_EQ(write_pretty(parse_ok(kFixture)),
            "{\n"
            "  \"b\": 1,\n"
            "  \"a\": [\n"
            "    true,\n"
            "    null,\n"
            "    {\n"
            "      \"d\": \"é\\n\",\n"
            "      \"c\": 1.5\n"
            "    }\n"
            "  ],\n"
            "  \"e\": {},\n"
            "  \"f\": []\n"
            "}");
}

// The fixture is already compact and its keys are out of alphabetical order, so getting the same
// text back also shows that nothing was sorted.
TEST(WriteJson, CompactHasNoWhitespace) { EXPECT_EQ(write_compact(parse_ok(kFixture)), kFixture); }

TEST(WriteJson, SortedKeysOrdersEveryObjectByBytes) {
  // Sorting reaches the object inside the array, where `c` now comes before `d`, while the array's
  // elements keep their places.
  EXPECT_EQ(write_compact(sorted_keys(parse_ok(kFixture))),
            R"({"a":[true,null,{"c":1.5,"d":"é\n"}],"b":1,"e":{},"f":[]})");
  // Byte order: 'B' < 'a' < '~' < any non-ASCII lead byte.
  EXPECT_EQ(write_compact(sorted_keys(parse_ok(R"({"é":1,"~":2,"a":3,"B":4})"))), R"({"B":4,"a":3,"~":2,"é":1})");
  // Written sorted without the copy: the same bytes.
  for (const char* text : {kFixture, R"({"é":1,"~":2,"a":3,"B":4})", R"([{"b":[{"d":1,"c":{"f":2,"e":3}}],"a":0},1])",
                           R"("x")", "{}", R"({"k":{}})"}) {
    EXPECT_EQ(write_compact_sorted(parse_ok(text)), write_compact(sorted_keys(parse_ok(text)))) << text;
  }
  // Parsing cannot yield a binary value, so this one is built by hand. Its keys go in as `b` then
  // `a`, so the fallback has to sort as well.
  ordered_json binary = ordered_json::object();
  binary["b"] = 1;
  binary["a"] = ordered_json::binary({1, 2});
  EXPECT_EQ(write_compact_sorted(binary), write_compact(sorted_keys(binary))) << "the writer's own fallback";
}

TEST(WriteJson, FreeFormMapsComeOutSorted) {
  // Unlike ordered_json, nlohmann::json keeps its members in key order, so the order given here is
  // gone before the writer sees the value.
  nlohmann::json map = {{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}};
  EXPECT_EQ(write_compact(map), R"({"a":{"b":3,"y":2},"z":1})");
  EXPECT_EQ(write_pretty(map), "{\n  \"a\": {\n    \"b\": 3,\n    \"y\": 2\n  },\n  \"z\": 1\n}");
}

TEST(WriteJson, InvalidUtf8BecomesReplacementCharacter) {
  ordered_json v = ordered_json::object();
  // The literal is split because a hex escape takes in every hex digit after it, and the `b` would
  // become part of `\xff`. The stray byte becomes one U+FFFD, and the two bytes of the cut-off
  // sequence together become one more.
  v["k\xff"] = std::string("a\xff") + "b\xe2\x82";  // stray byte, then a cut-off sequence
  EXPECT_EQ(write_compact(v),
            "{\"k\xEF\xBF\xBD\":\"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\"}");
}

// The writers write strings themselves; every value comes out byte for
// byte as nlohmann's own dump writes it, in both layouts.
TEST(WriteJson, WritesWhatNlohmannWrites) {
  std::string controls;
  // Covers every byte below 0x20, NUL included, which JSON requires to be escaped in strings;
  // push_back is used because a C string would end at the NUL.
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  ordered_json deep = "leaf";
  // Each round wraps the value in an array inside an object, so 40 rounds give 80 nested
  // containers and exercise deep indentation.
  for (int i = 0; i < 40; ++i) deep = ordered_json{{"d" + std::to_string(i % 3), ordered_json::array({deep, i})}};
  const std::vector<std::pair<const char*, ordered_json>> values = {
      {"scalars",
       ordered_json::array({nullptr, true, false, 0, -1, INT64_MIN, UINT64_MAX, 1.5, -0.0, 1e300,
                            std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 0.1})},
      {"empties", ordered_json{{"o", ordered_json::object()}, {"a", ordered_json::array()}, {"s", ""}}},
      {"escapes", ordered_json{{controls, controls + "\"\\/\x7f"}, {"q\"", "tab\there"}}},
      {"long runs",
       ordered_json::array({std::string(40, 'a') + "\n" + std::string(33, 'b') + "\"", std::string(100, 'x')})},
      {"UTF-8", ordered_json{{"é", "日本語 ◇ 🙂"}, {"mixed", "a\u00e9\n\xe2\x82\xac"}}},
      {"invalid UTF-8",
       ordered_json{{"k\xff", std::string("a\xff") + "b\xe2\x82"}, {"n", std::string(20, 'z') + "\xc0\x80"}}},
      {"nested", deep},
  };
  for (const auto& [name, value] : values) {
    SCOPED_TRACE(name);
    // An indent of -1 means the compact layout, false leaves non-ASCII text unescaped, and the
    // replace handler substitutes U+FFFD where the default would throw on invalid UTF-8.
    EXPECT_EQ(write_compact(value), value.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
    EXPECT_EQ(write_pretty(value), value.dump(2, ' ', false, ordered_json::error_handler_t::replace));
    // Goes through text to get the same data in the key-sorted type. By then NaN and infinity have
    // become null and bad bytes U+FFFD, so this half checks the other JSON type rather than those
    // inputs.
    const nlohmann::json map =
        nlohmann::json::parse(value.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
    EXPECT_EQ(write_compact(map), map.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    EXPECT_EQ(write_pretty(map), map.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

TEST(WriteJson, TextReadsBackAsTheValueUnlessAStringIsNotUtf8OrANumberAFloat) {
  const std::vector<std::pair<ordered_json, bool>> cases = {
      {ordered_json{{"a", ordered_json::array({1, -1, true, nullptr, "é"})}, {"b", ordered_json::object()}}, true},
      {ordered_json{{"a", std::string("x\xff")}}, false},
      {ordered_json{{std::string("k\xff"), 1}}, false},
      {ordered_json::array({ordered_json::array({1.5})}), false},
  };
  for (const auto& [value, reads_back] : cases) {
    EXPECT_EQ(json_text_reads_back(value), reads_back)
        << value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    // The promise is proved only where it is made: the pretty text is parsed again and must equal
    // the value. The 1.5 case sits two arrays deep, so the check has to look inside containers.
    if (reads_back) {
      EXPECT_EQ(*parse_strict_json(write_pretty(value)), value);
    }
  }
}

TEST(JsonMembers, LookupsToleratePlainValuesAndTheWrongType) {
  const ordered_json doc = parse_ok(R"({"name":"ada","count":3,"none":null,"list":["name"]})");
  // Addresses are compared, not values: the lookup returns a pointer to the member inside `doc`
  // and makes no copy.
  EXPECT_EQ(json_member(doc, "count"), &doc.at("count"));
  EXPECT_NE(json_member(doc, "none"), nullptr) << "null is a member";
  // The list contains the string "name", so a lookup that searched elements instead of object keys
  // would wrongly find something here.
  for (const ordered_json& not_an_object : {doc.at("list"), doc.at("name"), doc.at("none")}) {
    EXPECT_EQ(json_member(not_an_object, "name"), nullptr) << not_an_object.dump();
    EXPECT_EQ(json_text_member(not_an_object, "name"), nullptr);
    EXPECT_FALSE(json_text_equals(not_an_object, "name", "ada"));
  }
  EXPECT_EQ(json_member(doc, "missing"), nullptr);

  struct Case {
    const char* key;
    bool text;  // a JSON string, so json_text_member finds it
    bool equals_ada;
  } cases[] = {{"name", true, true}, {"count", false, false}, {"none", false, false}, {"missing", false, false}};
  for (const Case& c : cases) {
    const std::string* text = json_text_member(doc, c.key);
    EXPECT_EQ(text != nullptr, c.text) << c.key;
    if (text != nullptr) {
      EXPECT_EQ(text, doc.at(c.key).get_ptr<const std::string*>()) << c.key;
    }
    EXPECT_EQ(json_text_equals(doc, c.key, "ada"), c.equals_ada) << c.key;
    EXPECT_EQ(json_text_is(json_member(doc, c.key), "ada"), c.equals_ada) << c.key;
  }
  EXPECT_FALSE(json_text_equals(doc, "name", "Ada"));
  // A matching prefix is not enough; the whole text has to be equal, and in the same case.
  EXPECT_FALSE(json_text_equals(doc, "name", "ad"));
  // A null pointer is accepted and equals no text, not even an empty one. That is why the result
  // of json_member can be passed straight in, as the loop does for `missing`.
  EXPECT_FALSE(json_text_is(nullptr, ""));
}

TEST(JsonMembers, NonNegativeIntegersAreWholeJsonNumbersOnly) {
  struct Case {
    const char* text;
    std::optional<uint64_t> expected;
  } cases[] = {
      {"0", 0},
      {"7", 7},
      {"18446744073709551615", UINT64_MAX},
      {"9223372036854775807", 9223372036854775807ull},
      {"-1", std::nullopt},
      {"2.0", std::nullopt},
      {"1e3", std::nullopt},
      {"\"3\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  // The type decides, not the amount: 2.0 and 1e3 are whole in value but are stored as floats, so
  // they give nullopt.
  for (const Case& c : cases) {
    const ordered_json value = parse_ok(c.text);
    EXPECT_EQ(json_non_negative_integer(&value), c.expected) << c.text;
  }
  EXPECT_EQ(json_non_negative_integer(nullptr), std::nullopt);
}

TEST(JsonMembers, TextOrNull) {
  EXPECT_EQ(text_or_null(std::nullopt), ordered_json(nullptr));
  // An empty string stays a string, so it remains distinguishable from no value, which becomes
  // JSON null.
  EXPECT_EQ(text_or_null(std::string()), ordered_json(""));
  EXPECT_EQ(write_compact(text_or_null("a\"b")), R"("a\"b")");
}

}  // namespace
}  // namespace quillmar
