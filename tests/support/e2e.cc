#include "e2e.h"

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
#include <regex>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

std::string env_or(const char* name, const char* fallback)
{
    const char* v = getenv(name);
    return v != nullptr ? v : fallback;
}

double now_seconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

int exit_code(int wstatus)
{
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

} // namespace

std::string read_file(const std::string& path)
{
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
    std::sort(names.begin(), names.end());
    return names;
}

bool file_exists(const std::string& path)
{
    struct stat st;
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
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr) {
        path = buf.data();
    }
}

temp_dir::~temp_dir()
{
    if (!path.empty()) {
        run_program({"rm", "-rf", "--one-file-system", path});
    }
}

run_result run_program(const std::vector<std::string>& argv, const run_options& opt)
{
    run_result res;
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
    if (!opt.stdinText.empty() &&
        write(inFd, opt.stdinText.data(), opt.stdinText.size()) != (ssize_t)opt.stdinText.size()) {
        res.err = "cannot write standard input";
    }
    lseek(inFd, 0, SEEK_SET);
    unlink(outName);
    unlink(errName);
    unlink(inName);

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; e++) {
        env.push_back(*e);
    }
    // An entry of opt.env replaces the variable of the same name.
    for (const std::string& e : opt.env) {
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
        if (e.rfind("PATH=", 0) == 0 && e.find("/usr/sbin") == std::string::npos) {
            e += ":/usr/sbin:/sbin";
        }
    }
    std::vector<char*> cargv;
    for (const std::string& a : argv) {
        cargv.push_back(const_cast<char*>(a.c_str()));
    }
    cargv.push_back(nullptr);
    std::vector<char*> cenv;
    for (const std::string& e : env) {
        cenv.push_back(const_cast<char*>(e.c_str()));
    }
    cenv.push_back(nullptr);

    int master = -1;
    double start = now_seconds();
    pid_t pid = opt.ttyStdout ? forkpty(&master, nullptr, nullptr, nullptr) : fork();
    if (pid == 0) {
        setpgid(0, 0);
        dup2(inFd, 0);
        if (!opt.ttyStdout) {
            dup2(outFd, 1);
        }
        dup2(errFd, 2);
        if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) {
            _exit(126);
        }
        execvpe(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    close(inFd);
    if (pid < 0) {
        res.err = "fork failed";
        close(outFd);
        close(errFd);
        return res;
    }

    std::string ttyText;
    double deadline = start + opt.timeoutSec;
    int wstatus = 0;
    bool done = false;
    while (!done) {
        if (master >= 0) {
            char buf[4096];
            fcntl(master, F_SETFL, O_NONBLOCK);
            ssize_t n;
            while ((n = read(master, buf, sizeof buf)) > 0) {
                ttyText.append(buf, (size_t)n);
            }
        }
        pid_t w = waitpid(pid, &wstatus, WNOHANG);
        if (w == pid) {
            done = true;
            break;
        }
        if (now_seconds() > deadline) {
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            res.status = -2;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    res.seconds = now_seconds() - start;
    if (master >= 0) {
        char buf[4096];
        ssize_t n;
        while ((n = read(master, buf, sizeof buf)) > 0) {
            ttyText.append(buf, (size_t)n);
        }
        close(master);
        res.out = ttyText;
    } else {
        lseek(outFd, 0, SEEK_SET);
        char buf[65536];
        ssize_t n;
        while ((n = read(outFd, buf, sizeof buf)) > 0) {
            res.out.append(buf, (size_t)n);
        }
    }
    lseek(errFd, 0, SEEK_SET);
    {
        char buf[65536];
        ssize_t n;
        while ((n = read(errFd, buf, sizeof buf)) > 0) {
            res.err.append(buf, (size_t)n);
        }
    }
    close(outFd);
    close(errFd);
    if (done) {
        if (WIFEXITED(wstatus)) {
            res.status = WEXITSTATUS(wstatus);
        } else if (WIFSIGNALED(wstatus)) {
            res.status = 128 + WTERMSIG(wstatus);
        }
    }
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
    if (name.empty() || name.find('/') != std::string::npos) {
        return name;
    }
    std::stringstream ss(env_or("PATH", "/usr/bin:/bin"));
    std::string dir;
    while (std::getline(ss, dir, ':')) {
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
    argv.insert(argv.begin(), {"/usr/bin/env", "PATH=" + path});
    return argv;
}

std::string path_with(const std::string& first)
{
    return first + ":" + env_or("PATH", "/usr/bin:/bin");
}

bool background_run::start(const std::vector<std::string>& argv, const std::string& outPath)
{
    std::vector<char*> cargv;
    for (const std::string& a : argv) {
        cargv.push_back(const_cast<char*>(a.c_str()));
    }
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // A group of its own, so that what it starts goes with it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    status = -1;
    int rc = posix_spawnp(&pid, cargv[0], &fa, &attr, cargv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        pid = -1;
    }
    return rc == 0;
}

bool background_run::running()
{
    if (pid <= 0) {
        return false;
    }
    int ws = 0;
    pid_t w = waitpid(pid, &ws, WNOHANG);
    if (w == 0) {
        return true;
    }
    status = w == pid ? exit_code(ws) : -1;
    pid = -1;
    return false;
}

int background_run::wait(double timeoutSec)
{
    double deadline = now_seconds() + timeoutSec;
    while (running()) {
        if (now_seconds() > deadline) {
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            int ws = 0;
            waitpid(pid, &ws, 0);
            status = exit_code(ws);
            pid = -1;
            return -2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status;
}

void background_run::stop()
{
    if (!running()) {
        return;
    }
    kill(-pid, SIGTERM);
    wait(5);
}

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
        n++;
    }
    return n;
}

std::string strip_stamps(const std::string& text)
{
    static const std::regex stamp("(^|\n|\r)[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}: ");
    return std::regex_replace(text, stamp, "$1STAMP: ");
}

std::string log_shape(const std::string& log)
{
    std::string out;
    std::string s = strip_stamps(log);
    size_t start = 0;
    while (start < s.size()) {
        size_t end = s.find('\n', start);
        end = end == std::string::npos ? s.size() : end + 1;
        std::string line = s.substr(start, end - start);
        out += line.find(": Disk '") != std::string::npos ? "SUMMARY\n" : line;
        start = end;
    }
    return out;
}

bool is_root()
{
    return geteuid() == 0;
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
    argv.push_back(file);
    run_result r = run_program(argv, limited(30));
    if (r.status != 0) {
        *why = "losetup failed: " + r.err;
        return false;
    }
    dev = r.out.substr(0, r.out.find('\n'));
    if (dev.rfind("/dev/loop", 0) != 0) {
        *why = "losetup said: " + r.out;
        dev.clear();
        return false;
    }
    return true;
}

void loop_device::detach()
{
    if (!dev.empty()) {
        run_program({"losetup", "-d", dev}, limited(30));
        dev.clear();
    }
}
