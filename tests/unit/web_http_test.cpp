// The web layer's plain HTTP side, driven over loopback sockets.
#include <sys/stat.h>

#include "embedded_files.h"
#include "web_harness.h"

using namespace webtest;

namespace {

// Drives the web layer over loopback with raw request bytes and compares the answers byte for
// byte. A test's Harness owns the server, its `behaviour` callback plays the application's
// handler, and the events it records show what that handler was asked. Behaviour and options are
// set before listen(), and a Client connects only after it. No other thread runs the server: it
// gets on with its work while a Client waits for bytes or the test polls, so the recorded events
// are checked after the answer has been taken. The DocRoot fixture does the same setup for tests
// that serve files.
static const char EMPTY_200[] =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n";

// Admits every plain request and lets `answer` handle it by its uri; its
// result is the handler's.
void answer_requests(
    Harness &h,
    std::function<int(struct mg_connection *, const std::string &)> answer) {
  // `answer` is copied into the stored callback because that outlives this call. What the caller's
  // lambda captures by reference must outlive the server too, so the tests declare such buffers
  // before their Harness.
  h.behaviour = [answer](struct mg_connection *conn, enum mg_event ev) {
    if (ev == MG_AUTH) return 1;
    // Events other than authorisation and requests, such as MG_CLOSE, get 0 and never reach
    // `answer`.
    return ev == MG_REQUEST ? answer(conn, conn->uri) : 0;
  };
}

// The handler answers with nothing, so each request costs a fixed answer.
int answer_empty(struct mg_connection *, enum mg_event ev) {
  // Returning 1 for a request without sending anything makes the layer finish the answer itself,
  // and the client then reads exactly EMPTY_200.
  return ev == MG_AUTH || ev == MG_REQUEST ? 1 : 0;
}

// The path is percent-decoded first, then backslashes become slashes, and "." and ".." segments
// are dropped, not resolved: "/css/../js/mpd.js" keeps "/css". Because decoding comes first,
// "%2e%2e" is dropped just like "..", while the query is split off before it, so "%3F" stays in
// the path. A broken escape such as "%zz" is kept as written. No question mark is recorded as
// "<null>", a bare one as an empty query.
TEST(WebHttp, UriIsDecodedAndNormalisedQueryKeptRaw) {
  struct Case {
    const char *target, *uri, *query;
  } cases[] = {
      {"/", "/", "<null>"},
      {"/js/mpd.js?v=2", "/js/mpd.js", "v=2"},
      {"//js//mpd.js", "/js/mpd.js", "<null>"},
      {"/css/../js/mpd.js", "/css/js/mpd.js", "<null>"},
      {"/a/../b", "/a/b", "<null>"},
      {"/a/./b/.././c", "/a/b/c", "<null>"},
      {"/..", "/", "<null>"},
      {"/a/..", "/a/", "<null>"},
      {"/%2e%2e/%2E%2E/etc/passwd", "/etc/passwd", "<null>"},
      {"/a..b/...x/.hidden", "/a..b/...x/.hidden", "<null>"},
      {"/a%2Fb", "/a/b", "<null>"},
      {"/back\\slash\\\\x", "/back/slash/x", "<null>"},
      {"/%5c%5C..%5cx", "/x", "<null>"},
      {"/a+b%20c", "/a+b c", "<null>"},
      {"/%zz%4", "/%zz%4", "<null>"},
      {"/x?", "/x", ""},
      {"/x?a=%20b+c?d", "/x", "a=%20b+c?d"},
      {"/p%3Fq?r", "/p?q", "r"},
  };
  Harness h;
  h.behaviour = answer_empty;
  ASSERT_EQ(h.listen(), nullptr);
  // One connection serves all the cases, so an answer of the wrong length would also upset the
  // case after it.
  Client c(&h);
  for (const Case &k : cases) {
    // Forget the previous case's events, so that the single request expected below is this one's.
    h.events.clear();
    c.send(get(k.target));
    // The size leaves out the literal's terminating NUL, which is never on the wire.
    EXPECT_EQ(c.take(sizeof(EMPTY_200) - 1), EMPTY_200) << k.target;
    auto requests = h.of(MG_REQUEST);
    ASSERT_EQ(requests.size(), 1u) << k.target;
    EXPECT_EQ(requests[0]->uri, k.uri) << k.target;
    EXPECT_EQ(requests[0]->query, k.query) << k.target;
    EXPECT_EQ(requests[0]->method, "GET");
    EXPECT_EQ(requests[0]->version, "1.1");
  }
}

// A decoded NUL would end the C string the handler gets as its uri, so "/a%00b" would look like
// "/a". The request is refused wherever the NUL stands, even in front of a ".." segment.
TEST(WebHttp, DecodedNulIsRefusedWith400AndClose) {
  for (const char *target : {"/a%00b", "/%00", "/x/%00/../y"}) {
    // A refusal closes the connection, and the count below must be zero for this target alone, so
    // each target gets its own server.
    Harness h;
    ASSERT_EQ(h.listen(), nullptr);
    Client c(&h);
    c.send(get(target));
    EXPECT_TRUE(c.closed_by_peer()) << target;
    // rfind with position 0 can match only at the start, which makes this a prefix test. The same
    // form is used for other status lines below.
    EXPECT_EQ(c.in.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << c.in;
    EXPECT_EQ(h.count(MG_REQUEST), 0) << target;
  }
}

// Which of two Host headers would a check read, and which the handler?
// Neither: the request is refused before any handler sees it, upgrades too.
TEST(WebHttp, TwoHostHeadersGet400) {
  Harness h;
  ASSERT_EQ(h.listen(), nullptr);
  // get() and ws_upgrade() already write a Host line, so the extra header makes it the second one.
  for (const std::string &request :
       {get("/answer", "Host: evil.example\r\n"),
        ws_upgrade("/ws", "127.0.0.1", "Host: evil.example\r\n")}) {
    Client c(&h);
    c.send(request);
    EXPECT_EQ(c.take_through("\r\n\r\n"),
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\n"
              "Content-Length: 16\r\nConnection: close\r\n\r\n");
    // The 16 of Content-Length is the 15 characters of the text plus its newline.
    EXPECT_EQ(c.take(16), "400 Bad Request\n");
    EXPECT_TRUE(c.closed_by_peer());
  }
  EXPECT_EQ(h.count(MG_REQUEST), 0);
  EXPECT_EQ(h.count(MG_WS_HANDSHAKE), 0);
}

TEST(WebHttp, ChunkedFramingIsByteExact) {
  // 0xAB3 is 2739 bytes. Its hexadecimal form has letters in it, so the expected "AB3" line also
  // fixes that chunk sizes are written in upper case.
  std::string big(0xAB3, 'z');
  const embedded_file *asset = find_embedded_file("/index.html");
  ASSERT_NE(asset, nullptr);
  Harness h;
  answer_requests(h, [&](struct mg_connection *conn, const std::string &uri) {
    if (uri == "/two") {
      mg_send_header(conn, "Content-Type", "text/plain");
      mg_send_header(conn, "X-Extra", "1");
      mg_send_data(conn, "hello", 5);
      mg_send_data(conn, "", 0); // must not end the body early
      mg_send_data(conn, " world", 6);
    } else if (uri == "/big") {
      mg_send_data(conn, big.data(), (int)big.size());
    } else if (uri == "/asset") {
      mg_send_header(conn, "Content-Type", asset->mimetype);
      mg_send_data(conn, asset->data, (int)asset->data_len);
    } else if (uri == "/headers-only") {
      mg_send_header(conn, "Content-Type", "text/plain");
    }
    return 1; // "/nothing" sends nothing at all
  });
  ASSERT_EQ(h.listen(), nullptr);
  Client c(&h);
  // The head is kept apart from the body because the HEAD request further down must get exactly
  // this part.
  const std::string two_head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Extra: 1\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  const std::string two = two_head + "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";

  c.send(get("/two"));
  EXPECT_EQ(c.take(two.size()), two);
  c.send(get("/nothing"));
  EXPECT_EQ(c.take(sizeof(EMPTY_200) - 1), EMPTY_200);
  c.send(get("/headers-only"));
  std::string headers_only = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                             "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n";
  // Headers without any data still end in the last chunk; without it the client could not tell
  // that the answer is over.
  EXPECT_EQ(c.take(headers_only.size()), headers_only);
  c.send(get("/big"));
  std::string big_answer =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
      "AB3\r\n" +
      big + "\r\n0\r\n\r\n";
  EXPECT_EQ(c.take(big_answer.size()), big_answer);

  // An asset goes out from where it lives; the bytes must still be exact.
  c.send(get("/asset"));
  char size_line[32];
  // Upper-case hexadecimal without padding, the same form the layer uses for its chunk sizes.
  snprintf(size_line, sizeof(size_line), "%zX\r\n", asset->data_len);
  std::string asset_answer =
      std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + asset->mimetype +
      "\r\nTransfer-Encoding: chunked\r\n\r\n" + size_line +
      std::string((const char *)asset->data, asset->data_len) + "\r\n0\r\n\r\n";
  // Compared inside EXPECT_TRUE, so a mismatch does not print the whole asset twice.
  EXPECT_TRUE(c.take(asset_answer.size()) == asset_answer);

  // HEAD: the same head, no chunk and no last chunk, and the connection
  // stays in step for the next request.
  c.send("HEAD /two HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.take(two_head.size()), two_head);
  // Had the HEAD answer carried any body bytes, they would be read here in front of the next
  // status line.
  c.send(get("/two"));
  EXPECT_EQ(c.take(two.size()), two);
  EXPECT_TRUE(c.in.empty());
}

// Sized answers: a status of the handler's choice, Content-Length framing,
// no length or body on a 304, nothing added after the answer is complete,
// and pipelined neighbours of either framing left intact.
TEST(WebHttp, SizedAnswersAreByteExact) {
  const embedded_file *asset = find_embedded_file("/css/mpd.css");
  ASSERT_NE(asset, nullptr);
  Harness h;
  answer_requests(h, [&](struct mg_connection *conn, const std::string &uri) {
    if (uri == "/sized") {
      mg_send_header(conn, "X-A", "1");
      // This call completes the answer: it writes the length, the end of the head and the body.
      // The three calls after it must leave no trace on the wire, or they would corrupt the next
      // pipelined answer.
      mg_send_body(conn, "hello", 5);
      mg_send_header(conn, "X-Late", "1"); // ignored: the answer is out
      mg_send_data(conn, "more", 4);
      mg_send_body(conn, "again", 5);
    } else if (uri == "/asset") {
      mg_send_status(conn, 200);
      mg_send_body(conn, asset->data, asset->data_len);
    } else if (uri == "/not-modified") {
      mg_send_status(conn, 304);
      mg_send_status(conn, 500); // ignored: the status line is out
      mg_send_header(conn, "ETag", "\"t\"");
      // A 304 has no body by definition, and a client would read these 15 bytes as the start of
      // the next answer. The layer drops both them and the Content-Length.
      mg_send_body(conn, "must not appear", 15);
    } else if (uri == "/failed") {
      mg_send_status(conn, 412);
      // A null pointer is fine with length 0, and the empty body is still announced as
      // "Content-Length: 0".
      mg_send_body(conn, nullptr, 0);
    } else {
      // "/answer" goes to the harness's own handler, whose "hello" is chunked, so one pipeline
      // mixes both framings.
      return Harness::default_behaviour(conn, MG_REQUEST);
    }
    return 1;
  });
  ASSERT_EQ(h.listen(), nullptr);
  const std::string sized =
      "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 5\r\n\r\nhello";
  const std::string asset_answer =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(asset->data_len) +
      "\r\n\r\n" + std::string((const char *)asset->data, asset->data_len);
  const std::string not_modified =
      "HTTP/1.1 304 Not Modified\r\nETag: \"t\"\r\n\r\n";
  const std::string failed =
      "HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\n\r\n";

  Client c(&h);
  // Seven requests go out in one send. The answers are then compared as one string, so a missing,
  // extra or misplaced byte in one of them shifts all that follow.
  c.send(get("/sized") + get("/not-modified") + get("/asset") + get("/answer") +
         get("/failed") + "HEAD /sized HTTP/1.1\r\nHost: x\r\n\r\n" +
         get("/sized"));
  // The HEAD answer is `sized` without its last 5 bytes: the "hello" is gone, but Content-Length
  // still says 5.
  std::string all =
      sized + not_modified + asset_answer +
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
      "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" +
      failed + sized.substr(0, sized.size() - 5) + sized;
  std::string got = c.take(all.size());
  EXPECT_TRUE(got == all) << got.substr(0, 400);
  // Wait a little longer for stray bytes. The late "more" and "again" of the last answer could
  // only turn up here, behind everything expected.
  EXPECT_FALSE(c.wait_for([&] { return !c.in.empty(); }, 200)) << c.in;
}

// Bodies outside the static memory are copied as they are queued, so the
// caller may change or free its buffer at once; bodies inside it are sent
// from where they are. A static filler sent first fills the socket's
// buffers, so the body still waits in the layer when the caller changes
// it; the peer reads only after that.
TEST(WebHttp, OnlyStaticMemoryIsSentFromWhereItIs) {
  const size_t fill_len = 12 * 1024 * 1024;
  const size_t body_len = 1024 * 1024;
  for (bool declared_static : {false, true}) {
    SCOPED_TRACE(declared_static ? "static body" : "copied body");
    // Filler and body share one allocation, so moving the end of the static range by body_len
    // decides whether the body lies inside it. The range covers 12 MiB in the copied case and 13
    // MiB in the static one. Declared before the Harness, the memory outlives the server that
    // sends from it.
    std::string memory(fill_len + body_len, 'a');
    char *body = memory.data() + fill_len;
    Harness h;
    mg_set_static_memory(h.server, memory.data(),
                         declared_static ? body + body_len : body);
    answer_requests(h, [&](struct mg_connection *conn, const std::string &) {
      mg_send_data(conn, memory.data(), (int)fill_len);
      mg_send_data(conn, body, (int)body_len);
      return 1;
    });
    ASSERT_EQ(h.listen(), nullptr);
    Client c(&h);
    c.send(get("/big"));
    // Runs the handler while the client reads nothing, so the filler blocks the socket and the
    // body stays queued.
    ASSERT_TRUE(h.poll_until([&] { return h.count(MG_REQUEST) == 1; }));
    std::fill(body, body + body_len, 'b');

    // Step over the framing in order: the head, the filler's size line, the filler with its
    // closing CRLF (hence the + 2), then the body's size line.
    c.take_through("\r\n\r\n");
    c.take_through("\r\n");
    ASSERT_EQ(c.take(fill_len + 2, 10000).size(), fill_len + 2);
    c.take_through("\r\n");
    std::string got = c.take(body_len, 10000);
    ASSERT_EQ(got.size(), body_len);
    // Of a static body only the last byte is checked, since its first part might have left before
    // the overwrite. A copied body may not contain a single 'b'.
    if (declared_static)
      EXPECT_EQ(got.back(), 'b');
    else
      EXPECT_EQ(got.find('b'), std::string::npos);
  }
}

// The handler notes both parameters and then sets them. Each request on the connection must find
// them null again, so nothing one request stored leaks into the next.
TEST(WebHttp, ParamsResetAfterEachPlainRequest) {
  std::vector<void *> seen;
  Harness h;
  h.behaviour = [&](struct mg_connection *conn, enum mg_event ev) {
    if (ev == MG_REQUEST) {
      seen.push_back(conn->connection_param);
      seen.push_back(conn->callback_param);
      conn->connection_param = &seen;
      conn->callback_param = (void *)"error";
    }
    return ev == MG_AUTH || ev == MG_REQUEST ? 1 : 0;
  };
  ASSERT_EQ(h.listen(), nullptr);
  Client c(&h);
  c.send(get("/1") + get("/2"));
  c.take(2 * (sizeof(EMPTY_200) - 1));
  // Two entries for each of the two requests. Without the reset, the last two would be the values
  // that "/1" left behind.
  EXPECT_EQ(seen, std::vector<void *>(4, nullptr));
}

// HTTP/1.1 stays open unless the client says "close"; HTTP/1.0 closes unless it says "keep-alive".
// The value is compared without regard to case.
TEST(WebHttp, KeepAliveRule) {
  struct Case {
    const char *version, *connection;
    bool kept;
  } cases[] = {
      {"1.1", nullptr, true},      {"1.1", "keep-alive", true},
      {"1.1", "close", false},     {"1.1", "Close", false},
      {"1.0", nullptr, false},     {"1.0", "keep-alive", true},
      {"1.0", "Keep-Alive", true}, {"1.0", "KEEP-ALIVE", true},
      {"1.0", "close", false},
  };
  Harness h;
  h.behaviour = answer_empty;
  ASSERT_EQ(h.listen(), nullptr);
  for (const Case &k : cases) {
    std::string req =
        std::string("GET /x HTTP/") + k.version + "\r\nHost: x\r\n";
    if (k.connection != nullptr)
      req += std::string("Connection: ") + k.connection + "\r\n";
    req += "\r\n";
    Client c(&h);
    c.send(req);
    // The status line says HTTP/1.1 whatever the request's version.
    EXPECT_EQ(c.take(sizeof(EMPTY_200) - 1), EMPTY_200) << req;
    // That a connection stays open can only be shown by waiting, so those cases wait for the short
    // limit. A close is given ten times as long to arrive, which a slow machine may need.
    EXPECT_EQ(c.closed_by_peer(k.kept ? 300 : 3000), !k.kept) << req;
  }
}

// Answers made by the handler, read from a file and generated as a 404 come from different places,
// yet they must leave in the order of the requests.
TEST(WebHttp, PipelinedRequestsAnsweredInOrder) {
  Harness h;
  std::string root = h.dir + "/root";
  mkdir(root.c_str(), 0755);
  ASSERT_TRUE(write_test_file(root + "/f.txt", "file body"));
  ASSERT_EQ(mg_set_option(h.server, "document_root", root.c_str()), nullptr);
  ASSERT_EQ(h.listen(), nullptr);
  Client c(&h);
  c.send(get("/answer1") + get("/f.txt") + get("/missing") + get("/answer2"));
  const std::string hello =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
      "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
  const std::string file = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                           "Content-Length: 9\r\n\r\nfile body";
  const std::string missing =
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n"
      "Content-Length: 14\r\n\r\n404 Not Found\n";
  std::string all = hello + file + missing + hello;
  EXPECT_EQ(c.take(all.size()), all);
  auto requests = h.of(MG_REQUEST);
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0]->uri, "/answer1");
  EXPECT_EQ(requests[3]->uri, "/answer2");
  // Each request is authorised on its own, also those the document root answers and the one that
  // finds nothing.
  EXPECT_EQ(h.count(MG_AUTH), 4);
}

// Serves a small tree from a temporary directory. secret.txt lies next to the root, not in it, so
// a path that climbs out of the root would find a real file and show "SECRET" instead of a 404.
struct DocRoot : ::testing::Test {
  Harness h;
  std::string root;
  // The contents of large.bin, kept so that tests can compare what arrives or cut other files from
  // it.
  std::string large;
  void SetUp() override {
    root = h.dir + "/root";
    mkdir(root.c_str(), 0755);
    mkdir((root + "/sub").c_str(), 0755);
    ASSERT_TRUE(write_test_file(h.dir + "/secret.txt", "SECRET"));
    ASSERT_TRUE(write_test_file(root + "/hello.txt", "hello file\n"));
    ASSERT_TRUE(write_test_file(root + "/sub/page.html", "<p>page</p>"));
    ASSERT_TRUE(write_test_file(root + "/app.js", "var a;"));
    ASSERT_TRUE(write_test_file(root + "/font.woff2", "w2"));
    ASSERT_TRUE(write_test_file(root + "/pic.JPG", "jpg"));
    ASSERT_TRUE(write_test_file(root + "/noext", "plain"));
    // The letters run a, h, o, v, c and repeat only after 26 bytes, so a lost or doubled block
    // shows up unless its length is a multiple of 26.
    for (int i = 0; i < 3 * 1024 * 1024; i++)
      large += (char)('a' + (i * 7) % 26);
    ASSERT_TRUE(write_test_file(root + "/large.bin", large));
    // Opening a FIFO for reading normally blocks until a writer comes, which would stop the whole
    // single-threaded server.
    mkfifo((root + "/fifo").c_str(), 0644);
    ASSERT_EQ(mg_set_option(h.server, "document_root", root.c_str()), nullptr);
    ASSERT_EQ(h.listen(), nullptr);
  }
  // Builds the complete answer expected for a file, with the length taken from the body.
  static std::string ok(const char *type, const std::string &body) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  }
};

static const std::string NOT_FOUND =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n"
    "Content-Length: 14\r\n\r\n404 Not Found\n";

// The type follows the extension without regard to case, and a name without one is text/plain.
// Directories and the FIFO are not regular files and get the 404. The ".." segments are dropped,
// so "/../secret.txt" is looked up as "secret.txt" inside the root, where there is none.
TEST_F(DocRoot, FilesByExtensionAnd404ForEverythingElse) {
  struct Case {
    const char *target;
    std::string answer;
  } cases[] = {
      {"/hello.txt", ok("text/plain", "hello file\n")},
      {"/sub/page.html", ok("text/html", "<p>page</p>")},
      {"/app.js?v=1", ok("application/javascript", "var a;")},
      {"/font.woff2", ok("application/font-woff2", "w2")},
      {"/pic.JPG", ok("image/jpeg", "jpg")},
      {"/noext", ok("text/plain", "plain")},
      {"/missing.txt", NOT_FOUND},
      {"/sub", NOT_FOUND},
      {"/sub/", NOT_FOUND},
      {"/fifo", NOT_FOUND}, // must not block the loop either
      // None of these may reach ../secret.txt.
      {"/../secret.txt", NOT_FOUND},
      {"/%2e%2e/secret.txt", NOT_FOUND},
      {"/..%2fsecret.txt", NOT_FOUND},
      {"/..%5csecret.txt", NOT_FOUND},
      {"/sub/..\\..\\secret.txt", NOT_FOUND},
      {"/sub/%2e%2e%2f%2e%2e%2fsecret.txt", NOT_FOUND},
  };
  Client c(&h);
  for (const Case &k : cases) {
    c.send(get(k.target));
    EXPECT_EQ(c.take(k.answer.size()), k.answer) << k.target;
  }
  // Each take() read just the expected length, so anything left over means that some answer was
  // too long.
  EXPECT_TRUE(c.in.empty());
}

TEST_F(DocRoot, HeadGivesHeadersOnlyAndLargeFilesStreamIntact) {
  Client c(&h);
  c.send("HEAD /hello.txt HTTP/1.1\r\nHost: x\r\n\r\n"
         "HEAD /missing HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                     "Content-Length: 11\r\n\r\n";
  // Cut off the 14 bytes of the 404 text; its Content-Length stays in the head.
  std::string missing_head = NOT_FOUND.substr(0, NOT_FOUND.size() - 14);
  EXPECT_EQ(c.take(head.size() + missing_head.size()), head + missing_head);

  // A file far bigger than the socket buffers, pipelined with a small one.
  c.send(get("/large.bin") + get("/hello.txt"));
  std::string expected =
      ok("text/plain", large) + ok("text/plain", "hello file\n");
  std::string got = c.take(expected.size(), 10000);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  EXPECT_FALSE(c.closed_by_peer(100));
}

// The answers hold 30 times 200000 bytes, 6 MB in all. Seeing the end of the requests must not
// make the server drop what it still owes; it closes only after the last answer.
TEST_F(DocRoot, PeerThatStopsSendingStillGetsEveryAnswer) {
  // Pipelined requests, then the end of the peer's sending: the read that
  // meets that end comes while answers are still going out.
  std::string body = large.substr(0, 200000);
  ASSERT_TRUE(write_test_file(root + "/mid.bin", body));
  std::string requests, answers;
  for (int i = 0; i < 30; i++) {
    requests += get("/mid.bin");
    answers += ok("text/plain", body);
  }
  Client c(&h, 4096);
  c.send(requests);
  // Ends only the sending direction; the client can still read.
  shutdown(c.fd, SHUT_WR);
  EXPECT_TRUE(c.closed_by_peer(10000));
  // The sizes are compared first because a cut-off answer is then reported as two numbers rather
  // than only as false.
  EXPECT_EQ(c.in.size(), answers.size());
  EXPECT_TRUE(c.in == answers);
}

// The 413 must come although only 1100000 of the announced 2000000 bytes are sent, so the server
// cannot wait for the whole body. The two 400 cases are a header line without a colon and an
// absolute URL as target.
TEST(WebHttp, OversizedRequestsAreRefusedAndClosed) {
  struct Case {
    std::string request, status_line;
  } cases[] = {
      {get("/x", "X-Big: " + std::string(9000, 'a') + "\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n" +
           std::string(1100000, 'b'),
       "HTTP/1.1 413 Payload Too Large\r\n"},
      {"GET /x HTTP/1.1\r\nHost x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET http://host/x HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const Case &k : cases) {
    Harness h;
    ASSERT_EQ(h.listen(), nullptr);
    Client c(&h);
    c.send(k.request);
    EXPECT_TRUE(c.closed_by_peer()) << k.status_line;
    EXPECT_EQ(c.in.rfind(k.status_line, 0), 0u) << c.in.substr(0, 80);
    EXPECT_EQ(h.count(MG_REQUEST), 0);
  }
}

// The next request follows the body directly, so reading one byte too many or too few would garble
// "/after".
TEST(WebHttp, BodyWithinLimitIsReadAndConnectionGoesOn) {
  Harness h;
  h.behaviour = answer_empty;
  ASSERT_EQ(h.listen(), nullptr);
  Client c(&h);
  std::string body(200000, 'q');
  c.send("POST /form HTTP/1.1\r\nHost: x\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body + get("/after"));
  c.take(2 * (sizeof(EMPTY_200) - 1));
  auto requests = h.of(MG_REQUEST);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]->method, "POST");
  EXPECT_EQ(requests[0]->content.size(), body.size());
  EXPECT_EQ(requests[1]->uri, "/after");
}

TEST(WebHttp, AuthRefusalGivesChallenge) {
  Harness h;
  // Returning 0 for MG_AUTH is the refusal; the layer then answers by itself and MG_REQUEST never
  // comes.
  h.behaviour = [](struct mg_connection *, enum mg_event) { return 0; };
  ASSERT_EQ(h.listen(), nullptr);
  Client c(&h);
  c.send(get("/x"));
  std::string answer = c.take_through("\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << answer;
  EXPECT_EQ(h.count(MG_REQUEST), 0);
}

TEST(WebHttp, CloseEventOncePerClientAndNextYieldsNewestFirst) {
  Harness h;
  h.behaviour = answer_empty;
  ASSERT_EQ(h.listen(), nullptr);
  Client a(&h), b(&h), c(&h);
  // Accept order is connect order once each has been served.
  for (Client *cl : {&a, &b, &c}) {
    cl->send(get("/x"));
    cl->take(sizeof(EMPTY_200) - 1);
  }
  auto requests = h.of(MG_REQUEST);
  ASSERT_EQ(requests.size(), 3u);
  std::vector<struct mg_connection *> walk;
  // A null pointer starts the walk, and a null result ends it.
  for (auto *conn = mg_next(h.server, nullptr); conn != nullptr;
       conn = mg_next(h.server, conn))
    walk.push_back(conn);
  EXPECT_EQ(walk,
            (std::vector<struct mg_connection *>{
                requests[2]->conn, requests[1]->conn, requests[0]->conn}));

  b.close_now();
  ASSERT_TRUE(h.poll_until([&] { return h.count(MG_CLOSE) == 1; }));
  // The pointer is only compared here, since its connection is closed.
  EXPECT_EQ(h.of(MG_CLOSE)[0]->conn, requests[1]->conn);
  mg_destroy_server(&h.server); // the rest close with the server
  EXPECT_EQ(h.count(MG_CLOSE), 3);
  std::vector<struct mg_connection *> closed;
  for (const Event *e : h.of(MG_CLOSE))
    closed.push_back(e->conn);
  // After sorting, equal pointers are neighbours, and unique() returns the old end only if there
  // are none. With the count of 3 this proves one close event for each client.
  std::sort(closed.begin(), closed.end());
  EXPECT_EQ(std::unique(closed.begin(), closed.end()), closed.end());
}

} // namespace
