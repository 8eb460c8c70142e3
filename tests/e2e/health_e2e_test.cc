// SPDX-License-Identifier: MIT
// The disks' own health beside each scan: a stand-in for smartctl answering
// for an ATA and an NVMe disk, healthy and failing, read in the log, the XML
// file (by Python's parser), the status document and the metrics (by
// promtool), the files standing for disks with a device behind them; and,
// through the built program, no question at all about a file or a loop
// device, whichever smartctl is asked.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "e2e.h"
#include "files_as_disks.h"
#include "log_text.h"
#include "skip.h"
#include "sys/smartctl.h"
#include "sys/units.h"

namespace {

const char* const kDisks[] = {"ata-healthy", "ata-failing", "nvme-healthy", "nvme-failing"};

// The stand-in, copied into dir/bin: it counts its questions beside itself.
std::string install_standin(const temp_dir& d)
{
    mkdir((d / "bin").c_str(), 0755);
    std::string path = d / "bin/smartctl";
    write_file(path, read_file(SMARTCTL_STANDIN));
    chmod(path.c_str(), 0755);
    return path;
}

std::string python_reads(const std::string& input, const std::string& code)
{
    run_options o = limited(30);
    o.stdinText = input;
    run_result r = run_program({"python3", "-c", code}, o);
    EXPECT_EQ(r.status, 0) << r.err << input;
    return r.out;
}

struct four_disks {
    temp_dir d;
    std::string smartctl = install_standin(d);
    std::vector<std::string> disks;
    four_disks()
    {
        for (const char* name : kDisks) {
            disks.push_back(d / name);
            make_sparse(disks.back(), 20 * kMiB);
        }
    }
    // The whole program in this process, the files taken for disks with a
    // device behind them; the log in out.
    run_result run(std::vector<std::string> args)
    {
        files_as_disks world;
        world.devices.insert(disks.begin(), disks.end());
        std::string log = d / "log";
        unlink(log.c_str());
        args.insert(args.begin(), {"vorsk", "-a", log});
        args.insert(args.end(), disks.begin(), disks.end());
        run_result r;
        r.status = world.run(args);
        r.out = read_file(log);
        return r;
    }
    int asked(const char* disk) { return (int)count_of(read_file(d / ("bin/asked-" + std::string(disk))), "x"); }
};

TEST(HealthE2e, TheStandInsFourDisksInEveryOutput)
{
    if (which("python3").empty() || which("promtool").empty()) {
        VORSK_SKIP_OR_FAIL("python3 or promtool is not installed");
    }
    four_disks f;
    mkdir((f.d / "states").c_str(), 0700);
    run_result r = f.run({"--smartctl", f.smartctl, "--xml", f.d / "r.xml", "--metrics", f.d / "m.prom",
                          "--state-dir", f.d / "states"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char* disk : kDisks) {
        EXPECT_EQ(f.asked(disk), 2) << disk;  // before and after its scan
    }
    const std::string& log = r.out;
    for (const std::string& line : {
             "Health of '" + f.d / "ata-failing" + "' before the scan: PASSED, reallocated sectors 0, pending sectors "
                 "0, offline uncorrectable sectors 0, UDMA CRC errors 0, temperature 34 (model ST4000DM004-2CV104, "
                 "serial ZFN0A1B2, firmware 0001)",
             "Health of '" + f.d / "ata-failing" + "' after the scan: FAILED, reallocated sectors 8, pending sectors "
                 "24, offline uncorrectable sectors 24, UDMA CRC errors 0, temperature 41; changed: health PASSED → "
                 "FAILED, reallocated sectors 0 → 8, pending sectors 0 → 24, offline uncorrectable sectors 0 → 24, "
                 "temperature 34 → 41",
             "Health of '" + f.d / "nvme-failing" + "' after the scan: FAILED, media errors 17, error log entries 17, "
                 "percentage used 2, temperature 44; changed: health PASSED → FAILED, media errors 0 → 17, error log "
                 "entries 0 → 17, temperature 36 → 44",
         }) {
        EXPECT_EQ(count_of(log, "\n" + line + "\n"), 1u) << line << "\n" << log;
    }
    EXPECT_EQ(count_of(log, "; nothing changed\n"), 2u) << log;
    // The readings come before the set-up line and after the loop, before the summary line.
    EXPECT_LT(log.find("' before the scan: "), log.find(": Size of '"));
    EXPECT_LT(log.find("' after the scan: "), log.find(": Disk '"));

    EXPECT_EQ(python_reads(read_file(f.d / "r.xml"),
                           "import sys, xml.etree.ElementTree as E\n"
                           "for d in E.parse(sys.stdin).getroot():\n"
                           "    h = d.find('health')\n"
                           "    print(d.find('name').text.split('/')[-1], h.find('model').text, "
                           "h.find('before/verdict').text, h.find('after/verdict').text, "
                           "h.findtext('after/pendingSectors'), h.findtext('after/mediaErrors'), "
                           "[c.text for c in h.findall('change')])\n"),
              "ata-healthy ST4000DM004-2CV104 PASSED PASSED 0 None []\n"
              "ata-failing ST4000DM004-2CV104 PASSED FAILED 24 None ['health PASSED → FAILED', 'reallocated sectors "
              "0 → 8', 'pending sectors 0 → 24', 'offline uncorrectable sectors 0 → 24', 'temperature 34 → 41']\n"
              "nvme-healthy Samsung SSD 970 EVO Plus 1TB PASSED PASSED None 0 []\n"
              "nvme-failing Samsung SSD 970 EVO Plus 1TB PASSED FAILED None 17 ['health PASSED → FAILED', 'media "
              "errors 0 → 17', 'error log entries 0 → 17', 'temperature 36 → 44']\n");

    run_result st = run_vorsk({"--status", f.d / "states", "--json"}, limited(30));
    ASSERT_EQ(st.status, 0) << st.err;
    EXPECT_EQ(python_reads(st.out, "import json, sys\n"
                                   "for x in sorted(json.load(sys.stdin)['disks'], key=lambda x: x['disk']):\n"
                                   "    h = x['health']\n"
                                   "    print(x['disk'].split('/')[-1], h['protocol'], h['serial'], h['verdict'], "
                                   "h['pending_sectors'], h['media_errors'], h['error_log_entries'], "
                                   "h['percentage_used'], h['temperature_celsius'], len(h['changes']))\n"),
              "ata-failing ATA ZFN0A1B2 FAILED 24 None None None 41 5\n"
              "ata-healthy ATA ZFN0A1B2 PASSED 0 None None None 34 0\n"
              "nvme-failing NVMe S4EWNX0R123456A FAILED None 17 17 2 44 4\n"
              "nvme-healthy NVMe S4EWNX0R123456A PASSED None 0 0 2 36 0\n");

    std::string metrics = read_file(f.d / "m.prom");
    run_options o = limited(30);
    o.stdinText = metrics;
    run_result lint = run_program({"promtool", "check", "metrics"}, o);
    EXPECT_EQ(lint.status, 0) << lint.out << lint.err << metrics;
    for (const std::string& line : {
             "vorsk_disk_info{device=\"" + f.d / "ata-failing" +
                 "\",model=\"ST4000DM004-2CV104\",serial=\"ZFN0A1B2\",firmware=\"0001\"} 1\n",
             "vorsk_disk_health_passed{device=\"" + f.d / "ata-failing" + "\"} 0\n",
             "vorsk_disk_health_passed{device=\"" + f.d / "nvme-healthy" + "\"} 1\n",
             "vorsk_disk_pending_sectors{device=\"" + f.d / "ata-failing" + "\"} 24\n",
             "vorsk_disk_reallocated_sectors{device=\"" + f.d / "ata-failing" + "\"} 8\n",
             "vorsk_disk_media_errors{device=\"" + f.d / "nvme-failing" + "\"} 17\n",
             "vorsk_disk_error_log_entries{device=\"" + f.d / "nvme-failing" + "\"} 17\n",
             "vorsk_disk_endurance_used_ratio{device=\"" + f.d / "nvme-healthy" + "\"} 0.02\n",
             "vorsk_disk_temperature_celsius{device=\"" + f.d / "nvme-failing" + "\"} 44\n",
         }) {
        EXPECT_NE(metrics.find("\n" + line), std::string::npos) << line << metrics;
    }
}

// Turned off, smartctl is not asked and no output changes.
TEST(HealthE2e, NoSmartAsksNothing)
{
    four_disks f;
    run_result r = f.run({"--no-smart", "--smartctl", f.smartctl, "--xml", f.d / "r.xml"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(dir_entries(f.d / "bin"), std::vector<std::string>{"smartctl"});
    EXPECT_EQ(r.out.find("Health"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(f.d / "r.xml").find("<health>"), std::string::npos);
}

// A file and a loop device have no device behind them: smartctl, the
// stand-in or the real one, is not asked about them, and the log is the one
// --no-smart writes.
TEST(HealthE2e, AFileOrALoopDeviceIsNotAsked)
{
    temp_dir d;
    std::string smartctl = install_standin(d);
    make_sparse(d / "file", 20 * kMiB);
    std::vector<std::string> disks{d / "file"};
    std::string why;
    loop_device loop;
    if (is_root() && loop_available(&why)) {
        make_sparse(d / "img", 20 * kMiB);
        ASSERT_TRUE(loop.attach(d / "img", true, &why)) << why;
        disks.push_back(loop.dev);
    }
    auto with = [&](std::vector<std::string> args) {
        args.insert(args.end(), disks.begin(), disks.end());
        run_result r = run_vorsk(args, limited(120));
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return r;
    };
    run_result off = with({"--no-smart"});
    run_result standin = with({"--smartctl", smartctl, "--xml", d / "r.xml"});
    EXPECT_EQ(dir_entries(d / "bin"), std::vector<std::string>{"smartctl"});
    EXPECT_EQ(count_of(standin.out, "\n"), count_of(off.out, "\n")) << standin.out << off.out;
    EXPECT_EQ(standin.out.find("SMART"), std::string::npos) << standin.out;
    EXPECT_EQ(read_file(d / "r.xml").find("<health>"), std::string::npos);
    if (file_exists("/usr/sbin/smartctl")) {
        run_result real = with({});
        EXPECT_EQ(count_of(real.out, "\n"), count_of(off.out, "\n")) << real.out << off.out;
        EXPECT_EQ(real.err, off.err);
    }
    if (disks.size() == 1) {
        VORSK_SKIP_OR_FAIL(is_root() ? why : "loop devices need root");
    }
}

} // namespace

namespace {

// smartctl takes a bare name for one under /dev, and a name that begins
// with a dash for an option: a disk named so still gets its own readings.
TEST(HealthE2e, SmartctlIsAskedAboutTheDiskNamed)
{
    temp_dir d;
    std::string smartctl = install_standin(d);
    for (const auto& [name, asked] : {std::pair<std::string, std::string>{"ata-healthy", "./ata-healthy"},
                                      {"-ata-healthy", "./-ata-healthy"},
                                      {"/dev/ata-healthy", "/dev/ata-healthy"}}) {
        smartctl_answer a = ask_smartctl(smartctl, name, 30);
        ASSERT_EQ(a.k, smartctl_answer::kind::ran) << a.why;
        size_t dashes = a.json.find("\"--\"");
        EXPECT_NE(dashes, std::string::npos) << a.json;
        size_t at = a.json.find("\"" + asked + "\"");
        EXPECT_TRUE(at != std::string::npos && at > dashes) << a.json;
    }
    smartctl_answer none = ask_smartctl(d / "bin/none", "ata-healthy", 30);
    EXPECT_EQ(none.k, smartctl_answer::kind::failed);
    EXPECT_EQ(none.why, "cannot start '" + d / "bin/none" + "', errno: 2 (No such file or directory)");
}

} // namespace
