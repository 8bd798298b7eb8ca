// Files that are not what they should be, or that change while a run goes
// on: a FIFO in place of a file, an incoming file that bullet.exe appends to,
// replaces or removes, a node list under a file-size limit or behind a
// symbolic link, temporary lists left behind, and the modes of the files a
// run makes. Each entry ends stored, refused or kept, never two of these and
// never none.
#include "platform/disk.h"
#include "test_support.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using table_cases::PrintTo;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string first = wall_entry("123456NODE1", "S", {"first"});
const std::string second = wall_entry("123456NODE1", "S", {"second"});
const std::string add_new = wall_entry("123456NEWNODE", "ADD");
const std::string first_record = stored_record("S", "NODE1", "first");

const std::string hub_adds = "Non-added node NEWNODE\nAdding node NEWNODE\nHub sending nodelist\n";
const std::string getting = "Non-added node HUBNODE\nGetting Inter-WALL node listing from HUB HUBNODE\n";
const std::string store_cannot_open = ".\x1b[1;31mCannot open .\\int-wall.dat file\x1b[0m\n";

std::string keeping(int count)
{
	return "\nKeeping " + std::to_string(count) + " entries in .\\extern\\wall.dat\n";
}

std::string listing(const std::string& sender, const std::vector<std::string>& names)
{
	return wall_entry("123456" + sender, "LIST SITES", names);
}

// Keeps the hub's program from being found anywhere but where a test puts it.
void empty_path()
{
	setenv("PATH", "/nonexistent", 1);
}

mode_t mode_of(const std::string& path)
{
	struct stat st{};
	EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
	return st.st_mode & 07777;
}

bool is_fifo(const std::string& path)
{
	struct stat st{};
	return lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

std::vector<std::string> names(std::initializer_list<const char*> list)
{
	return {list.begin(), list.end()};
}

// ---------------------------------------------------------------------------

struct fifo_case {
	const char* name;
	const char* fifo; // the file that is a FIFO
	std::string incoming;
	std::string messages; // after the banner
	int status;
	std::optional<std::string> kept; // the incoming file after the run; none: removed
	std::vector<std::string> records;
	std::string list_after;
	bool stops_before_banner = false;
};

std::vector<fifo_case> fifo_cases()
{
	const std::string lst = "Cannot open .\\wall.lst\n";
	const std::string bad = "Cannot open .\\wall.bad\n";
	return {
	    {"incoming_file", "extern/wall.dat", "", "Could not find .\\extern\\wall.dat\n", 0, {}, {},
	     "NODE1\r\n"},
	    {"node_list", "wall.lst", first + add_new,
	     lst + "Non-added node NODE1\n." + lst + "Non-added node NEWNODE\n" + lst +
	         "Adding node NEWNODE\n" + lst + keeping(1),
	     255, add_new, {first_record}, ""},
	    {"node_list_under_a_listing", "wall.lst", listing("HUBNODE", {"NODEA"}) + first,
	     lst + getting + lst + lst + "Non-added node NODE1\n." + keeping(1), 255,
	     listing("HUBNODE", {"NODEA"}), {first_record}, ""},
	    // The bad list cannot tell whether a sender is refused: what asks it
	    // waits.
	    {"bad_list", "wall.bad", first + add_new,
	     bad + "Non-added node NEWNODE\n" + bad + keeping(2), 255, first + add_new, {},
	     "NODE1\r\n"},
	    {"store", "int-wall.dat", first + second, store_cannot_open + keeping(2), 255,
	     first + second, {}, "NODE1\r\n"},
	    {"net_directory_file", "torvnet.pth", first, "Bad directory in torvnet.pth\n", 255, first,
	     {}, "NODE1\r\n", true},
	    {"wall_directory_file", "int-wall.pth", first, "Bad directory in int-wall.pth\n", 255,
	     first, {}, "NODE1\r\n", true},
	};
}

class fifo_in_place_of_a_file : public ::testing::TestWithParam<fifo_case> {};

TEST_P(fifo_in_place_of_a_file, is_passed_over_without_waiting)
{
	const fifo_case& c = GetParam();
	node_dir dir(c.incoming);
	const std::string fifo = c.fifo;
	fs::remove(dir.at(fifo));
	ASSERT_EQ(mkfifo(dir.at(fifo).c_str(), 0644), 0);
	run_result r = run_importer_within(dir.path(), {});
	EXPECT_EQ(r.out, (c.stops_before_banner ? "" : banner) + c.messages);
	EXPECT_EQ(r.status, c.status);
	EXPECT_TRUE(is_fifo(dir.at(fifo))) << "the odd file is left in place";
	if (fifo != "extern/wall.dat") {
		if (c.kept) {
			EXPECT_EQ(dir.read("extern/wall.dat"), *c.kept);
		} else {
			EXPECT_FALSE(dir.exists("extern/wall.dat"));
		}
	}
	EXPECT_EQ(dir.names("extern"),
	          c.kept || fifo == "extern/wall.dat" ? names({"wall.dat"}) : names({}));
	if (fifo != "int-wall.dat") {
		if (c.records.empty()) {
			EXPECT_FALSE(dir.exists("int-wall.dat"));
		} else {
			EXPECT_EQ(compare_store(dir.read("int-wall.dat"), c.records), "");
		}
	}
	if (fifo != "wall.lst") {
		EXPECT_EQ(dir.read("wall.lst"), c.list_after);
	}
}

INSTANTIATE_TEST_SUITE_P(odd_files, fifo_in_place_of_a_file, ::testing::ValuesIn(fifo_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

// The entry that bullet.exe delivers into the incoming file.
const std::string delivered = wall_entry("123456NODE1", "S", {"delivered"});
const std::string delivered_record = stored_record("S", "NODE1", "delivered");

struct delivery_case {
	const char* name;
	std::string incoming;
	std::string delivery; // the bytes the script writes
	std::string script;   // what bullet.exe does with them, in the node directory
	bool store_is_directory;
	std::string messages; // after the banner
	int status;
	std::optional<std::string> incoming_after; // none: no incoming file
	std::vector<std::string> records;
};

const std::string append_script = "cat delivery >> extern/wall.dat\n";
const std::string rename_script = "cat delivery > extern/new && mv extern/new extern/wall.dat\n";
const std::string remove_script = "rm extern/wall.dat\n";

std::vector<delivery_case> delivery_cases()
{
	// An ADD whose second line is the last of the file, without a line end:
	// the run has found the end of the file before bullet.exe runs.
	const std::string add_at_end = "123456NEWNODE\r\nADD";
	const std::string add_rest = "\r\n" + end_mark + "\r\n";
	return {
	    // Appended before the run found the end of the file: read, and
	    // imported, in this run.
	    {"appended_entry_is_imported_once", add_new + first, delivered, append_script, false,
	     hub_adds + ".." + removing, 0, {}, {first_record, delivered_record}},
	    {"appended_entry_is_kept_behind_a_kept_one", add_new + first, delivered, append_script,
	     true, hub_adds + store_cannot_open + keeping(2), 255, first + delivered, {}},
	    // Appended after the run found the end: the grown bytes are kept, with
	    // the entry that the old end cut off.
	    {"grown_bytes_are_kept", first + add_at_end, add_rest + delivered, append_script, false,
	     "." + hub_adds + keeping(2), 255, add_new + delivered, {first_record}},
	    {"grown_bytes_are_kept_behind_a_kept_one", first + add_at_end, add_rest + delivered,
	     append_script, true, store_cannot_open + hub_adds + keeping(3), 255,
	     first + add_new + delivered, {}},
	    {"renamed_file_is_left_alone", add_new + first, delivered, rename_script, false,
	     hub_adds + "." + removing, 255, delivered, {first_record}},
	    {"kept_entry_is_appended_to_a_renamed_file", add_new + first, delivered, rename_script,
	     true, hub_adds + store_cannot_open + keeping(1), 255, delivered + first, {}},
	    {"removed_file_stays_removed", add_new + first, "", remove_script, false,
	     hub_adds + "." + removing, 255, {}, {first_record}},
	    {"kept_entry_takes_the_place_of_a_removed_file", add_new + first, "", remove_script, true,
	     hub_adds + store_cannot_open + keeping(1), 255, first, {}},
	};
}

class incoming_changed_by_bullet_exe : public ::testing::TestWithParam<delivery_case> {};

TEST_P(incoming_changed_by_bullet_exe, loses_and_doubles_nothing)
{
	const delivery_case& c = GetParam();
	node_dir dir(c.incoming);
	dir.write("delivery", c.delivery);
	dir.write("bullet.exe", "#!/bin/sh\nPATH=/usr/bin:/bin\n" + c.script);
	ASSERT_EQ(chmod(dir.at("bullet.exe").c_str(), 0755), 0);
	if (c.store_is_directory)
		dir.make_dir("int-wall.dat");
	run_result r = run_importer_within(dir.path(), {"hub"}, empty_path);
	EXPECT_EQ(r.out, banner + c.messages);
	EXPECT_EQ(r.status, c.status);
	EXPECT_EQ(dir.read("wall.lst"), "NODE1\r\nNEWNODE\r\n");
	if (c.incoming_after) {
		EXPECT_EQ(dir.read("extern/wall.dat"), *c.incoming_after);
		EXPECT_EQ(dir.names("extern"), names({"wall.dat"}));
	} else {
		EXPECT_EQ(dir.names("extern"), names({}));
	}
	if (!c.store_is_directory) {
		EXPECT_EQ(compare_store(dir.read("int-wall.dat"), c.records), "");
	}
}

INSTANTIATE_TEST_SUITE_P(changing_files, incoming_changed_by_bullet_exe,
                         ::testing::ValuesIn(delivery_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A list that bullet.exe changes is the list the entries behind the ADD
// are looked up in, although the run read it before and has not locked
// the store again since.
TEST(changing_files, bad_list_changed_by_bullet_exe_refuses_the_next_entry)
{
	const std::string second = wall_entry("123456NODE1", "S", {"second"});
	node_dir dir(first + add_new + second);
	dir.write("wall.bad", "BADNODE\r\n");
	dir.write("bullet.exe", "#!/bin/sh\nPATH=/usr/bin:/bin\nprintf 'NODE1\\r\\n' >> wall.bad\n");
	ASSERT_EQ(chmod(dir.at("bullet.exe").c_str(), 0755), 0);
	// Settled, so that the run holds the bad list from its first lookup on.
	std::this_thread::sleep_for(30ms);
	run_result r = run_importer_within(dir.path(), {"hub"}, empty_path);
	EXPECT_EQ(r.out, banner + "." + hub_adds + removing);
	EXPECT_EQ(r.err, "wall_importer: refused 1 entries from NODE1: it is in .\\wall.bad\n"
	                 "wall_importer: .\\extern\\wall.dat: 1 stored, 1 refused, 1 control entries, 0 kept\n");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(dir.read("wall.bad"), "BADNODE\r\nNODE1\r\n");
	EXPECT_EQ(compare_store(dir.read("int-wall.dat"), {first_record}), "");
}

// ---------------------------------------------------------------------------

TEST(changing_files, add_under_a_file_size_limit_leaves_no_half_name)
{
	std::string list = "NODE1\r\n";
	// Longer than the progress file, so that the limit meets the append.
	for (int i = 1000; i < 1500; i++)
		list += "NODE" + std::to_string(i) + "\r\n";
	// The limit lets a record and the kept ADD be written, but not the name.
	const rlim_t limit = list.size() + 3;
	ASSERT_GT(limit, 123u);
	ASSERT_LT(add_new.size(), limit);
	node_dir dir(add_new + first, list);
	run_result r = run_importer_within(dir.path(), {}, [limit] {
		signal(SIGXFSZ, SIG_DFL);
		rlimit l{limit, limit};
		setrlimit(RLIMIT_FSIZE, &l);
	});
	EXPECT_EQ(r.out, banner + "Non-added node NEWNODE\nAdding node NEWNODE\n" +
	                     "Cannot write .\\wall.lst\n." + keeping(1));
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(dir.read("wall.lst"), list);
	EXPECT_EQ(dir.read("extern/wall.dat"), add_new);
	EXPECT_EQ(dir.names("extern"), names({"wall.dat"}));
	EXPECT_EQ(compare_store(dir.read("int-wall.dat"), {first_record}), "");
}

struct symlink_case {
	const char* name;
	std::string incoming;
	std::string messages;
	std::string target_after;
};

class symlinked_node_list : public ::testing::TestWithParam<symlink_case> {};

TEST_P(symlinked_node_list, target_changes_and_the_link_stays)
{
	const symlink_case& c = GetParam();
	node_dir dir(c.incoming);
	fs::remove(dir.at("wall.lst"));
	dir.write("lists/real.lst", "NODE1\r\n");
	ASSERT_EQ(chmod(dir.at("lists/real.lst").c_str(), 0640), 0);
	fs::create_symlink("lists/real.lst", dir.at("wall.lst"));
	run_result r = run_importer_within(dir.path(), {});
	EXPECT_EQ(r.out, banner + c.messages + removing);
	EXPECT_EQ(r.status, 0);
	ASSERT_TRUE(fs::is_symlink(dir.at("wall.lst")));
	EXPECT_EQ(fs::read_symlink(dir.at("wall.lst")), "lists/real.lst");
	EXPECT_EQ(dir.read("lists/real.lst"), c.target_after);
	EXPECT_EQ(mode_of(dir.at("lists/real.lst")), 0640u);
	EXPECT_EQ(dir.names("lists"), names({"real.lst"}));
	EXPECT_EQ(dir.names(), names({"extern", "lists", "wall.bad", "wall.lst"}));
	EXPECT_EQ(dir.names("extern"), names({}));
}

INSTANTIATE_TEST_SUITE_P(
    changing_files, symlinked_node_list,
    ::testing::Values(symlink_case{"listing", listing("HUBNODE", {"NODEA", "NODEB"}), getting,
                                   "NODEA\r\nNODEB\r\n"},
                      symlink_case{"add", add_new, "Non-added node NEWNODE\nAdding node NEWNODE\n",
                                   "NODE1\r\nNEWNODE\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(changing_files, listing_removes_stale_temporary_lists_but_not_one_in_use)
{
	node_dir dir(listing("HUBNODE", {"NODEA"}));
	// Left by a killed run: one of this version, one of an earlier one.
	const std::string stale = "wall.lst.wall_importer-new.99999";
	const std::string earlier = "wall.lst.new99999";
	const std::string in_use = "wall.lst.wall_importer-new." + std::to_string(getpid());
	const std::string other = "wall.lst.new12x";
	dir.write(stale, "NODE7\r\n");
	dir.write(earlier, "NODE6\r\n");
	dir.write(in_use, "NODE8\r\n");
	dir.write(other, "NODE9\r\n");
	// Another run writing its new list holds it locked.
	const int fd = ::open(dir.at(in_use).c_str(), O_RDWR | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(flock(fd, LOCK_EX), 0);
	run_result r = run_importer_within(dir.path(), {});
	::close(fd);
	EXPECT_EQ(r.out, banner + getting + removing);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(dir.read("wall.lst"), "NODEA\r\n");
	std::vector<std::string> want = {"extern", in_use, other, "wall.bad", "wall.lst"};
	std::sort(want.begin(), want.end());
	EXPECT_EQ(dir.names(), want);
	EXPECT_EQ(dir.read(in_use), "NODE8\r\n");
	EXPECT_EQ(dir.read(other), "NODE9\r\n");
}

TEST(changing_files, kept_entries_leave_every_file_but_their_own_stale_ones_alone)
{
	const std::string add = add_new;
	node_dir dir(first + add);
	fs::remove(dir.at("wall.lst"));
	dir.make_dir("wall.lst");
	// A delivering program's own temporary file, and one of a killed run.
	dir.write("extern/wall.dat.new123", "being delivered");
	dir.write("extern/wall.dat.wall_importer-new.99999", "stale");
	run_result r = run_importer_within(dir.path(), {});
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(dir.read("extern/wall.dat"), add);
	EXPECT_EQ(dir.read("extern/wall.dat.new123"), "being delivered");
	EXPECT_EQ(dir.names("extern"), names({"wall.dat", "wall.dat.new123"}));
}

TEST(changing_files, symbolic_link_as_the_incoming_file_is_not_followed)
{
	node_dir dir("");
	fs::remove(dir.at("extern/wall.dat"));
	dir.write("elsewhere/victim", first);
	ASSERT_EQ(symlink("../elsewhere/victim", dir.at("extern/wall.dat").c_str()), 0);
	const std::string before = dir.snapshot();
	run_result r = run_importer_within(dir.path(), {});
	EXPECT_EQ(r.out, banner + "\nCannot read .\\extern\\wall.dat\n");
	EXPECT_EQ(r.err, "wall_importer: .\\extern\\wall.dat: a symbolic link, which is not followed\n");
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(dir.snapshot(), before);
}

// What an earlier run could not put in the incoming file's place.
const std::string left_over = "extern/wall.dat.wall_importer-kept.000000000001.1.0";

TEST(changing_files, kept_file_left_by_an_earlier_run_is_imported_first)
{
	node_dir dir(second);
	dir.write(left_over, first);
	dir.write("extern/wall.dat.wall_importer-kept.000000000002.1.0", add_new);
	run_result r = run_importer_within(dir.path(), {});
	EXPECT_EQ(r.out, banner + ".\nRemoving old .\\extern\\wall.dat.wall_importer-kept.000000000001.1.0\n" +
	                     "Non-added node NEWNODE\nAdding node NEWNODE\n" +
	                     "\nRemoving old .\\extern\\wall.dat.wall_importer-kept.000000000002.1.0\n" +
	                     "." + removing);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(compare_store(dir.read("int-wall.dat"),
	                        {first_record, stored_record("S", "NODE1", "second")}),
	          "");
	EXPECT_EQ(dir.read("wall.lst"), "NODE1\r\nNEWNODE\r\n");
	EXPECT_EQ(dir.names("extern"), names({}));
}

TEST(changing_files, kept_file_held_by_another_run_comes_before_the_incoming_file)
{
	node_dir dir(second);
	dir.write(left_over, first);
	const int fd = ::open(dir.at(left_over).c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(flock(fd, LOCK_EX), 0);
	const std::string before = dir.snapshot();
	run_result r = run_importer_within(dir.path(), {});
	::close(fd);
	EXPECT_EQ(r.out, banner + "Another run is importing .\\extern\\wall.dat.wall_importer-kept."
	                          "000000000001.1.0\n");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(dir.snapshot(), before);
}

// ---------------------------------------------------------------------------

struct mode_case {
	const char* name;
	std::string incoming;
	void (*prepare)(const temp_dir&);
	mode_t umask;
	const char* file;
	mode_t mode;
	std::string content; // of `file`; for the store, its one record
	int status;
};

class modes_of_written_files : public ::testing::TestWithParam<mode_case> {};

TEST_P(modes_of_written_files, are_the_replaced_file_or_the_umask)
{
	const mode_case& c = GetParam();
	node_dir dir(c.incoming);
	c.prepare(dir);
	const mode_t mask = c.umask;
	run_result r = run_importer_within(dir.path(), {}, [mask] { umask(mask); });
	EXPECT_EQ(r.status, c.status) << r.out;
	EXPECT_EQ(mode_of(dir.at(c.file)), c.mode);
	if (std::string(c.file) == "int-wall.dat") {
		EXPECT_EQ(compare_store(dir.read(c.file), {c.content}), "");
	} else {
		EXPECT_EQ(dir.read(c.file), c.content);
	}
}

INSTANTIATE_TEST_SUITE_P(
    changing_files, modes_of_written_files,
    ::testing::Values(mode_case{"kept_file_has_the_incoming_file_mode", first,
                                [](const temp_dir& d) {
	                                ASSERT_EQ(chmod(d.at("extern/wall.dat").c_str(), 0640), 0);
	                                d.make_dir("int-wall.dat");
                                },
                                0, "extern/wall.dat", 0640, first, 255},
                      mode_case{"created_node_list_follows_the_umask",
                                listing("HUBNODE", {"NODEA"}),
                                [](const temp_dir& d) { fs::remove(d.at("wall.lst")); }, 027,
                                "wall.lst", 0640, "NODEA\r\n", 0},
                      mode_case{"created_store_follows_the_umask", first, [](const temp_dir&) {},
                                002, "int-wall.dat", 0664, first_record, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

TEST(changing_files, bullet_exe_here_that_cannot_run_is_not_looked_for_along_the_path)
{
	node_dir dir(add_new);
	dir.write("bullet.exe", "echo ran > shell.log\n");
	ASSERT_EQ(chmod(dir.at("bullet.exe").c_str(), 0755), 0);
	fs::create_directories(dir.at("tools"));
	fs::copy_file(ARGV_LOGGER_BIN, dir.at("tools/bullet.exe"));
	const std::string tools = dir.at("tools");
	run_result r = run_importer_within(dir.path(), {"hub"}, [&] { setenv("PATH", tools.c_str(), 1); });
	EXPECT_EQ(r.out, banner + hub_adds + "Cannot start bullet.exe for NEWNODE\n" + removing);
	EXPECT_EQ(r.status, 255);
	EXPECT_FALSE(dir.exists("bullet.log")) << "the program along PATH ran";
	EXPECT_FALSE(dir.exists("shell.log")) << "the file was handed to a shell";
	EXPECT_EQ(dir.read("wall.lst"), "NODE1\r\nNEWNODE\r\n");
	EXPECT_EQ(dir.names("extern"), names({}));
}

} // namespace

// ---------------------------------------------------------------------------
// A file system turned read-only after the writes

// A run holds its progress file open for writing, so the wall directory's
// file system cannot be remounted read-only under it; one that turns
// read-only on its own (after an error) still takes the flush of what was
// written. A child in a mount namespace of its own writes a file on a file
// system of its own, remounts it read-only and flushes the file as the run
// flushes its store.
TEST(read_only_file_system, still_takes_the_flush_of_what_was_written)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "mounting a file system needs root";
	temp_dir dir;
	dir.make_dir("wall");
	const std::string wall = dir.at("wall");
	const pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
		    mount("none", wall.c_str(), "tmpfs", 0, nullptr) != 0)
			_exit(99);
		const std::string store = wall + "/int-wall.dat";
		const int fd = ::open(store.c_str(), O_WRONLY | O_CREAT, 0644);
		if (fd < 0 || ::write(fd, "x", 1) != 1 || ::close(fd) != 0)
			_exit(98);
		if (mount(nullptr, wall.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
			_exit(97);
		_exit(sync_file(store).failed() ? 1 : 0);
	}
	int status = 0;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	ASSERT_TRUE(WIFEXITED(status));
	if (WEXITSTATUS(status) == 99)
		GTEST_SKIP() << "no file system can be mounted here";
	EXPECT_EQ(WEXITSTATUS(status), 0);
}
