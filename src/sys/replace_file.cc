// SPDX-License-Identifier: MIT
#include "sys/replace_file.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int rename_synced(const std::string& from, const std::string& to)
{
    std::string why;
    int dfd = open_dir(dir_name(to), &why);
    if (dfd < 0) {
        return -dfd;
    }
    int e = rename_in(dfd, base_name(from), base_name(to));
    close(dfd);
    return e;
}

int close_synced(FILE* f)
{
    int e = 0;
    if (fflush(f) != 0 || ferror(f) != 0) {
        e = errno != 0 ? errno : EIO;
    }
    // On the disk before the rename, or a crash could leave an empty file in place of the old one.
    if (e == 0 && fsync(fileno(f)) != 0) {
        e = errno;
    }
    if (fclose(f) != 0 && e == 0) {
        e = errno;
    }
    return e;
}

namespace {

// Writes the temporary file fd (closed here) and renames it into place; 0 or the errno that stopped it.
int write_and_rename(int dfd, int fd, const std::string& tmp, const std::string& base,
                     const std::function<bool(FILE*)>& write)
{
    FILE* f = fdopen(fd, "we");
    if (f == nullptr) {
        int e = errno;
        close(fd);
        return e;
    }
    // The writer's stream calls leave their errno; the first failed one is the reason.
    errno = 0;
    bool written = write(f);
    int writeErr = errno;
    int e = close_synced(f);
    if (!written && e == 0) {
        e = writeErr != 0 ? writeErr : EIO;
    }
    return e != 0 ? e : rename_in(dfd, tmp, base);
}

} // namespace

int replace_file_with(const std::string& path, const std::function<bool(FILE*)>& write)
{
    std::string why;
    int dfd = open_dir(dir_name(path), &why);
    if (dfd < 0) {
        return -dfd;
    }
    std::string base = base_name(path);
    std::string tmp;
    int fd = create_temporary(dfd, "." + base + ".", &tmp);
    int e = fd < 0 ? -fd : write_and_rename(dfd, fd, tmp, base, write);
    if (e != 0 && fd >= 0) {
        unlinkat(dfd, tmp.c_str(), 0);
    }
    close(dfd);
    return e;
}

int replace_file(const std::string& path, const std::string& text)
{
    return replace_file_with(path, [&](FILE* f) { return fwrite(text.data(), 1, text.size(), f) == text.size(); });
}

namespace {

// Appends what is left of fd to *text; 0, EFBIG past maxBytes, or the errno of the read.
int read_rest(int fd, size_t maxBytes, std::string* text)
{
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno;
        }
        if (text->size() + (size_t)n > maxBytes) {
            return EFBIG;
        }
        if (n == 0) {
            return 0;
        }
        text->append(buf, (size_t)n);
    }
}

} // namespace

int read_whole_file(const std::string& path, size_t maxBytes, std::string* text, std::string* why)
{
    why->clear();
    text->clear();
    // Not blocking: a FIFO under the name must not hang the run.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    struct stat st;
    int e = fstat(fd, &st) != 0 ? errno : 0;
    if (e == 0 && !S_ISREG(st.st_mode)) {
        *why = "not a regular file";
        e = EINVAL;
    } else if (e == 0 && (uint64_t)st.st_size > maxBytes) {
        e = EFBIG;
    }
    if (e == 0) {
        e = read_rest(fd, maxBytes, text);
    }
    close(fd);
    return e;
}

int folder_names(const std::string& dir, std::vector<std::string>* names)
{
    names->clear();
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return errno;
    }
    while (struct dirent* e = readdir(d)) {
        names->push_back(e->d_name);
    }
    closedir(d);
    return 0;
}
