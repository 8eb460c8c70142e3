#include "sys/errline.h"

#include <cstdio>
#include <cstring>

namespace {

std::string format(const char* fmt, int err)
{
    char buf[256];
    snprintf(buf, sizeof buf, fmt, err, strerror(err));
    return buf;
}

} // namespace

std::string errno_text(int err)
{
    return format("errno: %d (%s)", err);
}

std::string setup_errno_text(int err)
{
    return format("errno %d (%s)", err);
}

std::string open_failure_line(const std::string& diskname, int err)
{
    return "Cannot open file '" + diskname + "', " + errno_text(err) + "\n";
}
