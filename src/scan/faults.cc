#include "scan/faults.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "run/settings.h"

namespace {

// A recorded message reaches the log, the summary file and the error log that
// the e-mail carries, in that order.
__attribute__((format(printf, 4, 5))) void record(scan_state& s, FILE* flog, FILE* fsummary, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(s.tmp, sizeof s.tmp, fmt, ap);
    va_end(ap);
    fputs(s.tmp, flog);
    if (fsummary != nullptr) {
        fputs(s.tmp, fsummary);
    }
    s.slog += s.tmp;
}

long long remaining(const scan_state& s)
{
    return (long long)(s.size - s.countBytes);
}

// A read past the extremely-slow limit counts as slow and gives the disk up.
void give_up_extremely_slow(scan_state& s, const step_state& st, const read_result& r, FILE* flog, FILE* fsummary)
{
    record(s, flog, fsummary, "At %d MiBytes: Extremely slow read at offset %d: %.3f sec, giving up.\n", s.position,
           st.didRead, r.readtime);
    s.countSlow++;
    s.countAborted++;
    s.eof = true;
}

} // namespace

read_verdict faults_after_read(scan_state& s, const step_state& st, const read_result& r, FILE* flog,
                               FILE* fsummary)
{
    if (r.readtime > gSlowReadTime) {
        fprintf(flog, "At %d MiBytes: Slow read around offset %.0f, read time: %.3f sec\n", s.position,
                st.countbytes, r.readtime);
        s.countSlow++;
    }
    if (r.rd == 0) {
        fprintf(flog, "At %d MiBytes: EOF, remaining: %lld.\n", s.position, remaining(s));
        s.eof = true;
        return read_verdict::end_step;
    }
    if (r.rd > 0) {
        return read_verdict::go_on;
    }

    s.countSequencialIOerrors++;
    if (r.err != EIO) {
        record(s, flog, fsummary,
               "At %d MiBytes: Unreadable area at offset %d: Unexpected read error, errno: %d (%s), giving up.\n",
               s.position, st.didRead, r.err, strerror(r.err));
        s.countUnreadable++;
        s.countAborted++;
        s.eof = true;
        return read_verdict::end_step;
    }
    record(s, flog, fsummary, "At %d MiBytes: Unreadable area at offset %d: I/O error %d, errno: %d (%s)\n",
           s.position, st.didRead, s.countSequencialIOerrors, r.err, strerror(r.err));
    s.countUnreadable++;
    if (r.readtime > gExtremelySlowReadTime) {
        give_up_extremely_slow(s, st, r, flog, fsummary);
    }
    if (s.countSequencialIOerrors > gTooManyIOerrors) {
        record(s, flog, fsummary, "At %d MiBytes: Too many I/O errors: %d, giving up.\n", s.position,
               s.countSequencialIOerrors);
        s.countAborted++;
        s.eof = true;
    }
    // The rest of the step is stepped over; the next step re-positions past it.
    return read_verdict::end_step;
}

read_verdict faults_after_data(scan_state& s, const step_state& st, const read_result& r, FILE* flog,
                               FILE* fsummary)
{
    if (r.rd != r.toread) {
        if (s.countBytes == s.size) {
            fprintf(flog, "At %d MiBytes: End of file: short read error at offset %d.\n", s.position, st.didRead);
            s.eof = true;
        } else {
            record(s, flog, fsummary, "At %d MiBytes: Short read error at offset %d, remaining %lld...\n",
                   s.position, st.didRead, remaining(s));
            s.countUnreadable++;
        }
    }
    if (r.readtime > gExtremelySlowReadTime) {
        give_up_extremely_slow(s, st, r, flog, fsummary);
        s.countUnreadable++;
        return read_verdict::end_step;
    }
    return read_verdict::go_on;
}
