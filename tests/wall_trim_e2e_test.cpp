// wall_trim as an operator meets it: keeping N of M records, partial records,
// dry runs, a node with no store yet, a store held locked by another
// process, a stop, imports and a follower running meanwhile, the mode and
// owner kept, real failures of the store, its directory and the disk, and
// command lines it refuses.
#include "test_support.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using table_cases::PrintTo;

// Records laid out by hand: second line, node, colour prefix and text.
const std::string r1 = record_bytes("First", "NODE1", "\x1b[1;31mone");
// Each record differs from the others in every field, so a byte comparison shows which ones were
// kept and in what order.
const std::string r2 = record_bytes("Second", "NODE2", "\x1b[1;32mtwo");
const std::string r3 = record_bytes("Third", "NODE3", "\x1b[1;33mthree");
const std::string r4 = record_bytes("Fourth", "NODE4", "\x1b[1;34mfour");
const std::string r5 = record_bytes("Fifth", "NODE5", "\x1b[1;35mfive");
// Oldest first, as a store holds them: what --keep N leaves is the tail of this string.
const std::string five = r1 + r2 + r3 + r4 + r5;
const std::string three = r1 + r2 + r3;
// The start of a record whose writer was killed part-way.
const std::string half = record_bytes("Killed", "GONE", "\x1b[1;36mhalf");

std::string try_help(const std::string& what)
{
	return "wall_trim: " + what + "\nTry 'wall_trim --help'.\n";
}

// wall_trim replaces a store by renaming a new file over it, so the inode number tells a replaced
// store from one written in place.
ino_t inode_of(const std::string& path)
{
	struct stat st{};
	EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
	return st.st_ino;
}

// In the child: the signals wall_trim handles start at their defaults and
// unblocked, whatever the test process has done with them.
void default_signals()
{
	// Blocked and ignored signals pass through exec to the program, so a test process started with
	// SIGHUP ignored, say, would otherwise hand that on and the stop tests would not hold.
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
	for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ})
		signal(s, SIG_DFL);
}

// ---------------------------------------------------------------------------

struct keep_case {
	// Appended to the test's name, so gtest takes only letters, digits and underscores here.
	const char* name;
	std::string store;             // int-wall.dat before
	std::vector<std::string> args; // wall_trim's arguments
	std::string out;
	std::string after;      // int-wall.dat after
	bool replaced;          // a new file stands at the path (else nothing changed)
	bool no_color = false;  // NO_COLOR=1
};

class trim_keeping : public ::testing::TestWithParam<keep_case> {};

// Runs wall_trim on a store laid out by the case and checks its output, the bytes left, the files
// in the directory and, by inode and snapshot, whether a new file took the store's place.
TEST_P(trim_keeping, keeps_the_newest_records_and_says_so)
{
	const keep_case& c = GetParam();
	temp_dir dir;
	dir.write("int-wall.dat", c.store);
	const ino_t before = inode_of(dir.at("int-wall.dat"));
	const std::string snapshot = dir.snapshot();
	const run_result r = run_trim(dir.path(), c.args, [&] {
		if (c.no_color)
			setenv("NO_COLOR", "1", 1);
	});
	EXPECT_EQ(r.out, c.out);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(dir.read("int-wall.dat") == c.after) << "the store is not as expected";
	// The new store is written under a name of its own beside the old one, and no such file may
	// remain.
	EXPECT_EQ(dir.names(), std::vector<std::string>{"int-wall.dat"});
	// Old and new store exist together until the rename, so their inode numbers cannot be the
	// same.
	if (c.replaced)
		EXPECT_NE(inode_of(dir.at("int-wall.dat")), before) << "written in place, not replaced";
	else
		EXPECT_TRUE(inode_of(dir.at("int-wall.dat")) == before && dir.snapshot() == snapshot)
		    << "the store was changed";
}

// The message is bright red unless NO_COLOR is set, and tells of the 50 bytes behind three whole
// records: 3 * 123 + 50 = 419, and 419 leaves 50 when divided by 123.
const std::string cut_50 =
    "\x1b[1;31mCut 50 bytes of a partial record off .\\int-wall.dat file\x1b[0m\n";

// A store is replaced when records are dropped or a partial record is cut, even if that is all
// there is to do: with 122 bytes behind two records and --keep 7, 0 of 2 are dropped but a new
// file is put in place. Otherwise, and with --dry-run, the file stays untouched. The partial bytes
// do not count as a record. The cases also show that long options may be shortened (--ke, --dry),
// and that 9223372036854775807, the largest signed 64-bit number, is accepted.
INSTANTIATE_TEST_SUITE_P(
    trim, trim_keeping,
    ::testing::Values(
        keep_case{"two_of_five", five, {"--keep", "2"},
                  "Dropped 3 of 5 records from .\\int-wall.dat; 2 remain\n", r4 + r5, true},
        keep_case{"four_of_five", five, {"--keep=4"},
                  "Dropped 1 of 5 records from .\\int-wall.dat; 4 remain\n", r2 + r3 + r4 + r5,
                  true},
        keep_case{"none_of_five", five, {"--keep", "0"},
                  "Dropped 5 of 5 records from .\\int-wall.dat; 0 remain\n", "", true},
        keep_case{"all_five", five, {"--keep=5"},
                  "Nothing to drop: .\\int-wall.dat holds 5 records, no more than 5\n", five,
                  false},
        keep_case{"more_than_five", five, {"--ke", "9"},
                  "Nothing to drop: .\\int-wall.dat holds 5 records, no more than 9\n", five,
                  false},
        keep_case{"the_largest_number", five, {"--keep", "9223372036854775807"},
                  "Nothing to drop: .\\int-wall.dat holds 5 records, no more than "
                  "9223372036854775807\n",
                  five, false},
        keep_case{"empty_store", "", {"--keep", "0"},
                  "Nothing to drop: .\\int-wall.dat holds 0 records, no more than 0\n", "", false},
        keep_case{"partial_record_behind_dropped_ones", three + half.substr(0, 50),
                  {"--keep", "1"},
                  cut_50 + "Dropped 2 of 3 records from .\\int-wall.dat; 1 remain\n", r3, true},
        keep_case{"partial_record_and_nothing_to_drop", r1 + r2 + half.substr(0, 122),
                  {"--keep", "7"},
                  "\x1b[1;31mCut 122 bytes of a partial record off .\\int-wall.dat file\x1b[0m\n"
                  "Dropped 0 of 2 records from .\\int-wall.dat; 2 remain\n",
                  r1 + r2, true},
        keep_case{"partial_record_alone", half.substr(0, 1), {"--keep", "3"},
                  "\x1b[1;31mCut 1 bytes of a partial record off .\\int-wall.dat file\x1b[0m\n"
                  "Dropped 0 of 0 records from .\\int-wall.dat; 0 remain\n",
                  "", true},
        keep_case{"partial_record_without_colour", three + half.substr(0, 50), {"--keep", "1"},
                  "Cut 50 bytes of a partial record off .\\int-wall.dat file\n"
                  "Dropped 2 of 3 records from .\\int-wall.dat; 1 remain\n",
                  r3, true, true},
        keep_case{"dry_run", five, {"--keep", "2", "--dry-run"},
                  "Would drop 3 of 5 records from .\\int-wall.dat; 2 would remain\n", five, false},
        keep_case{"dry_run_with_a_partial_record", three + half.substr(0, 50),
                  {"--dry", "--keep=1"},
                  "Would drop 2 of 3 records from .\\int-wall.dat and cut 50 bytes of a partial "
                  "record; 1 would remain\n",
                  three + half.substr(0, 50), false},
        keep_case{"dry_run_with_only_a_partial_record", r1 + r2 + half.substr(0, 7),
                  {"--dry-run", "--keep", "2"},
                  "Would drop 0 of 2 records from .\\int-wall.dat and cut 7 bytes of a partial "
                  "record; 2 would remain\n",
                  r1 + r2 + half.substr(0, 7), false},
        keep_case{"dry_run_with_nothing_to_drop", three, {"--dry-run", "--keep", "3"},
                  "Nothing to drop: .\\int-wall.dat holds 3 records, no more than 3\n", three,
                  false},
        keep_case{"file_named_before_the_options", five, {"int-wall.dat", "--keep", "1"},
                  "Dropped 4 of 5 records from int-wall.dat; 1 remain\n", r5, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Without FILE the store is looked for in the directory that int-wall.pth names, its line end left
// out. A FILE that begins with a dash has to come after --, or it would be read as options.
TEST(trim, finds_the_store_through_the_wall_directory_file_and_takes_a_file_after_dashes)
{
	temp_dir dir;
	dir.write("int-wall.pth", "wall\r\n");
	dir.write("wall/int-wall.dat", five);
	run_result r = run_trim(dir.path(), {"--keep", "2"});
	EXPECT_EQ(r.out, "Dropped 3 of 5 records from wall\\int-wall.dat; 2 remain\n");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(dir.read("wall/int-wall.dat") == r4 + r5);

	dir.write("-odd.dat", three);
	r = run_trim(dir.path(), {"--keep=1", "--", "-odd.dat"});
	EXPECT_EQ(r.out, "Dropped 2 of 3 records from -odd.dat; 1 remain\n");
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(dir.read("-odd.dat") == r3);
	EXPECT_EQ(dir.names(), (std::vector<std::string>{"-odd.dat", "int-wall.pth", "wall"}));
	EXPECT_EQ(dir.names("wall"), std::vector<std::string>{"int-wall.dat"});
}

// The leftover carries the name of a new store followed by a number, and as nobody holds it
// locked, the next trim deletes it. int-wall.dat.new does not follow that pattern and has to
// survive.
TEST(trim, removes_a_new_store_that_a_killed_trim_left_and_leaves_other_names)
{
	temp_dir dir;
	dir.write("int-wall.dat", three);
	// No live process holds it locked, as a writing trim would.
	dir.write("int-wall.dat.wall_importer-new.999999999", r1);
	dir.write("int-wall.dat.new", r2);
	const run_result r = run_trim(dir.path(), {"--keep", "2"});
	EXPECT_EQ(r.out, "Dropped 1 of 3 records from .\\int-wall.dat; 2 remain\n");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(dir.names(), (std::vector<std::string>{"int-wall.dat", "int-wall.dat.new"}));
	EXPECT_TRUE(dir.read("int-wall.dat") == r2 + r3);
}

TEST(trim, keeps_the_mode_owner_and_group)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "only root can give the store to another user";
	temp_dir dir;
	dir.write("int-wall.dat", five);
	// Owner, group and mode differ from what a file made by root would get: under the usual umask
	// 022 that is root's own 0644.
	ASSERT_EQ(chown(dir.at("int-wall.dat").c_str(), 65534, 65534), 0);
	ASSERT_EQ(chmod(dir.at("int-wall.dat").c_str(), 0604), 0);
	const ino_t before = inode_of(dir.at("int-wall.dat"));
	const run_result r = run_trim(dir.path(), {"--keep", "3"});
	EXPECT_EQ(r.out, "Dropped 2 of 5 records from .\\int-wall.dat; 3 remain\n");
	EXPECT_EQ(r.status, 0);
	struct stat st{};
	ASSERT_EQ(stat(dir.at("int-wall.dat").c_str(), &st), 0);
	// The inode shows that a new file stands there, so the owner, group and mode below were
	// carried over to it.
	EXPECT_NE(st.st_ino, before);
	EXPECT_EQ(st.st_uid, 65534u);
	EXPECT_EQ(st.st_gid, 65534u);
	EXPECT_EQ(st.st_mode & 07777, 0604u);
	EXPECT_TRUE(dir.read("int-wall.dat") == r3 + r4 + r5);
}

// Peak memory does not grow with the store: the records are streamed.
struct measured {
	run_result result;
	// Stays -1 if the program was not held or its status had no peak line, which the test's check
	// for more than 0 catches.
	long peak_kib = -1;
};

// Runs wall_trim and gives its peak resident memory, read as it exits (its
// rusage would count the test process's pages that the fork shared).
measured trim_measured(const std::string& cwd, const std::vector<std::string>& args)
{
	// The program is held as it enters exit_group: its work is done and its memory still mapped,
	// so /proc gives the final peak. The status has to be read before release_held lets it end.
	measured m;
	held_program trim = start_held_at(SYS_exit_group, "", trim_binary(), args, cwd);
	EXPECT_TRUE(trim.held) << "it never reached its exit";
	if (!trim.held)
		return m;
	std::ifstream status("/proc/" + std::to_string(trim.program.pid) + "/status");
	// VmHWM is the peak resident size in KiB. The six characters of its label are skipped, and
	// std::stol passes over the blanks before the number.
	for (std::string line; std::getline(status, line);)
		if (line.starts_with("VmHWM:"))
			m.peak_kib = std::stol(line.substr(6));
	release_held(trim);
	m.result = finish_program(trim.program);
	return m;
}

// Compares the peak for three records with that for 200000, so that what the program and its
// libraries need anyway drops out of the difference.
TEST(trim, memory_stays_bounded_whatever_the_store_holds)
{
	temp_dir dir;
	dir.write("small.dat", three);
	const int count = 200000; // 24.6 MB
	std::string big;
	big.reserve(123u * count);
	for (int i = 0; i < count; i++)
		big += record_bytes("S", "N" + std::to_string(i % 1000), "\x1b[1;31mtext " + std::to_string(i));
	dir.write("big.dat", big);
	const measured small = trim_measured(dir.path(), {"--keep", "1", "small.dat"});
	const measured large = trim_measured(dir.path(), {"--keep", "100000", "big.dat"});
	EXPECT_EQ(small.result.status, 0);
	EXPECT_EQ(large.result.out, "Dropped 100000 of 200000 records from big.dat; 100000 remain\n");
	EXPECT_EQ(large.result.status, 0);
	const std::string trimmed = dir.read("big.dat");
	// EXPECT_TRUE on the comparison, as EXPECT_EQ would print 12.3 MB of records on a failure.
	EXPECT_TRUE(trimmed == big.substr(123u * 100000)) << "the newest 100000 records are not kept";
	// Without a peak for the small store the difference below would mean nothing.
	ASSERT_GT(small.peak_kib, 0);
	// 8 MiB is less than the 12.3 MB of records kept, so a trim that held them in memory at once
	// would fail here.
	EXPECT_LT(large.peak_kib - small.peak_kib, 8 * 1024)
	    << "peak " << large.peak_kib << " KiB against " << small.peak_kib << " KiB";
}

// ---------------------------------------------------------------------------
// A node before its first import, and paths that only look like one.

struct no_store_case {
	const char* name;
	void (*set_up)(const temp_dir&); // lays out the directory, with no store in it
	std::vector<std::string> args;
	std::string out;
	std::string err;
	int status;
};

class trim_without_a_store : public ::testing::TestWithParam<no_store_case> {};

// The snapshot before and after shows that looking for a store neither creates one nor leaves
// anything else behind.
TEST_P(trim_without_a_store, says_so_and_creates_nothing)
{
	const no_store_case& c = GetParam();
	temp_dir dir;
	c.set_up(dir);
	const std::string before = dir.snapshot();
	const run_result r = run_trim(dir.path(), c.args);
	EXPECT_EQ(r.out, c.out);
	EXPECT_EQ(r.err, c.err);
	EXPECT_EQ(r.status, c.status);
	EXPECT_EQ(dir.snapshot(), before);
}

// A wall directory of its own, named by int-wall.pth.
void wall_named(const temp_dir& d)
{
	d.write("int-wall.pth", "wall\r\n");
}

// The outcome depends on who named the path and what stands there. Without FILE and with the wall
// directory present, no store means nothing to drop and status 0. With a FILE, or with the
// directory itself missing, the same missing file is an error and gives status 2. --dry-run
// changes neither.
INSTANTIATE_TEST_SUITE_P(
    trim, trim_without_a_store,
    ::testing::Values(
        no_store_case{"in_the_current_directory", [](const temp_dir&) {}, {"--keep", "10"},
                      "Nothing to drop: .\\int-wall.dat holds no records yet\n", "", 0},
        no_store_case{"in_its_own_wall_directory",
                      [](const temp_dir& d) {
	                      wall_named(d);
	                      d.make_dir("wall");
                      },
                      {"--keep", "10"}, "Nothing to drop: wall\\int-wall.dat holds no records yet\n",
                      "", 0},
        no_store_case{"dry_run",
                      [](const temp_dir& d) {
	                      wall_named(d);
	                      d.make_dir("wall");
                      },
                      {"--dry-run", "--keep=0"},
                      "Nothing to drop: wall\\int-wall.dat holds no records yet\n", "", 0},
        // Named by the user, the store must be there, wherever it is.
        no_store_case{"file_named_in_the_current_directory", [](const temp_dir&) {},
                      {"--keep", "10", "int-wall.dat"}, "",
                      "wall_trim: int-wall.dat: No such file or directory\n", 2},
        no_store_case{"file_named_with_dry_run",
                      [](const temp_dir& d) { d.make_dir("wall"); },
                      {"--keep", "10", "--dry-run", "wall/int-wall.dat"}, "",
                      "wall_trim: wall/int-wall.dat: No such file or directory\n", 2},
        // A wrong int-wall.pth must not look like an empty wall.
        no_store_case{"wall_directory_missing", wall_named, {"--keep", "10"}, "",
                      "wall_trim: wall\\int-wall.dat: No such file or directory\n", 2},
        no_store_case{"wall_directory_missing_with_dry_run", wall_named,
                      {"--keep", "10", "--dry-run"}, "",
                      "wall_trim: wall\\int-wall.dat: No such file or directory\n", 2},
        // Something stands at the path: a store that is lost, not one to come.
        no_store_case{"link_that_leads_nowhere",
                      [](const temp_dir& d) {
	                      // Opening the link fails just as if nothing were there; only a look at
	                      // the link itself tells the two apart.
	                      std::filesystem::create_symlink("gone.dat", d.at("int-wall.dat"));
                      },
                      {"--keep", "10"}, "",
                      "wall_trim: .\\int-wall.dat: No such file or directory\n", 2}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The store's lock.

TEST(trim_lock, waits_for_a_reader_that_lets_go_within_five_seconds)
{
	temp_dir dir;
	dir.write("int-wall.dat", three);
	const auto start = std::chrono::steady_clock::now();
	// A shared lock is enough to hold off the trim, which needs the store to itself.
	lock_holding_child reader(dir.at("int-wall.dat"), LOCK_SH, 1500ms);
	const run_result r = run_trim(dir.path(), {"--keep", "1"});
	const auto took = std::chrono::steady_clock::now() - start;
	EXPECT_EQ(r.out, "Dropped 2 of 3 records from .\\int-wall.dat; 1 remain\n");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(dir.read("int-wall.dat") == r3);
	// The lock lasts 1500 ms, less 100 ms of leeway; the upper bound lies below the five seconds
	// after which the trim would give up.
	EXPECT_GE(took, 1400ms) << "it did not wait for the lock";
	EXPECT_LT(took, 4500ms);
}

TEST(trim_lock, gives_up_after_five_seconds_and_changes_nothing)
{
	temp_dir dir;
	dir.write("int-wall.dat", three);
	const std::string before = dir.snapshot();
	// Held for eight seconds, longer than the five that the trim waits, so the trim gives up with
	// the lock still taken.
	lock_holding_child writer(dir.at("int-wall.dat"), LOCK_EX, 8s);
	const auto start = std::chrono::steady_clock::now();
	const run_result r = run_trim(dir.path(), {"--keep", "1"});
	const auto took = std::chrono::steady_clock::now() - start;
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "wall_trim: .\\int-wall.dat: locked by another program\n");
	EXPECT_EQ(r.status, 2);
	EXPECT_GE(took, 4900ms);
	EXPECT_LT(took, 6500ms);
	EXPECT_EQ(dir.snapshot(), before);
}

TEST(trim_lock, a_stop_signal_ends_the_wait_at_once)
{
	temp_dir dir;
	dir.write("int-wall.dat", three);
	const std::string before = dir.snapshot();
	lock_holding_child writer(dir.at("int-wall.dat"), LOCK_EX, 8s);
	started_program p = start_program(trim_binary(), {"--keep", "1"}, dir.path(), default_signals);
	// The signal goes out only when the trim is seen waiting; sent earlier it might meet the
	// program before its handlers are set up and end it without the message.
	ASSERT_TRUE(wait_for([&] { return waits_for_lock(p.pid, dir.at("int-wall.dat")); }, 3s));
	const auto signalled = std::chrono::steady_clock::now();
	kill(p.pid, SIGHUP);
	const run_result r = finish_program(p);
	// Less than a second, though the lock would be held for up to eight: the signal breaks off the
	// wait itself.
	EXPECT_LT(std::chrono::steady_clock::now() - signalled, 1s);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "wall_trim: .\\int-wall.dat: stopped by signal 1; the store is as it was\n");
	// A stop counts as a failed trim, hence 255; giving up on the lock gives 2.
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(dir.snapshot(), before);
}

// The trim waits on the lock of the old file while the path gets a new one. Once it has the lock
// it must notice that the path leads elsewhere and start over: the output counts the five records
// of the new store, not the three it had opened.
TEST(trim_lock, trims_the_store_renamed_over_the_path_while_it_waited)
{
	temp_dir dir;
	dir.write("int-wall.dat", three);
	// A second name keeps the old store to be looked at once it is replaced.
	ASSERT_EQ(link(dir.at("int-wall.dat").c_str(), dir.at("old.dat").c_str()), 0);
	// An flock belongs to the open file, not to the descriptor number, so a copy inherited by
	// wall_trim would keep the lock after the close below; O_CLOEXEC keeps the program from
	// getting one.
	const int holder = open(dir.at("int-wall.dat").c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(holder, 0);
	ASSERT_EQ(flock(holder, LOCK_EX), 0);
	started_program p = start_program(trim_binary(), {"--keep", "1"}, dir.path(), default_signals);
	// Only noted here and checked after the program has ended, so that a failure does not leave it
	// running or the lock held.
	const bool waited =
	    wait_for([&] { return waits_for_lock(p.pid, dir.at("int-wall.dat")); }, 3s);
	// Another trim, say, puts a new store in place and lets go of the old.
	dir.write("new.dat", five);
	ASSERT_EQ(rename(dir.at("new.dat").c_str(), dir.at("int-wall.dat").c_str()), 0);
	close(holder);
	const run_result r = finish_program(p);
	EXPECT_TRUE(waited) << "wall_trim did not wait for the store's lock";
	EXPECT_EQ(r.out, "Dropped 4 of 5 records from .\\int-wall.dat; 1 remain\n");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(dir.read("int-wall.dat") == r5);
	// Seen through its second name, the old store is unchanged: the trim wrote nothing to the file
	// it had locked first.
	EXPECT_TRUE(dir.read("old.dat") == three);
	EXPECT_EQ(dir.names(), (std::vector<std::string>{"int-wall.dat", "old.dat"}));
}

struct copy_stop_case {
	const char* name;
	int records;
	// Keeping 150 takes a single chunk, so the stop comes when nothing is left to copy and must
	// still prevent the rename. Keeping 900 takes four, three of 256 and one of 132, so the copy
	// has to end between them.
	const char* keep;
};

class trim_copy_stopped : public ::testing::TestWithParam<copy_stop_case> {};

TEST_P(trim_copy_stopped, ends_the_copy_and_leaves_the_store_as_it_was)
{
	const copy_stop_case& c = GetParam();
	temp_dir dir;
	std::string store;
	for (int i = 0; i < c.records; i++)
		store += record_bytes("S", "NODE1", "\x1b[1;31mtext " + std::to_string(i));
	dir.write("int-wall.dat", store);
	const std::string before = dir.snapshot();
	// Held at its first write of the new store; the stop comes meanwhile.
	held_program trim = start_held_at(SYS_write, "int-wall.dat.wall_importer-new.", trim_binary(),
	                                  {"--keep", c.keep}, dir.path(), default_signals);
	ASSERT_TRUE(trim.held) << trim.ended.out << trim.ended.err;
	kill(trim.program.pid, SIGTERM);
	// Lets the trim run on to its next write of the new store, or to its end. A stopped trim makes
	// no such write, so held is false and its result is in trim.ended.
	hold_again_at(trim, SYS_write, "int-wall.dat.wall_importer-new.");
	EXPECT_FALSE(trim.held) << "it wrote on after the stop";
	release_held(trim);
	// If it was held again after all, it has been released and still has to be waited for;
	// otherwise it has ended already.
	const run_result r = trim.held ? finish_program(trim.program) : trim.ended;
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "wall_trim: .\\int-wall.dat: stopped by signal 15; the store is as it was\n");
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(dir.snapshot(), before);
}

// The copy goes a chunk of 256 records at a time.
INSTANTIATE_TEST_SUITE_P(trim_lock, trim_copy_stopped,
                         ::testing::Values(copy_stop_case{"in_the_last_chunk", 200, "150"},
                                           copy_stop_case{"with_chunks_to_come", 1000, "900"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(trim_lock, closed_standard_descriptors_never_become_the_store_or_the_new_one)
{
	temp_dir dir;
	dir.write("int-wall.dat", three);
	// Held at the flush of the new store, both stores are open.
	held_program trim = start_held_at(SYS_fsync, "int-wall.dat.wall_importer-new.", trim_binary(),
	                                  {"--keep", "1"}, dir.path(), [] {
		                                  // open gives the lowest free number, so with 0 to 2
		                                  // closed the store could become standard output and the
		                                  // closing message be written into it. wall_trim has to
		                                  // fill the three numbers first.
		                                  close(STDIN_FILENO);
		                                  close(STDOUT_FILENO);
		                                  close(STDERR_FILENO);
	                                  });
	ASSERT_TRUE(trim.held) << trim.ended.out << trim.ended.err;
	// What each number leads to, read from /proc while the program is held; after the release the
	// links may be gone.
	std::string standard;
	for (int fd = 0; fd < 3; fd++)
		standard += std::filesystem::read_symlink("/proc/" + std::to_string(trim.program.pid) +
		                                          "/fd/" + std::to_string(fd))
		                .string() +
		            "\n";
	release_held(trim);
	const run_result r = finish_program(trim.program);
	EXPECT_EQ(standard, "/dev/null\n/dev/null\n/dev/null\n");
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(dir.read("int-wall.dat") == r3);
}

// ---------------------------------------------------------------------------
// Other programs at work on the store meanwhile.

TEST(trim_and_import, a_run_waiting_for_the_lock_appends_to_the_new_store)
{
	node_dir dir(wall_entry("123456NODE1", "S", {"imported meanwhile"}));
	dir.write("int-wall.dat", three);
	// Held at the flush of the new store, right before its rename: the old
	// store's lock must still be held, so the run waits.
	held_program trim = start_held_at(SYS_fsync, "int-wall.dat.wall_importer-new.", trim_binary(),
	                                  {"--keep", "1"}, dir.path());
	ASSERT_TRUE(trim.held) << trim.ended.out << trim.ended.err;
	// Started while the trim is held with the old store's lock in hand; it opens the old file and
	// has to wait.
	started_program run = start_program(importer_binary(), {}, dir.path());
	EXPECT_TRUE(wait_for([&] { return waits_for_lock(run.pid, dir.at("int-wall.dat")); }, 3s))
	    << "the run did not wait for the store's lock";
	release_held(trim);
	const run_result trimmed = finish_program(trim.program);
	const run_result imported = finish_program(run);
	EXPECT_EQ(trimmed.out, "Dropped 2 of 3 records from .\\int-wall.dat; 1 remain\n");
	EXPECT_EQ(trimmed.status, 0);
	EXPECT_EQ(imported.out, banner + "." + removing);
	EXPECT_EQ(imported.status, 0);
	// The imported record stands behind the one kept. Appended to the old file, it would have gone
	// with it at the rename.
	EXPECT_EQ(compare_store(dir.read("int-wall.dat"),
	                        {r3, stored_record("S", "NODE1", "imported meanwhile")}),
	          "");
}

TEST(trim_and_import, a_run_that_opened_the_old_store_appends_to_the_new_one)
{
	node_dir dir(wall_entry("123456NODE1", "S", {"imported meanwhile"}));
	dir.write("int-wall.dat", three);
	// Held between its open of the store and its lock, the run has the old
	// store open when the trim renames the new one over it.
	held_program run = start_held_at(SYS_flock, "/int-wall.dat", importer_binary(), {}, dir.path());
	ASSERT_TRUE(run.held) << run.ended.out;
	// The run has opened the store but not locked it, so this trim gets the lock at once and
	// renames the new store into place before the run goes on.
	const run_result trimmed = run_trim(dir.path(), {"--keep", "2"});
	release_held(run);
	const run_result imported = finish_program(run.program);
	EXPECT_EQ(trimmed.out, "Dropped 1 of 3 records from .\\int-wall.dat; 2 remain\n");
	EXPECT_EQ(trimmed.status, 0);
	EXPECT_EQ(imported.out, banner + "." + removing);
	EXPECT_EQ(imported.status, 0);
	// The file that the run had opened is no longer at the path; the record is here because the
	// run opened the path again.
	EXPECT_EQ(compare_store(dir.read("int-wall.dat"),
	                        {r2, r3, stored_record("S", "NODE1", "imported meanwhile")}),
	          "");
}

// `shown` padded to `width` columns, then two blanks, as wall_dump lays out a
// record.
std::string pad(const std::string& shown, std::size_t width)
{
	// A value of width characters or more is not cut and just gets the two blanks; the test of the
	// sizes keeps the unsigned subtraction from wrapping.
	return shown + std::string(shown.size() < width ? width - shown.size() : 0, ' ') + "  ";
}

std::string dump_line(int index, const std::string& node, const std::string& second,
                      const std::string& text)
{
	// The widths of 9 and 31 are the longest node and second line a record can hold beside the
	// NUL: 10 - 1 and 32 - 1. With fields no wider than that, the text starts 5 + 2 + 9 + 2 + 31 +
	// 2 = 51 columns in.
	return pad(std::to_string(index), 5) + pad(node, 9) + pad(second, 31) + text + "\n";
}

// Reads from `fd` what comes within `wait` into `to`.
void read_some_of(int fd, std::string& to, std::chrono::milliseconds wait)
{
	pollfd p{fd, POLLIN, 0};
	if (poll(&p, 1, static_cast<int>(wait.count())) <= 0)
		return;
	char buf[4096];
	const ssize_t n = read(fd, buf, sizeof buf);
	if (n > 0)
		to.append(buf, static_cast<std::size_t>(n));
}

TEST(trim_and_follow, a_follower_goes_on_behind_what_it_showed)
{
	node_dir dir(wall_entry("123456NODE1", "After the trim", {"imported after"}));
	dir.write("int-wall.dat", three);
	started_program dump = start_program(WALL_DUMP_BIN, {"--follow", "--plain", "int-wall.dat"},
	                                     dir.path(), [] {
		                                     // A fixed locale and no terminal settings, so that
		                                     // the layout does not depend on where the test runs.
		                                     setenv("LC_ALL", "C.UTF-8", 1);
		                                     unsetenv("NO_COLOR");
		                                     unsetenv("TERM");
	                                     });
	std::string out;
	std::string err;
	std::string want_out = dump_line(0, "NODE1", "First", "one") +
	                       dump_line(1, "NODE2", "Second", "two") +
	                       dump_line(2, "NODE3", "Third", "three");
	// Collects output until both texts are as long as wanted or three seconds have passed. Only
	// lengths are compared here; a wrong or missing line shows in the check that follows. Both
	// pipes are read, so the follower cannot block on a full one.
	const auto read_until = [&](const std::string& want_out, const std::string& want_err) {
		const auto until = std::chrono::steady_clock::now() + 3s;
		while ((out.size() < want_out.size() || err.size() < want_err.size()) &&
		       std::chrono::steady_clock::now() < until) {
			read_some_of(dump.out_fd, out, 10ms);
			read_some_of(dump.err_fd, err, 1ms);
		}
	};
	read_until(want_out, "");
	ASSERT_EQ(out, want_out);

	// The record kept is the one shown last: nothing is shown again, and
	// the record imported after the trim is the new store's second.
	const run_result trimmed = run_trim(dir.path(), {"--keep", "1"});
	EXPECT_EQ(trimmed.out, "Dropped 2 of 3 records from .\\int-wall.dat; 1 remain\n");
	const run_result imported = run_importer(dir.path());
	EXPECT_EQ(imported.out, banner + "." + removing);
	// The store now holds the record "three" at index 0, so the imported one gets 1, though it is
	// the fourth line shown.
	want_out += dump_line(1, "NODE1", "After the trim", "imported after");
	read_until(want_out, "");
	// read_until stops at the wanted length, so a little more waiting is needed to catch a record
	// shown twice.
	read_some_of(dump.out_fd, out, 200ms);
	kill(dump.pid, SIGINT);
	const run_result ended = finish_program(dump);
	EXPECT_EQ(ended.status, 0);
	// finish_program gives what was still unread when the follower ended, so both parts make up
	// its whole output.
	EXPECT_EQ(out + ended.out, want_out);
	EXPECT_EQ(err + ended.err, "");
}

// ---------------------------------------------------------------------------
// Stores that cannot be trimmed, for real.

// Runs wall_trim as the user nobody, as setpriv makes it.
run_result run_trim_as_nobody(const std::string& cwd, const std::vector<std::string>& args,
                              const std::function<void()>& in_child = nullptr)
{
	// setpriv changes user and group and drops the extra groups before it starts wall_trim; with
	// root's groups left, group permissions could still open the store.
	std::vector<std::string> all = {"--reuid=65534", "--regid=65534", "--clear-groups",
	                                trim_binary()};
	all.insert(all.end(), args.begin(), args.end());
	// The callback runs in the child ahead of setpriv, thus still as root.
	return finish_program(start_program("/usr/bin/setpriv", all, cwd, [&] {
		unsetenv("NO_COLOR");
		if (in_child)
			in_child();
	}));
}

struct failure_case {
	const char* name;
	void (*set_up)(const temp_dir&); // lays out the directory
	// Set for the faults that rest on permissions, which root would pass over.
	bool as_nobody;
	void (*in_child)(); // before wall_trim starts (or nullptr)
	std::string err;
	int status; // 2 for what wall_dump fails on too, 255 for a failed trim
};

class trim_failing : public ::testing::TestWithParam<failure_case> {};

TEST_P(trim_failing, says_why_and_leaves_everything_as_it_was)
{
	const failure_case& c = GetParam();
	if (c.as_nobody && geteuid() != 0)
		GTEST_SKIP() << "only root can run the program as another user";
	temp_dir dir;
	c.set_up(dir);
	const std::string before = dir.snapshot();
	// A null pointer turns into an empty std::function, which run_trim_as_nobody tests before
	// calling.
	const std::function<void()> in_child = c.in_child;
	const run_result r = c.as_nobody ? run_trim_as_nobody(dir.path(), {"--keep", "1"}, in_child)
	                                 : run_trim(dir.path(), {"--keep", "1"}, in_child);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, c.err);
	EXPECT_EQ(r.status, c.status);
	// Covers the directory's other entries as well, so a new store begun and given up must be
	// gone.
	EXPECT_EQ(dir.snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(
    trim_faults, trim_failing,
    ::testing::Values(
        failure_case{"directory_in_its_place",
                     [](const temp_dir& d) { d.make_dir("int-wall.dat"); }, false, nullptr,
                     "wall_trim: .\\int-wall.dat: Is a directory\n", 2},
        failure_case{"fifo_in_its_place",
                     [](const temp_dir& d) { mkfifo(d.at("int-wall.dat").c_str(), 0644); }, false,
                     nullptr, "wall_trim: .\\int-wall.dat: not a regular file\n", 2},
        failure_case{"bad_directory_file",
                     [](const temp_dir& d) {
	                     // The store itself is fine, but a name file that cannot be read must not
	                     // lead to the current directory instead.
	                     d.make_dir("int-wall.pth");
	                     d.write("int-wall.dat", three);
                     },
                     false, nullptr, "wall_trim: bad directory in int-wall.pth: Is a directory\n",
                     2},
        failure_case{"unreadable_store",
                     [](const temp_dir& d) {
	                     d.write("int-wall.dat", three);
	                     // The directory is open to all, so that only the store's own mode, root's
	                     // 0600, can refuse nobody.
	                     chmod(d.path().c_str(), 0777);
	                     chmod(d.at("int-wall.dat").c_str(), 0600);
                     },
                     true, nullptr, "wall_trim: .\\int-wall.dat: Permission denied\n", 2},
        failure_case{"directory_not_writable",
                     [](const temp_dir& d) {
	                     d.write("int-wall.dat", three);
	                     // The user nobody can read the store but create no file beside it, so the
	                     // trim fails at creating the new store.
	                     chmod(d.path().c_str(), 0755);
	                     chmod(d.at("int-wall.dat").c_str(), 0644);
                     },
                     true, nullptr,
                     "wall_trim: .\\int-wall.dat: the new store cannot be written (Permission "
                     "denied); the store is as it was\n",
                     255},
        failure_case{"sticky_directory_refuses_the_rename",
                     [](const temp_dir& d) {
	                     d.write("int-wall.dat", three);
	                     // In a sticky directory anyone may create files, but a file may be
	                     // replaced only by its owner, the directory's owner or root. The new
	                     // store is written in full and the rename then fails with EPERM.
	                     chmod(d.path().c_str(), 01777);
	                     chmod(d.at("int-wall.dat").c_str(), 0644);
                     },
                     true, nullptr,
                     "wall_trim: .\\int-wall.dat: the new store cannot be put in its place "
                     "(Operation not permitted); the store is as it was\n",
                     255},
        failure_case{"file_size_limit",
                     [](const temp_dir& d) { d.write("int-wall.dat", five); }, false,
                     [] {
	                     // At its default action SIGXFSZ would end the program, so wall_trim must
	                     // see to the signal itself to get the write error and report it.
	                     default_signals();
	                     const rlimit limit{100, 100}; // less than the one record kept
	                     setrlimit(RLIMIT_FSIZE, &limit);
                     },
                     "wall_trim: .\\int-wall.dat: the new store cannot be written (File too "
                     "large); the store is as it was\n",
                     255}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(trim_faults, a_directory_that_cannot_be_flushed_leaves_the_trimmed_store_and_says_so)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "only root can run the program as another user";
	temp_dir dir;
	dir.write("int-wall.dat", three);
	chmod(dir.at("int-wall.dat").c_str(), 0644);
	// Writable and searchable, but not readable: the directory cannot be
	// opened to be flushed.
	chmod(dir.path().c_str(), 0333);
	const run_result r = run_trim_as_nobody(dir.path(), {"--keep", "1"});
	chmod(dir.path().c_str(), 0700);
	EXPECT_EQ(r.out, "Dropped 2 of 3 records from .\\int-wall.dat; 1 remain\n");
	EXPECT_EQ(r.err, "wall_trim: .\\int-wall.dat: its directory could not be flushed to disk "
	                 "(Permission denied); the trimmed store stands\n");
	// The rename is done by then, so the trimmed store stays and the status tells of the missing
	// flush.
	EXPECT_EQ(r.status, 255);
	EXPECT_TRUE(dir.read("int-wall.dat") == r3);
	EXPECT_EQ(dir.names(), std::vector<std::string>{"int-wall.dat"});
}

TEST(trim_faults, a_store_cut_short_while_it_is_copied_cannot_be_read_and_stays)
{
	temp_dir dir;
	std::string store;
	for (int i = 0; i < 600; i++)
		store += record_bytes("S", "NODE1", "\x1b[1;31mtext " + std::to_string(i));
	dir.write("int-wall.dat", store);
	// Held at its first write of the new store, with chunks to come, the
	// trim meets a writer that takes no lock and cuts the store short.
	held_program trim = start_held_at(SYS_write, "int-wall.dat.wall_importer-new.", trim_binary(),
	                                  {"--keep", "500"}, dir.path(), default_signals);
	ASSERT_TRUE(trim.held) << trim.ended.out << trim.ended.err;
	// Counted from 0, --keep 500 copies from record 100 on, and the first chunk, up to record 355,
	// is read before the first write. The store now ends after record 199, so the next read finds
	// nothing where 244 more records should be.
	ASSERT_EQ(truncate(dir.at("int-wall.dat").c_str(), 123 * 200), 0);
	release_held(trim);
	const run_result r = finish_program(trim.program);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "wall_trim: .\\int-wall.dat: cannot be read (it got shorter while it was "
	                 "copied); the store is as it was\n");
	// As wall_dump ends on a store that cannot be read.
	EXPECT_EQ(r.status, 2);
	// The store stays as the other writer left it, with 200 records, and is not put back to 600.
	EXPECT_TRUE(dir.read("int-wall.dat") == store.substr(0, 123 * 200));
	EXPECT_EQ(dir.names(), std::vector<std::string>{"int-wall.dat"});
}

// ---------------------------------------------------------------------------
// The command line.

struct usage_case {
	const char* name;
	std::vector<std::string> args;
	std::string err;
};

class trim_refused : public ::testing::TestWithParam<usage_case> {};

TEST_P(trim_refused, with_a_line_and_a_hint_and_nothing_touched)
{
	const usage_case& c = GetParam();
	temp_dir dir;
	dir.write("int-wall.dat", five);
	// Gives the cases that name this file something that exists, so that only the command line can
	// be at fault.
	dir.write("a", three);
	const std::string before = dir.snapshot();
	const run_result r = run_trim(dir.path(), c.args);
	EXPECT_EQ(r.err, c.err);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(dir.snapshot(), before);
}

// A number must be digits alone: a sign, a hex prefix, trailing letters and an empty value are
// refused. 9223372036854775808 is one more than the largest number accepted and gets a message of
// its own. In a group such as -xV the unknown letter is reported and the version is not printed.
INSTANTIATE_TEST_SUITE_P(
    trim_usage, trim_refused,
    ::testing::Values(
        usage_case{"no_keep", {}, try_help("--keep N must be given")},
        usage_case{"dry_run_without_keep", {"--dry-run", "a"}, try_help("--keep N must be given")},
        usage_case{"keep_without_number", {"--keep"},
                   try_help("option '--keep' needs a number of records")},
        usage_case{"word_for_number", {"--keep", "ten"},
                   try_help("--keep takes a decimal number of records, not 'ten'")},
        usage_case{"negative", {"--keep=-1"},
                   try_help("--keep takes a decimal number of records, not '-1'")},
        usage_case{"plus_sign", {"--keep", "+3"},
                   try_help("--keep takes a decimal number of records, not '+3'")},
        usage_case{"empty_number", {"--keep="},
                   try_help("--keep takes a decimal number of records, not ''")},
        usage_case{"trailing_letters", {"--keep", "3x"},
                   try_help("--keep takes a decimal number of records, not '3x'")},
        usage_case{"hex", {"--keep", "0x10"},
                   try_help("--keep takes a decimal number of records, not '0x10'")},
        usage_case{"too_large_for_a_file_offset", {"--keep", "9223372036854775808"},
                   try_help("--keep 9223372036854775808 is too large")},
        usage_case{"two_files", {"--keep", "1", "int-wall.dat", "a"},
                   try_help("only one FILE may be given")},
        usage_case{"unknown_long_option", {"--keep", "1", "--x"}, try_help("unknown option '--x'")},
        usage_case{"unknown_short_option", {"-x", "--keep", "1"}, try_help("unknown option '-x'")},
        usage_case{"unknown_short_option_in_a_group", {"-xV"}, try_help("unknown option '-x'")},
        usage_case{"value_for_help", {"--help=yes"}, try_help("unknown option '--help=yes'")},
        usage_case{"value_for_dry_run", {"--keep", "1", "--dry-run=no"},
                   try_help("unknown option '--dry-run=no'")}),
    [](const auto& info) { return std::string(info.param.name); });

// Compared byte for byte with the program's output, so a change to the help has to be made here as
// well.
const std::string help_text =
    "Usage: wall_trim --keep N [OPTION]... [FILE]\n"
    "Keeps the newest N records of a wall store and drops the older ones,\n"
    "without stopping imports. Without FILE, it trims the node's int-wall.dat,\n"
    "found through int-wall.pth in the current directory as wall_importer\n"
    "finds it, and has nothing to drop while the wall directory holds no store\n"
    "yet.\n"
    "\n"
    "  --keep=N        keep the newest N records (0 leaves an empty store)\n"
    "  --dry-run       say what would be dropped, and change nothing\n"
    "  --              ends the options\n"
    "  -h, --help      show this help and exit\n"
    "  -V, --version   show the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0    the store was trimmed or had nothing to drop, or the wall directory\n"
    "       holds no store yet; with --dry-run: what would be dropped was said\n"
    "  2    the arguments are wrong, a directory file is bad, the store cannot be\n"
    "       opened or read (the file named on the command line or the wall\n"
    "       directory is missing, or the store is not a regular file, cannot be\n"
    "       read, was locked by another program for five seconds, or is not a wall\n"
    "       store; it is as it was), or standard output cannot be written\n"
    "  255  the store cannot be trimmed: the new store cannot be written or put in\n"
    "       its place (the store is as it was), a stop signal came (before the\n"
    "       rename the store is as it was, after it the trimmed store stands), or\n"
    "       its directory could not be flushed after the rename (the trimmed store\n"
    "       stands)\n"
    "\n"
    "Full documentation: man wall_trim\n";

const std::string version_text =
    "wall_trim 1.1\n"
    "Copyright (C) 2026 the wall_importer developers.\n"
    "License MIT: see the LICENSE or copyright file that comes with it.\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n";

struct info_case {
	const char* name;
	std::vector<std::string> args;
	const std::string* out;
};

class trim_information : public ::testing::TestWithParam<info_case> {};

TEST_P(trim_information, is_printed_and_nothing_touched)
{
	const info_case& c = GetParam();
	temp_dir dir;
	dir.write("int-wall.dat", five);
	const std::string before = dir.snapshot();
	const run_result r = run_trim(dir.path(), c.args);
	EXPECT_EQ(r.out, *c.out);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(dir.snapshot(), before);
}

// The help and version options win over a valid --keep, whether they stand before or after it: the
// store keeps its five records.
INSTANTIATE_TEST_SUITE_P(
    trim_usage, trim_information,
    ::testing::Values(info_case{"help", {"--help"}, &help_text},
                      info_case{"short_help", {"-h", "--keep", "1"}, &help_text},
                      info_case{"abbreviated_help", {"--he"}, &help_text},
                      info_case{"version", {"--version"}, &version_text},
                      info_case{"short_version", {"--keep=1", "-V"}, &version_text}),
    [](const auto& info) { return std::string(info.param.name); });

struct full_output_case {
	const char* name;
	std::vector<std::string> args;
	// Only the real trim changes the store; its line is printed after the rename, so the records
	// are dropped although the status is 2.
	std::string after; // int-wall.dat after
};

class trim_full_output : public ::testing::TestWithParam<full_output_case> {};

// As wall_dump does: a standard output that cannot be written gives 2.
TEST_P(trim_full_output, is_reported_with_exit_status_2)
{
	const full_output_case& c = GetParam();
	temp_dir dir;
	dir.write("int-wall.dat", three);
	const run_result r = run_trim(dir.path(), c.args, [] {
		// /dev/full can be opened, but writes to it fail with ENOSPC.
		const int full = open("/dev/full", O_WRONLY);
		dup2(full, STDOUT_FILENO);
	});
	EXPECT_EQ(r.err, "wall_trim: cannot write to standard output\n");
	EXPECT_EQ(r.status, 2);
	EXPECT_TRUE(dir.read("int-wall.dat") == c.after) << "the store is not as expected";
}

INSTANTIATE_TEST_SUITE_P(
    trim_usage, trim_full_output,
    ::testing::Values(full_output_case{"help", {"--help"}, three},
                      full_output_case{"version", {"-V"}, three},
                      full_output_case{"line_after_a_trim", {"--keep", "1"}, r3},
                      full_output_case{"line_of_a_dry_run", {"--keep", "1", "--dry-run"}, three}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
