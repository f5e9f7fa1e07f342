// Requests over one connection, through the real server on 127.0.0.1: routing,
// HEAD, the fixed error answers byte for byte, limits, forms, cookies,
// headers, static files, keep-alive and pipelining.
// Sessions are reached through the App, as every client reaches them.
#include "platform/web/web.hpp"

#include <array>
#include <cstdint>

#include <gtest/gtest.h>

#include "platform/web/server_fixture.hpp"

namespace webtest {
namespace {

// Each row goes out on a connection of its own, because get() asks for a close. The rows rely on
// the order and the methods of the routes registered in SetUp(), so a change there can shift the
// expected status here.
TEST_F(ServerTest, RoutesAndFixedAnswers) {
  start();
  struct Case {
    const char *name, *method, *target;
    int status;
    std::string body;
    const char *contentType;
    // Rows that leave this out expect no Allow header at all; the 405 rows are the ones that name
    // it.
    const char *allow = nullptr;
  } cases[] = {
      {"root", "GET", "/", 200, "<p>root</p>", kHtml},
      {"query plays no part", "GET", "/?next=/admin", 200, "<p>root</p>", kHtml},
      {"letter case and one trailing slash ignored", "GET", "/ADMIN/", 200, "admin GET /ADMIN/",
       kPlain},
      {"any of the nine methods", "DELETE", "/admin", 200, "admin DELETE /admin", kPlain},
      {"two trailing slashes do not match", "GET", "/admin//", 404, "Cannot GET /admin//", kPlain},
      {"no route", "GET", "/nothing", 404, "Cannot GET /nothing", kPlain},
      {"path as received, without the query", "PUT", "/No%20Such/?q=1", 404,
       "Cannot PUT /No%20Such/", kPlain},
      {"route but not for the method", "POST", "/", 405, "Method Not Allowed", kPlain, "GET, HEAD"},
      {"GET-only route allows HEAD too", "DELETE", "/fails", 405, "Method Not Allowed", kPlain,
       "GET, HEAD"},
      {"static route allows GET and HEAD", "POST", "/assets/app.css", 405, "Method Not Allowed",
       kPlain, "GET, HEAD"},
      {"unknown method", "FOO", "/", 400, "Invalid http method", kPlain},
      {"methods are case sensitive", "get", "/", 400, "Invalid http method", kPlain},
      {"a method outside the nine", "PROPFIND", "/admin", 400, "Invalid http method", kPlain},
      {"handler error: 500 with its text only", "GET", "/fails", 500,
       "template \"index\" failed: <boom>", kPlain},
      {"a throwing handler is a 500, details kept in", "GET", "/throws", 500,
       "Internal Server Error", kPlain},
      {"static miss passes on to later routes", "GET", "/assets/late", 200, "late route", kPlain},
      {"static hit comes first", "GET", "/assets/app.css", 200, "body{color:red}",
       "text/css; charset=utf-8"},
      {"static folder without index.html", "GET", "/assets/", 404, "Cannot GET /assets/", kPlain},
      {"prefix is a whole segment", "GET", "/assetsx/app.css", 404, "Cannot GET /assetsx/app.css",
       kPlain},
      {"a route with the paths below it: itself", "GET", "/tree", 200, "tree /tree", kPlain},
      {"a route with the paths below it: below", "GET", "/Tree/2026-03/", 200,
       "tree /Tree/2026-03/", kPlain},
      {"a route with the paths below it: a whole segment", "GET", "/treehouse", 404,
       "Cannot GET /treehouse", kPlain},
      {"a route with the paths below it: its methods", "POST", "/tree/x", 405, "Method Not Allowed",
       kPlain, "GET, HEAD"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = exchange(get(c.method, c.target));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->Header("Content-Type"), c.contentType);
    // The length is derived from the expected body, so "Cannot GET /nothing" must come with a
    // Content-Length of 19.
    EXPECT_EQ(r->Header("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(r->Header("Allow"), c.allow ? std::optional<std::string>(c.allow) : std::nullopt);
    EXPECT_FALSE(r->Header("Server")) << r->raw;
    // The /fails handler adds a cookie and half a page before it returns its error, so a cookie
    // here would mean the abandoned response was sent along with the 500.
    if (c.status == 500) {
      EXPECT_EQ(r->Count("Set-Cookie"), 0) << "nothing of the failed page is sent";
    }
  }
}

TEST_F(ServerTest, HeadIsGetWithoutBody) {
  start();
  // One target for each way a body is made: a handler, a file, and a folder answered by its
  // index.html, here asked for without the trailing slash.
  for (const char *target : {"/", "/assets/chart.js", "/assets/withindex"}) {
    SCOPED_TRACE(target);
    auto full = exchange(get("GET", target));
    ASSERT_TRUE(full);
    // HEAD and then GET on one connection: a stray body would corrupt the second reply.
    Connection conn(port_);
    // Written by hand because get() would add "Connection: close", and the GET that follows needs
    // this connection to stay open.
    ASSERT_TRUE(conn.Send(std::string("HEAD ") + target + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    // Read(true) takes the headers only and leaves later bytes in the client's buffer. A body sent
    // by mistake would therefore be parsed as the start of the next reply and fail the checks
    // below.
    auto head = conn.Read(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, full->status);
    // A HEAD answer states the size the GET body would have, not zero, although no body follows.
    EXPECT_EQ(head->Header("Content-Length"), std::to_string(full->body.size()));
    EXPECT_EQ(head->Header("Content-Type"), full->Header("Content-Type"));
    EXPECT_EQ(head->Count("Set-Cookie"), full->Count("Set-Cookie"));
    ASSERT_TRUE(conn.Send(get("GET", target)));
    auto again = conn.Read();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, full->body);
  }
}

TEST_F(ServerTest, RequestLimits) {
  start();
  // A request whose line and headers take exactly `size` bytes, final CRLF included.
  auto sized = [](std::size_t size) {
    const std::string head = "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\nX-Pad: ";
    // The padding is what remains after the 51 bytes of `head` and the 4 bytes of the final CRLF
    // pair: sized(4096) holds 4096 - 51 - 4 = 4041 letters. `size` must be at least 55, or the
    // unsigned subtraction wraps round.
    return head + std::string(size - head.size() - 4, 'p') + "\r\n\r\n";
  };
  // "x=" counts towards the body, so `n` letters make n + 2 bytes. body(4194302) is exactly 4 MiB
  // and /size answers "4194302"; body(4194303) is 4194305 bytes, one over the limit.
  auto body = [](std::size_t n) {
    return "POST /size HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Type: "
           "application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(n + 2) + "\r\n\r\nx=" + std::string(n, 'a');
  };
  // The rows come in pairs around each limit. The chunk size 400001 is hexadecimal for 4194305,
  // again one byte over 4 MiB. The row declaring 9999999999 bytes never sends a body, so the
  // server has to refuse it from the headers alone; waiting for the body would run into the
  // client's five-second time-out.
  struct Case {
    const char *name;
    std::string request;
    int status;
    std::string reply;
  } cases[] = {
      {"headers of 4096 bytes", sized(4096), 200, "<p>root</p>"},
      {"headers of 4097 bytes", sized(4097), 431, "Request Header Fields Too Large"},
      {"huge headers", sized(100000), 431, "Request Header Fields Too Large"},
      {"body of 4 MiB", body(4194304 - 2), 200, std::to_string(4194304 - 2)},
      {"body one byte over", body(4194304 - 1), 413, "Request Entity Too Large"},
      {"declared length over the limit",
       "POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: 9999999999\r\n\r\n", 413,
       "Request Entity Too Large"},
      {"chunked body over the limit",
       "POST /size HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n400001\r\n" +
           std::string(0x400001, 'a') + "\r\n0\r\n\r\n",
       413, "Request Entity Too Large"},
      {"not HTTP", "HELLO\r\n\r\n", 400, "Bad Request"},
      {"bad Content-Length", "POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: abc\r\n\r\n", 400,
       "Bad Request"},
      {"bad chunk", "POST /size HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       400, "Bad Request"},
      {"space in the target", "GET /a b HTTP/1.1\r\nHost: t\r\n\r\n", 400, "Bad Request"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Exchange() is not used here because it gives up when Send() fails, and a refused request may
    // well fail part way through sending while its answer is still readable.
    Connection conn(port_);
    conn.Send(c.request); // the server may stop reading early; the answer must still arrive
    auto r = conn.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.reply);
    // After a refusal the unread rest of the request could be taken for a new one, so the server
    // must announce the close and carry it out. Closed() also fails if bytes beyond the stated
    // body are left in the buffer, so this shows that nothing follows the error text.
    if (c.status != 200) {
      EXPECT_EQ(r->Header("Content-Type"), kPlain);
      EXPECT_EQ(r->Header("Connection"), "close");
      EXPECT_TRUE(conn.Closed());
    }
  }
}

TEST_F(ServerTest, FormValues) {
  start();
  // X-Field tells the /form handler which field to look up and send back. An empty `type` leaves
  // the Content-Type header out altogether, rather than sending it empty.
  auto post = [](const std::string &field, const std::string &query, const std::string &type,
                 const std::string &body) {
    return "POST /form" + query + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\nX-Field: " + field +
           "\r\n" + (type.empty() ? "" : "Content-Type: " + type + "\r\n") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // The boundary must stay the same, letter case included, as the one written out in multipart()
  // and in the file-part row below.
  const std::string mp = "multipart/form-data; boundary=B0uNd";
  auto multipart = [](std::initializer_list<std::pair<const char *, const char *>> fields) {
    std::string out;
    for (const auto &[k, v] : fields)
      out += std::string("--B0uNd\r\nContent-Disposition: form-data; name=\"") + k + "\"\r\n\r\n" +
             v + "\r\n";
    return out + "--B0uNd--\r\n";
  };
  const std::string urlenc = "application/x-www-form-urlencoded";
  // The query is looked at before the body, and within each the first occurrence of a name
  // decides. With "?u=&u=second" and the body "u=body", the first `u` in the query is empty, so
  // "second" is passed over and the body supplies "body". With two multipart fields `u`, "" and
  // then "2", the empty first one is the result.
  struct Case {
    const char *name;
    std::string request, want;
  } cases[] = {
      {"query", post("username", "?username=bob&x=1", "", ""), "bob"},
      {"urlencoded body", post("username", "", urlenc, "x=1&username=J+D%C3%A9"), "J D\xC3\xA9"},
      {"media type with charset", post("a", "", urlenc + "; charset=UTF-8", "a=1"), "1"},
      {"multipart body", post("username", "", mp, multipart({{"username", "carol"}})), "carol"},
      {"query before body", post("u", "?u=query", urlenc, "u=body"), "query"},
      {"empty in query: body counts", post("u", "?u=", urlenc, "u=body"), "body"},
      {"first occurrence decides in its place", post("u", "?u=&u=second", urlenc, "u=body"),
       "body"},
      {"urlencoded before multipart is moot: one body",
       post("u", "", mp, multipart({{"u", ""}, {"u", "2"}})), ""},
      {"missing everywhere", post("nope", "?a=1", urlenc, "b=2"), ""},
      {"body of another type is not read", post("u", "", "text/plain", "u=x"), ""},
      {"file part is not a value",
       post("f", "", mp,
            "--B0uNd\r\nContent-Disposition: form-data; name=\"f\"; "
            "filename=\"a.txt\"\r\n\r\ndata\r\n--B0uNd--\r\n"),
       ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = exchange(c.request);
    ASSERT_TRUE(r);
    // A field that is not found is no error: the handler still answers 200, with an empty body.
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.want);
  }
}

TEST_F(ServerTest, ExpectContinue) {
  start();
  Connection conn(port_);
  // Only the headers go out here. The five bytes promised are held back until the interim answer
  // has been read, so a server that waited for the body first would make the next Read() time out.
  ASSERT_TRUE(conn.Send("POST /size HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Type: "
                        "application/x-www-form-urlencoded\r\nContent-Length: 5\r\n\r\n"));
  // A 100 answer ends with its headers, so it is read like the answer to a HEAD.
  auto interim = conn.Read(true);
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(conn.Send("x=abc"));
  auto r = conn.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The five bytes "x=abc" give the field `x` a value of three characters.
  EXPECT_EQ(r->body, "3");
}

// Every response sent is counted by its status class (the program's /metrics
// reports them): handlers', static files' and the fixed answers alike; the
// interim 100 Continue is not a response of its own.
TEST_F(ServerTest, ResponsesAreCountedByStatusClass) {
  start();
  // Slot 0 counts the 1xx answers and slot 4 the 5xx ones; a server that has answered nothing has
  // zero in all five.
  EXPECT_EQ(app_.ResponsesByClass(), (std::array<std::uint64_t, 5>{}));
  // These requests do not ask for a close; exchange() drops the connection itself once it has read
  // the one reply.
  for (const char *request : {
           "GET / HTTP/1.1\r\nHost: t\r\n\r\n",               // 200, a handler
           "GET /assets/app.css HTTP/1.1\r\nHost: t\r\n\r\n", // 200, a static file
           "GET /headers HTTP/1.1\r\nHost: t\r\n\r\n",        // 307
           "GET /nowhere HTTP/1.1\r\nHost: t\r\n\r\n",        // 404
           "BREW / HTTP/1.1\r\nHost: t\r\n\r\n",              // 400
           "GET /fails HTTP/1.1\r\nHost: t\r\n\r\n",          // 500
       }) {
    SCOPED_TRACE(request);
    ASSERT_TRUE(exchange(request));
  }
  Connection conn(port_);
  ASSERT_TRUE(conn.Send("POST /size HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Type: "
                        "application/x-www-form-urlencoded\r\nContent-Length: 5\r\n\r\n"));
  ASSERT_TRUE(conn.Read(true));
  ASSERT_TRUE(conn.Send("x=abc"));
  ASSERT_TRUE(conn.Read());
  // By class: no 1xx, since the interim answer is left out; three 2xx (the root page, the style
  // sheet and this /size answer); one 3xx; two 4xx (404 and 400); one 5xx. The check follows the
  // last Read() with no wait between, so a response has to be counted by the time the client has
  // it.
  EXPECT_EQ(app_.ResponsesByClass(), (std::array<std::uint64_t, 5>{0, 3, 1, 2, 1}));
}

TEST_F(ServerTest, Cookies) {
  start();
  // The handler puts brackets round the value, so a missing cookie shows as "[]" and cannot be
  // mistaken for an empty reply. The value comes back exactly as sent: "J%20D" keeps its percent
  // code and the stray quote stays, unlike form values, which are decoded.
  struct Case {
    const char *name, *headers, *want;
  } cases[] = {
      {"absent", "", "[]"},
      {"present", "Cookie: admin_username=bob; admin_password_hash=abc\r\n", "[bob]"},
      {"first of the name", "Cookie: x=1; admin_username=bob; admin_username=eve\r\n", "[bob]"},
      {"first Cookie header that has it", "Cookie: x=1\r\ncookie: admin_username=ann\r\n", "[ann]"},
      {"value written unencoded", "Cookie: admin_username=J%20D\"\r\n", "[J%20D\"]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = exchange(get("GET", "/cookie", c.headers));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, c.want);
  }
}

TEST_F(ServerTest, HandlerHeadersCannotSplitTheResponse) {
  start();
  auto r = exchange(get("GET", "/headers"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 307);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->Header("Content-Length"), "0");
  // Header() gives only the first match, so the cookies are gathered by hand to check both of them
  // and their order.
  std::vector<std::string> cookies;
  for (const auto &[k, v] : r->headers)
    if (k == "Set-Cookie")
      cookies.push_back(v);
  // CR and LF are dropped from a value and the text on either side is joined: "x=1\r\nInjected:
  // yes" becomes the single value "x=1Injected: yes", and no header of its own comes of it.
  EXPECT_EQ(cookies, (std::vector<std::string>{"x=1Injected: yes", "y=2body"}));
  EXPECT_FALSE(r->Header("Injected"));
  // A header whose name holds a space or a line break is left out whole. Sent as given,
  // "Bad\r\nName" would have put a line "Name: v" on the wire, which the next check looks for.
  EXPECT_FALSE(r->Header("Bad Name"));
  EXPECT_FALSE(r->Header("Name"));
  // A tab is allowed inside a value and is kept; the control character 0x7f after it is removed.
  EXPECT_EQ(r->Header("X-Tab"), "a\tb");
  // The redirect target goes through the same filter, so the second "Location:" ends up as text
  // inside the one real header.
  EXPECT_EQ(r->Count("Location"), 1);
  EXPECT_EQ(r->Header("Location"), "./Location: http://evil/");
}

TEST_F(ServerTest, StaticFiles) {
  start();
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "assets" / "app.css").c_str(), &st), 0);
  auto first = exchange(get("GET", "/assets/app.css"));
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->Header("Last-Modified"));
  // The server's own date is kept so that a row below can send it back unchanged in
  // If-Modified-Since and get a 304.
  const std::string lastModified = *first->Header("Last-Modified");
  EXPECT_TRUE(lastModified.ends_with(" GMT")) << lastModified;

  // The paths that try to leave the folder all lead to a file that exists if taken literally or
  // decoded: "css%2F..%2F..%2Fsecret.txt" becomes css/../../secret.txt, which is the real
  // secret.txt. Except for the backslash form, a 404 there therefore means the path was refused,
  // not that nothing was found. The error text repeats the path still encoded, as received.
  struct Case {
    const char *name;
    std::string target, headers;
    int status;
    std::string body;
    const char *contentType;
  } cases[] = {
      {"file with its type", "/assets/app.css", "", 200, "body{color:red}",
       "text/css; charset=utf-8"},
      {"prefix ignores letter case", "/ASSETS/app.css", "", 200, "body{color:red}",
       "text/css; charset=utf-8"},
      {"large file whole", "/assets/chart.js", "", 200, std::string(200 * 1024, 'x'),
       "text/javascript; charset=utf-8"},
      {"Range ignored", "/assets/chart.js", "Range: bytes=0-9\r\n", 200,
       std::string(200 * 1024, 'x'), "text/javascript; charset=utf-8"},
      {"not compressed", "/assets/app.css", "Accept-Encoding: gzip, br\r\n", 200, "body{color:red}",
       "text/css; charset=utf-8"},
      {"folder answered by index.html", "/assets/withindex/", "", 200, "<p>index</p>", kHtml},
      {"not modified since", "/assets/app.css", "If-Modified-Since: " + lastModified + "\r\n", 304,
       "", nullptr},
      {"modified since", "/assets/app.css", "If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\n",
       200, "body{color:red}", "text/css; charset=utf-8"},
      {"missing file", "/assets/none.css", "", 404, "Cannot GET /assets/none.css", kPlain},
      {"dot-dot", "/assets/../secret.txt", "", 404, "Cannot GET /assets/../secret.txt", kPlain},
      {"encoded dot-dot", "/assets/%2e%2e/secret.txt", "", 404,
       "Cannot GET /assets/%2e%2e/secret.txt", kPlain},
      {"encoded slashes", "/assets/css%2F..%2F..%2Fsecret.txt", "", 404,
       "Cannot GET /assets/css%2F..%2F..%2Fsecret.txt", kPlain},
      {"encoded backslash", "/assets/..%5csecret.txt", "", 404,
       "Cannot GET /assets/..%5csecret.txt", kPlain},
      {"link to a folder outside", "/assets/up/secret.txt", "", 404,
       "Cannot GET /assets/up/secret.txt", kPlain},
      {"link to a file outside", "/assets/secret.css", "", 404, "Cannot GET /assets/secret.css",
       kPlain},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = exchange(get("GET", c.target, c.headers));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    // The 304 row has no type, so the header must be absent there, not merely empty.
    EXPECT_EQ(r->Header("Content-Type"),
              c.contentType ? std::optional<std::string>(c.contentType) : std::nullopt);
    EXPECT_FALSE(r->Header("Cache-Control"));
    EXPECT_FALSE(r->Header("Content-Encoding"));
    EXPECT_FALSE(r->Header("Accept-Ranges"));
    EXPECT_FALSE(r->Header("Server"));
    if (c.status == 200 || c.status == 304) {
      EXPECT_EQ(r->Header("Last-Modified"), lastModified);
    }
    // The search minds letter case: the 404 texts repeat "secret.txt" from the path, and only the
    // file's content is in capitals.
    EXPECT_EQ(r->body.find("SECRET"), std::string::npos);
  }
}

// The Date header and a file's Last-Modified past 2038, beyond a 32-bit
// time_t: both are read in 64-bit seconds on every target.
TEST_F(ServerTest, DatesAfter2038) {
  const fs::path css = root_ / "assets" / "app.css";
  // Both values lie past 2147483647, the largest a signed 32-bit count of seconds can hold. The
  // first entry is the access time, the second the modification time that Last-Modified reports.
  const timespec times[2] = {{2208988800, 0}, {2208988800, 0}}; // 2040-01-01T00:00:00Z
  ASSERT_EQ(::utimensat(AT_FDCWD, css.c_str(), times, 0), 0);
  // The clock is replaced before start(), while no server thread is there to read it. The value is
  // 59 days, 12:34:56 after the file's date, which lands on the leap day, 29 February 2040.
  ktime::SetClockForTesting(
      [] { return ktime::Instant::FromUnix(2214131696, 0, ktime::Zone::UTC()); });
  start();
  auto r = exchange(get("GET", "/assets/app.css"));
  app_.Stop(); // no thread reads the clock while it is put back
  server_.join();
  ktime::SetClockForTesting({});
  // TearDown() finds the thread already joined and skips its own check of served_, so it is made
  // here.
  EXPECT_TRUE(served_) << served_.error().message();
  // This assertion waits until the clock is restored: a fatal failure leaves the test at once, and
  // the replaced clock would carry over into later tests.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "body{color:red}");
  EXPECT_EQ(r->Header("Date"), "Wed, 29 Feb 2040 12:34:56 GMT");
  EXPECT_EQ(r->Header("Last-Modified"), "Sun, 01 Jan 2040 00:00:00 GMT");
}

TEST_F(ServerTest, LargeFileStreamedWhole) {
  // Larger than what the server keeps in memory, with a pattern that shows
  // misplaced pieces.
  std::string big(9 << 20, '\0');
  // The letter moves on by 7 for each byte and by 1 more for each 4096-byte block: byte 0 is 'a',
  // byte 1 is 'h' and byte 4096 is 'v'. A piece shifted by one block thus differs in every byte,
  // which a pattern repeating per block would hide.
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  write(root_ / "assets" / "big.bin", big);
  start();
  Connection conn(port_);
  // All three requests go out together, so each reply must end exactly where its headers say. A
  // HEAD body, or a file body too long or too short, would spoil the reading of the reply after
  // it.
  ASSERT_TRUE(conn.Send("HEAD /assets/big.bin HTTP/1.1\r\nHost: t\r\n\r\n"
                        "GET /assets/big.bin HTTP/1.1\r\nHost: t\r\n\r\n"
                        "GET /assets/app.css HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto head = conn.Read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(big.size()));
  EXPECT_EQ(head->Header("Content-Type"), "application/octet-stream");
  auto r = conn.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Compared with == inside EXPECT_TRUE so that a failure prints the size and not nine megabytes
  // of text.
  EXPECT_TRUE(r->body == big) << "body of " << r->body.size() << " bytes differs";
  auto next = conn.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "body{color:red}");
}

TEST_F(ServerTest, KeepAliveAndPipelining) {
  start();
  Connection conn(port_);
  // The requests arrive back to back, and the replies must come in the same order. The last is a
  // 404, which leaves the connection usable, unlike the refusals in RequestLimits.
  ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\nGET /admin HTTP/1.1\r\nHost: t\r\n\r\n"
                        "GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n"));
  for (const char *want : {"<p>root</p>", "admin GET /admin", "Cannot GET /nothing"}) {
    auto r = conn.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, want);
    // HTTP/1.1 keeps connections open by default, so the server has nothing to announce.
    EXPECT_FALSE(r->Header("Connection"));
  }
  // Sent on the same connection, and without a Host header, which HTTP/1.0 does not require.
  ASSERT_TRUE(conn.Send("GET / HTTP/1.0\r\n\r\n"));
  auto old = conn.Read();
  ASSERT_TRUE(old);
  EXPECT_EQ(old->raw.substr(0, 8), "HTTP/1.0");
  EXPECT_TRUE(conn.Closed()) << "HTTP/1.0 without keep-alive closes";
}

} // namespace
} // namespace webtest
