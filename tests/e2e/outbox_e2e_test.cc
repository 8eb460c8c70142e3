// SPDX-License-Identifier: MIT
// The state of a failing disk's scan through the built program: the lines it
// owes the summary file are held by the state's saves on their own cadence,
// so a disk with thousands of unreadable areas does not have its whole
// state, map included, rewritten once for each of them.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "e2e.h"
#include "faulty.h"
#include "report/state.h"
#include "sys/units.h"

namespace {

// The bytes written by ARGS's run and its children (wchar, which the kernel
// adds to the parent's count once it has reaped them), and the run's time.
struct written {
    long long bytes = -1;
    double seconds = 0;
    int status = -1;
};

int count_of(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

written run_counting_writes(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"sh", "-c", "\"$@\" >/dev/null 2>&1; s=$?; grep '^wchar' /proc/$$/io; exit $s",
                                  "sh"};
    for (const std::string& a : vorsk_command(args)) {
        argv.push_back(a);
    }
    run_result r = run_program(argv, limited(300));
    written w;
    w.status = r.status;
    w.seconds = r.seconds;
    if (r.out.starts_with("wchar: ")) {
        w.bytes = std::stoll(r.out.substr(7));
    }
    return w;
}

TEST(OutboxE2E, AFailingDisksStateIsSavedOnItsCadenceNotAtEveryBadArea)
{
    const int kAreas = 2000;
    faulty_disk disk;
    // The second 256 KiB request of every 1 MiB step fails: an unreadable
    // area, and a line owed to the summary file, at every step.
    VORSK_START_FAULTY(disk, kAreas * kMiB, {"eio@256K+1/1M"});
    std::string state = disk.dir / "state";
    ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
    std::string summary = disk.dir / "sum.txt";
    std::vector<std::string> base{"--readsize-MiB", "1", "--summary", summary, disk.file()};

    written without = run_counting_writes(base);
    ASSERT_EQ(without.status, 0);
    std::string once = read_file(summary);
    ASSERT_EQ(remove(summary.c_str()), 0);
    std::vector<std::string> kept{"--state-dir", state};
    kept.insert(kept.end(), base.begin(), base.end());
    written with = run_counting_writes(kept);
    ASSERT_EQ(with.status, 0);
    ASSERT_GE(without.bytes, 0);
    ASSERT_GE(with.bytes, 0);

    // Every fault line once, as without a state.
    std::string lines = read_file(summary);
    EXPECT_EQ(count_of(lines, "Unreadable area at"), kAreas);
    EXPECT_EQ(count_of(lines, "Unreadable area at"), count_of(once, "Unreadable area at"));

    // The state is saved at the start, twice every kStateInterval seconds
    // (owing lines, then with them gone out) and at the end, each save at
    // most the size of the last: the bound follows the run's own time, so a
    // slow machine or an emulator only loosens it. At every bad area, the
    // state was rewritten 2000 times: about 200 times this on this machine.
    struct stat st {};
    ASSERT_EQ(stat((state + "/" + state_name(disk.file())).c_str(), &st), 0);
    long long last = st.st_size;
    double saves = 2 * (with.seconds / kStateInterval) + 4;
    long long stateBytes = with.bytes - without.bytes;
    EXPECT_LE(stateBytes, (long long)(saves * (double)last) + 64 * 1024)
        << "state " << last << " bytes, run " << with.seconds << " s, " << stateBytes << " bytes written for it";
}

} // namespace
