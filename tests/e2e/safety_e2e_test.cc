// SPDX-License-Identifier: MIT
// The built program, as root, against what another user or a careless
// operator leaves in its way: device nodes, FIFOs and sockets where outputs
// go, links planted by another user in folders everyone can write, forged
// state files, a state folder others can write, a FIFO named as a disk, and
// names full of escape sequences. Each is refused or shown escaped, and
// nothing but the run's own outputs changes: every planted thing, and
// everything its links point at, is the same afterwards, to the byte and to
// the inode.
#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <functional>
#include <map>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "e2e.h"
#include "report/mapfile.h"
#include "skip.h"
#include "sys/device.h"
#include "sys/units.h"

namespace {

// What a file, folder, link, device, FIFO or socket is: its kind, mode,
// owner, inode and device numbers, and a file's bytes or a link's target.
std::string fingerprint(const std::string& path, const struct stat& st)
{
    std::string fp = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
                     std::to_string(st.st_ino) + " " + std::to_string(st.st_rdev);
    if (S_ISREG(st.st_mode)) {
        fp += " " + read_file(path);
    } else if (S_ISLNK(st.st_mode)) {
        char target[4096];
        ssize_t n = readlink(path.c_str(), target, sizeof target);
        fp += " -> " + std::string(target, n > 0 ? (size_t)n : 0);
    }
    return fp;
}

// Everything under dir, by its path below dir.
void fingerprints(const std::string& dir, const std::string& below, std::map<std::string, std::string>* out)
{
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return;
    }
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            continue;
        }
        (*out)[below + name] = fingerprint(path, st);
        if (S_ISDIR(st.st_mode)) {
            fingerprints(path, below + name + "/", out);
        }
    }
    closedir(d);
}

std::map<std::string, std::string> fingerprints(const std::string& dir)
{
    std::map<std::string, std::string> out;
    fingerprints(dir, "", &out);
    return out;
}

// Whether the run may have changed or made NAME: it is one of outputs, or
// below one that ends in '/'.
bool is_output(const std::string& name, const std::vector<std::string>& outputs)
{
    for (const std::string& o : outputs) {
        if (name == o || (o.ends_with('/') && name.starts_with(o))) {
            return true;
        }
    }
    return false;
}

// Nothing a terminal acts on: no C0 control but the line feed, no DEL, no C1 control in UTF-8.
bool free_of_controls(const std::string& s)
{
    for (size_t i = 0; i < s.size(); i++) {
        unsigned char c = (unsigned char)s[i];
        unsigned char next = i + 1 < s.size() ? (unsigned char)s[i + 1] : 0;
        if ((c < 0x20 && c != '\n') || c == 0x7f || (c == 0xc2 && next >= 0x80 && next <= 0x9f)) {
            return false;
        }
    }
    return true;
}

void node(const std::string& path, mode_t kind, unsigned maj, unsigned min)
{
    ASSERT_EQ(mknod(path.c_str(), kind | 0666, makedev(maj, min)), 0) << path << ": " << strerror(errno);
}

void fifo(const std::string& path)
{
    ASSERT_EQ(mkfifo(path.c_str(), 0666), 0) << path;
}

void folder(const std::string& path, mode_t mode, uid_t owner = 0)
{
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
}

void socket_at(const std::string& path)
{
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof a.sun_path);
    memcpy(a.sun_path, path.c_str(), path.size());
    ASSERT_EQ(bind(s, (sockaddr*)&a, sizeof a), 0) << path;
    close(s);
}

// A link at path to target, planted by uid.
void link_by(uid_t uid, const std::string& target, const std::string& path)
{
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    ASSERT_EQ(lchown(path.c_str(), uid, uid), 0);
}

// A row's text with '@' standing for the row's folder and '#' for the state,
// map and picture name of its disk @/disk.
std::string filled(const std::string& text, const temp_dir& d)
{
    std::string out;
    for (char c : text) {
        out += c == '@' ? d.path : c == '#' ? output_name(d / "disk", "") : std::string(1, c);
    }
    return out;
}

struct planted_case {
    const char* what;
    std::function<void(const temp_dir& d)> plant;
    std::vector<std::string> args;     // '@' and '#' filled in
    int status;
    std::vector<std::string> says;     // each somewhere in standard output or error, filled in
    std::vector<std::string> outputs;  // what the run may change or make below the folder
    std::function<void(const temp_dir& d, const run_result& r)> more = nullptr;
};

void run_planted(const planted_case& c)
{
    SCOPED_TRACE(c.what);
    temp_dir d;
    make_sparse(d / "disk", 4 * kMiB);
    write_file(d / "secret", "root's own file\n");
    folder(d / "shared", 0777);          // anyone may plant a name here, and remove one
    folder(d / "sticky", 01777);         // anyone may plant a name here, but remove only their own
    c.plant(d);
    std::map<std::string, std::string> before = fingerprints(d.path);
    std::vector<std::string> args;
    for (const std::string& a : c.args) {
        args.push_back(filled(a, d));
    }
    run_result r = run_vorsk(args, limited(60));
    EXPECT_EQ(r.status, c.status) << r.err << r.out;
    EXPECT_LT(r.seconds, 30.0) << "nothing waits";
    for (const std::string& s : c.says) {
        std::string want = filled(s, d);
        EXPECT_NE((r.out + r.err).find(want), std::string::npos) << "missing: " << want << "\n" << r.err << r.out;
    }
    EXPECT_TRUE(free_of_controls(r.out + r.err)) << r.err << r.out;
    if (c.status == 1) {
        EXPECT_EQ(r.out, "") << "refused before any disk was opened";
    }
    std::map<std::string, std::string> after = fingerprints(d.path);
    for (const auto& [name, fp] : before) {
        if (!is_output(name, c.outputs)) {
            EXPECT_TRUE(after.count(name) == 1 && after[name] == fp) << name << " changed";
        }
    }
    for (const auto& [name, fp] : after) {
        EXPECT_TRUE(before.count(name) == 1 || is_output(name, c.outputs)) << name << " was made";
    }
    if (c.more) {
        c.more(d, r);
    }
}

const char kRefusedLink[] = "' belongs to uid 65534, and only links of root or of the user running vorsk are followed";

TEST(PlantedPlaces, RefusedOrWrittenIntoAndNothingElseTouched)
{
    if (!is_root()) {
        VORSK_SKIP_OR_FAIL("planting devices and other users' links needs root");
    }
    ASSERT_EQ(nobody_uid(), 65534u);
    const uid_t other = nobody_uid();
    const planted_case cases[] = {
        // 1. Device nodes, FIFOs, sockets and folders where outputs go.
        {"-o on a device: written into, no .old", [](const temp_dir& d) { node(d / "null", S_IFCHR, 1, 3); },
         {"-o", "@/null", "@/disk"}, 0, {}, {}},
        {"-o on a device that takes nothing: the lost lines are told",
         [](const temp_dir& d) { node(d / "full", S_IFCHR, 1, 7); }, {"-o", "@/full", "@/disk"}, 3,
         {"Cannot write log file '@/full', errno 28 (No space left on device): its lines from here on are lost\n"}, {}},
        {"-a on it, the same", [](const temp_dir& d) { node(d / "full", S_IFCHR, 1, 7); }, {"-a", "@/full", "@/disk"},
         3, {"Cannot write log file '@/full', errno 28 (No space left on device)"}, {}},
        {"--summary on it, the same", [](const temp_dir& d) { node(d / "full", S_IFCHR, 1, 7); },
         {"--summary", "@/full", "@/disk"}, 3, {"Cannot write summary file '@/full', errno 28"}, {}},
        {"-o on a block device: refused, never written into", [](const temp_dir& d) { node(d / "blk", S_IFBLK, 7, 250); },
         {"-o", "@/blk", "@/disk"}, 1, {"Cannot write log file '@/blk': it is a block device, not a regular file\n"}, {}},
        {"--summary through root's link to one, the same",
         [](const temp_dir& d) { node(d / "blk", S_IFBLK, 7, 250); link_by(0, "../blk", d / "shared/sum"); },
         {"--summary", "@/shared/sum", "@/disk"}, 1,
         {"Cannot write summary file '@/shared/sum': it is a block device, not a regular file\n"}, {}},
        {"-o on a FIFO no one reads: no wait", [](const temp_dir& d) { fifo(d / "fifo"); }, {"-o", "@/fifo", "@/disk"},
         1, {"Cannot open log file '@/fifo', errno 6 (No such device or address)\n"}, {}},
        {"--xml on a device", [](const temp_dir& d) { node(d / "null", S_IFCHR, 1, 3); }, {"--xml", "@/null", "@/disk"},
         1, {"Cannot write xml file '@/null': it is a character device, not a regular file\n"}, {}},
        {"--xml whose temporary name is a FIFO", [](const temp_dir& d) { fifo(d / "r.xml.tmp"); },
         {"--xml", "@/r.xml", "@/disk"}, 1, {"Cannot write xml file '@/r.xml.tmp': it is a FIFO, not a regular file\n"},
         {}},
        {"--metrics on a FIFO", [](const temp_dir& d) { fifo(d / "m.prom"); }, {"--metrics", "@/m.prom", "@/disk"}, 1,
         {"Cannot write metrics file '@/m.prom': it is a FIFO, not a regular file\n"}, {}},
        {"a map's name holding a folder",
         [](const temp_dir& d) { folder(d / "maps", 0755); folder(d / ("maps/" + output_name(d / "disk", ".map")), 0755); },
         {"--mapfile-dir", "@/maps", "@/disk"}, 1, {"Cannot write mapfile '@/maps/#.map': it is a directory, not a regular file\n"},
         {}},
        {"a picture's name holding a socket",
         [](const temp_dir& d) { folder(d / "pics", 0755); socket_at(d / ("pics/" + output_name(d / "disk", ".svg"))); },
         {"--plot-dir", "@/pics", "@/disk"}, 1, {"Cannot write plot file '@/pics/#.svg': it is a socket, not a regular file\n"},
         {}},
        {"a state's name holding a block device",
         [](const temp_dir& d) { folder(d / "state", 0700); node(d / ("state/" + output_name(d / "disk", ".state")), S_IFBLK, 7, 250); },
         {"--state-dir", "@/state", "@/disk"}, 1,
         {"Cannot write state file '@/state/#.state': it is a block device, not a regular file\n"}, {}},
        // 2. Links another user planted where the outputs go.
        {"-o through another user's link in a folder anyone can write",
         [other](const temp_dir& d) { link_by(other, "../secret", d / "shared/log"); }, {"-o", "@/shared/log", "@/disk"},
         1, {std::string("Cannot write log file '@/shared/log': the symbolic link '@/shared/log") + kRefusedLink}, {}},
        {"-a, the same", [other](const temp_dir& d) { link_by(other, "../secret", d / "shared/log"); },
         {"-a", "@/shared/log", "@/disk"}, 1, {std::string("the symbolic link '@/shared/log") + kRefusedLink}, {}},
        // The kernel would refuse this one too where fs.protected_symlinks is on.
        {"--summary through another user's link in a sticky folder",
         [other](const temp_dir& d) { link_by(other, "../secret", d / "sticky/sum"); }, {"--summary", "@/sticky/sum", "@/disk"},
         1, {std::string("Cannot write summary file '@/sticky/sum': the symbolic link '@/sticky/sum") + kRefusedLink}, {}},
        {"-o through another user's link to nothing: nothing made there",
         [other](const temp_dir& d) { link_by(other, "../made", d / "shared/new"); }, {"-o", "@/shared/new", "@/disk"}, 1,
         {std::string("the symbolic link '@/shared/new") + kRefusedLink}, {}},
        {"--metrics under another user's link to a folder",
         [other](const temp_dir& d) { folder(d / "private", 0700); link_by(other, "../private", d / "shared/sub"); },
         {"--metrics", "@/shared/sub/m.prom", "@/disk"}, 1,
         {std::string("Cannot write metrics file '@/shared/sub/m.prom': the symbolic link '@/shared/sub") + kRefusedLink}, {}},
        {"the XML's temporary name planted as a link: removed, never written through",
         [other](const temp_dir& d) { link_by(other, "../secret", d / "shared/r.xml.tmp"); },
         {"--xml", "@/shared/r.xml", "@/disk"}, 0, {}, {"shared/r.xml", "shared/r.xml.tmp"},
         [](const temp_dir& d, const run_result&) {
             EXPECT_EQ(read_file(d / "shared/r.xml").substr(0, 15), "<scrub>\n<disk>\n");
             EXPECT_FALSE(file_exists(d / "shared/r.xml.tmp"));
         }},
        {"root's own link is followed",
         [](const temp_dir& d) { write_file(d / "mylog", "before\n"); link_by(0, "../mylog", d / "shared/mine"); },
         {"-a", "@/shared/mine", "@/disk"}, 0, {}, {"mylog"},
         [](const temp_dir& d, const run_result&) {
             EXPECT_NE(read_file(d / "mylog").find("before\n"), std::string::npos);
             EXPECT_NE(read_file(d / "mylog").find("0 slow reads, 0 unreadable areas, 0 aborted"), std::string::npos);
         }},
        // 4. A state folder others could plant a state in.
        {"a state folder anyone can write", [](const temp_dir& d) { folder(d / "state", 0777); },
         {"--state-dir", "@/state", "@/disk"}, 1,
         {"Cannot use state folder '@/state': others can write to it (mode 0777) and plant a state there; make it yours "
          "alone: chmod go-w '@/state'\n"},
         {}},
        {"a sticky one", [](const temp_dir& d) { folder(d / "state", 01777); }, {"--state-dir", "@/state", "@/disk"}, 1,
         {"(mode 1777)"}, {}},
        {"one the group can write", [](const temp_dir& d) { folder(d / "state", 0770); },
         {"--state-dir", "@/state", "@/disk"}, 1, {"(mode 0770)"}, {}},
        {"another user's", [other](const temp_dir& d) { folder(d / "state", 0755, other); },
         {"--state-dir", "@/state", "@/disk"}, 1,
         {"Cannot use state folder '@/state': it belongs to uid 65534, who could plant a state there; make it yours: "
          "chown 0 '@/state'\n"},
         {}},
        {"mended as told", [](const temp_dir& d) { folder(d / "state", 0777); ASSERT_EQ(chmod((d / "state").c_str(), 0755), 0); },
         {"--state-dir", "@/state", "@/disk"}, 0, {}, {"state/"}},
        // 6. A FIFO named as a disk.
        {"a FIFO as the disk", [](const temp_dir& d) { fifo(d / "fifo"); }, {"@/fifo"}, 2,
         {"Cannot scan '@/fifo': not a block device or regular file\n"}, {}},
        {"a FIFO as one of two disks, with a state folder", [](const temp_dir& d) { fifo(d / "fifo"); folder(d / "state", 0700); },
         {"--state-dir", "@/state", "@/fifo", "@/disk"}, 2, {"Cannot scan '@/fifo': not a block device or regular file\n"},
         {"state/"}},
    };
    for (const planted_case& c : cases) {
        run_planted(c);
    }
}

// The line KEY's value replaced in a state file's text.
std::string with_value(std::string text, const std::string& key, const std::string& value)
{
    size_t at = text.find("\n" + key + " ");
    EXPECT_NE(at, std::string::npos) << key;
    size_t from = at + key.size() + 2;
    return text.replace(from, text.find('\n', from) - from, value);
}

// A state a real run left when a signal stopped it part-way, and the values
// an attacker who could write the state folder would put in it. Each forged
// state is refused by --status and by the run, naming the rule it breaks; the
// run keeps it aside unchanged and scans the disk anew, as if it had none.
TEST(PlantedPlaces, ForgedStatesRefusedNamingTheRule)
{
    temp_dir d;
    const std::string disk = d / "disk";
    make_sparse(disk, 40 * kMiB);
    ASSERT_EQ(mkdir((d / "state").c_str(), 0700), 0);
    const std::string state = d / ("state/" + output_name(disk, ".state"));
    // Paced over 6 s and stopped after 2: the run that takes it up keeps its deadline, and so ends within 4 s more.
    std::vector<std::string> stop = {"timeout", "-s", "TERM", "2"};
    for (const std::string& a : vorsk_command({"--scrub-time", "6", "--readsize-MiB", "1", "--state-dir", d / "state", disk})) {
        stop.push_back(a);
    }
    run_program(stop, limited(60));
    const std::string real = read_file(state);
    ASSERT_NE(real.find("\nphase stopped\n"), std::string::npos) << real;
    ASSERT_NE(real.find("\nallotted-time 6\n"), std::string::npos) << real;

    struct forgery {
        const char* what;
        std::string text;
        const char* rule;  // empty: the real state, taken up
    };
    const forgery cases[] = {
        {"the state as the stop left it", real, ""},
        {"the position moved on to the end: the run would read nothing", with_value(real, "position-mib", "40"),
         "the steps taken read or stepped over every byte up to the position"},
        {"rates that are not a number", with_value(with_value(real, "min-rate", "nan"), "max-rate", "nan"),
         "rates as a scan measures them"},
        {"counts at the largest int", with_value(with_value(real, "slow", "2147483647"), "unreadable", "2147483647"),
         "counts no greater than the area's reads allow"},
        {"a NUL byte in the name", with_value(real, "disk", "\"" + d.path + "/di\\x00sk\""),
         "a disk's name as a path can hold it"},
        {"a begin time of INT64_MIN, the deadline made to agree",
         with_value(with_value(real, "time-begin", "-9223372036854775808"), "deadline", "-9223372036854775802"),
         "times from 1970 to 2100, an end only once the scan has ended"},
    };
    for (const forgery& c : cases) {
        SCOPED_TRACE(c.what);
        unlink((state + ".bad").c_str());
        write_file(state, c.text);
        const std::string refused = std::string("breaks the rule '") + c.rule + "'";

        run_result status = run_vorsk({"--status", d / "state"}, limited(30));
        EXPECT_EQ(status.status, 0);
        EXPECT_TRUE(read_file(state) == c.text) << "--status changes nothing";
        if (c.rule[0] == '\0') {
            EXPECT_EQ(status.err, "");
            EXPECT_EQ(status.out.substr(0, disk.size() + 11), disk + ": stopped, ") << status.out;
        } else {
            EXPECT_EQ(status.err, "vorsk: state file '" + state + "' cannot be read, " + refused + "\n");
            EXPECT_EQ(status.out, "");
        }

        run_result r = run_vorsk({"--readsize-MiB", "1", "--state-dir", d / "state", disk}, limited(60));
        EXPECT_EQ(r.status, 0) << r.err;
        if (c.rule[0] == '\0') {
            EXPECT_NE(r.out.find("Resuming scan of '" + disk + "' at "), std::string::npos) << r.out;
            continue;
        }
        EXPECT_NE(r.out.find("State file '" + state + "' not used, " + refused + "; kept as '" + state +
                             ".bad', scanning anew\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("Resuming"), std::string::npos);
        EXPECT_TRUE(read_file(state + ".bad") == c.text) << "kept aside as it was";
        // Scanned anew, every byte: the whole area read.
        EXPECT_NE(read_file(state).find("\nbytes-read 41943040\n"), std::string::npos);
    }
}

// A disk named with escape sequences, a line feed, the C1 control CSI, a
// backslash and a byte that is no UTF-8; every output besides, and a report
// for every scan, through a stand-in `mail` that lists its own descriptors
// (ls -l /proc/self/fd) and those of vorsk, its parent, with their flags.
TEST(PlantedPlaces, EscapeLadenNamesShownEscapedAndMailGetsOnlyItsStreams)
{
    temp_dir d;
    const std::string disk = d / "e\x1b]0;owned\x07\x1b[2J\n\xc2\x9b" "31m\\z\xff";
    const std::string shown = d / "e\\x1b]0;owned\\x07\\x1b[2J\\x0a\\xc2\\x9b31m\\\\z\\xff";
    make_sparse(disk, 4 * kMiB);
    std::string bin = d / "bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    write_file(bin + "/mail", "#!/bin/sh\n"
                              "dir='" + d.path + "'\n"
                              "printf '%s\\0' \"$@\" > \"$dir/argv\"\n"
                              "for f in /proc/$PPID/fd/*; do\n"
                              "  n=${f##*/}\n"
                              "  echo \"$n $(grep '^flags' /proc/$PPID/fdinfo/$n | cut -f2) $(readlink $f)\"\n"
                              "done > \"$dir/parent-fds\"\n"
                              "cat > \"$dir/body\"\n"
                              "exec ls -l /proc/self/fd/ > \"$dir/fds\"\n");
    ASSERT_EQ(chmod((bin + "/mail").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((d / "state").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((d / "out").c_str(), 0755), 0);
    run_result r = run_program(with_path(path_with(bin),
                                         vorsk_command({"-o", d / "log", "--summary", d / "sum", "--xml", d / "r.xml",
                                                        "--metrics", d / "m.prom", "--mapfile-dir", d / "out",
                                                        "--plot-dir", d / "out", "--state-dir", d / "state",
                                                        "--email-always", "--email-to", "root", disk})),
                               limited(60));
    ASSERT_EQ(r.status, 0) << r.err;

    // The mail program holds its standard streams and nothing else (ls's own look at the folder aside).
    std::string fds = read_file(d / "fds");
    std::vector<std::string> held;
    for (size_t at = 0; at < fds.size(); at = fds.find('\n', at) + 1) {
        std::string line = fds.substr(at, fds.find('\n', at) - at);
        size_t arrow = line.find(" -> ");
        if (arrow != std::string::npos && !line.ends_with("/fd")) {
            held.push_back(line.substr(line.rfind(' ', arrow - 1) + 1, arrow - line.rfind(' ', arrow - 1) - 1));
        }
    }
    EXPECT_EQ(held, (std::vector<std::string>{"0", "1", "2"})) << fds;
    // Every file vorsk had open meanwhile (the log, the summary and the XML's temporary file among them) is close-on-exec.
    std::string parent = read_file(d / "parent-fds");
    int ours = 0;
    for (size_t at = 0; at < parent.size(); at = parent.find('\n', at) + 1) {
        std::string line = parent.substr(at, parent.find('\n', at) - at);
        std::string flags = line.substr(line.find(' ') + 1, line.find(' ', line.find(' ') + 1) - line.find(' ') - 1);
        if (line.find(" " + d.path + "/") != std::string::npos) {
            ours++;
            EXPECT_NE(std::stoul(flags, nullptr, 8) & 02000000, 0u) << "not close-on-exec: " << line;
        }
    }
    EXPECT_GE(ours, 3) << parent;

    // The name, escaped the one way, in the log, the summary, the subject and the report.
    for (const char* file : {"log", "sum", "body"}) {
        std::string text = read_file(d / file);
        EXPECT_TRUE(free_of_controls(text)) << file;
        EXPECT_NE(text.find(shown), std::string::npos) << file << ": " << text;
    }
    EXPECT_EQ(count_of(read_file(d / "sum"), "\n"), 2u) << "the run line and the summary line, no forged one";
    EXPECT_NE(read_file(d / "log").find("Disk '" + shown + "' size 0.0 GiBytes, 0 slow reads"), std::string::npos);
    const std::string nul(1, '\0');
    EXPECT_EQ(read_file(d / "argv"), "-s" + nul + "vorsk " + host_name() + ":" + shown + " - 0 unreadable, 0 slow" + nul +
                                         "root" + nul);

    // --status: the disk's line, and a state file whose own name holds an escape sequence.
    write_file(d / "state/\x1b]0;pwn\x07.state", "vorsk-state 1\n");
    run_result status = run_vorsk({"--status", d / "state"}, limited(30));
    EXPECT_EQ(status.status, 0);
    EXPECT_TRUE(free_of_controls(status.out + status.err)) << status.err << status.out;
    EXPECT_EQ(status.out.substr(0, shown.size() + 11), shown + ": finished,") << status.out;
    EXPECT_EQ(status.err, "vorsk: state file '" + d.path + "/state/\\x1b]0;pwn\\x07.state' cannot be read, line 2: "
                          "cut short before 'disk'\n");
}
} // namespace
