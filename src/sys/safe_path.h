// SPDX-License-Identifier: MIT
// Where the outputs go, for a program that runs as root and is pointed at
// folders others can write: no symbolic link planted by another user decides
// where root writes, no device, FIFO, socket or directory is ever renamed or
// replaced, and every temporary name is made afresh, following nothing.
#pragma once

#include <string>
#include <sys/types.h>

// A directory held open and a name in it: where a path leads once the links
// on its way have been followed.
struct path_at {
    int dirfd = -1;
    std::string name;  // "." when the path names the directory it starts from
    path_at() = default;
    ~path_at();
    path_at(const path_at&) = delete;
    path_at& operator=(const path_at&) = delete;
};

// Follows path as the kernel would, but through symbolic links of the user
// running vorsk or of root only: another user's link could send root's writes
// anywhere (the kernel's own guard, fs.protected_symlinks, covers sticky
// folders only, and only where it is switched on). With followLast false a
// link at the last name is left as it is: a rename replaces the link itself.
// 0 or the errno (sys/errline.h); for another user's link EACCES, and *why
// tells which link.
int resolve_path(const std::string& path, bool followLast, path_at* out, std::string* why);

// Opens path for writing (flags: O_WRONLY with O_CREAT, O_TRUNC or O_APPEND)
// through trusted links only, close-on-exec, never waiting for a reader of a
// FIFO (that fails with -ENXIO). The descriptor stays O_NONBLOCK: a write to
// a FIFO or terminal that cannot take more fails with EAGAIN rather than
// wait. The descriptor or -errno, *why as for resolve_path.
int open_output(const std::string& path, int flags, std::string* why);

// A directory opened through trusted links, to make, rename and flush names
// in; the descriptor or -errno, *why as for resolve_path.
int open_dir(const std::string& dir, std::string* why);

// Makes a new file PREFIX + six random characters in dirfd, 0666 less the
// umask, without following anything; its name in *name. The descriptor or -errno.
int create_temporary(int dirfd, const std::string& prefix, std::string* name);

// Makes path afresh for writing: what an earlier run left there (a file, a
// link) is removed, never written through. The new file is held (flock) for
// as long as a descriptor of it stays open, and one that another process
// still holds is left alone: -EBUSY. The descriptor or -errno.
int create_fresh(const std::string& path, std::string* why);

// Renames from to to, both in dirfd, and flushes the rename to the disk. A
// device, FIFO or socket at to is never replaced (EEXIST). 0 or the errno.
int rename_in(int dirfd, const std::string& from, const std::string& to);

// What no output replaces, in words ("a FIFO"); null for a regular file or a
// symbolic link, which a rename may replace.
const char* unreplaceable_kind(mode_t mode);

// Keeps the regular file at path as path.old, where nothing but a regular
// file or a link stands in the way; anything else (a device, a FIFO, a
// missing file) is left alone.
void keep_previous(const std::string& path);

// The directory a path names a file in: "." for a bare name.
std::string dir_name(const std::string& path);

// The name of the last part of a path ("b" of "a/b").
std::string base_name(const std::string& path);

// Why an output must not be written at path, or "" where nothing stands in
// its way: another user's link on the way to it; for an output written by
// replacing the file (REPLACED), a device, FIFO, socket or directory at its
// name; for one written into, a block device where the links lead. Any other
// trouble (a missing folder) is left for the write to tell.
std::string place_refusal(const std::string& path, bool replaced);

// Why the folder dir cannot be trusted with what steers a scan, or "": it
// belongs to another user than root or the one running vorsk, or group or
// others can write to it; the text ends in the command that mends it.
std::string loose_folder(const std::string& dir);
