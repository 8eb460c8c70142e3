// SPDX-License-Identifier: MIT
#include "sys/safe_path.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/text.h"

path_at::~path_at()
{
    if (dirfd >= 0) {
        close(dirfd);
    }
}

std::string dir_name(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_name(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {

constexpr int kMaxLinks = 40;  // the kernel's own limit on links in one lookup

bool trusted_owner(uid_t uid)
{
    return uid == 0 || uid == geteuid();
}

// Puts the names of path before those still to walk; "" and "." name nothing.
void push_names(std::deque<std::string>& todo, const std::string& path)
{
    std::deque<std::string> names;
    size_t at = 0;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        size_t end = slash == std::string::npos ? path.size() : slash;
        std::string n = path.substr(at, end - at);
        if (!n.empty() && n != ".") {
            names.push_back(n);
        }
        at = end + 1;
    }
    todo.insert(todo.begin(), names.begin(), names.end());
}

// A descriptor, or -errno.
int open_start(bool absolute)
{
    int fd = -1;
    if (!absolute) {
        fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        return fd >= 0 ? fd : -errno;
    }
    // The process's own root as the kernel sees it. Under an emulator that
    // looks absolute names up in a system root of its own first (qemu-user
    // -L, which the ARM tests run under), "/" would be that one; without
    // /proc, "/" is all there is.
    fd = open("/proc/self/root", O_PATH | O_DIRECTORY | O_CLOEXEC);
    fd = fd >= 0 ? fd : open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    return fd >= 0 ? fd : -errno;
}

// Closes fd and gives e.
int fail(int fd, int e)
{
    if (fd >= 0) {
        close(fd);
    }
    return e;
}

struct walk {
    int dirfd = -1;
    std::string walked;  // the path so far, as the messages name a link
    int links = 0;
    std::deque<std::string> todo;
};

// The link open (O_PATH) on fd at w.walked + name: its target goes before
// the names still to walk, when its owner is to be trusted; 0 or the errno.
// A new start that cannot be opened is left in w.dirfd as -errno.
int follow_link(walk& w, int fd, const struct stat& st, const std::string& here, std::string* why)
{
    if (!trusted_owner(st.st_uid)) {
        *why = "the symbolic link '" + shown_name(here) + "' belongs to uid " + std::to_string(st.st_uid) +
               ", and only links of root or of the user running vorsk are followed";
        return fail(fd, EACCES);
    }
    char target[PATH_MAX];
    // An empty name reads the link the descriptor holds, so no other link can take its place meanwhile.
    ssize_t n = readlinkat(fd, "", target, sizeof target);
    int e = errno;
    close(fd);
    if (n <= 0 || (size_t)n >= sizeof target || ++w.links > kMaxLinks) {
        return n < 0 ? e : n == 0 ? ENOENT : ELOOP;
    }
    std::string t(target, (size_t)n);
    push_names(w.todo, t);
    if (t[0] == '/') {
        close(w.dirfd);
        w.dirfd = open_start(true);
        w.walked = "/";
    }
    return 0;
}

} // namespace

int resolve_path(const std::string& path, bool followLast, path_at* out, std::string* why)
{
    why->clear();
    if (path.empty()) {
        return ENOENT;
    }
    walk w;
    push_names(w.todo, path);
    w.dirfd = open_start(path[0] == '/');
    w.walked = path[0] == '/' ? "/" : "";
    std::string last = ".";
    while (w.dirfd >= 0 && !w.todo.empty()) {
        std::string name = w.todo.front();
        w.todo.pop_front();
        bool isLast = w.todo.empty();
        std::string here = w.walked + (w.walked.empty() || w.walked.ends_with('/') ? "" : "/") + name;
        int fd = openat(w.dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        int e = fd < 0 ? errno : 0;
        if (fd < 0 && isLast && e == ENOENT) {
            last = name;  // a name to be made
            break;
        }
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) {
            e = fd < 0 ? e : errno;
            close(w.dirfd);
            return fail(fd, e);
        }
        if (S_ISLNK(st.st_mode) && (!isLast || followLast)) {
            e = follow_link(w, fd, st, here, why);
            if (e != 0) {
                return fail(w.dirfd, e);
            }
            continue;
        }
        if (isLast) {
            close(fd);
            last = name;
            break;
        }
        if (!S_ISDIR(st.st_mode)) {
            close(w.dirfd);
            return fail(fd, ENOTDIR);
        }
        close(w.dirfd);
        w.dirfd = fd;
        w.walked = here;
    }
    if (w.dirfd < 0) {
        return -w.dirfd;
    }
    out->dirfd = w.dirfd;
    out->name = last;
    return 0;
}

int open_output(const std::string& path, int flags, std::string* why)
{
    for (int tries = 0; tries < kMaxLinks; tries++) {
        path_at at;
        int e = resolve_path(path, true, &at, why);
        if (e != 0) {
            return -e;
        }
        int fd = openat(at.dirfd, at.name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd >= 0) {
            // Left not blocking: the writer waits for a FIFO's reader in poll(), where a stop can end the wait.
            return fd;
        }
        e = errno;
        if (e != ELOOP) {
            return -e;
        }
        // A link took the last name's place since it was looked at: look again.
    }
    return -ELOOP;
}

int open_dir(const std::string& dir, std::string* why)
{
    for (int tries = 0; tries < kMaxLinks; tries++) {
        path_at at;
        int e = resolve_path(dir, true, &at, why);
        if (e != 0) {
            return -e;
        }
        int fd = openat(at.dirfd, at.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == EACCES) {
            // A folder one may write but not list: names can still be made in it, unflushed.
            fd = openat(at.dirfd, at.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        fd = fd >= 0 ? fd : -errno;
        if (fd != -ELOOP) {
            return fd;
        }
    }
    return -ELOOP;
}

int create_temporary(int dirfd, const std::string& prefix, std::string* name)
{
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static unsigned counter = 0;
    for (int tries = 0; tries < 100; tries++) {
        unsigned char r[6];
        if (getrandom(r, sizeof r, GRND_NONBLOCK) != (ssize_t)sizeof r) {
            // No entropy yet this early in a boot: unique enough, and O_EXCL makes a clash harmless.
            unsigned v = (unsigned)getpid() * 2654435761u ^ (unsigned)time(nullptr) ^ (++counter * 40503u);
            for (unsigned char& c : r) {
                c = (unsigned char)(v >>= 5);
            }
        }
        *name = prefix;
        for (unsigned char c : r) {
            *name += kChars[c % (sizeof kChars - 1)];
        }
        int fd = openat(dirfd, name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        fd = fd >= 0 ? fd : -errno;
        if (fd != -EEXIST) {
            return fd;
        }
    }
    return -EEXIST;
}

namespace {

// Whether the file NAME in DIRFD is one another process still writes (it
// holds an flock on it, as create_fresh's caller does). Opened only to look,
// read-only and through no link.
bool held_by_another(int dirfd, const char* name)
{
    int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

} // namespace

int create_fresh(const std::string& path, std::string* why)
{
    int dfd = open_dir(dir_name(path), why);
    if (dfd < 0) {
        return dfd;
    }
    std::string base = base_name(path);
    struct stat st;
    if (fstatat(dfd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && unreplaceable_kind(st.st_mode) == nullptr) {
        if (S_ISREG(st.st_mode) && held_by_another(dfd, base.c_str())) {
            // Another run's document in the making: removing it would lose that run's results.
            close(dfd);
            return -EBUSY;
        }
        // Removed, not written through: a link or a second name of another file leads elsewhere.
        unlinkat(dfd, base.c_str(), 0);
    }
    // O_EXCL: whatever still stands there, or was put there meanwhile, is never opened.
    int fd = openat(dfd, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    fd = fd >= 0 ? fd : -errno;
    if (fd >= 0) {
        flock(fd, LOCK_EX | LOCK_NB);  // a file of its own: nobody else holds it yet
    }
    close(dfd);
    return fd;
}

int rename_in(int dirfd, const std::string& from, const std::string& to)
{
    struct stat st;
    if (fstatat(dirfd, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && unreplaceable_kind(st.st_mode) != nullptr &&
        !S_ISDIR(st.st_mode)) {
        // A directory refuses the rename by itself (EISDIR).
        return EEXIST;
    }
    if (renameat(dirfd, from.c_str(), dirfd, to.c_str()) != 0) {
        return errno;
    }
    fsync(dirfd);  // the rename itself; the new file is there either way
    return 0;
}

const char* unreplaceable_kind(mode_t mode)
{
    return S_ISCHR(mode)    ? "a character device"
           : S_ISBLK(mode)  ? "a block device"
           : S_ISFIFO(mode) ? "a FIFO"
           : S_ISSOCK(mode) ? "a socket"
           : S_ISDIR(mode)  ? "a directory"
                            : nullptr;
}

void keep_previous(const std::string& path)
{
    path_at at;
    std::string why;
    struct stat st;
    if (resolve_path(path, true, &at, &why) != 0 || fstatat(at.dirfd, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
        return;
    }
    // Failing is no error: a log without its previous generation is still a log.
    rename_in(at.dirfd, at.name, at.name + ".old");
}

std::string place_refusal(const std::string& path, bool replaced)
{
    path_at at;
    std::string why;
    if (resolve_path(replaced ? dir_name(path) : path, true, &at, &why) != 0) {
        return why;
    }
    if (!replaced) {
        // Written into where it stands: a character device (/dev/null) takes
        // lines, but a disk would get them over its data from byte 0 on.
        struct stat st;
        bool disk = fstatat(at.dirfd, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISBLK(st.st_mode);
        return disk ? "it is a block device, not a regular file" : "";
    }
    int dfd = openat(at.dirfd, at.name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    bool there = dfd >= 0 && fstatat(dfd, base_name(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (dfd >= 0) {
        close(dfd);
    }
    const char* kind = there ? unreplaceable_kind(st.st_mode) : nullptr;
    return kind == nullptr ? "" : std::string("it is ") + kind + ", not a regular file";
}

std::string loose_folder(const std::string& dir)
{
    std::string why;
    int fd = open_dir(dir, &why);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return why;
    }
    close(fd);
    std::string quoted = " '" + shown_name(dir) + "'";
    char buf[160];
    if (!trusted_owner(st.st_uid)) {
        snprintf(buf, sizeof buf, "it belongs to uid %u, who could plant a state there; make it yours: chown %u",
                 (unsigned)st.st_uid, (unsigned)geteuid());
        return buf + quoted;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        snprintf(buf, sizeof buf,
                 "others can write to it (mode %04o) and plant a state there; make it yours alone: chmod go-w",
                 (unsigned)(st.st_mode & 07777));
        return buf + quoted;
    }
    return "";
}
