// SPDX-License-Identifier: MIT
// Measuring helper for bench/run; not part of vorsk.
//
//   probe run [--stat /sys/block/loopN/stat] [--out FILE] -- CMD ARGS...
//     Runs CMD once and prints one line:
//       wall_s cpu_s maxrss_kib cache_growth_kib read_bytes max_1s_bytes exit_status
//     wall_s       monotonic clock from just before the fork to the reaping
//     cpu_s        user + system time of CMD and its reaped descendants (wait4)
//     maxrss_kib   the largest resident set among them (wait4's ru_maxrss)
//     cache_growth Cached + Buffers of /proc/meminfo after minus before
//     read_bytes   sectors read by the device (its stat file) across the run
//     max_1s_bytes most bytes the device read in any window of at most 1 s,
//                  from samples of the stat file taken every 50 ms
//   probe incore DEV
//     Prints how many bytes of DEV's own page cache are resident (mincore).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

double now_s()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// Cached plus Buffers, KiB: a block device's own page cache is counted under Buffers.
long long cache_kib()
{
    FILE* f = fopen("/proc/meminfo", "r");
    if (f == nullptr) {
        return -1;
    }
    char line[256];
    long long sum = 0;
    while (fgets(line, sizeof line, f) != nullptr) {
        long long v;
        if (sscanf(line, "Cached: %lld kB", &v) == 1 || sscanf(line, "Buffers: %lld kB", &v) == 1) {
            sum += v;
        }
    }
    fclose(f);
    return sum;
}

// Sectors read so far by the device whose stat file this is; -1 without one.
long long sectors_read(const char* statfile)
{
    if (statfile == nullptr) {
        return -1;
    }
    FILE* f = fopen(statfile, "r");
    if (f == nullptr) {
        return -1;
    }
    long long ios, merges, sectors;
    int n = fscanf(f, "%lld %lld %lld", &ios, &merges, &sectors);
    fclose(f);
    return n == 3 ? sectors : -1;
}

struct sample {
    double t;
    long long sectors;
};

long long max_window_bytes(const std::vector<sample>& v, double window)
{
    long long best = 0;
    size_t j = 0;
    for (size_t i = 0; i < v.size(); i++) {
        while (j + 1 < v.size() && v[j + 1].t - v[i].t <= window) {
            j++;
        }
        if (j > i && v[j].sectors - v[i].sectors > best) {
            best = v[j].sectors - v[i].sectors;
        }
    }
    return best * 512;
}

int cmd_run(int argc, char** argv)
{
    const char* statfile = nullptr;
    const char* out = "/dev/null";
    int i = 2;
    for (; i < argc; i++) {
        if (strcmp(argv[i], "--stat") == 0 && i + 1 < argc) {
            statfile = argv[++i];
        } else if (strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
            out = argv[++i];
        } else if (strcmp(argv[i], "--") == 0) {
            i++;
            break;
        } else {
            fprintf(stderr, "probe: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    if (i >= argc) {
        fprintf(stderr, "probe: no command\n");
        return 2;
    }
    std::vector<sample> samples;
    samples.reserve(1 << 16);
    long long cache0 = cache_kib();
    double t0 = now_s();
    samples.push_back({t0, sectors_read(statfile)});
    pid_t pid = fork();
    if (pid < 0) {
        perror("probe: fork");
        return 2;
    }
    if (pid == 0) {
        int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        execvp(argv[i], argv + i);
        _exit(127);
    }
    // The pidfd wakes the wait the moment the child ends, so the wall time
    // carries no sampling delay.
    int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
    int status = 0;
    rusage ru{};
    for (;;) {
        if (pidfd >= 0) {
            pollfd p = {pidfd, POLLIN, 0};
            poll(&p, 1, 50);
        } else {
            usleep(50000);
        }
        pid_t r = wait4(pid, &status, WNOHANG, &ru);
        double t = now_s();
        samples.push_back({t, sectors_read(statfile)});
        if (r == pid) {
            break;
        }
        if (r < 0 && errno != EINTR) {
            perror("probe: wait4");
            return 2;
        }
    }
    double wall = samples.back().t - t0;
    long long cache1 = cache_kib();
    double cpu = (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec * 1e-6 + (double)ru.ru_stime.tv_sec +
                 (double)ru.ru_stime.tv_usec * 1e-6;
    long long bytes = statfile != nullptr ? (samples.back().sectors - samples.front().sectors) * 512 : -1;
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    printf("%.6f %.6f %ld %lld %lld %lld %d\n", wall, cpu, ru.ru_maxrss, cache1 - cache0, bytes,
           statfile != nullptr ? max_window_bytes(samples, 1.0) : -1LL, code);
    return 0;
}

int cmd_incore(const char* dev)
{
    int fd = open(dev, O_RDONLY);
    if (fd < 0) {
        perror(dev);
        return 2;
    }
    unsigned long long size = 0;
    if (ioctl(fd, BLKGETSIZE64, &size) != 0) {
        off_t end = lseek(fd, 0, SEEK_END);
        size = end > 0 ? (unsigned long long)end : 0;
    }
    long long resident = 0;
    if (size > 0) {
        void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED) {
            perror("probe: mmap");
            return 2;
        }
        long page = sysconf(_SC_PAGESIZE);
        std::vector<unsigned char> vec((size + page - 1) / page);
        if (mincore(map, size, vec.data()) != 0) {
            perror("probe: mincore");
            return 2;
        }
        for (unsigned char c : vec) {
            resident += (c & 1) ? page : 0;
        }
        munmap(map, size);
    }
    close(fd);
    printf("%lld\n", resident);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && strcmp(argv[1], "run") == 0) {
        return cmd_run(argc, argv);
    }
    if (argc == 3 && strcmp(argv[1], "incore") == 0) {
        return cmd_incore(argv[2]);
    }
    fprintf(stderr, "usage: probe run [--stat FILE] [--out FILE] -- CMD ARGS... | probe incore DEV\n");
    return 2;
}
