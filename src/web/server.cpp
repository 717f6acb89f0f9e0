// The server record, its connection list, accepting, and the poll pass.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/socket_base.hpp>

#include "web/web_internal.h"

// A pass stops running ready handlers once this much time has gone after
// its wait, so that no flood of requests or messages keeps the main loop
// from its once-a-second tick and the idle stop; what is left runs in the
// next pass. Well under the default poll interval of 200 ms.
constexpr auto PASS_BUDGET = std::chrono::milliseconds(50);

void list_insert_head(struct mg_server *server, struct web_node *node) {
  node->prev = nullptr;
  node->next = server->head;
  if (server->head != nullptr) server->head->prev = node;
  server->head = node;
}

void list_remove(struct mg_server *server, struct web_node *node) {
  if (node->prev != nullptr)
    node->prev->next = node->next;
  else
    server->head = node->next;
  if (node->next != nullptr) node->next->prev = node->prev;
  node->prev = node->next = nullptr;
}

struct mg_server *mg_create_server(void *server_data, mg_handler_t handler) {
  // A write to a vanished peer must fail with EPIPE, not end the process.
  signal(SIGPIPE, SIG_IGN);
  mg_server *server = new mg_server();
  try {
    // Asio makes its epoll and wake-up descriptors when a socket first
    // needs them: made now, their failure is this call's, not an exception
    // thrown through a later one.
    tcp::socket first(server->ioc);
  } catch (const boost::system::system_error &e) {
    delete server;
    errno = e.code().value();
    return nullptr;
  }
  // Keeps run_one_for waiting for its time-out even with no socket open.
  server->work.emplace(server->ioc.get_executor());
  server->handler = handler;
  server->server_data = server_data;
  server->head = nullptr;
  server->took_passed_socket = 0;
  server->scratch.resize(16 * 1024);
  return server;
}

void mg_set_static_memory(struct mg_server *server, const void *begin,
                          const void *end) {
  uintptr_t from = (uintptr_t)begin;
  uintptr_t to = (uintptr_t)end;
  server->static_begin = from < to ? from : 0;
  server->static_end = from < to ? to : 0;
}

// Asio's accept does not ask for close-on-exec; kelp starts scripts, and
// they must never inherit a client socket.
static void prepare_accepted_socket(tcp::socket &sock) {
  int fd = sock.native_handle();
  fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
  boost::system::error_code ignored;
  sock.non_blocking(true, ignored);
  sock.set_option(tcp::no_delay(true), ignored);
}

static void add_client(struct mg_server *server, tcp::socket &&sock) {
  auto c = std::make_shared<web_client>(server->ioc);
  c->sock = std::move(sock);
  prepare_accepted_socket(c->sock);
  c->self = c;
  c->server = server;
  c->node.owner = c.get();
  c->node.is_listening = 0;
  c->conn = mg_connection{};
  c->conn.layer_private = c.get();
  c->conn.server_param = server->server_data;
  c->last_activity = web_clock::now();
  c->last_ping = c->last_activity;
  c->id = ++server->last_id;
  server->clients_by_id[c->id] = c.get();
  list_insert_head(server, &c->node);
  http_start(c.get());
}

static bool out_of_descriptors(const boost::system::error_code &ec) {
  return ec == net::error::no_descriptors || ec.value() == ENFILE ||
         ec == net::error::no_buffer_space || ec == net::error::no_memory;
}

void start_accepting(struct web_listener *l) {
  l->armed = true;
  l->acceptor->async_accept(
      [l](boost::system::error_code ec, tcp::socket sock) {
        // A connection accepted before a pause is served all the same.
        if (!ec) add_client(l->server, std::move(sock));
        l->armed = false;
        if (!l->acceptor->is_open() || l->paused) return;
        if (ec && out_of_descriptors(ec)) {
          // The waiting connection stays in the backlog; retrying at once
          // would spin. Try again shortly, when something may have closed.
          l->armed = true;
          l->pause_timer->expires_after(WEB_ACCEPT_PAUSE);
          l->pause_timer->async_wait([l](boost::system::error_code wait_ec) {
            l->armed = false;
            if (!wait_ec && l->acceptor->is_open() && !l->paused)
              start_accepting(l);
          });
          return;
        }
        start_accepting(l);
      });
}

static web_listener *stream_listener(web_node *n) {
  if (!n->is_listening) return nullptr;
  web_listener *l = static_cast<web_listener *>(n->owner);
  return l->acceptor ? l : nullptr;
}

void pause_accepting(struct mg_server *server) {
  for (web_node *n = server->head; n != nullptr; n = n->next) {
    web_listener *l = stream_listener(n);
    if (l == nullptr) continue;
    l->paused = true;
    boost::system::error_code ignored;
    l->acceptor->cancel(ignored);
    l->pause_timer->cancel();
  }
}

void resume_accepting(struct mg_server *server) {
  if (server->going_away) return;
  for (web_node *n = server->head; n != nullptr; n = n->next) {
    web_listener *l = stream_listener(n);
    if (l == nullptr) continue;
    l->paused = false;
    // A cancelled accept whose handler has not run yet re-arms itself.
    if (!l->armed && l->acceptor->is_open()) start_accepting(l);
  }
}

// Both only move a connection on towards its end, never back.
void mark_closing(struct web_client *c) {
  if (c->phase < CONN_CLOSING) c->phase = CONN_CLOSING;
}

void close_after_output(struct web_client *c) {
  if (c->phase < CONN_FLUSHING) c->phase = CONN_FLUSHING;
}

// Deadlines and the per-pass event of every client connection.
static void sweep_clients(struct mg_server *server) {
  web_clock::time_point now = web_clock::now();
  for (web_node *n = server->head; n != nullptr; n = n->next) {
    if (n->is_listening) continue;
    web_client *c = static_cast<web_client *>(n->owner);
    if (client_ending(c)) continue;
    call_handler(c, MG_POLL);
    if (now - c->last_activity > WEB_IDLE_CLOSE ||
        (c->phase == CONN_LINGERING && now > c->linger_until)) {
      mark_closing(c);
      continue;
    }
    if (c->conn.is_websocket)
      ws_sweep(c, now);
    else
      out_kick(c); // output queued outside a request (e.g. during MG_POLL)
  }
}

static void close_client(struct web_client *c) {
  call_handler(c, MG_CLOSE);
  c->phase = CONN_CLOSED;
  c->server->clients_by_id.erase(c->id);
  boost::system::error_code ignored;
  if (c->ws != nullptr)
    ws_close(c);
  else
    c->sock.close(ignored);
  out_release(c);
  list_remove(c->server, &c->node);
  // Pending completions hold their own references and see CONN_CLOSED.
  std::shared_ptr<web_client> keep = std::move(c->self);
}

static void close_marked(struct mg_server *server) {
  web_node *n = server->head;
  while (n != nullptr) {
    web_node *next = n->next;
    if (!n->is_listening) {
      web_client *c = static_cast<web_client *>(n->owner);
      if (c->phase == CONN_CLOSING) close_client(c);
    }
    n = next;
  }
}

static void run_ready_handlers(struct mg_server *server, int milliseconds) {
  if (server->ioc.stopped()) server->ioc.restart();
  if (milliseconds > 0)
    server->ioc.run_one_for(std::chrono::milliseconds(milliseconds));
  web_clock::time_point end = web_clock::now() + PASS_BUDGET;
  while (server->ioc.poll_one() > 0 && web_clock::now() < end) {
  }
}

time_t mg_poll_server(struct mg_server *server, int milliseconds) {
  run_ready_handlers(server, milliseconds);
  sweep_clients(server);
  close_marked(server);
  apply_idle_stop(server);
  return time(nullptr);
}

struct mg_connection *mg_next(struct mg_server *server,
                              struct mg_connection *previous) {
  web_node *n =
      previous == nullptr ? server->head : client_of(previous)->node.next;
  while (n != nullptr && n->is_listening)
    n = n->next;
  return n == nullptr ? nullptr : &static_cast<web_client *>(n->owner)->conn;
}

static void free_listener(struct web_listener *l) {
  boost::system::error_code ignored;
  if (l->acceptor) l->acceptor->close(ignored);
  if (l->datagram) l->datagram->close(ignored);
  if (l->pause_timer) l->pause_timer->cancel();
}

void mg_destroy_server(struct mg_server **serverp) {
  mg_server *server = *serverp;
  if (server == nullptr) return;
  // The last pass applies the idle stop like every other one.
  mg_poll_server(server, 0);
  for (web_node *n = server->head; n != nullptr; n = n->next)
    if (!n->is_listening) mark_closing(static_cast<web_client *>(n->owner));
  close_marked(server);
  std::vector<web_listener *> listeners;
  while (server->head != nullptr) {
    web_node *n = server->head;
    list_remove(server, n);
    listeners.push_back(static_cast<web_listener *>(n->owner));
    free_listener(listeners.back());
  }
  release_fd_watches(server); // their owners close them
  for (auto &entry : server->timers)
    entry.second->cancel();
  server->timers.clear();
  // Let the aborted operations finish while their sockets still exist.
  server->work.reset();
  for (int i = 0; i < 100000 && server->ioc.poll_one() > 0; i++) {
  }
  for (web_listener *l : listeners)
    delete l;
  delete server;
  *serverp = nullptr;
}

// --- work that comes back to the loop ----------------------------------------

void mg_post(struct mg_server *server, void (*fn)(void *data), void *data) {
  net::post(server->ioc, [fn, data] { fn(data); });
}

mg_conn_id mg_connection_id(const struct mg_connection *conn) {
  return client_of(conn)->id;
}

struct mg_server *mg_server_of(const struct mg_connection *conn) {
  return client_of(conn)->server;
}

struct mg_connection *mg_find_connection(struct mg_server *server,
                                         mg_conn_id id) {
  auto it = server->clients_by_id.find(id);
  if (it == server->clients_by_id.end() || client_ending(it->second))
    return nullptr;
  return &it->second->conn;
}

mg_timer_id mg_set_timer(struct mg_server *server, int milliseconds,
                         void (*fn)(void *data), void *data) {
  mg_timer_id id = ++server->last_timer;
  auto timer = std::make_shared<net::steady_timer>(server->ioc);
  timer->expires_after(std::chrono::milliseconds(milliseconds));
  server->timers[id] = timer;
  timer->async_wait([server, id, fn, data](boost::system::error_code ec) {
    if (ec == net::error::operation_aborted) return;
    // Gone from the list: cancelled meanwhile, or the server is ending.
    if (server->timers.erase(id) == 0) return;
    fn(data);
  });
  return id;
}

void mg_cancel_timer(struct mg_server *server, mg_timer_id id) {
  auto it = server->timers.find(id);
  if (it == server->timers.end()) return;
  it->second->cancel();
  server->timers.erase(it);
}

void mg_going_away(struct mg_server *server) {
  if (server->going_away) return;
  server->going_away = true;
  pause_accepting(server);
  for (web_node *n = server->head; n != nullptr; n = n->next) {
    if (n->is_listening) continue; // paused below, for good
    web_client *c = static_cast<web_client *>(n->owner);
    if (client_ending(c)) continue;
    if (c->ws != nullptr)
      ws_going_away(c);
    else if (c->answer_deferred)
      // The answer in progress still goes out, and the connection closes
      // behind it (http_after_answer); its phase stays, as the answer is
      // not queued yet and a drained queue would end it now.
      c->keep_alive = false;
    else if (out_queued(c) > 0)
      close_after_output(c); // the answer queued still goes out
    else
      mark_closing(c);
  }
}

int mg_client_count(struct mg_server *server) {
  int n = 0;
  for (web_node *node = server->head; node != nullptr; node = node->next)
    n += !node->is_listening;
  return n;
}
