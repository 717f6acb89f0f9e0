// The thumbnail stores. Memory holds a few hundred recent thumbnails in a
// fixed table; the disk holds one file a thumbnail, named by a hash of its
// key and beginning with the key itself, so that a hash collision reads as
// a miss rather than as another song's cover. Disk order of use is the
// files' modification time, touched on every hit, so it survives restarts.
#include "thumb_cache.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

static const char FILE_MAGIC[] = "kelp-thumbnail 2\n";
static const size_t MAX_FILE_BYTES = 1024 * 1024;

enum { MEMORY_ENTRIES = 256 };

struct memory_entry {
  char *key; // heap; nullptr: free
  unsigned char *data;
  size_t len;
  unsigned long long last_use;
};

struct disk_entry {
  uint64_t hash;
  size_t bytes;
  unsigned long long last_use;
};

static std::mutex lock;
static struct memory_entry memory[MEMORY_ENTRIES];
static size_t memory_bytes;
static unsigned long long use_clock;
static char *disk_dir; // heap, nullptr: memory only
static std::vector<disk_entry> disk;
static size_t disk_bytes;

static uint64_t key_hash(const char *key) {
  uint64_t h = 14695981039346656037ull; // FNV-1a
  for (const unsigned char *p = (const unsigned char *)key; *p; p++)
    h = (h ^ *p) * 1099511628211ull;
  return h;
}

bool thumb_cache_key(const char *uri, const char *modified, int size,
                     char *key) {
  int n = snprintf(key, THUMB_CACHE_MAX_KEY, "%s\n%s\n%d", uri, modified, size);
  return n > 0 && n < THUMB_CACHE_MAX_KEY;
}

void thumb_cache_picture_key(const char *picture_etag, int size, char *key) {
  snprintf(key, THUMB_CACHE_MAX_KEY, "\n%.64s\n%d", picture_etag, size);
}

void thumb_cache_etag(const char *key, char *etag, size_t etag_size) {
  snprintf(etag, etag_size, "\"t%016llx\"", (unsigned long long)key_hash(key));
}

// --- memory
// -------------------------------------------------------------------

static void free_memory_entry(struct memory_entry *e) {
  memory_bytes -= e->len;
  free(e->key);
  free(e->data);
  *e = {nullptr, nullptr, 0, 0};
}

static struct memory_entry *memory_find(const char *key) {
  for (auto &e : memory)
    if (e.key != nullptr && strcmp(e.key, key) == 0) return &e;
  return nullptr;
}

// The least recently used entry in use, or nullptr when all are free.
static struct memory_entry *least_used_memory(void) {
  struct memory_entry *oldest = nullptr;
  for (auto &e : memory)
    if (e.key != nullptr &&
        (oldest == nullptr || e.last_use < oldest->last_use))
      oldest = &e;
  return oldest;
}

static struct memory_entry *free_memory_slot(void) {
  for (auto &e : memory)
    if (e.key == nullptr) return &e;
  struct memory_entry *oldest = least_used_memory();
  free_memory_entry(oldest);
  return oldest;
}

static void memory_store(const char *key, const unsigned char *data,
                         size_t len) {
  if (len > THUMB_CACHE_MEMORY_BYTES || memory_find(key) != nullptr) return;
  while (memory_bytes + len > THUMB_CACHE_MEMORY_BYTES)
    free_memory_entry(least_used_memory());
  char *key_copy = strdup(key);
  unsigned char *copy = (unsigned char *)malloc(len > 0 ? len : 1);
  if (key_copy == nullptr || copy == nullptr) {
    free(key_copy);
    free(copy);
    return;
  }
  memcpy(copy, data, len);
  *free_memory_slot() = {key_copy, copy, len, ++use_clock};
  memory_bytes += len;
}

static bool copy_out(const unsigned char *from, size_t len,
                     unsigned char **data, size_t *out_len) {
  *data = (unsigned char *)malloc(len > 0 ? len : 1);
  if (*data == nullptr) return false;
  memcpy(*data, from, len);
  *out_len = len;
  return true;
}

// --- disk
// -----------------------------------------------------------------------

static void disk_path(uint64_t hash, char *path, size_t size) {
  snprintf(path, size, "%s/%016llx.thumb", disk_dir, (unsigned long long)hash);
}

static bool name_hash(const char *name, uint64_t *hash) {
  char *end = nullptr;
  if (strlen(name) != 22 || strcmp(name + 16, ".thumb") != 0) return false;
  *hash = strtoull(name, &end, 16);
  return end == name + 16;
}

static struct disk_entry *disk_find(uint64_t hash) {
  for (auto &e : disk)
    if (e.hash == hash) return &e;
  return nullptr;
}

static void disk_forget(uint64_t hash) {
  char path[4096];
  disk_path(hash, path, sizeof path);
  unlink(path);
  for (size_t i = 0; i < disk.size(); i++)
    if (disk[i].hash == hash) {
      disk_bytes -= disk[i].bytes;
      disk[i] = disk.back();
      disk.pop_back();
      return;
    }
}

static void disk_evict(size_t room) {
  while (!disk.empty() && disk_bytes + room > THUMB_CACHE_DISK_BYTES) {
    size_t oldest = 0;
    for (size_t i = 1; i < disk.size(); i++)
      if (disk[i].last_use < disk[oldest].last_use) oldest = i;
    disk_forget(disk[oldest].hash);
  }
}

// Reads the whole file at `path` into a new buffer of at most
// MAX_FILE_BYTES. Returns its length, or -1.
static long read_file(const char *path, unsigned char **buf) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  long len = -1;
  *buf = nullptr;
  if (fstat(fd, &st) == 0 && st.st_size > 0 &&
      (size_t)st.st_size <= MAX_FILE_BYTES) {
    *buf = (unsigned char *)malloc((size_t)st.st_size);
    if (*buf != nullptr && read(fd, *buf, (size_t)st.st_size) == st.st_size)
      len = (long)st.st_size;
  }
  close(fd);
  if (len < 0) {
    free(*buf);
    *buf = nullptr;
  }
  return len;
}

static bool disk_find_key(const char *key, unsigned char **data, size_t *len) {
  uint64_t hash = key_hash(key);
  struct disk_entry *entry = disk_find(hash);
  if (disk_dir == nullptr || entry == nullptr) return false;
  char path[4096];
  disk_path(hash, path, sizeof path);
  unsigned char *file = nullptr;
  long file_len = read_file(path, &file);
  size_t head = sizeof FILE_MAGIC - 1, key_len = strlen(key) + 1;
  bool same = file_len > (long)(head + key_len) &&
              memcmp(file, FILE_MAGIC, head) == 0 &&
              memcmp(file + head, key, key_len) == 0;
  if (same)
    same = copy_out(file + head + key_len, (size_t)file_len - head - key_len,
                    data, len);
  free(file);
  if (!same) return false; // another key with the same hash, or damaged
  entry->last_use = ++use_clock;
  utimensat(AT_FDCWD, path, nullptr, 0); // its place in the order of use
  return true;
}

static bool write_all(int fd, const void *data, size_t len) {
  const char *p = (const char *)data;
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= (size_t)n;
  }
  return true;
}

// Written under a temporary name and renamed, so that a reader (or a
// restart after a power cut) never sees half a file under the real name.
static void disk_store(const char *key, const unsigned char *data, size_t len) {
  size_t bytes = sizeof FILE_MAGIC - 1 + strlen(key) + 1 + len;
  if (disk_dir == nullptr || bytes > MAX_FILE_BYTES) return;
  uint64_t hash = key_hash(key);
  if (disk_find(hash) != nullptr) disk_forget(hash);
  disk_evict(bytes);
  char path[4096], temp[4200];
  disk_path(hash, path, sizeof path);
  snprintf(temp, sizeof temp, "%s.new", path);
  int fd = open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  bool written = write_all(fd, FILE_MAGIC, sizeof FILE_MAGIC - 1) &&
                 write_all(fd, key, strlen(key) + 1) &&
                 write_all(fd, data, len);
  if (close(fd) != 0) written = false;
  if (!written || rename(temp, path) != 0) {
    unlink(temp);
    return;
  }
  disk.push_back({hash, bytes, ++use_clock});
  disk_bytes += bytes;
}

// Lists the files already there, oldest use first, and trims them to the
// bound (a smaller bound than the last run's, say).
static int disk_scan(void) {
  DIR *dir = opendir(disk_dir);
  if (dir == nullptr) return -1;
  std::vector<std::pair<long long, disk_entry>> found;
  struct dirent *d;
  while ((d = readdir(dir)) != nullptr) {
    uint64_t hash;
    struct stat st;
    if (!name_hash(d->d_name, &hash) ||
        fstatat(dirfd(dir), d->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode))
      continue;
    long long age =
        (long long)st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec;
    found.push_back({age, {hash, (size_t)st.st_size, 0}});
  }
  closedir(dir);
  std::sort(found.begin(), found.end(),
            [](const auto &a, const auto &b) { return a.first < b.first; });
  for (auto &f : found) {
    f.second.last_use = ++use_clock;
    disk.push_back(f.second);
    disk_bytes += f.second.bytes;
  }
  disk_evict(0);
  return 0;
}

// --- the interface
// ----------------------------------------------------------------

int thumb_cache_open(const char *dir) {
  std::lock_guard<std::mutex> hold(lock);
  free(disk_dir);
  disk_dir = nullptr;
  disk.clear();
  disk_bytes = 0;
  if (dir == nullptr || dir[0] == '\0') return 0;
  if (mkdir(dir, 0700) != 0 && errno != EEXIST) return -1;
  disk_dir = strdup(dir);
  if (disk_dir != nullptr && disk_scan() == 0) return 0;
  free(disk_dir);
  disk_dir = nullptr;
  return -1;
}

bool thumb_cache_find(const char *key, unsigned char **data, size_t *len) {
  std::lock_guard<std::mutex> hold(lock);
  *data = nullptr;
  *len = 0;
  struct memory_entry *e = memory_find(key);
  if (e != nullptr) {
    e->last_use = ++use_clock;
    struct disk_entry *on_disk = disk_find(key_hash(key));
    if (on_disk != nullptr) on_disk->last_use = use_clock;
    return copy_out(e->data, e->len, data, len);
  }
  if (!disk_find_key(key, data, len)) return false;
  memory_store(key, *data, *len);
  return true;
}

void thumb_cache_store(const char *key, const unsigned char *data, size_t len) {
  std::lock_guard<std::mutex> hold(lock);
  memory_store(key, data, len);
  disk_store(key, data, len);
}

void thumb_cache_close(void) {
  std::lock_guard<std::mutex> hold(lock);
  for (auto &e : memory)
    if (e.key != nullptr) free_memory_entry(&e);
  free(disk_dir);
  disk_dir = nullptr;
  disk.clear();
  disk.shrink_to_fit();
  disk_bytes = 0;
}
