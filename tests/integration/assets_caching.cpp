// Compressed and revalidated bundle answers through the real binary: gzip
// copies for the browsers that accept them, ETags and 304 for those that
// hold a copy, and the plain chunked answer for everyone else.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <set>

#include "embedded_files.h"
#include "http_client.h"
#include "kelp_process.h"

namespace {

const char JQUERY[] = "/js/jquery-1.10.2.min.js";

std::string htdocs_file(const std::string &path) {
  return read_test_file(std::string(KELP_SOURCE_DIR) + "/htdocs" + path);
}

// The whole gzip member, its CRC and length checked; "<bad gzip>" when it
// is not one.
std::string gunzip(const std::string &in) {
  z_stream z = {};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return "<bad gzip>";
  std::string out;
  z.next_in = (Bytef *)in.data();
  z.avail_in = (uInt)in.size();
  int rc = Z_OK;
  while (rc == Z_OK) {
    char buf[65536];
    z.next_out = (Bytef *)buf;
    z.avail_out = sizeof(buf);
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - z.avail_out);
  }
  bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole ? out : "<bad gzip>";
}

bool is_text_asset(const std::string &path) {
  for (const char *ext :
       {".js", ".css", ".html", ".svg", ".ttf", ".eot", ".webmanifest"}) {
    size_t n = strlen(ext);
    if (path.size() > n && path.compare(path.size() - n, n, ext) == 0)
      return true;
  }
  return false;
}

// A GET (or `method`) with the given extra header lines, kept alive.
std::string request(const std::string &path, const std::string &headers,
                    const char *method = "GET") {
  return std::string(method) + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         headers + "\r\n";
}

std::string gzip_ok() { return "Accept-Encoding: gzip, deflate, br\r\n"; }

class CachedAssets : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    kelp_ = new KelpProcess();
    KelpOptions o;
    o.args = {"-d", kelp_->dir() + "/root", "-p",
              std::to_string(free_loopback_port())};
    ASSERT_TRUE(kelp_->start(o)) << kelp_->err();
  }
  static void TearDownTestSuite() {
    delete kelp_;
    kelp_ = nullptr;
  }
  static int port() { return kelp_->port(); }

  // One request on a connection of its own.
  static std::optional<HttpResponse> ask(const std::string &path,
                                         const std::string &headers) {
    return http_exchange(port(),
                         request(path, headers + "Connection: close\r\n"));
  }
  static std::string etag_of(const std::string &path,
                             const std::string &headers) {
    auto r = ask(path, headers);
    return r ? r->header("ETag").value_or("") : "";
  }

  static KelpProcess *kelp_;
};
KelpProcess *CachedAssets::kelp_ = nullptr;

// Every file of the bundle, asked for with and without gzip: the text
// formats come compressed when gzip is accepted and decompress to the exact
// file; pictures and WOFF fonts always come as they are. Each copy of each
// file has a tag of its own.
TEST_F(CachedAssets, EveryFileComesCompressedOrAsItIs) {
  std::set<std::string> tags;
  int files = 0;
  HttpClient c;
  ASSERT_TRUE(c.connect(port()));
  for (const embedded_file *f = embedded_files; f->name != nullptr;
       ++f, ++files) {
    SCOPED_TRACE(f->name);
    std::string raw = htdocs_file(f->name);
    ASSERT_FALSE(raw.empty());
    bool text = is_text_asset(f->name);
    std::string tag_of_copy[2];
    for (int gzip = 0; gzip < 2; gzip++) {
      ASSERT_TRUE(c.send(request(
          f->name, gzip ? gzip_ok() : "Accept-Encoding: identity\r\n")));
      auto r = c.read_response();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      EXPECT_FALSE(r->chunked);
      EXPECT_EQ(r->header("Content-Type").value_or(""), f->mimetype);
      EXPECT_EQ(r->header("Content-Length").value_or(""),
                std::to_string(r->body.size()));
      EXPECT_EQ(r->header("Cache-Control").value_or(""), "no-cache");
      EXPECT_EQ(r->header("Vary").value_or("-"),
                text ? "Accept-Encoding" : "-");
      tag_of_copy[gzip] = r->header("ETag").value_or("");
      const std::string &tag = tag_of_copy[gzip];
      EXPECT_TRUE(tag.size() > 2 && tag.front() == '"' && tag.back() == '"')
          << tag;
      if (gzip && text) {
        EXPECT_EQ(r->header("Content-Encoding").value_or(""), "gzip");
        EXPECT_LT(r->body.size(), raw.size());
        EXPECT_TRUE(gunzip(r->body) == raw);
      } else {
        EXPECT_FALSE(r->header("Content-Encoding"));
        EXPECT_TRUE(r->body == raw);
      }
    }
    EXPECT_EQ(tag_of_copy[0] == tag_of_copy[1], !text);
    EXPECT_TRUE(tags.insert(tag_of_copy[0]).second) << "tag of another file";
    if (text) {
      EXPECT_TRUE(tags.insert(tag_of_copy[1]).second) << "tag of another file";
    }
  }
  // Every file of htdocs/ (the client's own and the staged libraries) is in
  // the table, and nothing else.
  int in_tree = 0;
  for (const auto &e : std::filesystem::recursive_directory_iterator(
           std::string(KELP_SOURCE_DIR) + "/htdocs")) {
    if (e.is_regular_file()) in_tree++;
  }
  EXPECT_EQ(files, in_tree);
  EXPECT_GE(files, 30);
}

// Which form each Accept-Encoding value gets; without the header (and
// without If-None-Match) the answer is the plain chunked one, to the byte.
TEST_F(CachedAssets, AcceptEncodingDecidesTheForm) {
  std::string raw = htdocs_file("/js/mpd.js");
  struct Case {
    const char *header; // nullptr: no Accept-Encoding at all
    bool gzip;
  } cases[] = {
      {"gzip", true},         {"GZIP", true},
      {"*;q=0.5", true},      {"deflate, gzip;q=0.3", true},
      {"gzip;q=0", false},    {"identity", false},
      {"*;q=0", false},       {"", false},
      {"br, deflate", false}, {nullptr, false},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.header ? k.header : "(none)");
    std::string headers =
        k.header ? std::string("Accept-Encoding: ") + k.header + "\r\n" : "";
    auto r = ask("/js/mpd.js", headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Content-Encoding").value_or(""), k.gzip ? "gzip" : "");
    EXPECT_TRUE((k.gzip ? gunzip(r->body) : r->body) == raw);
    if (k.header == nullptr) {
      char size[32];
      snprintf(size, sizeof(size), "%zX", raw.size());
      EXPECT_TRUE(r->raw ==
                  "HTTP/1.1 200 OK\r\nContent-Type: application/javascript\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n" +
                      std::string(size) + "\r\n" + raw + "\r\n0\r\n\r\n")
          << r->raw.substr(0, 200);
    } else {
      EXPECT_TRUE(r->header("ETag"));
      EXPECT_FALSE(r->chunked);
    }
  }
}

// If-None-Match against the copy that would be sent: 304 with no body when
// the browser holds it, the full answer when it holds another copy or a
// stale one. All on one connection, so a stray body byte would show.
TEST_F(CachedAssets, IfNoneMatchRevalidates) {
  std::string gz = etag_of(JQUERY, gzip_ok());
  std::string raw = etag_of(JQUERY, "Accept-Encoding: identity\r\n");
  std::string png = etag_of("/assets/apple-touch-icon.png", gzip_ok());
  ASSERT_FALSE(gz.empty() || raw.empty() || png.empty());
  ASSERT_NE(gz, raw);
  struct Case {
    std::string path, headers;
    int status;
    std::string tag; // the ETag expected
    const char *encoding;
  } cases[] = {
      {JQUERY, gzip_ok() + "If-None-Match: " + gz + "\r\n", 304, gz, ""},
      {JQUERY, gzip_ok() + "If-None-Match: W/" + gz + "\r\n", 304, gz, ""},
      {JQUERY, gzip_ok() + "If-None-Match: \"old\", " + gz + "\r\n", 304, gz,
       ""},
      {JQUERY, gzip_ok() + "If-None-Match: *\r\n", 304, gz, ""},
      {JQUERY, "If-None-Match: " + raw + "\r\n", 304, raw, ""},
      {JQUERY, "Accept-Encoding: gzip;q=0\r\nIf-None-Match: " + raw + "\r\n",
       304, raw, ""},
      // The browser holds the other copy, or an old one.
      {JQUERY, gzip_ok() + "If-None-Match: " + raw + "\r\n", 200, gz, "gzip"},
      {JQUERY, "If-None-Match: " + gz + "\r\n", 200, raw, ""},
      {JQUERY, gzip_ok() + "If-None-Match: \"old\", \"older\"\r\n", 200, gz,
       "gzip"},
      {JQUERY,
       gzip_ok() + "If-None-Match: " + gz.substr(0, gz.size() - 2) + "\"\r\n",
       200, gz, "gzip"},
      {"/assets/apple-touch-icon.png",
       gzip_ok() + "If-None-Match: " + png + "\r\n", 304, png, ""},
  };
  HttpClient c;
  ASSERT_TRUE(c.connect(port()));
  for (const auto &k : cases) {
    SCOPED_TRACE(k.headers);
    ASSERT_TRUE(c.send(request(k.path, k.headers)));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->header("ETag").value_or(""), k.tag);
    EXPECT_EQ(r->header("Cache-Control").value_or(""), "no-cache");
    EXPECT_EQ(r->header("Content-Encoding").value_or(""), k.encoding);
    if (k.status == 304) {
      std::string vary = k.path == JQUERY ? "Vary: Accept-Encoding\r\n" : "";
      EXPECT_EQ(r->raw, "HTTP/1.1 304 Not Modified\r\n" + vary + "ETag: " +
                            k.tag + "\r\nCache-Control: no-cache\r\n\r\n");
    } else {
      EXPECT_EQ(r->header("Content-Length").value_or(""),
                std::to_string(r->body.size()));
    }
  }
  // Another method than GET or HEAD with a matching tag fails its condition.
  ASSERT_TRUE(c.send(request(
      JQUERY, "If-None-Match: " + raw + "\r\nContent-Length: 0\r\n", "POST")));
  auto post = c.read_response();
  ASSERT_TRUE(post);
  EXPECT_EQ(post->raw,
            "HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\n\r\n");
}

// HEAD, pipelining and keep-alive work for the new forms as for the old.
TEST_F(CachedAssets, HeadPipeliningAndKeepAlive) {
  std::string gz = etag_of("/index.html", gzip_ok());
  std::string gz_body = ask("/index.html", gzip_ok())->body;
  HttpClient c;
  ASSERT_TRUE(c.connect(port()));
  ASSERT_TRUE(
      c.send(request("/index.html", gzip_ok(), "HEAD") +
             request("/", gzip_ok() + "If-None-Match: " + gz + "\r\n") +
             request("/", gzip_ok()) +
             request("/index.html", gzip_ok() + "If-None-Match: " + gz + "\r\n",
                     "HEAD") +
             request("/css/mpd.css", "")));
  auto head = c.read_response(3000, /*head=*/true);
  auto not_modified = c.read_response();
  auto full = c.read_response();
  auto head_304 = c.read_response(3000, /*head=*/true);
  auto plain = c.read_response();
  ASSERT_TRUE(head && not_modified && full && head_304 && plain);
  EXPECT_EQ(head->raw,
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
            "Content-Encoding: gzip\r\nVary: Accept-Encoding\r\nETag: " +
                gz + "\r\nCache-Control: no-cache\r\nContent-Length: " +
                std::to_string(gz_body.size()) + "\r\n\r\n");
  EXPECT_EQ(not_modified->status, 304);
  EXPECT_TRUE(full->body == gz_body);
  EXPECT_EQ(head_304->raw, not_modified->raw);
  EXPECT_TRUE(plain->chunked);
  EXPECT_TRUE(plain->body == htdocs_file("/css/mpd.css"));

  // The keep-alive rule is the same: HTTP/1.0 closes unless asked not to.
  for (const char *connection : {"", "Connection: keep-alive\r\n"}) {
    SCOPED_TRACE(connection);
    HttpClient old;
    ASSERT_TRUE(old.connect(port()));
    ASSERT_TRUE(old.send(std::string("GET /index.html HTTP/1.0\r\n") +
                         gzip_ok() + connection + "\r\n"));
    auto r = old.read_response();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->body == gz_body);
    EXPECT_EQ(old.wait_closed(*connection ? 400 : 3000), *connection == '\0');
  }
}

// A browser that pipelines many compressed requests and reads none of the
// answers for a while holds up nobody else, and then gets every answer
// whole and in order.
TEST_F(CachedAssets, SlowReaderOfManyAnswersGetsThemAll) {
  const int count = 200;
  std::string gz_body = ask(JQUERY, gzip_ok())->body;
  ASSERT_FALSE(gz_body.empty());
  HttpClient slow;
  ASSERT_TRUE(slow.connect(port()));
  int small = 64 * 1024; // so that the answers pile up in kelp, not the kernel
  setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  std::string burst;
  for (int i = 0; i < count; i++)
    burst += request(JQUERY, gzip_ok());
  ASSERT_TRUE(slow.send(burst, 5000));
  usleep(300 * 1000);
  auto other = ask("/js/mpd.js", gzip_ok());
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
  for (int i = 0; i < count; i++) {
    auto r = slow.read_response(10000);
    ASSERT_TRUE(r) << "answer " << i;
    ASSERT_TRUE(r->body == gz_body) << "answer " << i;
  }
}

} // namespace
