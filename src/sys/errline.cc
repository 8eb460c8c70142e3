// SPDX-License-Identifier: MIT
#include "sys/errline.h"

#include <cstdio>
#include <cstring>

#include "sys/text.h"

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
    return "Cannot open file '" + shown_name(diskname) + "', " + errno_text(err) + "\n";
}

std::string not_a_disk_line(const std::string& diskname)
{
    return "Cannot scan '" + shown_name(diskname) + "': not a block device or regular file\n";
}
