// The command line of the real binary: version and usage texts, parser
// errors, and options whose effect shows in the log or on the network.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "http_client.h"
#include "kelp_process.h"

static std::string usage_text() {
  return std::string("Usage: ") + KELP_BINARY + " [OPTION]...\n\n" +
         " -h, --host <host>\t\tconnect to mpd at host [localhost]\n"
         " -p, --port <port>\t\tconnect to mpd at port [6600]\n"
         " -w, --webport [ip:]<port>\tlisten interface/port for webserver "
         "[8080]\n"
         " -u, --user <username>\t\tdrop priviliges to user after socket bind\n"
         " -i, --poll-interval-ms <ms>\t\tpolling interval msec [200]\n"
         " -a, --allow-host <name>[,...]\talso answer to these host names\n"
         " --idle-grace <seconds>\t\tstay this long with no page open [5]\n"
         " -c, --cache-dir <dir>\t\tkeep cover thumbnails there too\n"
         " -v, --version\t\t\tget version\n"
         " --help\t\t\t\tthis help\n";
}

static std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// A loopback port on which nothing listens, so MPD connects fail at once.
static std::string closed_port() {
  return std::to_string(free_loopback_port());
}

TEST(Options, VersionPrintsThreeLinesAndIgnoresWhatFollows) {
  for (auto args :
       {std::vector<std::string>{"-v"}, std::vector<std::string>{"--version"},
        std::vector<std::string>{"--vers", "--no-such-option", "-w"}}) {
    KelpRun run = run_kelp(args);
    SCOPED_TRACE(args[0]);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    ASSERT_EQ(run.out.back(), '\n');
    std::vector<std::string> lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 3u) << run.out;
    EXPECT_EQ(lines[0], "kelp  1.2.3");
    EXPECT_FALSE(lines[1].empty());
    // __DATE__ pads a one-digit day with a blank.
    EXPECT_TRUE(std::regex_match(
        lines[2],
        std::regex(
            R"(built [A-Z][a-z]{2} {1,2}\d{1,2} \d{4} \d\d:\d\d:\d\d \(.+\))")))
        << lines[2];
  }
}

TEST(Options, HelpPrintsUsageExactly) {
  for (auto arg : {"--help", "--hel"}) {
    KelpRun run = run_kelp({arg});
    SCOPED_TRACE(arg);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, usage_text());
  }
}

// Each bad command line gets the parser's one-line diagnostic, then the
// usage text, and status 1; nothing after the error is looked at.
TEST(Options, ParserErrorsGiveDiagnosticThenUsage) {
  struct Case {
    std::vector<std::string> args;
    const char *diagnostic_part;
  } cases[] = {
      {{"-V"}, "'V'"},        {{"--no-such-option"}, "no-such-option"},
      {{"-p"}, "'p'"},        // missing argument
      {{"--port"}, "port"},   // missing argument, long form
      {{"--h"}, "ambiguous"}, // --host or --help
      {{"-V", "-v"}, "'V'"},  // -v after the error is never read
  };
  for (const auto &c : cases) {
    KelpRun run = run_kelp(c.args);
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    std::string usage = usage_text();
    ASSERT_GT(run.err.size(), usage.size()) << run.err;
    std::string diagnostic = run.err.substr(0, run.err.size() - usage.size());
    EXPECT_EQ(run.err.substr(diagnostic.size()), usage);
    EXPECT_EQ(std::count(diagnostic.begin(), diagnostic.end(), '\n'), 1)
        << diagnostic;
    EXPECT_NE(diagnostic.find(c.diagnostic_part), std::string::npos)
        << diagnostic;
  }
}

// The MPD address options show in the first connect line of the link.
TEST(Options, MpdAddressReachesTheConnectLine) {
  KelpProcess probe; // only for a directory name to build the long host in
  // A host starting with "/" is a local socket path to libmpdclient, so the
  // cut name never goes to a resolver.
  std::string long_host = probe.dir() + "/";
  long_host += std::string(200 - long_host.size(), 'x');
  std::string port = closed_port();
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-p", port}, "MPD Connecting to 127.0.0.1:" + port + "\n"},
      {{"-p", "abc"}, "MPD Connecting to 127.0.0.1:0\n"},
      {{"-p", "7000x"}, "MPD Connecting to 127.0.0.1:7000\n"},
      {{"--port=" + port, "--port", "  " + port},
       "MPD Connecting to 127.0.0.1:" + port + "\n"},
      {{"-p", port, "-h", "127.0.0.2"},
       "MPD Connecting to 127.0.0.2:" + port + "\n"},
      {{"-h", long_host},
       "MPD Connecting to " + long_host.substr(0, 127) + ":6600\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    KelpProcess kelp;
    KelpOptions o;
    o.args = c.args;
    ASSERT_TRUE(kelp.start(o)) << kelp.err();
    EXPECT_TRUE(kelp.wait_for_output("MPD Connecting to ", 3000));
    std::string out = kelp.out();
    size_t at = out.find("MPD Connecting to ");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.substr(at, out.find('\n', at) + 1 - at), c.line);
  }
}

// Counts idle-stop lines over a window: one per poll pass with no client
// (under socket activation, where the idle stop applies, with no grace
// period and a stop request that fails, so that it is made on every pass).
static int idle_lines_in(const std::vector<std::string> &args, int window_ms) {
  KelpProcess kelp;
  KelpOptions o;
  o.activation_sockets = 1;
  o.args = args;
  for (const char *a : {"-p", "", "--idle-grace", "0"})
    o.args.push_back(*a != '\0' ? a : closed_port());
  kelp.set_fake_status("systemd-run", 1);
  if (!kelp.start(o)) return -1;
  int before = kelp.count_output("connection is nothing. stop kelp.\n");
  usleep(window_ms * 1000);
  return kelp.count_output("connection is nothing. stop kelp.\n") - before;
}

TEST(Options, PollIntervalSetsThePassLength) {
  int standard = idle_lines_in({}, 3000);
  int slow = idle_lines_in({"--poll=500"}, 3000);
  int slower = idle_lines_in({"-i", "1000"}, 3000);
  // 3 s at 200, 500 and 1000 ms per pass. A pass is never shorter than
  // its interval when nothing happens, so the upper bounds are firm but for
  // the one pass a second that the MPD thread's report of its tick (here a
  // failed connect) ends early; a busy machine only makes passes longer, so
  // the lower bounds are loose.
  EXPECT_LE(standard, 17 + 3);
  EXPECT_GE(standard, 8);
  EXPECT_LE(slow, 7 + 3);
  EXPECT_GE(slow, 2);
  EXPECT_LE(slower, 4 + 3);
  EXPECT_GE(slower, 1);
  EXPECT_GT(standard, slow + 2);
}

TEST(Options, ZeroPollIntervalStillServesAndTicksOncePerSecond) {
  KelpProcess kelp;
  KelpOptions o;
  o.args = {"-i", "0", "-p", closed_port()};
  ASSERT_TRUE(kelp.start(o)) << kelp.err();
  // A connected client keeps the idle stop from running on every pass.
  HttpClient idle;
  ASSERT_TRUE(idle.connect(kelp.port()));
  int before = kelp.count_output("MPD Connecting to ");
  usleep(3000 * 1000);
  int ticks = kelp.count_output("MPD Connecting to ") - before;
  // A failed connect takes two ticks (fail, drop), so about 1.5 in 3 s.
  EXPECT_GE(ticks, 1);
  EXPECT_LE(ticks, 3);
  EXPECT_TRUE(wait_port_open(kelp.port(), 1000));
}

TEST(Options, UnknownUserFailsAfterBinding) {
  std::string port = std::to_string(free_loopback_port());
  KelpRun run =
      run_kelp({"-w", "127.0.0.1:" + port, "-u", "no-such-user-kelp"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Mongoose error: Unknown user\n");
}

// Whether the stop signals are blocked in `pid`, which kelp does once it
// reads them on its loop: a SIGTERM before that would end it at once.
static bool stop_signals_taken(pid_t pid, int within_ms) {
  for (int waited = 0; waited < within_ms; waited += 10) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("SigBlk:", 0) == 0 &&
          (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGTERM - 1))))
        return true;
    usleep(10000);
  }
  return false;
}

// Short of descriptors, whichever part of the start-up meets the limit,
// kelp says so and exits with status 1, or it runs and stops in order at
// SIGTERM: never an uncaught error, never a kelp that cannot be stopped.
TEST(Options, ShortOfDescriptorsLeavesOrStops) {
  if (under_emulation())
    GTEST_SKIP() << "the emulator needs descriptors of its own";
#ifdef __SANITIZE_ADDRESS__
  // Their checks open descriptors too, and without one report faults of
  // their own.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  for (int limit = 4; limit <= 14; limit++) {
    KelpProcess kelp;
    KelpOptions options;
    options.args = {"-h", "127.0.0.1", "-p", closed_port()};
    options.wrapper = {"prlimit", "--nofile=" + std::to_string(limit)};
    if (!kelp.start(options)) {
      auto status = kelp.wait_exit(3000);
      ASSERT_TRUE(status) << limit << ": " << kelp.err();
      EXPECT_EQ(*status, 1) << limit << ": " << kelp.err();
      EXPECT_EQ(lines_of(kelp.err()).size(), 1u) << limit << ": " << kelp.err();
      continue;
    }
    // The parts started after the port is bound (the MPD thread, the
    // picture workers) may meet the limit too, before or after the signal.
    if (stop_signals_taken(kelp.pid(), 3000)) ::kill(kelp.pid(), SIGTERM);
    auto status = kelp.wait_exit(3000);
    ASSERT_TRUE(status) << limit << ": not stopped by SIGTERM";
    if (*status == 1) {
      EXPECT_EQ(lines_of(kelp.err()).size(), 1u) << limit << ": " << kelp.err();
      continue;
    }
    EXPECT_EQ(*status, 0) << limit << ": " << kelp.err();
  }
}

// Under systemd (which sets INVOCATION_ID) -u would leave the idle stop and
// the chores without the root that systemd-run needs: refused before
// anything is bound. A bad --idle-grace is refused like a bad -a.
TEST(Options, RefusedAtStart) {
  std::string port = std::to_string(free_loopback_port());
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string err;
  } cases[] = {
      {{"-u", "nobody"},
       {{"INVOCATION_ID", "0123456789abcdef"}},
       ": -u is for a kelp started by hand; under systemd the idle stop and "
       "the chores need root (systemd-run): remove it from KELP_OPTS\n"},
      {{"--idle-grace", "-1"},
       {},
       ": --idle-grace takes whole seconds (0 to 86400): -1\n"},
      {{"--idle-grace", "2s"},
       {},
       ": --idle-grace takes whole seconds (0 to 86400): 2s\n"},
      {{"--idle-grace", "86401"},
       {},
       ": --idle-grace takes whole seconds (0 to 86400): 86401\n"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {"-w", "127.0.0.1:" + port};
    args.insert(args.end(), c.args.begin(), c.args.end());
    KelpRun run = run_kelp(args, 5000, c.env);
    EXPECT_EQ(run.status, 1) << c.args.back();
    EXPECT_EQ(run.err, KELP_BINARY + c.err);
  }
}

TEST(Options, PortInUseFailsWithoutFallingBack) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  ASSERT_EQ(bind(fd, (struct sockaddr *)&sa, sizeof(sa)), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  ASSERT_EQ(getsockname(fd, (struct sockaddr *)&sa, &len), 0);
  std::string port = std::to_string(ntohs(sa.sin_port));
  KelpRun run = run_kelp({"-w", "127.0.0.1:" + port, "-p", closed_port()});
  close(fd);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Mongoose error: Cannot bind to port\n");
  EXPECT_EQ(run.out, ""); // never reached the main loop
}

TEST(Options, SecondWebportWins) {
  int first = free_loopback_port();
  int second = free_loopback_port();
  KelpProcess kelp;
  KelpOptions o;
  o.listen = false;
  o.args = {"-w",        "127.0.0.1:" + std::to_string(first),
            "--webport", "127.0.0.1:" + std::to_string(second),
            "-p",        closed_port()};
  ASSERT_TRUE(kelp.start(o));
  EXPECT_TRUE(wait_port_open(second, 3000)) << kelp.err();
  EXPECT_FALSE(wait_port_open(first, 200));
}

TEST(Options, EmptyWebportOpensNothingAndNeverStops) {
  KelpProcess kelp;
  KelpOptions o;
  o.listen = false;
  o.args = {"-w", "", "-p", closed_port()};
  ASSERT_TRUE(kelp.start(o));
  // The loop runs (it ticks) but no pass ever finds a lone listener.
  EXPECT_TRUE(kelp.wait_for_output("MPD Connecting to ", 3000, 2))
      << kelp.err();
  EXPECT_TRUE(kelp.running());
  EXPECT_EQ(kelp.err().find("connection is nothing"), std::string::npos);
  EXPECT_TRUE(kelp.fake_calls("systemd-run").empty());
}
