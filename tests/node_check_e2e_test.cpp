// wall_importer --check predicts the run: each set-up is built, copied, and
// looked at by the check in one place while a real run imports the copy.
// The check must exit 255 exactly when the run exits 255 or keeps entries,
// name each cause in a problem line, and leave everything as it was.
#include "platform/disk.h"
#include "test_support.h"
#include "walldata/progress_file.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <ostream>
#include <pwd.h>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using table_cases::PrintTo;

namespace fs = std::filesystem;

// The entries the set-ups deliver. The node list holds NODE1, the bad list
// BADNODE.
const std::string message = wall_entry("123456NODE1", "S", {"one"});
// The bad list names this sender, so its message is refused before the store is touched. The
// set-up with a directory as the store and this entry waiting therefore still expects a clean
// import.
const std::string from_bad_node = wall_entry("123456BADNODE", "S", {"refused"});
const std::string add_new_node = wall_entry("123456NEWNODE", "ADD");
// An ADD for a name that the node list already holds needs neither the bad list nor a writable
// list, and it starts no bullet.exe. Set-ups mix it in to show that the check leaves it out of its
// counts: message, listing and this one behind an unreadable bad list give 2 kept entries, not 3.
const std::string add_listed_node = wall_entry("123456NODE1", "ADD");
// Whether a listing is taken depends on its sender. On an ordinary node with no wall.hub HUBNODE
// is accepted, with OTHERHUB in wall.hub it is ignored, and the hub ignores it in either case.
const std::string listing = wall_entry("123456HUBNODE", "LIST SITES", {"HUBNODE", "NODE1"});
// The bad list is asked before the hub file, so this listing is dropped even where wall.hub cannot
// be read, and the check must then report no problem.
const std::string listing_from_bad_node =
    wall_entry("123456BADNODE", "LIST SITES", {"BADNODE"});
// A DELETE needs neither the bad list nor the store, so a node where these are unusable still
// imports it whole. Set-ups use it as an entry that must not add to a problem's count.
const std::string deletion = wall_entry("123456NODE1", "DELETE");

// What an earlier run could not put in the incoming file's place.
const std::string left_over = "extern/wall.dat.wall_importer-kept.000000000001.1.0";

// The check prints this as its last line, newline included, because ending_of gives the last line
// back with its newline and the two are compared as they stand.
const std::string imports_all = "A run now would import everything that waits.\n";
// With nothing in the incoming file the check has no entries to count, so it answers for one
// imagined message. The set-ups that expect this verdict, or a problem that keeps "every wall
// message", deliver such a message to the copy to put that answer to the test.
const std::string nothing_waits =
    "Nothing waits; a run would import a wall message from a listed node.\n";
// The count is of problem lines, not of entries: one unusable store that keeps two messages is
// still 1 problem, while a missing wall directory that hits both the store and the node list is 2.
const std::string one_problem = "A run now would exit 255 or keep entries: 1 problem.\n";
const std::string two_problems = "A run now would exit 255 or keep entries: 2 problems.\n";

// The ASSERT needs a function that returns void, and on failure it leaves this helper alone, not
// the test that called it.
void make_fifo(const temp_dir& d, const std::string& rel)
{
	// mkfifo fails on a name that exists, and the node directory may already have written a file
	// there, so whatever stands at `rel` goes first.
	fs::remove_all(d.at(rel));
	ASSERT_EQ(mkfifo(d.at(rel).c_str(), 0644), 0);
}

// `to` is put in the link as given, so a relative target counts from the directory of the link and
// not from the node. With `rel` "extern/wall.dat", the target "wall.dat" is the link itself, a
// loop, and "../elsewhere" is a directory at the node's top.
void make_link(const temp_dir& d, const std::string& to, const std::string& rel)
{
	fs::remove_all(d.at(rel));
	fs::create_symlink(to, d.at(rel));
}

// For names such as wall.lst and wall.bad, where the node directory has already put a file that
// would be in the way. Set-ups use make_dir directly for names that are still free.
void make_directory(const temp_dir& d, const std::string& rel)
{
	fs::remove_all(d.at(rel));
	d.make_dir(rel);
}

// The mode replaces the old one whole, so bits that are not named are taken away. A link is
// followed, and a missing file throws, so the file has to be written before its mode is set.
void set_mode(const temp_dir& d, const std::string& rel, fs::perms mode)
{
	fs::permissions(d.at(rel), mode, fs::perm_options::replace);
}

// The wall directory wall\, with both lists.
void wall_subdirectory(const temp_dir& d)
{
	// The lists that the node directory wrote at the top stay there but no longer count, since
	// int-wall.pth now leads both programs to wall. The permission set-ups can then close that
	// directory without closing the node's own.
	d.write("int-wall.pth", "wall\r\n");
	d.write("wall/wall.lst", "NODE1\r\n");
	d.write("wall/wall.bad", "BADNODE\r\n");
}

// Copies the tree `from` into the directory `to`, FIFOs, links and modes
// included; directories get their modes last, so that a read-only one can
// be filled first.
void copy_tree(const std::string& from, const std::string& to)
{
	// The walk meets a directory before what is in it, so the modes are gathered top down,
	// beginning with the root. They are applied in reverse after all files are made: for the root,
	// wall and wall/wall.lst the list is set first, then wall, then the root.
	std::vector<std::pair<fs::path, fs::perms>> modes{{to, fs::status(from).permissions()}};
	for (const auto& e : fs::recursive_directory_iterator(from)) {
		// The path below `from` is put below `to`. The parent directory is there by then, because
		// the walk gives a directory before its contents.
		const fs::path target = to / e.path().lexically_relative(from);
		// The status of the entry itself, not of what a link leads to: set-ups with links that
		// loop or lead nowhere must arrive in the copy as the same links.
		const fs::file_status st = e.symlink_status();
		// A link gets no entry in `modes`, since setting permissions by its path would reach
		// through to the target, and would throw where there is none. Relative targets are copied
		// as they are, so they lead to the copy's own files.
		if (fs::is_symlink(st)) {
			fs::copy_symlink(e.path(), target);
			continue;
		}
		// A FIFO needs its own branch because copy_file takes regular files only. New directories
		// begin with a mode that lets them be filled; the mode of the original follows in the last
		// loop.
		if (fs::is_directory(st))
			fs::create_directory(target);
		else if (fs::is_fifo(st))
			ASSERT_EQ(mkfifo(target.c_str(), 0600), 0);
		else
			fs::copy_file(e.path(), target);
		// The mode of the original is noted here and not set at once: with wall at 0555 already,
		// an owner other than root could no longer create wall/wall.lst in it.
		modes.emplace_back(target, st.permissions());
	}
	// Children now come before their parents, so no path has to be reached through a directory
	// that has already been closed.
	std::reverse(modes.begin(), modes.end());
	for (const auto& [path, mode] : modes)
		fs::permissions(path, mode, fs::perm_options::replace);
}

// Opens the node to the user the programs run as: the temporary directory
// and what the node directory made in it.
void open_to_all(const temp_dir& d)
{
	// This runs before the set-up's own arrangement, which can then take single rights away again.
	// The other order would undo the very permission that the case is about.
	set_mode(d, ".", fs::perms::all);
	set_mode(d, "extern", fs::perms::all);
	// Needed because root makes these files while the programs run as another user. A file that a
	// set-up writes later is not covered, so the set-up gives it a mode itself where that matters,
	// as for the left-over file that cannot be removed.
	for (const char* file : {"extern/wall.dat", "wall.lst", "wall.bad"})
		if (d.exists(file))
			set_mode(d, file, fs::perms(0666));
}

// Lets a permission case's directories be removed again whoever made them.
void open_tree(const std::string& root)
{
	// Each directory is opened before the walk steps down into it, so one that was closed to its
	// owner can be entered too. A mode that cannot be changed is passed over through `ec`, since
	// this is only tidying up.
	std::error_code ec;
	for (const auto& e : fs::recursive_directory_iterator(root, ec))
		if (fs::is_directory(e.symlink_status()))
			fs::permissions(e.path(), fs::perms::all, fs::perm_options::replace, ec);
}

// The role is given to both programs as the argument "hub" or left out, so the check and the run
// judge the same kind of node. It decides whether wall.hub matters and whether an ADD has to start
// bullet.exe.
enum class role { ordinary_node, hub };
// Root passes over permission bits, so a set-up about a denied file or directory proves something
// only when both programs run as `nobody`. Such a set-up is skipped when the tests do not run as
// root.
enum class user { this_one, nobody };

// One node and what both programs must say of it. The arguments go by position and the last four
// have defaults, so a set-up that gives `delivered_` must also spell out role and user, even where
// these are the ordinary ones.
struct node_setup {
	// The order of the arguments differs from that of the fields' use in the test: first what the
	// node looks like, then what is expected, then the parts that few set-ups need. Strings are
	// taken by value and moved in, as most are joined on the spot.
	node_setup(const char* name_, std::string incoming_,
	           std::function<void(const temp_dir&)> arrange_, std::string ending_,
	           std::string run_says_, role as_ = role::ordinary_node, user by_ = user::this_one,
	           std::string delivered_ = "", std::string whole_report_ = "")
	    : name(name_), incoming(std::move(incoming_)), arrange(std::move(arrange_)),
	      ending(std::move(ending_)), run_says(std::move(run_says_)), as(as_), by(by_),
	      delivered(std::move(delivered_)), whole_report(std::move(whole_report_))
	{
	}

	// It becomes part of the test's name, so it must be unique within the suite and hold only
	// letters, digits and underscores.
	const char* name;
	std::string incoming; // the incoming wall file as the node directory writes it
	// Called once, on the node that the check looks at; the run's copy is made afterwards and so
	// has the same state. It may remove or replace what the node directory wrote.
	std::function<void(const temp_dir&)> arrange;
	// What --check prints from its first problem line on (or its last line
	// when it finds none).
	std::string ending;
	// A line that the run prints, for the cause the check names.
	std::string run_says;
	// As the hub, both programs get the argument "hub".
	role as;
	// nobody: both programs run as that user, so that permissions count for
	// them.
	user by;
	// Delivered to the copy before its run: where nothing waits, the check
	// answers for one wall message from a listed node.
	std::string delivered;
	// When set: the whole of what --check prints.
	std::string whole_report;
};

// Gives what `out` holds from its first problem line on, or its last line.
std::string ending_of(const std::string& out)
{
	// The search begins with the newline so that "problem: " counts only at the start of a line,
	// and the newline is then left out of the result. All problem lines and the verdict behind
	// them are returned, so their number and order are compared too.
	const std::size_t first = out.find("\nproblem: ");
	if (first != std::string::npos)
		return out.substr(first + 1);
	// The search starts one character before the final newline, or it would find that one and
	// return nothing. For "a\nb\n", of size 4, it starts at 2, finds the newline at 1 and gives
	// "b\n". Text under two characters starts at 0.
	const std::size_t last = out.rfind('\n', out.size() >= 2 ? out.size() - 2 : 0);
	return last == std::string::npos ? out : out.substr(last + 1);
}

// What a child does before it becomes the importer.
std::function<void()> child_setup(bool as_nobody)
{
	// The ids used when the account or the group is not known on this system. The look-up is done
	// here, in the test's own process, so that the child has only plain numbers to work with.
	uid_t uid = 65534;
	gid_t gid = 65534;
	if (const passwd* pw = getpwnam("nobody"))
		uid = pw->pw_uid;
	if (const group* gr = getgrnam("nogroup"))
		gid = gr->gr_gid;
	// Captured by value, since the returned function is called after `uid` and `gid` have gone out
	// of scope.
	return [=] {
		// bullet.exe is found only where a set-up puts it.
		setenv("PATH", "/nonexistent", 1);
		// The groups go first and the user last, because a process that has given up root may no
		// longer change its groups. If a step fails, the child exits with 126 instead of running
		// the importer with root's rights; neither 0 nor 255, that status fails the test.
		if (as_nobody && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
			_exit(126);
	};
}

// Carries no state of its own; each set-up builds its two directories inside the test.
class node_check_predicts : public ::testing::TestWithParam<node_setup> {};

// The check and the run get separate directories with the same contents, since a run changes what
// it imports. The check's answer is compared with the text the set-up expects and also with what
// the run did, so a wrong expectation in the table cannot pass unseen.
TEST_P(node_check_predicts, whether_a_run_exits_255_or_keeps_entries)
{
	const node_setup& c = GetParam();
	// Only root can become another user. Skipping comes before anything is built, and the set-ups
	// that run as this user are still tested.
	if (c.by == user::nobody && geteuid() != 0)
		GTEST_SKIP() << "running the programs as another user needs root";
	node_dir checked(c.incoming);
	if (c.by == user::nobody)
		open_to_all(checked);
	// The arrangement has to stand between opening the node to all and copying it: earlier its
	// modes would be overwritten, later the run would import a different node from the one
	// checked.
	c.arrange(checked);
	temp_dir imported;
	copy_tree(checked.path(), imported.path());
	// This goes to the copy alone. The checked node stays without waiting entries, and the message
	// shows whether the check's answer for an imagined one was right.
	if (!c.delivered.empty())
		imported.write("extern/wall.dat", c.delivered);
	// Taken once the set-up is complete, so that any difference found later comes from the check.
	const std::string before = checked.snapshot();
	const std::function<void()> in_child = child_setup(c.by == user::nobody);

	// Both programs get the same role; --check is the one difference between their arguments.
	std::vector<std::string> check_args{"--check"};
	std::vector<std::string> run_args;
	if (c.as == role::hub) {
		check_args.emplace_back("hub");
		run_args.emplace_back("hub");
	}
	const run_result check = run_importer_within(checked.path(), check_args, in_child);
	const run_result run = run_importer_within(imported.path(), run_args, in_child);
	// The state is read before open_tree changes directory modes, or the comparison could show the
	// test's own changes in place of the check's.
	const std::string after = checked.snapshot();
	// Both trees are opened before the first expectation, so the temporary directories can be
	// removed whatever the outcome.
	open_tree(checked.path());
	open_tree(imported.path());

	EXPECT_EQ(ending_of(check.out), c.ending) << check.out;
	// Most set-ups leave the full report empty and compare its ending alone; the lines about each
	// file are then not looked at.
	if (!c.whole_report.empty()) {
		EXPECT_EQ(check.out, c.whole_report);
	}
	EXPECT_EQ(check.err, "");
	// Kept entries count as well as the exit status, so the check has to warn in either case. The
	// newline in front finds "Keeping " only where it begins a line.
	const bool run_fails = run.status == 255 || run.out.find("\nKeeping ") != std::string::npos;
	EXPECT_EQ(check.status, run_fails ? 255 : 0) << check.out << "--- the run:\n" << run.out;
	// Any other status means that a program broke off or that the child's preparation failed, and
	// a comparison with the check would then say nothing.
	EXPECT_TRUE(run.status == 0 || run.status == 255) << run.out;
	// The line must match whole, and the added newline lets it be the first one too. With the
	// newline at its end, "Keeping 1 entries in .\extern\wall.dat" is not satisfied by a line that
	// goes on with ".wall_importer-kept", which names another file.
	EXPECT_NE(("\n" + run.out).find("\n" + c.run_says + "\n"), std::string::npos) << run.out;
	// Held against every set-up, also where the check reports problems: it must not cut a partial
	// record, create a missing store or take away a left-over file.
	EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(node_check, node_check_predicts, ::testing::Values(
    node_setup{"good_node", message + add_new_node + listing + deletion + from_bad_node,
               [](const temp_dir& d) {
	               // Two whole records and 7 more bytes make 2 * 123 + 7 = 253, so the check
	               // counts 2 records and a rest. "partial" could be the start of a record, which
	               // is why the rest is announced as something to cut off and not as a problem.
	               d.write("int-wall.dat", stored_record("S", "NODE1", "a") +
	                                           stored_record("S", "NODE1", "b") + "partial");
               },
               imports_all,
               "Removing old .\\extern\\wall.dat", role::ordinary_node, user::this_one, "",
               "Checking the node in the current directory, as an ordinary node; nothing is "
               "changed\n"
               "torvnet.pth: not there, or empty; the network directory is the current one\n"
               "int-wall.pth: not there, or empty; the wall directory is the current one\n"
               "incoming wall file .\\extern\\wall.dat: a regular file, readable; 5 entries "
               "wait, 3 of them control entries\n"
               "bad list .\\wall.bad: a regular file, readable; 1 name\n"
               "wall store .\\int-wall.dat: a regular file, writable; 2 records, and a partial "
               "record that the next run cuts off\n"
               "node list .\\wall.lst: a regular file, readable; 1 name; an ADD appends to it\n"
               "hub file .\\wall.hub: not there; node listings are taken from any node not in "
               "the bad list (setting it is recommended)\n"
               "A run now would import everything that waits.\n"},
    node_setup{"good_hub", add_new_node + listing + message,
               [](const temp_dir& d) {
	               // The logger takes the place of bullet.exe in the node's own directory, the one
	               // place where it can be found, as PATH leads nowhere. Its line "bullet ran" in
	               // the run's output proves that the ADD started it.
	               fs::copy_file(ARGV_LOGGER_BIN, d.at("bullet.exe"));
	               d.write("int-wall.pth", "wall\r\n");
	               // The directory is left without store and lists on purpose: each of them
	               // missing is an ordinary state that a run copes with, and the check must
	               // describe it without counting a problem.
	               d.make_dir("wall");
	               // The hub file is there and readable, yet the report must say that it is not
	               // used, since the hub takes no listings from anyone.
	               d.write("wall/wall.hub", "HUBNODE\r\n");
               },
               imports_all,
               "bullet ran", role::hub, user::this_one, "",
               "Checking the node in the current directory, as the hub; nothing is changed\n"
               "torvnet.pth: not there, or empty; the network directory is the current one\n"
               "int-wall.pth: read; the wall directory is wall\\\n"
               "incoming wall file .\\extern\\wall.dat: a regular file, readable; 3 entries "
               "wait, 2 of them control entries\n"
               "bad list wall\\wall.bad: not there; no node is refused\n"
               "wall store wall\\int-wall.dat: not there; the first message stored creates it\n"
               "node list wall\\wall.lst: not there; every node counts as not added, and an "
               "ADD creates it\n"
               "hub file wall\\wall.hub: not used; this node is the hub, and it ignores node "
               "listings\n"
               "bullet.exe: found at ./bullet.exe\n"
               "A run now would import everything that waits.\n"},
    node_setup{"nothing_waits", "", [](const temp_dir& d) { fs::remove(d.at("extern/wall.dat")); },
               nothing_waits,
               "Removing old .\\extern\\wall.dat", role::ordinary_node, user::this_one, message,
               "Checking the node in the current directory, as an ordinary node; nothing is "
               "changed\n"
               "torvnet.pth: not there, or empty; the network directory is the current one\n"
               "int-wall.pth: not there, or empty; the wall directory is the current one\n"
               "incoming wall file .\\extern\\wall.dat: not there; nothing waits\n"
               "network directory .\\: a directory; no incoming wall file waits in it\n"
               "bad list .\\wall.bad: a regular file, readable; 1 name\n"
               "wall store .\\int-wall.dat: not there; the first message stored creates it\n"
               "node list .\\wall.lst: a regular file, readable; 1 name; an ADD appends to it\n"
               "hub file .\\wall.hub: not there; node listings are taken from any node not in "
               "the bad list (setting it is recommended)\n"
               "Nothing waits; a run would import a wall message from a listed node.\n"},

    // The directory files
    node_setup{"torvnet_pth_a_directory", message,
               [](const temp_dir& d) { d.make_dir("torvnet.pth"); },
               "problem: torvnet.pth: there, but it cannot be read (Is a directory); a run "
               "prints \"Bad directory in torvnet.pth\" and exits 255\n" + one_problem,
               "Bad directory in torvnet.pth"},
    node_setup{"int_wall_pth_a_fifo", message,
               [](const temp_dir& d) { make_fifo(d, "int-wall.pth"); },
               "problem: int-wall.pth: there, but it cannot be read (not a regular file); a "
               "run prints \"Bad directory in int-wall.pth\" and exits 255\n" + one_problem,
               "Bad directory in int-wall.pth"},
    node_setup{"torvnet_pth_leads_nowhere", message,
               [](const temp_dir& d) { make_link(d, "nowhere", "torvnet.pth"); },
               "problem: torvnet.pth: there, but it cannot be read (a symbolic link that leads "
               "nowhere); a run prints \"Bad directory in torvnet.pth\" and exits 255\n" +
                   one_problem, "Bad directory in torvnet.pth"},
    node_setup{"int_wall_pth_in_a_loop", message,
               [](const temp_dir& d) { make_link(d, "int-wall.pth", "int-wall.pth"); },
               "problem: int-wall.pth: there, but it cannot be read (Too many levels of "
               "symbolic links); a run prints \"Bad directory in int-wall.pth\" and exits 255\n" +
                   one_problem, "Bad directory in int-wall.pth"},
    node_setup{"nul_byte_in_torvnet_pth", message,
               [](const temp_dir& d) { d.write("torvnet.pth", std::string("net\0x\r\n", 7)); },
               "problem: torvnet.pth: its first line holds a NUL byte; a run prints \"Bad "
               "directory in torvnet.pth\" and exits 255\n" + one_problem,
               "Bad directory in torvnet.pth"},
    node_setup{"int_wall_pth_unreadable", message,
               [](const temp_dir& d) {
	               d.write("int-wall.pth", "wall\r\n");
	               // The mode is taken away after the line is written. Only a user other than root
	               // is refused by it, so the set-up runs as nobody.
	               set_mode(d, "int-wall.pth", fs::perms::none);
               },
               "problem: int-wall.pth: there, but it cannot be read (Permission denied); a run "
               "prints \"Bad directory in int-wall.pth\" and exits 255\n" + one_problem,
               "Bad directory in int-wall.pth",
               role::ordinary_node, user::nobody},

    // The network directory and the incoming file
    node_setup{"network_directory_missing", "",
               [](const temp_dir& d) { d.write("torvnet.pth", "gone\r\n"); },
               "problem: network directory gone\\: not found (No such file or directory); a run "
               "prints \"Could not find gone\\extern\\wall.dat\" and exits 255\n" + one_problem,
               "Could not find gone\\extern\\wall.dat"},
    node_setup{"network_directory_a_file", "",
               [](const temp_dir& d) {
	               d.write("torvnet.pth", "net\r\n");
	               // A regular file where the directory should be makes the path fail with "Not a
	               // directory", a different cause from the missing directory in the set-up
	               // before, though the run prints the same kind of line for both.
	               d.write("net", "a file\r\n");
               },
               "problem: network directory net\\: not found (Not a directory); a run prints "
               "\"Could not find net\\extern\\wall.dat\" and exits 255\n" + one_problem,
               "Could not find net\\extern\\wall.dat"},
    node_setup{"incoming_directory_missing", "",
               [](const temp_dir& d) {
	               d.write("torvnet.pth", "net\r\n");
	               // The directory differs from the wanted one in case alone. Names are matched
	               // exactly, so net/EXTERN does not serve as net/extern, and the problem names
	               // the incoming directory and not the network directory, which is there.
	               d.make_dir("net/EXTERN");
               },
               "problem: incoming directory net\\extern\\: not found (No such file or "
               "directory); a run prints \"Could not find net\\extern\\wall.dat\" and exits "
               "255\n" + one_problem,
               "Could not find net\\extern\\wall.dat"},
    node_setup{"incoming_file_in_a_loop", "",
               [](const temp_dir& d) { make_link(d, "wall.dat", "extern/wall.dat"); },
               "problem: incoming wall file .\\extern\\wall.dat: there, but it cannot be read "
               "(a symbolic link, which is not followed); a run prints \"Cannot read "
               ".\\extern\\wall.dat\" and exits 255\n" + one_problem,
               "Cannot read .\\extern\\wall.dat"},
    node_setup{"incoming_file_a_link_to_a_directory", "",
               [](const temp_dir& d) {
	               d.make_dir("elsewhere");
	               // The link leads to a directory that exists, yet the cause must be the link
	               // itself and not "Is a directory", because the incoming path is not followed
	               // through a link at all.
	               make_link(d, "../elsewhere", "extern/wall.dat");
               },
               "problem: incoming wall file .\\extern\\wall.dat: there, but it cannot be read "
               "(a symbolic link, which is not followed); a run prints \"Cannot read "
               ".\\extern\\wall.dat\" and exits 255\n" + one_problem,
               "Cannot read .\\extern\\wall.dat"},
    node_setup{"incoming_file_a_fifo", "", [](const temp_dir& d) { make_fifo(d,
               "extern/wall.dat"); },
               nothing_waits, "Could not find .\\extern\\wall.dat"},
    node_setup{"network_directory_read_only", message,
               [](const temp_dir& d) { set_mode(d, "extern", fs::perms(0555)); },
               "problem: incoming wall file .\\extern\\wall.dat: it cannot be removed from its "
               "directory (Permission denied); a run leaves it as it was and exits 255\n" +
                   one_problem,
               "Cannot remove .\\extern\\wall.dat",
               role::ordinary_node, user::nobody},
    node_setup{"network_directory_sticky", message,
               [](const temp_dir& d) { set_mode(d, "extern", fs::perms(01777)); },
               "problem: incoming wall file .\\extern\\wall.dat: it cannot be removed from its "
               "directory (its directory is sticky, and neither it nor the file belongs to this "
               "user); a run leaves it as it was and exits 255\n" + one_problem,
               "Cannot remove .\\extern\\wall.dat",
               role::ordinary_node, user::nobody},

    // The bad list
    node_setup{"bad_list_a_directory", message,
               [](const temp_dir& d) { make_directory(d, "wall.bad"); },
               "problem: bad list .\\wall.bad: there, but it cannot be read (Is a directory); a "
               "run keeps 1 entry\n" + one_problem, "Keeping 1 entries in .\\extern\\wall.dat"},
    node_setup{"bad_list_a_fifo", message + add_new_node,
               [](const temp_dir& d) { make_fifo(d, "wall.bad"); },
               "problem: bad list .\\wall.bad: there, but it cannot be read (not a regular "
               "file); a run keeps 2 entries\n" + one_problem,
               "Keeping 2 entries in .\\extern\\wall.dat"},
    node_setup{"bad_list_leads_nowhere", message + listing + add_listed_node,
               [](const temp_dir& d) { make_link(d, "nowhere", "wall.bad"); },
               "problem: bad list .\\wall.bad: there, but it cannot be read (a symbolic link "
               "that leads nowhere); a run keeps 2 entries\n" + one_problem,
               "Keeping 2 entries in .\\extern\\wall.dat"},
    node_setup{"bad_list_unreadable_with_only_a_delete", deletion,
               [](const temp_dir& d) { make_directory(d, "wall.bad"); }, imports_all,
               "Removing old .\\extern\\wall.dat"},
    node_setup{"bad_list_unreadable_and_nothing_waits", "",
               [](const temp_dir& d) {
	               fs::remove(d.at("extern/wall.dat"));
	               // Nothing waits, so there is no number to give and the problem says "every wall
	               // message". The message delivered to the copy is then the 1 entry that the run
	               // keeps.
	               make_directory(d, "wall.bad");
               },
               "problem: bad list .\\wall.bad: there, but it cannot be read (Is a directory); a "
               "run keeps every wall message\n" + one_problem,
               "Keeping 1 entries in .\\extern\\wall.dat",
               role::ordinary_node, user::this_one, message},

    // The hub file
    node_setup{"hub_file_a_directory", listing,
               [](const temp_dir& d) { d.make_dir("wall.hub"); },
               "problem: hub file .\\wall.hub: there, but it cannot be read (Is a directory); a "
               "run keeps 1 node listing\n" + one_problem,
               "Keeping 1 entries in .\\extern\\wall.dat"},
    node_setup{"hub_file_leads_nowhere", message + listing + listing,
               [](const temp_dir& d) { make_link(d, "nowhere", "wall.hub"); },
               "problem: hub file .\\wall.hub: there, but it cannot be read (a symbolic link "
               "that leads nowhere); a run keeps 2 node listings\n" + one_problem,
               "Keeping 2 entries in .\\extern\\wall.dat"},
    node_setup{"hub_file_unreadable_without_a_listing", message + add_new_node + deletion,
               [](const temp_dir& d) { d.make_dir("wall.hub"); }, imports_all,
               "Removing old .\\extern\\wall.dat"},
    node_setup{"hub_file_unreadable_listing_from_a_bad_node", listing_from_bad_node,
               [](const temp_dir& d) { d.make_dir("wall.hub"); }, imports_all,
               "Bad list BADNODE ignored node listing"},
    node_setup{"hub_file_unreadable_on_the_hub", listing,
               [](const temp_dir& d) { d.make_dir("wall.hub"); }, imports_all,
               "HUB ignoring full node listing", role::hub},

    // The store
    node_setup{"store_a_directory", message,
               [](const temp_dir& d) { d.make_dir("int-wall.dat"); },
               "problem: wall store .\\int-wall.dat: there, but it cannot be written (Is a "
               "directory); a run keeps 1 wall message\n" + one_problem,
               "Keeping 1 entries in .\\extern\\wall.dat"},
    node_setup{"store_a_directory_message_from_a_bad_node", from_bad_node + deletion,
               [](const temp_dir& d) { d.make_dir("int-wall.dat"); }, imports_all,
               "Removing old .\\extern\\wall.dat"},
    node_setup{"store_a_directory_and_nothing_waits", "",
               [](const temp_dir& d) {
	               fs::remove(d.at("extern/wall.dat"));
	               // A store that cannot be written must be reported even when no entry needs it
	               // yet, since the next message would be kept. The delivered message shows just
	               // that.
	               d.make_dir("int-wall.dat");
               },
               "problem: wall store .\\int-wall.dat: there, but it cannot be written (Is a "
               "directory); a run keeps every wall message\n" + one_problem,
               "Keeping 1 entries in .\\extern\\wall.dat",
               role::ordinary_node, user::this_one, message},
    // A run reads the store's end before it appends.
    node_setup{"store_that_cannot_be_read", message,
               [](const temp_dir& d) {
	               d.write("int-wall.dat", stored_record("S", "NODE1", "a"));
	               // Mode 0222 lets nobody write the store but not read it, so a check that tried
	               // for write access alone would miss the problem.
	               set_mode(d, "int-wall.dat", fs::perms(0222));
               },
               "problem: wall store .\\int-wall.dat: there, but it cannot be written "
               "(Permission denied); a run keeps 1 wall message\n" + one_problem,
               "Keeping 1 entries in .\\extern\\wall.dat",
               role::ordinary_node, user::nobody},
    // A file that is no wall store is never cut or written to: its end
    // breaks the record's form.
    node_setup{"store_that_is_a_text_file", message + add_new_node + message,
               [](const temp_dir& d) {
	               // These 40 bytes are fewer than the 123 of one record, so there is no whole
	               // record to look at and the judgement rests on the partial one. The ADD between
	               // the two messages is not in the count of 2, since it goes to the node list and
	               // not to the store.
	               d.write("int-wall.dat", "This is a text file, not a wall store.\r\n");
               },
               "problem: wall store .\\int-wall.dat: not a wall store; a run prints \"Cannot "
               "open .\\int-wall.dat file\" and keeps 2 wall messages\n" + one_problem,
               ".\x1b[1;31mCannot open .\\int-wall.dat file\x1b[0m"},
    node_setup{"store_whose_partial_record_breaks_the_form", message,
               [](const temp_dir& d) {
	               // One good record is followed by four bytes with a NUL among them; the length
	               // is given because a plain literal would end at the NUL. Unlike "partial" in
	               // good_node, this rest does not fit the form, so the whole file is left alone
	               // instead of being cut to its good record.
	               d.write("int-wall.dat",
	                       stored_record("S", "NODE1", "a") + std::string("ab\0c", 4));
               },
               "problem: wall store .\\int-wall.dat: not a wall store; a run prints \"Cannot "
               "open .\\int-wall.dat file\" and keeps 1 wall message\n" + one_problem,
               ".\x1b[1;31mCannot open .\\int-wall.dat file\x1b[0m", role::ordinary_node,
               user::this_one, "",
               "Checking the node in the current directory, as an ordinary node; nothing is "
               "changed\n"
               "torvnet.pth: not there, or empty; the network directory is the current one\n"
               "int-wall.pth: not there, or empty; the wall directory is the current one\n"
               "incoming wall file .\\extern\\wall.dat: a regular file, readable; 1 entry "
               "waits, 0 of them control entries\n"
               "bad list .\\wall.bad: a regular file, readable; 1 name\n"
               "wall store .\\int-wall.dat: a regular file, but not a wall store: its last "
               "record or the bytes behind it break the record's form; a run never cuts or "
               "writes it\n"
               "node list .\\wall.lst: a regular file, readable; 1 name; an ADD appends to it\n"
               "hub file .\\wall.hub: not there; node listings are taken from any node not in "
               "the bad list (setting it is recommended)\n"
               "problem: wall store .\\int-wall.dat: not a wall store; a run prints \"Cannot "
               "open .\\int-wall.dat file\" and keeps 1 wall message\n" + one_problem},
    node_setup{"store_that_is_a_text_file_and_nothing_waits", "",
               [](const temp_dir& d) {
	               fs::remove(d.at("extern/wall.dat"));
	               // The same file as in the set-up with two messages, but with nothing waiting:
	               // the problem must still be found, worded for every message to come.
	               d.write("int-wall.dat", "This is a text file, not a wall store.\r\n");
               },
               "problem: wall store .\\int-wall.dat: not a wall store; a run prints \"Cannot "
               "open .\\int-wall.dat file\" and keeps every wall message\n" + one_problem,
               "Keeping 1 entries in .\\extern\\wall.dat",
               role::ordinary_node, user::this_one, message},
    node_setup{"store_that_is_a_text_file_with_only_control_entries", add_new_node + deletion,
               [](const temp_dir& d) {
	               // The store is as unusable as before, but an ADD and a DELETE do not need it,
	               // so the check must not report a problem that this run would not meet.
	               d.write("int-wall.dat", "This is a text file, not a wall store.\r\n");
               },
               imports_all, "Removing old .\\extern\\wall.dat"},
    node_setup{"wall_directory_missing", message + add_new_node + message,
               [](const temp_dir& d) { d.write("int-wall.pth", "gone\r\n"); },
               "problem: wall store gone\\int-wall.dat: not there, and it cannot be created "
               "there (No such file or directory); a run keeps 2 wall messages\n"
               "problem: node list gone\\wall.lst: not there, and it cannot be created there "
               "(No such file or directory); a run keeps 1 ADD entry\n" + two_problems,
               "Keeping 3 entries in .\\extern\\wall.dat"},
    node_setup{"wall_directory_read_only", message + listing + add_listed_node,
               [](const temp_dir& d) {
	               wall_subdirectory(d);
	               // The list itself may be written and only the directory is closed. Adding a
	               // node would work, but a listing replaces the list with a new file made beside
	               // it, so the listing is kept. With the message, whose store cannot be created,
	               // that makes 2 of the 3 entries.
	               set_mode(d, "wall/wall.lst", fs::perms(0666));
	               set_mode(d, "wall", fs::perms(0555));
               },
               "problem: wall store wall\\int-wall.dat: not there, and it cannot be created "
               "there (Permission denied); a run keeps 1 wall message\n"
               "problem: node list wall\\wall.lst: a new list cannot be created beside it "
               "(Permission denied); a run keeps 1 node listing\n" + two_problems,
               "Keeping 2 entries in .\\extern\\wall.dat",
               role::ordinary_node, user::nobody},
    // No file in it can be opened: the run stops before the first entry,
    // and the directory is what it names. It never gets as far as the
    // removal that a read-only network directory would refuse.
    node_setup{"wall_directory_that_cannot_be_searched", message + add_new_node,
               [](const temp_dir& d) {
	               wall_subdirectory(d);
	               // The directory belongs to root, so 0700 leaves nobody without the right to
	               // search it. This differs from 0555 above, where files can be opened but not
	               // created.
	               set_mode(d, "wall", fs::perms(0700));
	               // By itself this would be a second problem, as the incoming file could not be
	               // removed. One problem is expected, because the run ends before it comes to
	               // that.
	               set_mode(d, "extern", fs::perms(0555));
               },
               "problem: wall directory wall\\: it cannot be searched by this user (Permission "
               "denied); a run prints \"Cannot open wall\\int-wall.dat file\" and exits 255, "
               "touching nothing\n" + one_problem,
               "\x1b[1;31mCannot open wall\\int-wall.dat file\x1b[0m",
               role::ordinary_node, user::nobody, "",
               "Checking the node in the current directory, as an ordinary node; nothing is "
               "changed\n"
               "torvnet.pth: not there, or empty; the network directory is the current one\n"
               "int-wall.pth: read; the wall directory is wall\\\n"
               "incoming wall file .\\extern\\wall.dat: a regular file, readable; 2 entries "
               "wait, 1 of them control entries\n"
               "wall directory wall\\: it cannot be searched by this user (Permission denied); "
               "no file of the node in it can be opened\n"
               "problem: wall directory wall\\: it cannot be searched by this user (Permission "
               "denied); a run prints \"Cannot open wall\\int-wall.dat file\" and exits 255, "
               "touching nothing\n" + one_problem},
    node_setup{"wall_directory_readable_but_not_searchable_and_nothing_waits", "",
               [](const temp_dir& d) {
	               fs::remove(d.at("extern/wall.dat"));
	               wall_subdirectory(d);
	               // With 0744 nobody may read the names in the directory but not search it, so
	               // the files can be listed and still not opened. A check that tested only for
	               // reading would take the directory for usable.
	               set_mode(d, "wall", fs::perms(0744));
               },
               "problem: wall directory wall\\: it cannot be searched by this user (Permission "
               "denied); a run prints \"Cannot open wall\\int-wall.dat file\" and exits 255, "
               "touching nothing\n" + one_problem,
               "\x1b[1;31mCannot open wall\\int-wall.dat file\x1b[0m",
               role::ordinary_node, user::nobody, message},

    // The node list
    node_setup{"node_list_a_directory_with_an_add", add_new_node,
               [](const temp_dir& d) { make_directory(d, "wall.lst"); },
               "problem: node list .\\wall.lst: there, but it cannot be written (Is a "
               "directory); a run keeps 1 ADD entry\n" + one_problem,
               "Keeping 1 entries in .\\extern\\wall.dat"},
    node_setup{"node_list_a_directory_with_a_listing", listing,
               [](const temp_dir& d) { make_directory(d, "wall.lst"); },
               "problem: node list .\\wall.lst: there, but it cannot be read (Is a directory); "
               "a run keeps 1 node listing\n" + one_problem,
               "Keeping 1 entries in .\\extern\\wall.dat"},
    node_setup{"node_list_a_directory_listing_from_another_than_the_hub", listing,
               [](const temp_dir& d) {
	               make_directory(d, "wall.lst");
	               // The sender, HUBNODE, is not the hub named here, so the listing is ignored
	               // before the node list is needed, and the directory in the list's place does no
	               // harm to this run.
	               d.write("wall.hub", "OTHERHUB\r\n");
               },
               imports_all, "Non-hub HUBNODE ignored node listing"},
    node_setup{"node_list_linked_into_a_read_only_directory", listing + add_new_node,
               [](const temp_dir& d) {
	               // The new list has to be made where the real file lies, not where the link
	               // lies. The node's top is open to all, so a check that looked beside the link
	               // would find nothing wrong.
	               d.write("lists/real.lst", "NODE1\r\n");
	               // The list stays writable, so the ADD for NEWNODE can append to it through the
	               // link. Only the listing is kept, which is why 1 entry is expected of the two.
	               set_mode(d, "lists/real.lst", fs::perms(0666));
	               make_link(d, "lists/real.lst", "wall.lst");
	               // The directory is closed last, after the file has been written and its mode
	               // set.
	               set_mode(d, "lists", fs::perms(0555));
               },
               "problem: node list .\\wall.lst: a new list cannot be created beside it "
               "(Permission denied); a run keeps 1 node listing\n" + one_problem,
               "Keeping 1 entries in .\\extern\\wall.dat",
               role::ordinary_node, user::nobody},
    node_setup{"node_list_a_directory_listing_on_the_hub", listing,
               [](const temp_dir& d) { make_directory(d, "wall.lst"); }, imports_all,
               "HUB ignoring full node listing", role::hub},

    // bullet.exe
    node_setup{"hub_without_bullet_exe_adding_a_node", add_new_node + message,
               [](const temp_dir&) {},
               "problem: bullet.exe: not found in the current directory or along PATH; a run "
               "cannot start it for 1 new node and exits 255\n" + one_problem,
               "Cannot start bullet.exe for NEWNODE",
               role::hub},
    node_setup{"hub_without_bullet_exe_add_cut_off", "123456NEWNODE\r\nADD\r\n",
               [](const temp_dir&) {},
               "problem: bullet.exe: not found in the current directory or along PATH; a run "
               "cannot start it for 1 new node and exits 255\n" + one_problem,
               "Cannot start bullet.exe for NEWNODE",
               role::hub},
    node_setup{"hub_without_bullet_exe_adding_a_listed_node", add_listed_node + message,
               [](const temp_dir&) {}, imports_all,
               "Removing old .\\extern\\wall.dat", role::hub},

    // What earlier runs left, which a run imports first
    node_setup{"left_over_kept_file", message,
               [](const temp_dir& d) { d.write(left_over, message + add_new_node); }, imports_all,
               "Removing old .\\extern\\wall.dat.wall_importer-kept.000000000001.1.0",
               role::ordinary_node, user::this_one, "",
               "Checking the node in the current directory, as an ordinary node; nothing is "
               "changed\n"
               "torvnet.pth: not there, or empty; the network directory is the current one\n"
               "int-wall.pth: not there, or empty; the wall directory is the current one\n"
               "left-over kept file .\\extern\\wall.dat.wall_importer-kept.000000000001.1.0: a "
               "regular file, readable; 2 entries wait, 1 of them control entries; a run imports "
               "it before the incoming wall file\n"
               "incoming wall file .\\extern\\wall.dat: a regular file, readable; 1 entry "
               "waits, 0 of them control entries\n"
               "bad list .\\wall.bad: a regular file, readable; 1 name\n"
               "wall store .\\int-wall.dat: not there; the first message stored creates it\n"
               "node list .\\wall.lst: a regular file, readable; 1 name; an ADD appends to it\n"
               "hub file .\\wall.hub: not there; node listings are taken from any node not in "
               "the bad list (setting it is recommended)\n"
               "A run now would import everything that waits.\n"},
    node_setup{"left_over_kept_file_with_an_add_the_node_list_refuses", "",
               [](const temp_dir& d) {
	               fs::remove(d.at("extern/wall.dat"));
	               // The left-over file is the only one with entries. What cannot be imported from
	               // it is kept under its own name, which is the name that the expected run line
	               // ends with.
	               d.write(left_over, add_new_node);
	               make_directory(d, "wall.lst");
               },
               "problem: node list .\\wall.lst: there, but it cannot be written (Is a "
               "directory); a run keeps 1 ADD entry\n" + one_problem,
               "Keeping 1 entries in .\\extern\\wall.dat.wall_importer-kept.000000000001.1.0"},
    node_setup{"left_over_kept_file_that_cannot_be_removed", "",
               [](const temp_dir& d) {
	               fs::remove(d.at("extern/wall.dat"));
	               d.write(left_over, message);
	               // Root wrote the file after the node had been opened to all, so its mode is set
	               // here. It must be readable for nobody, or the read would fail before the
	               // removal that this set-up is about.
	               set_mode(d, left_over, fs::perms(0666));
	               // Removing a file takes the right to write its directory, so the mode of the
	               // file itself does not help.
	               set_mode(d, "extern", fs::perms(0555));
               },
               "problem: left-over kept file .\\extern\\wall.dat.wall_importer-kept."
               "000000000001.1.0: it cannot be removed from its directory (Permission denied); a "
               "run leaves it as it was and exits 255\n" + one_problem,
               "Cannot remove .\\extern\\wall.dat.wall_importer-kept.000000000001.1.0",
               role::ordinary_node, user::nobody}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Warnings: set-ups that make no run exit 255 or keep entries, but where a
// run does what the operator hardly meant

struct warning_setup {
	// Becomes part of the test's name, so the rule for names is the same as in node_setup.
	const char* name;
	std::function<void(const temp_dir&)> arrange;
	// It stands behind the arrangement here, while node_setup has the two the other way round. The
	// entry is chosen so that the run shows the effect of which the warning speaks.
	std::string incoming;
	// Compared whole, so an extra, missing or reordered warning fails the test; empty means that
	// the check must give none.
	std::string warnings; // the check's warning lines, in their order
	std::string run_out;  // what the run then prints
};

// Gives the lines of `out` that begin with "warning: ".
std::string warning_lines(const std::string& out)
{
	// Walks the text line by line and keeps the chosen lines in their order. Each keeps its
	// newline, so the result can be compared with expected lines that are simply written one after
	// another.
	std::string found;
	std::size_t at = 0;
	while (at < out.size()) {
		const std::size_t end = out.find('\n', at);
		// The extra 1 takes the newline along: a line from 0 whose newline is at 4 gives 5
		// characters.
		const std::string line = out.substr(at, end - at + 1);
		if (line.starts_with("warning: "))
			found += line;
		at = end == std::string::npos ? out.size() : end + 1;
	}
	return found;
}

// Kept apart and joined at run time, because a hex escape in a literal takes in every hex digit
// behind it: written together with "BADNODE", the last escape would swallow the letters B, A and
// D.
const std::string bom = "\xef\xbb\xbf";

// `n` names of ten characters and more.
std::string long_names(int n)
{
	// Counting from 10 gives at least two digits, so the shortest name, LONGNODE10, has ten
	// characters, one more than a header's node name holds. The number also makes each name
	// different.
	std::string names;
	for (int i = 0; i < n; i++)
		names += "LONGNODE" + std::to_string(10 + i) + "\r\n";
	return names;
}

// Separate from node_check_predicts, since here a clean verdict is expected throughout and the
// run's whole output is compared.
class node_check_warns : public ::testing::TestWithParam<warning_setup> {};

// The check goes first and the run follows in the same directory, which works because the check
// leaves it as it was. The run's output must then show the effect that the warning foretold, such
// as a listed node reported as not added.
TEST_P(node_check_warns, of_what_the_run_then_does_unasked)
{
	const warning_setup& c = GetParam();
	node_dir dir(c.incoming);
	c.arrange(dir);
	const run_result check = run_importer(dir.path(), {"--check"});
	EXPECT_EQ(warning_lines(check.out), c.warnings) << check.out;
	// Warnings must not change the verdict or the exit status: the run imports everything, though
	// not as the operator may have expected.
	EXPECT_TRUE(check.out.ends_with(imports_all)) << check.out;
	EXPECT_EQ(check.err, "");
	EXPECT_EQ(check.status, 0);
	const run_result run = run_importer(dir.path());
	// The whole output is compared, so the run must do what was foretold and nothing else worth a
	// line.
	EXPECT_EQ(run.out, c.run_out);
	EXPECT_EQ(run.status, 0);
}

INSTANTIATE_TEST_SUITE_P(node_check, node_check_warns, ::testing::Values(
    warning_setup{"node_list_with_a_byte_order_mark",
                  [](const temp_dir& d) { d.write("wall.lst", bom + "NODE1\r\nNODE2\r\n"); },
                  message,
                  "warning: node list .\\wall.lst: it begins with a UTF-8 byte-order mark, which "
                  "a run takes as part of the first name, so that name matches no node\n",
                  banner + "Non-added node NODE1\n." + removing},
    warning_setup{"bad_list_with_a_byte_order_mark",
                  [](const temp_dir& d) { d.write("wall.bad", bom + "BADNODE\r\n"); },
                  from_bad_node,
                  "warning: bad list .\\wall.bad: it begins with a UTF-8 byte-order mark, which "
                  "a run takes as part of the first name, so that name matches no node\n",
                  banner + "Non-added node BADNODE\n." + removing},
    warning_setup{"bad_list_with_trailing_blanks",
                  [](const temp_dir& d) { d.write("wall.bad", "BADNODE \r\nOTHER\t\r\nTHIRD\r\n"); },
                  from_bad_node,
                  "warning: bad list .\\wall.bad: 2 names end in a space or tab, which a run "
                  "takes as part of the name, so they match no node whose header lacks it\n",
                  banner + "Non-added node BADNODE\n." + removing},
    warning_setup{"node_list_with_a_name_too_long",
                  [](const temp_dir& d) { d.write("wall.lst", "NODE1\r\nLONGNODE12\r\n"); },
                  wall_entry("123456LONGNODE12", "S", {"one"}),
                  "warning: node list .\\wall.lst: 1 name is longer than nine characters, the "
                  "most a header's node name holds, so it matches no node\n",
                  banner + "Non-added node LONGNODE1\n." + removing},
    // One line of each kind, however many names: the lines stay few.
    warning_setup{"node_list_with_every_kind_many_times",
                  [](const temp_dir& d) {
	                  // The first name carries both the mark and a trailing space and counts for
	                  // both warnings. With 3 bytes of mark, 5 letters and the space it is exactly
	                  // nine long, so it does not join the 5000 names that are too long. NODE2
	                  // with its tab makes the second name with a blank at the end.
	                  d.write("wall.lst", bom + "NODE1 \r\nNODE2\t\r\n" + long_names(5000) +
	                                          "NODE3\r\n");
                  },
                  message,
                  "warning: node list .\\wall.lst: it begins with a UTF-8 byte-order mark, which "
                  "a run takes as part of the first name, so that name matches no node\n"
                  "warning: node list .\\wall.lst: 2 names end in a space or tab, which a run "
                  "takes as part of the name, so they match no node whose header lacks it\n"
                  "warning: node list .\\wall.lst: 5000 names are longer than nine characters, "
                  "the most a header's node name holds, so they match no node\n",
                  banner + "Non-added node NODE1\n." + removing},
    warning_setup{"names_of_nine_characters_and_inner_blanks",
                  [](const temp_dir& d) {
	                  // "NINE CHAR" is exactly nine characters with its blank inside, the longest
	                  // name that can still match. The entry from that node must be stored without
	                  // a "Non-added" line, which shows that the name matched.
	                  d.write("wall.lst", "NODE1\r\nNINE CHAR\r\n");
	                  // A blank at the start of a name and an empty line call for no warning
	                  // either; only blanks at the end do.
	                  d.write("wall.bad", "BADNODE\r\n BLANK\r\n\r\n");
                  },
                  wall_entry("123456NINE CHAR", "S", {"one"}), "",
                  banner + "." + removing},
    // The lists are at the node's top, the wall directory names another.
    warning_setup{"wall_directory_without_the_nodes_files",
                  [](const temp_dir& d) {
	                  d.write("int-wall.pth", "elsewhere\r\n");
	                  // The directory must exist, or the case would be the missing wall directory,
	                  // which is a problem and not a warning. Here the run can create a store in
	                  // it, so the message is imported, but into the wrong place and without the
	                  // lists.
	                  d.make_dir("elsewhere");
                  },
                  message,
                  "warning: wall directory elsewhere\\: it holds none of the node's files "
                  "(int-wall.dat, wall.lst, wall.bad, wall.hub), as when int-wall.pth names the "
                  "wrong directory\n",
                  banner + "Cannot open elsewhere\\wall.lst\nNon-added node NODE1\nCannot open "
                           "elsewhere\\wall.bad\n." + removing}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Where a run goes on after a power cut

// A run stopped in m0 m1 ADD m2 (32, 32, 25 and 32 bytes), its figures now
// behind the ADD: the store holding m0 and m1, the node list NEWNODE too.
// It flushed them last behind `flushed` entries (one: m0 in the store; two:
// m0 and m1), the node list as it was then. What the power cut left of the
// store and the list decides which figures the next run goes on from.
struct power_cut_left {
	// Becomes part of the test's name, as in the tables above.
	const char* name;
	// Either 1 or 2. The test derives from it the older figures: 32 or 64 bytes done, and a store
	// of 123 or 246 bytes.
	int flushed;
	std::string store; // what is left of it
	const char* list;  // nullptr: it is gone
	// The byte in the incoming file: 89 when the newer figures still hold, otherwise the 32 or 64
	// of the older ones.
	off_t going_on_at;
};

// Stateless; the progress file and the damaged files are made anew in each test.
class after_a_power_cut : public ::testing::TestWithParam<power_cut_left> {};

// Builds by hand what a stopped run leaves: a progress file with two sets of figures, the last
// flushed and the latest. Then the store and the list are damaged as the case says, and both the
// check and a real run must choose the same byte to go on from.
TEST_P(after_a_power_cut, check_names_the_byte_the_run_goes_on_from)
{
	const power_cut_left& c = GetParam();
	const std::string incoming = messages(0, 2) + add_new_node + messages(2, 3);
	node_dir dir(incoming);
	const std::string m0 = stored_record("S", "NODE1", message_text(0));
	const std::string m1 = stored_record("S", "NODE1", message_text(1));
	// Store and list must first stand as the stopped run left them, since the figures below are
	// read from these very files.
	dir.write("int-wall.dat", m0 + m1);
	dir.write("wall.lst", "NODE1\r\nNEWNODE\r\n");
	progress_figures now;
	// 32 + 32 + 25: two messages and the ADD are done, and the last message still waits.
	now.done = 89;
	ASSERT_EQ(lasting_identity_of(dir.at("int-wall.dat"), now.store), path_look::found);
	ASSERT_EQ(lasting_identity_of(dir.at("wall.lst"), now.list), path_look::found);
	// Copied after both identities are known, so the two sets of figures name the same files and
	// differ only in how far each had got.
	progress_figures flushed = now;
	flushed.done = c.flushed == 1 ? 32 : 64;
	// A stored record is 123 bytes long, so one flushed message means 123 and two mean 246.
	flushed.store.length = c.flushed * 123;
	// The length of "NODE1\r\n", the list before NEWNODE was added. The full list has 16 bytes.
	flushed.list.length = 7;
	// Each checksum covers exactly the bytes that its figures call done, here the first 89, so the
	// figures agree with the incoming file that is really there. Whichever set is taken, the
	// incoming file is then no reason to turn it down.
	now.checksum = add_to_checksum(checksum_start, incoming.substr(0, 89));
	flushed.checksum = add_to_checksum(checksum_start, incoming.substr(0, flushed.done));
	progress_record start;
	// The path is made absolute and free of links before the file name is added, so it does not
	// depend on how the temporary directory is reached.
	start.path = fs::canonical(dir.at("extern")).string() + "/wall.dat";
	ASSERT_EQ(lasting_identity_of(start.path, start.incoming), path_look::found);
	// The record begins with the older figures, and the newer ones are noted after it has been
	// made, in the order in which a run would come to them.
	start.now = flushed;
	const std::string name = progress_name_of(dir);
	{
		// The block ends the life of this object before the check and the run open the progress
		// file themselves.
		progress_file stopped;
		ASSERT_EQ(stopped.begin(dir.at(name), start), progress_file::begun::made);
		// Noting the figures and writing them are two steps; without the write the later figures
		// would not be put in the file by this test.
		stopped.note(now);
		ASSERT_TRUE(stopped.write());
	}
	// Cut in place, so that each stays the file its figures name.
	ASSERT_EQ(truncate(dir.at("int-wall.dat").c_str(), 0), 0);
	ASSERT_EQ(truncate(dir.at("wall.lst").c_str(), 0), 0);
	dir.write("int-wall.dat", c.store);
	if (c.list == nullptr)
		fs::remove(dir.at("wall.lst"));
	else
		dir.write("wall.lst", c.list);

	const std::string at = std::to_string(c.going_on_at);
	const run_result check = run_importer(dir.path(), {"--check"});
	// The number is followed directly by the end of the line, so a longer number that begins with
	// the same digits does not pass.
	EXPECT_NE(check.out.find("\nprogress file .\\" + name + ": an earlier run stopped in the "
	                         "incoming file; a run goes on from byte " + at + "\n"),
	          std::string::npos)
	    << check.out;
	const run_result run = run_importer(dir.path());
	// Only the beginning is compared, because the rest depends on how many entries the run has to
	// do again in each case.
	EXPECT_TRUE(run.out.starts_with(banner + "Going on in .\\extern\\wall.dat from byte " + at +
	                                ", where an earlier run stopped\n"))
	    << run.out;
}

// With both files whole the figures at 89 hold. A store of 123 bytes is short of the 246 they
// need, so the run goes back to 32. The torn store has the full 246 bytes, but its second record
// is all NUL, so length alone must not decide. With two messages flushed and the list short or
// gone, it goes back to 64.
INSTANTIATE_TEST_SUITE_P(node_check, after_a_power_cut, ::testing::Values(
    power_cut_left{"nothing_lost", 1, stored_record("S", "NODE1", message_text(0)) +
                                          stored_record("S", "NODE1", message_text(1)),
                   "NODE1\r\nNEWNODE\r\n", 89},
    power_cut_left{"store_shorter", 1, stored_record("S", "NODE1", message_text(0)),
                   "NODE1\r\nNEWNODE\r\n", 32},
    power_cut_left{"store_with_a_torn_record", 1,
                   stored_record("S", "NODE1", message_text(0)) + std::string(123, '\0'),
                   "NODE1\r\nNEWNODE\r\n", 32},
    power_cut_left{"node_list_shorter", 2, stored_record("S", "NODE1", message_text(0)) +
                                               stored_record("S", "NODE1", message_text(1)),
                   "NODE1\r\n", 64},
    power_cut_left{"node_list_gone", 2, stored_record("S", "NODE1", message_text(0)) +
                                            stored_record("S", "NODE1", message_text(1)),
                   nullptr, 64}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The files that a run imports before the incoming file

// Gives the line of `out` that begins with `start`, or "".
std::string line_of(const std::string& out, const std::string& start)
{
	// The added newline lets a match at the very start count, and it also makes the place found in
	// the longer text the place of the line in `out`. For "a\nb\n" and "b", the match is at 2,
	// where "b" stands in `out`.
	const std::size_t at = ("\n" + out).find("\n" + start);
	return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
}

// The name as the programs print it, with backslashes and from the current directory; the tests
// look for the same file on disk as a name in extern.
const std::string taken_out_shown = ".\\extern\\wall.dat.wall_importer-done";

// Covers the stop between finishing the last entry and removing the files. Importing again would
// store the three messages twice, so the check must announce a removal and the run must do no more
// than that.
TEST(earlier_files, taken_out_file_done_whole_is_only_removed)
{
	node_dir dir(messages(0, 3));
	const std::string progress = ".\\" + progress_name_of(dir);
	// The helper makes its own assertions, and a fatal one would only leave the helper. The macro
	// ends this test too, so nothing below is judged on a node in the wrong state.
	ASSERT_NO_FATAL_FAILURE(kill_run_once_whole_done(dir.path()));
	ASSERT_EQ(dir.names("extern"), std::vector<std::string>{"wall.dat.wall_importer-done"});
	const std::string before = dir.snapshot();

	const run_result check = run_importer(dir.path(), {"--check"});
	EXPECT_EQ(line_of(check.out, "taken-out"),
	          "taken-out wall file " + taken_out_shown + ": every entry in it is done, as its "
	          "progress file " + progress + " says; a run removes both")
	    << check.out;
	// The progress file is already named in the line for the taken-out file. A line of its own
	// would say that a run goes on in it, which is not so here.
	EXPECT_EQ(line_of(check.out, "progress file"), "") << check.out;
	// The finished entries do not count as waiting, so the verdict is the one for an empty node.
	EXPECT_TRUE(check.out.ends_with(nothing_waits)) << check.out;
	EXPECT_EQ(check.status, 0);
	EXPECT_EQ(dir.snapshot(), before);

	const run_result r = run_importer(dir.path());
	// No dots and no "Removing old" line: nothing was imported, and with no new incoming file the
	// run ends with its usual words.
	EXPECT_EQ(r.out, banner + "Could not find .\\extern\\wall.dat\n");
	EXPECT_EQ(r.status, 0);
	// The taken-out file and its progress file must both be gone, or the next run would find them
	// again.
	EXPECT_EQ(dir.names("extern"), std::vector<std::string>{});
	EXPECT_EQ(progress_files(dir), std::vector<std::string>{});
}

// The counterpart of the test above: all three messages are done, but nothing says so for the file
// as a whole. The run therefore goes on behind its last byte, finds no more entries, removes it
// and then imports the new incoming file.
TEST(earlier_files, taken_out_file_not_marked_done_is_gone_on_in)
{
	node_dir dir(messages(0, 3));
	const std::string progress = ".\\" + progress_name_of(dir);
	// The taken-out name stands; its flush and the mark have not come.
	kill_run_at(dir.path(), SYS_fsync, "/extern", 1);
	ASSERT_EQ(dir.names("extern"), std::vector<std::string>{"wall.dat.wall_importer-done"});
	// A new delivery can arrive because the old file no longer has the incoming name. It holds one
	// message, which must be imported after the taken-out file.
	dir.write("extern/wall.dat", messages(3, 4));

	const run_result check = run_importer(dir.path(), {"--check"});
	// The 3 entries are all that the file holds, not what is left to do. How far the earlier run
	// came is told by the progress line below: byte 96 is 3 * 32, the end of the file.
	EXPECT_EQ(line_of(check.out, "taken-out"),
	          "taken-out wall file " + taken_out_shown + ": a regular file, readable; 3 entries "
	          "wait, 0 of them control entries; a run imports it before the incoming wall file")
	    << check.out;
	EXPECT_EQ(line_of(check.out, "progress file"),
	          "progress file " + progress + ": an earlier run stopped in the taken-out file; a run "
	          "goes on from byte 96")
	    << check.out;
	EXPECT_TRUE(check.out.ends_with(imports_all)) << check.out;

	const run_result r = run_importer(dir.path());
	// The one dot belongs to the message in the new incoming file. A dot before the first
	// "Removing old" would mean that a message of the taken-out file was stored a second time.
	EXPECT_EQ(r.out, banner + "Going on in " + taken_out_shown + " from byte 96, where an earlier "
	                 "run stopped\n\nRemoving old " + taken_out_shown + "\n." + removing);
	EXPECT_EQ(r.status, 0);
}

// Both places can hold kept files at once, and their order decides the order in which entries are
// imported. The two names end in the same numbers, so the order expected here comes from the place
// and not from the name.
TEST(earlier_files, kept_file_in_the_wall_directory_comes_before_those_beside_the_incoming_file)
{
	node_dir dir(message);
	dir.write(left_over, from_bad_node);
	// Named for the incoming path's hash, as a run names one it could not
	// write beside the incoming file.
	const std::string hash = progress_name_of(dir).substr(32, 16);
	// The hash ties the file to this incoming path, since the wall directory does not itself tell
	// for which incoming file the entries were kept.
	const std::string in_wall = "wall.dat." + hash + ".wall_importer-kept.000000000001.1.0";
	dir.write(in_wall, add_new_node);

	const run_result check = run_importer(dir.path(), {"--check"});
	const std::size_t wall_line = check.out.find("\nleft-over kept file .\\" + in_wall +
	                                             ": a regular file, readable; 1 entry waits, 1 of "
	                                             "them control entries; a run imports it before "
	                                             "the incoming wall file\n");
	const std::size_t beside_line = check.out.find(
	    "\nleft-over kept file .\\extern\\wall.dat.wall_importer-kept.000000000001.1.0: a "
	    "regular file, readable; 1 entry waits, 0 of them control entries; a run imports it "
	    "before the incoming wall file\n");
	// Both lines must be found before their places are compared: a missing second line would give
	// the largest possible position and let the comparison pass.
	EXPECT_NE(wall_line, std::string::npos) << check.out;
	EXPECT_NE(beside_line, std::string::npos) << check.out;
	EXPECT_LT(wall_line, beside_line) << check.out;
	EXPECT_EQ(check.status, 0) << check.out;

	const run_result r = run_importer(dir.path());
	// The three files hold different kinds of entries, so the output shows the order: the ADD from
	// the wall directory, the refused message from beside the incoming file, then the dot for the
	// incoming file's own message.
	EXPECT_EQ(r.out, banner + "Non-added node NEWNODE\nAdding node NEWNODE\n\nRemoving old .\\" +
	                     in_wall + "\nNon-added node BADNODE\n\nRemoving old "
	                     ".\\extern\\wall.dat.wall_importer-kept.000000000001.1.0\n." + removing);
	EXPECT_EQ(r.status, 0);
}

// ---------------------------------------------------------------------------
// A run in progress

const std::string check_head =
    "Checking the node in the current directory, as an ordinary node; nothing is changed\n"
    "torvnet.pth: not there, or empty; the network directory is the current one\n"
    "int-wall.pth: not there, or empty; the wall directory is the current one\n";

// A run of three messages, held at the write of their burst: it holds the
// incoming file, its progress file and the store locked.
held_program run_held_at_its_store_write(const temp_dir& dir)
{
	// Whoever calls this must check `held` and release the run in the end, or it stays stopped at
	// that write.
	return start_held_at(SYS_write, "/int-wall.dat", importer_binary(), {}, dir.path());
}

// The held run, let go, ends as a run that nobody looked at.
void expect_the_run_to_end_as_ever(const held_program& run, const temp_dir& dir)
{
	// The run has to be released before it is waited for, as it cannot end while it is held.
	release_held(run);
	const run_result r = finish_program(run.program);
	EXPECT_EQ(r.out, banner + "..." + removing);
	EXPECT_EQ(r.err, summary_of_incoming + "3 stored, 0 refused, 0 control entries, 0 kept\n");
	EXPECT_EQ(r.status, 0);
	// Three records of 123 bytes, 369 in all: no message is missing and none was stored twice.
	EXPECT_EQ(dir.read("int-wall.dat").size(), 3u * 123);
	EXPECT_EQ(check_numbered_store(dir.read("int-wall.dat")), "");
	EXPECT_EQ(dir.names("extern"), std::vector<std::string>{});
	EXPECT_EQ(progress_files(dir), std::vector<std::string>{});
}

// The check is itself started under a watch that would stop it at its first flock. It must get to
// its end without being stopped, while the run's locks are still held.
TEST(run_in_progress, is_reported_by_a_check_that_takes_no_lock)
{
	node_dir dir(messages(0, 3));
	held_program run = run_held_at_its_store_write(dir);
	// If the run ended without coming to that write, its output is already in `ended` and explains
	// why.
	ASSERT_TRUE(run.held) << run.ended.out;
	// Held at a lock of any file, the check would have met the run's.
	held_program check =
	    start_held_at(SYS_flock, "/", importer_binary(), {"--check"}, dir.path());
	// An expectation and not an assertion, so that the test goes on and lets both programs end
	// even when the check did take a lock.
	EXPECT_FALSE(check.held) << "the check locked a file";
	release_held(check);
	// A check that was not held has run to its end and its result is already there. One that was
	// held has only now been let go and must still be waited for.
	if (check.held)
		check.ended = finish_program(check.program);
	// The report stops after this line: what the files hold would change under the check while the
	// run goes on.
	EXPECT_EQ(check.ended.out, check_head + "A run is importing .\\extern\\wall.dat now\n");
	EXPECT_EQ(check.ended.err, "");
	EXPECT_EQ(check.ended.status, 0);
	expect_the_run_to_end_as_ever(run, dir);
}

// Without the list of locks the check cannot tell a live run from a stopped one. It must still
// come to an end and give the report that it would give for a stopped run.
TEST(run_in_progress, unseen_where_the_list_of_locks_cannot_be_read)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "hiding /proc/locks from the check needs root";
	node_dir dir(messages(0, 3));
	// Opening a FIFO for reading waits for a writer, and this one has none, so the test also shows
	// that the check does not hang on what it finds in that place.
	ASSERT_EQ(mkfifo(dir.at("not-the-locks").c_str(), 0600), 0);
	const std::string fifo = dir.at("not-the-locks");
	held_program run = run_held_at_its_store_write(dir);
	ASSERT_TRUE(run.held) << run.ended.out;
	// A FIFO in place of /proc/locks, for the check alone.
	const run_result check = run_importer(dir.path(), {"--check"}, [&] {
		// The child gets mounts of its own and makes them private before it covers /proc/locks, so
		// the change does not spread to the rest of the system. The order matters: a bind made
		// while the mounts were still shared would be passed on.
		if (unshare(CLONE_NEWNS) != 0 ||
		    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
		    mount(fifo.c_str(), "/proc/locks", nullptr, MS_BIND, nullptr) != 0)
			_exit(125);
	});
	// 125 is the child's own sign that the mounts could not be made. The held run is let go and
	// checked before the skip, as it would otherwise be left standing.
	if (check.status == 125) {
		expect_the_run_to_end_as_ever(run, dir);
		GTEST_SKIP() << "no mount namespace of its own for the check here";
	}
	// As the check said before it looked for locks (how far the run has
	// noted its progress by now is its own affair).
	EXPECT_EQ(check.out.find("A run is importing"), std::string::npos) << check.out;
	// The text ends before the number on purpose, since the byte depends on how much the run had
	// noted when it was held.
	EXPECT_NE(check.out.find("\nprogress file .\\" + progress_name_of(dir) +
	                         ": an earlier run stopped in the incoming file; a run goes on "
	                         "from byte "),
	          std::string::npos)
	    << check.out;
	EXPECT_TRUE(check.out.ends_with(imports_all)) << check.out;
	EXPECT_EQ(check.status, 0);
	expect_the_run_to_end_as_ever(run, dir);
}

// ---------------------------------------------------------------------------
// An incoming file that another program holds locked

const std::string locked_report =
    check_head +
    "incoming wall file .\\extern\\wall.dat: locked by another run or a delivering program; a "
    "run now prints \"Another run is importing .\\extern\\wall.dat\" and leaves it for a later "
    "run\n"
    "A run now would stop at the locked file; a later run imports what waits in it.\n";

// While the lock is held, the check says so, and a run then does as it said.
void expect_a_locked_incoming_file(const temp_dir& dir)
{
	// The node must be the same after both programs, so neither may create a store, a progress
	// file or anything else on meeting the lock.
	const std::string before = dir.snapshot();
	const run_result check = run_importer(dir.path(), {"--check"});
	EXPECT_EQ(check.out, locked_report);
	EXPECT_EQ(check.err, "");
	// A locked file is no problem in the sense of the check: the run leaves it and exits 0, so the
	// check exits 0 too.
	EXPECT_EQ(check.status, 0);
	const run_result run = run_importer(dir.path());
	EXPECT_EQ(run.out, banner + "Another run is importing .\\extern\\wall.dat\n");
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(dir.snapshot(), before);
}

TEST(locked_incoming_file, held_by_another_process)
{
	// A shared lock must stop a run as well, since the file could still be read by its holder
	// while the run takes it away.
	for (const int how : {LOCK_EX, LOCK_SH}) {
		SCOPED_TRACE(how == LOCK_EX ? "exclusive" : "shared");
		// A new node for each kind of lock, so that the second round does not depend on what
		// became of the first.
		node_dir dir(messages(0, 3));
		lock_holding_child other(dir.at("extern/wall.dat"), how, std::chrono::seconds(30));
		expect_a_locked_incoming_file(dir);
	}
}

// The deliverer is stopped after it has taken the lock and before its bytes are written. A run
// that took the file at that moment would lose the message, so both programs must stand back and
// the append must then arrive whole.
TEST(locked_incoming_file, held_by_a_deliverer_appending_under_its_lock)
{
	node_dir dir(messages(0, 3));
	// The leading colons reach the function of the test support that makes a numbered message;
	// inside this namespace the plain name means the constant above.
	dir.write("more", ::message(3));
	held_program deliverer =
	    start_held_at(SYS_write, "/extern/wall.dat", DELIVERER_BIN,
	                  {"append-locked", dir.at("extern/wall.dat"), dir.at("more")}, dir.path());
	ASSERT_TRUE(deliverer.held) << deliverer.ended.err;
	expect_a_locked_incoming_file(dir);
	release_held(deliverer);
	EXPECT_EQ(finish_program(deliverer.program).status, 0);
	// The three old messages and the one appended are all there, in order, waiting for a later
	// run.
	EXPECT_EQ(dir.read("extern/wall.dat"), messages(0, 4));
}

// A run that holds the incoming file's lock, before it has made a progress
// file: only the lock tells it.
TEST(locked_incoming_file, held_by_a_run_before_its_progress_file)
{
	node_dir dir(messages(0, 3));
	held_program run = start_held_at(SYS_flock, "/extern/wall.dat", importer_binary(), {},
	                                 dir.path());
	// The run is caught as it enters the call, when it does not have the lock yet. It is let
	// through the call and held again, so that the lock is really taken.
	hold_past_the_call(run);
	ASSERT_TRUE(run.held) << run.ended.out;
	// Makes sure that the run was caught early enough: with a progress file present, the check
	// could have told the run by that and not by the lock.
	ASSERT_EQ(progress_files(dir), std::vector<std::string>{});
	expect_a_locked_incoming_file(dir);
	// The second run that was turned away must have left no trace, so the first one still imports
	// all three messages.
	expect_the_run_to_end_as_ever(run, dir);
}

} // namespace
