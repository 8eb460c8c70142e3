// What operators get: the manual page, the systemd units, bash completion, the
// install layout and the Debian package, each checked by the tool Debian
// itself judges them with (mandoc, man, systemd-analyze, dpkg, lintian).
#include <dirent.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"
#include "skip.h"

namespace {

// Both paths are compiled in by the build, so the tests can run from any working directory.
const std::string kSource = VORSK_PACKAGE_SOURCE_DIR;
const std::string kBuild = VORSK_PACKAGE_BUILD_DIR;

// The shell's own lookup answers, with a nonzero status when nothing is found. The name is pasted
// into the command unquoted, so it must be a plain program name.
bool have_tool(const std::string& name)
{
    return run_program({"sh", "-c", "command -v " + name}, limited(10)).status == 0;
}

// Skips (or fails under VORSK_REQUIRE_ALL) unless every tool is on PATH.
#define REQUIRE_TOOLS(...)                                                             \
    do {                                                                               \
        for (const char* tool : {__VA_ARGS__}) {                                       \
            if (!have_tool(tool)) {                                                    \
                VORSK_SKIP_OR_FAIL(std::string(tool) + " is not installed (see scripts/packages/package.txt)"); \
            }                                                                          \
        }                                                                              \
    } while (0)

// Everything a failed run left behind, for use as the message of an assertion.
std::string describe(const run_result& r)
{
    return "status " + std::to_string(r.status) + "\n--- stdout\n" + r.out + "\n--- stderr\n" + r.err;
}

// A final newline adds no empty last line, and empty text gives an empty list, so a tool that
// printed nothing compares equal to {}.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The options as the program itself lists them in its usage text.
std::set<std::string> usage_options()
{
    run_result r = run_vorsk({"--help"}, limited(30));
    // These two are put in by hand; the others come from the usage rows. A set makes it harmless
    // if a row names one of them again.
    std::set<std::string> options = {"-h", "--help"};
    // A row starts with exactly two spaces and then the option, and only that first option is
    // taken: "  --slow-read-time TTT" gives --slow-read-time. Deeper indented continuation lines
    // do not match.
    std::regex row(R"(^  (-[A-Za-z0-9-]+))");
    for (const std::string& line : lines_of(r.err)) {
        std::smatch m;
        if (std::regex_search(line, m, row)) {
            options.insert(m[1]);
        }
    }
    return options;
}

// The manual page as man renders it, plain text without overstriking.
run_result render_manual(const std::string& page)
{
    // The page's path goes in as $0, so the shell never parses it. The fixed width keeps line
    // breaks the same on every terminal. The status is that of col, the last in the pipe, so
    // callers also look at standard error for what man had to say.
    return run_program({"sh", "-c", "MANWIDTH=80 man --warnings -l \"$0\" | col -b", page},
                       limited(60));
}

// The messages of mandoc's lint that judge the page itself, not which other
// manuals this machine happens to have installed and indexed.
std::vector<std::string> lint_findings(const std::string& lintOutput)
{
    std::vector<std::string> findings;
    for (const std::string& line : lines_of(lintOutput)) {
        // Both messages depend on the manuals installed on the machine, so they would make the
        // result differ from one host to another.
        if (line.find("referenced manual not found") != std::string::npos ||
            line.find("mandoc.db") != std::string::npos) {
            continue;
        }
        findings.push_back(line);
    }
    return findings;
}

// Gives the full path of a .deb in dir, or an empty string when there is none or dir cannot be
// opened. With several, the last one readdir returns wins, so dir should hold a single package.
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

// systemd-analyze verify of vorsk@sda.service and its timer as installed under
// root: the units' own lines, the programs they name and their manual page are
// all looked up there. The few units of systemd itself that ours depend on
// come from this machine's systemd, copied in beside them.
run_result verify_units(const std::string& root, const std::string& unitDir)
{
    // With -n a file already there is kept, so the package's own units are the ones verified, not
    // copies the machine may have. The copies stay in root afterwards.
    run_program({"sh", "-c", "cp -a -n /usr/lib/systemd/system/. \"$0\"/", root + "/" + unitDir}, limited(60));
    return run_program({"env", "MANPATH=" + root + "/usr/share/man", "systemd-analyze", "verify", "--root=" + root,
                        "vorsk@sda.service", "vorsk@sda.timer"},
                       limited(120));
}

TEST(ManualPage, PassesMandocLintWithoutWarnings)
{
    REQUIRE_TOOLS("mandoc");
    run_result r = run_program({"mandoc", "-T", "lint", "-W", "all", kSource + "/man/vorsk.8"}, limited(60));
    // Judged by the messages left after filtering, from both streams, rather than by the exit
    // status, which ignored messages could also affect.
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
        // The newlines on both sides require the heading to stand alone at the left margin, so the
        // same word inside a paragraph does not count.
        EXPECT_NE(r.out.find("\n" + std::string(section) + "\n"), std::string::npos) << section;
    }
    std::set<std::string> options = usage_options();
    // Guards the loop below: if the usage format changed and no row matched, only -h and --help
    // would remain and the test would pass having checked almost nothing.
    ASSERT_GT(options.size(), 15u) << "the usage text lists the options";
    for (const std::string& option : options) {
        // Each option heads its own entry, alone or after its short form.
        std::regex entry("\n +(-[a-z], )?" + option + "[ ,\n]");
        // The character after the option must be a space, comma or newline, so an entry for
        // --scrub-time-days does not pass for --scrub-time.
        EXPECT_TRUE(std::regex_search(r.out, entry)) << option << " has no entry in the manual page";
    }
}

TEST(BashCompletion, OffersEveryOptionAndFilesForFileOptions)
{
    REQUIRE_TOOLS("bash");
    temp_dir dir;
    write_file(dir / "scan.sum", "");
    // Stands in for an interactive shell: complete_at fills the variables bash sets before a
    // completion, puts the cursor on the last word, calls _vorsk and prints its replies one per
    // line. For "vorsk -" COMP_CWORD is 1. The === line separates the replies of the two calls.
    std::string script = "source \"$0\"; "
                         "complete_at() { COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); COMPREPLY=(); _vorsk; "
                         "printf '%s\\n' \"${COMPREPLY[@]}\"; }; "
                         "complete_at vorsk -; echo ===; complete_at vorsk --summary \"$1/sc\"";
    run_result r = run_program({"bash", "-c", script, kSource + "/dist/bash-completion/vorsk", dir.path}, limited(30));
    ASSERT_EQ(r.status, 0) << describe(r);
    std::vector<std::string> lines = lines_of(r.out);
    auto mark = std::find(lines.begin(), lines.end(), "===");
    ASSERT_NE(mark, lines.end()) << r.out;
    std::set<std::string> offered(lines.begin(), mark);
    // Equality works both ways: an option missing from the completion fails, and so does one the
    // program no longer lists.
    EXPECT_EQ(offered, usage_options());
    // The directory holds only scan.sum, so completing "sc" after --summary must give that one
    // path and no options.
    EXPECT_EQ(std::vector<std::string>(mark + 1, lines.end()), std::vector<std::string>{dir / "scan.sum"});
}

TEST(Install, PutsEverythingUnderThePrefixAndPointsTheUnitsThere)
{
    REQUIRE_TOOLS("systemd-analyze", "man");
    temp_dir prefix;
    // Installs from the finished build tree into a scratch prefix, so no root rights are needed
    // and the system stays untouched.
    run_result inst = run_program({VORSK_PACKAGE_CMAKE, "--install", kBuild, "--prefix", prefix.path}, limited(120));
    ASSERT_EQ(inst.status, 0) << describe(inst);
    for (const char* file : {"bin/vorsk", "share/man/man8/vorsk.8", "lib/systemd/system/vorsk@.service",
                             "lib/systemd/system/vorsk@.timer", "share/bash-completion/completions/vorsk",
                             "etc/default/vorsk", "share/doc/vorsk/copyright"}) {
        EXPECT_TRUE(file_exists(prefix / file)) << file;
    }
    std::string unit = read_file(prefix / "lib/systemd/system/vorsk@.service");
    // The newline before and the space after pin down the whole path, so a unit still naming
    // another prefix fails.
    EXPECT_NE(unit.find("\nExecStart=" + prefix.path + "/bin/vorsk "), std::string::npos) << unit;
    // The "-" before the path tells systemd to carry on when the file is missing.
    EXPECT_NE(unit.find("\nEnvironmentFile=-" + prefix.path + "/etc/default/vorsk\n"), std::string::npos) << unit;

    // The units as installed name a program that exists there, so systemd can
    // check them as they stand.
    temp_dir units;
    // The templates are saved under an instance name, so that systemd-analyze checks them with sda
    // filled in.
    write_file(units / "vorsk@sda.service", unit);
    write_file(units / "vorsk@sda.timer", read_file(prefix / "lib/systemd/system/vorsk@.timer"));
    run_result v = run_program({"env", "MANPATH=" + prefix.path + "/share/man", "systemd-analyze", "verify",
                                units / "vorsk@sda.service", units / "vorsk@sda.timer"},
                               limited(120));
    EXPECT_EQ(v.status, 0) << describe(v);
    // Checked besides the status, because systemd-analyze can print warnings and still exit with
    // 0.
    EXPECT_EQ(v.out + v.err, "");
}

// One Debian package for the whole suite: building it takes a few seconds.
class DebianPackage : public testing::Test {
protected:
    // Runs once before the first test of the suite. A failure is only noted in why_, and SetUp
    // then fails each test with that text instead of letting it work on a missing package.
    static void SetUpTestSuite()
    {
        out_ = new temp_dir;
        root_ = new temp_dir;
        run_result r = run_program({VORSK_PACKAGE_CPACK, "--config", kBuild + "/CPackConfig.cmake", "-G", "DEB", "-B",
                                    out_->path},
                                   limited(300));
        deb_ = find_deb(out_->path);
        // Both are needed: cpack must succeed and must have left a .deb where find_deb looks.
        if (r.status != 0 || deb_.empty()) {
            why_ = "cpack failed: " + describe(r);
            return;
        }
        // Unpacks the files only; no maintainer script runs and nothing is registered with dpkg.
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
        // Comes before the check of why_: without dpkg-deb the suite's setup has failed as well,
        // and the missing tool should be reported as such, not as a broken package.
        REQUIRE_TOOLS("dpkg-deb");
        ASSERT_EQ(why_, "");
    }
    // The first line of one control field, without its newline. A field the package lacks gives an
    // empty string, which is how the Maintainer check notices it.
    static std::string field(const char* name)
    {
        run_result r = run_program({"dpkg-deb", "-f", deb_, name}, limited(30));
        return r.out.empty() ? "" : r.out.substr(0, r.out.find('\n'));
    }

    // Shared by all tests of the suite, as gtest makes a new fixture object for each one. The
    // directories are pointers so that they are created in SetUpTestSuite and deleted in
    // TearDownTestSuite, not at program start and exit.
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
         {"usr/bin/vorsk", "usr/share/man/man8/vorsk.8.gz", "usr/lib/systemd/system/vorsk@.service",
          "usr/lib/systemd/system/vorsk@.timer", "usr/share/bash-completion/completions/vorsk", "etc/default/vorsk",
          "usr/share/doc/vorsk/copyright", "usr/share/doc/vorsk/changelog.gz"}) {
        EXPECT_TRUE(file_exists(root_->path + "/" + file)) << file;
    }
    // --help is the usage text on standard error and exit status 1.
    run_result r = run_program({root_->path + "/usr/bin/vorsk", "--help"}, limited(30));
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.out, "");
    // rfind with position 0 is a prefix test: the usage must be the very first output and name the
    // program by the path it was started with.
    EXPECT_EQ(r.err.rfind("Usage: " + root_->path + "/usr/bin/vorsk [options...] /dev/sdXXX", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("  --slow-read-time TTT"), std::string::npos) << r.err;
}

TEST_F(DebianPackage, IsForThisMachineAndKeepsTheOptionsFileAsAConffile)
{
    run_result arch = run_program({"dpkg", "--print-architecture"}, limited(30));
    EXPECT_EQ(field("Package"), "vorsk");
    // dpkg ends its answer with a newline that field() has cut off, so it is added back for the
    // comparison.
    EXPECT_EQ(field("Architecture") + "\n", arch.out);
    EXPECT_NE(field("Maintainer"), "");
    // Reads the list straight from the package's control archive. It must hold exactly the options
    // file, which dpkg then treats as a conffile and does not silently overwrite on upgrade when
    // the operator has edited it.
    run_result conffiles = run_program({"sh", "-c", "dpkg-deb --ctrl-tarfile \"$0\" | tar -xOf - ./conffiles", deb_},
                                       limited(30));
    EXPECT_EQ(conffiles.out, "/etc/default/vorsk\n") << describe(conffiles);
}

TEST_F(DebianPackage, ShipsUnitsThatSystemdAccepts)
{
    REQUIRE_TOOLS("systemd-analyze", "man");
    // This path is under usr/lib, where the Debian package puts its units, while the plain install
    // above uses lib below its prefix.
    run_result r = verify_units(root_->path, "usr/lib/systemd/system");
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out + r.err, "");
}

TEST_F(DebianPackage, ShipsACompressedManualPageThatRenders)
{
    REQUIRE_TOOLS("man", "col");
    // The page is passed still compressed, since man unpacks it itself.
    run_result r = render_manual(root_->path + "/usr/share/man/man8/vorsk.8.gz");
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("--scrub-time-days days"), std::string::npos) << r.out;
}

TEST_F(DebianPackage, PassesLintianWithoutErrors)
{
    REQUIRE_TOOLS("lintian");
    // A limit of 0 shows every occurrence of a tag instead of cutting off repeated ones.
    run_result r = run_program({"lintian", "--tag-display-limit", "0", deb_}, limited(300));
    std::vector<std::string> errors;
    for (const std::string& line : lines_of(r.out)) {
        // Lintian starts each line with the severity; only errors are collected, so warnings do
        // not appear in the list.
        if (line.rfind("E: ", 0) == 0) {
            errors.push_back(line);
        }
    }
    EXPECT_EQ(errors, std::vector<std::string>{}) << describe(r);
    EXPECT_EQ(r.status, 0) << describe(r);
}

} // namespace
