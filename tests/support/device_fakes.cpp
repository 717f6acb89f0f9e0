/*
 * Builds a scratch sysroot of shell scripts around one kelp process and reads back what the
 * scripts and fake commands recorded. The setters write script files and configure the fakes,
 * start() launches the process, and the call readers turn the recordings into lists a test can
 * compare. replies_to() works apart from that, on a WebSocket page, and uses a second request to
 * tell where one command's answers end.
 */
#include "device_fakes.h"

#include <chrono>

DeviceWorld::DeviceWorld() { events.install(); }

bool DeviceWorld::start(
    const std::vector<std::string> &args,
    const std::vector<std::pair<std::string, std::string>> &env) {
  KelpOptions o;
  o.args = args;
  o.env = env;
  return kelp.start(o);
}

void DeviceWorld::add_plugin(const std::string &name, const std::string &body) {
  write_test_file(plugins() + "/" + name + "/run.sh", "#!/bin/sh\n" + body,
                  0755);
}

void DeviceWorld::set_event_script_for(const std::string &first,
                                       const std::string &body) {
  // `first` goes into the shell test unquoted, so it has to be a single plain shell word.
  write_test_file(misc() + "kelp_event.sh",
                  "#!/bin/sh\n[ \"$1\" = " + first + " ] || exit 0\n" + body,
                  0755);
}

void DeviceWorld::add_recording_plugin(const std::string &name) {
  add_plugin(name, record_call_sh(plugins() + "/" + name + "/calls") + "\n");
}

std::vector<std::string>
DeviceWorld::plugin_calls(const std::string &name) const {
  return recorded_calls(plugins() + "/" + name + "/calls");
}

void DeviceWorld::write_fstab(const std::string &text) {
  write_test_file(sysroot() + "/etc/fstab", text);
}

void DeviceWorld::set_systemd_run(int status, bool exec_rest) {
  kelp.set_fake_status("systemd-run", status);
  kelp.set_fake_runs_arguments("systemd-run", exec_rest);
}

std::vector<std::string> DeviceWorld::systemd_run_calls() const {
  std::vector<std::string> calls;
  // The match is on the whole recorded line, so a stop of another unit, or one with extra
  // arguments, is still returned.
  for (auto &line : kelp.fake_calls("systemd-run"))
    if (line != "[systemctl][stop][kelp]") calls.push_back(line);
  return calls;
}

static bool is_link_message(const std::string &m) {
  // These are compared as raw text from the first byte, so spacing counts: song_change has a blank
  // after its colon, the others have none.
  for (const char *t :
       {"{\"type\":\"state\"", "{\"type\":\"outputs\"",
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
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions of a millisecond; adding 1 keeps the last wait from becoming zero.
    auto m = page.receive((int)left.count() + 1);
    if (!m) break;
    if (m->rfind("{\"type\":\"mpdhost\"", 0) == 0) return replies;
    if (!is_link_message(*m)) replies.push_back(*m);
  }
  replies.push_back("<no marker>");
  return replies;
}
