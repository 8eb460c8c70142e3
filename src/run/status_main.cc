// SPDX-License-Identifier: MIT
#include "run/status_main.h"

#include <algorithm>
#include <string>
#include <vector>

#include "report/state.h"
#include "report/status.h"
#include "sys/errline.h"
#include "sys/replace_file.h"
#include "sys/scan_lock.h"
#include "sys/text.h"

// Lists the folder, parses each state file, then asks which process holds each scan's lock, and
// prints one report. With three state files of which the second is unreadable, disks and processes
// get two entries each and problems one; the result is still 0.
int status_main(const char* dir, bool json, time_t now, FILE* out, FILE* err)
{
    std::vector<std::string> names;
    if (int e = folder_names(dir, &names); e != 0) {
        fprintf(err, "vorsk: cannot read state directory '%s', %s\n", shown_name(dir).c_str(), errno_text(e).c_str());
        return 1;
    }
    // Filtered before the test for an empty list below, so a folder holding only other files also
    // counts as having no states.
    std::erase_if(names, [](const std::string& n) { return !is_state_file(n.c_str()); });
    std::sort(names.begin(), names.end());
    std::vector<scan_record> disks;
    std::vector<status_problem> problems;
    for (const std::string& name : names) {
        std::string path = std::string(dir) + "/" + name;
        std::string text;
        std::string why;
        // Parsed in place and taken off again on failure, which drops a half-filled record.
        disks.emplace_back();
        if (read_state_file(path, &text, &why) != 0 || !state_parse(text, &disks.back(), &why)) {
            disks.pop_back();
            fprintf(err, "vorsk: state file '%s' cannot be read, %s\n", shown_name(path).c_str(), why.c_str());
            problems.push_back({name, why});
        }
    }
    std::vector<int> processes;
    // The lock table is read once and serves every disk.
    std::string locks = kernel_locks();
    for (const scan_record& s : disks) {
        // One entry per disk, in the same order, so processes[i] belongs to disks[i].
        processes.push_back(scan_lock_holder(std::string(dir) + "/" + scan_lock_name(s.identity), locks));
    }
    if (json) {
        fputs(status_json(disks, processes, problems, now).c_str(), out);
    } else if (names.empty()) {
        // Nothing printed would look like a tool that did not work.
        fprintf(out, "No scan states in '%s'\n", shown_name(dir).c_str());
    } else {
        for (size_t i = 0; i < disks.size(); i++) {
            fputs(status_line(disks[i], processes[i], now).c_str(), out);
        }
    }
    return 0;
}
