// SPDX-License-Identifier: MIT
#include "sys/errline.h"

#include <cstring>

#include "sys/text.h"

std::string errno_text(int err)
{
    return format_text("errno: %d (%s)", err, strerror(err));
}

std::string setup_errno_text(int err)
{
    return format_text("errno %d (%s)", err, strerror(err));
}

std::string open_failure_line(const std::string& diskname, int err)
{
    // With err 2 the line ends in "errno: 2 (No such file or directory)" and its line feed.
    return "Cannot open file '" + shown_name(diskname) + "', " + errno_text(err) + "\n";
}

std::string not_a_disk_line(const std::string& diskname)
{
    return "Cannot scan '" + shown_name(diskname) + "': not a block device or regular file\n";
}

void tell_cannot(FILE* log, FILE* err, const std::string& line)
{
    // Either stream may be null and is then skipped. The line goes out as it stands, so it must
    // bring its own line feed.
    for (FILE* f : {log, err}) {
        if (f != nullptr) {
            fputs(line.c_str(), f);
        }
    }
}
