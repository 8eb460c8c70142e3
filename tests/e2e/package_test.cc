// SPDX-License-Identifier: MIT
// What operators get: the manual page, the systemd units, bash completion, the
// install layout and the Debian package, each checked by the tool Debian
// itself judges them with (mandoc, man, systemd-analyze, dpkg, lintian).
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"
#include "log_text.h"
#include "skip.h"

namespace {

const std::string kSource = VORSK_PACKAGE_SOURCE_DIR;
const std::string kBuild = VORSK_PACKAGE_BUILD_DIR;

bool have_tool(const std::string& name)
{
    return run_program({"sh", "-c", "command -v " + name}, limited(10)).status == 0;
}

// Skips (or fails under VORSK_REQUIRE_ALL) unless every tool is on PATH.
#define REQUIRE_TOOLS(...)                                                             \
    do {                                                                               \
        for (const char* tool : {__VA_ARGS__}) {                                       \
            if (!have_tool(tool)) {                                                    \
                VORSK_SKIP_OR_FAIL(std::string(tool) + " is not installed (see scripts/packages/package*.txt)"); \
            }                                                                          \
        }                                                                              \
    } while (0)

std::string describe(const run_result& r)
{
    return "status " + std::to_string(r.status) + "\n--- stdout\n" + r.out + "\n--- stderr\n" + r.err;
}

// The options as the program itself lists them in its usage text, each with
// the word that stands for its value there ("" for none).
std::map<std::string, std::string> usage_rows()
{
    run_result r = run_vorsk({"--help"}, limited(30));
    std::map<std::string, std::string> rows = {{"-h", ""}, {"--help", ""}};
    std::regex row(R"(^  (-[A-Za-z0-9-]+)(?: +([^ :]+))? *:)");
    for (const std::string& line : split_lines(r.err)) {
        std::smatch m;
        if (std::regex_search(line, m, row)) {
            rows[m[1]] = m[2];
        }
    }
    return rows;
}

std::set<std::string> usage_options()
{
    std::set<std::string> options;
    for (const auto& [option, value] : usage_rows()) {
        options.insert(option);
    }
    return options;
}

// The options the manual page gives an entry of its own (".It Fl \-xml Ar file").
std::set<std::string> manual_options()
{
    std::set<std::string> options;
    std::regex flag(R"(Fl ((\\-|[A-Za-z0-9])+))");
    for (const std::string& line : split_lines(read_file(kSource + "/man/vorsk.8"))) {
        if (line.rfind(".It Fl ", 0) != 0) {
            continue;
        }
        for (std::sregex_iterator it(line.begin(), line.end(), flag), end; it != end; ++it) {
            options.insert("-" + std::regex_replace((*it)[1].str(), std::regex(R"(\\-)"), "-"));
        }
    }
    return options;
}

// The options in the first column of the README's table of options.
std::set<std::string> readme_options()
{
    std::set<std::string> options;
    std::regex flag("`(-[A-Za-z0-9-]+)");
    for (const std::string& line : split_lines(read_file(kSource + "/README.md"))) {
        if (line.rfind("| `-", 0) != 0) {
            continue;
        }
        std::string cell = line.substr(1, line.find('|', 1) - 1);
        for (std::sregex_iterator it(cell.begin(), cell.end(), flag), end; it != end; ++it) {
            options.insert((*it)[1]);
        }
    }
    return options;
}

// What the bash completion offers for the command line WORDS, the last one
// being the word under the cursor, run from folder CWD.
std::vector<std::string> complete_at(const std::vector<std::string>& words, const std::string& cwd = "")
{
    std::vector<std::string> argv = {"bash", "-c",
                                     "source \"$0\"; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); COMPREPLY=(); "
                                     "_vorsk; printf '%s\\n' \"${COMPREPLY[@]}\"",
                                     kSource + "/dist/bash-completion/vorsk"};
    argv.insert(argv.end(), words.begin(), words.end());
    run_options o = limited(30);
    o.cwd = cwd;
    run_result r = run_program(argv, o);
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> offered;
    for (const std::string& line : split_lines(r.out)) {
        if (!line.empty()) {
            offered.push_back(line);
        }
    }
    std::sort(offered.begin(), offered.end());
    return offered;
}

bool is_block_device_or_folder(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && (S_ISBLK(st.st_mode) || S_ISDIR(st.st_mode));
}

// The manual page as man renders it, plain text without overstriking.
run_result render_manual(const std::string& page)
{
    return run_program({"sh", "-c", "MANWIDTH=80 man --warnings -l \"$0\" | col -b", page},
                       limited(60));
}

// The messages of mandoc's lint that judge the page itself, not which other
// manuals this machine happens to have installed and indexed.
std::vector<std::string> lint_findings(const std::string& lintOutput)
{
    std::vector<std::string> findings;
    for (const std::string& line : split_lines(lintOutput)) {
        // The footer names vorsk and its version where a BSD base-system page
        // would name the system, which is what this style note is for.
        if (line.find("referenced manual not found") != std::string::npos ||
            line.find("mandoc.db") != std::string::npos ||
            line.find("operating system explicitly specified: Os vorsk") != std::string::npos) {
            continue;
        }
        findings.push_back(line);
    }
    return findings;
}

std::string find_deb(const std::string& dir)
{
    std::string found;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".deb") == 0) {
                found = dir + "/" + name;
            }
        }
        closedir(d);
    }
    return found;
}

// systemd-analyze verify of vorsk@sda.service, vorsk-all.service and their timers as installed under
// root: the units' own lines, the programs they name and their manual page are
// all looked up there. The few units of systemd itself that ours depend on
// come from this machine's systemd, copied in beside them, and so does the
// mkdir every system has.
run_result verify_units(const std::string& root, const std::string& unitDir)
{
    run_program({"sh", "-c", "cp -a -n /usr/lib/systemd/system/. \"$0\"/", root + "/" + unitDir}, limited(60));
    run_program({"sh", "-c", "mkdir -p \"$0\"/bin && cp -n \"$(command -v mkdir)\" \"$0\"/bin/", root}, limited(60));
    return run_program({"env", "MANPATH=" + root + "/usr/share/man", "systemd-analyze", "verify", "--root=" + root,
                        "vorsk@sda.service", "vorsk@sda.timer", "vorsk-resume@sda.service",
                        "vorsk-resume@sda.timer", "vorsk@disk-by\\x2did-ata\\x2dEXAMPLE.service",
                        "vorsk-all.service", "vorsk-all.timer", "vorsk-all-resume.service",
                        "vorsk-all-resume.timer"},
                       limited(120));
}

TEST(ManualPage, PassesMandocLintWithoutWarnings)
{
    REQUIRE_TOOLS("mandoc");
    run_result r = run_program({"mandoc", "-T", "lint", "-W", "all", kSource + "/man/vorsk.8"}, limited(60));
    EXPECT_EQ(lint_findings(r.out + r.err), std::vector<std::string>{}) << describe(r);
}

TEST(ManualPage, RendersWithManAndDocumentsEveryOption)
{
    REQUIRE_TOOLS("man", "col");
    run_result r = render_manual(kSource + "/man/vorsk.8");
    ASSERT_EQ(r.status, 0) << describe(r);
    // man --warnings passes groff's own complaints through to standard error.
    EXPECT_EQ(r.err, "");
    for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "OUTPUT", "FILES", "EXIT STATUS",
                                "EXAMPLES", "DIAGNOSTICS"}) {
        EXPECT_NE(r.out.find("\n" + std::string(section) + "\n"), std::string::npos) << section;
    }
    std::set<std::string> options = usage_options();
    ASSERT_GT(options.size(), 15u) << "the usage text lists the options";
    for (const std::string& option : options) {
        // Each option heads its own entry, alone or after its short form.
        std::regex entry("\n +(-[a-z], )?" + option + "[ ,\n]");
        EXPECT_TRUE(std::regex_search(r.out, entry)) << option << " has no entry in the manual page";
    }
}

// Each quotation the page opens it closes before it opens another: a quote
// nested by mistake in the source shows as ‘a‘b’’.
TEST(ManualPage, RendersNoQuoteInsideAnother)
{
    REQUIRE_TOOLS("man", "col");
    run_result r = render_manual(kSource + "/man/vorsk.8");
    ASSERT_EQ(r.status, 0) << describe(r);
    const std::string open = "\u2018", close = "\u2019";
    // A quotation may run on over lines.
    std::string text = std::regex_replace(r.out, std::regex(R"(\s+)"), " ");
    int quotes = 0;
    bool inside = false;
    for (size_t at = 0; at < text.size(); at++) {
        if (text.compare(at, open.size(), open) == 0) {
            EXPECT_FALSE(inside) << "a quote opens inside another: " << text.substr(at < 60 ? 0 : at - 60, 120);
            inside = true;
            quotes++;
        } else if (text.compare(at, close.size(), close) == 0) {
            EXPECT_TRUE(inside) << "a quote closes that was not open: " << text.substr(at < 60 ? 0 : at - 60, 120);
            inside = false;
        }
    }
    EXPECT_GT(quotes, 20) << "the page quotes with ‘ and ’";
    EXPECT_NE(text.find(open + "echo bfq > /sys/block/DEV/queue/scheduler" + close), std::string::npos);
}

// The range the manual page gives each number is the program's own: the
// highest (or lowest) value it names is taken, one past it refused, and so is
// a number with anything after its digits.
TEST(ManualPage, StatesTheRangesTheProgramKeeps)
{
    REQUIRE_TOOLS("man", "col");
    run_result r = render_manual(kSource + "/man/vorsk.8");
    ASSERT_EQ(r.status, 0) << describe(r);
    std::string text = std::regex_replace(r.out, std::regex(R"(\s+)"), " ");
    size_t at = text.find("Each must also lie in its range:");
    ASSERT_NE(at, std::string::npos) << r.out;
    size_t end = text.find(" and the read times", at);
    ASSERT_NE(end, std::string::npos) << r.out;
    std::string sentence = text.substr(at, end - at);
    temp_dir dir;
    const std::string missing = dir / "missing";
    // A run that gets past its command line ends with 2 (the disk cannot be
    // opened); a refused value ends it with 1 before that.
    auto status_with = [&](const std::string& what, const std::string& value) {
        std::vector<std::string> args = what == "sizeMiB" ? std::vector<std::string>{missing, value}
                                        : what == "offsetMiB" ? std::vector<std::string>{missing, "0", value}
                                                              : std::vector<std::string>{what, value, missing};
        return run_vorsk(args, limited(30)).status;
    };
    std::regex range(R"((--[a-zA-Z-]+|sizeMiB and offsetMiB) (?:up to (\d+)|from (\d+) to (\d+)))");
    std::set<std::string> seen;
    for (std::sregex_iterator it(sentence.begin(), sentence.end(), range), end; it != end; ++it) {
        const std::smatch& m = *it;
        std::vector<std::string> names = m[1] == "sizeMiB and offsetMiB" ? std::vector<std::string>{"sizeMiB", "offsetMiB"}
                                                                          : std::vector<std::string>{m[1]};
        std::string high = m[2].matched ? m[2].str() : m[4].str();
        for (const std::string& name : names) {
            SCOPED_TRACE(name);
            seen.insert(name);
            EXPECT_EQ(status_with(name, high), 2) << high << " is refused";
            EXPECT_EQ(status_with(name, std::to_string(std::stoull(high) + 1)), 1) << high << "+1 is taken";
            EXPECT_EQ(status_with(name, high + "x"), 1);
            if (m[3].matched) {
                EXPECT_EQ(status_with(name, m[3]), 2) << m[3] << " is refused";
                if (m[3] != "0") {
                    EXPECT_EQ(status_with(name, std::to_string(std::stoull(m[3]) - 1)), 1);
                }
            }
        }
    }
    EXPECT_EQ(seen, (std::set<std::string>{"sizeMiB", "offsetMiB", "--scrub-time", "--scrub-time-days",
                                           "--readsize-MiB", "--too-many-ioerrors", "--yield-quiet-ms",
                                           "--exact-area-time"}))
        << sentence;
    EXPECT_EQ(r.out.find("without complaint"), std::string::npos);
    EXPECT_EQ(r.out.find("not checked for range"), std::string::npos);
}

TEST(ManualPage, HeaderAndFooterNameVorskAndItsVersion)
{
    REQUIRE_TOOLS("man", "col");
    run_result r = render_manual(kSource + "/man/vorsk.8");
    ASSERT_EQ(r.status, 0) << describe(r);
    std::vector<std::string> lines = split_lines(r.out);
    ASSERT_GT(lines.size(), 2u) << r.out;
    std::regex header("^VORSK\\(8\\)\\s+vorsk " VORSK_PACKAGE_VERSION " System Manager's Manual\\s+VORSK\\(8\\)$");
    EXPECT_TRUE(std::regex_match(lines.front(), header)) << lines.front();
    std::regex footer("^vorsk " VORSK_PACKAGE_VERSION "\\s+.*\\s+vorsk " VORSK_PACKAGE_VERSION "$");
    EXPECT_TRUE(std::regex_match(lines.back(), footer)) << lines.back();
}

// The project is under the MIT licence: LICENSE says so, and the package's
// copyright file, read by python3-debian as the machine-readable form Debian
// defines (strictly: a fault in the form fails), gives every file the same
// holder and the same terms, word for word.
// Every source file says its licence in its first comment, so a file copied
// out of the tree still carries it.
TEST(Licence, EverySourceFileCarriesItsSpdxLine)
{
    int seen = 0;
    for (const char* dir : {"src", "tests", "fuzz", "bench"}) {
        for (auto it = std::filesystem::recursive_directory_iterator(kSource + "/" + dir);
             it != std::filesystem::recursive_directory_iterator(); ++it) {
            const auto& e = *it;
            if (e.is_directory() && e.path() == kSource + "/bench/out") {
                // What bench/run builds there (CMake's own sources among it) is not the project's.
                it.disable_recursion_pending();
                continue;
            }
            std::string ext = e.path().extension();
            if (!e.is_regular_file() || (ext != ".cc" && ext != ".h" && ext != ".c")) {
                continue;
            }
            seen++;
            std::string head = read_file(e.path()).substr(0, 200);
            std::string first = head.substr(0, head.find('\n'));
            EXPECT_NE(first.find("SPDX-License-Identifier: MIT"), std::string::npos) << e.path();
        }
    }
    EXPECT_GT(seen, 100);
}

TEST(Licence, TheCopyrightFileGivesEveryFileTheTermsOfLicense)
{
    REQUIRE_TOOLS("/usr/bin/python3");
    if (run_program({"/usr/bin/python3", "-c", "import debian.copyright"}, limited(30)).status != 0) {
        VORSK_SKIP_OR_FAIL("python3-debian is not installed (see scripts/packages/package.txt)");
    }
    std::string licence = read_file(kSource + "/LICENSE");
    const std::string head = "MIT License\n\nCopyright (c) 2026 The vorsk developers\n\n";
    ASSERT_EQ(licence.substr(0, head.size()), head);
    std::string terms = licence.substr(head.size());
    run_result r = run_program({"/usr/bin/python3", "-c",
                                "import sys\n"
                                "from debian.copyright import Copyright\n"
                                "c = Copyright(open(sys.argv[1]), strict=True)\n"
                                "for name in sys.argv[2:]:\n"
                                "    p = c.find_files_paragraph(name)\n"
                                "    print(p.license.synopsis, '|', p.copyright)\n"
                                "s = c.find_files_paragraph(sys.argv[2]).license.synopsis\n"
                                "print([l.license.text for l in c.all_license_paragraphs() if l.license.synopsis == s][0])\n",
                                kSource + "/dist/debian/copyright", "src/run/run.cc", "man/vorsk.8",
                                "dist/systemd/vorsk@.service"},
                               limited(60));
    ASSERT_EQ(r.status, 0) << describe(r);
    const std::string each = "Expat | 2026 The vorsk developers\n";
    EXPECT_EQ(r.out, each + each + each + terms);
}

// Every option --help lists is documented and completed; an option added to
// the program shows up here as missing from whichever of them lacks it.
TEST(Options, EveryOptionOfHelpIsInTheManualPageTheReadmeAndTheCompletion)
{
    REQUIRE_TOOLS("bash");
    std::set<std::string> help = usage_options();
    ASSERT_GT(help.size(), 15u) << "the usage text lists the options";
    std::set<std::string> manual = manual_options();
    std::set<std::string> readme = readme_options();
    std::vector<std::string> offered = complete_at({"vorsk", "-"});
    std::set<std::string> completion(offered.begin(), offered.end());
    for (const std::string& option : help) {
        EXPECT_TRUE(manual.count(option)) << option << " has no entry in man/vorsk.8";
        EXPECT_TRUE(readme.count(option)) << option << " is not in the README's table of options";
        EXPECT_TRUE(completion.count(option)) << option << " is not offered by dist/bash-completion/vorsk";
    }
}

// ... and none of them names an option --help does not list.
TEST(Options, TheManualPageTheReadmeAndTheCompletionNameOnlyOptionsOfHelp)
{
    REQUIRE_TOOLS("bash");
    std::set<std::string> help = usage_options();
    std::vector<std::string> offered = complete_at({"vorsk", "-"});
    const std::pair<const char*, std::set<std::string>> sources[] = {
        {"man/vorsk.8", manual_options()},
        {"README.md", readme_options()},
        {"dist/bash-completion/vorsk", std::set<std::string>(offered.begin(), offered.end())},
    };
    for (const auto& [where, options] : sources) {
        for (const std::string& option : options) {
            EXPECT_TRUE(help.count(option)) << where << " names " << option << ", which --help does not list";
        }
    }
}

enum class value_kind { none, file, dir, other };

// What follows each option, as --help names its value; the options known to
// take a path are named here too, so that a vaguer word in --help cannot
// loosen their test.
std::map<std::string, value_kind> option_values()
{
    std::map<std::string, value_kind> kinds;
    for (const auto& [option, value] : usage_rows()) {
        kinds[option] = value.empty() ? value_kind::none
                        : std::regex_search(value, std::regex("FILE")) ? value_kind::file
                        : std::regex_search(value, std::regex("DIR|FOLDER")) ? value_kind::dir
                                                                             : value_kind::other;
    }
    for (const char* option : {"-o", "-a", "--summary", "--xml", "--metrics"}) {
        kinds[option] = value_kind::file;
    }
    kinds["--mapfile-dir"] = value_kind::dir;
    return kinds;
}

TEST(BashCompletion, CompletesFilesOrFoldersWhereAnOptionWantsThem)
{
    REQUIRE_TOOLS("bash");
    temp_dir dir;
    write_file(dir / "scan.sum", "");
    ASSERT_EQ(mkdir((dir / "maps").c_str(), 0755), 0);
    const std::vector<std::string> all = {dir / "maps", dir / "scan.sum"};
    for (const auto& [option, kind] : option_values()) {
        SCOPED_TRACE(option);
        std::vector<std::string> offered = complete_at({"vorsk", option, dir.path + "/"});
        // Nothing typed yet: the folder the shell is in, where a disk would be /dev.
        std::vector<std::string> here = complete_at({"vorsk", option, ""}, dir.path);
        switch (kind) {
        case value_kind::file:  // the file itself, or a folder on the way to it
            EXPECT_EQ(offered, all);
            EXPECT_EQ(here, (std::vector<std::string>{"maps", "scan.sum"}));
            break;
        case value_kind::none:  // a disk, and a file is one
            EXPECT_EQ(offered, all);
            break;
        case value_kind::dir:
            EXPECT_EQ(offered, std::vector<std::string>{dir / "maps"});
            EXPECT_EQ(here, std::vector<std::string>{"maps"});
            break;
        case value_kind::other:  // a number or an address: no path at all
            EXPECT_EQ(offered, std::vector<std::string>{});
            break;
        }
    }
    EXPECT_EQ(complete_at({"vorsk", "--summary", "sc"}, dir.path), std::vector<std::string>{"scan.sum"});
}

TEST(BashCompletion, OffersBlockDevicesOnlyWhereADiskGoes)
{
    REQUIRE_TOOLS("bash");
    std::vector<std::string> first = complete_at({"vorsk", ""});
    EXPECT_NE(first, std::vector<std::string>{});
    for (const std::string& path : first) {
        EXPECT_TRUE(is_block_device_or_folder(path)) << path;
    }
    // Where a disk goes: first, after an option without a value, after a
    // disk, and after a disk's numbers.
    const std::vector<std::vector<std::string>> diskPlaces = {
        {"vorsk", "/dev/"},
        {"vorsk", "--ionice", "/dev/"},
        {"vorsk", "--scrub-time", "60", "/dev/"},
        {"vorsk", "/dev/sda", "/dev/"},
        {"vorsk", "/dev/sda", "100", "5", "/dev/"},
    };
    for (const auto& words : diskPlaces) {
        EXPECT_EQ(complete_at(words), first) << words.size();
    }
    // Where a number or an address goes, no disk.
    for (const auto& [option, kind] : option_values()) {
        if (kind == value_kind::other) {
            EXPECT_EQ(complete_at({"vorsk", option, "/dev/"}), std::vector<std::string>{}) << option;
        }
    }
    EXPECT_EQ(complete_at({"vorsk", "/dev/sda", "1"}), std::vector<std::string>{});
    EXPECT_EQ(complete_at({"vorsk", "--email-to", "roo"}), std::vector<std::string>{"root"});
}

// scripts/package asks scripts/deps for what is missing; here it is told that
// nothing is installed and apt-get, which it calls as root (sudo otherwise),
// notes what it is asked for and then fails, which ends the script there.
std::set<std::string> packages_asked_for_by_package_script()
{
    temp_dir shims;
    const std::pair<const char*, const char*> scripts[] = {
        {"dpkg-query", "#!/bin/sh\nexit 1\n"},
        {"apt-get", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done >> \"$(dirname \"$0\")/asked\"\n"
                    "[ \"$1\" = update ] || exit 1\n"},
        {"sudo", "#!/bin/sh\nexec \"$@\"\n"},
    };
    for (const auto& [name, text] : scripts) {
        write_file(shims / name, text);
        chmod((shims / name).c_str(), 0755);
    }
    temp_dir root;
    run_result r = run_program(with_path(path_with(shims.path), {"bash", kSource + "/scripts/package", root.path}),
                               limited(60));
    EXPECT_NE(r.status, 0) << "the script went on past the failed install\n" << describe(r);
    EXPECT_FALSE(file_exists(root / "packages")) << "it built before installing";
    std::set<std::string> asked;
    bool installing = false;
    for (const std::string& word : split_lines(read_file(shims / "asked"))) {
        if (word == "install") {
            installing = true;
        } else if (installing && word[0] != '-') {
            asked.insert(word);
        }
    }
    return asked;
}

std::set<std::string> packages_in(const std::vector<std::string>& lists)
{
    std::set<std::string> packages;
    for (const std::string& list : lists) {
        for (std::string line : split_lines(read_file(kSource + "/scripts/packages/" + list))) {
            line = line.substr(0, line.find('#'));
            std::istringstream words(line);
            for (std::string word; words >> word;) {
                packages.insert(word);
            }
        }
    }
    return packages;
}

// Building the packages takes the build's own packages (demo.txt and
// package-build.txt) and nothing that only the tests need.
TEST(PackageScript, AsksOnlyForWhatBuildingThePackagesTakes)
{
    REQUIRE_TOOLS("bash");
    std::set<std::string> build = packages_in({"demo.txt", "package-build.txt"});
    std::vector<std::string> testLists;
    if (DIR* d = opendir((kSource + "/scripts/packages").c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() > 4 && name.substr(name.size() - 4) == ".txt" && name != "demo.txt" &&
                name != "package-build.txt") {
                testLists.push_back(name);
            }
        }
        closedir(d);
    }
    std::set<std::string> testOnly;
    for (const std::string& p : packages_in(testLists)) {
        if (!build.count(p)) {
            testOnly.insert(p);
        }
    }
    // The ones this went wrong with once: a mail server, Prometheus, the
    // emulator, clang, valgrind, and GoogleTest that the build would look for.
    for (const char* p : {"exim4-daemon-light", "prometheus", "qemu-user-static", "clang", "valgrind", "googletest"}) {
        EXPECT_TRUE(testOnly.count(p)) << p << " is no longer in a test list";
    }
    std::set<std::string> asked = packages_asked_for_by_package_script();
    EXPECT_EQ(asked, build);
    for (const std::string& p : asked) {
        EXPECT_FALSE(testOnly.count(p)) << "scripts/package installs " << p << ", which only the tests need";
    }
}

// Each install command in the README picks one package, whichever others lie
// beside it.
TEST(Readme, EachInstallCommandNamesOnePackage)
{
    REQUIRE_TOOLS("bash");
    temp_dir dir;
    ASSERT_EQ(mkdir((dir / "build").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "build/packages").c_str(), 0755), 0);
    for (const char* arch : {"amd64", "armhf", "arm64"}) {
        std::string name = std::string("vorsk_" VORSK_PACKAGE_VERSION "_") + arch + ".deb";
        write_file(dir / name, "");
        write_file(dir / "build/packages/" + name, "");
    }
    std::regex install(R"(apt install (\S+\.deb))");
    int commands = 0;
    for (const std::string& line : split_lines(read_file(kSource + "/README.md"))) {
        std::smatch m;
        if (!std::regex_search(line, m, install)) {
            continue;
        }
        commands++;
        run_options o = limited(30);
        o.cwd = dir.path;
        run_result r = run_program({"bash", "-c", "set -- " + m[1].str() + "; echo $#; echo \"$1\""}, o);
        EXPECT_EQ(r.out.substr(0, 2), "1\n") << line << "\nmatches: " << r.out;
        EXPECT_TRUE(file_exists(dir / split_lines(r.out).back())) << line;
    }
    EXPECT_GE(commands, 2) << "the README shows how to install the package of each architecture";
}

TEST(Install, PutsEverythingUnderThePrefixAndPointsTheUnitsThere)
{
    REQUIRE_TOOLS("systemd-analyze", "man");
    temp_dir prefix;
    run_result inst = run_program({VORSK_PACKAGE_CMAKE, "--install", kBuild, "--prefix", prefix.path}, limited(120));
    ASSERT_EQ(inst.status, 0) << describe(inst);
    for (const char* file : {"sbin/vorsk", "share/man/man8/vorsk.8", "lib/systemd/system/vorsk@.service",
                             "lib/systemd/system/vorsk@.timer", "lib/systemd/system/vorsk-resume@.service",
                             "lib/systemd/system/vorsk-resume@.timer", "lib/systemd/system/vorsk-all.service",
                             "lib/systemd/system/vorsk-all.timer", "lib/systemd/system/vorsk-all-resume.service",
                             "lib/systemd/system/vorsk-all-resume.timer", "lib/vorsk/start-all",
                             "share/bash-completion/completions/vorsk",
                             "etc/default/vorsk", "share/doc/vorsk/copyright", "share/vorsk/vorsk.rules.yml"}) {
        EXPECT_TRUE(file_exists(prefix / file)) << file;
    }
    std::string unit = read_file(prefix / "lib/systemd/system/vorsk@.service");
    EXPECT_NE(unit.find("\nExecStart=" + prefix.path + "/sbin/vorsk "), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nEnvironmentFile=-" + prefix.path + "/etc/default/vorsk\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nEnvironmentFile=-" + prefix.path + "/etc/vorsk/%i.conf\n"), std::string::npos) << unit;
    std::string all = read_file(prefix / "lib/systemd/system/vorsk-all.service");
    EXPECT_NE(all.find("\nExecStart=" + prefix.path + "/lib/vorsk/start-all " + prefix.path + "/sbin/vorsk " +
                       prefix.path + "/etc/vorsk\n"),
              std::string::npos)
        << all;
    std::string allResume = read_file(prefix / "lib/systemd/system/vorsk-all-resume.service");
    EXPECT_NE(allResume.find("\nExecStart=" + prefix.path + "/lib/vorsk/start-all " + prefix.path + "/sbin/vorsk " +
                             prefix.path + "/etc/vorsk vorsk-resume\n"),
              std::string::npos)
        << allResume;
    EXPECT_EQ(access((prefix / "lib/vorsk/start-all").c_str(), X_OK), 0);
    // The manual page and the options file tell the operator the paths the
    // units read there, every time they name one.
    for (const char* file : {"lib/systemd/system/vorsk@.service", "lib/systemd/system/vorsk-resume@.service",
                             "lib/systemd/system/vorsk-all.service", "share/man/man8/vorsk.8", "etc/default/vorsk"}) {
        std::string text = read_file(prefix / file);
        int named = 0;
        for (const std::string path : {"/etc/vorsk", "/etc/default/vorsk", "/lib/systemd/system/", "/lib/vorsk/start-all"}) {
            for (size_t at = text.find(path); at != std::string::npos; at = text.find(path, at + 1)) {
                named++;
                std::string before = text.substr(0, at);
                EXPECT_TRUE(before.size() >= prefix.path.size() &&
                            before.compare(before.size() - prefix.path.size(), prefix.path.size(), prefix.path) == 0)
                    << file << " names " << text.substr(at, text.find('\n', at) - at) << " outside " << prefix.path;
            }
        }
        EXPECT_GT(named, 0) << file;
    }

    // The units as installed name a program that exists there, so systemd can
    // check them as they stand.
    temp_dir units;
    write_file(units / "vorsk@sda.service", unit);
    write_file(units / "vorsk@sda.timer", read_file(prefix / "lib/systemd/system/vorsk@.timer"));
    std::string resume = read_file(prefix / "lib/systemd/system/vorsk-resume@.service");
    EXPECT_NE(resume.find(" --resume-only "), std::string::npos) << resume;
    write_file(units / "vorsk-resume@sda.service", resume);
    write_file(units / "vorsk-resume@sda.timer", read_file(prefix / "lib/systemd/system/vorsk-resume@.timer"));
    write_file(units / "vorsk-all.service", all);
    write_file(units / "vorsk-all.timer", read_file(prefix / "lib/systemd/system/vorsk-all.timer"));
    write_file(units / "vorsk-all-resume.service", allResume);
    write_file(units / "vorsk-all-resume.timer", read_file(prefix / "lib/systemd/system/vorsk-all-resume.timer"));
    run_result v = run_program({"env", "MANPATH=" + prefix.path + "/share/man", "systemd-analyze", "verify",
                                units / "vorsk@sda.service", units / "vorsk@sda.timer",
                                units / "vorsk-resume@sda.service", units / "vorsk-resume@sda.timer",
                                units / "vorsk-all.service", units / "vorsk-all.timer",
                                units / "vorsk-all-resume.service", units / "vorsk-all-resume.timer"},
                               limited(120));
    EXPECT_EQ(v.status, 0) << describe(v);
    EXPECT_EQ(v.out + v.err, "");
}

// One Debian package for the whole suite: building it takes a few seconds.
class DebianPackage : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        out_ = new temp_dir;
        root_ = new temp_dir;
        run_result r = run_program({VORSK_PACKAGE_CPACK, "--config", kBuild + "/CPackConfig.cmake", "-G", "DEB", "-B",
                                    out_->path},
                                   limited(300));
        deb_ = find_deb(out_->path);
        if (r.status != 0 || deb_.empty()) {
            why_ = "cpack failed: " + describe(r);
            return;
        }
        r = run_program({"dpkg-deb", "-x", deb_, root_->path}, limited(60));
        if (r.status != 0) {
            why_ = "dpkg-deb -x failed: " + describe(r);
        }
    }
    static void TearDownTestSuite()
    {
        delete out_;
        delete root_;
    }
    void SetUp() override
    {
        REQUIRE_TOOLS("dpkg-deb");
        ASSERT_EQ(why_, "");
    }
    static std::string field(const char* name)
    {
        run_result r = run_program({"dpkg-deb", "-f", deb_, name}, limited(30));
        return r.out.empty() ? "" : r.out.substr(0, r.out.find('\n'));
    }

    static temp_dir* out_;
    static temp_dir* root_;
    static std::string deb_;
    static std::string why_;
};

temp_dir* DebianPackage::out_ = nullptr;
temp_dir* DebianPackage::root_ = nullptr;
std::string DebianPackage::deb_;
std::string DebianPackage::why_;

TEST_F(DebianPackage, InstallsAProgramThatRunsFromTheScratchRoot)
{
    for (const char* file :
         {"usr/sbin/vorsk", "usr/share/man/man8/vorsk.8.gz", "usr/lib/systemd/system/vorsk@.service",
          "usr/lib/systemd/system/vorsk@.timer", "usr/lib/systemd/system/vorsk-resume@.service",
          "usr/lib/systemd/system/vorsk-resume@.timer", "usr/lib/systemd/system/vorsk-all.service",
          "usr/lib/systemd/system/vorsk-all.timer", "usr/lib/systemd/system/vorsk-all-resume.service",
          "usr/lib/systemd/system/vorsk-all-resume.timer", "usr/lib/vorsk/start-all",
          "usr/share/bash-completion/completions/vorsk", "etc/default/vorsk",
          "usr/share/doc/vorsk/copyright", "usr/share/doc/vorsk/changelog.gz"}) {
        EXPECT_TRUE(file_exists(root_->path + "/" + file)) << file;
    }
    // --help is the usage text on standard error and exit status 1.
    run_result r = run_program({root_->path + "/usr/sbin/vorsk", "--help"}, limited(30));
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Usage: " + root_->path + "/usr/sbin/vorsk [options...] /dev/sdXXX", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("  --slow-read-time TTT"), std::string::npos) << r.err;
}

TEST_F(DebianPackage, IsForThisMachineAndKeepsTheOptionsFileAsAConffile)
{
    run_result arch = run_program({"dpkg", "--print-architecture"}, limited(30));
    EXPECT_EQ(field("Package"), "vorsk");
    EXPECT_EQ(field("Architecture") + "\n", arch.out);
    EXPECT_NE(field("Maintainer"), "");
    // The completion is worth having wherever bash is, and the disks' health
    // readings wherever smartctl is, but vorsk runs without either.
    EXPECT_EQ(field("Recommends"), "bash-completion, smartmontools");
    EXPECT_EQ(field("Depends"), "");
    run_result conffiles = run_program({"sh", "-c", "dpkg-deb --ctrl-tarfile \"$0\" | tar -xOf - ./conffiles", deb_},
                                       limited(30));
    EXPECT_EQ(conffiles.out, "/etc/default/vorsk\n") << describe(conffiles);
}

// The alert rules a fleet's Prometheus loads are the file the metrics tests
// run through promtool, unchanged.
TEST_F(DebianPackage, ShipsTheAlertRulesTheTestsRun)
{
    std::string shipped = root_->path + "/usr/share/vorsk/vorsk.rules.yml";
    ASSERT_TRUE(file_exists(shipped));
    EXPECT_EQ(read_file(shipped), read_file(kSource + "/dist/prometheus/vorsk.rules.yml"));
}

// The maintainer scripts are in the package, runnable, and pass shellcheck
// as the POSIX shell scripts dpkg runs them as.
TEST_F(DebianPackage, CarriesMaintainerScriptsThatPassShellcheck)
{
    REQUIRE_TOOLS("shellcheck");
    run_result list = run_program({"sh", "-c", "dpkg-deb --ctrl-tarfile \"$0\" | tar -tvf -", deb_}, limited(30));
    ASSERT_EQ(list.status, 0) << describe(list);
    for (const char* script : {"postinst", "prerm", "postrm"}) {
        SCOPED_TRACE(script);
        std::regex entry(std::string("(^|\n)-rwxr-xr-x [^\n]* \\./") + script + "\n");
        EXPECT_TRUE(std::regex_search(list.out, entry)) << list.out;
        run_result check = run_program({"shellcheck", "--shell=sh", kSource + "/dist/debian/" + script}, limited(60));
        EXPECT_EQ(check.status, 0) << describe(check);
    }
    // So is the script vorsk-all.service runs, a bash one.
    run_result files = run_program({"sh", "-c", "dpkg-deb --fsys-tarfile \"$0\" | tar -tvf -", deb_}, limited(30));
    EXPECT_TRUE(std::regex_search(files.out, std::regex("(^|\n)-rwxr-xr-x [^\n]* \\./usr/lib/vorsk/start-all\n")))
        << files.out;
    run_result check = run_program({"shellcheck", kSource + "/dist/systemd/start-all"}, limited(60));
    EXPECT_EQ(check.status, 0) << describe(check);
}

TEST_F(DebianPackage, ShipsUnitsThatSystemdAccepts)
{
    REQUIRE_TOOLS("systemd-analyze", "man");
    run_result r = verify_units(root_->path, "usr/lib/systemd/system");
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out + r.err, "");
}

TEST_F(DebianPackage, ShipsACompressedManualPageThatRenders)
{
    REQUIRE_TOOLS("man", "col");
    run_result r = render_manual(root_->path + "/usr/share/man/man8/vorsk.8.gz");
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("--scrub-time-days days"), std::string::npos) << r.out;
}

// Lintian finds nothing to complain of, neither errors nor warnings (the
// maintainer scripts' calls of systemctl included); scripts/package holds the
// ARM packages to the same.
TEST_F(DebianPackage, PassesLintianWithoutErrorsOrWarnings)
{
    REQUIRE_TOOLS("lintian");
    run_result r = run_program({"lintian", "--fail-on", "error,warning", "--tag-display-limit", "0", deb_},
                               limited(300));
    std::vector<std::string> tags;
    for (const std::string& line : split_lines(r.out)) {
        if (line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0) {
            tags.push_back(line);
        }
    }
    EXPECT_EQ(tags, std::vector<std::string>{}) << describe(r);
    EXPECT_EQ(r.status, 0) << describe(r);
}

// --- The package installed on this machine ---------------------------------

// What a scan through the units leaves where the package's purge must take
// it, besides the options file dpkg keeps as a conffile; and one file beside
// them that is no business of vorsk's.
const char* const kScanLeftovers[] = {
    "/var/lib/vorsk/loop7.sum",
    "/var/lib/vorsk/loop7.xml",
    "/var/lib/vorsk/dev-loop7.state",
    "/var/lib/vorsk/dev-loop7.map",
    "/var/log/vorsk/loop7.log",
    "/etc/vorsk/loop7.conf",
    "/var/lib/prometheus/node-exporter/vorsk-loop7.prom",
    "/var/lib/prometheus/node-exporter/.vorsk-loop7.prom.Ab12Cd",
    "/var/lib/systemd/timers/stamp-vorsk@loop7.timer",
    "/var/lib/systemd/timers/stamp-vorsk-all.timer",
    "/var/lib/systemd/timers/stamp-vorsk-all-resume.timer",
};
const char* const kNotVorsks = "/var/lib/prometheus/node-exporter/other.prom";
const char* const kTimers[] = {"vorsk@loop7.timer", "vorsk-resume@loop7.timer",
                               "vorsk@disk-by\\x2did-ata\\x2dEXAMPLE.timer", "vorsk-all.timer"};

std::string dpkg_status(const std::string& package)
{
    run_result r = run_program({"dpkg-query", "-W", "-f=${Status}", package}, limited(30));
    return r.status == 0 ? r.out : "";
}

// The links that enable a vorsk timer, wherever systemctl enable put them.
std::string timer_links()
{
    return run_program({"sh", "-c", "find /etc/systemd/system -name 'vorsk*' | sort"}, limited(30)).out;
}

// dpkg as an install runs it, but in a mount namespace of its own in which
// systemd seems to be running (/run/systemd/system) and systemctl is a
// stand-in that notes every call and the maintainer script that made it:
// systemd does not run on every machine the suite runs on, and where it runs
// a real stop would reach the machine's own services. The machine's
// policy-rc.d, which in containers forbids every start and stop, is set aside
// there too. Waits while another dpkg holds the lock.
run_result dpkg_watched(const std::string& shims, const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {
        "unshare", "--mount", "--propagation", "private", "sh", "-c",
        "mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && "
        "{ [ ! -e /usr/sbin/policy-rc.d ] || mount --bind /bin/true /usr/sbin/policy-rc.d; } && exec \"$@\"",
        "sh", "env", "PATH=" + path_with(shims), "dpkg"};
    argv.insert(argv.end(), args.begin(), args.end());
    run_result r;
    for (int attempt = 0; attempt < 60; attempt++) {
        r = run_program(argv, limited(300));
        if (r.status == 0 || r.err.find("locked by another process") == std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::seconds(5));
    }
    return r;
}

// The calls the stand-in systemctl noted since the last look, one per line.
std::string calls_since(const std::string& shims)
{
    std::string calls = read_file(shims + "/calls");
    write_file(shims + "/calls", "");
    return calls;
}

// Everything the test put on the machine goes again, whatever it stopped at.
struct machine_cleanup {
    std::string shims;
    std::vector<std::string> madeDirs;  // made by the test, taken with what is in them
    ~machine_cleanup()
    {
        if (dpkg_status("vorsk").find("not-installed") == std::string::npos && !dpkg_status("vorsk").empty()) {
            dpkg_watched(shims, {"--purge", "vorsk"});
        }
        for (const char* f : kScanLeftovers) {
            unlink(f);
        }
        unlink(kNotVorsks);
        for (const std::string& d : {std::string("/var/lib/vorsk"), std::string("/var/log/vorsk"),
                                     std::string("/etc/vorsk")}) {
            run_program({"rm", "-rf", d}, limited(30));
        }
        for (auto d = madeDirs.rbegin(); d != madeDirs.rend(); ++d) {
            run_program({"rm", "-rf", *d}, limited(30));
        }
        run_program({"sh", "-c", "find /etc/systemd/system -name 'vorsk*' -type l -delete"}, limited(30));
    }
};

// The package as an operator has it: installed with dpkg, timers enabled for
// a few disks and the scans' files left where the units write them; removed,
// which stops and disables the timers and keeps the scans' files, then
// purged, which takes those too. It changes this machine, so it runs only
// where vorsk is not installed and none of the places a purge takes exists,
// one suite at a time, and puts the machine back as it was.
TEST_F(DebianPackage, InstallRemoveAndPurgeLeaveNoTimerAndNoFileBehind)
{
    if (!is_root()) {
        VORSK_SKIP_OR_FAIL("installing a package takes root");
    }
    REQUIRE_TOOLS("dpkg", "dpkg-query", "unshare", "systemctl", "find");
    int lock = open("/tmp/vorsk-package-install-test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);  // released when the process ends
    std::string before = dpkg_status("vorsk");
    if (!before.empty() && before.find("not-installed") == std::string::npos) {
        VORSK_SKIP_OR_FAIL("vorsk is installed on this machine (" + before + "): the test would remove it");
    }
    for (const char* place : {"/var/lib/vorsk", "/var/log/vorsk", "/etc/vorsk", "/etc/default/vorsk"}) {
        if (file_exists(place)) {
            VORSK_SKIP_OR_FAIL(std::string(place) + " exists on this machine: purging the package would take it");
        }
    }
    if (!timer_links().empty()) {
        VORSK_SKIP_OR_FAIL("a vorsk timer is enabled on this machine: " + timer_links());
    }

    temp_dir shims;
    write_file(shims / "systemctl", "#!/bin/sh\necho \"${DPKG_MAINTSCRIPT_NAME:-none}: $*\" >> \"$(dirname \"$0\")/calls\"\n");
    chmod((shims / "systemctl").c_str(), 0755);
    machine_cleanup cleanup{shims.path, {}};
    for (const char* d : {"/var/lib/prometheus", "/var/lib/prometheus/node-exporter", "/var/lib/systemd/timers"}) {
        if (!file_exists(d)) {
            ASSERT_EQ(mkdir(d, 0755), 0) << d;
            cleanup.madeDirs.push_back(d);
        }
    }

    // Installed: systemd is told of the units, and nothing is enabled.
    run_result r = dpkg_watched(shims.path, {"--install", deb_});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(dpkg_status("vorsk"), "install ok installed");
    EXPECT_EQ(calls_since(shims.path), "postinst: --system daemon-reload\n");
    EXPECT_EQ(timer_links(), "");
    EXPECT_EQ(run_program({"/usr/sbin/vorsk", "--version"}, limited(30)).out, "vorsk " VORSK_PACKAGE_VERSION "\n");

    // The operator enables timers (the real systemctl) and scans leave files.
    std::vector<std::string> enable = {"systemctl", "enable"};
    enable.insert(enable.end(), std::begin(kTimers), std::end(kTimers));
    r = run_program(enable, limited(60));
    ASSERT_EQ(r.status, 0) << describe(r);
    for (const char* timer : kTimers) {
        EXPECT_NE(timer_links().find(std::string("/timers.target.wants/") + timer + "\n"), std::string::npos)
            << timer << " is not enabled:\n" << timer_links();
    }
    // The boot-time catch-up of every disk comes with vorsk-all.timer.
    EXPECT_NE(timer_links().find("/timers.target.wants/vorsk-all-resume.timer\n"), std::string::npos) << timer_links();
    for (const char* d : {"/var/lib/vorsk", "/var/log/vorsk", "/etc/vorsk"}) {
        mkdir(d, 0755);
    }
    for (const char* f : kScanLeftovers) {
        write_file(f, "left by a scan\n");
    }
    write_file(kNotVorsks, "node_boot_time_seconds 1\n");

    // Removed: the timers and the scans stopped, no timer enabled, the scans'
    // files and the options file kept.
    r = dpkg_watched(shims.path, {"--remove", "vorsk"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(dpkg_status("vorsk"), "deinstall ok config-files");
    EXPECT_EQ(calls_since(shims.path),
              "prerm: stop vorsk-all.timer vorsk-all-resume.timer vorsk@*.timer vorsk-resume@*.timer "
              "vorsk-all.service vorsk-all-resume.service vorsk@*.service vorsk-resume@*.service\n"
              "postrm: --system daemon-reload\n");
    EXPECT_EQ(timer_links(), "");
    EXPECT_FALSE(file_exists("/usr/sbin/vorsk"));
    EXPECT_TRUE(file_exists("/etc/default/vorsk"));
    for (const char* f : kScanLeftovers) {
        EXPECT_TRUE(file_exists(f)) << f << " went on a plain removal";
    }

    // Purged: nothing of the package or its scans is left; the node
    // exporter's other files stay.
    r = dpkg_watched(shims.path, {"--purge", "vorsk"});
    ASSERT_EQ(r.status, 0) << describe(r);
    std::string after = dpkg_status("vorsk");
    EXPECT_TRUE(after.empty() || after.find("not-installed") != std::string::npos) << after;
    EXPECT_EQ(calls_since(shims.path), "postrm: --system daemon-reload\n");
    for (const char* f : kScanLeftovers) {
        EXPECT_FALSE(file_exists(f)) << f << " is left after the purge";
    }
    for (const char* d : {"/var/lib/vorsk", "/var/log/vorsk", "/etc/vorsk", "/etc/default/vorsk"}) {
        EXPECT_FALSE(file_exists(d)) << d << " is left after the purge";
    }
    EXPECT_TRUE(file_exists(kNotVorsks)) << "the purge took a file that is not vorsk's";
    run_result files = run_program({"sh", "-c", "dpkg-deb --fsys-tarfile \"$0\" | tar -tf - | sed -n 's|^\\./||p'", deb_},
                                   limited(60));
    int regular = 0;
    for (const std::string& f : split_lines(files.out)) {
        if (!f.empty() && f.back() != '/') {
            regular++;
            EXPECT_FALSE(file_exists("/" + f)) << "/" << f << " is left after the purge";
        }
    }
    EXPECT_GT(regular, 10) << files.out;
}

} // namespace
