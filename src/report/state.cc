// SPDX-License-Identifier: MIT
#include "report/state.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <vector>

#include "report/mapfile.h"
#include "report/status.h"
#include "sys/errline.h"
#include "sys/replace_file.h"
#include "sys/text.h"
#include "sys/units.h"

namespace {

// A disk's name as the path it is: "./d1" and "d1", or "/dev//sda" and
// "/dev/sda", name one file, while "/d1" and "d1", or "a/b" and "a-b" (which
// give one state name), need not.
std::string plain_path(const std::string& name)
{
    // A leading slash is kept as the start of the result, so "/d1" and "d1" stay different names.
    std::string out = !name.empty() && name[0] == '/' ? "/" : "";
    // Splits at each slash. Capping end at the size makes the last piece end the loop, since at
    // then becomes size + 1. An empty name gives one empty piece and an empty result.
    for (size_t at = 0; at <= name.size();) {
        size_t end = std::min(name.find('/', at), name.size());
        std::string part = name.substr(at, end - at);
        if (!part.empty() && part != ".") {
            // No slash is added after nothing or after the root's own, so "/dev//sda" grows as
            // "/", "/dev", "/dev/sda". A ".." is kept as a part, because links are not looked at
            // here.
            out += (out.empty() || out == "/" ? "" : "/") + part;
        }
        at = end + 1;
    }
    return out;
}

} // namespace

std::string state_name(const std::string& diskname)
{
    // The name alone does not prove whose state a file holds, so state_fits compares the disk name
    // saved inside it.
    return output_name(diskname, ".state");
}

std::string scan_lock_name(const disk_identity& id)
{
    char buf[96];
    // Both file forms below must keep the same format, or a loop device and its file would no
    // longer share a lock. A backing inode of 0 falls through to the device's own number.
    if (id.kind == disk_kind::block && id.backingInode != 0) {
        // A loop device reads its file: the file's lock.
        snprintf(buf, sizeof buf, "file-%u-%u-%llu.lock", id.backingMajor, id.backingMinor,
                 (unsigned long long)id.backingInode);
    } else if (id.kind == disk_kind::block) {
        snprintf(buf, sizeof buf, "block-%u-%u.lock", id.major, id.minor);
    } else {
        snprintf(buf, sizeof buf, "file-%u-%u-%llu.lock", id.major, id.minor, (unsigned long long)id.inode);
    }
    return buf;
}

bool state_fits(const scan_record& saved, const scan_config& cfg, std::string* why)
{
    char buf[256];
    // Compares the paths and not the state names, which would let the state of "a/b" pass for that
    // of "a-b".
    if (plain_path(saved.diskname) != plain_path(cfg.diskname)) {
        *why = "it is the state of another disk ('" + shown_name(saved.diskname) + "')";
        return false;
    }
    if (saved.areaBegin != cfg.areaBegin || saved.areaEnd != cfg.areaEnd) {
        snprintf(buf, sizeof buf, "another area (%llu to %llu, was %llu to %llu)", (unsigned long long)cfg.areaBegin,
                 (unsigned long long)cfg.areaEnd, (unsigned long long)saved.areaBegin,
                 (unsigned long long)saved.areaEnd);
        *why = buf;
        return false;
    }
    // The comparison is exact, in bytes; only the message is in MiB.
    if (saved.stepBytes != cfg.stepBytes) {
        snprintf(buf, sizeof buf, "another step size (%llu MiB, was %llu MiB)",
                 (unsigned long long)(cfg.stepBytes / kMiB), (unsigned long long)(saved.stepBytes / kMiB));
        *why = buf;
        return false;
    }
    return true;
}

int read_state_file(const std::string& path, std::string* text, std::string* why)
{
    int e = read_whole_file(path, kStateMaxBytes, text, why);
    // A reason already given by the read is kept; only a blank one is filled in from the error
    // number.
    if (e != 0 && why->empty()) {
        *why = e == EFBIG ? "too long to be a state file" : errno_text(e);
    }
    return e;
}

state_stamp state_stamp_of(const std::string& dir, const std::string& diskname)
{
    struct stat st;
    // lstat looks at the name itself, so a symbolic link is stamped as the link and not as its
    // target. Any failure, not just a missing file, gives the zero stamp.
    if (lstat((dir + "/" + state_name(diskname)).c_str(), &st) != 0) {
        return {};
    }
    // Seconds are widened to 64 bits before the multiplication: 2 s and 5 ns give 2000000005. The
    // time is kept beside the inode because a file system may give a freed inode number to a later
    // file.
    return {(uint64_t)st.st_ino, (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec};
}

state_load_end state_load(output_port& files, const std::string& dir, const scan_config& cfg, FILE* flog,
                          scan_record* out, bool scanAnew)
{
    std::string path = dir + "/" + state_name(cfg.diskname);
    std::string text;
    std::string why;
    int e = read_state_file(path, &text, &why);
    // Only a missing file is passed over silently. Any other read error goes on to be set aside,
    // with the reason left in why.
    if (e == ENOENT) {
        return state_load_end::none;
    }
    // The tests stop at the first that fails, so why holds that one's reason, and state_fits sees
    // only a record that parsed.
    if (e == 0 && state_parse(text, out, &why) && state_fits(*out, cfg, &why)) {
        // A scan that ended is not set aside: its file stays in place and *out still carries its
        // record, so the caller must go by the result and not by *out.
        return scan_over(*out) ? state_load_end::none : state_load_end::resumed;
    }
    state_set_aside(files, dir, cfg.diskname, why, flog, scanAnew);
    *out = scan_record{};
    return state_load_end::bad;
}

bool state_on_its_disk(output_port& files, const std::string& dir, scan_record* rec, const disk_identity& now,
                       FILE* flog)
{
    std::string why;
    if (identity_matches(rec->identity, now, &why)) {
        return true;
    }
    // This must come before the record is cleared, since the file to set aside is found by
    // rec->diskname.
    state_set_aside(files, dir, rec->diskname, why, flog);
    *rec = scan_record{};
    return false;
}

void state_set_aside(output_port& files, const std::string& dir, const std::string& diskname, const std::string& why,
                     FILE* flog, bool scanAnew)
{
    std::string path = dir + "/" + state_name(diskname);
    std::string bad = path + ".bad";
    const char* then = scanAnew ? ", scanning anew" : "";
    // A failed rename is only told in the log; nothing is returned, so both callers go on to drop
    // the record either way.
    int e = files.rename(path, bad);
    if (e == 0) {
        fprintf(flog, "State file '%s' not used, %s; kept as '%s'%s\n", shown_name(path).c_str(), why.c_str(),
                shown_name(bad).c_str(), then);
    } else {
        fprintf(flog, "State file '%s' not used, %s; cannot keep it as '%s', %s%s\n", shown_name(path).c_str(),
                why.c_str(), shown_name(bad).c_str(), errno_text(e).c_str(), scanAnew ? "; scanning anew" : "");
    }
}

bool state_write(output_port& files, const std::string& dir, const scan_record& s, FILE* flog)
{
    std::string path = dir + "/" + state_name(s.diskname);
    // The record is written straight into the new file, so its text need not be held in memory as
    // well.
    int e = files.replace(path, [&](FILE* f) { return state_text_to(f, s); });
    if (e == 0) {
        return true;
    }
    fprintf(flog, "Cannot write state file '%s', %s\n", shown_name(path).c_str(), errno_text(e).c_str());
    return false;
}

bool state_peek(const std::string& dir, const std::string& diskname, scan_record* out)
{
    std::string text;
    std::string why;
    // Neither state_fits nor scan_over is asked, so the record may be of a finished scan or of
    // another disk whose name gives the same file name. On false *out may be partly filled.
    return read_state_file(dir + "/" + state_name(diskname), &text, &why) == 0 && state_parse(text, out, &why);
}

namespace {

// Whether a state saved as SAVED was made on the disk of identity NOW: by a
// name that stays with the disk (a block device's sysfs name and place), or
// a file's inode. A block device known by its number only is not told apart
// from another that took that number.
bool same_disk(const disk_identity& saved, const disk_identity& now)
{
    std::string why;
    // Stricter than state_on_its_disk, which relies on identity_matches alone: here the disk names
    // differ too, so a bare device number is not enough to join them.
    if (saved.kind == disk_kind::block && saved.serial.empty()) {
        return false;
    }
    return identity_matches(saved, now, &why);
}

} // namespace

bool state_under_other_name(const std::string& dir, const std::string& diskname, const disk_identity& now,
                            scan_record* out)
{
    std::vector<std::string> names;
    // A folder that cannot be listed counts as one without a matching state.
    if (folder_names(dir, &names) != 0) {
        return false;
    }
    // Guards the first comparison below, when *out holds nothing of this search yet. Of two saved
    // at the same time, the one listed first stays.
    bool found = false;
    std::string own = state_name(diskname);
    for (const std::string& name : names) {
        // A new record for each file, so that nothing of a file that failed halfway gets into the
        // next.
        scan_record rec;
        std::string why;
        std::string text;
        // The name tests come first and spare reading files that cannot count. A file whose name
        // is not the one its own disk name gives is passed over: a copy called "old.state" of the
        // state of /dev/sda, which belongs in "dev-sda.state", is not taken.
        if (!is_state_file(name.c_str()) || own == name || read_state_file(dir + "/" + name, &text, &why) != 0 ||
            !state_parse(text, &rec, &why) || state_name(rec.diskname) != name || scan_over(rec) ||
            !same_disk(rec.identity, now)) {
            continue;
        }
        // Of several, the one saved last.
        if (!found || rec.written > out->written) {
            *out = std::move(rec);
            found = true;
        }
    }
    return found;
}
