#include "device_fakes.h"

#include <chrono>
#include <cstdio>
#include <sstream>

std::string sh_quote(const std::string &text) {
  std::string q = "'";
  for (char c : text) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

static const char kRecord[] = "{ printf '[%s]' \"$@\"; printf '\\n'; }";

static std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

DeviceWorld::DeviceWorld() {
  install_event_script();
  std::string fakes = kelp.dir() + "/fakes/";
  write_test_file(kelp.dir() + "/bin/systemd-run",
                  "#!/bin/sh\n" + std::string(kRecord) + " >> " +
                      sh_quote(fakes + "systemd-run.calls") + "\n" +
                      "s=$(cat " + sh_quote(fakes + "systemd-run.exit") +
                      " 2>/dev/null)\n" +
                      "[ -f " + sh_quote(fakes + "systemd-run.exec") +
                      " ] && exec \"$@\"\n" +
                      "exit \"${s:-0}\"\n",
                  0755);
}

void DeviceWorld::install_event_script() {
  std::string misc = sysroot() + "/home/pi/misc/";
  write_test_file(misc + "kelp_event.sh",
                  "#!/bin/sh\n" + std::string(kRecord) + " >> " +
                      sh_quote(misc + "events.log") + "\n" +
                      "cat " + sh_quote(misc + "events.out") + " 2>/dev/null &&\n" +
                      "  echo done >> " + sh_quote(misc + "events.done") + "\n",
                  0755);
}

bool DeviceWorld::start(const std::vector<std::string> &args,
                        const std::vector<std::pair<std::string, std::string>> &env) {
  KelpOptions o;
  o.args = args;
  o.env = env;
  o.fakes = {"sync", "reboot", "poweroff"};
  return kelp.start(o);
}

void DeviceWorld::set_event_output(const std::string &bytes) {
  write_test_file(sysroot() + "/home/pi/misc/events.out", bytes);
}

std::vector<std::string> DeviceWorld::event_calls() const {
  std::vector<std::string> calls;
  for (auto &line : lines_of(read_test_file(sysroot() + "/home/pi/misc/events.log")))
    if (line != "[stop]") calls.push_back(line);
  return calls;
}

int DeviceWorld::events_finished() const {
  return (int)lines_of(read_test_file(sysroot() + "/home/pi/misc/events.done")).size();
}

void DeviceWorld::remove_event_script() {
  std::remove((sysroot() + "/home/pi/misc/kelp_event.sh").c_str());
}

void DeviceWorld::add_plugin(const std::string &name, const std::string &body) {
  write_test_file(plugins() + "/" + name + "/run.sh", "#!/bin/sh\n" + body, 0755);
}

void DeviceWorld::write_fstab(const std::string &text) {
  write_test_file(sysroot() + "/etc/fstab", text);
}

void DeviceWorld::set_systemd_run(int status, bool exec_rest) {
  std::string fakes = kelp.dir() + "/fakes/";
  write_test_file(fakes + "systemd-run.exit", std::to_string(status) + "\n");
  if (exec_rest)
    write_test_file(fakes + "systemd-run.exec", "");
  else
    std::remove((fakes + "systemd-run.exec").c_str());
}

std::vector<std::string> DeviceWorld::systemd_run_calls() const {
  std::vector<std::string> calls;
  for (auto &line : lines_of(read_test_file(kelp.dir() + "/fakes/systemd-run.calls")))
    if (line != "[systemctl][stop][kelp]") calls.push_back(line);
  return calls;
}

static bool is_link_message(const std::string &m) {
  for (const char *t : {"{\"type\":\"state\"", "{\"type\":\"outputs\"",
                        "{\"type\": \"song_change\"", "{\"type\":\"update_queue\"",
                        "{\"type\":\"outputnames\"", "{\"type\":\"disconnected\"",
                        "{\"type\":\"error\",\"data\":"})
    if (m.rfind(t, 0) == 0) return true;
  return m.empty();
}

std::vector<std::string> replies_to(WsClient &page, const std::string &command,
                                    int timeout_ms) {
  std::vector<std::string> replies;
  page.send(command);
  page.send("MPD_API_GET_MPDHOST");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto m = page.receive((int)left.count() + 1);
    if (!m) break;
    if (m->rfind("{\"type\":\"mpdhost\"", 0) == 0) return replies;
    if (!is_link_message(*m)) replies.push_back(*m);
  }
  replies.push_back("<no marker>");
  return replies;
}
