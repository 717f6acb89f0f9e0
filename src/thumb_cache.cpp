// The thumbnail stores. Memory holds a few hundred recent thumbnails in a
// fixed table; the disk holds one file a thumbnail, named by a hash of its
// key and beginning with the key itself, so that a hash collision reads as
// a miss rather than as another song's cover, and with the thumbnail's
// length, so that a file cut short (a crash, a full disk) reads as damaged.
// Disk order of use is the files' modification time, touched on every hit,
// so it survives restarts. Another kelp may use the same directory (the one
// stopping while the next starts, or two set to one directory): each file
// is written under a name of its writer's own and renamed into place, a
// file the other one removed is forgotten when it is missed, and the
// directory is listed again after files are written (after each one while
// another writer is at work, else at most once a second), so that the
// other's new files count towards the bound and its removed ones no longer
// do.
#include "thumb_cache.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "monotonic_clock.h"
#include "web/uri.h"

static const char FILE_MAGIC[] = "kelp-thumbnail 2\n";
static const size_t MAX_FILE_BYTES = 1024 * 1024;
// A file being written is renamed within moments; one older than this was
// left by a writer that died.
static const time_t STALE_TEMP_SECONDS = 60;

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
  // Nanoseconds of the wall clock, as the files' modification times, so
  // that the files another kelp wrote fall into the same order.
  long long last_use;
};

static std::mutex lock;
static struct memory_entry memory[MEMORY_ENTRIES];
static size_t memory_bytes;
static unsigned long long use_clock;
static char *disk_dir;                     // heap, nullptr: memory only
static unsigned long long disk_generation; // counts opens and closes
static std::vector<disk_entry> disk;
static size_t disk_bytes;
static unsigned temp_count;
// When the directory was last listed, and until when another writer counts
// as at work in it (monotonic ms; 0: never).
static long long listed_ms, shared_until_ms;

// A writer alone lists the directory at most this often; one that has seen
// another writer's files lists it after every file for this long since.
static const long long LIST_EVERY_MS = 1000;
static const long long SHARED_FOR_MS = 60 * 1000;

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return (long long)t.tv_sec * 1000000000ll + t.tv_nsec;
}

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

// Read by hand: the directory is listed after every file written, and
// strtoull's generality was a good part of that.
static bool name_hash(const char *name, uint64_t *hash) {
  uint64_t h = 0;
  for (int i = 0; i < 16; i++) {
    int digit = hex_digit_value(name[i]);
    if (digit < 0) return false;
    h = h << 4 | (uint64_t)digit;
  }
  if (strcmp(name + 16, ".thumb") != 0) return false;
  *hash = h;
  return true;
}

static bool sorted_has(const std::vector<uint64_t> &sorted, uint64_t hash) {
  return std::binary_search(sorted.begin(), sorted.end(), hash);
}

// A file being written: "<hash>.thumb.<writer>.new".
static bool is_temp_name(const char *name) {
  size_t len = strlen(name);
  return len > 27 && strncmp(name + 16, ".thumb.", 7) == 0 &&
         strcmp(name + len - 4, ".new") == 0;
}

static struct disk_entry *disk_find(uint64_t hash) {
  for (auto &e : disk)
    if (e.hash == hash) return &e;
  return nullptr;
}

static void disk_drop_entry(uint64_t hash) {
  for (size_t i = 0; i < disk.size(); i++)
    if (disk[i].hash == hash) {
      disk_bytes -= disk[i].bytes;
      disk[i] = disk.back();
      disk.pop_back();
      return;
    }
}

static void disk_forget(uint64_t hash) {
  char path[4096];
  disk_path(hash, path, sizeof path);
  unlink(path);
  disk_drop_entry(hash);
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
// MAX_FILE_BYTES. Returns its length, or -1 (errno ENOENT: no such file).
static long read_file(const char *path, unsigned char **buf) {
  *buf = nullptr;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  long len = -1;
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

// A file: the magic line, the key with its NUL, the thumbnail's length in
// decimal and a line feed, the thumbnail.
static size_t file_head(const char *key, size_t len, char *head, size_t size) {
  int n = snprintf(head, size, "%s%s%c%zu\n", FILE_MAGIC, key, '\0', len);
  return n > 0 && (size_t)n < size ? (size_t)n : 0;
}

enum file_check { FILE_THIS_KEY, FILE_OTHER_KEY, FILE_DAMAGED };

// Where the thumbnail of `key` begins in `file`, and its length.
static enum file_check check_file(const char *key, const unsigned char *file,
                                  size_t file_len, size_t *begin, size_t *len) {
  size_t magic = sizeof FILE_MAGIC - 1;
  if (file_len <= magic || memcmp(file, FILE_MAGIC, magic) != 0)
    return FILE_DAMAGED;
  const unsigned char *stored_key = file + magic;
  const void *nul = memchr(stored_key, '\0', file_len - magic);
  if (nul == nullptr) return FILE_DAMAGED;
  size_t at = (size_t)((const unsigned char *)nul - file) + 1, value = 0;
  size_t digits = 0;
  for (; at < file_len && file[at] >= '0' && file[at] <= '9' && digits < 8;
       at++, digits++)
    value = value * 10 + (size_t)(file[at] - '0');
  if (digits == 0 || at >= file_len || file[at] != '\n' ||
      file_len - at - 1 != value)
    return FILE_DAMAGED;
  if (strcmp((const char *)stored_key, key) != 0) return FILE_OTHER_KEY;
  *begin = at + 1;
  *len = value;
  return FILE_THIS_KEY;
}

static bool disk_find_key(const char *key, unsigned char **data, size_t *len) {
  uint64_t hash = key_hash(key);
  struct disk_entry *entry = disk_find(hash);
  if (disk_dir == nullptr || entry == nullptr) return false;
  char path[4096];
  disk_path(hash, path, sizeof path);
  unsigned char *file = nullptr;
  errno = 0;
  long file_len = read_file(path, &file);
  if (file_len < 0 && errno == ENOENT) {
    disk_drop_entry(hash); // removed by another kelp sharing the directory
    return false;
  }
  size_t begin = 0, thumb_len = 0;
  enum file_check check = file_len < 0 ? FILE_DAMAGED
                                       : check_file(key, file, (size_t)file_len,
                                                    &begin, &thumb_len);
  bool found =
      check == FILE_THIS_KEY && copy_out(file + begin, thumb_len, data, len);
  free(file);
  if (check == FILE_DAMAGED) disk_forget(hash);
  if (!found) return false; // another key with the same hash, or damaged
  entry->last_use = now_ns();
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

static void disk_recount(std::unique_lock<std::mutex> &hold);

// Written under a name of this writer's own, flushed to the disk and then
// renamed, so that a reader (or a restart after a power cut) never sees
// half a file under the real name, and two writers of one thumbnail never
// write into the same file. The writing is done without the lock held, so
// that lookups do not wait for the disk. Called with `hold` locked.
static void disk_store(std::unique_lock<std::mutex> &hold, const char *key,
                       const unsigned char *data, size_t len) {
  char head[THUMB_CACHE_MAX_KEY + 64];
  size_t head_len = file_head(key, len, head, sizeof head);
  size_t bytes = head_len + len;
  if (disk_dir == nullptr || head_len == 0 || bytes > MAX_FILE_BYTES) return;
  uint64_t hash = key_hash(key);
  unsigned long long generation = disk_generation;
  char path[4096], temp[4200];
  disk_path(hash, path, sizeof path);
  snprintf(temp, sizeof temp, "%s.%ld-%u.new", path, (long)getpid(),
           ++temp_count);
  hold.unlock();
  int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool written = fd >= 0 && write_all(fd, head, head_len) &&
                 write_all(fd, data, len) && fdatasync(fd) == 0;
  if (fd >= 0 && close(fd) != 0) written = false;
  if (fd >= 0 && (!written || rename(temp, path) != 0)) {
    unlink(temp);
    written = false;
  }
  hold.lock();
  if (!written || generation != disk_generation) return;
  struct disk_entry *entry = disk_find(hash); // written twice at once
  if (entry != nullptr) disk_drop_entry(hash);
  disk.push_back({hash, bytes, now_ns()});
  disk_bytes += bytes;
  disk_recount(hold);
}

// A thumbnail file as the directory lists it.
struct listed_file {
  uint64_t hash;
  size_t bytes;
  long long modified; // nanoseconds
  bool known;         // in `known`: neither size nor time was read
};

// Lists the thumbnail files in `path`, reading the size and time of those
// not in `known` only, so that listing a directory whose files are mostly
// known costs little more than reading its names. With `clean`, files a
// writer left half written long ago are removed. False when the directory
// cannot be read.
static bool list_files(const char *path, const std::vector<uint64_t> &known,
                       bool clean, std::vector<listed_file> *files) {
  DIR *dir = opendir(path);
  if (dir == nullptr) return false;
  struct dirent *d;
  time_t now = time(nullptr);
  while ((d = readdir(dir)) != nullptr) {
    uint64_t hash = 0;
    bool temp = is_temp_name(d->d_name);
    if (!temp && !name_hash(d->d_name, &hash)) continue;
    if (!temp && sorted_has(known, hash)) {
      files->push_back({hash, 0, 0, true});
      continue;
    }
    struct stat st;
    if ((temp && !clean) ||
        fstatat(dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
      continue;
    if (temp) {
      if (now - st.st_mtim.tv_sec > STALE_TEMP_SECONDS)
        unlinkat(dirfd(dir), d->d_name, 0);
      continue;
    }
    long long modified =
        (long long)st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec;
    files->push_back({hash, (size_t)st.st_size, modified, false});
  }
  closedir(dir);
  return true;
}

// Lists the files already there, oldest use first, and trims them to the
// bound (a smaller bound than the last run's, say). A file a writer left
// half written is removed.
static int disk_scan(void) {
  std::vector<listed_file> found;
  if (!list_files(disk_dir, {}, true, &found)) return -1;
  std::sort(found.begin(), found.end(),
            [](const listed_file &a, const listed_file &b) {
              return a.modified < b.modified;
            });
  for (const listed_file &f : found) {
    disk.push_back({f.hash, f.bytes, f.modified});
    disk_bytes += f.bytes;
  }
  disk_evict(0);
  return 0;
}

// Counts the directory again, so that what another kelp on it has written
// since counts towards the bound (and what it removed no longer does), then
// trims it to the bound. Without the count, two writers would each keep
// their own files within the bound, together up to twice it. The listing
// is read without the lock held, so that lookups do not wait for it; it
// costs a read of every name, so a writer alone does it at most once a
// second. Called with `hold` locked.
static void disk_recount(std::unique_lock<std::mutex> &hold) {
  if (disk_dir == nullptr) return;
  long long now_ms = monotonic_ms();
  if (listed_ms != 0 && now_ms - listed_ms < LIST_EVERY_MS &&
      now_ms >= shared_until_ms) {
    disk_evict(0);
    return;
  }
  listed_ms = now_ms;
  std::vector<uint64_t> known;
  known.reserve(disk.size());
  for (const disk_entry &e : disk)
    known.push_back(e.hash);
  std::sort(known.begin(), known.end());
  std::string path = disk_dir;
  unsigned long long generation = disk_generation;
  long long listed_at = now_ns();
  std::vector<listed_file> files;
  hold.unlock();
  bool listed = list_files(path.c_str(), known, false, &files);
  hold.lock();
  if (!listed || generation != disk_generation) return;
  std::vector<uint64_t> present;
  present.reserve(files.size());
  bool others = false; // another writer's files came or went
  for (const listed_file &f : files) {
    present.push_back(f.hash);
    if (f.known || disk_find(f.hash) != nullptr) continue;
    disk.push_back({f.hash, f.bytes, f.modified});
    disk_bytes += f.bytes;
    others = true;
  }
  std::sort(present.begin(), present.end());
  // Gone from the directory: removed by the other kelp. An entry used
  // since the listing began may have been written after it.
  for (size_t i = 0; i < disk.size();) {
    if (sorted_has(present, disk[i].hash) || disk[i].last_use >= listed_at) {
      i++;
      continue;
    }
    disk_bytes -= disk[i].bytes;
    disk[i] = disk.back();
    disk.pop_back();
    others = true;
  }
  if (others) shared_until_ms = now_ms + SHARED_FOR_MS;
  disk_evict(0);
}

// --- the interface
// ----------------------------------------------------------------

int thumb_cache_open(const char *dir) {
  std::lock_guard<std::mutex> hold(lock);
  disk_generation++;
  free(disk_dir);
  disk_dir = nullptr;
  disk.clear();
  disk_bytes = 0;
  listed_ms = shared_until_ms = 0;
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
    if (on_disk != nullptr) on_disk->last_use = now_ns();
    return copy_out(e->data, e->len, data, len);
  }
  if (!disk_find_key(key, data, len)) return false;
  memory_store(key, *data, *len);
  return true;
}

void thumb_cache_store(const char *key, const unsigned char *data, size_t len) {
  std::unique_lock<std::mutex> hold(lock);
  memory_store(key, data, len);
  disk_store(hold, key, data, len);
}

void thumb_cache_close(void) {
  std::lock_guard<std::mutex> hold(lock);
  disk_generation++;
  for (auto &e : memory)
    if (e.key != nullptr) free_memory_entry(&e);
  free(disk_dir);
  disk_dir = nullptr;
  disk.clear();
  disk.shrink_to_fit();
  disk_bytes = 0;
}
