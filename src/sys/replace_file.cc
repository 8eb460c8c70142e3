// SPDX-License-Identifier: MIT
#include "sys/replace_file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

bool rename_synced(const std::string& from, const std::string& to)
{
    std::string why;
    int dfd = open_dir(dir_name(to), &why);
    if (dfd < 0) {
        return false;
    }
    bool ok = rename_in(dfd, base_name(from), base_name(to));
    int e = errno;
    close(dfd);
    errno = e;
    return ok;
}

bool close_synced(FILE* f)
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
    errno = e;
    return e == 0;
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
    errno = 0;
    bool written = write(f);
    int writeErr = errno;
    int e = 0;
    if (!close_synced(f)) {
        e = errno;
    }
    if (!written && e == 0) {
        e = writeErr != 0 ? writeErr : EIO;
    }
    if (e == 0 && !rename_in(dfd, tmp, base)) {
        e = errno;
    }
    return e;
}

} // namespace

bool replace_file_with(const std::string& path, const std::function<bool(FILE*)>& write)
{
    std::string why;
    int dfd = open_dir(dir_name(path), &why);
    if (dfd < 0) {
        return false;
    }
    std::string base = base_name(path);
    std::string tmp;
    int fd = create_temporary(dfd, "." + base + ".", &tmp);
    int e = fd < 0 ? errno : write_and_rename(dfd, fd, tmp, base, write);
    if (e != 0 && fd >= 0) {
        unlinkat(dfd, tmp.c_str(), 0);
    }
    close(dfd);
    errno = e;
    return e == 0;
}

bool replace_file(const std::string& path, const std::string& text)
{
    return replace_file_with(path, [&](FILE* f) { return fwrite(text.data(), 1, text.size(), f) == text.size(); });
}
