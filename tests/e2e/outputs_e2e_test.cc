// SPDX-License-Identifier: MIT
// The log, summary and XML files through the built program, where they could
// do harm: a disk named as the log or summary file, a FIFO whose reader
// stops taking lines while a stop is asked for, a journal fed the log twice,
// and the XML document let go before it is in place.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "child.h"
#include "e2e.h"
#include "skip.h"
#include "sys/units.h"

namespace {

// A disk named where the log or the summary goes, directly or through root's
// own link: refused before anything is written, naming it, where the run
// would have put its lines over the disk's data from byte 0 on.
TEST(Outputs, NeverWrittenIntoADisk)
{
    std::string why;
    if (!loop_available(&why)) {
        VORSK_SKIP_OR_FAIL(why);
    }
    temp_dir d;
    std::string data;
    while (data.size() < 4 * mib) {
        data += "the disk's own data, not a log\n";
    }
    data.resize(4 * mib);
    write_file(d / "image", data);
    loop_device loop;
    ASSERT_TRUE(loop.attach(d / "image", false, &why)) << why;
    ASSERT_EQ(symlink(loop.dev.c_str(), (d / "link").c_str()), 0);
    make_sparse(d / "disk", 4 * mib);

    const std::string links[] = {loop.dev, d / "link"};
    struct row {
        const char* option;
        const char* what;
    } const rows[] = {{"-o", "log file"}, {"-a", "log file"}, {"--summary", "summary file"}};
    for (const std::string& place : links) {
        for (const row& c : rows) {
            SCOPED_TRACE(std::string(c.option) + " " + place);
            run_result r = run_vorsk({c.option, place, d / "disk"}, limited(60));
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, std::string("Cannot write ") + c.what + " '" + place +
                                 "': it is a block device, not a regular file\n");
            EXPECT_EQ(r.out, "") << "refused before any disk was opened";
            EXPECT_TRUE(read_file(loop.dev) == data) << "the disk was written into";
        }
    }
    EXPECT_TRUE(read_file(d / "image") == data);
}

} // namespace
