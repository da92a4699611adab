/*
 * Checks the strict JSON reading layer: read_body parses a response text under nesting and cost
 * limits, hands the value to a reader function, and reports a fault with its line and column. The
 * small readers here (read_probe, read_inner, read_outer) open an object and pull fields by name,
 * as a caller would. Failures have two levels: a fixed outer text, and a cause holding the detail
 * and position, which fault_of strips for comparison. The last tests call the value readers
 * directly, with no body and so no position.
 */
#include "core/wire/json_read.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/json_limits.h"

namespace ravik::wire {
namespace json_read_test {

// One field for each way of reading: id must be present, note may be absent or null, and flag has
// a default. The default is true so that a flag that was not read can't be mistaken for one read
// as false.
struct Probe {
  std::int64_t id = 0;
  std::optional<std::string> note;
  bool flag = true;
  friend bool operator==(const Probe&, const Probe&) = default;
};

// TRY unwraps a result or returns its error from this function, so the first fault met ends the
// reading and no half-filled Probe gets out.
Result<Probe> read_probe(const nlohmann::json& j) {
  auto o = TRY(Object::open(j, "Resp"));
  Probe p;
  p.id = TRY(o.i64("id"));
  p.note = TRY(o.opt_str("note"));
  p.flag = TRY(o.bool_or("flag", true));
  return p;
}

// The reader's fault without its position, from the cause of the body error.
std::string fault_of(const Error& e) {
  EXPECT_EQ(e.text(), kDecodeBodyError);
  // The placeholder makes the caller's comparison fail with a readable message instead of
  // dereferencing null.
  if (e.cause() == nullptr) return "<no cause>";
  const std::string& t = e.cause()->text();
  // Searches from the end, so the same words inside quoted input would not cut the text early.
  // Without a position rfind gives npos and substr keeps the whole text.
  return t.substr(0, t.rfind(" at line "));
}

TEST(ReadBody, AppliesTheReadingRules) {
  struct Case {
    std::string body;
    std::optional<Probe> want;
    std::string fault;
  };
  const Case cases[] = {
      {R"({"id": 7, "extra": {"deep": [1, 2]}})", Probe{7, std::nullopt, true}, ""},
      {R"({"note": "hi", "flag": false, "id": -3})", Probe{-3, "hi", false}, ""},
      {R"({"id": 7, "note": null})", Probe{7, std::nullopt, true}, ""},
      {" \t\r\n{\"id\":7}\n ", Probe{7, std::nullopt, true}, ""},
      {R"({"id": 7, "x": 1, "x": [2]})", Probe{7, std::nullopt, true}, ""},
      {R"({"id": 9223372036854775807})", Probe{INT64_MAX, std::nullopt, true}, ""},
      {R"({"id": -9223372036854775808})", Probe{INT64_MIN, std::nullopt, true}, ""},
      {R"({"ID": 7, "id": 0})", Probe{0, std::nullopt, true}, ""},
      {R"({"id\u0031": 5, "id": 1})", Probe{1, std::nullopt, true}, ""},
      {R"({"id": 7, "id": 7})", std::nullopt, "duplicate field `id`"},
      {R"({"i\u0064": 7, "id": 8})", std::nullopt, "duplicate field `id`"},
      {R"({})", std::nullopt, "missing field `id`"},
      {R"(null)", std::nullopt, "invalid type: null, expected struct Resp"},
      {R"([7])", std::nullopt, "invalid type: sequence, expected struct Resp"},
      {R"({"id": 5.0})", std::nullopt, "invalid type: floating point `5.0`, expected i64"},
      {R"({"id": 5e0})", std::nullopt, "invalid type: floating point `5.0`, expected i64"},
      {R"({"id": "5"})", std::nullopt, "invalid type: string \"5\", expected i64"},
      {R"({"id": null})", std::nullopt, "invalid type: null, expected i64"},
      {R"({"id": 9223372036854775808})", std::nullopt,
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"id": 1, "flag": null})", std::nullopt, "invalid type: null, expected a boolean"},
      {R"({"id": 1, "flag": "true"})", std::nullopt,
       "invalid type: string \"true\", expected a boolean"},
      {R"({"id": 1, "note": 3})", std::nullopt, "invalid type: integer `3`, expected a string"},
      {R"({"id": 7} {"id": 8})", std::nullopt, "trailing characters"},
      {R"({"id": 7}x)", std::nullopt, "trailing characters"},
      {"", std::nullopt, "EOF while parsing a value"},
      {"   ", std::nullopt, "EOF while parsing a value"},
      {R"({"id": 7)", std::nullopt, "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    auto r = read_body<Probe>(c.body, read_probe);
    if (c.want) {
      ASSERT_TRUE(r) << c.body << ": " << r.error().chain_text();
      EXPECT_EQ(*r, *c.want) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(fault_of(r.error()), c.fault) << c.body;
    }
  }
}

TEST(ReadBody, MalformedJsonFails) {
  for (std::string body : {R"({"id": 7,})", R"({'id': 7})", R"({"id": 07})", "{\"id\": 7, \"n\": \"\xff\"}",
                           R"({"id": tru})", R"({"id": 7, "n": "\ud800"})", "\xEF\xBB\xBF{\"id\": 7}",
                           "{\"id\": 7 /* c */}", "{\"id\": 1e400}", "{\"id\": 7}\f"}) {
    auto r = read_body<Probe>(body, read_probe);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().text(), kDecodeBodyError);
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_NE(r.error().cause()->text().find(" at line "), std::string::npos) << body;
  }
}

TEST(ReadBody, NamesLineAndColumn) {
  auto r = read_body<Probe>("{\n  \"x\": 1\n}", read_probe);
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->text(), "missing field `id` at line 3 column 1");
  EXPECT_EQ(r.error().chain_text(),
            "error decoding response body: missing field `id` at line 3 column 1");

  // On the second line the 5 stands in column 10; the reported column is 11, that of the character
  // after it.
  auto bad = read_body<Probe>("{\"id\": 1,\n \"note\": 5}", read_probe);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().cause()->text(), "invalid type: integer `5`, expected a string at line 2 column 11");
}

// Accepts whatever it is given, so only the parsing of the body can make the nesting test fail.
Result<std::int64_t> read_nesting(const nlohmann::json&) { return 1; }

TEST(ReadBody, RefusesNestingOf128) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The limit lies between these two: 127 open brackets read, 128 do not. Objects count in the
  // same way, as the second half shows with 128 of them around a 1.
  EXPECT_TRUE(read_body<std::int64_t>(nested(127), read_nesting));
  auto deep = read_body<std::int64_t>(nested(128), read_nesting);
  ASSERT_FALSE(deep);
  EXPECT_EQ(fault_of(deep.error()), "recursion limit exceeded");
  auto objects = std::string();
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1" + std::string(128, '}');
  auto deep_objects = read_body<std::int64_t>(objects, read_nesting);
  ASSERT_FALSE(deep_objects);
  EXPECT_EQ(fault_of(deep_objects.error()), "recursion limit exceeded");
}

// Gives the number of elements without looking at them, so a refusal below comes from the budget
// and not from a field.
Result<std::size_t> read_count(const nlohmann::json& j) { return j.size(); }

std::string repeated_list(std::string_view element, std::size_t count) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += element;
  }
  return out + "]";
}

TEST(ReadBody, AShapeThatCostsFarMoreThanItsSizeIsRefusedWhereItPassesTheBudget) {
  // Records of real replies cost a few times their text; a list of empty containers or of
  // one-digit numbers costs dozens, and is refused once it has used the fixed allowance.
  const std::string member =
      R"({"user_id":"0a1b2c3d-0000-4000-8000-00000000000a","username":"bob","display_name":null,)"
      R"("roleId":"0a1b2c3d-0000-4000-8000-00000000000b","roleName":"member","permissions":0,"rank":0,)"
      R"("isOwner":false})";
  struct Case {
    const char* what;
    std::string body;
    bool reads;
  };
  // Size alone does not decide: 10,000 full records read, while a million empty objects, about 3
  // MB of text, do not. The last case would end as an object of only ten members, yet it is
  // refused, so overwritten members use up the allowance too.
  const Case cases[] = {
      {"10,000 member records", repeated_list(member, 10000), true},
      {"50,000 ids", repeated_list("\"0a1b2c3d-0000-4000-8000-00000000000a\"", 50000), true},
      {"300,000 message ids", repeated_list("1234567", 300000), true},
      {"a few thousand empty objects", repeated_list("{}", 5000), true},
      {"a million empty objects", repeated_list("{}", 1000000), false},
      {"a million empty lists", repeated_list("[]", 1000000), false},
      {"four million digits", repeated_list("1", 4000000), false},
      {"an object of ten keys given a million times", "{" + [] {
         std::string members;
         for (int i = 0; i < 1000000; ++i) members += (i ? ",\"" : "\"") + std::to_string(i % 10) + "\":1";
         return members;
       }() + "}",
       false},
  };
  for (const auto& c : cases) {
    auto r = read_body<std::size_t>(c.body, read_count);
    EXPECT_EQ(r.has_value(), c.reads) << c.what << (r ? "" : ": " + r.error().chain_text());
    // The second condition keeps error() from being called on a result that read against
    // expectation.
    if (!c.reads && !r) {
      EXPECT_EQ(fault_of(r.error()), kJsonOverBudget) << c.what;
      // Refused near the allowance, not at the end of the body.
      const std::string& placed = r.error().cause()->text();
      ASSERT_NE(placed.find("at line 1 column "), std::string::npos) << placed;
      // The text ends in the column number, so what follows the last space is parsed. The bodies
      // hold no newline, which makes the column a measure of how far reading got: for the million
      // empty objects it must stay under 750,000 of about 3,000,000 characters.
      const std::size_t column = std::stoull(placed.substr(placed.rfind(' ') + 1));
      EXPECT_LT(column, c.body.size() / 4) << c.what;
    }
  }
}

struct Inner {
  std::int64_t x = 0;
};
Result<Inner> read_inner(const nlohmann::json& j) {
  auto o = TRY(Object::open(j, "Inner"));
  return Inner{TRY(o.i64("x"))};
}
// The list reader applies read_inner to each element and passes on its fault, so one bad element
// costs the whole list.
Result<std::vector<Inner>> read_outer(const nlohmann::json& j) {
  auto o = TRY(Object::open(j, "Outer"));
  return o.list<Inner>("a", read_inner);
}

TEST(ReadBody, RepeatedKeysInsideAReplacedValueAreForgotten) {
  // The first "a" and its repeated "x" are replaced by the second "a": only the later counts
  // where a record allows it, and the repeated key of the outer record still fails.
  auto r = read_body<std::vector<Inner>>(R"({"a": [{"x": 1, "x": 2}], "a": [{"x": 3}]})", read_outer);
  ASSERT_FALSE(r);
  EXPECT_EQ(fault_of(r.error()), "duplicate field `a`");

  // Here the value is already parsed, so read_list works without a body and its record of repeated
  // keys.
  auto list = nlohmann::json::parse(R"([{"x": 1}, {"x": 2}])");
  auto ok = read_list<Inner>(list, read_inner);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 2u);
}

TEST(ReadBody, ListElementFaultFailsTheList) {
  struct Case {
    std::string body;
    std::string fault;
  };
  // Null is not taken for an empty list, and neither is a missing key. Only a present [], tested
  // after the loop, gives an empty result.
  const Case cases[] = {
      {R"({"a": [{"x": 1}, {"y": 2}]})", "missing field `x`"},
      {R"({"a": [{"x": 1}, 5]})", "invalid type: integer `5`, expected struct Inner"},
      {R"({"a": null})", "invalid type: null, expected a sequence"},
      {R"({"a": [{"x": 1, "x": 1}]})", "duplicate field `x`"},
      {R"({"b": []})", "missing field `a`"},
  };
  for (const auto& c : cases) {
    auto r = read_body<std::vector<Inner>>(c.body, read_outer);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(fault_of(r.error()), c.fault) << c.body;
  }
  auto empty = read_body<std::vector<Inner>>(R"({"a": []})", read_outer);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Upper case, no hyphens, braces and the urn:uuid: prefix all name the same id. Refused are an
// empty text, a plain word, a text one digit short, an x in place of a hyphen, and a g, which is
// no hex digit.
TEST(ReadValue, UuidTextForms) {
  const std::string hyphenated = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const auto want = common::parse_uuid(hyphenated);
  ASSERT_TRUE(want);
  for (std::string text : {hyphenated, std::string("67E55044-10B1-426F-9247-BB680E5FE0C8"),
                           std::string("67e5504410b1426f9247bb680e5fe0c8"),
                           "{" + hyphenated + "}", "urn:uuid:" + hyphenated}) {
    auto r = read_uuid(nlohmann::json(text));
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, *want) << text;
  }
  for (std::string text : {"", "nope", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044x10b1-426f-9247-bb680e5fe0c8",
                           "67e55044-10b1-426f-9247-bb680e5fe0cg"}) {
    auto r = read_uuid(nlohmann::json(text));
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().text().starts_with("UUID parsing failed: ")) << r.error().text();
  }
  EXPECT_FALSE(read_uuid(nlohmann::json(5)));
}

TEST(ReadValue, WrongTypeOfBadTextDoesNotThrow) {
  // A value built by hand may hold bytes that are not UTF-8; describing it must not throw.
  auto r = read_i64(nlohmann::json(std::string("a\xff")));
  ASSERT_FALSE(r);
  // The stray byte shows up as EF BF BD, the UTF-8 form of the replacement character U+FFFD. Plain
  // dump() in nlohmann::json throws on such a string by default.
  EXPECT_EQ(r.error().text(), "invalid type: string \"a\xEF\xBF\xBD\", expected i64");
}

// Both ends of the range read and the next integer beyond each is refused. 1.0 and true are
// refused as well: a whole-valued float or a boolean is not converted.
TEST(ReadValue, Int32Range) {
  struct Case {
    nlohmann::json v;
    std::optional<std::int32_t> want;
  };
  const Case cases[] = {
      {nlohmann::json(2147483647), 2147483647},
      {nlohmann::json(-2147483648LL), INT32_MIN},
      {nlohmann::json(0), 0},
      {nlohmann::json(2147483648LL), std::nullopt},
      {nlohmann::json(-2147483649LL), std::nullopt},
      {nlohmann::json(1.0), std::nullopt},
      {nlohmann::json(true), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = read_i32(c.v);
    EXPECT_EQ(r ? std::optional<std::int32_t>(*r) : std::nullopt, c.want) << c.v.dump();
  }
}

}  // namespace json_read_test
}  // namespace ravik::wire
