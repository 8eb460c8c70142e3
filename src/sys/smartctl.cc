// SPDX-License-Identifier: MIT
#include "sys/smartctl.h"

#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

#include "sys/errline.h"
#include "sys/spawn.h"

namespace {

std::string limit_text(double seconds)
{
    char buf[64];
    snprintf(buf, sizeof buf, "%g", seconds);
    return buf;
}

} // namespace

// The child stays in vorsk's process group, so a Ctrl-C or a kill of the
// group reaches it too. A stop gives smartctl no grace: its readings are of
// no use to a run that ends.
program_output capture_program(const std::string& path, const std::vector<std::string>& argv,
                               const std::vector<std::string>& env, double timeLimit, size_t maxBytes)
{
    child_plan p;
    p.program = path;
    p.argv = argv;
    p.env = &env;
    p.takeOutput = true;
    p.maxOutput = maxBytes;
    p.quiet = true;
    p.timeLimit = timeLimit;
    p.endsWithUs = true;
    child_outcome c = run_child(p);
    program_output o;
    o.out = std::move(c.out);
    const std::string name = "'" + path + "'";
    switch (c.how) {
    case child_outcome::end::no_pipe: o.why = "cannot make a pipe, " + errno_text(c.err); break;
    case child_outcome::end::not_started: o.why = "cannot start " + name + ", " + errno_text(c.err); break;
    case child_outcome::end::lost:  // no end of it could be learnt
    case child_outcome::end::timed_out:
        o.how = program_output::end::timed_out;
        o.why = name + " did not end within " + limit_text(timeLimit) + " s";
        break;
    case child_outcome::end::too_long:
        o.how = program_output::end::too_long;
        o.why = name + " wrote more than " + std::to_string(maxBytes) + " bytes";
        break;
    case child_outcome::end::stopped:
        o.how = program_output::end::stopped;
        o.why = "a stop was asked for";
        break;
    case child_outcome::end::exited:
        if (WIFSIGNALED(c.status)) {
            o.how = program_output::end::signalled;
            o.status = WTERMSIG(c.status);
            o.why = name + " was ended by signal " + std::to_string(o.status);
        } else {
            o.how = program_output::end::exited;
            o.status = WEXITSTATUS(c.status);
        }
        break;
    }
    return o;
}

smartctl_answer ask_smartctl(const std::string& program, const std::string& disk, double timeLimit)
{
    smartctl_answer a;
    std::string path = program;
    if (path.empty()) {
        std::string dirs = kSmartctlDirs;
        for (size_t at = 0; path.empty() && at < dirs.size();) {
            size_t colon = dirs.find(':', at);
            std::string candidate = dirs.substr(at, colon - at) + "/smartctl";
            path = access(candidate.c_str(), X_OK) == 0 ? candidate : "";
            at = colon == std::string::npos ? dirs.size() : colon + 1;
        }
        if (path.empty()) {
            a.why = std::string("smartctl not found in ") + kSmartctlDirs;
            return a;
        }
    }
    // smartctl takes a name without a slash for one under /dev: a file of
    // that name in the current folder would get another disk's readings.
    // "--": a name that begins with a dash is no option of smartctl's.
    std::string name = disk.starts_with("/") ? disk : "./" + disk;
    program_output o = capture_program(path, {path, "--json=c", "-i", "-H", "-A", "--", name},
                                       {std::string("PATH=") + kSmartctlDirs, "LC_ALL=C"}, timeLimit,
                                       kSmartctlMaxOutput);
    if (o.how != program_output::end::exited) {
        a.k = smartctl_answer::kind::failed;
        a.why = o.why;
        return a;
    }
    a.k = smartctl_answer::kind::ran;
    a.status = o.status;
    a.json = std::move(o.out);
    return a;
}
