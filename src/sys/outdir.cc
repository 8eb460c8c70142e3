/*
 * Tests a folder by having mkostemp create a uniquely named file there.
 */
#include "sys/outdir.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

bool writable_dir(const std::string& dir, int* err)
{
    std::string name = dir + "/.vorsk-check.XXXXXX";
    // mkostemp overwrites the X's in this buffer, and unlink needs the resulting name.
    std::vector<char> path(name.begin(), name.end());
    path.push_back('\0');
    int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) {
        *err = errno;
        return false;
    }
    close(fd);
    unlink(path.data());
    return true;
}
