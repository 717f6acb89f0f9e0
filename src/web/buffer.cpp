// Shared output buffers: one immutable block of bytes with a reference
// count, held by every queue that sends it, so that an answer several
// connections get (a broadcast, a cached picture) exists once in memory.
// The count is atomic because a buffer may be built on another thread and
// handed to the web loop; everything else about it is the loop's.
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "web/web_internal.h"

struct mg_buffer *mg_buffer_new(const void *data, size_t len) {
  void *block = malloc(sizeof(mg_buffer) + len);
  if (block == nullptr) return nullptr;
  mg_buffer *buf = new (block) mg_buffer();
  buf->len = len;
  buf->data = reinterpret_cast<char *>(buf + 1);
  if (len > 0) memcpy(buf->data, data, len);
  return buf;
}

struct mg_buffer *mg_buffer_adopt(void *data, size_t len) {
  void *block = malloc(sizeof(mg_buffer));
  if (block == nullptr) {
    free(data);
    return nullptr;
  }
  mg_buffer *buf = new (block) mg_buffer();
  buf->len = data != nullptr ? len : 0;
  buf->data = static_cast<char *>(data);
  buf->adopted = data;
  return buf;
}

struct mg_buffer *mg_buffer_ref(struct mg_buffer *buf) {
  if (buf != nullptr) buf->refs.fetch_add(1, std::memory_order_relaxed);
  return buf;
}

void mg_buffer_unref(struct mg_buffer *buf) {
  if (buf == nullptr || buf->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
    return;
  free(buf->adopted);
  buf->~mg_buffer();
  free(buf);
}

const char *mg_buffer_data(const struct mg_buffer *buf) { return buf->data; }

size_t mg_buffer_len(const struct mg_buffer *buf) { return buf->len; }

// --- the process-wide output budget ------------------------------------------

// A buffer counts once, from the first queue that holds it to the last.
size_t budget_cost_of_shared(const struct mg_buffer *buf) {
  return buf->queued > 0 ? 0 : buf->len;
}

bool output_budget_allows(const struct mg_server *server, size_t more) {
  return server->queued_output + more <= WEB_OUTPUT_BUDGET;
}

void budget_take_shared(struct mg_server *server, struct mg_buffer *buf) {
  if (buf->queued++ == 0) server->queued_output += buf->len;
  budget_settle(server);
  mg_buffer_ref(buf);
}

void budget_drop_shared(struct mg_server *server, struct mg_buffer *buf) {
  if (--buf->queued == 0) server->queued_output -= buf->len;
  mg_buffer_unref(buf);
  budget_settle(server);
}

// After a load the freed output would stay in the process: glibc keeps
// freed chunks in its heaps (and, after large frees, serves more from
// them rather than from fresh mappings), so the resident size would stay
// near its peak. Once the queued output has fallen to an eighth of a peak
// of some size, the heaps' free memory goes back to the system.
void budget_settle(struct mg_server *server) {
  static const size_t TRIM_AFTER = 2 * 1024 * 1024;
  if (server->queued_output > server->queued_peak)
    server->queued_peak = server->queued_output;
  if (server->queued_peak >= TRIM_AFTER &&
      server->queued_output <= server->queued_peak / 8) {
    malloc_trim(0);
    server->queued_peak = server->queued_output;
  }
}
