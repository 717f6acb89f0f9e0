// Server options and the switch to the run-as user.
#include <grp.h>
#include <pwd.h>
#include <string.h>
#include <unistd.h>

#include "web/web_internal.h"

// Supplementary groups go first (initgroups), so a service started as root
// keeps none of root's groups after the switch. Only root can set them; any
// other user has none of root's to shed.
const char *switch_to_user(const char *user) {
  struct passwd *pw = getpwnam(user);
  if (pw == nullptr) return "Unknown user";
  if ((geteuid() == 0 && initgroups(pw->pw_name, pw->pw_gid) != 0) ||
      setgid(pw->pw_gid) != 0)
    return "setgid() failed";
  if (setuid(pw->pw_uid) != 0) return "setuid() failed";
  return nullptr;
}

const char *mg_set_option(struct mg_server *server, const char *name,
                          const char *value) {
  if (server == nullptr || name == nullptr || value == nullptr)
    return "Invalid option";
  if (strcmp(name, "document_root") == 0) {
    server->document_root = value;
    return nullptr;
  }
  if (strcmp(name, "listening_port") == 0)
    return set_listening_port(server, value);
  if (strcmp(name, "run_as_user") == 0) return switch_to_user(value);
  return "Invalid option";
}
