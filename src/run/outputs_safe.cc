// SPDX-License-Identifier: MIT
#include "run/outputs_safe.h"

#include <string>
#include <vector>

#include "report/mapfile.h"
#include "sys/safe_path.h"
#include "sys/text.h"

namespace {

struct place {
    const char* what;
    std::string path;
    bool replaced;  // written under a temporary name and renamed over path
};

// Every file the run would write, with the disks' own in their folders.
std::vector<place> places_of(const command_line& cmd)
{
    const run_settings& s = cmd.settings;
    struct folder {
        const char* what;
        const std::string* dir;
        const char* suffix;
    } const folders[] = {{"mapfile", &s.mapfileDir, ".map"}, {"plot file", &s.plotDir, ".svg"},
                         {"state file", &s.stateDir, ".state"}};
    std::vector<place> out;
    for (const cmd_action& a : cmd.actions) {
        switch (a.kind) {
        case cmd_kind::open_log_write:
        case cmd_kind::open_log_append:
            out.push_back({"log file", a.name, false});
            break;
        case cmd_kind::open_summary:
            out.push_back({"summary file", a.name, false});
            break;
        case cmd_kind::open_xml:
            out.push_back({"xml file", a.name, true});
            out.push_back({"xml file", a.name + ".tmp", true});
            break;
        case cmd_kind::add_disk:
            for (const folder& f : folders) {
                if (!f.dir->empty()) {
                    out.push_back({f.what, *f.dir + "/" + output_name(a.name, f.suffix), true});
                }
            }
            break;
        }
    }
    if (!s.metricsFile.empty()) {
        out.push_back({"metrics file", s.metricsFile, true});
    }
    return out;
}

} // namespace

bool outputs_safe(const command_line& cmd, FILE* err)
{
    if (!cmd.settings.stateDir.empty()) {
        // A state planted there would make the next run go on from anywhere: from the end, say, with nothing read.
        std::string why = loose_folder(cmd.settings.stateDir);
        if (!why.empty()) {
            fprintf(err, "Cannot use state folder '%s': %s\n", shown_name(cmd.settings.stateDir).c_str(), why.c_str());
            return false;
        }
    }
    for (const place& p : places_of(cmd)) {
        std::string why = place_refusal(p.path, p.replaced);
        if (!why.empty()) {
            fprintf(err, "Cannot write %s '%s': %s\n", p.what, shown_name(p.path).c_str(), why.c_str());
            return false;
        }
    }
    return true;
}
