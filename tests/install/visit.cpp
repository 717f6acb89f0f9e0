// A visitor of an installed kelp, for the booted test and its benchmark:
// run inside the appliance's network namespace, it talks to 127.0.0.1.
//
//   kelp_visit page PORT          GET / as a browser asks for it, then the
//                                 page's WebSocket until its first "state";
//                                 prints "first_byte_ms=F state_ms=S" (from
//                                 the connect on)
//   kelp_visit get PORT PATH N    N requests one after the other, each on a
//                                 new connection; prints "ok=K of N"
//   kelp_visit burst PORT PATH N  N connections at once, then a request on
//                                 each; prints "ok=K of N"
//   kelp_visit status PORT PATH   one request; prints the status and the
//                                 body (exit status 1 when none came)
//   kelp_visit command PORT TEXT [NEEDLE]
//                                 sends TEXT once the page has its first
//                                 state; prints the first message holding
//                                 NEEDLE (when given)
//   kelp_visit spawn PORT CMD...  starts CMD, connects as soon as PORT
//                                 accepts and asks for / (gzip); prints
//                                 "first_byte_ms=F" from the start on, then
//                                 ends CMD
//   kelp_visit hold PORT SECONDS  keeps a page open; prints "open", then
//                                 "closed" when kelp closes it, or "timeout"
// The exit status is 0 when everything was answered as expected.
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "http_client.h"
#include "ws_client.h"

namespace {

using visit_clock = std::chrono::steady_clock;

double ms_since(visit_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(visit_clock::now() - start)
      .count();
}

std::string request_for(const std::string &path) {
  return "GET " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip, deflate\r\n"
         "Connection: close\r\n\r\n";
}

// An answer counts when it is a 200 with a body (the hook's and the page's
// answers are never empty).
bool answered(const std::optional<HttpResponse> &r) {
  return r && r->status == 200 && !r->body.empty();
}

int page(int port) {
  auto start = visit_clock::now();
  HttpClient http;
  if (!http.connect(port, 10000) || !http.send(request_for("/"))) return 1;
  struct pollfd p = {http.fd(), POLLIN, 0};
  if (poll(&p, 1, 10000) != 1) return 1;
  double first_byte = ms_since(start);
  if (!answered(http.read_response(10000))) return 1;
  WsClient ws;
  if (!ws.connect(port, "/ws", {}, 10000)) return 1;
  if (!ws.receive_containing("\"type\":\"state\"", 10000)) return 1;
  printf("first_byte_ms=%.2f state_ms=%.2f\n", first_byte, ms_since(start));
  return 0;
}

// Says on standard error what a request that was not answered got.
bool answered_or_say(const std::optional<HttpResponse> &r, int i) {
  if (answered(r)) return true;
  if (!r)
    fprintf(stderr, "request %d: no complete answer\n", i);
  else
    fprintf(stderr, "request %d: status %d, %zu body bytes\n", i, r->status,
            r->body.size());
  return false;
}

int get(int port, const std::string &path, int n) {
  int ok = 0;
  for (int i = 0; i < n; i++)
    ok += answered_or_say(http_exchange(port, request_for(path), 15000), i);
  printf("ok=%d of %d\n", ok, n);
  return ok == n ? 0 : 1;
}

int burst(int port, const std::string &path, int n) {
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (int i = 0; i < n; i++) {
    clients.push_back(std::make_unique<HttpClient>());
    clients.back()->connect(port, 10000);
  }
  for (auto &c : clients)
    c->send(request_for(path));
  int ok = 0;
  for (size_t i = 0; i < clients.size(); i++)
    ok += answered_or_say(clients[i]->read_response(20000), (int)i);
  printf("ok=%d of %d\n", ok, n);
  return ok == n ? 0 : 1;
}

int status(int port, const std::string &path) {
  auto r = http_exchange(port, request_for(path), 15000);
  if (!r) return 1;
  printf("%d\n%s", r->status, r->body.c_str());
  return 0;
}

int command(int port, const std::string &text, const char *needle) {
  WsClient ws;
  if (!ws.connect(port, "/ws", {}, 10000) ||
      !ws.receive_containing("\"type\":\"state\"", 10000) || !ws.send(text))
    return 1;
  if (needle == nullptr) {
    ws.collect(300); // let kelp take it before the page goes
    return 0;
  }
  auto reply = ws.receive_containing(needle, 15000);
  if (!reply) return 1;
  printf("%s\n", reply->c_str());
  return 0;
}

int spawn(int port, char **cmd) {
  auto start = visit_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execvp(cmd[0], cmd);
    _exit(127);
  }
  int rc = 1;
  HttpClient http;
  while (ms_since(start) < 10000 && !http.connect(port, 100))
    usleep(200);
  struct pollfd p = {http.fd(), POLLIN, 0};
  if (http.fd() >= 0 && http.send(request_for("/")) &&
      poll(&p, 1, 10000) == 1) {
    printf("first_byte_ms=%.2f\n", ms_since(start));
    rc = answered(http.read_response(10000)) ? 0 : 1;
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return rc;
}

int hold(int port, int seconds) {
  WsClient ws;
  if (!ws.connect(port, "/ws", {}, 10000) ||
      !ws.receive_containing("\"type\":\"state\"", 10000))
    return 1;
  printf("open\n");
  fflush(stdout);
  auto start = visit_clock::now();
  while (ms_since(start) < seconds * 1000.0) {
    ws.receive(500);
    if (!ws.is_open()) {
      printf("closed\n");
      return 0;
    }
  }
  printf("timeout\n");
  return 1;
}

} // namespace

int main(int argc, char **argv) {
  std::string what = argc > 2 ? argv[1] : "";
  int port = argc > 2 ? atoi(argv[2]) : 0;
  if (what == "page" && argc == 3) return page(port);
  if (what == "get" && argc == 5) return get(port, argv[3], atoi(argv[4]));
  if (what == "burst" && argc == 5) return burst(port, argv[3], atoi(argv[4]));
  if (what == "status" && argc == 4) return status(port, argv[3]);
  if (what == "command" && (argc == 4 || argc == 5))
    return command(port, argv[3], argc == 5 ? argv[4] : nullptr);
  if (what == "spawn" && argc >= 4) return spawn(port, argv + 3);
  if (what == "hold" && argc == 4) return hold(port, atoi(argv[3]));
  fprintf(stderr, "usage: see the head of tests/install/visit.cpp\n");
  return 2;
}
