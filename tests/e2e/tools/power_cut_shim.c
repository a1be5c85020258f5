// Preloaded into the application by the power-cut test: whenever a file directly inside a folder
// whose path ends with TALVORIN_POWER_CUT_WATCH is synced, its bytes at that moment are copied to
// TALVORIN_POWER_CUT_IMAGE. After a kill, the test puts those copies in place of the files: the disk
// as a power cut may leave it, with everything synced and nothing else.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static pthread_mutex_t copy_lock = PTHREAD_MUTEX_INITIALIZER;
static char buffer[1 << 20];

static int write_all(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, bytes, size);
    if (written <= 0) return -1;
    bytes += written;
    size -= (size_t)written;
  }
  return 0;
}

static void keep_synced_bytes(int fd) {
  const char* watched = getenv("TALVORIN_POWER_CUT_WATCH");
  const char* image = getenv("TALVORIN_POWER_CUT_IMAGE");
  if (!watched || !image || !*watched) return;
  char link[64];
  char path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, path, sizeof path - 1);
  if (length <= 0) return;
  path[length] = '\0';
  char* slash = strrchr(path, '/');
  if (!slash) return;
  *slash = '\0';
  const size_t folder = strlen(path);
  const size_t suffix = strlen(watched);
  if (folder < suffix || strcmp(path + folder - suffix, watched) != 0) return;
  const char* name = slash + 1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  char part[PATH_MAX];
  char kept[PATH_MAX];
  snprintf(part, sizeof part, "%s/.%s.part", image, name);
  snprintf(kept, sizeof kept, "%s/%s", image, name);
  pthread_mutex_lock(&copy_lock);
  const int out = open(part, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int failed = out < 0;
  for (off_t at = 0; !failed && at < st.st_size;) {
    const ssize_t got = pread(fd, buffer, sizeof buffer, at);
    if (got <= 0 || write_all(out, buffer, (size_t)got) != 0) failed = 1;
    at += got;
  }
  if (out >= 0) close(out);
  if (!failed) rename(part, kept);
  pthread_mutex_unlock(&copy_lock);
}

int fsync(int fd) {
  static int (*real)(int) = NULL;
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  keep_synced_bytes(fd);
  return real(fd);
}

int fdatasync(int fd) {
  static int (*real)(int) = NULL;
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  keep_synced_bytes(fd);
  return real(fd);
}
