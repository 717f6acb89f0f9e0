// kelp's memory under clients that ask and never read, through the real
// binary: 300 connections asking one 3 MiB cover, and 100 pages asking
// large listings. The resident size stays within the output budget above
// its level before the load, and comes back near that level once the
// clients are gone. Also: a song whose name holds control bytes reaches
// the page as valid JSON.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "kelp_process.h"
#include "listings_json.h"
#include "mpd_fixture.h"
#include "suite_env.h"
#include "ws_client.h"

namespace {

const long kMiB = 1024;                // in KiB, as /proc gives sizes
const long kBudget = 64 * kMiB;        // all connections' queued output
const long kSettled = 10 * kMiB;       // "back near the baseline"
const size_t kCover = 3 * 1024 * 1024; // the largest picture served
const char kControlName[] = "ctl/\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0b\x0c"
                            "\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18"
                            "\x19\x1a\x1b\x1c\x1d\x1e\x1f.flac";

long rss_kib(pid_t pid) {
  std::string status =
      read_test_file("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

// The largest resident size seen while it lives, sampled every 2 ms.
class PeakRss {
public:
  explicit PeakRss(pid_t pid)
      : thread_([this, pid] {
          while (!stop_) {
            long now = rss_kib(pid);
            if (now > peak_) peak_ = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  ~PeakRss() { end(); }
  long end() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

// A client socket with a small receive window that never reads: little of
// what kelp answers can leave kelp.
int stalled_socket(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // A small segment size, as over a narrow link, also keeps kelp's socket
  // buffer small (it grows with the segments): what kelp answers then
  // waits in kelp's own queues, where the budget must bound it, instead of
  // several MB of it going into the kernel for each client.
  int segment = 536;
  setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const std::string &bytes) {
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
         (ssize_t)bytes.size();
}

// Whether `text` has arrived at the front of the socket (without taking it).
bool arrived(int fd, const std::string &text) {
  char buf[64];
  ssize_t n = recv(fd, buf, text.size(), MSG_PEEK | MSG_DONTWAIT);
  return n == (ssize_t)text.size() && memcmp(buf, text.data(), n) == 0;
}

// Closed by kelp: the socket reports its end or a reset.
bool closed_by_kelp(int fd) {
  struct pollfd p = {fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

template <class F> bool wait_until(F done, int timeout_ms) {
  auto end =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class OutputMemory : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // Songs with long titles and a plain one come from the generated
    // library.
    MpdFixture generated;
    ASSERT_TRUE(generated.start({.password = "", .big = true}))
        << generated.log();
    mpd_ = new MpdFixture();
    std::string music = mpd_->dir() + "/own";
    for (int i = 1; i <= 520; i++) {
      char name[32];
      snprintf(name, sizeof name, "/big/%03d.flac", i);
      ASSERT_TRUE(write_test_file(
          music + name, read_test_file(generated.music_dir() + name)));
    }
    std::string plain =
        read_test_file(generated.music_dir() + "/odd/no title.flac");
    ASSERT_FALSE(plain.empty());
    write_test_file(music + "/cover/t.flac", plain);
    write_test_file(music + "/cover/cover.jpg", cover_bytes());
    write_test_file(music + "/" + kControlName, plain);
    mpd_->use_music_dir(music);
    ASSERT_TRUE(mpd_->start()) << mpd_->log();
    kelp_ = new KelpProcess();
    ASSERT_TRUE(start_linked(*kelp_, *mpd_)) << kelp_->err();
  }
  static void TearDownTestSuite() { end_suite(kelp_, mpd_); }

  // A JPEG's first bytes, then a pattern: exactly the largest size served.
  static std::string cover_bytes() {
    std::string data = "\xff\xd8\xff\xe0";
    while (data.size() < kCover)
      data += (char)(data.size() * 7 % 251);
    return data;
  }

  static pid_t pid() { return kelp_->pid(); }

  // The resident size once a round of every kind of request has been
  // answered (the picture cached, a listing built): the level the load
  // starts from.
  static long warmed_baseline() {
#ifdef __SANITIZE_ADDRESS__
    // AddressSanitizer keeps freed memory in quarantine and has its own
    // heap: the resident size says nothing about kelp's bounds there.
    return -1;
#endif
    auto cover = http_get(kelp_->port(), cover_path(), "", 10000);
    EXPECT_TRUE(cover && cover->status == 200 && cover->body == cover_bytes());
    WsClient page;
    EXPECT_TRUE(page.connect(kelp_->port()));
    EXPECT_TRUE(page.send("MPD_API_GET_BROWSE,0,big"));
    EXPECT_TRUE(page.receive_containing("\"browse\"", 5000));
    page.close();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return rss_kib(pid());
  }

  // Waits (boundedly) for the resident size to come back near `baseline`;
  // returns the last size read.
  static long settled_rss(long baseline) {
    long now = rss_kib(pid());
    auto start = std::chrono::steady_clock::now();
    wait_until(
        [&] {
          now = rss_kib(pid());
          return now <= baseline + kSettled;
        },
        30000);
    double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count();
    RecordProperty("settle_ms", (int)(secs * 1000));
    return now;
  }

  static std::string cover_path() { return "/albumart?uri=cover%2Ft.flac"; }

  static MpdFixture *mpd_;
  static KelpProcess *kelp_;
};
MpdFixture *OutputMemory::mpd_ = nullptr;
KelpProcess *OutputMemory::kelp_ = nullptr;

// 300 copies of the cover would be 900 MiB; shared, it is held once.
TEST_F(OutputMemory, ThreeHundredStalledPictureRequests) {
  long baseline = warmed_baseline();
  if (baseline < 0) GTEST_SKIP() << "resident size not meaningful here";
  PeakRss peak(pid());
  std::vector<int> fds;
  const std::string request =
      "GET " + cover_path() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // In rounds that the picture workers' queue takes whole: a burst larger
  // than it gets 503 for the rest, by design.
  for (int round = 0; round < 10; round++) {
    size_t first = fds.size();
    for (int i = 0; i < 30; i++) {
      int fd = stalled_socket(kelp_->port());
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(send_all(fd, request));
      fds.push_back(fd);
    }
    ASSERT_TRUE(wait_until(
        [&] {
          for (size_t i = first; i < fds.size(); i++)
            if (!arrived(fds[i], "HTTP/1.1 200 OK\r\n")) return false;
          return true;
        },
        30000))
        << "every request answered";
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long high = peak.end();
  RecordProperty("baseline_kib", (int)baseline);
  RecordProperty("peak_kib", (int)high);
  printf("pictures: baseline %ld KiB, peak %ld KiB\n", baseline, high);
  EXPECT_LE(high, baseline + kBudget);

  // What a stalled client gets once it reads is the whole picture.
  HttpClient reader;
  ASSERT_TRUE(reader.connect(kelp_->port()));
  ASSERT_TRUE(reader.send(request));
  auto r = reader.read_response(10000);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->body == cover_bytes());

  for (int fd : fds)
    close(fd);
  long after = settled_rss(baseline);
  printf("pictures: %ld KiB after the clients left\n", after);
  EXPECT_LE(after, baseline + kSettled);
}

// 100 pages that ask 10 listings of about 100 KB each and read nothing:
// 100 MB, more than the budget; the memory stays within it. How many pages
// are closed for it depends on how fast kelp builds against how fast the
// kernel takes the frames, so only the bound is checked.
TEST_F(OutputMemory, HundredStalledPagesAskingListings) {
  long baseline = warmed_baseline();
  if (baseline < 0) GTEST_SKIP() << "resident size not meaningful here";
  PeakRss peak(pid());
  std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kelp_->port()) +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n";
  std::string asks;
  for (int i = 0; i < 10; i++)
    asks += WsClient::frame("MPD_API_GET_BROWSE,0,big");
  std::vector<int> fds;
  for (int i = 0; i < 100; i++) {
    int fd = stalled_socket(kelp_->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, upgrade));
    ASSERT_TRUE(wait_until([&] { return arrived(fd, "HTTP/1.1 101"); }, 5000));
    char head[512];
    ssize_t n = recv(fd, head, sizeof head, MSG_PEEK);
    std::string text(head, n > 0 ? (size_t)n : 0);
    size_t end = text.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    recv(fd, head, end + 4, 0); // the handshake only; frames stay unread
    ASSERT_TRUE(send_all(fd, asks));
    fds.push_back(fd);
  }
  // Commands are taken in order on each page: once a reading page has its
  // answer, kelp has worked through what came before it. A reading page
  // whose answer came while the budget was full is closed too, as a page
  // kelp cannot write to; like a page it then connects again and asks anew.
  std::optional<std::string> answer;
  auto probe = std::make_unique<WsClient>();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!answer && std::chrono::steady_clock::now() < until) {
    probe = std::make_unique<WsClient>();
    if (!probe->connect(kelp_->port()) ||
        !probe->send("MPD_API_GET_BROWSE,0,big")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    answer = probe->receive_containing("\"browse\"", 60000);
  }
  ASSERT_TRUE(answer);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int closed = 0;
  for (int fd : fds)
    closed += closed_by_kelp(fd);
  long high = peak.end();
  printf("listings: baseline %ld KiB, peak %ld KiB, %d of 100 pages closed\n",
         baseline, high, closed);
  RecordProperty("peak_kib", (int)high);
  EXPECT_LE(high, baseline + kBudget);
  EXPECT_LT(closed, 100);

  for (int fd : fds)
    close(fd);
  probe->close();
  long after = settled_rss(baseline);
  printf("listings: %ld KiB after the pages left\n", after);
  EXPECT_LE(after, baseline + kSettled);
}

// MPD keeps control bytes in file names (it only clears them in tags): the
// name is the song's title in the listing, which must stay JSON.
TEST_F(OutputMemory, ControlBytesInASongNameKeepTheListingValid) {
  WsClient page;
  ASSERT_TRUE(page.connect(kelp_->port()));
  ASSERT_TRUE(page.send("MPD_API_GET_BROWSE,0,ctl"));
  auto listing = page.receive_containing("\"browse\"", 5000);
  ASSERT_TRUE(listing);
  for (unsigned char ch : *listing)
    ASSERT_GE(ch, 0x20) << "a raw control byte in the message";
  auto json = parse_json(*listing);
  ASSERT_TRUE(json) << *listing;
  const Json *album = json->get("data");
  ASSERT_TRUE(album && album->kind == Json::Array && album->items.size() == 1)
      << *listing;
  const Json *songs = album->items[0].get("data");
  ASSERT_TRUE(songs && songs->kind == Json::Array && songs->items.size() == 1)
      << *listing;
  EXPECT_EQ(songs->items[0].str("uri"), kControlName);
  EXPECT_EQ(songs->items[0].str("title"), std::string(kControlName + 4));
}

} // namespace
