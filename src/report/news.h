// SPDX-License-Identifier: MIT
// News at once (--email-at-once): a short mail while a scan goes on, at its
// first unreadable area and when the drive's own health changes, so that a
// disk failing on the first day of a week-long scan is not told of on the
// seventh. Each kind goes out at most once a scan, exactly once across stops
// like the report at the end: owed in the record, held by a save of it,
// handed to the mail program, then no longer owed.
#pragma once

#include <cstdio>
#include <string>

#include "report/email.h"
#include "report/metrics.h"
#include "report/state_watch.h"
#include "scan/record.h"
#include "scan/watch.h"
#include "sys/world.h"

constexpr double kHealthDuringInterval = 3600.0;  // monotonic seconds between readings while a scan goes on

struct news_watcher {
    email_settings settings;          // the address, and which faults call for a report
    const world_seams* world = nullptr;         // the mail program and the stop request
    FILE* flog = nullptr;             // where a mail the program did not take is told
    state_watcher* state = nullptr;   // null: nothing is kept, so the news goes out at once
    metrics_writer* metrics = nullptr;  // written at the news, where kept; its watcher comes after this one
    // Reads the drive's health now into rec (health.after), where it can be had.
    void (*readHealth)(void* ctx, scan_record* rec) = nullptr;
    void* healthCtx = nullptr;
    double lastHealth = -1;           // monotonic seconds of the last reading in this scan; below 0: none yet
};

scan_watch news_watch(news_watcher* w);

// The kinds of news the record calls for now and has not told yet.
unsigned news_due(const scan_record& rec, const email_settings& e);

// "vorsk HOST:DISK - unreadable area found, scan goes on" and the like.
std::string news_subject(const scan_record& rec, unsigned kinds, const char* hostname);

// The short mail: where the scan stands, the first fault line, what changed
// of the drive's health.
std::string news_body(const scan_record& rec, unsigned kinds, const char* hostname, time_t now);

// Hands the news the record owes to the mail program, to the address it is
// owed to; no longer owed once the program took it, kept owed (and said on
// flog) where it did not.
mail_outcome send_owed_news(const world_seams& world, scan_record& rec, FILE* flog);
