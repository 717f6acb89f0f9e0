// Plain HTTP through the real binary: answers from the compiled-in bundle
// byte for byte, the document root and its 404 page, traversal attempts,
// HEAD and keep-alive.
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include "http_client.h"
#include "kelp_process.h"

namespace {

std::string htdocs_file(const std::string &path) {
  return read_test_file(std::string(KELP_SOURCE_DIR) + "/htdocs" + path);
}

// What an asset answer must be, to the byte: status line, Content-Type,
// Transfer-Encoding, one chunk with an upper-case hex length, last chunk.
std::string asset_answer(const std::string &file, const char *type) {
  std::string data = htdocs_file(file);
  char size[32];
  snprintf(size, sizeof(size), "%zX", data.size());
  return std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + type +
         "\r\nTransfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + data +
         "\r\n0\r\n\r\n";
}

std::string get(const std::string &path, const char *version = "1.1") {
  return "GET " + path + " HTTP/" + version + "\r\nHost: 127.0.0.1\r\n\r\n";
}

// One kelp for the whole suite, with a document root of its own next to a
// file outside it that no request may reach.
class Assets : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    kelp_ = new KelpProcess();
    root_ = kelp_->dir() + "/root";
    write_test_file(root_ + "/hello.txt", "hello from the root\n");
    write_test_file(root_ + "/sub/page.html", "<p>page</p>\n");
    write_test_file(kelp_->dir() + "/secret.txt", "SECRET-OUTSIDE-ROOT\n");
    KelpOptions o;
    o.args = {"-d", root_, "-p", std::to_string(free_loopback_port())};
    ASSERT_TRUE(kelp_->start(o)) << kelp_->err();
  }
  static void TearDownTestSuite() {
    delete kelp_;
    kelp_ = nullptr;
  }
  static int port() { return kelp_->port(); }

  static KelpProcess *kelp_;
  static std::string root_;
};
KelpProcess *Assets::kelp_ = nullptr;
std::string Assets::root_;

TEST_F(Assets, BundleAnswersAreExactBytes) {
  struct Case {
    const char *file;
    const char *type;
  } cases[] = {
      {"/index.html", "text/html"},
      {"/js/mpd.js", "application/javascript"},
      {"/css/mpd.css", "text/css"},
      {"/assets/no-image0.jpg", "image/jpeg"},
      {"/assets/favicon.ico", "image/vnd.microsoft.icon"},
      {"/fonts/glyphicons-halflings-regular.eot", "application/octet-stream"},
      {"/fonts/material-icons.woff2", "application/font-woff2"},
      {"/manifest.webmanifest", "application/manifest+json"},
      {"/assets/icon-maskable-512.png", "image/png"},
  };
  HttpClient c; // all on one kept-alive connection
  ASSERT_TRUE(c.connect(port()));
  for (const auto &k : cases) {
    SCOPED_TRACE(k.file);
    ASSERT_FALSE(htdocs_file(k.file).empty());
    ASSERT_TRUE(c.send(get(k.file)));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->raw == asset_answer(k.file, k.type))
        << r->raw.substr(0, r->raw.find("\r\n\r\n"));
  }
}

// Request paths that the server normalises onto a bundle file, or not.
TEST_F(Assets, LookupPathAfterNormalisation) {
  struct Case {
    const char *target;
    const char *file; // the asset expected, or nullptr for the 404 page
  } cases[] = {
      {"/", "/index.html"},
      {"/js/mpd.js?v=2", "/js/mpd.js"},
      {"//js/mpd.js", "/js/mpd.js"},
      {"/js//mpd.js", "/js/mpd.js"},
      {"/js/%6dpd.js", "/js/mpd.js"}, // percent-decoded before the lookup
      {"/./js/mpd.js", "/js/mpd.js"},
      {"/css/../js/mpd.js", nullptr}, // becomes /css/js/mpd.js
      {"/Index.html", nullptr},       // case-sensitive, and no hook path
      {"/js/mpd.js/", nullptr},
      {"/js/MPD.js", nullptr},
      {"/a", nullptr}, // too short for a hook path
      {"/index.htm", nullptr},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.target);
    auto r = http_exchange(port(), get(k.target));
    ASSERT_TRUE(r);
    if (k.file != nullptr) {
      EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
      EXPECT_TRUE(r->body == htdocs_file(k.file));
    } else {
      EXPECT_EQ(r->status_line, "HTTP/1.1 404 Not Found");
      EXPECT_EQ(r->header("Content-Type").value_or(""), "text/plain");
      EXPECT_TRUE(r->header("Content-Length"));
      EXPECT_EQ(r->body.rfind("404 Not Found", 0), 0u) << r->body;
    }
  }
}

TEST_F(Assets, MethodIsNotLookedAt) {
  std::string expected = asset_answer("/css/mpd.css", "text/css");
  for (const char *request :
       {"POST /css/mpd.css HTTP/1.1\r\nHost: x\r\nContent-Length: "
        "5\r\n\r\nhello",
        "PUT /css/mpd.css HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
        "GET /css/mpd.css HTTP/1.0\r\n\r\n"}) {
    SCOPED_TRACE(request);
    auto r = http_exchange(port(), request);
    ASSERT_TRUE(r);
    // HTTP/1.1 in the status line whatever the request said.
    EXPECT_TRUE(r->raw == expected) << r->raw.substr(0, 200);
  }
}

TEST_F(Assets, HeadSendsHeadersOnlyAndKeepsTheConnectionUsable) {
  HttpClient c;
  ASSERT_TRUE(c.connect(port()));
  ASSERT_TRUE(c.send("HEAD /index.html HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = c.read_response(3000, /*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->raw, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n");
  // Any body bytes after the HEAD answer would corrupt the next response.
  ASSERT_TRUE(c.send(get("/css/mpd.css")));
  auto next = c.read_response();
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->raw == asset_answer("/css/mpd.css", "text/css"))
      << next->raw.substr(0, 200);
}

TEST_F(Assets, PipelinedRequestsAreAnsweredInOrder) {
  HttpClient c;
  ASSERT_TRUE(c.connect(port()));
  ASSERT_TRUE(c.send(get("/js/mpd.js") + get("/nothing-here") + get("/")));
  auto a = c.read_response(), b = c.read_response(), d = c.read_response();
  ASSERT_TRUE(a && b && d);
  EXPECT_TRUE(a->body == htdocs_file("/js/mpd.js"));
  EXPECT_EQ(b->status, 404);
  EXPECT_TRUE(d->body == htdocs_file("/index.html"));
}

TEST_F(Assets, DocumentRootServesFilesAndA404Page) {
  auto hello = http_get(port(), "/hello.txt");
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->status, 200);
  EXPECT_EQ(hello->body, "hello from the root\n");
  EXPECT_EQ(hello->header("Content-Type").value_or("").rfind("text/plain", 0),
            0u);

  auto page = http_get(port(), "/sub/page.html?x=1");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "<p>page</p>\n");
  EXPECT_EQ(page->header("Content-Type").value_or("").rfind("text/html", 0),
            0u);

  auto missing = http_get(port(), "/sub/none.html");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status_line, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(missing->header("Content-Type").value_or(""), "text/plain");
  EXPECT_EQ(missing->header("Content-Length").value_or(""),
            std::to_string(missing->body.size()));
  EXPECT_EQ(missing->body.rfind("404 Not Found", 0), 0u);
}

TEST_F(Assets, TraversalStaysInsideTheRoot) {
  for (const char *target :
       {"/../secret.txt", "/../../secret.txt", "/sub/../../secret.txt",
        "/%2e%2e/secret.txt", "/%2e%2e%2fsecret.txt", "/..%2fsecret.txt",
        "/sub/%2e%2e%2f%2e%2e%2fsecret.txt", "/..\\secret.txt",
        "/%5c..%5csecret.txt", "/sub\\..\\..\\secret.txt", "/.%2e/secret.txt",
        "/%252e%252e/secret.txt", "/sub/..%00/secret.txt"}) {
    SCOPED_TRACE(target);
    HttpClient c;
    ASSERT_TRUE(c.connect(port()));
    ASSERT_TRUE(c.send(std::string("GET ") + target +
                       " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    // A refused request may also just close the connection.
    std::string all = c.read_until_close(3000);
    EXPECT_EQ(all.find("SECRET-OUTSIDE-ROOT"), std::string::npos) << all;
  }
  // The server is still up after all of them.
  auto r = http_get(port(), "/hello.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Kept when the request said keep-alive (any case), or said nothing and
// was HTTP/1.1; closed after the answer otherwise.
TEST_F(Assets, KeepAliveFollowsTheRequest) {
  struct Case {
    const char *version;
    const char *connection; // header value, or nullptr for none
    bool kept;
  } cases[] = {
      {"1.1", nullptr, true},      {"1.1", "keep-alive", true},
      {"1.1", "Keep-Alive", true}, {"1.1", "close", false},
      {"1.1", "Close", false},     {"1.0", nullptr, false},
      {"1.0", "keep-alive", true}, {"1.0", "KEEP-ALIVE", true},
      {"1.0", "close", false},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(std::string(k.version) + " " +
                 (k.connection ? k.connection : "-"));
    for (const char *path : {"/css/mpd.css", "/hello.txt", "/missing.txt"}) {
      SCOPED_TRACE(path);
      std::string request =
          std::string("GET ") + path + " HTTP/" + k.version + "\r\nHost: x\r\n";
      if (k.connection)
        request += std::string("Connection: ") + k.connection + "\r\n";
      request += "\r\n";
      HttpClient c;
      ASSERT_TRUE(c.connect(port()));
      ASSERT_TRUE(c.send(request));
      ASSERT_TRUE(c.read_response());
      EXPECT_EQ(c.wait_closed(k.kept ? 400 : 3000), !k.kept);
      if (k.kept) { // and the connection still answers
        ASSERT_TRUE(c.send(request));
        EXPECT_TRUE(c.read_response());
      }
    }
  }
}

} // namespace
