// Values as Go prints them: %v of every kind, floats of both widths, and the
// JSON form used in scripts.
#include "platform/template/value.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tmpl {
namespace {

// A Value remembers its float width: 59.666668f prints the few digits that identify a float32,
// while the same number widened to double needs 59.66666793823242. Exponent form starts at 1e6
// upwards and below 0.0001 downwards, so 123456 and 0.0001 stay positional. Maps print sorted by
// key, records in the order their fields were given.
TEST(TemplateValue, PrintsAsGoPrintsWithV) {
  // One moment is used for several zones. Five hours behind UTC it falls on the evening before,
  // and a fixed zone prints its offset where UTC prints a name.
  const ktime::Instant epoch = ktime::Instant::FromUnix(0, 0, ktime::Zone::UTC());
  struct Case {
    const char *name;
    Value v;
    const char *want;
  } cases[] = {
      {"nil", Value(), "<nil>"},
      {"bool", Value(true), "true"},
      {"int", Value(-42), "-42"},
      {"float32 shortest for its width", Value(59.666668f), "59.666668"},
      {"float32 widened prints all its digits", Value(static_cast<double>(59.666668f)),
       "59.66666793823242"},
      {"float32 tenth", Value(0.1f), "0.1"},
      {"whole float", Value(100.0), "100"},
      {"exponent from 1e6", Value(1e6), "1e+06"},
      {"just below 1e6", Value(123456.0), "123456"},
      {"float32 exponent", Value(16777216.0f), "1.6777216e+07"},
      {"small", Value(0.0001), "0.0001"},
      {"smaller takes an exponent", Value(0.00001), "1e-05"},
      {"negative zero", Value(-0.0), "-0"},
      {"infinity", Value(std::numeric_limits<double>::infinity()), "+Inf"},
      {"not a number", Value(std::nan("")), "NaN"},
      {"text", Value("a b"), "a b"},
      {"raw html", Value::HTML("<b>"), "<b>"},
      {"list", Value(Value::List{Value(1), Value("a"), Value()}), "[1 a <nil>]"},
      {"map in key order", Value(Value::Map{{"b", Value(2)}, {"a", Value(1)}}), "map[a:1 b:2]"},
      {"record fields in declared order",
       Value::MakeRecord({{"Label", Value("Home")}, {"NewTab", Value(false)}}), "{Home false}"},
      {"instant in UTC", Value(epoch), "1970-01-01 00:00:00 +0000 UTC"},
      {"instant with fraction", Value(ktime::Instant::FromUnix(0, 500000000, ktime::Zone::UTC())),
       "1970-01-01 00:00:00.5 +0000 UTC"},
      {"instant in a fixed zone", Value(epoch.In(ktime::Zone::Fixed(-5 * 3600))),
       "1969-12-31 19:00:00 -0500 -0500"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatValue(c.v), c.want);
  }
}

// Zero numbers and empty text, lists and maps are false. Records and instants are true even when
// they hold nothing, so a template can't use if to detect an empty record. The text "0" is true
// because only its length matters.
TEST(TemplateValue, TruthFollowsGo) {
  struct Case {
    const char *name;
    Value v;
    bool want;
  } cases[] = {
      {"nil", Value(), false},
      {"false", Value(false), false},
      {"zero", Value(0), false},
      {"zero float", Value(0.0f), false},
      {"empty text", Value(""), false},
      {"empty list", Value(Value::List{}), false},
      {"empty map", Value(Value::Map{}), false},
      {"record", Value::MakeRecord({}), true},
      {"instant", Value(ktime::Instant()), true},
      {"text", Value("0"), true},
      {"negative", Value(-1), true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.v.Truth(), c.want);
  }
}

TEST(TemplateValue, JSONAsGoEncodesIt) {
  struct Case {
    const char *name;
    Value v;
    const char *want;
  } cases[] = {
      {"float32 keeps its shortest digits", Value(59.666668f), "59.666668"},
      {"whole float", Value(100.0), "100"},
      {"big float takes an exponent at 1e21", Value(1e21), "1e+21"},
      {"below 1e21 stays positional", Value(1e20), "100000000000000000000"},
      {"tiny float exponent without padding", Value(1e-7), "1e-7"},
      {"text with markup", Value("<a href='x'>&</a>"),
       "\"\\u003ca href='x'\\u003e\\u0026\\u003c/a\\u003e\""},
      {"controls and line separators", Value("a\n\t\x01\xE2\x80\xA8"), "\"a\\n\\t\\u0001\\u2028\""},
      {"invalid UTF-8", Value("\xff"), "\"\\ufffd\""},
      {"nil", Value(), "null"},
      {"list", Value(Value::List{Value(1), Value(true), Value("x")}), "[1,true,\"x\"]"},
      {"map sorted", Value(Value::Map{{"b", Value(1)}, {"a", Value(2)}}), "{\"a\":2,\"b\":1}"},
      {"record in order", Value::MakeRecord({{"Z", Value(1)}, {"A", Value::HTML("<i>")}}),
       "{\"Z\":1,\"A\":\"\\u003ci\\u003e\"}"},
      {"instant as RFC 3339", Value(ktime::Instant::FromUnix(0, 0, ktime::Zone::Fixed(3600))),
       "\"1970-01-01T01:00:00+01:00\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    std::string err;
    // The message in err is shown only when the call fails. Stopping here avoids comparing output
    // that was never completed.
    ASSERT_TRUE(AppendJSON(out, c.v, err)) << err;
    EXPECT_EQ(out, c.want);
  }
  // NaN has no JSON form, so the call returns false and explains itself in err. What is left in
  // out after a failure is not checked.
  std::string out;
  std::string err;
  EXPECT_FALSE(AppendJSON(out, Value(std::nan("")), err));
  EXPECT_EQ(err, "json: unsupported value: NaN");
}

// Equal addresses prove that a copy refers to the same list instead of duplicating 1000 elements.
// Copying a Value is therefore cheap, but a payload changed in place would change for every copy
// that shares it.
TEST(TemplateValue, CopiesShareTheirPayload) {
  Value::List big(1000, Value("x"));
  const Value a(std::move(big));
  const Value b = a; // NOLINT: the copy is the point
  EXPECT_EQ(&a.AsList(), &b.AsList());
  EXPECT_EQ(b.AsList().size(), 1000u);
}

} // namespace
} // namespace tmpl
