// SPDX-License-Identifier: MIT
// What a scan owes its summary file and its e-mail report, in the state
// file: lines only where it owes something, so every other state reads and
// writes as it always did.
#pragma once

#include "report/state_codec.h"

// "owed-summary-from SIZE", "owed-summary-lines N" and N "owed-line TEXT";
// "owed-mail 1" and, since the address is kept with it, "owed-mail-to
// ADDRESS"; "owed-news KINDS" and "owed-news-to ADDRESS" for short mails
// due while it ran (news_kind bits), "news-told KINDS" for those it owed
// already; "run-goes-on 1" where disks of its run came after it.
void write_owed(line_writer& w, const scan_record& s);

// The same lines, where the state has them; the state's rules hold them to
// whole lines of text (report/state_rules.h).
void read_owed(line_reader& r, scan_record& s);
