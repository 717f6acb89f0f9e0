// The NAS share entry of /etc/fstab: the line after "# NAS Setting" is read
// once at start; pages see share and user and change the entry through the
// fstab editor, which runs as a transient systemd unit.
#include "nas.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "command_args.h"
#include "commands.h"
#include "json_emit.h"
#include "paths.h"
#include "shell_programs.h"
#include "state.h"
#include "text_check.h"

#define NAS_START "{\"type\":\"nas_start\", \"data\": \"NAS setting start\"}"
#define NAS_ERROR                                                              \
  "{\"type\":\"error\", \"data\": \"NAS setting... failure :(\"}"

// The whole file, or nothing when it cannot be read. NUL bytes are dropped,
// as the shell drops them from a command's output.
static std::string read_whole_file(const char *path) {
  std::string text;
  FILE *f = fopen(path, "re");
  if (f == nullptr) return text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    for (size_t i = 0; i < n; i++)
      if (buf[i] != '\0') text.push_back(buf[i]);
  fclose(f);
  return text;
}

// The line after each line holding the marker (a marker on the last line
// gives nothing, and the line taken is not looked at for a marker), their
// words re-joined by single blanks: what the start-up read has always
// worked on. Words are kept exactly as written: no file name patterns are
// expanded and no backslash sequence is interpreted.
static std::string nas_entry_words(const std::string &fstab) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < fstab.size()) {
    size_t end = fstab.find('\n', at);
    if (end == std::string::npos) end = fstab.size();
    lines.push_back(fstab.substr(at, end - at));
    at = end + 1;
  }
  std::string words;
  auto add_words = [&](const std::string &line) {
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        i++;
      size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t')
        i++;
      if (i == start) break;
      if (!words.empty()) words.push_back(' ');
      words.append(line, start, i - start);
    }
  };
  for (size_t i = 0; i < lines.size(); i++) {
    if (lines[i].find("# NAS Setting") == std::string::npos) continue;
    if (i + 1 == lines.size()) break;
    add_words(lines[++i]);
  }
  return words;
}

// The share: the first word and the blank after it, when a blank follows.
static std::string share_of(const std::string &words) {
  size_t blank = words.find(' ');
  return blank == std::string::npos ? std::string()
                                    : words.substr(0, blank + 1);
}

// The user: from the leftmost "username=" that a non-blank and, after it,
// a comma follow, to the line's last comma; what follows "=" there, with
// every comma and "=" deleted.
static std::string user_of(const std::string &words) {
  size_t last_comma = words.rfind(',');
  if (last_comma == std::string::npos) return std::string();
  for (size_t i = words.find("username="); i != std::string::npos;
       i = words.find("username=", i + 1)) {
    if (i + 9 >= words.size() || words[i + 9] == ' ' || last_comma < i + 10)
      continue;
    std::string user;
    for (size_t k = i + 9; k <= last_comma; k++)
      if (words[k] != ',' && words[k] != '=') user.push_back(words[k]);
    return user;
  }
  return std::string();
}

// The password: from the leftmost "password=" to the end of the line, its
// "=" and every later comma and "=" turned into a blank, and a blank after
// it (where the line ended).
static std::string password_of(const std::string &words) {
  size_t at = words.find("password=");
  if (at == std::string::npos) return std::string();
  std::string password = words.substr(at + 8) + " ";
  for (char &c : password)
    if (c == ',' || c == '=') c = ' ';
  return password;
}

// A value goes into its field as the start-up read has always stored it:
// read in pieces of the field's room, the last piece stays.
static void store_last_piece(char *field, size_t size,
                             const std::string &value) {
  size_t room = size - 1;
  size_t from = value.empty() ? 0 : (value.size() - 1) / room * room;
  snprintf(field, size, "%s", value.c_str() + from);
}

int nas_read_fstab_file(const char *path) {
  std::string fstab = read_whole_file(path);
  std::string words = nas_entry_words(fstab);
  explicit_bzero(&fstab[0], fstab.size());
  std::string share = share_of(words), user = user_of(words);
  std::string password = password_of(words);
  // Share and user are shown in the log as they are read (made safe for a
  // log line), the password never is; the echo ends its line, so the next
  // log line does not run on behind it.
  if (!share.empty() || !user.empty()) {
    std::string read = share + user;
    std::vector<char> shown(read.size() + 1);
    printable(shown.data(), shown.size(), read.data(), read.size(),
              PRINTABLE_TEXT);
    printf("%s\n", shown.data());
    fflush(stdout);
  }
  store_last_piece(mpd.nas_share, sizeof mpd.nas_share, share);
  store_last_piece(mpd.nas_user, sizeof mpd.nas_user, user);
  explicit_bzero(mpd.nas_password, sizeof mpd.nas_password);
  store_last_piece(mpd.nas_password, sizeof mpd.nas_password, password);
  explicit_bzero(&password[0], password.size());
  explicit_bzero(&words[0], words.size());
  return 0;
}

int nas_read_fstab(void) { return nas_read_fstab_file(path_fstab()); }

int nas_put_settings(char *out) {
  // Escaped, each field takes at most JSON_ESCAPED_MAX times its size; the
  // form around them fits in what is left of NAS_REPLY_SIZE bytes.
  char share[sizeof mpd.nas_share * JSON_ESCAPED_MAX];
  char user[sizeof mpd.nas_user * JSON_ESCAPED_MAX];
  json_escape_into(share, sizeof share, mpd.nas_share);
  json_escape_into(user, sizeof user, mpd.nas_user);
  // The stored password never leaves the server; "naspw" keeps the form.
  return snprintf(out, NAS_REPLY_SIZE,
                  "{\"type\":\"mpdhost\", \"data\":{ \"nas\":\"%s\", "
                  "\"nasuser\":\"%s\", \"naspw\":\"%s\"  }}",
                  share, user, "");
}

// The editor's end, for the command that started it.
static void editor_started(void *data, int status) {
  struct command_job *job = static_cast<struct command_job *>(data);
  char share[sizeof mpd.nas_share], user[sizeof mpd.nas_user];
  printable_text(share, sizeof share, mpd.nas_share);
  printable_text(user, sizeof user, mpd.nas_user);
  fprintf(stderr, "command : systemd-run %s \"%s\" \"%s\"\n", path_edit_fstab(),
          share, user);
  char reply[128];
  int len = nas_editor_reply(reply, sizeof reply, status);
  command_reply(job, reply, len);
}

int nas_editor_reply(char *out, size_t size, int status) {
  return snprintf(out, size, status == 0 ? NAS_START : NAS_ERROR);
}

// The editor writes the fields into /etc/fstab, one entry a line: a line
// feed would add a mount line of the page's own. Such a command is dropped
// whole, as one carrying a line feed in an argument for MPD is.
static bool one_line(const char *field) {
  return field == nullptr || is_one_protocol_line(field);
}

bool nas_store_settings(const char *share, const char *user,
                        const char *password) {
  if (share == nullptr || !one_line(share) || !one_line(user) ||
      !one_line(password))
    return false;
  snprintf(mpd.nas_share, sizeof mpd.nas_share, "%s", share);
  if (user == nullptr) return false;
  snprintf(mpd.nas_user, sizeof mpd.nas_user, "%s", user);
  if (password != nullptr) {
    // No tail of a longer old password may stay behind the new one.
    explicit_bzero(mpd.nas_password, sizeof mpd.nas_password);
    snprintf(mpd.nas_password, sizeof mpd.nas_password, "%s", password);
  }
  return true;
}

void cmd_get_mpdhost(struct command_job *job, const struct cmd_args *) {
  char reply[NAS_REPLY_SIZE];
  command_reply(job, reply, nas_put_settings(reply));
}

// Starts the editor under systemd-run with the stored values; the password
// goes along only when the page sent one. The time-out line names the
// editor, never its arguments.
void cmd_set_mpdhost(struct command_job *job, const struct cmd_args *a) {
  const char *password = a->value[2];
  if (!nas_store_settings(a->value[0], a->value[1], password)) {
    command_reply(job, nullptr, 0);
    return;
  }
  // Without a description of its own, systemd would describe the unit by
  // its command line, password included, in the journal's "Started" line.
  // The journal also records the command line of whatever writes to it, so
  // neither systemd-run (--quiet) nor the editor (which reports in its own
  // log file) writes there.
  const char *argv[] = {"systemd-run",
                        "--quiet",
                        "--description=kelp NAS setting",
                        "--property=StandardOutput=null",
                        "--property=StandardError=null",
                        path_edit_fstab(),
                        mpd.nas_share,
                        mpd.nas_user,
                        password != nullptr ? mpd.nas_password : nullptr,
                        nullptr};
  std::string label = std::string("systemd-run ") + path_edit_fstab();
  child_start(argv, true, nullptr, SYSTEMD_RUN_LIMIT_MS, label.c_str(),
              editor_started, job);
}
