// ADD, LIST SITES and DELETE entries, run through the built program.
#include "test_support.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using table_cases::PrintTo;

namespace fs = std::filesystem;

// Puts the stand-in for the hub's program at `rel` in `dir`.
void install_bullet(const temp_dir& dir, const std::string& rel = "bullet.exe")
{
	// With a `rel` such as tools/bullet.exe the directory tools is made first; for a plain
	// bullet.exe the parent is the node directory itself and nothing is made. The copy throws if
	// the target is already there, so a test installs a program only once at each place.
	fs::create_directories(fs::path(dir.at(rel)).parent_path());
	fs::copy_file(ARGV_LOGGER_BIN, dir.at(rel));
}

// Keeps the program from being found anywhere but where a test puts it.
void empty_path()
{
	// With this search path a bullet.exe that still runs was found in the node directory, and one
	// that is not there cannot be started at all.
	setenv("PATH", "/nonexistent", 1);
}

// Gives the names in the node directory beyond those a run may leave there
// (a temporary list left behind would show here).
std::string leftovers(const temp_dir& dir)
{
	// Each unexpected name is followed by a space: a lone file x gives "x ", and a tidy directory
	// gives the empty string.
	std::string extra;
	for (const std::string& name : dir.names())
		if (name != "extern" && name != "int-wall.dat" && name != "wall.bad" && name != "wall.lst" &&
		    name != "bullet.exe" && name != "bullet.log" && name != "int-wall.pth")
			extra += name + " ";
	return extra;
}

// A listing's sender is looked up in the node list like any other node. HUBNODE is not listed in
// these tests, so the "Non-added" line comes before the one about the listing.
const std::string getting = "Non-added node HUBNODE\nGetting Inter-WALL node listing from HUB HUBNODE\n";
const std::string hub_adds = "Non-added node NEWNODE\nAdding node NEWNODE\nHub sending nodelist\n";

// `name` becomes the end of the test's name, so it must be unique among the cases and hold only
// letters, digits and underscores. `hub` says whether `args` should make the run a hub's.
struct role_case {
	const char* name;
	std::vector<std::string> args;
	bool hub;
};

class add_by_role : public ::testing::TestWithParam<role_case> {};

TEST_P(add_by_role, new_node_is_appended_and_only_the_hub_runs_the_program)
{
	const role_case& c = GetParam();
	// The ADD stands before the record of NODE1, so the "." for the stored record is expected
	// after all the lines of the ADD, those of the hub's program included.
	node_dir dir(wall_entry("123456NEWNODE", "ADD") + wall_entry("123456NODE1", "S", {"t"}));
	install_bullet(dir);
	run_result r = run_importer(dir.path(), c.args, empty_path);
	std::string added = "Non-added node NEWNODE\nAdding node NEWNODE\n";
	if (c.hub)
		added += "Hub sending nodelist\nbullet ran\n";
	EXPECT_EQ(r.out, banner + added + "." + removing);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(dir.read("wall.lst"), "NODE1\r\nNEWNODE\r\n");
	// The log gives the argument count and then each argument in brackets: 2 stands for the
	// program's name and the node's. A run that is no hub's must leave no log at all.
	if (c.hub)
		EXPECT_EQ(dir.read("bullet.log"), "2 [bullet.exe] [NEWNODE]\n");
	else
		EXPECT_FALSE(dir.exists("bullet.log"));
	// Only the S entry reaches the store. The ADD changes the node list and leaves no record.
	EXPECT_EQ(compare_store(dir.read("int-wall.dat"), {stored_record("S", "NODE1", "t")}), "");
}

// The word counts in any mix of upper and lower case, but only as the sole argument: "hub x" gives
// an ordinary run, which appends the name and starts nothing.
INSTANTIATE_TEST_SUITE_P(cases, add_by_role,
                         ::testing::Values(role_case{"hub", {"hub"}, true},
                                           role_case{"HUB", {"HUB"}, true},
                                           role_case{"Hub", {"Hub"}, true},
                                           role_case{"hub_x", {"hub", "x"}, false},
                                           role_case{"ordinary", {}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// `list` and `bad` are what the node list and the bad list hold before the run. `messages` is what
// comes between the banner and the closing lines, and is empty where the ADD is passed over in
// silence.
struct refused_case {
	const char* name;
	std::string list;
	std::string bad;
	std::string messages;
};

class add_refused : public ::testing::TestWithParam<refused_case> {};

TEST_P(add_refused, prints_its_line_and_changes_nothing)
{
	const refused_case& c = GetParam();
	node_dir dir(wall_entry("123456NODE2", "ADD"), c.list, c.bad);
	install_bullet(dir);
	// The run is a hub's and the program is in place, so a missing bullet.log shows that the
	// refusal comes before the start of the program and not that the start failed.
	run_result r = run_importer(dir.path(), {"hub"}, empty_path);
	EXPECT_EQ(r.out, banner + c.messages + removing);
	EXPECT_EQ(dir.read("wall.lst"), c.list);
	EXPECT_FALSE(dir.exists("bullet.log"));
	EXPECT_FALSE(dir.exists("int-wall.dat"));
}

// The node list is asked first. NODE2 in both lists counts as already listed and prints nothing;
// only a name missing from the node list goes on to the bad list and gets its message.
INSTANTIATE_TEST_SUITE_P(
    cases, add_refused,
    ::testing::Values(refused_case{"already_listed", "NODE2\r\n", "", ""},
                      refused_case{"in_both_lists", "NODE2\r\n", "NODE2\r\n", ""},
                      refused_case{"bad_node", "NODE1\r\n", "NODE2\r\n",
                                   "Non-added node NODE2\nBad list NODE2 ignored adding\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(hub_program, found_along_the_search_path)
{
	node_dir dir(wall_entry("123456NEWNODE", "ADD"));
	// The node directory itself gets no copy, so only the search path can lead to the program. The
	// log still shows the bare name bullet.exe as its first argument, not the path where it was
	// found.
	install_bullet(dir, "tools/bullet.exe");
	const std::string tools = dir.at("tools");
	run_result r = run_importer(dir.path(), {"hub"}, [&] { setenv("PATH", tools.c_str(), 1); });
	EXPECT_EQ(r.out, banner + hub_adds + "bullet ran\n" + removing);
	EXPECT_EQ(dir.read("bullet.log"), "2 [bullet.exe] [NEWNODE]\n");
}

TEST(hub_program, missing_program_is_passed_over)
{
	node_dir dir(wall_entry("123456NEWNODE", "ADD") + wall_entry("123456NODE1", "S", {"t"}));
	run_result r = run_importer(dir.path(), {"hub"}, empty_path);
	// The run goes on and the file is removed, but the operator must hear
	// of it: the exit status says so.
	EXPECT_EQ(r.out, banner + hub_adds + "Cannot start bullet.exe for NEWNODE\n." + removing);
	// The failed start shows in the status alone: the S entry behind the ADD is still stored (the
	// "."), the name stays appended, and the ADD is not kept for another run.
	EXPECT_EQ(r.status, 255);
	EXPECT_FALSE(dir.exists("extern/wall.dat"));
	EXPECT_EQ(dir.read("wall.lst"), "NODE1\r\nNEWNODE\r\n");
}

TEST(hub_program, file_that_is_no_program_is_never_handed_to_a_shell)
{
	node_dir dir(wall_entry("123456NEWNODE", "ADD"));
	// Without a "#!" line the kernel refuses to execute this text (ENOEXEC). execvp and execlp
	// would then pass the file to /bin/sh, and shell.log would give that away.
	dir.write("bullet.exe", "echo ran > shell.log\n");
	// The file must be executable, or the start would fail for its mode and the test would say
	// nothing about its content.
	ASSERT_EQ(chmod(dir.at("bullet.exe").c_str(), 0755), 0);
	run_result r = run_importer(dir.path(), {"hub"}, empty_path);
	EXPECT_EQ(r.out, banner + hub_adds + "Cannot start bullet.exe for NEWNODE\n" + removing);
	EXPECT_EQ(r.status, 255);
	EXPECT_FALSE(dir.exists("shell.log"));
}

TEST(hub_program, node_name_arrives_as_one_untouched_argument)
{
	// Each of these characters means something to a shell: a command's end, a substitution, a
	// pattern, a quote. Had a shell seen the name, the logged text or the argument count would
	// differ.
	const std::string name = ";$(id)*'";
	node_dir dir(wall_entry("123456" + name + " -x", "ADD"));
	install_bullet(dir);
	run_result r = run_importer(dir.path(), {"hub"}, empty_path);
	// The node's name ends before the dash of " -x" but keeps the space in front of it. That space
	// must reach both the program and the node list.
	const std::string node = name + " ";
	EXPECT_EQ(r.out, banner + "Non-added node " + node + "\nAdding node " + node +
	                     "\nHub sending nodelist\nbullet ran\n" + removing);
	EXPECT_EQ(dir.read("bullet.log"), "2 [bullet.exe] [" + node + "]\n");
	EXPECT_EQ(dir.read("wall.lst"), "NODE1\r\n" + node + "\r\n");
}

TEST(hub_program, runs_even_when_the_append_failed)
{
	const std::string incoming = wall_entry("123456NEWNODE", "ADD");
	node_dir dir(incoming);
	// A directory in the list's place makes every attempt to open the list for writing fail,
	// whatever rights the tests run with; file modes would not stop root.
	fs::remove(dir.at("wall.lst"));
	dir.make_dir("wall.lst");
	install_bullet(dir);
	run_result r = run_importer(dir.path(), {"hub"}, empty_path);
	const std::string cannot_open = "Cannot open .\\wall.lst\n";
	// The message comes three times: before the "Non-added" line, before "Adding node" and after
	// it. None of these failures keeps the ADD from going on to start the program.
	EXPECT_EQ(r.out, banner + cannot_open + "Non-added node NEWNODE\n" + cannot_open +
	                     "Adding node NEWNODE\n" + cannot_open + "Hub sending nodelist\n" +
	                     "bullet ran\n\nKeeping 1 entries in .\\extern\\wall.dat\n");
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(dir.read("bullet.log"), "2 [bullet.exe] [NEWNODE]\n");
	// The name was not appended, so the ADD waits for the next run.
	EXPECT_EQ(dir.read("extern/wall.dat"), incoming);
}

TEST(hub_program, unstartable_for_a_name_with_control_bytes_is_printed_escaped)
{
	// Printed raw, these bytes are a terminal's sequence for setting its window title: ESC ]0; up
	// to BEL. The DEL after them is a control byte too, though it lies above the printable range.
	const std::string name = "N\x1b]0;\x07\x7fZ";
	node_dir dir(wall_entry("123456" + name, "ADD"));
	run_result r = run_importer(dir.path(), {"hub"}, empty_path);
	// Each control byte becomes four visible characters, so ESC is shown as \x1b. The same form is
	// expected in all three lines that carry the name.
	const std::string shown = "N\\x1b]0;\\x07\\x7fZ";
	EXPECT_EQ(r.out, banner + "Non-added node " + shown + "\nAdding node " + shown +
	                     "\nHub sending nodelist\nCannot start bullet.exe for " + shown + "\n" +
	                     removing);
	EXPECT_EQ(r.status, 255);
	// What is stored is the name as it came.
	EXPECT_EQ(dir.read("wall.lst"), "NODE1\r\n" + name + "\r\n");
}

// Puts at `rel` in `dir` a shell script for `body`.
void install_script(const temp_dir& dir, const std::string& rel, const std::string& body)
{
	// The "#!" line lets the kernel start the script directly, so it runs even though the importer
	// hands nothing to a shell by itself.
	dir.write(rel, "#!/bin/sh\n" + body);
	fs::permissions(dir.at(rel), fs::perms(0755));
}

// Gives the mask that the line `name` of a /proc/<pid>/status text shows.
unsigned long long status_mask(const std::string& status, const std::string& name)
{
	const std::size_t at = status.find(name + ":\t");
	// The offset skips the name, the colon and the tab, and the hexadecimal number ends at the
	// line's end. A missing line gives all ones, so a check for clear bits fails instead of
	// passing unnoticed.
	return at == std::string::npos ? ~0ull : std::stoull(status.substr(at + name.size() + 2), nullptr, 16);
}

TEST(hub_program, starts_with_default_signal_handling_and_nothing_blocked)
{
	// No shell in between, which would clear the mask itself: the program is
	// cat, and the node's name is a link to the status of whoever opens it.
	node_dir dir(wall_entry("123456S", "ADD"));
	fs::copy_file("/bin/cat", dir.at("bullet.exe"));
	// The program gets the node's name S as its argument and opens it in the node directory.
	// /proc/self is resolved by the process that opens it, so cat prints its own status, not that
	// of the run.
	fs::create_symlink("/proc/self/status", dir.at("S"));
	const std::vector<int> run_signals = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ, SIGALRM};
	run_result r = run_importer(dir.path(), {"hub"}, [&] {
		empty_path();
		// Whoever started the run may have blocked what the run catches.
		sigset_t blocked;
		sigemptyset(&blocked);
		for (int s : run_signals)
			sigaddset(&blocked, s);
		// A signal mask outlives exec, so the importer begins with all six signals blocked. Unless
		// it clears the mask for the program, they show up in SigBlk.
		sigprocmask(SIG_SETMASK, &blocked, nullptr);
	});
	EXPECT_EQ(r.status, 0);
	const std::string hub_lines = "Non-added node S\nAdding node S\nHub sending nodelist\n";
	// The status text stands between the hub's lines and the closing ones. Both ends are checked
	// first, so that the masks are read from output of the expected shape.
	ASSERT_TRUE(r.out.starts_with(banner + hub_lines)) << r.out;
	ASSERT_TRUE(r.out.ends_with(removing)) << r.out;
	EXPECT_EQ(status_mask(r.out, "SigBlk"), 0u);
	// The run ignores SIGPIPE and SIGXFSZ for itself; the program must not
	// inherit that. (The C library's own signals may stand ignored.)
	const unsigned long long ignored = status_mask(r.out, "SigIgn");
	// Signal s has bit s - 1 in the mask: SIGINT is 2 and has the value 0x2, SIGPIPE is 13 and has
	// 0x1000. Only the listed signals are tested, as others may be ignored.
	for (int s : run_signals)
		EXPECT_EQ(ignored & (1ull << (s - 1)), 0u) << "signal " << s << " is ignored";
}

struct unflushed_case {
	const char* name;
	std::string broken;   // the file that the program turns into a directory
	std::string messages; // after the hub's lines
	std::string err;      // standard error: why the flush failed
};

class unflushable : public ::testing::TestWithParam<unflushed_case> {};

// The hub's program runs between the store's write and the run's flush, so
// it can take the file away from under the flush.
TEST_P(unflushable, file_that_cannot_be_flushed_leaves_the_incoming_file_as_it_was)
{
	const unflushed_case& c = GetParam();
	// The S entry must come first: its record is then in the store before the ADD starts the
	// script that moves a file away.
	const std::string incoming =
	    wall_entry("123456NODE1", "S", {"t"}) + wall_entry("123456NEWNODE", "ADD");
	node_dir dir(incoming);
	// The tools are named by full path because the search path leads nowhere in this run. The file
	// is moved, not deleted, and a directory of the same name takes its place.
	install_script(dir, "bullet.exe", "/bin/mv " + c.broken + " moved && /bin/mkdir " + c.broken + "\n");
	run_result r = run_importer(dir.path(), {"hub"}, empty_path);
	EXPECT_EQ(r.out, banner + "." + hub_adds + "\n" + c.messages);
	// The record was written and the name appended before the flush.
	EXPECT_EQ(r.err, c.err + summary_of_incoming + "1 stored, 0 refused, 1 control entries, 0 kept\n");
	EXPECT_EQ(r.status, 255);
	// Entries whose effects may not have reached the disk must not be dropped, so the incoming
	// file keeps both of them, though the summary counts none as kept.
	EXPECT_EQ(dir.read("extern/wall.dat"), incoming);
	EXPECT_EQ(dir.names("extern"), std::vector<std::string>{"wall.dat"});
}

// The two cases differ only in which file is replaced. Each expects the operator's line on
// standard output and the system's reason on standard error.
INSTANTIATE_TEST_SUITE_P(
    flush_faults, unflushable,
    ::testing::Values(
        unflushed_case{"store", "int-wall.dat", "\x1b[1;31mCannot write .\\int-wall.dat file\x1b[0m\n",
                       "wall_importer: .\\int-wall.dat: Is a directory\n"},
        // The record stays: the progress file tells the next run so.
        unflushed_case{"node_list", "wall.lst", "Cannot write .\\wall.lst\n",
                       "wall_importer: .\\wall.lst: Is a directory\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(node_list_lock, add_waits_while_another_program_holds_the_list)
{
	node_dir dir(wall_entry("123456NEWNODE", "ADD"));
	// O_CLOEXEC keeps the importer from inheriting this descriptor. A flock lock lasts until every
	// copy of its descriptor is closed, so an inherited copy would hold the lock even after the
	// close below.
	const int other = ::open(dir.at("wall.lst").c_str(), O_RDWR | O_CLOEXEC);
	ASSERT_GE(other, 0);
	ASSERT_EQ(flock(other, LOCK_EX), 0);
	started_program p = start_program(importer_binary(), {}, dir.path());
	// Waits for the importer to be seen blocked on the list's lock, for three seconds at most. The
	// list is then read while the lock is still held, to show that nothing was written before it
	// was granted.
	const bool waited = wait_for([&] { return waits_for_lock(p.pid, dir.at("wall.lst")); },
	                             std::chrono::seconds(3));
	EXPECT_EQ(dir.read("wall.lst"), "NODE1\r\n");
	::close(other);
	// The close above gave up the lock. It has to come first, since the importer cannot end while
	// it waits for the list.
	run_result r = finish_program(p);
	EXPECT_TRUE(waited) << "the run did not wait for the node list's lock";
	EXPECT_EQ(r.out, banner + "Non-added node NEWNODE\nAdding node NEWNODE\n" + removing);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(dir.read("wall.lst"), "NODE1\r\nNEWNODE\r\n");
}

TEST(node_list_lock, add_holds_the_list_locked_until_the_name_is_written)
{
	node_dir dir(wall_entry("123456NEWNODE", "ADD"));
	// Stops the importer at its write to the node list, so the lock can be tried at a known point
	// and not by luck of timing.
	held_program run = start_held_at(SYS_write, "/wall.lst", importer_binary(), {}, dir.path());
	ASSERT_TRUE(run.held) << run.ended.out;
	const int other = ::open(dir.at("wall.lst").c_str(), O_RDWR | O_CLOEXEC);
	ASSERT_GE(other, 0);
	// Another program's ADD now would write its name in the middle of this
	// one, or cut it off with the list's Ctrl-Z.
	EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
	// LOCK_NB makes flock return at once. This error says that someone else holds the lock; any
	// other would mean that the attempt itself went wrong.
	EXPECT_EQ(errno, EWOULDBLOCK);
	// Lets the write happen and holds the importer again right after it. The name is now in the
	// file, and the lock must still be there.
	hold_past_the_call(run);
	ASSERT_TRUE(run.held) << run.ended.out;
	EXPECT_EQ(dir.read("wall.lst"), "NODE1\r\nNEWNODE\r\n");
	EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0) << "the lock went before the list was closed";
	::close(other);
	release_held(run);
	run_result r = finish_program(run.program);
	EXPECT_EQ(r.out, banner + "Non-added node NEWNODE\nAdding node NEWNODE\n" + removing);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(dir.read("wall.lst"), "NODE1\r\nNEWNODE\r\n");
}

std::string listing(const std::string& sender, const std::vector<std::string>& names)
{
	// The names are the lines of the entry's text, one site to a line. An empty `names` still
	// gives a complete entry, which is not the same as one that is cut off.
	return wall_entry("123456" + sender, "LIST SITES", names);
}

// Names enough for a listing whose new list is written in several pieces.
std::vector<std::string> many_names()
{
	std::vector<std::string> names;
	// N0 to N4999 have 18890 digits between them; with an N and a two-byte line end for each name
	// the list comes to 33890 bytes.
	for (int i = 0; i < 5000; i++)
		names.push_back("N" + std::to_string(i));
	return names;
}

std::string as_list(const std::vector<std::string>& names)
{
	// Every name, the last one included, ends with CR LF, and no names give an empty file.
	std::string list;
	for (const std::string& n : names)
		list += n + "\r\n";
	return list;
}

TEST(node_list_lock, old_list_stays_locked_while_the_new_one_is_written)
{
	const std::vector<std::string> names = many_names();
	node_dir dir(listing("HUBNODE", names));
	// The new list is written under a temporary name that contains this text. The importer is held
	// at a write there, while wall.lst is still the old list.
	held_program run = start_held_at(SYS_write, "wall.lst.wall_importer-new.", importer_binary(),
	                                 {}, dir.path());
	ASSERT_TRUE(run.held) << run.ended.out;
	const int other = ::open(dir.at("wall.lst").c_str(), O_RDWR | O_CLOEXEC);
	EXPECT_GE(other, 0);
	// Another program's ADD now would go to the old list and be lost.
	EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
	EXPECT_EQ(errno, EWOULDBLOCK);
	::close(other);
	release_held(run);
	run_result r = finish_program(run.program);
	EXPECT_EQ(r.out, banner + getting + removing);
	EXPECT_EQ(r.status, 0);
	// Compared as a bare truth value, so that a mismatch does not print two texts of some 33 KB
	// each.
	EXPECT_TRUE(dir.read("wall.lst") == as_list(names));
}

// Placed behind a listing, this entry shows that reading goes on at the right line: its record
// must be stored whether the listing was taken or ignored.
const std::string after_listing = wall_entry("123456NODEB", "S", {"t"});

TEST(list_sites, replaces_the_node_list_of_an_ordinary_node)
{
	const std::string long_name(300, 'n');
	// NODEB ends with a bare LF and the others with CR LF. Both are accepted, and the new list has
	// CR LF throughout. The long name of 300 bytes is cut to 255.
	node_dir dir("123456HUBNODE\r\nLIST SITES\r\nNODEA\r\nNODEB\n" + long_name + "\r\n" + end_mark +
	             "\r\n" + after_listing);
	// A mode that a newly created file would hardly have by itself, so finding it afterwards shows
	// that it was carried over from the old list.
	ASSERT_EQ(chmod(dir.at("wall.lst").c_str(), 0640), 0);
	run_result r = run_importer(dir.path());
	// The entry after the listing is read as an entry of its own, and its
	// node is now listed.
	EXPECT_EQ(r.out, banner + getting + "." + removing);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(dir.read("wall.lst"), "NODEA\r\nNODEB\r\n" + long_name.substr(0, 255) + "\r\n");
	struct stat st{};
	ASSERT_EQ(stat(dir.at("wall.lst").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0640u);
	EXPECT_EQ(compare_store(dir.read("int-wall.dat"), {stored_record("S", "NODEB", "t")}), "");
	EXPECT_EQ(leftovers(dir), "");
}

TEST(list_sites, missing_node_list_is_created_with_the_usual_mode)
{
	node_dir dir(listing("HUBNODE", {"NODEA"}));
	fs::remove(dir.at("wall.lst"));
	// The umask is set here so that the result does not depend on whoever runs the tests: 0666
	// without the bits of 022 is 0644.
	run_result r = run_importer(dir.path(), {}, [] { umask(022); });
	EXPECT_EQ(r.out, banner + "Cannot open .\\wall.lst\n" + getting + removing);
	EXPECT_EQ(dir.read("wall.lst"), "NODEA\r\n");
	struct stat st{};
	ASSERT_EQ(stat(dir.at("wall.lst").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// `list_after` is the whole node list expected after the run, and `stores_next_entry` says whether
// the incoming text has an S entry behind the listing whose record must be found in the store.
struct listing_case {
	const char* name;
	std::vector<std::string> args;
	std::string incoming;
	std::string messages;
	std::string list_after;
	bool stores_next_entry;
};

class list_sites_cases : public ::testing::TestWithParam<listing_case> {};

TEST_P(list_sites_cases, node_list_is_whole_old_or_whole_new)
{
	const listing_case& c = GetParam();
	// NODEB is listed from the start, so the entry behind an ignored listing prints only its ".".
	// BADHUB is in the bad list alone.
	node_dir dir(c.incoming, "NODE1\r\nNODEB\r\n", "BADHUB\r\n");
	run_result r = run_importer(dir.path(), c.args);
	EXPECT_EQ(r.out, banner + c.messages + removing);
	// An ignored or cut-off listing is no fault of the run: the status stays 0 and the incoming
	// file is removed.
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(dir.read("wall.lst"), c.list_after);
	if (c.stores_next_entry)
		EXPECT_EQ(compare_store(dir.read("int-wall.dat"), {stored_record("S", "NODEB", "t")}), "");
	else
		EXPECT_FALSE(dir.exists("int-wall.dat"));
	EXPECT_EQ(leftovers(dir), "");
}

// The end mark decides between the empty and the cut-off listing. With it, no names at all is a
// valid list and empties the old one; without it, even the names already read are dropped and the
// old list stays.
INSTANTIATE_TEST_SUITE_P(
    cases, list_sites_cases,
    ::testing::Values(
        listing_case{"hub_ignores_listings", {"hub"},
                     listing("HUBNODE", {"NODEA"}) + after_listing,
                     "Non-added node HUBNODE\nHUB ignoring full node listing\n.",
                     "NODE1\r\nNODEB\r\n", true},
        listing_case{"empty_listing_empties_the_list", {}, listing("HUBNODE", {}), getting, "",
                     false},
        listing_case{"cut_off_listing_leaves_the_list", {},
                     "123456HUBNODE\r\nLIST SITES\r\nNODEA\r\nNODEC\r\n", getting,
                     "NODE1\r\nNODEB\r\n", false},
        listing_case{"bad_sender_is_refused", {}, listing("BADHUB", {"NODEA"}) + after_listing,
                     "Non-added node BADHUB\nBad list BADHUB ignored node listing\n.",
                     "NODE1\r\nNODEB\r\n", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(list_sites_faults, node_list_that_is_a_directory_keeps_the_listing)
{
	const std::string listed = listing("HUBNODE", {"NODEA"});
	node_dir dir(listed + after_listing);
	fs::remove(dir.at("wall.lst"));
	// The entry inside lets the test see afterwards that the directory was neither replaced nor
	// emptied.
	dir.make_dir("wall.lst/keep");
	run_result r = run_importer(dir.path());
	const std::string cannot_open = "Cannot open .\\wall.lst\n";
	// The open fails three times: when HUBNODE is looked up, when the list is to be replaced, and
	// when NODEB is looked up.
	EXPECT_EQ(r.out, banner + cannot_open + getting + cannot_open + cannot_open +
	                     "Non-added node NODEB\n.\nKeeping 1 entries in .\\extern\\wall.dat\n");
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(dir.names("wall.lst"), std::vector<std::string>{"keep"});
	// Only the listing is kept. The record behind it was stored, and keeping that entry as well
	// would store it again in the next run.
	EXPECT_EQ(dir.read("extern/wall.dat"), listed);
	EXPECT_EQ(compare_store(dir.read("int-wall.dat"), {stored_record("S", "NODEB", "t")}), "");
	EXPECT_EQ(leftovers(dir), "");
}

TEST(list_sites_faults, new_list_that_cannot_be_created_keeps_the_listing)
{
	const std::string incoming = listing("HUBNODE", {"NODEA"}) + after_listing;
	node_dir dir(incoming);
	// Points the run to a directory that does not exist. The lists and the store are all sought
	// there, while the incoming file is still read from extern in the node directory.
	dir.write("int-wall.pth", "gone\r\n");
	run_result r = run_importer(dir.path());
	// Each node is sought in the node list and then in the bad list, so both failures are reported
	// for both entries. The store cannot be opened either, and so two entries are kept, not one.
	EXPECT_EQ(r.out, banner + "Cannot open gone\\wall.lst\nNon-added node HUBNODE\n" +
	                     "Cannot open gone\\wall.bad\n" +
	                     "Getting Inter-WALL node listing from HUB HUBNODE\n" +
	                     "Cannot open gone\\wall.lst\n" +
	                     "Cannot open gone\\wall.lst\nNon-added node NODEB\n" +
	                     "Cannot open gone\\wall.bad\n" +
	                     ".\x1b[1;31mCannot open gone\\int-wall.dat file\x1b[0m\n" +
	                     "\nKeeping 2 entries in .\\extern\\wall.dat\n");
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(dir.read("extern/wall.dat"), incoming);
}

TEST(list_sites_faults, write_that_fails_leaves_the_list_and_the_incoming_file)
{
	// A listing longer than the progress file and the limit, so that the
	// limit meets the new list's writes.
	std::vector<std::string> names;
	// 600 names of 8 characters, each with a two-byte line end, make a list of 6000 bytes, well
	// over the limit of 4200.
	for (int i = 1000; i < 1600; i++)
		names.push_back("NODE" + std::to_string(i));
	const std::string incoming = listing("HUBNODE", names);
	node_dir dir(incoming);
	run_result r = run_importer(dir.path(), {}, [] {
		// A write beyond the file size limit raises SIGXFSZ, which ends a process by default.
		// Ignored, it lets the write fail with an error that the importer can report.
		signal(SIGXFSZ, SIG_IGN);
		rlimit limit{4200, 4200};
		setrlimit(RLIMIT_FSIZE, &limit);
	});
	// The kept listing is larger than the limit too, so it cannot be put in
	// place: the incoming file stays as it was.
	EXPECT_EQ(r.out, banner + getting + "Cannot write .\\wall.lst\n" +
	                     "\nKeeping 1 entries in .\\extern\\wall.dat\n" +
	                     "Cannot write .\\extern\\wall.dat\n");
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(dir.read("wall.lst"), "NODE1\r\n");
	EXPECT_EQ(dir.read("extern/wall.dat"), incoming);
	EXPECT_EQ(dir.names("extern"), std::vector<std::string>{"wall.dat"});
	// Only the progress file stays, for the next run to go on from.
	const std::vector<std::string> progress = progress_files(dir);
	ASSERT_EQ(progress.size(), 1u);
	// The string from leftovers() ends with a space after each name, hence the one added here.
	// Equality also shows that no temporary list was left behind.
	EXPECT_EQ(leftovers(dir), progress[0] + " ");
}

struct delete_case {
	const char* name;
	std::string node;
	std::string messages;
};

class delete_entries : public ::testing::TestWithParam<delete_case> {};

TEST_P(delete_entries, are_reported_and_change_no_list)
{
	const delete_case& c = GetParam();
	node_dir dir(wall_entry("123456" + c.node, "DELETE", {"x"}));
	// Run as a hub, the role in which an ADD has the most effects, to show that a DELETE changes
	// neither list even there.
	run_result r = run_importer(dir.path(), {"hub"});
	EXPECT_EQ(r.out, banner + c.messages + removing);
	EXPECT_EQ(dir.read("wall.lst"), "NODE1\r\n");
	EXPECT_EQ(dir.read("wall.bad"), "BADNODE\r\n");
	EXPECT_FALSE(dir.exists("int-wall.dat"));
}

// A listed node gets the message about deleting; an unlisted one gets only the "Non-added" line.
// In both cases the entry is used up and not kept.
INSTANTIATE_TEST_SUITE_P(
    cases, delete_entries,
    ::testing::Values(delete_case{"listed", "NODE1", "Deleting node NODE1 - not implemeted yet\n"},
                      delete_case{"unlisted", "NODE9", "Non-added node NODE9\n"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
