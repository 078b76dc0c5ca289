// A death at a chosen moment, for the runs of the real executable: loaded into a program with LD_PRELOAD,
// it kills the process (SIGKILL, which nothing catches) just before its n-th change of an entry below a
// directory, so that a test finds on disk what a death at that moment leaves. The changes counted are
// the renames, the removals and the directories made; a file's content written is not one.
//
//   KILL_AT_CHANGE_UNDER  the directory (an absolute path without a link): only entries below it count
//   KILL_AT_CHANGE_SKIP   optional: an entry whose path holds this text does not count
//   KILL_AT_CHANGE_N      the change before which the process is killed, from 1
//   KILL_AT_CHANGE_NOTE   optional: a file to which each change counted is added, its number and path
//                         on a line
//
// Only the process that loads it first counts: the variables are taken out of its environment when it is
// loaded, so that the programs it runs are not killed.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// Fixed buffers: nothing is allocated, so that the program's leak check has nothing of this to find.
char under[PATH_MAX];
std::size_t under_length = 0;
char skip[PATH_MAX];
char note[PATH_MAX];
long kill_at = 0;
std::atomic<long> counted{0};

__attribute__((constructor)) void take_settings() {
  const char* dir = std::getenv("KILL_AT_CHANGE_UNDER");
  const char* at = std::getenv("KILL_AT_CHANGE_N");
  if (dir != nullptr && at != nullptr && std::strlen(dir) + 2 < sizeof under) {
    std::snprintf(under, sizeof under, "%s%s", dir,
                  dir[0] != '\0' && dir[std::strlen(dir) - 1] == '/' ? "" : "/");
    under_length = std::strlen(under);
    kill_at = std::strtol(at, nullptr, 10);
    if (const char* text = std::getenv("KILL_AT_CHANGE_SKIP")) std::snprintf(skip, sizeof skip, "%s", text);
    if (const char* file = std::getenv("KILL_AT_CHANGE_NOTE")) std::snprintf(note, sizeof note, "%s", file);
  }
  for (const char* name : {"LD_PRELOAD", "KILL_AT_CHANGE_UNDER", "KILL_AT_CHANGE_N", "KILL_AT_CHANGE_SKIP",
                           "KILL_AT_CHANGE_NOTE"})
    unsetenv(name);
}

// The path of `name` as given to a call relative to `dirfd`, into `path`; false when it cannot be told.
bool full_path(int dirfd, const char* name, char (&path)[2 * PATH_MAX]) {
  if (name == nullptr) return false;
  if (name[0] == '/') return std::snprintf(path, sizeof path, "%s", name) > 0;
  char base[PATH_MAX];
  if (dirfd == AT_FDCWD) {
    if (getcwd(base, sizeof base) == nullptr) return false;
  } else {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    const ssize_t length = readlink(link, base, sizeof base - 1);
    if (length <= 0) return false;
    base[length] = '\0';
  }
  return std::snprintf(path, sizeof path, "%s/%s", base, name) > 0;
}

void write_note(long count, const char* path) {
  if (note[0] == '\0') return;
  const int fd = ::open(note, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[2 * PATH_MAX + 32];
  const int length = std::snprintf(line, sizeof line, "%ld %s\n", count, path);
  if (length > 0) {
    const ssize_t written = ::write(fd, line, static_cast<std::size_t>(length));
    (void)written;
  }
  ::close(fd);
}

// Counts a change of the entry at dirfd/name; kills the process before the chosen one.
void change(int dirfd, const char* name) {
  if (kill_at <= 0) return;
  char path[2 * PATH_MAX];
  if (!full_path(dirfd, name, path) || std::strncmp(path, under, under_length) != 0) return;
  if (skip[0] != '\0' && std::strstr(path, skip) != nullptr) return;
  const long count = ++counted;
  write_note(count, path);
  if (count == kill_at) ::kill(::getpid(), SIGKILL);
}

template <class Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int rename(const char* from, const char* to) {
  change(AT_FDCWD, from);
  return next<int (*)(const char*, const char*)>("rename")(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  change(from_dir, from);
  return next<int (*)(int, const char*, int, const char*)>("renameat")(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  change(from_dir, from);
  return next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2")(from_dir, from, to_dir,
                                                                                      to, flags);
}

int unlink(const char* path) {
  change(AT_FDCWD, path);
  return next<int (*)(const char*)>("unlink")(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
  change(dirfd, path);
  return next<int (*)(int, const char*, int)>("unlinkat")(dirfd, path, flags);
}

int rmdir(const char* path) {
  change(AT_FDCWD, path);
  return next<int (*)(const char*)>("rmdir")(path);
}

int mkdir(const char* path, mode_t mode) {
  change(AT_FDCWD, path);
  return next<int (*)(const char*, mode_t)>("mkdir")(path, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  change(dirfd, path);
  return next<int (*)(int, const char*, mode_t)>("mkdirat")(dirfd, path, mode);
}

}  // extern "C"
