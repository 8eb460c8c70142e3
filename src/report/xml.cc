// SPDX-License-Identifier: MIT
#include "report/xml.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "sys/errline.h"
#include "sys/replace_file.h"
#include "sys/text.h"

std::string xml_encode_string(const char* tag, const char* s)
{
    return xml_encode_string(tag, std::string(s));
}

std::string xml_escape_text(const std::string& s)
{
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Tab, line feed and carriage return are the control characters XML takes;
// a name holding one reads back unchanged.
namespace {

bool xml_unwelcome(uint32_t cp)
{
    bool blank = cp == '\t' || cp == '\n' || cp == '\r';
    return (cp < 0x20 && !blank) || (cp >= 0x7f && cp <= 0x9f) || cp == 0xfffe || cp == 0xffff;
}

} // namespace

std::string xml_safe_text(const std::string& s)
{
    std::string clean;
    clean.reserve(s.size());
    each_character(s, [&](size_t at, size_t n, uint32_t cp) {
        if (n == 0 || xml_unwelcome(cp)) {
            clean += "\xef\xbf\xbd";  // U+FFFD: one for each stray byte or unwelcome character
        } else {
            clean.append(s, at, n);
        }
    });
    return xml_escape_text(clean);
}

std::string xml_encode_string(const char* tag, const std::string& s)
{
    // Joined, not formatted: a name of any length goes in whole. A byte no
    // parser would take (a control character, no UTF-8) shows as U+FFFD.
    return std::string("<") + tag + ">" + xml_safe_text(s) + "</" + tag + ">";
}

std::string xml_encode_int(const char* tag, int value)
{
    return format_text("<%s>%d</%s>", tag, value, tag);
}

std::string xml_encode_int64(const char* tag, int64_t value)
{
    return format_text("<%s>%lld</%s>", tag, (long long)value, tag);
}

std::string xml_encode_uint64(const char* tag, uint64_t value)
{
    return format_text("<%s>%llu</%s>", tag, (unsigned long long)value, tag);
}

std::string xml_encode_double(const char* tag, double value)
{
    return format_text("<%s>%g</%s>", tag, value, tag);
}

namespace {

void let_go(xml_results* x)
{
    if (x->holdFd >= 0) {
        close(x->holdFd);
        x->holdFd = -1;
    }
}

} // namespace

int xml_results_open(xml_results* x, output_port& files, const char* filename)
{
    if (x->fxml != nullptr) {
        // A repeated --xml: the earlier file keeps just its opening line.
        fclose(x->fxml);
        x->fxml = nullptr;
        let_go(x);
    }
    x->files = &files;
    x->xmlFilename = filename;
    x->xmlFilenameTmp = x->xmlFilename + ".tmp";
    // Made afresh, never opened through what stands at the name: in a shared
    // folder another user could have put a link there to a file of root's.
    std::string why;
    int fd = files.create(x->xmlFilenameTmp, &why);
    if (fd < 0) {
        return -fd;
    }
    x->fxml = fdopen(fd, "we");
    if (x->fxml == nullptr) {
        int e = errno;
        close(fd);
        return e;
    }
    x->holdFd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    setbuf(x->fxml, nullptr);
    fputs("<scrub>\n", x->fxml);
    return 0;
}

void xml_results_abandon(xml_results* x)
{
    if (x->fxml == nullptr) {
        return;
    }
    fclose(x->fxml);
    x->fxml = nullptr;
    x->files->remove(x->xmlFilenameTmp);
    let_go(x);
}

bool xml_results_finish(xml_results* x, FILE* flog)
{
    if (x->fxml == nullptr) {
        return true;
    }
    fputs("</scrub>\n", x->fxml);
    int err = close_synced(x->fxml);
    x->fxml = nullptr;
    if (err != 0) {
        // A document that did not reach the disk whole must not replace the
        // previous run's good one; it stays under its temporary name.
        fprintf(flog, "Cannot write xml file '%s', %s\n", shown_name(x->xmlFilenameTmp).c_str(),
                setup_errno_text(err).c_str());
        let_go(x);
        return false;
    }
    err = x->files->rename(x->xmlFilenameTmp, x->xmlFilename);
    let_go(x);
    if (err != 0) {
        fprintf(flog, "Cannot rename xml file '%s' to '%s', %s\n", shown_name(x->xmlFilenameTmp).c_str(),
                shown_name(x->xmlFilename).c_str(), setup_errno_text(err).c_str());
        return false;
    }
    return true;
}
