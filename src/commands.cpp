// The dispatcher of the pages' WebSocket commands: each page's queue on the
// loop, the MPD part of every command on the MPD thread (gate, handler,
// error rule), the hooks and programs back on the loop, and at most one
// reply to the asking page.
#include "commands.h"

#include <mpd/client.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <string>
#include <unordered_map>

#include "command_json.h"
#include "json_emit.h"
#include "mpd_link.h"
#include "mpd_thread.h"
#include "shell_programs.h"
#include "state.h"
#include "web/web.h"

// A page with this many commands under way is not read from until some
// have ended: TCP holds the rest back, and the MPD thread's queue (and
// with it the wait of the next tick) stays short whatever a page sends.
#define PAGE_COMMANDS_MAX 16
// A page that still has more waiting is not a page but a flood; its
// connection is closed.
#define PAGE_QUEUE_MAX 256

struct command_job {
  struct mg_server *server;
  mg_conn_id page;
  const struct command_row *row;
  char *text;      // the command text (heap), for the reader on each side
  bool local_name; // the page was opened through a ".local" name

  // Set on the MPD thread.
  bool passed;            // the gate let it through
  std::string reply;      // the MPD part's reply, or the pending error
  bool error_replaces;    // (loop commands) `reply` replaces theirs
  const char *after;      // a hook to run before the reply, or nullptr
  struct link_push *push; // sent before the reply, or nullptr
};

// A page's commands that wait for the one in progress on the loop.
struct page_queue {
  std::deque<struct command_job *> waiting;
  int under_way; // taken from `waiting`, not yet ended
  bool paused;   // its WebSocket is not read meanwhile
  bool busy;     // a command with a step on the loop is under way
  bool closed;   // the page has gone: the queue goes once it is empty
};

static std::unordered_map<mg_conn_id, page_queue> pages; // loop only
static struct mg_server *server_of_pages;                // loop only
static struct command_job *current;                      // MPD thread only

static bool has_loop_step(const struct command_row *row) {
  return row->on_loop != nullptr ||
         (row->flags & (CMD_HOOK_FIRST | CMD_HOOK_AFTER)) != 0;
}

static void pump(mg_conn_id page);

static void free_job(struct command_job *job) {
  if (job->push != nullptr) mpd_free_push(job->push);
  free(job->text);
  delete job;
}

// The command has done everything: the page's next one may go.
static void end_job(struct command_job *job) {
  mg_conn_id page = job->page;
  bool held = has_loop_step(job->row);
  free_job(job);
  auto it = pages.find(page);
  if (it == pages.end()) return;
  if (held) it->second.busy = false;
  it->second.under_way--;
  pump(page);
}

static void send_to_page(struct command_job *job, const char *text,
                         size_t len) {
  if (len == 0) return;
  struct mg_connection *conn = mg_find_connection(job->server, job->page);
  if (conn != nullptr)
    mg_websocket_write(conn, WEBSOCKET_OPCODE_TEXT, text, len);
}

void command_reply(struct command_job *job, const char *text, int len) {
  if (job->error_replaces)
    send_to_page(job, job->reply.data(), job->reply.size());
  else if (len > 0)
    send_to_page(job, text, (size_t)len);
  end_job(job);
}

struct mg_server *command_server(struct command_job *job) {
  return job->server;
}

// --- the MPD thread's part
// -----------------------------------------------------

static bool passes_gate(const struct command_row *row) {
  return mpd.link_state == LINK_ONLINE || (row->flags & CMD_ANY_LINK) != 0;
}

// An MPD error left by this command, or by an earlier one, replaces the
// reply. A connection whose error cannot be cleared is of no further use.
// The library listings name themselves in it, "NAME: problem", as in their
// refusals, so that a page tells their errors from its other commands'.
static int report_mpd_error(const struct command_row *row, int len) {
  if (mpd.link_state != LINK_ONLINE || mpd.conn == nullptr ||
      mpd_connection_get_error(mpd.conn) == MPD_ERROR_SUCCESS)
    return len;
  const char *text = mpd_connection_get_error_message(mpd.conn);
  int n = (row->flags & CMD_NAMES_ERRORS) != 0
              ? json_command_error(mpd.out_buf, row->name, text)
              : json_error_message(mpd.out_buf, OUT_BUF_SIZE,
                                   ERROR_FORM_COMMAND, text);
  mpd_link_clear_error();
  return n;
}

void command_then_hook(const char *event) {
  if (current != nullptr) current->after = event;
}

void command_send_outputs(void) {
  if (current == nullptr) return;
  if (current->push != nullptr) mpd_free_push(current->push);
  current->push = mpd_outputs_push_for(current->page);
}

static void back_on_loop(void *data);

static void run_on_mpd_thread(void *data) {
  struct command_job *job = static_cast<struct command_job *>(data);
  const struct command_row *row = job->row;
  job->passed = passes_gate(row);
  // The 36 are dropped silently; the JSON-form commands say why.
  bool says_why = row->form == ARGS_JSON;
  if (!job->passed && says_why) {
    int len =
        json_command_error(mpd.out_buf, row->name, "MPD is not connected");
    job->reply.assign(mpd.out_buf, (size_t)len);
  }
  if (job->passed) {
    struct cmd_args args;
    bool fits = read_command_args(row->name, row->form, job->text, &args);
    current = job;
    // A connection that failed has no socket to watch.
    bool guarded = mpd.link_state == LINK_ONLINE;
    if (guarded) mpd_request_begin(mpd.conn);
    int len = 0;
    if (row->run != nullptr && (fits || (row->flags & CMD_RUNS_UNFIT) != 0))
      len = row->run(&args, nullptr);
    else if (row->run != nullptr && says_why)
      len = json_command_error(mpd.out_buf, row->name, "not a JSON object");
    // A command that keeps its own reply does so only once it has run.
    if (!fits || (row->flags & CMD_OWN_REPLY) == 0)
      len = report_mpd_error(row, len);
    if (guarded) mpd_request_end();
    current = nullptr;
    free_command_args(&args);
    if (len > 0) job->reply.assign(mpd.out_buf, (size_t)len);
    job->error_replaces = row->on_loop != nullptr && len > 0;
  }
  mg_post(job->server, back_on_loop, job);
}

// --- the loop's part
// -------------------------------------------------------------

static void reply_after_hook(void *data, int) {
  struct command_job *job = static_cast<struct command_job *>(data);
  send_to_page(job, job->reply.data(), job->reply.size());
  end_job(job);
}

static void back_on_loop(void *data) {
  struct command_job *job = static_cast<struct command_job *>(data);
  if (!job->passed) { // nothing, or a JSON-form command's refusal
    send_to_page(job, job->reply.data(), job->reply.size());
    end_job(job);
    return;
  }
  if (job->row->on_loop != nullptr) {
    struct cmd_args args;
    bool fits =
        read_command_args(job->row->name, job->row->form, job->text, &args);
    if (fits || (job->row->flags & CMD_RUNS_UNFIT) != 0)
      job->row->on_loop(job, &args); // answers with command_reply
    else
      command_reply(job, nullptr, 0);
    free_command_args(&args);
    return;
  }
  if (job->push != nullptr) {
    mpd_deliver_push_to(job->server, job->push);
    job->push = nullptr;
  }
  if (job->after == nullptr) {
    reply_after_hook(job, 0);
  } else if (strcmp(job->after, "isolate") == 0) {
    isolate_start(job->local_name, reply_after_hook, job);
  } else {
    hook_start(job->after, EVENT_HOOK_LIMIT_MS, reply_after_hook, job);
  }
}

static void after_first_hook(void *data, int) {
  mpd_thread_post(run_on_mpd_thread, data);
}

static void start_job(struct command_job *job) {
  if ((job->row->flags & CMD_HOOK_FIRST) != 0) {
    // The gate as the MPD thread last left the link: no hook for a
    // command that would not pass.
    // Ended from a later pass: never from inside the page's pump.
    if (!mpd_link_online() && (job->row->flags & CMD_ANY_LINK) == 0) {
      mg_post(job->server, back_on_loop, job); // `passed` is false
      return;
    }
    hook_start("browse", EVENT_HOOK_LIMIT_MS, after_first_hook, job);
    return;
  }
  mpd_thread_post(run_on_mpd_thread, job);
}

static void pump(mg_conn_id page) {
  auto it = pages.find(page);
  if (it == pages.end()) return;
  page_queue &q = it->second;
  while (!q.busy && !q.waiting.empty()) {
    struct command_job *job = q.waiting.front();
    q.waiting.pop_front();
    if (has_loop_step(job->row)) q.busy = true;
    q.under_way++;
    start_job(job); // every start ends later, from a pass of its own
  }
  bool full = q.under_way + (int)q.waiting.size() >= PAGE_COMMANDS_MAX;
  if (full != q.paused && !q.closed) {
    struct mg_connection *conn = mg_find_connection(server_of_pages, page);
    if (conn != nullptr) mg_pause_reading(conn, full);
    q.paused = full;
  }
  if (q.closed && !q.busy && q.waiting.empty()) pages.erase(it);
}

void commands_page_closed(struct mg_connection *conn) {
  auto it = pages.find(mg_connection_id(conn));
  if (it == pages.end()) return;
  it->second.closed = true;
  pump(it->first);
}

int callback_mpd(struct mg_connection *conn) {
  const char *text = conn->content;
  int index = lookup_command(text);
  if (index < 0) return 1;
  mg_conn_id page = mg_connection_id(conn);
  server_of_pages = mg_server_of(conn);
  page_queue &q = pages[page];
  if (q.waiting.size() >= PAGE_QUEUE_MAX) return 0;
  char *copy = strdup(text);
  if (copy == nullptr) return 1; // no memory: the command is dropped
  struct command_job *job = new command_job();
  job->server = mg_server_of(conn);
  job->page = page;
  job->row = &command_table[index];
  job->text = copy;
  job->local_name = host_is_local_name(mg_get_header(conn, "Host"));
  q.waiting.push_back(job);
  pump(page);
  return 1;
}
