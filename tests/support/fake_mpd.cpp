// The broken MPD of fake_mpd.h: one thread accepts, one thread per
// connection reads commands line by line and answers by the fault.
#include "fake_mpd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

FakeMpd::FakeMpd(FakeMpdFault fault) : fault_(fault) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int on = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // sin_port is still 0 here, so the kernel picks a free port and several fakes can run side by
  // side; getsockname() then tells which one it was.
  bind(listen_fd_, (sockaddr *)&a, sizeof a);
  listen(listen_fd_, 16);
  socklen_t len = sizeof a;
  getsockname(listen_fd_, (sockaddr *)&a, &len);
  port_ = ntohs(a.sin_port);
  // Started last, because the thread uses listen_fd_ as soon as it runs.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeMpd::~FakeMpd() {
  stop_ = true;
  // The acceptor is the one thread that appends to servers_, so it must have ended before the
  // vector is walked. The listening socket is closed after that, when nothing polls it any more.
  acceptor_.join();
  for (std::thread &t : servers_)
    t.join();
  close(listen_fd_);
}

// Waits up to `ms` for `fd` to be readable; false when stopping.
static bool readable(int fd, int ms, const std::atomic<bool> &stop) {
  struct pollfd p = {fd, POLLIN, 0};
  return !stop && poll(&p, 1, ms) > 0;
}

void FakeMpd::accept_loop() {
  while (!stop_) {
    // The 50 ms limit bounds how long a stop goes unnoticed while no client connects.
    if (!readable(listen_fd_, 50, stop_)) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    accepted_++;
    servers_.emplace_back([this, fd] { serve(fd); });
  }
}

// A partial send counts as failure too. MSG_NOSIGNAL turns a write to a closed peer into an error
// instead of a SIGPIPE that would end the test process.
static bool send_all(int fd, const std::string &text) {
  return send(fd, text.data(), text.size(), MSG_NOSIGNAL) ==
         (ssize_t)text.size();
}

// Runs in its own thread and owns `fd`, which is closed on both ways out.
void FakeMpd::serve(int fd) {
  std::string in;
  char buf[4096];
  // This sleep does not look at stop_, so destroying the fake during it can take up to 1.5 s.
  if (fault_ == FakeMpdFault::kSlowGreeting)
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::string greeting = "OK MPD 0.23.5\n";
  if (fault_ == FakeMpdFault::kDrippingGreeting) {
    // The greeting has 14 bytes, so at 700 ms each it takes about 9.8 s.
    for (size_t i = 0; i < greeting.size() && !stop_; i++) {
      if (!send_all(fd, greeting.substr(i, 1))) break;
      // Waits out the byte's interval, or notices the cut at once.
      if (readable(fd, 700, stop_) && recv(fd, buf, sizeof buf, 0) <= 0) {
        close(fd);
        return;
      }
    }
  } else if (fault_ != FakeMpdFault::kNoGreeting) {
    send_all(fd, greeting);
  }
  while (!stop_) {
    if (!readable(fd, 50, stop_)) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break; // kelp has cut or closed the connection
    // The input is read and dropped rather than left alone, so that recv() still reports when the
    // peer closes.
    if (fault_ == FakeMpdFault::kGreetingThenSilence ||
        fault_ == FakeMpdFault::kNoGreeting)
      continue;
    in.append(buf, (size_t)n);
    size_t end;
    bool gone = false;
    // TCP may split or join commands: after "sta" nothing is run and the text stays in `in`, and a
    // following "tus\nidle\n" yields "status" and then "idle".
    while (!gone && (end = in.find('\n')) != std::string::npos) {
      std::string line = in.substr(0, end);
      in.erase(0, end + 1);
      if (fault_ == FakeMpdFault::kDrippingStatus && line == "status") {
        for (int i = 0; !stop_ && !gone; i++) {
          gone = !send_all(fd, "volume: " + std::to_string(i % 100) + "\n");
          // This call sets the pace of one pair a second; input or a close ends the wait early.
          // The zero-timeout check below then reads what arrived, and a result of 0 or less ends
          // the flood.
          readable(fd, 1000, stop_); // also notices the cut at once
          if (readable(fd, 0, stop_) && recv(fd, buf, sizeof buf, 0) <= 0)
            gone = true;
        }
      } else if (fault_ == FakeMpdFault::kEndlessChanged &&
                 line.rfind("idle", 0) == 0) {
        std::string flood;
        // One batch is 64 lines of 16 bytes, 1024 bytes in all, sent about every 5 ms.
        for (int i = 0; i < 64; i++)
          flood += "changed: player\n";
        while (!stop_ && !gone) {
          gone = !send_all(fd, flood);
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      } else if (fault_ == FakeMpdFault::kHostileErrors) {
        // The braces hold the command word alone: "setvol 40" is refused with {setvol}. Without a
        // blank, find() gives npos and substr() takes the whole line.
        gone = !send_all(fd, "ACK [5@0] {" + line.substr(0, line.find(' ')) +
                                 "} " + kHostileErrorText + "\n");
      } else if (fault_ == FakeMpdFault::kSlowGreeting &&
                 line.rfind("idle", 0) == 0) {
        // MPD's idle: nothing changes, nothing is said.
      } else {
        gone = !send_all(fd, "OK\n");
      }
    }
    if (gone) break;
  }
  close(fd);
}
