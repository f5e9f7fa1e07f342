// Decoding of form fields, cookies and header parameters.
#include "platform/web/form.hpp"

#include <gtest/gtest.h>

namespace web::detail {
namespace {

// A malformed escape is kept as it stands and is no error: "a%4" lacks its second hex digit and
// "%zz%" has no valid digits, so both come back unchanged.
TEST(FormTest, DecodeComponent) {
  struct Case {
    const char *name, *in;
    // When true, '+' decodes to a space, as in forms; when false it stays, as in paths. An escaped
    // plus is not affected: "%2B" gives '+' even with the flag set, so decoded bytes are not read
    // a second time.
    bool plus;
    const char *want;
  } cases[] = {
      {"plain", "abc", true, "abc"},
      {"plus as space", "a+b", true, "a b"},
      {"plus kept in paths", "a+b", false, "a+b"},
      {"escapes", "%41%62%2f%2B", true, "Ab/+"},
      {"escape at end", "a%4", true, "a%4"},
      {"bad hex kept", "%zz%", true, "%zz%"},
      {"utf-8 bytes", "%C3%A9", true, "\xC3\xA9"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeComponent(c.in, c.plus), c.want);
  }
}

// Repeated names are kept rather than merged: "b=2&a=1&b=3" gives three fields. A piece with no
// '=' still counts as a field with an empty value, while a piece with nothing in it is dropped.
TEST(FormTest, ParseURLEncoded) {
  struct Case {
    const char *name, *in;
    // The expected names and values are in decoded form. Only '&' separates pairs, so "a=1;b=2" is
    // one field `a` whose value is "1;b=2".
    Fields want;
  } cases[] = {
      {"empty", "", {}},
      {"pairs in order", "b=2&a=1&b=3", {{"b", "2"}, {"a", "1"}, {"b", "3"}}},
      {"empty pieces skipped", "&&a=1&", {{"a", "1"}}},
      {"name without value", "flag&x=", {{"flag", ""}, {"x", ""}}},
      {"first '=' splits", "k=a=b", {{"k", "a=b"}}},
      {"decoded", "na%6De=J+Doe%21", {{"name", "J Doe!"}}},
      {"semicolon is data", "a=1;b=2", {{"a", "1;b=2"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseURLEncoded(c.in), c.want);
  }
}

TEST(FormTest, ParseMultipart) {
  // The boundary as a header parameter would carry it; the two leading dashes belong to the
  // delimiter lines and are added below.
  const std::string b = "XyZ";
  // Builds one part: delimiter line, disposition header, blank line, content. The last CRLF
  // belongs to the delimiter that follows, not to the content, which is why "1" is expected back
  // without a line break while the CRLF inside "two\r\nlines" survives.
  auto part = [&](const std::string &disposition, const std::string &content) {
    return "--" + b + "\r\nContent-Disposition: " + disposition + "\r\n\r\n" + content + "\r\n";
  };
  // The two dashes after the boundary mark the end of the whole body, where a plain delimiter
  // would open another part.
  const std::string end = "--" + b + "--\r\n";
  // The bodies probe where a part begins and ends and which parts count. "--XyZ-not" starts like a
  // delimiter but goes on with other text, so it remains content. A part with no delimiter after
  // it is lost, yet the parts before it are still returned. Text ahead of the first delimiter is
  // ignored.
  struct Case {
    std::string name, body;
    // Only parts with a name and without a real file name are expected here. A `filename`
    // parameter that is present but empty does not turn a field into a file.
    Fields want;
  } cases[] = {
      {"two fields",
       part("form-data; name=\"a\"", "1") + part("form-data; name=\"b\"", "two\r\nlines") + end,
       {{"a", "1"}, {"b", "two\r\nlines"}}},
      {"preamble and unquoted name",
       "ignored\r\n" + part("form-data; name=a", "x") + end,
       {{"a", "x"}}},
      {"file parts are not fields",
       part("form-data; name=\"f\"; filename=\"x.txt\"", "data") +
           part("form-data; name=\"g\"", "v") + end,
       {{"g", "v"}}},
      {"empty filename is a field",
       part("form-data; name=\"f\"; filename=\"\"", "v") + end,
       {{"f", "v"}}},
      {"header names ignore case",
       "--XyZ\r\ncontent-disposition: form-data; name=\"k\"\r\nContent-Type: "
       "text/plain\r\n\r\nv\r\n" +
           end,
       {{"k", "v"}}},
      {"quoted name with escapes", part("form-data; name=\"a\\\"b\"", "v") + end, {{"a\"b", "v"}}},
      {"boundary-like text inside content",
       part("form-data; name=\"a\"", "--XyZ-not\r\n-XyZ") + end,
       {{"a", "--XyZ-not\r\n-XyZ"}}},
      {"unterminated part dropped, earlier kept",
       part("form-data; name=\"a\"", "1") +
           "--XyZ\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\nno end",
       {{"a", "1"}}},
      {"no delimiter at all", "a=1&b=2", {}},
      {"nameless part skipped",
       part("form-data", "x") + part("form-data; name=\"n\"", "y") + end,
       {{"n", "y"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseMultipart(c.body, b), c.want);
  }
  EXPECT_TRUE(ParseMultipart(part("form-data; name=\"a\"", "1") + end, "").empty());
}

// MediaType drops parameters and surrounding blanks and lowers the letter case, so its result can
// be compared directly with a lower-case literal.
TEST(FormTest, HeaderParamAndMediaType) {
  EXPECT_EQ(MediaType("Multipart/Form-Data; boundary=x"), "multipart/form-data");
  EXPECT_EQ(MediaType(" application/x-www-form-urlencoded "), "application/x-www-form-urlencoded");
  EXPECT_EQ(MediaType(""), "");
  struct Case {
    const char *name, *value, *param;
    // An absent parameter is nullopt, which differs from one present with an empty value. Quotes
    // are removed from the result, and a semicolon inside them does not end it: "a b;c" comes back
    // whole. With "a=1; b=2; a=3" the first `a` decides.
    std::optional<std::string> want;
  } cases[] = {
      {"token", "multipart/form-data; boundary=abc", "boundary", "abc"},
      {"quoted", "multipart/form-data; boundary=\"a b;c\"", "boundary", "a b;c"},
      {"name ignores case", "text/plain; CharSet=utf-8", "charset", "utf-8"},
      {"absent", "text/plain", "charset", std::nullopt},
      {"first of several", "x; a=1; b=2; a=3", "a", "1"},
      {"empty value", "x; a=", "a", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HeaderParam(c.value, c.param), c.want);
  }
}

// Names must match whole and in the same letter case, so neither "user=bob" nor "U=bob" answers a
// search for `u`. Only the first '=' splits a piece: "t=a=b" gives "a=b".
TEST(FormTest, CookieValue) {
  struct Case {
    const char *name, *header, *cookie;
    // As with header parameters, nullopt means that no piece has the name, while "u=" is a cookie
    // found with an empty value. A bare "u" is no cookie, and the search goes on to the next
    // piece.
    std::optional<std::string_view> want;
  } cases[] = {
      {"single", "a=1", "a", "1"},
      {"among others", "x=0; admin_username=bob; y=2", "admin_username", "bob"},
      {"first of a name counts", "u=bob; u=eve", "u", "bob"},
      {"blanks trimmed", "  u =  bob  ;v=1", "u", "bob"},
      {"names are case sensitive", "U=bob", "u", std::nullopt},
      {"empty value", "u=; v=1", "u", ""},
      {"no prefix match", "user=bob", "u", std::nullopt},
      {"value keeps '='", "t=a=b", "t", "a=b"},
      {"piece without '=' skipped", "u; u=bob", "u", "bob"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CookieValue(c.header, c.cookie), c.want);
  }
}

} // namespace
} // namespace web::detail
