// What the once-a-second push costs kelp per page. With 1, 100 and 1000
// pages open (raw WebSocket clients that only read), kelp's CPU time per
// tick is read from /proc/PID/schedstat over a window of ticks. In the same
// window a floor program writes the same frames (one tick's "state" and
// "outputs" as kelp sends them) to as many loopback sockets, once a second,
// with one sendmsg per socket: the least any server can do for the same
// result. Prints CPU per tick for both, the marginal cost per page (the
// growth from 1 page, divided by the pages added) and kelp's memory.
// With five CPUs or more, the reader (this process), kelp, the floor and
// MPD each run on CPUs of their own; BENCH_NO_PIN=1 leaves the placement to
// the scheduler.
//
//   cmake --build <build> --target bench_push_fanout
//   <build>/bench/push_fanout [window seconds]
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "kelp_process.h"
#include "mpd_fixture.h"
#include "ws_client.h"

namespace {

// Nanoseconds that `pid` has run on a CPU.
long long cpu_ns(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/schedstat");
  long long ns = 0;
  f >> ns;
  return ns;
}

long rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
  return 0;
}

// A page that only reads: the upgrade, then nothing but reading.
int open_raw_page(int port) {
  int fd = connect_loopback_port(port);
  if (fd < 0) return -1;
  std::string req =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n";
  if (write(fd, req.data(), req.size()) != (ssize_t)req.size()) {
    close(fd);
    return -1;
  }
  // Byte by byte up to the end of the answer's head, so that no frame
  // after it is taken here.
  std::string head;
  char ch;
  while (head.size() < 4096 && read(fd, &ch, 1) == 1) {
    head += ch;
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0)
      break;
  }
  if (head.rfind("HTTP/1.1 101", 0) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string server_frame(const std::string &payload) {
  std::string f(1, (char)0x81);
  size_t n = payload.size();
  if (n < 126) {
    f += (char)n;
  } else {
    f += (char)126;
    f += (char)(n >> 8);
    f += (char)(n & 0xff);
  }
  return f + payload;
}

// Counters the floor process shares with this one.
struct Shared {
  std::atomic<long> rounds;
};

// The floor: accepts `pages` connections on `listener`, then at every
// change of wall-clock second writes `frames` to each with one sendmsg.
// Ends when `stop_fd` reaches its end.
[[noreturn]] void run_floor(int listener, int pages, const std::string &frames,
                            int stop_fd, Shared *shared) {
  std::vector<int> fds;
  while ((int)fds.size() < pages) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) _exit(1);
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    fds.push_back(fd);
  }
  for (;;) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct timespec next = {now.tv_sec + 1, 0};
    clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &next, nullptr);
    char c;
    if (recv(stop_fd, &c, 1, MSG_DONTWAIT) == 0) _exit(0);
    for (int fd : fds) {
      struct iovec iov = {const_cast<char *>(frames.data()), frames.size()};
      struct msghdr msg = {};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    shared->rounds++;
  }
}

struct Floor {
  pid_t pid = -1;
  int stop_fd = -1;
  std::vector<int> pages; // our ends
};

Floor start_floor(int pages, const std::string &frames, Shared *shared) {
  Floor f;
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, (struct sockaddr *)&a, sizeof a);
  listen(listener, 1024);
  socklen_t len = sizeof a;
  getsockname(listener, (struct sockaddr *)&a, &len);
  int stop[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stop);
  shared->rounds = 0;
  f.pid = fork();
  if (f.pid == 0) {
    close(stop[0]);
    run_floor(listener, pages, frames, stop[1], shared);
  }
  close(stop[1]);
  f.stop_fd = stop[0];
  for (int i = 0; i < pages; ++i)
    f.pages.push_back(connect_loopback_port(ntohs(a.sin_port)));
  close(listener);
  return f;
}

void stop_floor(Floor &f) {
  close(f.stop_fd);
  kill(f.pid, SIGTERM);
  waitpid(f.pid, nullptr, 0);
  for (int fd : f.pages)
    close(fd);
  f.pages.clear();
}

// Reads every page's socket and throws the bytes away; counts the
// "outputs" frames of the first kelp page, one per tick.
struct Reader {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  int counted_fd = -1;
  std::atomic<long> ticks{0};
  std::atomic<bool> stop{false};
  std::string carry;

  void add(int fd) {
    struct epoll_event e = {};
    e.events = EPOLLIN;
    e.data.fd = fd;
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
  }
  void remove(int fd) { epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr); }

  void count(const char *data, size_t n) {
    static const std::string marker = "{\"type\":\"outputs\"";
    carry.append(data, n);
    size_t at = 0;
    while ((at = carry.find(marker, at)) != std::string::npos) {
      ticks++;
      at += marker.size();
    }
    if (carry.size() > marker.size())
      carry.erase(0, carry.size() - marker.size());
  }

  void run() {
    std::vector<char> buf(1 << 16);
    struct epoll_event events[256];
    while (!stop) {
      int n = epoll_wait(ep, events, 256, 100);
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        ssize_t got = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (got > 0 && fd == counted_fd) count(buf.data(), (size_t)got);
        if (got == 0) remove(fd);
      }
    }
  }
};

// One tick's frames as kelp writes them to a page that is up to date.
std::string tick_frames(int port) {
  WsClient page;
  if (!page.connect(port)) return "";
  for (int i = 0; i < 10; ++i) {
    std::vector<std::string> tick;
    for (;;) {
      auto m = page.receive(3000);
      if (!m) return "";
      tick.push_back(*m);
      if (m->rfind("{\"type\":\"outputs\"", 0) == 0) break;
    }
    if (tick.size() == 2) return server_frame(tick[0]) + server_frame(tick[1]);
  }
  return "";
}

struct Figures {
  int pages;
  double kelp_us, floor_us; // CPU per tick
  long rss_kib;
};

} // namespace

int main(int argc, char **argv) {
  int window_s = argc > 1 ? atoi(argv[1]) : 10;
  MpdFixture server;
  if (!start_bench_mpd(server)) return 1;
  // Playing keeps the stop hook of the tick out of the figures.
  server.set_queue({"long/Steady Tone.flac"});
  server.command({"repeat 1", "play 0"});
  KelpProcess kelp;
  if (!start_bench_kelp(kelp, server)) return 1;
  std::string frames = tick_frames(kelp.port());
  if (frames.empty()) {
    fprintf(stderr, "no tick seen\n");
    return 1;
  }

  std::vector<int> cpus = allowed_cpus();
  bool pin = getenv("BENCH_NO_PIN") == nullptr && cpus.size() >= 5;
  std::string placement = "not pinned";
  if (pin) {
    pin_process_to(getpid(), cpus[1]);
    pin_process_to(kelp.pid(), cpus[2]);
    cpu_set_t rest;
    CPU_ZERO(&rest);
    for (size_t i = 4; i < cpus.size(); ++i)
      CPU_SET(cpus[i], &rest);
    pin_process(server.pid(), rest);
    placement = "reader on CPU " + std::to_string(cpus[1]) + ", kelp on " +
                std::to_string(cpus[2]) + ", floor on " +
                std::to_string(cpus[3]) + ", MPD on the others";
  }

  Shared *shared =
      (Shared *)mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  new (shared) Shared();
  Reader reader;
  std::thread reading([&] { reader.run(); });
  std::vector<int> kelp_pages;
  std::vector<Figures> figures;
  for (int pages : {1, 100, 1000}) {
    while ((int)kelp_pages.size() < pages) {
      int fd = open_raw_page(kelp.port());
      if (fd < 0) {
        fprintf(stderr, "page %zu could not open\n", kelp_pages.size());
        return 1;
      }
      if (kelp_pages.empty()) reader.counted_fd = fd;
      kelp_pages.push_back(fd);
      reader.add(fd);
    }
    Floor floor = start_floor(pages, frames, shared);
    for (int fd : floor.pages)
      reader.add(fd);
    if (pin) pin_process_to(floor.pid, cpus[3]);
    sleep(3); // the new pages' first pushes, the floor's first rounds

    long ticks0 = reader.ticks, rounds0 = shared->rounds;
    long long kelp0 = cpu_ns(kelp.pid()), floor0 = cpu_ns(floor.pid);
    sleep((unsigned)window_s);
    long ticks = reader.ticks - ticks0, rounds = shared->rounds - rounds0;
    long long kelp_ns = cpu_ns(kelp.pid()) - kelp0,
              floor_ns = cpu_ns(floor.pid) - floor0;
    figures.push_back({pages, ticks > 0 ? kelp_ns / 1e3 / (double)ticks : 0,
                       rounds > 0 ? floor_ns / 1e3 / (double)rounds : 0,
                       rss_kib(kelp.pid())});
    for (int fd : floor.pages)
      reader.remove(fd);
    stop_floor(floor);
  }
  reader.stop = true;
  reading.join();

  printf("%8s %16s %16s %12s\n", "pages", "kelp us/tick", "floor us/tick",
         "kelp RSS");
  for (const Figures &f : figures)
    printf("%8d %16.1f %16.1f %9.1f MiB\n", f.pages, f.kelp_us, f.floor_us,
           f.rss_kib / 1024.0);
  printf("\n%8s %20s %20s %8s\n", "pages", "kelp us/page/tick",
         "floor us/page/tick", "ratio");
  for (size_t i = 1; i < figures.size(); ++i) {
    double added = figures[i].pages - figures[0].pages;
    double k = (figures[i].kelp_us - figures[0].kelp_us) / added;
    double f = (figures[i].floor_us - figures[0].floor_us) / added;
    printf("%8d %20.2f %20.2f %8.2f\n", figures[i].pages, k, f,
           f > 0 ? k / f : 0);
  }
  printf("(%d s windows, CPU time per tick from /proc/PID/schedstat; targets: "
         "<= 15 us and <= 1.5 x floor per page, RSS <= 24 MiB at 1000 pages; "
         "%s)\n",
         window_s, placement.c_str());
  for (int fd : kelp_pages)
    close(fd);
  return 0;
}
