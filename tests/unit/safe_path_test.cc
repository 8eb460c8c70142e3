// SPDX-License-Identifier: MIT
// The system layer's side of running as root among others' files: names
// shown with their control characters escaped, paths walked through trusted
// links only, outputs that never wait on a FIFO or replace what is no file,
// temporary names made afresh, and the state folder's trust.
#include "sys/safe_path.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "e2e.h"
#include "skip.h"
#include "sys/device.h"
#include "sys/outfile.h"
#include "sys/replace_file.h"
#include "sys/scan_lock.h"
#include "sys/text.h"
#include "sys/units.h"

namespace {

TEST(ShownName, ControlCharactersAndStrayBytesEscapedOneWay)
{
    struct row {
        const char* what;
        std::string name;
        std::string shown;
    };
    const row rows[] = {
        {"an ordinary name, unchanged", "/dev/disk/by-id/ata-WDC_WD40EFRX-68N32N0_WD-WCC7K1234567",
         "/dev/disk/by-id/ata-WDC_WD40EFRX-68N32N0_WD-WCC7K1234567"},
        {"blanks, quotes and printf directives are no control characters", "a b'c\"d %s%n", "a b'c\"d %s%n"},
        {"UTF-8 letters as they are", "/srv/d\xc3\xa9j\xc3\xa0 \xe2\x82\xac \xf0\x9f\x92\xbe",
         "/srv/d\xc3\xa9j\xc3\xa0 \xe2\x82\xac \xf0\x9f\x92\xbe"},
        // What would retitle the window and clear the screen.
        {"ESC sequences", "x\x1b]0;owned\x07\x1b[2Jy", "x\\x1b]0;owned\\x07\\x1b[2Jy"},
        {"a line feed, a tab, a carriage return", "a\nb\tc\rd", "a\\x0ab\\x09c\\x0dd"},
        {"DEL", "a\x7f", "a\\x7f"},
        {"the C1 control CSI (U+009B) in UTF-8, both its bytes", "a\xc2\x9b" "31m", "a\\xc2\\x9b31m"},
        {"the first and last C1 controls", "\xc2\x80\xc2\x9f", "\\xc2\\x80\\xc2\\x9f"},
        {"U+00A0 is past the C1 controls", "a\xc2\xa0" "b", "a\xc2\xa0" "b"},
        {"bytes that are no UTF-8", "a\xff\xfe" "b", "a\\xff\\xfeb"},
        {"a sequence cut short", "a\xe2\x82", "a\\xe2\\x82"},
        {"an overlong form", "\xc0\xaf", "\\xc0\\xaf"},
        // Unambiguous: the text "\x1b" in a name never reads as an ESC.
        {"a backslash doubled", "a\\x1b\\", "a\\\\x1b\\\\"},
        {"empty", "", ""},
    };
    for (const row& r : rows) {
        EXPECT_EQ(shown_name(r.name), r.shown) << r.what;
    }
}

// A symbolic link at path to target, belonging to uid.
void link_of(const std::string& target, const std::string& path, uid_t uid)
{
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    ASSERT_EQ(lchown(path.c_str(), uid, uid), 0) << path;
}

TEST(ResolvePath, FollowsOnlyTheLinksOfRootOrTheUser)
{
    if (!is_root()) {
        VORSK_SKIP_OR_FAIL("links of another user need root to plant");
    }
    temp_dir d;
    ASSERT_EQ(mkdir((d / "dir").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((d / "shared").c_str(), 0777), 0);
    ASSERT_EQ(chmod((d / "shared").c_str(), 0777), 0);
    write_file(d / "dir/file", "x");
    link_of("../dir", d / "shared/mine", 0);
    link_of(d / "dir", d / "shared/theirs", nobody_uid());
    link_of("file", d / "dir/rel", 0);
    link_of("../shared/theirs/file", d / "dir/through", 0);
    link_of("loop", d / "dir/loop", 0);
    link_of("../dir/missing", d / "shared/dangling", nobody_uid());
    struct row {
        const char* what;
        std::string path;
        bool followLast;
        int err;            // 0: resolved
        std::string dir;    // where it leads: the folder
        std::string name;   // and the name in it
        std::string why;    // for a refused link
    };
    const std::string refused = "' belongs to uid " + std::to_string(nobody_uid()) +
                                ", and only links of root or of the user running vorsk are followed";
    const row rows[] = {
        {"no link", d / "dir/file", true, 0, d / "dir", "file", ""},
        {"a name to be made", d / "dir/new", true, 0, d / "dir", "new", ""},
        {"root's link on the way", d / "shared/mine/file", true, 0, d / "dir", "file", ""},
        {"a relative link last", d / "dir/rel", true, 0, d / "dir", "file", ""},
        {"a link last, left as it is", d / "dir/rel", false, 0, d / "dir", "rel", ""},
        {"another user's link on the way", d / "shared/theirs/file", true, EACCES, "", "",
         "the symbolic link '" + d / "shared/theirs" + refused},
        {"another user's link last", d / "shared/theirs", true, EACCES, "", "",
         "the symbolic link '" + d / "shared/theirs" + refused},
        // Refused, never created through: O_CREAT would make its target.
        {"another user's dangling link", d / "shared/dangling", true, EACCES, "", "",
         "the symbolic link '" + d / "shared/dangling" + refused},
        {"another user's link, left as it is", d / "shared/theirs", false, 0, d / "shared", "theirs", ""},
        {"root's link that leads through another user's", d / "dir/through", true, EACCES, "", "",
         "the symbolic link '" + d / "dir/../shared/theirs" + refused},
        {"a loop", d / "dir/loop", true, ELOOP, "", "", ""},
        {"a file on the way", d / "dir/file/x", true, ENOTDIR, "", "", ""},
        {"a missing folder on the way", d / "none/x", true, ENOENT, "", "", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        path_at at;
        std::string why;
        int err = resolve_path(r.path, r.followLast, &at, &why);
        EXPECT_EQ(err, r.err);
        EXPECT_EQ(why, r.why);
        if (err != 0) {
            continue;
        }
        struct stat got;
        struct stat want;
        ASSERT_EQ(fstat(at.dirfd, &got), 0);
        ASSERT_EQ(stat(r.dir.c_str(), &want), 0);
        EXPECT_EQ(got.st_ino, want.st_ino);
        EXPECT_EQ(at.name, r.name);
    }
    EXPECT_FALSE(file_exists(d / "dir/missing"));
}

// Whatever way into the system a call takes, what failed comes back as the
// errno of the call that failed: 0 or the errno, a descriptor or -errno,
// never -1 or false with errno left to be read later.
TEST(SystemErrors, EveryEntryGivesBackTheErrnoOfTheCallThatFailed)
{
    if (!is_root()) {
        VORSK_SKIP_OR_FAIL("a link of another user needs root to plant");
    }
    temp_dir d;
    write_file(d / "file", "x");
    ASSERT_EQ(mkdir((d / "shared").c_str(), 0777), 0);
    link_of(d.path, d / "shared/theirs", nobody_uid());
    auto closed = [](int fd) {
        if (fd >= 0) {
            close(fd);
            return 0;
        }
        return -fd;
    };
    struct entry {
        const char* name;
        bool trustedLinksOnly;  // refuses another user's link (EACCES)
        std::function<int(const std::string&)> call;
    };
    std::string why;
    const entry entries[] = {
        {"open_disk", false, [&](const std::string& p) { return closed(open_disk(p.c_str())); }},
        {"read_whole_file", false, [&](const std::string& p) { std::string t; return read_whole_file(p, 100, &t, &why); }},
        {"scan_lock_take", false, [&](const std::string& p) { int h; return closed(scan_lock_take(p, &h)); }},
        {"resolve_path", true, [&](const std::string& p) { path_at at; return resolve_path(p, true, &at, &why); }},
        {"open_output", true, [&](const std::string& p) { return closed(open_output(p, O_WRONLY | O_APPEND, &why)); }},
        {"open_dir", true, [&](const std::string& p) { return closed(open_dir(dir_name(p), &why)); }},
        {"create_fresh", true, [&](const std::string& p) { return closed(create_fresh(p + ".new", &why)); }},
        {"replace_file", true, [&](const std::string& p) { return replace_file(p + ".new", "x\n"); }},
        {"dir_writable", true, [&](const std::string& p) { return dir_writable(dir_name(p)); }},
        {"out_open", true, [&](const std::string& p) {
             out_file o;
             int e = out_open(&o, p, "a");
             out_close(&o);
             return e;
         }},
    };
    struct place {
        const char* what;
        std::string path;
        int err;  // for a call that follows every link, 0 where it succeeds
    };
    const place places[] = {
        {"a missing folder on the way", d / "none/file", ENOENT},
        {"a file on the way", d / "file/file", ENOTDIR},
        {"another user's link on the way", d / "shared/theirs/file", 0},
    };
    for (const place& p : places) {
        for (const entry& e : entries) {
            int want = p.err == 0 && e.trustedLinksOnly ? EACCES : p.err;
            EXPECT_EQ(e.call(p.path), want) << e.name << ", " << p.what;
        }
    }
}

TEST(OpenOutput, NeverWaitsForAFifosReader)
{
    temp_dir d;
    ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
    std::string why;
    EXPECT_EQ(open_output(d / "fifo", O_WRONLY | O_APPEND, &why), -ENXIO);
    // With a reader it opens, and stays not blocking: the writer waits for
    // the reader in poll(), where a stop can end the wait.
    int reader = open((d / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    int fd = open_output(d / "fifo", O_WRONLY | O_APPEND, &why);
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    close(fd);
    close(reader);
}

// A disk put at the log's name after the run looked at it (by root, or
// behind root's link) is not written into either: its data would be lost.
TEST(OutOpen, NeverOpensADiskToWriteInto)
{
    std::string why;
    if (!loop_available(&why)) {
        VORSK_SKIP_OR_FAIL(why);
    }
    temp_dir d;
    const std::string data(kMiB, 'd');
    write_file(d / "image", data);
    loop_device loop;
    ASSERT_TRUE(loop.attach(d / "image", false, &why)) << why;
    ASSERT_EQ(symlink(loop.dev.c_str(), (d / "link").c_str()), 0);
    for (const std::string& place : {loop.dev, d / "link"}) {
        for (const char* mode : {"w", "a"}) {
            out_file o;
            EXPECT_EQ(out_open(&o, place, mode), ENOTSUP) << place << " " << mode;
            EXPECT_EQ(o.f, nullptr);
            out_close(&o);
        }
    }
    EXPECT_TRUE(read_file(loop.dev) == data);
}

// What stands at an output's name that is no file is never replaced, and a
// temporary name is made without following what stands there.
TEST(ReplaceFile, NothingButAFileOrALinkIsReplaced)
{
    temp_dir d;
    ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(replace_file(d / "fifo", "x\n"), EEXIST);
    struct stat st;
    ASSERT_EQ(lstat((d / "fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(dir_entries(d.path), std::vector<std::string>{"fifo"}) << "no temporary file is left";

    // A link at the name is replaced itself; what it names is untouched.
    write_file(d / "target", "keep\n");
    ASSERT_EQ(symlink("target", (d / "out").c_str()), 0);
    EXPECT_EQ(replace_file(d / "out", "new\n"), 0);
    EXPECT_EQ(read_file(d / "target"), "keep\n");
    ASSERT_EQ(lstat((d / "out").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    // A file made afresh: a link left at the name is removed, not written through.
    ASSERT_EQ(symlink("target", (d / "r.xml.tmp").c_str()), 0);
    std::string why;
    int fd = create_fresh(d / "r.xml.tmp", &why);
    ASSERT_GE(fd, 0) << strerror(-fd);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    close(fd);
    EXPECT_EQ(read_file(d / "target"), "keep\n");
    ASSERT_EQ(lstat((d / "r.xml.tmp").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
}

TEST(KeepPrevious, OnlyARegularFileIsRotated)
{
    temp_dir d;
    write_file(d / "log", "previous\n");
    keep_previous(d / "log");
    EXPECT_EQ(read_file(d / "log.old"), "previous\n");
    EXPECT_FALSE(file_exists(d / "log"));
    // A FIFO stays where it is.
    ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
    keep_previous(d / "fifo");
    EXPECT_FALSE(file_exists(d / "fifo.old"));
    // And a FIFO at the .old name is not replaced by the rotation.
    write_file(d / "two", "x\n");
    ASSERT_EQ(mkfifo((d / "two.old").c_str(), 0600), 0);
    keep_previous(d / "two");
    EXPECT_EQ(read_file(d / "two"), "x\n");
}

TEST(LooseFolder, OnlyAFolderNoOneElseCanWriteIsTrusted)
{
    if (!is_root()) {
        VORSK_SKIP_OR_FAIL("a folder of another user needs root to make");
    }
    temp_dir d;
    struct row {
        const char* what;
        mode_t mode;
        uid_t owner;
        std::string why;
    };
    const std::string dir = d / "state";
    const row rows[] = {
        {"root's, 0700", 0700, 0, ""},
        {"root's, 0755: others may read it", 0755, 0, ""},
        {"group can write", 0770,
         0, "others can write to it (mode 0770) and plant a state there; make it yours alone: chmod go-w '" + dir + "'"},
        {"anyone can write, sticky", 01777,
         0, "others can write to it (mode 1777) and plant a state there; make it yours alone: chmod go-w '" + dir + "'"},
        {"another user's", 0700, nobody_uid(),
         "it belongs to uid " + std::to_string(nobody_uid()) + ", who could plant a state there; make it yours: chown 0 '" +
             dir + "'"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        rmdir(dir.c_str());
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(chmod(dir.c_str(), r.mode), 0);
        ASSERT_EQ(chown(dir.c_str(), r.owner, r.owner), 0);
        EXPECT_EQ(loose_folder(dir), r.why);
    }
}

} // namespace
