// SPDX-License-Identifier: MIT
#include "e2e.h"

#include "child.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <pty.h>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Runs programs for tests and hands back their status, output and time, with the file, loop device
// and mail helpers the tests build on. run_program does the central work: it gives the child
// temporary files or a pseudo-terminal, waits for it under a time limit and collects the text.
// run_vorsk, loop_device and the removal of a temp_dir go through it. background_run and
// start_stateful_scan use start_child directly, because their child has to outlive the call, so
// its pid must later be waited for. Failures come back as statuses, empty values or messages, not
// as exceptions thrown here.
extern char** environ;

namespace {

// The fallback serves only a variable that is not set. One set to the empty string wins over it,
// so an empty VORSK_EMULATOR makes run_vorsk start the program directly even where the build names
// an emulator.
std::string env_or(const char* name, const char* fallback)
{
    const char* v = getenv(name);
    return v != nullptr ? v : fallback;
}

double now_seconds()
{
    using namespace std::chrono;
    // The steady clock has no meaningful zero, so only differences count; setting the system time
    // during a run does not distort them.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// This process's environment with EXTRA's entries in it, each replacing the
// variable of the same name.
std::vector<std::string> child_environment(const std::vector<std::string>& extra)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; e++) {
        env.push_back(*e);
    }
    for (const std::string& e : extra) {
        // The '=' stays in the name so that "PATH=" cannot match "PATHS=x". Entries must contain
        // one: without it the name would be empty and match every variable.
        std::string name = e.substr(0, e.find('=') + 1);
        bool replaced = false;
        for (std::string& have : env) {
            if (have.compare(0, name.size(), name) == 0) {
                have = e;
                replaced = true;
            }
        }
        if (!replaced) {
            env.push_back(e);
        }
    }
    // losetup, umount and friends live in the sbin directories.
    for (std::string& e : env) {
        // This comes after the merge, so it also applies to a PATH from EXTRA: "PATH=/usr/bin"
        // becomes "PATH=/usr/bin:/usr/sbin:/sbin". A PATH that mentions /usr/sbin is left alone.
        if (e.rfind("PATH=", 0) == 0 && e.find("/usr/sbin") == std::string::npos) {
            e += ":/usr/sbin:/sbin";
        }
    }
    return env;
}

// The whole of a temporary file written through FD.
std::string read_from_start(int fd)
{
    std::string text;
    // The child writes through the same open file, so the shared offset stands after its last
    // byte; without the rewind nothing would be read.
    lseek(fd, 0, SEEK_SET);
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        text.append(buf, (size_t)n);
    }
    return text;
}

} // namespace

std::string read_file(const std::string& path)
{
    // A file that cannot be opened reads as "", the same as an empty one. start_stateful_scan
    // relies on this when it polls a log that may not exist yet.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> dir_entries(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return names;
    }
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") {
            names.push_back(n);
        }
    }
    closedir(d);
    // readdir promises no order; sorting gives callers the same list on each run.
    std::sort(names.begin(), names.end());
    return names;
}

bool file_exists(const std::string& path)
{
    struct stat st;
    // lstat does not follow links, so a symbolic link whose target is gone still counts as
    // existing.
    return lstat(path.c_str(), &st) == 0;
}

void write_file(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

void make_sparse(const std::string& path, uint64_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        if (ftruncate(fd, (off_t)size) != 0) {
            perror("ftruncate");
        }
        close(fd);
    }
}

temp_dir::temp_dir()
{
    std::string base = env_or("TMPDIR", "/tmp");
    std::string tmpl = base + "/vorsk-test-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable, NUL-terminated copy. If
    // it fails, path stays empty and the destructor removes nothing.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr) {
        path = buf.data();
    }
}

temp_dir::~temp_dir()
{
    if (!path.empty()) {
        // Staying on one file system keeps rm out of anything still mounted below the directory.
        run_program({"rm", "-rf", "--one-file-system", path});
    }
}

run_result run_program(const std::vector<std::string>& argv, const run_options& opt)
{
    run_result res;
    // Files take the output instead of pipes, so a child that writes a lot never blocks on a full
    // pipe while the parent only waits for it.
    char outName[] = "/tmp/vorsk-out-XXXXXX";
    char errName[] = "/tmp/vorsk-err-XXXXXX";
    char inName[] = "/tmp/vorsk-in-XXXXXX";
    int outFd = mkstemp(outName);
    int errFd = mkstemp(errName);
    int inFd = mkstemp(inName);
    if (outFd < 0 || errFd < 0 || inFd < 0) {
        res.err = "cannot make temporary files";
        return res;
    }
    // A short write counts as a failure too. The program is still run, and its own standard error
    // is appended to this message further down.
    if (!opt.stdinText.empty() &&
        write(inFd, opt.stdinText.data(), opt.stdinText.size()) != (ssize_t)opt.stdinText.size()) {
        res.err = "cannot write standard input";
    }
    // The child shares this offset; left at the end of the text, it would see end of file at once.
    lseek(inFd, 0, SEEK_SET);
    // With the names gone, the files last only as long as their descriptors, so nothing stays in
    // /tmp even if the test dies.
    unlink(outName);
    unlink(errName);
    unlink(inName);

    int master = -1;
    double start = now_seconds();
    // Output goes either to the pseudo-terminal or to outFd. Without a terminal master stays -1,
    // which later decides where the output is read from.
    pid_t pid = start_child({.argv = argv,
                             .env = child_environment(opt.env),
                             .in = inFd,
                             .out = opt.ttyStdout ? -1 : outFd,
                             .err = errFd,
                             .cwd = opt.cwd,
                             .ownGroup = true,
                             .ptyMaster = opt.ttyStdout ? &master : nullptr});
    close(inFd);
    if (pid < 0) {
        res.err = "fork failed";
        close(outFd);
        close(errFd);
        return res;
    }

    // A terminal's output is read as it comes: its buffer is small.
    std::string ttyText;
    // Runs while await_child waits, since a child blocks once the terminal's buffer is full. The
    // descriptor is non-blocking so that the loop ends when nothing is pending instead of holding
    // up the time limit.
    auto drain = [&] {
        if (master >= 0) {
            char buf[4096];
            fcntl(master, F_SETFL, O_NONBLOCK);
            ssize_t n;
            while ((n = read(master, buf, sizeof buf)) > 0) {
                ttyText.append(buf, (size_t)n);
            }
        }
    };
    res.status = await_child(pid, opt.timeoutSec, drain);
    res.seconds = now_seconds() - start;
    if (master >= 0) {
        // Picks up what the child wrote between the last drain and its end.
        drain();
        close(master);
        res.out = ttyText;
    } else {
        res.out = read_from_start(outFd);
    }
    res.err += read_from_start(errFd);
    close(outFd);
    close(errFd);
    return res;
}

std::string vorsk_path()
{
    return env_or("VORSK_BIN", VORSK_BIN_DEFAULT);
}

std::string vorsk_emulator()
{
    return env_or("VORSK_EMULATOR", VORSK_EMULATOR_DEFAULT);
}

std::string nan_text()
{
    // volatile keeps the compiler from folding the division, so the sign of the result is the one
    // the processor gives at run time.
    volatile double zero = 0.0;
    char buf[16];
    snprintf(buf, sizeof buf, "%.0f", zero / zero);
    return buf;
}

run_result run_vorsk(const std::vector<std::string>& args, const run_options& opt)
{
    std::vector<std::string> argv;
    std::string emulator = vorsk_emulator();
    if (!emulator.empty()) {
        argv.push_back(emulator);
    }
    argv.push_back(vorsk_path());
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, opt);
}

std::string which(const std::string& name)
{
    // As with execvp, a name with a slash is not searched for; a relative one stays relative.
    if (name.empty() || name.find('/') != std::string::npos) {
        return name;
    }
    std::stringstream ss(env_or("PATH", "/usr/bin:/bin"));
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        // An empty PATH entry means the current directory.
        std::string p = (dir.empty() ? "." : dir) + "/" + name;
        if (access(p.c_str(), X_OK) == 0) {
            return p;
        }
    }
    return name;
}

std::vector<std::string> vorsk_command(const std::vector<std::string>& args)
{
    std::vector<std::string> argv;
    if (!vorsk_emulator().empty()) {
        argv.push_back(which(vorsk_emulator()));
    }
    argv.push_back(which(vorsk_path()));
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::vector<std::string> with_path(const std::string& path, std::vector<std::string> argv)
{
    // env looks the program up in the new PATH, so argv should start with a full path unless that
    // PATH holds the program.
    argv.insert(argv.begin(), {"/usr/bin/env", "PATH=" + path});
    return argv;
}

std::string path_with(const std::string& first)
{
    return first + ":" + env_or("PATH", "/usr/bin:/bin");
}

bool background_run::start(const std::vector<std::string>& argv, const std::string& outPath)
{
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    status = -1;
    // If either file could not be opened no child is started and pid is -1. The group of its own
    // is what stop() signals.
    pid = in >= 0 && out >= 0 ? start_child({.argv = argv, .in = in, .out = out, .err = out, .ownGroup = true}) : -1;
    if (in >= 0) {
        close(in);
    }
    if (out >= 0) {
        close(out);
    }
    return pid > 0;
}

bool background_run::running()
{
    // The guard matters: waitpid with -1 would reap some other child of the test.
    if (pid <= 0) {
        return false;
    }
    int ws = 0;
    pid_t w = waitpid(pid, &ws, WNOHANG);
    if (w == 0) {
        return true;
    }
    // Anything but our pid here means the status could not be had, which is kept as -1. Clearing
    // pid afterwards keeps stop() from signalling a number the system may have given to another
    // process.
    status = w == pid ? exit_code(ws) : -1;
    pid = -1;
    return false;
}

int background_run::wait(double timeoutSec)
{
    // Once the child is reaped, further calls return the kept status without waiting.
    if (pid > 0) {
        status = await_child(pid, timeoutSec);
        pid = -1;
    }
    return status;
}

void background_run::stop()
{
    if (!running()) {
        return;
    }
    // The negative pid reaches the whole group, so helpers the program started get the signal too.
    kill(-pid, SIGTERM);
    wait(5);
}

std::string state_value(const std::string& text, const std::string& key)
{
    // The newline before and the space after make the key match whole: "pos" finds neither
    // "position 5" nor "lastpos 5". A key on the very first line is not found. In "# s\nsize
    // 4096\n" the match for "size" is at 3, and adding 4 + 2 gives 9, where "4096" begins.
    size_t at = text.find("\n" + key + " ");
    if (at == std::string::npos) {
        return "";
    }
    at += key.size() + 2;
    return text.substr(at, text.find('\n', at) - at);
}

bool is_root()
{
    return geteuid() == 0;
}

uid_t nobody_uid()
{
    struct passwd* p = getpwnam("nobody");
    return p != nullptr ? p->pw_uid : 65534;
}

bool loop_available(std::string* why)
{
    if (!is_root()) {
        *why = "loop devices need root";
        return false;
    }
    if (access("/dev/loop-control", R_OK | W_OK) != 0) {
        *why = "no /dev/loop-control";
        return false;
    }
    run_result r = run_program({"losetup", "--version"}, limited(10));
    if (r.status != 0) {
        *why = "losetup is missing";
        return false;
    }
    return true;
}

bool loop_device::attach(const std::string& file, bool readOnly, std::string* why)
{
    // With direct I/O the loop keeps no page cache of the backing file either.
    std::vector<std::string> argv = {"losetup", "-f", "--show", "--direct-io=on"};
    if (readOnly) {
        argv.push_back("-r");
    }
    if (sectorSize != 0) {
        argv.push_back("-b");
        argv.push_back(std::to_string(sectorSize));
    }
    argv.push_back(file);
    run_result r = run_program(argv, limited(30));
    if (r.status != 0) {
        *why = "losetup failed: " + r.err;
        return false;
    }
    // With --show losetup prints the device's name; only its first line is kept.
    dev = r.out.substr(0, r.out.find('\n'));
    if (dev.rfind("/dev/loop", 0) != 0) {
        *why = "losetup said: " + r.out;
        // A non-empty dev means there is a device to detach, so an unexpected answer must not stay
        // in it.
        dev.clear();
        return false;
    }
    return true;
}

void loop_device::detach()
{
    if (!dev.empty()) {
        run_program({"losetup", "-d", dev}, limited(30));
        // Makes a second call, such as the destructor's after an explicit detach, do nothing.
        dev.clear();
    }
}

pid_t start_stateful_scan(const temp_dir& dir, uint64_t size, const std::vector<std::string>& args)
{
    make_sparse(dir / "disk.img", size);
    // Fails if the directory exists, so each temp_dir serves one such scan.
    if (mkdir((dir / "states").c_str(), 0700) != 0) {
        return -1;
    }
    std::vector<std::string> all{"--state-dir", dir / "states", "-a", dir / "log"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(dir / "disk.img");
    child_spec c;
    c.argv = vorsk_command(all);
    pid_t pid = start_child(c);
    if (pid > 0 && !eventually(20, [&] { return read_file(dir / "log").find("Size of '") != std::string::npos; })) {
        // The caller gets no pid to reap here, so the scan is ended and reaped before returning.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

// The script takes its second argument as the subject, as in "mail -s SUBJECT", and its own pid as
// the file's suffix, so messages do not overwrite each other. The directory is put in single
// quotes and must not contain one.
std::string recording_mail(const temp_dir& d)
{
    std::string bin = d / "bin";
    mkdir(bin.c_str(), 0755);
    // A message shows under its name only once it is whole, as a mail
    // program that took it would have it: a reader never sees half of one.
    write_file(bin + "/mail", "#!/bin/sh\n{ printf '%s\\n' \"$2\"; cat; } > '" + d.path + "/.part.'$$ && mv '" + d.path +
                                  "/.part.'$$ '" + d.path + "/mail.'$$\n");
    chmod((bin + "/mail").c_str(), 0755);
    return bin;
}

std::vector<std::string> recorded_subjects(const temp_dir& d)
{
    std::vector<std::string> out;
    for (const std::string& name : dir_entries(d.path)) {
        // The prefix leaves out ".part." files still being written. Names sort as text, so
        // mail.1000 comes before mail.999.
        if (name.starts_with("mail.")) {
            std::string text = read_file(d / name);
            out.push_back(text.substr(0, text.find('\n')));
        }
    }
    return out;
}
