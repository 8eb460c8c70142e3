#include "sys/replace_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

std::string dir_name(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

namespace {

} // namespace

bool rename_synced(const std::string& from, const std::string& to)
{
    if (rename(from.c_str(), to.c_str()) != 0) {
        return false;
    }
    // In the same directory, so the rename stays within one file system.
    int dfd = open(dir_name(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);  // the rename itself; the new file is there either way
        close(dfd);
    }
    return true;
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

bool replace_file_with(const std::string& path, const std::function<bool(FILE*)>& write)
{
    size_t slash = path.rfind('/');
    std::string prefix = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string tmpName = prefix + "." + base + ".XXXXXX";
    std::vector<char> tmp(tmpName.begin(), tmpName.end());
    tmp.push_back('\0');
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // mkstemp makes the file private; this one is as readable as any file the user makes.
    mode_t mask = umask(0);
    umask(mask);
    int e = fchmod(fd, 0666 & ~mask) == 0 ? 0 : errno;
    FILE* f = e == 0 ? fdopen(fd, "w") : nullptr;
    if (f == nullptr) {
        e = e != 0 ? e : errno;
        close(fd);
    } else {
        errno = 0;
        bool written = write(f);
        int writeErr = errno;
        if (!close_synced(f) && e == 0) {
            e = errno;
        }
        if (!written && e == 0) {
            e = writeErr != 0 ? writeErr : EIO;
        }
    }
    if (e == 0 && !rename_synced(tmp.data(), path)) {
        e = errno;
    }
    if (e != 0) {
        unlink(tmp.data());
        errno = e;
        return false;
    }
    return true;
}

bool replace_file(const std::string& path, const std::string& text)
{
    return replace_file_with(path, [&](FILE* f) { return fwrite(text.data(), 1, text.size(), f) == text.size(); });
}
