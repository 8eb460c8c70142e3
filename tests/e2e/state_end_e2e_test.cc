// SPDX-License-Identifier: MIT
// A state folder too small for the state of a scan that ended, through the
// built program on a real tmpfs: the next run does not take the scan up and
// report its end a second time, and the lost saves are said once.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "e2e.h"
#include "faulty.h"
#include "report/state.h"
#include "skip.h"
#include "sys/units.h"

namespace {

constexpr int kRunLimitSec = 120;

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

// A tmpfs of SIZE mounted at WHERE for one test, unmounted on destruction.
struct small_tmpfs {
    std::string dir;
    bool mount(const std::string& where, const std::string& size, std::string* why)
    {
        mkdir(where.c_str(), 0700);
        run_result r = run_program({"mount", "-t", "tmpfs", "-o", "size=" + size + ",mode=0700", "tmpfs", where},
                                   limited(30));
        if (r.status != 0) {
            *why = "mount tmpfs: " + r.err;
            return false;
        }
        dir = where;
        return true;
    }
    // Fills what is left of it: dd stops at the first write that fails.
    void fill() const { run_program({"dd", "if=/dev/zero", "of=" + dir + "/filler", "bs=4096"}, limited(30)); }
    ~small_tmpfs()
    {
        if (!dir.empty()) {
            run_program({"umount", "-l", dir}, limited(30));
        }
    }
};

// The reports the stand-in `mail` took (recording_mail).
size_t mails(const temp_dir& d)
{
    return recorded_subjects(d).size();
}

// Whether the built program can run here with a tmpfs: why not, else "".
std::string unavailable()
{
    return is_root() ? "" : "mounting a tmpfs needs root";
}

// The state of a 100 MiB scan with two unreadable areas grows to over 100 KiB with its picture; its
// first save is under 1 KiB. On a 64 KiB tmpfs the first save is kept and
// the last ones fail; on one filled once the scan is under way, not even the
// end alone can be written, and the first save is removed. Either way the
// run loses its state (exit status 3), says so once, and the next run, asked
// only to take scans up, finds none: the scan is reported once, in one
// summary line and one mail.
TEST(StateEndE2E, AScanWhoseLastSaveFailsIsNotTakenUpAgain)
{
    if (std::string why = unavailable(); !why.empty()) {
        VORSK_SKIP_OR_FAIL(why);
    }
    struct row {
        const char* what;
        bool fillDuringScan;
        bool removed;  // even the end alone did not fit: the earlier save is removed
    };
    const row rows[] = {
        {"the end fits without the picture", false, false},
        {"nothing fits after the first save", true, true},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        faulty_disk disk;
        VORSK_START_FAULTY(disk, 100 * kMiB, {"eio@8M+4K", "eio@60M+4K"});
        const temp_dir& d = disk.dir;
        small_tmpfs states;
        std::string why;
        ASSERT_TRUE(states.mount(d / "states", "64k", &why)) << why;
        const std::string state = d / ("states/" + state_name(disk.file()));
        std::vector<std::string> args{"--state-dir", d / "states", "-a", d / "log", "--summary", d / "sum",
                                      "--email-always", "--email-to", "root"};
        std::vector<std::string> first = args;
        if (c.fillDuringScan) {
            // Paced, so that the tmpfs is filled while the scan goes on.
            first.insert(first.end(), {"--scrub-time", "3"});
        }
        first.push_back(disk.file());
        std::string path = path_with(recording_mail(d));
        background_run run;
        ASSERT_TRUE(run.start(with_path(path, vorsk_command(first)), d / "out"));
        if (c.fillDuringScan) {
            // Held while the tmpfs is filled, so that however busy the machine, no save comes in between.
            ASSERT_TRUE(eventually(kRunLimitSec, [&] { return file_exists(state); }));
            kill(-run.pid, SIGSTOP);
            states.fill();
            kill(-run.pid, SIGCONT);
        }
        EXPECT_EQ(run.wait(kRunLimitSec), 3);
        std::string err = read_file(d / "out");
        EXPECT_EQ(count_of(err, "Cannot write state file '" + state + "', errno: 28 (No space left on device)\n"), 1u)
            << err;
        // Whatever state is left says the scan ended.
        std::string text = file_exists(state) ? read_file(state) : "";
        EXPECT_TRUE(text.empty() || state_value(text, "phase") == "finished") << text;
        if (c.removed) {
            // The save that delivers the report finds the room the removal made, for the end alone.
            EXPECT_NE(err.find("Removed state file '" + state + "': the end of its scan could not be saved in it\n"),
                      std::string::npos)
                << err;
        } else {
            EXPECT_EQ(err.find("Removed state file"), std::string::npos) << err;
            EXPECT_EQ(state_value(text, "plot-bins"), "0") << "the picture is what did not fit";
        }

        std::string sum = read_file(d / "sum");
        EXPECT_EQ(count_of(sum, "\nAt "), 2u) << sum;  // a fault line for each unreadable area

        args.insert(args.end(), {"--resume-only", disk.file()});
        run_result again = run_program(with_path(path, vorsk_command(args)), limited(kRunLimitSec));
        std::string log = read_file(d / "log");
        EXPECT_EQ(log.find("Resuming scan"), std::string::npos) << log;
        EXPECT_EQ(read_file(d / "sum").substr(0, sum.size()), sum);
        EXPECT_EQ(count_of(read_file(d / "sum"), ": Disk '" + disk.file() + "' size "), 1u) << read_file(d / "sum");
        EXPECT_EQ(count_of(read_file(d / "sum"), "\nAt "), 2u) << read_file(d / "sum");
        EXPECT_EQ(mails(d), 1u);
    }
}

// A folder too full for any save that holds the end of an earlier scan:
// that state is kept, since no run takes an ended scan up, and the next
// scan of the disk starts anew as it would have.
TEST(StateEndE2E, TheEndOfAnEarlierScanIsKept)
{
    if (std::string why = unavailable(); !why.empty()) {
        VORSK_SKIP_OR_FAIL(why);
    }
    temp_dir d;
    small_tmpfs states;
    std::string why;
    ASSERT_TRUE(states.mount(d / "states", "64k", &why)) << why;
    make_sparse(d / "disk", 100 * kMiB);
    const std::string state = d / ("states/" + state_name(d / "disk"));
    std::vector<std::string> args{"--state-dir", d / "states", "-a", d / "log", d / "disk"};
    ASSERT_EQ(run_program(vorsk_command(args), limited(kRunLimitSec)).status, 3);
    const std::string earlier = read_file(state);
    ASSERT_EQ(state_value(earlier, "phase"), "finished") << earlier;

    states.fill();
    run_result r = run_program(vorsk_command(args), limited(kRunLimitSec));
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(count_of(read_file(d / "log"), "Resuming scan"), 0u);
    EXPECT_EQ(r.err.find("Removed state file"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(state), earlier);
}

} // namespace
