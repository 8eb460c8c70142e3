#include "scan/faults.h"

#include <cerrno>
#include <cstdarg>

#include "scan/scan.h"
#include "sys/errline.h"

namespace {

// A recorded message reaches the log, the summary file and the fault lines
// that the e-mail carries, in that order.
__attribute__((format(printf, 3, 4))) void record(scan_state& s, const scan_env& env, const char* fmt, ...)
{
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    fputs(line, env.log);
    if (env.summary != nullptr) {
        fputs(line, env.summary);
    }
    s.result.faultLines += line;
}

long long remaining(const scan_state& s, const scan_config& cfg)
{
    return (long long)(cfg.areaEnd - s.returnedUpTo);
}

// A read past the extremely-slow limit counts as slow and gives the disk up.
void give_up_extremely_slow(scan_state& s, const step_state& st, const read_result& r, const scan_env& env)
{
    record(s, env, "At %d MiBytes: Extremely slow read at offset %d: %.3f sec, giving up.\n", s.position, st.didRead,
           r.readtime);
    s.result.countSlow++;
    s.result.countAborted++;
    s.lastStep = true;
}

} // namespace

read_verdict faults_after_read(scan_state& s, const step_state& st, const read_result& r, const scan_config& cfg,
                               const scan_env& env)
{
    if (r.readtime > cfg.limits.slowReadTime) {
        fprintf(env.log, "At %d MiBytes: Slow read around offset %.0f, read time: %.3f sec\n", s.position,
                st.ratedBytes, r.readtime);
        s.result.countSlow++;
    }
    if (r.rd == 0) {
        fprintf(env.log, "At %d MiBytes: EOF, remaining: %lld.\n", s.position, remaining(s, cfg));
        s.lastStep = true;
        return read_verdict::end_step;
    }
    if (r.rd > 0) {
        return read_verdict::go_on;
    }

    s.consecutiveErrors++;
    if (r.err != EIO) {
        record(s, env, "At %d MiBytes: Unreadable area at offset %d: Unexpected read error, %s, giving up.\n",
               s.position, st.didRead, errno_text(r.err).c_str());
        s.result.countUnreadable++;
        s.result.countAborted++;
        s.lastStep = true;
        return read_verdict::end_step;
    }
    record(s, env, "At %d MiBytes: Unreadable area at offset %d: I/O error %d, %s\n", s.position, st.didRead,
           s.consecutiveErrors, errno_text(r.err).c_str());
    s.result.countUnreadable++;
    if (r.readtime > cfg.limits.extremelySlowReadTime) {
        give_up_extremely_slow(s, st, r, env);
    }
    if (s.consecutiveErrors > cfg.limits.tooManyIOerrors) {
        record(s, env, "At %d MiBytes: Too many I/O errors: %d, giving up.\n", s.position, s.consecutiveErrors);
        s.result.countAborted++;
        s.lastStep = true;
    }
    // The rest of the step is stepped over; the next step re-positions past it.
    return read_verdict::end_step;
}

read_verdict faults_after_data(scan_state& s, const step_state& st, const read_result& r, const scan_config& cfg,
                               const scan_env& env)
{
    if (r.rd != r.toread) {
        if (s.returnedUpTo == cfg.areaEnd) {
            fprintf(env.log, "At %d MiBytes: End of file: short read error at offset %d.\n", s.position, st.didRead);
            s.lastStep = true;
        } else {
            record(s, env, "At %d MiBytes: Short read error at offset %d, remaining %lld...\n", s.position,
                   st.didRead, remaining(s, cfg));
            s.result.countUnreadable++;
        }
    }
    if (r.readtime > cfg.limits.extremelySlowReadTime) {
        give_up_extremely_slow(s, st, r, env);
        s.result.countUnreadable++;
        return read_verdict::end_step;
    }
    return read_verdict::go_on;
}
