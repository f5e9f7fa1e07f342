// The framing checks on their own: folded header lines and the one transfer
// coding a request may carry.
#include "platform/web/framing.hpp"

#include <gtest/gtest.h>

namespace {

using web::detail::AcceptableTransferEncoding;
using web::detail::HasFoldedLine;

// A fold is a line break followed by a space or a tab before the blank line that ends the headers.
// Until that blank line has arrived the answer is false, even if a fold is already visible.
TEST(FramingTest, FoldedHeaderLines) {
  struct Case {
    const char *name;
    // May run on into the body. In the last case the body itself starts with a line break and a
    // space, which must not count as a fold.
    std::string_view head;
    bool folded;
  };
  const Case cases[] = {
      {"plain", "GET / HTTP/1.1\r\nHost: a\r\nX: b c\r\n\r\n", false},
      {"space after a line", "GET / HTTP/1.1\r\nX: b\r\n c\r\n\r\n", true},
      {"tab after a line", "GET / HTTP/1.1\r\nX: b\r\n\tc\r\n\r\n", true},
      {"right after the request line", "GET / HTTP/1.1\r\n Host: a\r\n\r\n", true},
      {"not whole yet", "GET / HTTP/1.1\r\nX: b\r\n c", false},
      {"space in the body only", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n\r\n a", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HasFoldedLine(c.head), c.folded);
  }
}

// The elements of all fields are judged together, after trimming blanks and dropping empty
// elements: exactly one must remain, and it must be "chunked" without parameters.
TEST(FramingTest, OnlyOneChunkedCoding) {
  struct Case {
    const char *name;
    // One entry per header field. No entries at all is acceptable, but a field that is present and
    // names no coding is not.
    std::vector<std::string_view> values;
    bool acceptable;
  };
  const Case cases[] = {
      {"no field", {}, true},
      {"chunked", {"chunked"}, true},
      {"letter case and blanks", {" Chunked\t"}, true},
      {"empty elements", {", chunked ,"}, true},
      {"gzip before", {"gzip, chunked"}, false},
      {"gzip after", {"chunked, gzip"}, false},
      {"identity", {"identity"}, false},
      {"twice in one field", {"chunked, chunked"}, false},
      {"in two fields", {"gzip", "chunked"}, false},
      {"chunked in two fields", {"chunked", "chunked"}, false},
      {"with a parameter", {"chunked;x=1"}, false},
      {"empty", {""}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AcceptableTransferEncoding(c.values), c.acceptable);
  }
}

} // namespace
