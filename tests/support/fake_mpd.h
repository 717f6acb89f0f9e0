// A deliberately broken MPD for the fault tests: it listens on a loopback
// port in a thread of the test and speaks the protocol badly in one of a
// few ways. It is never used where a real MPD can show the behaviour.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

enum class FakeMpdFault {
  // Greets and answers "OK" to every command, but answers "status" with
  // one pair a second and never ends it.
  kDrippingStatus,
  // Greets and answers "OK" to every command, but answers "idle" with
  // "changed:" lines without end.
  kEndlessChanged,
  // Greets, then reads and never answers anything.
  kGreetingThenSilence,
  // Accepts the connection and never sends a byte.
  kNoGreeting,
  // Greets after 1.5 s, then answers "OK" to every command but "idle",
  // which it never answers: an MPD that is slow to start.
  kSlowGreeting,
  // Sends its greeting one byte every 700 ms (each read is quick, the
  // whole takes ten seconds), then answers "OK" to every command.
  kDrippingGreeting,
  // Greets, then refuses every command with an error whose text holds
  // control bytes (a carriage return, an escape sequence, a bell), as a
  // peer that wants to forge or garble kelp's log lines would;
  // kHostileErrorText is that text.
  kHostileErrors,
};

// The error text of kHostileErrors, as libmpdclient hands it on.
inline const char kHostileErrorText[] = "refused\rMPD connected.\x1b[1A\x07";

class FakeMpd {
public:
  explicit FakeMpd(FakeMpdFault fault);
  ~FakeMpd(); // closes every connection and joins its threads
  FakeMpd(const FakeMpd &) = delete;
  FakeMpd &operator=(const FakeMpd &) = delete;

  int port() const { return port_; }
  // Connections accepted so far.
  int connections() const { return accepted_; }

private:
  void accept_loop();
  void serve(int fd);

  FakeMpdFault fault_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> servers_;
};
