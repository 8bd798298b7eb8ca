// The command line, the node check, the hub file and what the run prints,
// run through the built program.
#include "test_support.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using table_cases::PrintTo;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Keeps the program from being found anywhere but where a test puts it.
void empty_path()
{
	// Test bodies pass this as the set-up callback of run_importer_within, so that the new PATH
	// meets the program and not the test runner. The last argument 1 overwrites a PATH that is
	// already set. The variable names a missing folder instead of being unset, because C library
	// searches such as execvp fall back to a default path when there is no PATH.
	setenv("PATH", "/nonexistent", 1);
}

// ASSERT_EQ leaves only this helper when it fails. The failure is recorded, but the calling test
// carries on with its next line, so callers must not count on the fifo being there.
void make_fifo(const temp_dir& dir, const std::string& rel)
{
	// mkfifo fails with EEXIST when something already has the name, so that goes first. remove_all
	// accepts a path that does not exist.
	fs::remove_all(dir.at(rel));
	ASSERT_EQ(mkfifo(dir.at(rel).c_str(), 0644), 0);
}

// The incoming file most tests use: two messages and an ADD.
const std::string three_entries = wall_entry("123456NODE1", "S", {"one"}) +
                                  wall_entry("123456NEWNODE", "ADD") +
                                  wall_entry("123456NODE2", "S", {"two"});

// ---------------------------------------------------------------------------
// Options

struct refused_option {
	// The name becomes the last part of the test's name. GoogleTest takes only letters, digits and
	// underscores there and wants each name once per suite, so options are spelled out, as in
	// "dash_x" for "-x". The same holds for the name field of the other case tables.
	const char* name;
	std::string arg;
};

class refused_options : public ::testing::TestWithParam<refused_option> {};

// An incoming file is waiting while the option is tried. A program that complained but went on to
// import would change the folder, and the second snapshot would differ from the first.
TEST_P(refused_options, option_is_echoed_on_standard_error_and_touches_nothing)
{
	const refused_option& c = GetParam();
	node_dir dir(three_entries);
	const std::string before = dir.snapshot();
	run_result r = run_importer_within(dir.path(), {c.arg});
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, "");
	// The argument is echoed whole, not just the part up to a special character: "--check=hub"
	// must come back as '--check=hub'.
	EXPECT_EQ(r.err, "wall_importer: unknown option '" + c.arg + "'\nTry 'wall_importer --help'.\n");
	EXPECT_EQ(dir.snapshot(), before);
}

// These are near misses of options that exist. They pin that short options are not combined
// ("-hV"), that options are matched by letter case ("-H", "-v", "--HELP"), that a known option
// with a value attached is unknown, and that "-" and "--" count as options and not as words or
// separators.
INSTANTIATE_TEST_SUITE_P(command_line, refused_options,
                         ::testing::Values(refused_option{"dash_x", "-x"},
                                           refused_option{"helpx", "--helpx"},
                                           refused_option{"dry_run", "--dry-run"},
                                           refused_option{"short_options_together", "-hV"},
                                           refused_option{"long_option_after_one_dash", "-help"},
                                           refused_option{"upper_case_short_h", "-H"},
                                           refused_option{"lower_case_short_v", "-v"},
                                           refused_option{"lone_dash", "-"},
                                           refused_option{"double_dash", "--"},
                                           refused_option{"upper_case_help", "--HELP"},
                                           refused_option{"check_with_value", "--check=hub"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct accepted_option {
	const char* name;
	std::string option;
	std::vector<std::string> after; // the words that follow it
	// The expected text is not written down here. It is taken from a run with this option alone,
	// so a change of the help text needs no change in the table.
	std::string long_form;          // the option that prints the same alone
};

class help_and_version : public ::testing::TestWithParam<accepted_option> {};

// The program runs twice in one folder: first with the long form alone, to get the reference
// output, then with the option under test and the words behind it. The snapshot is compared after
// each run, so a change can be pinned on the run that made it.
TEST_P(help_and_version, print_the_same_whatever_follows_and_touch_nothing)
{
	const accepted_option& c = GetParam();
	node_dir dir(three_entries);
	const std::string before = dir.snapshot();
	run_result alone = run_importer_within(dir.path(), {c.long_form});
	EXPECT_EQ(alone.status, 0);
	EXPECT_EQ(alone.err, "");
	// Without this check two runs that both print nothing would compare equal further down and the
	// test would pass.
	EXPECT_NE(alone.out, "");
	EXPECT_EQ(dir.snapshot(), before);
	std::vector<std::string> args{c.option};
	args.insert(args.end(), c.after.begin(), c.after.end());
	run_result r = run_importer_within(dir.path(), args);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, alone.out);
	EXPECT_EQ(dir.snapshot(), before);
}

// A help or version option that comes first settles the run, and what follows is not even checked:
// "--version --bogus y" prints the version, although "--bogus" alone is refused as unknown. The
// short forms are compared with the output of their long forms.
INSTANTIATE_TEST_SUITE_P(
    command_line, help_and_version,
    ::testing::Values(accepted_option{"help_hub", "--help", {"hub"}, "--help"},
                      accepted_option{"help_version", "--help", {"--version"}, "--help"},
                      accepted_option{"version_x", "--version", {"x"}, "--version"},
                      accepted_option{"version_unknown_option", "--version", {"--bogus", "y"},
                                      "--version"},
                      accepted_option{"short_help", "-h", {}, "--help"},
                      accepted_option{"short_help_hub", "-h", {"hub"}, "--help"},
                      accepted_option{"short_version", "-V", {}, "--version"},
                      accepted_option{"short_version_before_check", "-V", {"--check"},
                                      "--version"}),
    [](const auto& info) { return std::string(info.param.name); });

// The message names the option that came first on the line, not the one that was added to it. That
// is why --check and --quiet have a text each, and a pair such as "--quiet --check" gets the text
// of --quiet.
const std::string check_takes_no_option =
    "wall_importer: --check takes no other option beside it\nTry 'wall_importer --help'.\n";
const std::string quiet_takes_no_option =
    "wall_importer: --quiet takes no other option beside it\nTry 'wall_importer --help'.\n";

struct option_line {
	const char* name;
	std::vector<std::string> args;
	std::string err;
};

class refused_option_lines : public ::testing::TestWithParam<option_line> {};

// Compared with refused_options, the expected error is given whole per case, since it depends on
// which option is met first and not on a single argument.
TEST_P(refused_option_lines, an_option_anywhere_is_refused_and_touches_nothing)
{
	const option_line& c = GetParam();
	node_dir dir(three_entries);
	const std::string before = dir.snapshot();
	run_result r = run_importer_within(dir.path(), c.args);
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, c.err);
	EXPECT_EQ(dir.snapshot(), before);
}

// Words are passed over until the first option, and that one decides. In "x -y --help" it is "-y",
// so the line is refused and no help is printed. In "-x --check" it is "-x", so the error is about
// an unknown option, while "--check -x" gets the text of --check. After --quiet a second option is
// refused even when it is --quiet again or --help.
INSTANTIATE_TEST_SUITE_P(
    command_line, refused_option_lines,
    ::testing::Values(
        option_line{"hub_then_unknown", {"hub", "-x"},
                    "wall_importer: unknown option '-x'\nTry 'wall_importer --help'.\n"},
        option_line{"unknown_then_hub", {"-x", "hub"},
                    "wall_importer: unknown option '-x'\nTry 'wall_importer --help'.\n"},
        option_line{"double_dash_after_hub", {"hub", "--"},
                    "wall_importer: unknown option '--'\nTry 'wall_importer --help'.\n"},
        option_line{"first_option_decides", {"x", "-y", "--help"},
                    "wall_importer: unknown option '-y'\nTry 'wall_importer --help'.\n"},
        option_line{"check_with_an_option", {"--check", "-x"}, check_takes_no_option},
        option_line{"check_with_an_option_before", {"-x", "--check"},
                    "wall_importer: unknown option '-x'\nTry 'wall_importer --help'.\n"},
        option_line{"quiet_with_check", {"--quiet", "--check"}, quiet_takes_no_option},
        option_line{"check_with_quiet", {"hub", "--check", "--quiet"}, check_takes_no_option},
        option_line{"quiet_twice", {"--quiet", "hub", "--quiet"}, quiet_takes_no_option},
        option_line{"quiet_with_help_behind", {"--quiet", "--help"}, quiet_takes_no_option},
        option_line{"quiet_with_a_value", {"--quiet=yes"},
                    "wall_importer: unknown option '--quiet=yes'\nTry 'wall_importer --help'.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// --quiet: the same run without the banner, the dots and the "Non-added
// node" lines on standard output; every other line, and standard error,
// as without it.
struct quiet_case {
	const char* name;
	std::vector<std::string> args;
	std::string incoming;
	// Puts a directory where the store file belongs. The store then cannot be opened, and the
	// messages have to be kept in the incoming file.
	bool store_a_directory;
	std::string out;
	std::string err;
	int status;
};

class quiet_run : public ::testing::TestWithParam<quiet_case> {};

// Both streams are compared whole, so a line that --quiet drops by mistake shows up just as one
// that it should have dropped.
TEST_P(quiet_run, keeps_every_other_line)
{
	const quiet_case& c = GetParam();
	node_dir dir(c.incoming);
	if (c.store_a_directory) {
		dir.make_dir("int-wall.dat");
	}
	// With PATH pointing nowhere, a bullet.exe installed on the test machine cannot be picked up,
	// and the hub case gets its "not found" line everywhere.
	const run_result r = run_importer_within(dir.path(), c.args, [] { setenv("PATH", "/nonexistent", 1); });
	EXPECT_EQ(r.out, c.out);
	EXPECT_EQ(r.err, c.err);
	EXPECT_EQ(r.status, c.status);
}

// Unlisted and refused senders, control entries of both roles, messages.
const std::string quiet_entries =
    wall_entry("123456NODE1", "S", {"a"}) + wall_entry("123456NEWBBS", "ADD") +
    wall_entry("123456BADNODE", "S", {"b"}) + wall_entry("123456NODE1", "LIST SITES", {"NODE1"}) +
    wall_entry("123456NEWBBS", "S", {"c"}) + wall_entry("123456OTHER", "S", {"d"});

// The counts follow from the six entries of quiet_entries. The messages a, c and d are stored, b
// is refused because BADNODE is on the bad list, and the ADD and the LIST SITES are the two
// control entries: 3 + 1 + 2 + 0 kept = 6. The hub run has the same counts but ends with 255,
// because it could not start bullet.exe for the node it added.
INSTANTIATE_TEST_SUITE_P(
    command_line, quiet_run,
    ::testing::Values(
        quiet_case{"ordinary_node", {"--quiet"}, quiet_entries, false,
                   "Adding node NEWBBS\nGetting Inter-WALL node listing from HUB NODE1\n"
                   "\nRemoving old .\\extern\\wall.dat\n",
                   "wall_importer: refused 1 entries from BADNODE: it is in .\\wall.bad\n" +
                       summary_of_incoming + "3 stored, 1 refused, 2 control entries, 0 kept\n",
                   0},
        // "hub" beside it, before or after: the hub's run.
        quiet_case{"hub", {"--quiet", "hub"}, quiet_entries, false,
                   "Adding node NEWBBS\nHub sending nodelist\nCannot start bullet.exe for NEWBBS\n"
                   "HUB ignoring full node listing\n\nRemoving old .\\extern\\wall.dat\n",
                   "wall_importer: bullet.exe: not found in the current directory or along PATH\n"
                   "wall_importer: refused 1 entries from BADNODE: it is in .\\wall.bad\n" +
                       summary_of_incoming + "3 stored, 1 refused, 2 control entries, 0 kept\n",
                   255},
        quiet_case{"hub_in_front", {"HUB", "--quiet"}, wall_entry("123456NODE1", "LIST SITES", {"x"}),
                   false, "HUB ignoring full node listing\n\nRemoving old .\\extern\\wall.dat\n",
                   summary_of_incoming + "0 stored, 0 refused, 1 control entries, 0 kept\n", 0},
        quiet_case{"not_hub_words", {"--quiet", "hbu"}, wall_entry("123456NODE2", "S", {"a"}), false,
                   "\nRemoving old .\\extern\\wall.dat\n",
                   "wall_importer: 'hbu' is not 'hub': running as an ordinary node\n" +
                       summary_of_incoming + "1 stored, 0 refused, 0 control entries, 0 kept\n",
                   0},
        // The red lines stay, and so do the lines of what is kept.
        quiet_case{"keeping", {"--quiet"}, messages(0, 2), true,
                   "\x1b[1;31mCannot open .\\int-wall.dat file\x1b[0m\n"
                   "\nKeeping 2 entries in .\\extern\\wall.dat\n",
                   "wall_importer: .\\int-wall.dat: Is a directory\n" + summary_of_incoming +
                       "0 stored, 0 refused, 0 control entries, 2 kept\n",
                   255}),
    [](const auto& info) { return std::string(info.param.name); });

// A list that cannot be opened is said under --quiet too.
TEST(command_line, quiet_run_says_a_node_list_it_cannot_open)
{
	// The one message comes from NODE1, so nothing but the missing list can cause a line beyond
	// the usual ones.
	node_dir dir(wall_entry("123456NODE1", "S", {"a"}));
	std::filesystem::remove(dir.at("wall.lst"));
	const run_result r = run_importer_within(dir.path(), {"--quiet"});
	EXPECT_EQ(r.out, "Cannot open .\\wall.lst\n\nRemoving old .\\extern\\wall.dat\n");
	EXPECT_EQ(r.err, "wall_importer: .\\wall.lst: No such file or directory\n" + summary_of_incoming +
	                     "1 stored, 0 refused, 0 control entries, 0 kept\n");
	// A node list that cannot be opened is reported on both streams but does not fail the run: the
	// message is stored, the incoming file is removed and the status stays 0.
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(compare_store(dir.read("int-wall.dat"), {stored_record("S", "NODE1", "a")}), "");
}

// The two runs are compared with each other, and their status is not fixed to a number. No
// callback changes PATH here, so whether bullet.exe is found for the waiting ADD depends on the
// machine. The search for "as the hub" is what stops two equal but wrong reports from passing.
// "Hub" also shows that letter case does not matter in the word.
TEST(command_line, check_takes_hub_before_or_after_it)
{
	node_dir dir(three_entries);
	const std::string before = dir.snapshot();
	const run_result after = run_importer_within(dir.path(), {"--check", "hub"});
	const run_result in_front = run_importer_within(dir.path(), {"Hub", "--check"});
	EXPECT_EQ(in_front.status, after.status);
	EXPECT_EQ(in_front.err, "");
	EXPECT_EQ(in_front.out, after.out);
	EXPECT_NE(after.out.find("as the hub"), std::string::npos) << after.out;
	EXPECT_EQ(dir.snapshot(), before);
}

// --check takes the words a run takes, and reports the role they give; a
// listing that would replace the node list is one a run with them keeps.
TEST(command_line, check_takes_the_words_of_a_run)
{
	const std::string listing = wall_entry("123456HUBNODE", "LIST SITES", {"NODEA"});
	node_dir dir(listing);
	const std::string before = dir.snapshot();
	// Taking --check out of either line leaves the words "hub" and "extra", which the report joins
	// with a space to 'hub extra'. Since that is not the single word "hub", the role is an
	// ordinary node.
	const std::vector<std::vector<std::string>> lines = {
	    {"hub", "--check", "extra"}, {"--check", "hub", "extra"}};
	for (const auto& args : lines) {
		const run_result r = run_importer_within(dir.path(), args);
		// The listing that a run would keep counts as a problem, and so the check ends with 255,
		// the status that the real run further down gives as well.
		EXPECT_EQ(r.status, 255);
		EXPECT_EQ(r.err, "");
		EXPECT_TRUE(r.out.starts_with(
		    "Checking the node in the current directory, as an ordinary node; nothing is "
		    "changed\n"
		    "command line 'hub extra': not 'hub'; a run is an ordinary node that keeps node "
		    "listings instead of taking them\n"))
		    << r.out;
		EXPECT_NE(r.out.find("\nproblem: command line 'hub extra': not 'hub'; a run keeps 1 node "
		                     "listing\n"),
		          std::string::npos)
		    << r.out;
	}
	EXPECT_EQ(dir.snapshot(), before);
	// The run that the report foretells.
	const run_result ran = run_importer_within(dir.path(), {"hub", "extra"});
	// The same words without --check, in the same folder: the run fails with 255 and leaves the
	// incoming file byte for byte as it was, which is what the check had announced.
	EXPECT_EQ(ran.status, 255);
	EXPECT_EQ(dir.read("extern/wall.dat"), listing);
}

// "hub" is a word and not an option, so --help is still the first option on the line and wins.
TEST(command_line, help_after_hub_asks_for_help)
{
	node_dir dir(three_entries);
	const std::string before = dir.snapshot();
	const run_result r = run_importer_within(dir.path(), {"hub", "--help"});
	EXPECT_EQ(r.status, 0);
	// Takes the first line with its line end. If there is no newline at all, find gives npos, npos
	// + 1 wraps to 0 and the result is an empty string, so the comparison fails in the ordinary
	// way.
	EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "Usage: wall_importer [--quiet] [hub]\n");
	EXPECT_EQ(dir.snapshot(), before);
}

// An empty folder is enough, because help must not need the files of a node. It must not create
// one either, which the last check makes sure of.
TEST(command_line, help_lists_the_options_the_exit_statuses_and_the_manual)
{
	temp_dir dir;
	run_result r = run_importer_within(dir.path(), {"--help"});
	ASSERT_EQ(r.status, 0);
	// The leading line break, the two spaces of indent and the space behind make a match possible
	// only where the option heads its own line. A mention inside a sentence does not count.
	for (const char* option :
	     {"\n  hub ", "\n  --quiet ", "\n  --check ", "\n  -h, --help ", "\n  -V, --version "})
		EXPECT_NE(r.out.find(option), std::string::npos) << "no line for" << option;
	const std::size_t statuses = r.out.find("Exit status:\n");
	ASSERT_NE(statuses, std::string::npos);
	// The search starts at the heading, so a number higher up in the text cannot match. The
	// heading's own line break serves as the first character of the pattern for the status
	// directly below it.
	for (const char* status : {"\n  0 ", "\n  2 ", "\n  255 "})
		EXPECT_NE(r.out.find(status, statuses), std::string::npos) << "no exit status" << status;
	EXPECT_NE(r.out.find("man wall_importer"), std::string::npos);
	EXPECT_EQ(dir.names(), std::vector<std::string>{});
}

TEST(command_line, version_names_the_program_its_copyright_and_licence)
{
	temp_dir dir;
	run_result r = run_importer_within(dir.path(), {"--version"});
	ASSERT_EQ(r.status, 0);
	// The version number is part of the expected text, so this line has to change together with
	// the program's version.
	EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "wall_importer 1.1\n");
	EXPECT_NE(r.out.find("\nCopyright "), std::string::npos);
	EXPECT_NE(r.out.find("\nLicense "), std::string::npos);
	EXPECT_EQ(dir.names(), std::vector<std::string>{});
}

// Help and version have no other work than to print. If the text cannot be written, the program
// has to report that and fail instead of ending with 0.
class full_standard_output : public ::testing::TestWithParam<const char*> {};

TEST_P(full_standard_output, says_so_on_standard_error)
{
	temp_dir dir;
	// On Linux /dev/full can be opened for writing, but each write to it fails as if the disk were
	// full. The callback puts it in place of standard output, so it has to act on the program's
	// process and not on the test's own.
	run_result r = run_importer_within(dir.path(), {GetParam()}, [] {
		const int fd = open("/dev/full", O_WRONLY);
		// If the set-up itself fails, the process ends with 126. The test expects 255, so this
		// cannot be mistaken for the program's own failure.
		if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0)
			_exit(126);
		// dup2 has made standard output a second descriptor for the same device, so the first one
		// is no longer needed.
		close(fd);
	});
	EXPECT_EQ(r.err, "wall_importer: cannot write to standard output\n");
	EXPECT_EQ(r.status, 255);
}

// The parameter is the option itself, and hyphens are not allowed in test names. Dropping the
// first two characters turns "--help" into "help".
INSTANTIATE_TEST_SUITE_P(command_line, full_standard_output,
                         ::testing::Values("--help", "--version"),
                         [](const auto& info) { return std::string(info.param).substr(2); });

// ---------------------------------------------------------------------------
// --check

// What each set-up makes --check say is in node_check_e2e_test.cpp.

struct hub_check_case {
	const char* name;
	std::vector<std::string> args;
	// Whether an executable named bullet.exe lies in the node directory. If not, it is nowhere to
	// be found, as PATH leads nowhere in this test.
	bool with_program;
	std::string program_line;
	std::string last_line;
	int status;
};

class as_the_hub : public ::testing::TestWithParam<hub_check_case> {};

// The first line, two lines in the middle and the last line of the report are checked, each with
// the line breaks around it, so that a longer line which merely contains the text does not match.
// The rest of the report is left open.
TEST_P(as_the_hub, tells_where_the_hub_program_would_be_found)
{
	const hub_check_case& c = GetParam();
	node_dir dir(three_entries);
	// copy_file carries over the permission bits, so the copy can be executed like its source. It
	// is made before the snapshot and therefore belongs to the state that must not change.
	if (c.with_program)
		fs::copy_file(ARGV_LOGGER_BIN, dir.at("bullet.exe"));
	const std::string before = dir.snapshot();
	run_result r = run_importer_within(dir.path(), c.args, empty_path);
	EXPECT_TRUE(r.out.starts_with("Checking the node in the current directory, as the hub; "
	                              "nothing is changed\n"))
	    << r.out;
	EXPECT_NE(r.out.find("\nhub file .\\wall.hub: not used; this node is the hub, and it "
	                     "ignores node listings\n"),
	          std::string::npos)
	    << r.out;
	EXPECT_NE(r.out.find("\n" + c.program_line + "\n"), std::string::npos) << r.out;
	EXPECT_TRUE(r.out.ends_with("\n" + c.last_line + "\n")) << r.out;
	EXPECT_EQ(r.status, c.status);
	// The check does not run the program.
	EXPECT_EQ(dir.snapshot(), before);
}

const std::string imports_all = "A run now would import everything that waits.";
const std::string program_not_found = "bullet.exe: not found in the current directory or along "
                                      "PATH; a new node would not be sent the node listing";

// three_entries holds an ADD for NEWNODE, and for a new node the hub has to start bullet.exe.
// Without the program that is the one problem counted in "1 problem", and the status becomes 255.
// With it the same entries give 0.
INSTANTIATE_TEST_SUITE_P(node_check, as_the_hub,
    ::testing::Values(hub_check_case{"program_here", {"--check", "hub"}, true,
                                     "bullet.exe: found at ./bullet.exe", imports_all, 0},
                      hub_check_case{"program_here_upper_case", {"HUB", "--check"}, true,
                                     "bullet.exe: found at ./bullet.exe", imports_all, 0},
                      hub_check_case{"no_program", {"--check", "hub"}, false, program_not_found,
                                     "A run now would exit 255 or keep entries: 1 problem.",
                                     255}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A NUL byte in a directory file

struct bad_directory_case {
	const char* name;
	std::string file;
	// Puts the file in its bad state. It gets the file name as an argument, so one function serves
	// both torvnet.pth and int-wall.pth.
	void (*make)(const temp_dir&, const std::string& file);
	std::string cause;
	// Runs the program as an unprivileged user. Root may read a file whatever its permission bits
	// say, so the unreadable case would not fail for a test run as root.
	bool as_nobody = false;
};

class bad_directory_file : public ::testing::TestWithParam<bad_directory_case> {};

// Standard output must hold nothing but the "Bad directory" line, so the program has to give up
// before it prints the banner. The unchanged snapshot shows that the waiting entries were not
// touched on the way.
TEST_P(bad_directory_file, run_stops_before_the_banner_and_opens_nothing)
{
	const bad_directory_case& c = GetParam();
	node_dir dir(three_entries);
	// Cut at its NUL, the directory would name this file.
	dir.write("victim", "keep me\r\n");
	c.make(dir, c.file);
	// The folder is opened up before the one file loses its permissions. The other way round, the
	// wider access could undo what the case is about.
	if (c.as_nobody)
		dir.open_to_everyone();
	if (c.as_nobody)
		fs::permissions(dir.at(c.file), fs::perms::none);
	// Taken after the set-up, so the bad file and its permissions are part of what has to stay the
	// same.
	const std::string before = dir.snapshot();
	run_result r = run_importer_within(dir.path(), {}, c.as_nobody ? become_nobody : nullptr);
	EXPECT_EQ(r.out, "Bad directory in " + c.file + "\n");
	EXPECT_EQ(r.err, "wall_importer: " + c.file + ": " + c.cause + "\n");
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(dir.snapshot(), before);
}

void nul_byte(const temp_dir& d, const std::string& file)
{
	// The length is given because a string built from the bare literal would end at the NUL. The
	// count is 6 for "victim", 1 for the NUL, 10 for "/whatever/" and 2 for the line end, 19 in
	// all.
	d.write(file, std::string("victim\0/whatever/\r\n", 19));
}

void directory(const temp_dir& d, const std::string& file)
{
	d.make_dir(file);
}

// A plain open of a fifo for reading waits until some process opens it for writing. The expected
// cause is "not a regular file", so the program has to notice the kind of file and not hang on it.
void fifo(const temp_dir& d, const std::string& file)
{
	make_fifo(d, file);
}

// The link exists but its target does not. Opening it gives the same error as a file that is
// absent, and yet the expected cause speaks of the link: a dangling link has to be told apart from
// no file at all.
void link_to_nothing(const temp_dir& d, const std::string& file)
{
	ASSERT_EQ(symlink("gone", d.at(file).c_str()), 0);
}

// The target is looked up from the folder of the link, so a link whose target is its own file name
// leads back to itself, and opening it ends with ELOOP.
void link_loop(const temp_dir& d, const std::string& file)
{
	ASSERT_EQ(symlink(file.c_str(), d.at(file).c_str()), 0);
}

void text(const temp_dir& d, const std::string& file)
{
	// The content is a good directory line. Only the permissions taken away by the test make this
	// file fail.
	d.write(file, "victim\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    command_line, bad_directory_file,
    ::testing::Values(
        bad_directory_case{"nul_in_torvnet_pth", "torvnet.pth", nul_byte,
                           "its first line holds a NUL byte"},
        bad_directory_case{"nul_in_int_wall_pth", "int-wall.pth", nul_byte,
                           "its first line holds a NUL byte"},
        bad_directory_case{"torvnet_pth_a_directory", "torvnet.pth", directory, "Is a directory"},
        bad_directory_case{"int_wall_pth_a_fifo", "int-wall.pth", fifo, "not a regular file"},
        bad_directory_case{"torvnet_pth_a_link_to_nothing", "torvnet.pth", link_to_nothing,
                           "a symbolic link that leads nowhere"},
        bad_directory_case{"int_wall_pth_a_link_loop", "int-wall.pth", link_loop,
                           "Too many levels of symbolic links"},
        bad_directory_case{"int_wall_pth_unreadable", "int-wall.pth", text, "Permission denied",
                           true}),
    [](const auto& info) { return std::string(info.param.name); });

struct ignored_nul_case {
	const char* name;
	std::string file;
	std::string content;
	std::string incoming; // where the incoming file is
	std::string store;    // where the store is
	// Used as a prefix to the file names, so a folder has to end with a slash.
	std::string lists;    // the folder of the lists ("" for the node directory)
	std::string removing;
};

class nul_that_does_not_count : public ::testing::TestWithParam<ignored_nul_case> {};

// The set-up starts from a bare temp_dir, since each case moves some of the files elsewhere. If
// the directory were read wrongly, the program would look in another place and the message would
// not reach the expected store.
TEST_P(nul_that_does_not_count, does_not_count_outside_the_kept_first_line)
{
	const ignored_nul_case& c = GetParam();
	temp_dir dir;
	dir.write(c.file, c.content);
	dir.write(c.incoming, wall_entry("123456NODE1", "S", {"t"}));
	dir.write(c.lists + "wall.lst", "NODE1\r\n");
	dir.write(c.lists + "wall.bad", "");
	run_result r = run_importer_within(dir.path(), {});
	EXPECT_EQ(r.out, banner + "." + c.removing);
	EXPECT_EQ(r.status, 0);
	EXPECT_FALSE(dir.exists(c.incoming));
	EXPECT_EQ(compare_store(dir.read(c.store), {stored_record("S", "NODE1", "t")}), "");
}

// Both contents are 15 bytes with the NUL at offset 11. In the first, the first line ends after
// "net", so the NUL is on a line that is not used, and only the incoming file moves to net/extern.
// In the second, Ctrl-Z (0x1a) ends the text after "wall", so the NUL behind it is not seen, and
// the store and the lists are in wall/.
INSTANTIATE_TEST_SUITE_P(command_line, nul_that_does_not_count,
    ::testing::Values(
        ignored_nul_case{"on_a_later_line", "torvnet.pth",
                         std::string("net\r\n/srv/x\0y\r\n", 15), "net/extern/wall.dat",
                         "int-wall.dat", "", "\nRemoving old net\\extern\\wall.dat\n"},
        ignored_nul_case{"behind_a_ctrl_z", "int-wall.pth",
                         std::string("wall\x1a/srv/x\0y\r\n", 15), "extern/wall.dat",
                         "wall/int-wall.dat", "wall/", removing}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// wall.hub: who may send the node list

enum class hub_file_kind { none, text };

struct hub_file_case {
	const char* name;
	std::vector<std::string> args;
	// Keeps "no file" apart from "a file with nothing in it", which an empty hub_file string alone
	// could not. Without a file a listing is taken from any sender that is not on the bad list; an
	// empty file names no hub and has each listing refused.
	hub_file_kind kind;
	std::string hub_file;
	std::string sender;
	std::string messages;
	bool replaced;
};

class listing_senders : public ::testing::TestWithParam<hub_file_case> {};

TEST_P(listing_senders, decides_whose_listing_replaces_the_node_list)
{
	const hub_file_case& c = GetParam();
	const std::string old_list = "NODE1\r\nNODEB\r\n";
	// The node name starts after the first six characters, so "123456OTHER" is sent by OTHER, and
	// "123456" alone has an empty name. The message comes from NODEB, which is in the old list and
	// in the new one, so it gives no "Non-added node" line whether the list was replaced or not.
	node_dir dir(wall_entry("123456" + c.sender, "LIST SITES", {"NODEA", "NODEB"}) +
	                 wall_entry("123456NODEB", "S", {"t"}),
	             old_list, "BADHUB\r\n");
	switch (c.kind) {
	case hub_file_kind::none:
		break;
	case hub_file_kind::text:
		dir.write("wall.hub", c.hub_file);
		break;
	}
	run_result r = run_importer_within(dir.path(), c.args);
	// The entry after the listing is read as an entry of its own.
	EXPECT_EQ(r.out, banner + c.messages + "." + removing);
	EXPECT_EQ(r.status, 0);
	// A listing replaces the list as a whole and is not merged into it: NODE1 is in the old list
	// but not in the listing, and it is gone afterwards.
	EXPECT_EQ(dir.read("wall.lst"), c.replaced ? "NODEA\r\nNODEB\r\n" : old_list);
	EXPECT_FALSE(dir.exists("extern/wall.dat"));
	EXPECT_EQ(compare_store(dir.read("int-wall.dat"), {stored_record("S", "NODEB", "t")}), "");
	// Looks for remains of a replacement under a name that begins with that of the list. The check
	// runs for refused listings too.
	for (const std::string& name : dir.names())
		EXPECT_FALSE(name.starts_with("wall.lst.new")) << name << " left behind";
}

// The sender is on neither node list in these tests, so the "Non-added node" line comes first. The
// name has to be given as it is printed, that is, with control bytes already escaped.
std::string non_hub(const std::string& node)
{
	return "Non-added node " + node + "\nNon-hub " + node + " ignored node listing\n";
}

std::string taken_from(const std::string& node)
{
	return "Non-added node " + node + "\nGetting Inter-WALL node listing from HUB " + node + "\n";
}

const std::string hub_ignores = "Non-added node HUBNODE\nHUB ignoring full node listing\n";

// The cases also fix the order of the checks. BADHUB is both on the bad list and in the hub file,
// and the bad list wins. A run as the hub ignores a listing even from the node that its hub file
// names. Names are compared whole, so HUBNODE matches neither HUBNODE2 nor HUBNOD.
INSTANTIATE_TEST_SUITE_P(hub_file, listing_senders,
    ::testing::Values(
        hub_file_case{"names_the_sender", {}, hub_file_kind::text, "HUBNODE\r\n", "HUBNODE",
                      taken_from("HUBNODE"), true},
        hub_file_case{"without_line_end", {}, hub_file_kind::text, "HUBNODE", "HUBNODE",
                      taken_from("HUBNODE"), true},
        hub_file_case{"names_another_node", {}, hub_file_kind::text, "HUBNODE\r\n", "OTHER",
                      non_hub("OTHER"), false},
        hub_file_case{"only_its_first_line_counts", {}, hub_file_kind::text,
                      "HUBNODE\r\nOTHER\r\n", "OTHER", non_hub("OTHER"), false},
        hub_file_case{"longer_name_is_another_node", {}, hub_file_kind::text, "HUBNODE2\r\n",
                      "HUBNODE", non_hub("HUBNODE"), false},
        hub_file_case{"shorter_name_is_another_node", {}, hub_file_kind::text, "HUBNOD\r\n",
                      "HUBNODE", non_hub("HUBNODE"), false},
        hub_file_case{"absent_any_sender_counts", {}, hub_file_kind::none, "", "OTHER",
                      taken_from("OTHER"), true},
        hub_file_case{"empty_names_no_hub", {}, hub_file_kind::text, "", "HUBNODE",
                      non_hub("HUBNODE"), false},
        hub_file_case{"empty_first_line_names_no_hub", {}, hub_file_kind::text,
                      "\r\nHUBNODE\r\n", "HUBNODE", non_hub("HUBNODE"), false},
        // A sender without a name must not match the empty name.
        hub_file_case{"empty_names_no_hub_for_a_nameless_sender", {}, hub_file_kind::text, "",
                      "", non_hub(""), false},
        hub_file_case{"empty_first_line_names_no_hub_for_a_nameless_sender", {},
                      hub_file_kind::text, "\r\nHUBNODE\r\n", "", non_hub(""), false},
        hub_file_case{"bad_list_is_checked_first", {}, hub_file_kind::text, "BADHUB\r\n",
                      "BADHUB",
                      "Non-added node BADHUB\nBad list BADHUB ignored node listing\n", false},
        hub_file_case{"hub_ignores_the_named_hub", {"hub"}, hub_file_kind::text, "HUBNODE\r\n",
                      "HUBNODE", hub_ignores, false},
        hub_file_case{"hub_ignores_without_hub_file", {"hub"}, hub_file_kind::none, "",
                      "HUBNODE", hub_ignores, false},
        hub_file_case{"hub_ignores_with_empty_hub_file", {"hub"}, hub_file_kind::text, "",
                      "HUBNODE", hub_ignores, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Words other than "hub" run an ordinary node, said on standard error; such
// a run keeps a listing that would replace the node list, so that a
// mistyped "hub" never destroys the hub's list. The bad list and the hub
// file still refuse as in any run.
struct not_hub_case {
	const char* name;
	std::vector<std::string> args;
	std::string sender;
	// Unlike in hub_file_case, an empty string here means that no file is written, so this table
	// cannot describe an empty hub file.
	std::string hub_file; // "" for none
	std::string messages;
	std::string err;
	int status;
};

class not_hub_words : public ::testing::TestWithParam<not_hub_case> {};

// The old node list must survive in each of these cases, whether the listing is kept, refused or
// ignored. The message behind the listing is stored in each of them, so a listing that has to wait
// does not hold up the entries after it.
TEST_P(not_hub_words, run_an_ordinary_node_that_keeps_a_listing)
{
	const not_hub_case& c = GetParam();
	const std::string old_list = "NODE1\r\nNODEB\r\n";
	const std::string listing = wall_entry("123456" + c.sender, "LIST SITES", {"NODEA"});
	node_dir dir(listing + wall_entry("123456NODEB", "S", {"t"}), old_list, "BADHUB\r\n");
	if (!c.hub_file.empty())
		dir.write("wall.hub", c.hub_file);
	const run_result r = run_importer_within(dir.path(), c.args);
	EXPECT_EQ(r.out, banner + c.messages);
	EXPECT_EQ(r.err, c.err);
	EXPECT_EQ(r.status, c.status);
	EXPECT_EQ(dir.read("wall.lst"), old_list);
	EXPECT_EQ(compare_store(dir.read("int-wall.dat"), {stored_record("S", "NODEB", "t")}), "");
	// In this table status 0 goes with nothing kept and 255 with the listing kept, so the status
	// also tells what must be left of the incoming file. When it is kept, the file holds the
	// listing alone, without the message that was stored.
	if (c.status == 0)
		EXPECT_FALSE(dir.exists("extern/wall.dat"));
	else
		EXPECT_EQ(dir.read("extern/wall.dat"), listing);
}

// The dot belongs to the stored message from NODEB and the line break ends the row of dots. The
// listing that is kept adds no dot.
const std::string kept_listing = ".\nKeeping 1 entries in .\\extern\\wall.dat\n";

// Takes the words as the program joins them, with one space between: the arguments "hub" and "x"
// are reported as 'hub x'.
std::string not_hub_line(const std::string& words)
{
	return "wall_importer: '" + words + "' is not 'hub': running as an ordinary node\n";
}

std::string listing_not_taken(const std::string& words)
{
	return "wall_importer: .\\extern\\wall.dat: a listing is not taken by a run started with '" +
	       words + "'\n";
}

// The bad list and the hub file are asked before the mistyped word counts. From BADHUB the listing
// is refused and from OTHER it is a handled control entry, so neither is kept and the status is 0.
// Only a listing that would have been taken is kept and gives 255, even when the hub file names
// its sender, as in the case of "hub x".
INSTANTIATE_TEST_SUITE_P(
    command_line, not_hub_words,
    ::testing::Values(
        not_hub_case{"a_typo", {"hbu"}, "HUBNODE", "", "Non-added node HUBNODE\n" + kept_listing,
                     not_hub_line("hbu") + listing_not_taken("hbu") + summary_of_incoming +
                         "1 stored, 0 refused, 0 control entries, 1 kept\n",
                     255},
        not_hub_case{"hub_and_another_word", {"hub", "x"}, "HUBNODE", "HUBNODE\r\n",
                     "Non-added node HUBNODE\n" + kept_listing,
                     not_hub_line("hub x") + listing_not_taken("hub x") + summary_of_incoming +
                         "1 stored, 0 refused, 0 control entries, 1 kept\n",
                     255},
        not_hub_case{"bad_list_refuses_first", {"hbu"}, "BADHUB", "",
                     "Non-added node BADHUB\nBad list BADHUB ignored node listing\n." + removing,
                     not_hub_line("hbu") +
                         "wall_importer: refused 1 entries from BADHUB: it is in .\\wall.bad\n" +
                         summary_of_incoming + "1 stored, 1 refused, 0 control entries, 0 kept\n",
                     0},
        // A listing that the hub file refuses is ignored on purpose.
        not_hub_case{"hub_file_refuses_first", {"hbu"}, "OTHER", "HUBNODE\r\n",
                     non_hub("OTHER") + "." + removing,
                     not_hub_line("hbu") + summary_of_incoming +
                         "1 stored, 0 refused, 1 control entries, 0 kept\n",
                     0},
        not_hub_case{"hub_in_capitals_is_the_hub", {"HuB"}, "HUBNODE", "",
                     hub_ignores + "." + removing,
                     summary_of_incoming + "1 stored, 0 refused, 1 control entries, 0 kept\n", 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct hub_line_case {
	const char* name;
	std::string hub_file;
	std::string line;
};

class hub_file_checked : public ::testing::TestWithParam<hub_line_case> {};

// The only waiting entry is a message from a node on the list, so the status depends on the hub
// file alone. It is 0 in each case: a hub file that names no hub is reported but does not count as
// a problem.
TEST_P(hub_file_checked, tells_the_hub_its_first_line_names)
{
	node_dir dir(wall_entry("123456NODE1", "S", {"t"}));
	dir.write("wall.hub", GetParam().hub_file);
	const std::string before = dir.snapshot();
	run_result r = run_importer_within(dir.path(), {"--check"});
	EXPECT_NE(r.out.find("\nhub file .\\wall.hub: " + GetParam().line + "\n"), std::string::npos)
	    << r.out;
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(dir.snapshot(), before);
}

const std::string names_no_hub = "names no hub; every node listing is refused";

// Only the first line counts, so OTHER on the second line is not mentioned. In the last case
// Ctrl-Z ends the text before its first letter, so the HUBNODE behind it is not read and the file
// is treated like an empty one.
INSTANTIATE_TEST_SUITE_P(
    hub_file, hub_file_checked,
    ::testing::Values(
        hub_line_case{"names_a_hub", "HUBNODE\r\nOTHER\r\n",
                      "names the hub HUBNODE; node listings are taken from it alone"},
        hub_line_case{"empty", "", names_no_hub},
        hub_line_case{"empty_first_line", "\r\nHUBNODE\r\n", names_no_hub},
        hub_line_case{"ctrl_z_first", "\x1aHUBNODE\r\n", names_no_hub}),
    [](const auto& info) { return std::string(info.param.name); });

// A hub file that is there but cannot be read cannot tell who the hub is:
// the listing waits, and the message behind it is stored.
struct unreadable_hub_case {
	const char* name;
	void (*make)(const temp_dir&);
	std::string cause;
};

class unreadable_hub_file : public ::testing::TestWithParam<unreadable_hub_case> {};

// Not being able to read the file is treated differently from its absence. Without the file this
// listing would be taken; here the list stays as it is, the listing waits for a later run, and the
// status is 255.
TEST_P(unreadable_hub_file, keeps_the_listing)
{
	const unreadable_hub_case& c = GetParam();
	const std::string listing = wall_entry("123456HUBNODE", "LIST SITES", {"NODEA"});
	const std::string old_list = "NODE1\r\nNODEB\r\n";
	node_dir dir(listing + wall_entry("123456NODEB", "S", {"t"}), old_list, "");
	c.make(dir);
	run_result r = run_importer_within(dir.path(), {});
	EXPECT_EQ(r.out, banner + "Non-added node HUBNODE\nCannot read .\\wall.hub\n." +
	                     "\nKeeping 1 entries in .\\extern\\wall.dat\n");
	EXPECT_EQ(r.err, "wall_importer: .\\wall.hub: " + c.cause + "\n" + summary_of_incoming +
	                     "1 stored, 0 refused, 0 control entries, 1 kept\n");
	EXPECT_EQ(r.status, 255);
	// The incoming file has been rewritten to hold only the listing. If the stored message stayed
	// in it, the next run would store it a second time.
	EXPECT_EQ(dir.read("extern/wall.dat"), listing);
	EXPECT_EQ(dir.read("wall.lst"), old_list);
	EXPECT_EQ(compare_store(dir.read("int-wall.dat"), {stored_record("S", "NODEB", "t")}), "");
}

// The fifo case also shows that the program does not wait for a writer, and the dangling link that
// it is not taken for a missing file, which would let any sender replace the list.
INSTANTIATE_TEST_SUITE_P(
    hub_file, unreadable_hub_file,
    ::testing::Values(
        unreadable_hub_case{"directory", [](const temp_dir& d) { d.make_dir("wall.hub"); },
                            "Is a directory"},
        unreadable_hub_case{"fifo", [](const temp_dir& d) { make_fifo(d, "wall.hub"); },
                            "not a regular file"},
        unreadable_hub_case{"link_to_nothing",
                            [](const temp_dir& d) {
	                            // The lambda returns nothing, which ASSERT_EQ needs. A failure
	                            // leaves the lambda and not the test around it.
	                            ASSERT_EQ(symlink("nowhere", d.at("wall.hub").c_str()), 0);
                            },
                            "a symbolic link that leads nowhere"},
        unreadable_hub_case{"link_loop",
                            [](const temp_dir& d) {
	                            ASSERT_EQ(symlink("wall.hub", d.at("wall.hub").c_str()), 0);
                            },
                            "Too many levels of symbolic links"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// What the run prints

struct printed_case {
	const char* name;
	std::string incoming;
	std::string bad;
	// What stands between the banner and the removing line, including the dot for a stored
	// message. Control entries have no dot, so those cases end with a line break.
	std::string messages;
	std::string list_after;
	std::vector<std::string> store; // the stored records; none: no store
};

class node_names : public ::testing::TestWithParam<printed_case> {};

// Escaping belongs to the output only. The node list and the store must get the bytes of the name
// as they came in, since a name stored in its escaped form would no longer match its sender.
TEST_P(node_names, control_bytes_are_escaped_and_stored_raw)
{
	const printed_case& c = GetParam();
	node_dir dir(c.incoming, "NODE1\r\n", c.bad);
	run_result r = run_importer_within(dir.path(), {});
	EXPECT_EQ(r.out, banner + c.messages + removing);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(dir.read("wall.lst"), c.list_after);
	if (c.store.empty())
		EXPECT_FALSE(dir.exists("int-wall.dat"));
	else
		EXPECT_EQ(compare_store(dir.read("int-wall.dat"), c.store), "");
}

// ESC [2J is the terminal sequence that clears the screen. Printed raw, a sender's name could wipe
// what the run had shown, so ESC has to come out as the four characters \x1b.
const std::string esc_node = "A\x1b[2JB";
// The literal is in two pieces because a hex escape takes as many hex digits as follow. D is one,
// so "\x07D" in one piece would be read as a single character and not as BEL and the letter D.
const std::string bel_del_node = "N\x07"
                                 "D\x7f";

// Bytes below 0x20 and DEL (0x7f) are escaped, tab and a lone CR among them. The tilde (0x7e) and
// the two bytes above DEL that make up a UTF-8 letter are printed as they are. The CR case also
// shows that a CR without a newline does not end the name: the X behind it is still part of the
// stored sender.
INSTANTIATE_TEST_SUITE_P(printed, node_names,
    ::testing::Values(
        printed_case{"esc_in_a_message",
                     wall_entry("123456" + esc_node, "S", {"t"}),
                     "",
                     "Non-added node A\\x1b[2JB\n.",
                     "NODE1\r\n",
                     {stored_record("S", esc_node, "t")}},
        printed_case{"bel_and_del_in_a_message",
                     wall_entry("123456" + bel_del_node, "S", {"t"}),
                     "",
                     "Non-added node N\\x07D\\x7f\n.",
                     "NODE1\r\n",
                     {stored_record("S", bel_del_node, "t")}},
        printed_case{"tab_and_lone_cr",
                     wall_entry("123456T\tC\rX", "S", {"t"}),
                     "",
                     "Non-added node T\\x09C\\x0dX\n.",
                     "NODE1\r\n",
                     {stored_record("S", "T\tC\rX", "t")}},
        printed_case{"bytes_above_del_as_they_are",
                     wall_entry("123456Caf\xc3\xa9~", "S", {"t"}),
                     "",
                     "Non-added node Caf\xc3\xa9~\n.",
                     "NODE1\r\n",
                     {stored_record("S", "Caf\xc3\xa9~", "t")}},
        printed_case{"adding_node",
                     wall_entry("123456" + bel_del_node, "ADD"),
                     "",
                     "Non-added node N\\x07D\\x7f\nAdding node N\\x07D\\x7f\n",
                     "NODE1\r\n" + bel_del_node + "\r\n",
                     {}},
        printed_case{"bad_list_adding",
                     wall_entry("123456" + esc_node, "ADD"),
                     esc_node + "\r\n",
                     "Non-added node A\\x1b[2JB\nBad list A\\x1b[2JB ignored adding\n",
                     "NODE1\r\n",
                     {}},
        printed_case{"listing_sender",
                     wall_entry("123456" + esc_node, "LIST SITES", {"NODEA"}),
                     "",
                     "Non-added node A\\x1b[2JB\nGetting Inter-WALL node listing from HUB "
                     "A\\x1b[2JB\n",
                     "NODEA\r\n",
                     {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The folder exists but holds no incoming file, so the run has a reason to print the path. It is
// printed with the ESC escaped and with backslashes as separators. Having nothing to import is no
// failure, hence status 0.
TEST(printed_paths, control_bytes_in_a_directory_are_escaped)
{
	temp_dir dir;
	dir.write("torvnet.pth", "n\x1bt\r\n");
	dir.make_dir("n\x1bt/extern");
	run_result r = run_importer_within(dir.path(), {});
	EXPECT_EQ(r.out, banner + "Could not find n\\x1bt\\extern\\wall.dat\n");
	EXPECT_EQ(r.status, 0);
}

// Covers the refusal line, which the table of node_names does not reach because it writes no hub
// file. There is no dot before the removing line, as the listing is the only entry.
TEST(printed_paths, non_hub_sender_with_control_bytes_is_escaped)
{
	node_dir dir(wall_entry("123456" + esc_node, "LIST SITES", {"NODEA"}));
	dir.write("wall.hub", "HUBNODE\r\n");
	run_result r = run_importer_within(dir.path(), {});
	EXPECT_EQ(r.out, banner + non_hub("A\\x1b[2JB") + removing);
	EXPECT_EQ(dir.read("wall.lst"), "NODE1\r\n");
}

// ---------------------------------------------------------------------------
// NO_COLOR

struct colour_case {
	const char* name;
	// A null pointer and an empty string are two cases: the variable removed from the environment,
	// and the variable set to nothing.
	const char* no_color; // nullptr: not set
	bool coloured;
};

class no_color : public ::testing::TestWithParam<colour_case> {};

// A directory in place of the store makes the run print its red "Cannot open" line, which the test
// needs to see with and without colour. The text between the escape sequences has to be the same
// in both.
TEST_P(no_color, red_lines_follow_no_color)
{
	const colour_case& c = GetParam();
	const std::string incoming = wall_entry("123456NODE1", "S", {"t"});
	node_dir dir(incoming);
	dir.make_dir("int-wall.dat");
	const char* value = c.no_color;
	// The variable is removed explicitly in the unset case, since the test may itself have been
	// started with NO_COLOR in its environment.
	run_result r = run_importer_within(dir.path(), {}, [value] {
		if (value == nullptr)
			unsetenv("NO_COLOR");
		else
			setenv("NO_COLOR", value, 1);
	});
	const std::string line = "Cannot open .\\int-wall.dat file";
	// The dot for the message is printed before the store fails to open, so the error follows it
	// on the same line.
	EXPECT_EQ(r.out, banner + "." + (c.coloured ? "\x1b[1;31m" + line + "\x1b[0m" : line) +
	                     "\n\nKeeping 1 entries in .\\extern\\wall.dat\n");
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(dir.read("extern/wall.dat"), incoming);
}

// Any value that is not empty turns the colour off, and what it says does not matter: "0" does so
// just like "1". An empty value counts as not set.
INSTANTIATE_TEST_SUITE_P(printed, no_color,
                         ::testing::Values(colour_case{"unset", nullptr, true},
                                           colour_case{"empty", "", true},
                                           colour_case{"one", "1", false},
                                           colour_case{"zero", "0", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// NO_COLOR is about what the run prints. The colour codes inside a stored record are part of the
// data and have to be written all the same.
TEST(printed_store, no_color_leaves_the_stored_colours)
{
	node_dir dir(wall_entry("123456NODE1", "S", {"t"}));
	// Five bytes are less than one record, so the whole content counts as a partial record at the
	// end. It is cut to 0 bytes before the new record is added, which is why the store holds
	// exactly one record afterwards.
	dir.write("int-wall.dat", "abcde");
	run_result r = run_importer_within(dir.path(), {}, [] { setenv("NO_COLOR", "1", 1); });
	EXPECT_EQ(r.out,
	          banner + ".Cut 5 bytes of a partial record off .\\int-wall.dat file\n" + removing);
	EXPECT_EQ(r.status, 0);
	// compare_store takes the record only with its "\x1b[1;3Xm" prefix.
	EXPECT_EQ(compare_store(dir.read("int-wall.dat"), {stored_record("S", "NODE1", "t")}), "");
}

} // namespace
