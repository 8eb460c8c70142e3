// SPDX-License-Identifier: MIT
#include "run/status_main.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <string>
#include <vector>

#include "report/state.h"
#include "report/status.h"
#include "sys/errline.h"
#include "sys/text.h"

int status_main(const char* dir, bool json, time_t now, FILE* out, FILE* err)
{
    DIR* d = opendir(dir);
    if (d == nullptr) {
        int e = errno;
        fprintf(err, "vorsk: cannot read state directory '%s', %s\n", shown_name(dir).c_str(), errno_text(e).c_str());
        return 1;
    }
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d)) {
        if (is_state_file(e->d_name)) {
            names.push_back(e->d_name);
        }
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    std::vector<scan_record> disks;
    std::vector<status_problem> problems;
    for (const std::string& name : names) {
        std::string path = std::string(dir) + "/" + name;
        std::string text;
        std::string why;
        disks.emplace_back();
        if (read_state_file(path, &text, &why) != 0 || !state_parse(text, &disks.back(), &why)) {
            disks.pop_back();
            fprintf(err, "vorsk: state file '%s' cannot be read, %s\n", shown_name(path).c_str(), why.c_str());
            problems.push_back({name, why});
        }
    }
    if (json) {
        fputs(status_json(disks, problems, now).c_str(), out);
    } else if (names.empty()) {
        // Nothing printed would look like a tool that did not work.
        fprintf(out, "No scan states in '%s'\n", shown_name(dir).c_str());
    } else {
        for (const scan_record& s : disks) {
            fputs(status_line(s, now).c_str(), out);
        }
    }
    return 0;
}
