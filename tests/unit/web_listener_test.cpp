// Listening sockets, the idle stop, descriptor hygiene and the user switch.
#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "web_harness.h"

using namespace webtest;

namespace {

// True when something accepts TCP connections on 127.0.0.1:port.
bool accepts_on(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, (sockaddr *)&a, sizeof(a)) == 0;
  close(fd);
  return ok;
}

int bound_socket(int port, int type = SOCK_STREAM) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, (sockaddr *)&a, sizeof(a)) != 0 ||
      (type == SOCK_STREAM && listen(fd, 8) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

int local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getsockname(fd, (sockaddr *)&a, &len);
  return ntohs(a.sin_port);
}

// Runs `body` in a child process (for what would change this one: socket
// activation variables, fd limits, user ids); the child's exit status is
// the number of failed checks.
int in_child(const std::function<int()> &body) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(WebListener, ListeningSpecifications) {
  int in_use_fd = bound_socket(0);
  int in_use = local_port(in_use_fd);
  std::string p1 = std::to_string(free_loopback_port()),
              p2 = std::to_string(free_loopback_port());
  struct Case {
    std::string entries;
    bool ok;
  } cases[] = {
      {"127.0.0.1:" + p1, true},
      {"tcp://127.0.0.1:" + p1, true},
      {"localhost:" + p1, true},
      {p1, true}, // all local addresses
      {"udp://127.0.0.1:" + p1, true},
      {"127.0.0.1:" + p1 + ",127.0.0.1:" + p2, true},
      {"", true},
      {"127.0.0.1:" + std::to_string(in_use), false},
      {"127.0.0.1:70000", false},
      {"127.0.0.1:65536", false},
      {"127.0.0.1:80a", false},
      {"127.0.0.1:", false},
      {"abc", false},
      {"no-such-host.invalid:" + p1, false},
      {"ssl://127.0.0.1:" + p1, false},
      {"127.0.0.1:" + p1 + ",", false},
  };
  for (const Case &k : cases) {
    Harness h;
    const char *err =
        mg_set_option(h.server, "listening_port", k.entries.c_str());
    if (k.ok)
      EXPECT_EQ(err, nullptr) << k.entries;
    else
      EXPECT_STREQ(err, "Cannot bind to port") << k.entries;
  }
  close(in_use_fd);
}

TEST(WebListener, FirstFailingEntryEndsButEarlierStayBound) {
  int in_use_fd = bound_socket(0);
  int free = free_loopback_port();
  Harness h;
  std::string entries = "127.0.0.1:" + std::to_string(free) +
                        ",127.0.0.1:" + std::to_string(local_port(in_use_fd)) +
                        ",127.0.0.1:" + std::to_string(free_loopback_port());
  EXPECT_STREQ(mg_set_option(h.server, "listening_port", entries.c_str()),
               "Cannot bind to port");
  EXPECT_TRUE(accepts_on(free));
  close(in_use_fd);
}

// Passes a bound socket as descriptor 3 the way systemd does, in this
// (child) process; returns its port.
int pass_socket_as_systemd_does() {
  int fd = bound_socket(0);
  if (fd != 3) { // with descriptor 3 free the socket may already be there
    dup2(fd, 3);
    close(fd);
  }
  setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
  setenv("LISTEN_FDS", "1", 1);
  return local_port(3);
}

// A failing request (no systemd to act on it) is made on every pass while
// only the passed socket is left, and not while a client is connected.
TEST(WebListener, IdleStopWhenOnlyThePassedSocketIsLeft) {
  int failures = in_child([] {
    int failed = 0;
    int port = pass_socket_as_systemd_does();
    Harness h;
    h.port = port;
    h.set_stop_status(1);
    if (mg_set_option(h.server, "listening_port", "8080") != nullptr) return 1;
    testing::internal::CaptureStderr();
    h.poll(0);
    h.poll(0);
    std::string said = testing::internal::GetCapturedStderr();
    failed += said != "connection is nothing. stop kelp.\n"
                      "connection is nothing. stop kelp.\n";
    failed += h.systemd_run_calls() !=
              std::vector<std::string>{"[systemctl][stop][kelp]",
                                       "[systemctl][stop][kelp]"};
    {
      Client c(&h);
      failed +=
          !h.poll_until([&] { return mg_next(h.server, nullptr) != nullptr; });
      int before = h.stop_calls();
      for (int i = 0; i < 5; i++)
        h.poll(1);
      failed += h.stop_calls() != before; // a client is connected
    }
    failed += !h.poll_until([&] { return h.count(MG_CLOSE) == 1; });
    failed += h.stop_calls() < 3; // the pass that closed it asked again
    return failed;
  });
  EXPECT_EQ(failures, 0);
}

// Once a stop was asked for, nothing is accepted: a new connection waits in
// the socket's queue. Only when no stop has come a few seconds later is it
// served, and the next request waits for the grace period to pass again.
TEST(WebListener, AfterAStopRequestConnectionsWaitInTheQueue) {
  int failures = in_child([] {
    int failed = 0;
    int port = pass_socket_as_systemd_does();
    Harness h;
    h.port = port;
    mg_set_idle_stop(h.server, 300, request_service_stop, nullptr);
    if (mg_set_option(h.server, "listening_port", "8080") != nullptr) return 1;
    testing::internal::CaptureStderr();
    auto start = std::chrono::steady_clock::now();
    failed += !h.poll_until([&] { return h.stop_calls() == 1; });
    failed += std::chrono::steady_clock::now() - start <
              std::chrono::milliseconds(300); // not within the grace period
    Client c(&h);
    for (int i = 0; i < 20; i++)
      h.poll(10);
    failed += mg_next(h.server, nullptr) != nullptr; // accepted after all
    failed += h.stop_calls() != 1;
    failed += !h.poll_until(
        [&] { return mg_next(h.server, nullptr) != nullptr; }, 5000);
    c.close_now();
    failed += !h.poll_until([&] { return h.stop_calls() == 2; });
    testing::internal::GetCapturedStderr();
    return failed;
  });
  EXPECT_EQ(failures, 0);
}

// A listener kelp bound itself was not passed by systemd: nothing could
// start kelp again after a stop, so it never asks for one.
TEST(WebListener, NoIdleStopOnASocketBoundByHand) {
  Harness h;
  ASSERT_EQ(h.listen(), nullptr);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; i++)
    h.poll(0);
  {
    Client c(&h);
    ASSERT_TRUE(
        h.poll_until([&] { return mg_next(h.server, nullptr) != nullptr; }));
  }
  ASSERT_TRUE(h.poll_until([&] { return h.count(MG_CLOSE) == 1; }));
  h.poll(0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(h.stop_calls(), 0);
}

TEST(WebListener, NoIdleStopWithTwoListenersOrNone) {
  for (std::string entries :
       {std::string(""),
        "127.0.0.1:" + std::to_string(free_loopback_port()) +
            ",127.0.0.1:" + std::to_string(free_loopback_port())}) {
    Harness h;
    ASSERT_EQ(mg_set_option(h.server, "listening_port", entries.c_str()),
              nullptr);
    for (int i = 0; i < 3; i++)
      h.poll(0);
    mg_destroy_server(&h.server);
    EXPECT_EQ(h.stop_calls(), 0) << entries;
  }
}

TEST(WebListener, PollWaitsAtMostItsTimeOut) {
  Harness h;
  ASSERT_EQ(mg_set_option(h.server, "listening_port", ""), nullptr);
  for (int ms : {0, 50}) {
    auto start = std::chrono::steady_clock::now();
    h.poll(ms);
    double took = std::chrono::duration<double, std::milli>(
                      std::chrono::steady_clock::now() - start)
                      .count();
    EXPECT_GE(took, ms * 0.9);
    EXPECT_LT(took, ms + emulated_ms(150));
  }
}

TEST(WebListener, SocketActivationTakesThePassedSocket) {
  // One passed socket: taken whatever the entry says; two: refused.
  for (int passed : {1, 2}) {
    int failures = in_child([passed] {
      int failed = 0;
      int a = bound_socket(0), b = bound_socket(0);
      dup2(a, 3);
      dup2(b, 4);
      int port = local_port(3);
      setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
      setenv("LISTEN_FDS", std::to_string(passed).c_str(), 1);
      Harness h;
      h.port = port;
      const char *err =
          mg_set_option(h.server, "listening_port", "127.0.0.1:1");
      if (passed == 1) {
        failed += err != nullptr;
        failed += !(fcntl(3, F_GETFD) & FD_CLOEXEC);
        Client c(&h);
        c.send(get("/answer"));
        failed += c.take_through("hello").find("hello") == std::string::npos;
        // A second entry would take the same descriptor again.
        failed += mg_set_option(h.server, "listening_port", "8080") == nullptr;
      } else {
        failed += err == nullptr || strcmp(err, "Cannot bind to port") != 0;
      }
      return failed;
    });
    EXPECT_EQ(failures, 0) << passed << " passed";
  }
}

TEST(WebListener, EverySocketIsCloseOnExec) {
  Harness h;
  ASSERT_EQ(h.listen(), nullptr);
  WsClient ws(&h);
  ASSERT_TRUE(ws.upgraded());
  Client plain(&h);
  plain.send(get("/answer"));
  plain.take_through("0\r\n\r\n");
  // The server's sockets are those whose local port is the server's.
  int server_sockets = 0;
  DIR *d = opendir("/proc/self/fd");
  ASSERT_NE(d, nullptr);
  while (struct dirent *e = readdir(d)) {
    int fd = atoi(e->d_name);
    struct stat st;
    if (e->d_name[0] == '.' || fd == dirfd(d) || fstat(fd, &st) != 0 ||
        !S_ISSOCK(st.st_mode) || local_port(fd) != h.port)
      continue;
    server_sockets++;
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK) << "fd " << fd;
  }
  closedir(d);
  EXPECT_EQ(server_sockets, 3); // the listener and two accepted
}

int highest_open_fd() {
  int highest = 2;
  DIR *d = opendir("/proc/self/fd");
  while (struct dirent *e = readdir(d))
    if (e->d_name[0] != '.' && atoi(e->d_name) > highest)
      highest = atoi(e->d_name);
  closedir(d);
  return highest;
}

double cpu_seconds() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST(WebListener, OutOfDescriptorsDoesNotSpin) {
  int failures = in_child([] {
    Harness h;
    if (h.listen() != nullptr) return 1;
    int waiting =
        socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Leave no descriptor free for accept.
    struct rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = (rlim_t)highest_open_fd() + 16;
    setrlimit(RLIMIT_NOFILE, &lim);
    std::vector<int> hog;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
      hog.push_back(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)h.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(waiting, (sockaddr *)&a, sizeof(a)); // lands in the backlog
    int failed = 0;
    double before = cpu_seconds();
    auto end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    while (std::chrono::steady_clock::now() < end)
      mg_poll_server(h.server, 200);
    failed += cpu_seconds() - before > 0.3;
    failed += mg_next(h.server, nullptr) != nullptr;
    // Once descriptors are back, the waiting connection is taken.
    for (int fd : hog)
      close(fd);
    failed +=
        !h.poll_until([&] { return mg_next(h.server, nullptr) != nullptr; });
    close(waiting);
    return failed;
  });
  EXPECT_EQ(failures, 0);
}

TEST(WebListener, RunAsUser) {
  Harness h;
  EXPECT_STREQ(mg_set_option(h.server, "run_as_user", "no-such-user-kelp"),
               "Unknown user");
  if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  struct passwd *pw = getpwnam("nobody");
  if (pw == nullptr) GTEST_SKIP() << "no user nobody";
  uid_t uid = pw->pw_uid;
  gid_t gid = pw->pw_gid;
  int failures = in_child([uid, gid] {
    struct mg_server *child = mg_create_server(
        nullptr, [](struct mg_connection *, enum mg_event) { return 0; });
    int failed = mg_set_option(child, "run_as_user", "nobody") != nullptr;
    failed += getuid() != uid || geteuid() != uid || getgid() != gid;
    gid_t groups[64];
    int n = getgroups(64, groups);
    for (int i = 0; i < n; i++)
      failed += groups[i] == 0; // root's group is gone
    return failed;
  });
  EXPECT_EQ(failures, 0);
}

} // namespace
