// SPDX-License-Identifier: MIT
// The services' command lines as systemd builds them from the shipped units,
// run against loop devices: the unit's own environment, the options file and
// the per-disk file, the instance's name in every specifier, the folders the
// unit makes and the command it runs first. Every path under /var and /etc
// is moved under a scratch root, so the test leaves the machine as it was;
// the disks are real block devices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <ctime>
#include <linux/capability.h>
#include <map>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e.h"
#include "skip.h"
#include "sys/smartctl.h"
#include "sys/units.h"

namespace {

const std::string kSource = VORSK_PACKAGE_SOURCE_DIR;

// A unit's settings in the order they stand, [Section] lines and comments left out.
std::vector<std::pair<std::string, std::string>> unit_settings(const std::string& text)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& line : split_lines(text)) {
        size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || line[0] == '[' || eq == std::string::npos) {
            continue;
        }
        out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    return out;
}

// Words apart by blanks; one in double quotes keeps its blanks and its quotes.
std::vector<std::string> words(const std::string& s)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] == ' ' || s[i] == '\t') {
            i++;
            continue;
        }
        size_t end = s[i] == '"' ? s.find('"', i + 1) + 1 : s.find_first_of(" \t", i);
        end = std::min(end == 0 ? s.size() : end, s.size());
        out.push_back(s.substr(i, end - i));
        i = end;
    }
    return out;
}

// One instance of a unit, as the service manager would start it.
struct service {
    std::string root;      // stands for / where the unit names /var or /etc
    std::string instance;  // as in vorsk@INSTANCE.service
    std::string unescaped;  // %I: as systemd-escape --unescape gives it
    std::map<std::string, std::string> env;

    std::string specifiers(const std::string& s) const
    {
        std::string out;
        for (size_t i = 0; i < s.size(); i++) {
            if (s[i] != '%' || i + 1 == s.size()) {
                out += s[i];
            } else if (s[++i] == 'i') {
                out += instance;
            } else if (s[i] == 'I') {
                out += unescaped;
            } else {
                out += s[i];  // %%
            }
        }
        return out;
    }

    std::string moved(const std::string& path) const
    {
        bool system = path.rfind("/var/", 0) == 0 || path.rfind("/etc/", 0) == 0;
        return system ? root + path : path;
    }

    // NAME=VALUE lines; a value may stand in double quotes.
    void read_environment_file(const std::string& path)
    {
        if (!file_exists(path)) {
            return;
        }
        for (const std::string& line : split_lines(read_file(path))) {
            size_t eq = line.find('=');
            if (line.empty() || line[0] == '#' || eq == std::string::npos) {
                continue;
            }
            std::string value = line.substr(eq + 1);
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            env[line.substr(0, eq)] = value;
        }
    }

    // An Exec line's words: ${NAME} is one word, $NAME as many as it has.
    std::vector<std::string> command(const std::string& line) const
    {
        std::vector<std::string> out;
        for (std::string w : words(specifiers(line))) {
            if (w.size() >= 2 && w.front() == '"' && w.back() == '"') {
                // Quoted: one word as it stands, "$$" a dollar sign.
                w = w.substr(1, w.size() - 2);
                for (size_t at = w.find("$$"); at != std::string::npos; at = w.find("$$", at + 1)) {
                    w.erase(at, 1);
                }
                out.push_back(w);
                continue;
            }
            if (w.rfind("${", 0) == 0 && w.back() == '}') {
                out.push_back(env.count(w.substr(2, w.size() - 3)) ? env.at(w.substr(2, w.size() - 3)) : "");
            } else if (w[0] == '$') {
                for (const std::string& v : words(env.count(w.substr(1)) ? env.at(w.substr(1)) : "")) {
                    out.push_back(v);
                }
            } else {
                out.push_back(moved(w));
            }
        }
        return out;
    }
};

struct unit_run {
    run_result result;
    std::vector<std::string> argv;      // vorsk's arguments, paths moved
    std::vector<std::string> unwritable;  // output places outside what the unit lets it write
    std::vector<std::string> stopPost;    // what the service manager runs once the service has ended
    std::string killMode;                 // whom a stop signals: "mixed", vorsk alone
};

bool under(const std::string& path, const std::string& dir)
{
    return path == dir || path.rfind(dir + "/", 0) == 0;
}

// Where an output option writes: the folder it names, or the file's folder.
std::string output_place(const std::string& option, const std::string& value)
{
    if (option == "--state-dir" || option == "--mapfile-dir" || option == "--plot-dir") {
        return value;
    }
    return value.substr(0, value.rfind('/'));
}

// Carries out UNIT (a file of dist/systemd) for INSTANCE under ROOT.
unit_run start_unit(const std::string& unit, const std::string& root, const std::string& instance,
                    bool runIt = true)
{
    std::string unescaped = run_program({"systemd-escape", "--unescape", "--", instance}).out;
    while (!unescaped.empty() && unescaped.back() == '\n') {
        unescaped.pop_back();
    }
    service s{root, instance, unescaped, {}};
    unit_run r;
    std::vector<std::string> writable;
    std::string exec;
    for (const auto& [key, value] : unit_settings(read_file(kSource + "/dist/systemd/" + unit))) {
        if (key == "Environment") {
            std::string v = s.specifiers(value);
            s.env[v.substr(0, v.find('='))] = v.substr(v.find('=') + 1);
        } else if (key == "EnvironmentFile") {
            s.read_environment_file(s.moved(s.specifiers(value.substr(value[0] == '-'))));
        } else if (key == "StateDirectory" || key == "LogsDirectory") {
            std::string dir = (key == "StateDirectory" ? "/var/lib/" : "/var/log/") + value;
            run_program({"mkdir", "-p", root + dir});
            writable.push_back(root + dir);
        } else if (key == "ReadWritePaths") {
            for (const std::string& p : words(value)) {
                writable.push_back(root + p.substr(p[0] == '-'));
            }
        } else if (key == "ExecStartPre") {
            // "+": with every privilege, outside the sandbox.
            run_result pre = run_program(s.command(value.substr(value[0] == '+')), limited(30));
            EXPECT_EQ(pre.status, 0) << value << "\n" << pre.err;
        } else if (key == "ExecStart") {
            exec = value;
        } else if (key == "KillMode") {
            r.killMode = value;
        } else if (key == "ExecStopPost") {
            // "-": its failure (no metrics file yet) does not fail the unit.
            r.stopPost = s.command(value.substr(value[0] == '-'));
        }
    }
    std::vector<std::string> cmd = s.command(exec);
    EXPECT_EQ(cmd.at(0), "/usr/sbin/vorsk");
    r.argv.assign(cmd.begin() + 1, cmd.end());
    for (size_t i = 0; i + 1 < r.argv.size(); i++) {
        const std::string& o = r.argv[i];
        if (o == "-a" || o == "-o" || o == "--summary" || o == "--xml" || o == "--metrics" || o == "--state-dir" ||
            o == "--mapfile-dir" || o == "--plot-dir") {
            std::string place = output_place(o, r.argv[i + 1]);
            bool ok = false;
            for (const std::string& w : writable) {
                ok = ok || under(place, w);
            }
            if (!ok) {
                r.unwritable.push_back(o + " " + r.argv[i + 1]);
            }
        }
    }
    if (runIt) {
        r.result = run_vorsk(r.argv, limited(120));
    }
    return r;
}

TEST(Units, TheServicesCommandLinesPutEveryResultWhereTheUnitSays)
{
    std::string why;
    if (!loop_available(&why)) {
        VORSK_SKIP_OR_FAIL(why);
    }
    if (which("systemd-escape").empty()) {
        VORSK_SKIP_OR_FAIL("systemd-escape is missing (systemd)");
    }
    temp_dir work;
    make_sparse(work / "a.img", 3 * kMiB);
    make_sparse(work / "b.img", 4 * kMiB);
    loop_device a, b;
    ASSERT_TRUE(a.attach(work / "a.img", true, &why)) << why;
    ASSERT_TRUE(b.attach(work / "b.img", true, &why)) << why;

    // The options file as shipped, with options a test can wait for instead of a week's pacing.
    temp_dir root;
    run_program({"mkdir", "-p", root / "etc/default", root / "etc/vorsk"});
    std::string options;
    for (const std::string& line : split_lines(read_file(kSource + "/dist/default/vorsk"))) {
        options += line.rfind("VORSK_OPTIONS=", 0) == 0 ? "VORSK_OPTIONS=\"--readsize-MiB 1 --ionice\"" : line;
        options += "\n";
    }
    write_file(root / "etc/default/vorsk", options);
    // A disk by a name of the operator's choosing, as a stable name would be given.
    write_file(root / "etc/vorsk/bay-1.conf", "# the disk in the first bay\nVORSK_DISK=" + b.dev + "\n");

    std::string kernelName = a.dev.substr(a.dev.rfind('/') + 1);
    struct {
        std::string instance;
        std::string dev;
    } disks[] = {{kernelName, a.dev}, {"bay-1", b.dev}};
    for (const auto& d : disks) {
        SCOPED_TRACE(d.instance);
        unit_run r = start_unit("vorsk@.service", root.path, d.instance);
        EXPECT_EQ(r.result.status, 0) << r.result.err;
        EXPECT_EQ(r.unwritable, std::vector<std::string>{});
        EXPECT_EQ(r.argv.back(), d.dev);
        // Results under the instance's name, state and map under the disk's.
        std::string disk = "dev-" + d.dev.substr(5);
        for (const std::string& f : {"var/lib/vorsk/" + d.instance + ".sum", "var/lib/vorsk/" + d.instance + ".xml",
                                     "var/lib/vorsk/" + disk + ".state", "var/lib/vorsk/" + disk + ".map",
                                     "var/log/vorsk/" + d.instance + ".log"}) {
            EXPECT_TRUE(file_exists(root / f)) << f;
        }
        // The journal gets the log's lines.
        std::string log = read_file(root / ("var/log/vorsk/" + d.instance + ".log"));
        EXPECT_EQ(r.result.out, log);
        EXPECT_NE(log.find("Disk '" + d.dev + "' size "), std::string::npos) << log;
        // Each instance its own metrics file, telling of its own disk only.
        std::string metrics = read_file(root / ("var/lib/prometheus/node-exporter/vorsk-" + d.instance + ".prom"));
        EXPECT_NE(metrics.find("vorsk_scan_end_time_seconds{device=\"" + d.dev + "\"}"), std::string::npos)
            << metrics;
        EXPECT_EQ(metrics.find(d.dev == a.dev ? b.dev : a.dev), std::string::npos) << metrics;
    }

    // The boot-time unit finds nothing unfinished and leaves the results be:
    // the last line of the summary file is still the last scan's.
    std::string xmlBefore = read_file(root / "var/lib/vorsk/bay-1.xml");
    std::string sumBefore = read_file(root / "var/lib/vorsk/bay-1.sum");
    unit_run again = start_unit("vorsk-resume@.service", root.path, "bay-1");
    EXPECT_EQ(again.result.status, 0) << again.result.err;
    EXPECT_NE(again.result.out.find("Skipping '" + b.dev + "': no unfinished scan"), std::string::npos)
        << again.result.out;
    EXPECT_EQ(read_file(root / "var/lib/vorsk/bay-1.xml"), xmlBefore);
    EXPECT_EQ(read_file(root / "var/lib/vorsk/bay-1.sum"), sumBefore);
    // Its metrics file, written anew by that run, still tells when the disk's last scan ended.
    std::string metrics = read_file(root / "var/lib/prometheus/node-exporter/vorsk-bay-1.prom");
    EXPECT_NE(metrics.find("vorsk_last_scan_end_time_seconds{device=\"" + b.dev + "\"}"), std::string::npos)
        << metrics;

    // A run killed mid-scan (after the stop time-out, or by the OOM killer)
    // cannot say it has ended; what the unit runs after it says so.
    for (const char* unit : {"vorsk@.service", "vorsk-resume@.service"}) {
        SCOPED_TRACE(unit);
        unit_run u = start_unit(unit, root.path, "bay-1", false);
        ASSERT_FALSE(u.stopPost.empty());
        // A stop reaches vorsk alone, which lets its mail program finish or ends it itself.
        EXPECT_EQ(u.killMode, "mixed");
        std::string prom = root / "var/lib/prometheus/node-exporter/vorsk-bay-1.prom";
        std::vector<std::string> argv = u.argv;
        argv.insert(argv.begin(), {"--scrub-time", "60"});
        argv.erase(std::remove(argv.begin(), argv.end(), "--resume-only"), argv.end());
        background_run killed;
        ASSERT_TRUE(killed.start(vorsk_command(argv), root / "killed.out"));
        std::string running = "vorsk_scan_in_progress{device=\"" + b.dev + "\"} 1\n";
        EXPECT_TRUE(eventually(20, [&] { return read_file(prom).find(running) != std::string::npos; }));
        kill(killed.pid, SIGKILL);
        killed.wait(10);
        std::string left = read_file(prom);
        std::string runGoes = "vorsk_run_in_progress{device=\"" + b.dev + "\"} 1\n";
        ASSERT_NE(left.find(runGoes), std::string::npos) << left;
        run_result post = run_program(u.stopPost, limited(30));
        EXPECT_EQ(post.status, 0) << post.err;
        std::string after = read_file(prom);
        std::string expected = left;
        expected.replace(expected.find(runGoes), runGoes.size(), "vorsk_run_in_progress{device=\"" + b.dev + "\"} 0\n");
        expected.replace(expected.find(running), running.size(), "vorsk_scan_in_progress{device=\"" + b.dev + "\"} 0\n");
        EXPECT_EQ(after, expected);
        // After a run that ended by itself it changes nothing.
        EXPECT_EQ(run_program(u.stopPost, limited(30)).status, 0);
        EXPECT_EQ(read_file(prom), expected);
    }

    // A disk that is not there fails the unit.
    unit_run missing = start_unit("vorsk@.service", root.path, "nosuch");
    EXPECT_EQ(missing.result.status, 2) << missing.result.out;
    EXPECT_NE(missing.result.out.find("Cannot open file '/dev/nosuch'"), std::string::npos) << missing.result.out;
}

// The times systemd starts a timer's calendar at, from now: ITERATIONS of them.
std::vector<time_t> elapses(const std::string& calendar, int iterations)
{
    run_result r = run_program({"systemd-analyze", "calendar", "--iterations=" + std::to_string(iterations), calendar},
                               limited(30));
    std::vector<time_t> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        size_t colon = line.find(": ");
        if (line.find("Next elapse:") == std::string::npos && line.find("Iter. #") == std::string::npos) {
            continue;
        }
        struct tm t{};
        if (colon != std::string::npos && strptime(line.c_str() + colon + 2, "%a %Y-%m-%d %H:%M:%S", &t) != nullptr) {
            out.push_back(timegm(&t));
        }
    }
    return out;
}

// A number after a word in TEXT ("--scrub-time-days 6"), or -1.
double number_after(const std::string& text, const std::string& word)
{
    size_t at = text.find(word);
    return at == std::string::npos ? -1 : std::atof(text.c_str() + at + word.size());
}

// systemd skips a timer's start while the service it starts still runs: a
// scan given more time than lies between two starts, each up to the random
// delay late, costs a whole period (and vorsk-all.timer's start is a no-op
// for a disk whose scan still runs). The packaged monthly schedule and the
// documented weekly one each end with half a day to spare for a scan that
// gave way to other programs (--yield); and the overdue alert each says
// (--overdue-days) never fires between two scans that kept their schedule.
TEST(Units, EachScheduleEndsItsScanBeforeTheNextStart)
{
    if (which("systemd-analyze").find('/') == std::string::npos) {
        VORSK_SKIP_OR_FAIL("systemd-analyze (package systemd) is not installed");
    }
    std::string timer = read_file(kSource + "/dist/systemd/vorsk@.timer");
    std::string readme = read_file(kSource + "/README.md");
    // The timer of every disk at once starts the same scans on the same
    // schedule (and brings its boot-time catch-up along when enabled).
    auto schedule = [](const std::string& text) {
        auto settings = unit_settings(text);
        settings.erase(std::remove_if(settings.begin(), settings.end(),
                                      [](const auto& s) { return s.first == "Description" || s.first == "Also"; }),
                       settings.end());
        return settings;
    };
    EXPECT_EQ(schedule(read_file(kSource + "/dist/systemd/vorsk-all.timer")), schedule(timer));
    double delay = number_after(timer, "\nRandomizedDelaySec=");
    ASSERT_NE(timer.find("\nRandomizedDelaySec=1h\n"), std::string::npos) << "the delay is read in hours";
    delay *= 3600;
    const std::string defaults = read_file(kSource + "/dist/default/vorsk");
    struct row {
        const char* what;
        std::string calendar;
        double days;
        double overdue;  // --overdue-days
    } const rows[] = {
        {"monthly, packaged", timer.find("\nOnCalendar=monthly\n") != std::string::npos ? "monthly" : "",
         number_after(defaults, "--scrub-time-days "), number_after(defaults, "--overdue-days ")},
        {"weekly, as the README says", readme.find("OnCalendar=weekly\\n'") != std::string::npos ? "weekly" : "",
         number_after(readme, "s/--scrub-time-days 7/--scrub-time-days "),
         number_after(readme, "s/--overdue-days 40/--overdue-days ")},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_FALSE(r.calendar.empty());
        ASSERT_GT(r.days, 0);
        std::vector<time_t> at = elapses(r.calendar, 13);
        ASSERT_EQ(at.size(), 13u);
        double shortest = INFINITY;
        double longest = 0;
        for (size_t i = 1; i < at.size(); i++) {
            shortest = std::min(shortest, (double)(at[i] - at[i - 1]));
            longest = std::max(longest, (double)(at[i] - at[i - 1]));
        }
        EXPECT_LE(r.days * 86400, shortest - delay - 43200)
            << r.days << " days of scan, starts as little as " << (shortest - delay) / 86400 << " days apart";
        // A scan that ended at once and the next that took all its time and
        // the delay: no overdue alert between them, with half a day to spare.
        EXPECT_LE(longest + delay + r.days * 86400 + 43200, r.overdue * 86400)
            << "ends as much as " << (longest + delay + r.days * 86400) / 86400 << " days apart, overdue after "
            << r.overdue;
    }
}

} // namespace

namespace {

const char* const kServices[] = {"vorsk@.service", "vorsk-resume@.service"};

// The capabilities a unit's names stand for, by their numbers; those the
// units name and those smartctl needs.
const std::map<std::string, int> kCapabilities = {
    {"CAP_SYS_RAWIO", CAP_SYS_RAWIO},   {"CAP_SYS_ADMIN", CAP_SYS_ADMIN},         {"CAP_SYS_PTRACE", CAP_SYS_PTRACE},
    {"CAP_SYS_BOOT", CAP_SYS_BOOT},     {"CAP_NET_ADMIN", CAP_NET_ADMIN},         {"CAP_MKNOD", CAP_MKNOD},
    {"CAP_AUDIT_CONTROL", CAP_AUDIT_CONTROL},
};

uint64_t bit(int cap)
{
    return uint64_t{1} << cap;
}

// The unit's CapabilityBoundingSet as a mask of capability bits: the names
// given, or every capability but those after a "~".
uint64_t bounding_set(const std::string& unit, std::string* value)
{
    int settings = 0;
    for (const auto& [key, v] : unit_settings(read_file(kSource + "/dist/systemd/" + unit))) {
        if (key == "CapabilityBoundingSet") {
            *value = v;
            settings++;
        }
    }
    EXPECT_EQ(settings, 1) << unit;
    bool inverted = !value->empty() && (*value)[0] == '~';
    uint64_t named = 0;
    for (const std::string& name : words(value->substr(inverted))) {
        auto c = kCapabilities.find(name);
        EXPECT_NE(c, kCapabilities.end()) << name << ": add it to kCapabilities";
        named |= c == kCapabilities.end() ? 0 : bit(c->second);
    }
    uint64_t all = bit(CAP_LAST_CAP + 1) - 1;
    return inverted ? all & ~named : named;
}

// A stand-in for smartctl, in dir, that says which capabilities it holds.
std::string capability_standin(const temp_dir& dir)
{
    std::string path = dir / "smartctl";
    write_file(path, "#!/bin/sh\n"
                     "while read -r key value; do\n"
                     "    case $key in CapEff:|CapBnd:) echo \"$key $value\" ;; esac\n"
                     "done </proc/$$/status\n");
    chmod(path.c_str(), 0755);
    return path;
}

// The capability bits the stand-in reported under KEY ("CapEff:").
uint64_t reported(const std::string& out, const std::string& key)
{
    size_t at = out.find(key);
    EXPECT_NE(at, std::string::npos) << key << " in " << out;
    return at == std::string::npos ? 0 : strtoull(out.c_str() + at + key.size(), nullptr, 16);
}

// smartctl needs CAP_SYS_RAWIO for ATA and SCSI commands through SG_IO and
// CAP_SYS_ADMIN for NVMe admin commands: a root process whose bounding set
// is the unit's keeps them, and so does the smartctl it starts the way vorsk
// starts it; what the unit takes out is out of smartctl's reach too.
TEST(Units, SmartctlKeepsTheCapabilitiesItNeedsInTheSandbox)
{
    if (!is_root()) {
        VORSK_SKIP_OR_FAIL("a bounding set is dropped by root only");
    }
    temp_dir d;
    std::string standin = capability_standin(d);
    uint64_t needed = bit(CAP_SYS_RAWIO) | bit(CAP_SYS_ADMIN);
    uint64_t ours = reported(read_file("/proc/self/status"), "CapBnd:");
    if ((ours & needed) != needed) {
        VORSK_SKIP_OR_FAIL("this machine's own bounding set lacks CAP_SYS_RAWIO or CAP_SYS_ADMIN");
    }
    for (const char* unit : kServices) {
        std::string value;
        uint64_t set = bounding_set(unit, &value);
        EXPECT_NE(set & bit(CAP_SYS_RAWIO), 0u) << unit << ": " << value;
        EXPECT_NE(set & bit(CAP_SYS_ADMIN), 0u) << unit << ": " << value;

        int out[2];
        ASSERT_EQ(pipe(out), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(out[0]);
            for (int cap = 0; cap <= CAP_LAST_CAP; cap++) {
                if ((set & bit(cap)) == 0 && prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
                    _exit(3);
                }
            }
            smartctl_answer a = ask_smartctl(standin, "/dev/sda", 30);
            ssize_t n = write(out[1], a.json.data(), a.json.size());
            _exit(a.k == smartctl_answer::kind::ran && n == (ssize_t)a.json.size() ? 0 : 4);
        }
        close(out[1]);
        std::string text;
        char buf[512];
        for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) {
            text.append(buf, (size_t)n);
        }
        close(out[0]);
        int status = -1;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << unit << " " << status;
        // What this machine's own bounding set (a container's may be smaller) leaves of it.
        EXPECT_EQ(reported(text, "CapBnd:"), set & ours) << unit << "\n" << text;
        uint64_t effective = reported(text, "CapEff:");
        EXPECT_EQ(effective & needed, needed)
            << unit << "\n" << text;
        EXPECT_EQ(effective & ~set, 0u) << unit << "\n" << text;
    }
}

// The same under the service manager itself, where one runs: a transient
// service with the unit's bounding set starts the stand-in.
TEST(Units, SmartctlKeepsItsCapabilitiesUnderSystemdRun)
{
    run_result state = run_program({"systemctl", "is-system-running"}, limited(30));
    if (!is_root() || which("systemd-run").find('/') == std::string::npos ||
        (state.out != "running\n" && state.out != "degraded\n")) {
        GTEST_SKIP() << "no system service manager to start a transient service (systemctl is-system-running: "
                     << state.out << ")";
    }
    temp_dir d;
    chmod(d.path.c_str(), 0755);
    std::string standin = capability_standin(d);
    for (const char* unit : kServices) {
        std::string value;
        uint64_t set = bounding_set(unit, &value);
        run_result r = run_program({"systemd-run", "--quiet", "--wait", "--pipe", "--collect",
                                    "--property=CapabilityBoundingSet=" + value, standin},
                                   limited(60));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(reported(r.out, "CapBnd:"), set) << unit << "\n" << r.out;
        EXPECT_NE(reported(r.out, "CapEff:") & bit(CAP_SYS_ADMIN), 0u) << r.out;
        EXPECT_NE(reported(r.out, "CapEff:") & bit(CAP_SYS_RAWIO), 0u) << r.out;
    }
}

} // namespace

namespace {

// --- Every disk at once: vorsk-all.service and the script it runs ----------

// A box for vorsk-all.service: /etc/vorsk under a scratch root, and beside it
// a stand-in vorsk that prints a recorded disk list and a stand-in systemctl
// that notes each call, every argument in brackets, a call a line.
struct fleet_box {
    temp_dir root;
    temp_dir shims;

    fleet_box()
    {
        run_program({"mkdir", "-p", root / "etc/vorsk"});
        write_file(shims / "systemctl", "#!/bin/sh\nfor a; do printf '[%s]' \"$a\"; done >> \"$(dirname \"$0\")/calls\"\n"
                                        "echo >> \"$(dirname \"$0\")/calls\"\n");
        chmod((shims / "systemctl").c_str(), 0755);
        listing("", 0);
    }

    // What the stand-in vorsk prints for --list-disks, and its exit status.
    void listing(const std::string& text, int status)
    {
        write_file(shims / "listing", text);
        write_file(shims / "vorsk", "#!/bin/sh\n[ \"$*\" = --list-disks ] || exit 64\ncat \"$(dirname \"$0\")/listing\"\n"
                                    "exit " + std::to_string(status) + "\n");
        chmod((shims / "vorsk").c_str(), 0755);
    }

    void conf(const std::string& name, const std::string& text) { write_file(root / ("etc/vorsk/" + name + ".conf"), text); }

    // The command of UNIT (vorsk-all.service, or vorsk-all-resume.service,
    // which starts TEMPLATE@ services), the shipped script in the packaged
    // one's place, the stand-ins on the way; the calls it made.
    run_result start(std::vector<std::string>* calls, const std::string& unit = "vorsk-all.service",
                     const std::string& templ = "")
    {
        std::string exec;
        for (const auto& [key, value] : unit_settings(read_file(kSource + "/dist/systemd/" + unit))) {
            if (key == "ExecStart") {
                exec = value;
            }
        }
        service s{root.path, "", "", {}};
        std::vector<std::string> argv = s.command(exec);
        std::vector<std::string> want{"/usr/lib/vorsk/start-all", "/usr/sbin/vorsk", root / "etc/vorsk"};
        if (!templ.empty()) {
            want.push_back(templ);
        }
        EXPECT_EQ(argv, want);
        if (argv != want) {
            return {};
        }
        argv[0] = kSource + "/dist/systemd/start-all";
        argv[1] = shims / "vorsk";
        write_file(shims / "calls", "");
        run_result r = run_program(with_path(path_with(shims.path), argv), limited(60));
        *calls = split_lines(read_file(shims / "calls"));
        calls->erase(std::remove(calls->begin(), calls->end(), ""), calls->end());
        return r;
    }
};

std::string started(const std::string& instance, const std::string& templ = "vorsk")
{
    return "[start][--no-block][--][" + templ + "@" + instance + ".service]";
}

// The disks of a recorded list each get a service of their own, named after
// the operator's file for the disk where there is one, else after the disk
// (escaped): an instance that vorsk@.service turns back into the very disk.
// A file can leave a disk out; what --list-disks leaves out stays out.
TEST(StartAll, StartsAServiceForEachListedDiskThatTheUnitTurnsBackIntoTheDisk)
{
    for (const char* tool : {"bash", "systemd-escape", "readlink"}) {
        if (which(tool).find('/') == std::string::npos) {
            VORSK_SKIP_OR_FAIL(std::string(tool) + " is missing");
        }
    }
    fleet_box box;
    // Another link to a device, as udev's by-id links are.
    ASSERT_EQ(symlink("/dev/null", (box.shims / "ata-LINKED").c_str()), 0);
    box.conf("bay1", "# the first bay\nVORSK_DISK=\"/dev/disk/by-id/ata-WDC_WD40EFRX-68N32N0_WD-WCC7K1234567\"\n"
                     "VORSK_OPTIONS=\"--scrub-time-days 3\"\n");
    box.conf("backup", "VORSK_DISK=/dev/disk/by-id/usb-Backup_Disk_0123-0:0\n  VORSK_EXCLUDE = yes \n");
    box.conf("sdd", "VORSK_OPTIONS=--ionice\n");
    box.conf("sde", "VORSK_EXCLUDE='1'\n");
    box.conf("linked", "VORSK_DISK=\"" + box.shims / "ata-LINKED" + "\"\n");
    box.conf("elsewhere", "VORSK_DISK=/dev/disk/by-id/ata-NOT_IN_THIS_BOX\n");
    const std::string list =
        "/dev/disk/by-id/ata-WDC_WD40EFRX-68N32N0_WD-WCC7K1234567 4000787030016 WDC WD40EFRX-68N32N0\n"
        "/dev/disk/by-id/nvme-Samsung_SSD_970_EVO_1TB_S467NX0M123456 1000204886016 Samsung SSD 970 EVO 1TB\n"
        "/dev/disk/by-id/usb-Backup_Disk_0123-0:0 2000398934016 Backup Disk\n"
        "/dev/sdd 500107862016 -\n"
        "/dev/sde 500107862016 -\n"
        "/dev/null 1 stands for a disk under another name\n"
        "/dev/disk/by-id/scsi-SATA_odd#name:x@y=z+w.v 1 -\n"
        "# /dev/loop0: a loop device: its backing file lies on another disk\n"
        "# /dev/sda1: a partition: its disk is scrubbed whole\n";
    struct row {
        std::string instance;
        std::string disk;  // what the instance's service reads
    } const rows[] = {
        {"bay1", "/dev/disk/by-id/ata-WDC_WD40EFRX-68N32N0_WD-WCC7K1234567"},
        {"disk-by\\x2did-nvme\\x2dSamsung_SSD_970_EVO_1TB_S467NX0M123456",
         "/dev/disk/by-id/nvme-Samsung_SSD_970_EVO_1TB_S467NX0M123456"},
        {"sdd", "/dev/sdd"},
        {"linked", box.shims / "ata-LINKED"},
        {"disk-by\\x2did-scsi\\x2dSATA_odd\\x23name:x\\x40y\\x3dz\\x2bw.v", "/dev/disk/by-id/scsi-SATA_odd#name:x@y=z+w.v"},
    };
    std::vector<std::string> expected;
    for (const row& r : rows) {
        expected.push_back(started(r.instance));
    }

    box.listing(list, 0);
    std::vector<std::string> calls;
    run_result r = box.start(&calls);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(calls, expected) << r.out;
    EXPECT_NE(r.out.find("Leaving out /dev/disk/by-id/usb-Backup_Disk_0123-0:0: excluded by " + box.root.path +
                         "/etc/vorsk/backup.conf\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Leaving out /dev/sde: excluded by"), std::string::npos) << r.out;
    for (const row& w : rows) {
        SCOPED_TRACE(w.instance);
        unit_run u = start_unit("vorsk@.service", box.root.path, w.instance, false);
        ASSERT_FALSE(u.argv.empty());
        EXPECT_EQ(u.argv.back(), w.disk);
    }

    // At boot the same disks get the same instances of the service that goes
    // on with an unfinished scan, which turns them back into the same disks.
    std::vector<std::string> resumed;
    for (const row& w : rows) {
        resumed.push_back(started(w.instance, "vorsk-resume"));
    }
    r = box.start(&calls, "vorsk-all-resume.service", "vorsk-resume");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(calls, resumed) << r.out;
    for (const row& w : rows) {
        SCOPED_TRACE(w.instance);
        unit_run u = start_unit("vorsk-resume@.service", box.root.path, w.instance, false);
        ASSERT_FALSE(u.argv.empty());
        EXPECT_EQ(u.argv.back(), w.disk);
    }
    // No service but those two is ever started.
    write_file(box.shims / "calls", "");
    r = run_program(with_path(path_with(box.shims.path), {kSource + "/dist/systemd/start-all", box.shims / "vorsk",
                                                          box.root / "etc/vorsk", "vorsk-all"}),
                    limited(60));
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(read_file(box.shims / "calls"), "");

    // Lines no --list-disks prints are refused, each said, and the status
    // says so; the disks around them start all the same. So is a disk whose
    // instance would read an operator's file that names another disk.
    box.conf("sdf", "VORSK_DISK=/dev/disk/by-id/ata-NOW_ELSEWHERE\n");
    const char* const odd[] = {
        "/dev/disk/by-id/../../../etc/passwd 1 -",
        "/dev/./sdg 1 -",
        "/dev/sdh;reboot 1 -",
        "/dev/sd\\\\x1bi 1 -",
        "/dev/sdj $(reboot) -",
        "/dev/sdk 1",
        "/dev/ 1 -",
        "dev/sdl 1 -",
        " /dev/sdm 1 -",
        "/dev/sdn\t1 -",
    };
    std::string withOdd = list;
    for (const char* line : odd) {
        withOdd += std::string(line) + "\n/dev/sdf 1 -\n";
    }
    box.listing(withOdd, 0);
    r = box.start(&calls);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(calls, expected) << r.out;
    for (const char* line : odd) {
        std::string quoted = run_program({"bash", "-c", "printf %q \"$0\"", line}).out;
        EXPECT_NE(r.err.find("Refusing a line of the disk list that names no disk: " + quoted + "\n"), std::string::npos)
            << line << "\n" << r.err;
    }
    EXPECT_NE(r.err.find("Not starting /dev/sdf: " + box.root.path + "/etc/vorsk/sdf.conf names another disk"),
              std::string::npos)
        << r.err;

    // A file no instance can be named after is said and passed over.
    box.conf("bay 2", "VORSK_DISK=/dev/sdd\n");
    box.listing(list, 0);
    r = box.start(&calls);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(calls, expected);
    EXPECT_NE(r.err.find("Ignoring '" + box.root.path + "/etc/vorsk/bay 2.conf'"), std::string::npos) << r.err;

    // Without a list, nothing starts.
    box.listing(list, 2);
    r = box.start(&calls);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(calls, std::vector<std::string>{});
}

// What this machine's vorsk lists passes as it stands: each disk in it
// starts, none is refused.
TEST(StartAll, TakesThisMachinesListAsItStands)
{
    for (const char* tool : {"bash", "systemd-escape", "readlink"}) {
        if (which(tool).find('/') == std::string::npos) {
            VORSK_SKIP_OR_FAIL(std::string(tool) + " is missing");
        }
    }
    fleet_box box;
    run_result real = run_vorsk({"--list-disks"}, limited(60));
    ASSERT_EQ(real.status, 0) << real.err;
    int disks = 0;
    for (const std::string& line : split_lines(real.out)) {
        disks += !line.empty() && line[0] != '#';
    }
    box.listing(real.out, 0);
    std::vector<std::string> calls;
    run_result r = box.start(&calls);
    EXPECT_EQ(r.status, 0) << real.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ((int)calls.size(), disks) << real.out;
}

} // namespace
