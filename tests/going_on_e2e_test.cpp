// Going on where a stopped run was: whatever ends a run (SIGKILL at any
// point, a file it cannot remove), the next run completes the import with
// every message stored once and every ADD done once, led by the progress
// file the stopped run left in the wall directory.
#include "platform/fault_hook.h"
#include "run/wall_importer.h"
#include "test_support.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sstream>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using table_cases::PrintTo;

std::string message(int i)
{
	return wall_entry("123456NODE1", "S", {message_text(i)});
}

std::string messages(int from, int to)
{
	std::string all;
	for (int i = from; i < to; i++)
		all += message(i);
	return all;
}

// The name of the progress file of the incoming file in `dir`.
std::string progress_name_of(const temp_dir& dir)
{
	struct stat st{};
	if (stat(dir.at("extern/wall.dat").c_str(), &st) != 0)
		return "";
	return "wall.dat.wall_importer-progress." + std::to_string(st.st_dev) + "." +
	       std::to_string(st.st_ino);
}

void kill_held(held_program& run)
{
	ASSERT_TRUE(run.held) << run.ended.out;
	ASSERT_EQ(kill(run.program.pid, SIGKILL), 0);
	(void)finish_program(run.program);
}

// Runs the importer until it meets its `nth` system call `syscall_nr` on a
// file whose path holds `path_part`, and kills it there.
// With `past`, it is killed as that call returns instead.
void kill_run_at(const temp_dir& dir, long syscall_nr, const std::string& path_part, int nth,
                 const std::vector<std::string>& args = {}, bool past = false)
{
	held_program run = start_held_at(syscall_nr, path_part, importer_binary(), args, dir.path());
	for (int i = 1; i < nth; i++)
		hold_again_at(run, syscall_nr, path_part);
	if (past)
		hold_past_the_call(run);
	kill_held(run);
}

struct kill_point {
	const char* name;
	long syscall_nr;
	const char* path_part;
	int nth;
	bool past = false; // killed as the call returns
};

class killed_run : public ::testing::TestWithParam<kill_point> {};

// Four messages and an ADD between them.
const std::string with_add = messages(0, 2) + wall_entry("123456NEWNODE", "ADD") + messages(2, 4);

TEST_P(killed_run, is_completed_by_the_next_with_each_message_once)
{
	const kill_point& k = GetParam();
	node_dir dir(with_add);
	kill_run_at(dir, k.syscall_nr, k.path_part, k.nth, {}, k.past);
	const run_result r = run_importer(dir.path());
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_TRUE(r.out.ends_with(removing) || r.out.ends_with("Could not find .\\extern\\wall.dat\n"))
	    << r.out;
	EXPECT_EQ(dir.read("int-wall.dat").size(), 4u * 123);
	EXPECT_EQ(check_numbered_store(dir.read("int-wall.dat")), "");
	EXPECT_EQ(dir.read("wall.lst"), "NODE1\r\nNEWNODE\r\n");
	EXPECT_FALSE(dir.exists("extern/wall.dat"));
	EXPECT_EQ(progress_files(dir), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    going_on, killed_run,
    ::testing::Values(
        kill_point{"before_the_first_record", SYS_write, "/int-wall.dat", 1},
        kill_point{"before_the_second_record", SYS_write, "/int-wall.dat", 2},
        // Written, but not yet noted in the progress file.
        kill_point{"after_the_second_record_is_written", SYS_write, "/int-wall.dat", 2, true},
        kill_point{"before_the_add_writes_the_name", SYS_write, "/wall.lst", 1},
        kill_point{"after_the_add_wrote_the_name", SYS_close, "/wall.lst", 1},
        kill_point{"after_the_last_record_is_written", SYS_write, "/int-wall.dat", 4, true},
        // The store is let go before the ADD, and again at the end.
        kill_point{"as_the_store_is_let_go_for_the_add", SYS_close, "/int-wall.dat", 1},
        kill_point{"as_the_store_is_let_go_at_the_end", SYS_close, "/int-wall.dat", 2},
        kill_point{"at_the_flush_of_the_store_in_the_end", SYS_fsync, "/int-wall.dat", 1},
        // The incoming file is gone; its progress file is left behind.
        kill_point{"after_the_incoming_file_is_removed", SYS_fsync, "/extern", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(going_on, killed_during_a_listing_replaces_the_list_once)
{
	const std::string listing =
	    wall_entry("123456NODE1", "LIST SITES", {"NODE1", "NODEA", "NODEB"});
	node_dir dir(message(0) + listing + message(1));
	kill_run_at(dir, SYS_write, "/wall.lst.wall_importer-new", 1);
	const run_result r = run_importer(dir.path());
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_EQ(check_numbered_store(dir.read("int-wall.dat")), "");
	EXPECT_EQ(dir.read("int-wall.dat").size(), 2u * 123);
	EXPECT_EQ(dir.read("wall.lst"), "NODE1\r\nNODEA\r\nNODEB\r\n");
	EXPECT_EQ(progress_files(dir), std::vector<std::string>{});
}

TEST(going_on, second_run_says_where_it_goes_on)
{
	node_dir dir(messages(0, 3));
	// Killed before the third record: two are stored and noted.
	kill_run_at(dir, SYS_write, "/int-wall.dat", 3);
	const run_result r = run_importer(dir.path());
	// Each message is 13 + 3 + 11 + 5 = 32 bytes.
	EXPECT_EQ(r.out, banner + "Going on in .\\extern\\wall.dat from byte 64, where an earlier run "
	                          "stopped\n." +
	                     removing);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(check_numbered_store(dir.read("int-wall.dat")), "");
	EXPECT_EQ(dir.read("int-wall.dat").size(), 3u * 123);
}

TEST(going_on, entry_kept_by_the_stopped_run_is_tried_again_first)
{
	node_dir dir(message(0) + wall_entry("123456NEWNODE", "ADD") + messages(1, 3));
	// The ADD is kept, the node list being a directory; the run is killed
	// before its third record.
	std::filesystem::remove(dir.at("wall.lst"));
	dir.make_dir("wall.lst");
	kill_run_at(dir, SYS_write, "/int-wall.dat", 3);
	// A new file, made while the directory still holds its inode.
	dir.write("wall.lst.fixed", "NODE1\r\n");
	std::filesystem::remove(dir.at("wall.lst"));
	std::filesystem::rename(dir.at("wall.lst.fixed"), dir.at("wall.lst"));
	const run_result r = run_importer(dir.path());
	// 32 bytes a message, 25 the ADD: the run stopped behind the second
	// message.
	EXPECT_EQ(r.out, banner + "Going on in .\\extern\\wall.dat from byte 89, where an earlier run "
	                          "stopped\nNon-added node NEWNODE\nAdding node NEWNODE\n." +
	                     removing);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(dir.read("wall.lst"), "NODE1\r\nNEWNODE\r\n");
	EXPECT_EQ(dir.read("int-wall.dat").size(), 3u * 123);
	EXPECT_EQ(check_numbered_store(dir.read("int-wall.dat")), "");
}

TEST(going_on, check_tells_where_the_next_run_goes_on)
{
	node_dir dir(messages(0, 3));
	kill_run_at(dir, SYS_write, "/int-wall.dat", 3);
	const std::string item = "progress file .\\" + progress_name_of(dir);
	const run_result r = run_importer(dir.path(), {"--check"});
	EXPECT_NE(r.out.find("\n" + item + ": an earlier run stopped in the incoming file; a run goes on "
	                                    "from byte 64\n"),
	          std::string::npos)
	    << r.out;
	EXPECT_EQ(r.status, 0) << r.out;

	// Changed since: from the first byte.
	dir.write("extern/wall.dat", messages(5, 8));
	const run_result changed = run_importer(dir.path(), {"--check"});
	EXPECT_NE(changed.out.find("\n" + item + ": the incoming file changed since an earlier run "
	                                          "stopped in it; a run imports it from its first byte\n"),
	          std::string::npos)
	    << changed.out;
}

TEST(going_on, check_counts_a_progress_file_that_cannot_be_read_as_a_problem)
{
	node_dir dir(messages(0, 1));
	const std::string name = progress_name_of(dir);
	dir.make_dir(name);
	const run_result r = run_importer(dir.path(), {"--check"});
	EXPECT_NE(r.out.find("\nproblem: progress file .\\" + name +
	                     ": there, but it cannot be read (Is a directory); a run prints \"Cannot "
	                     "read .\\" +
	                     name + "\" and exits 255, touching nothing\n"),
	          std::string::npos)
	    << r.out;
	EXPECT_EQ(r.status, 255);
}

// A run in this process, in `dir`, that a power cut ends at its `k`-th
// disk call (or that ends by itself first); what it wrote since the last
// flush is lost, the progress file's latest writes too unless
// `progress_survives`. It flushes after every entry, so that the cut meets
// every kind of moment.
void run_into_a_power_cut(const temp_dir& dir, long k, bool progress_survives)
{
	const pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		if (chdir(dir.path().c_str()) != 0)
			_exit(99);
		run_state run;
		run.settings.files = node_files_in(".\\", ".\\");
		run.settings.progress_flush_ms = 0;
		std::ostringstream out;
		power_cut_at(k, 1, progress_survives ? "wall_importer-progress" : "");
		_exit(import_wall_file(run, out) == 0 ? 0 : 1);
	}
	int status = 0;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	ASSERT_TRUE(WIFEXITED(status));
	ASSERT_NE(WEXITSTATUS(status), 99);
}

struct power_cut_case {
	const char* name;
	bool progress_survives;
};

class power_cut : public ::testing::TestWithParam<power_cut_case> {};

TEST_P(power_cut, at_any_disk_call_loses_and_doubles_no_message)
{
	const int count = 6;
	for (long k = 1; k <= 70; k++) {
		SCOPED_TRACE("power cut at disk call " + std::to_string(k));
		node_dir dir(messages(0, 3) + wall_entry("123456NEWNODE", "ADD") + messages(3, count));
		run_into_a_power_cut(dir, k, GetParam().progress_survives);
		const run_result r = run_importer(dir.path());
		ASSERT_EQ(r.status, 0) << r.out;
		ASSERT_EQ(dir.read("int-wall.dat").size(), static_cast<std::size_t>(count) * 123) << r.out;
		ASSERT_EQ(check_numbered_store(dir.read("int-wall.dat")), "");
		ASSERT_EQ(dir.read("wall.lst"), "NODE1\r\nNEWNODE\r\n");
		ASSERT_EQ(progress_files(dir), std::vector<std::string>{});
	}
}

INSTANTIATE_TEST_SUITE_P(going_on, power_cut,
                         ::testing::Values(power_cut_case{"taking_the_progress_files_last_writes", false},
                                           power_cut_case{"sparing_the_progress_files_last_writes", true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct kill_moment {
	const char* name;
	int after_ms;
};

class killed_at_random : public ::testing::TestWithParam<kill_moment> {};

TEST_P(killed_at_random, run_of_many_entries_loses_and_doubles_nothing)
{
	const int count = 50000;
	node_dir dir(messages(0, count));
	// Killed twice, then left to finish.
	for (int kill_round = 0; kill_round < 2; kill_round++) {
		started_program p = start_program(importer_binary(), {}, dir.path());
		std::this_thread::sleep_for(std::chrono::milliseconds(GetParam().after_ms));
		kill(p.pid, SIGKILL);
		(void)finish_program(p);
	}
	const run_result r = run_importer(dir.path());
	EXPECT_TRUE(r.status == 0) << r.out.substr(0, 300);
	EXPECT_EQ(dir.read("int-wall.dat").size(), static_cast<std::size_t>(count) * 123);
	EXPECT_EQ(check_numbered_store(dir.read("int-wall.dat")), "");
	EXPECT_EQ(progress_files(dir), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(going_on, killed_at_random,
                         ::testing::Values(kill_moment{"at_once", 2}, kill_moment{"early", 40},
                                           kill_moment{"midway", 150}, kill_moment{"late", 400}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(going_on, incoming_file_edited_in_place_is_imported_from_its_first_byte)
{
	node_dir dir(messages(0, 3));
	kill_run_at(dir, SYS_write, "/int-wall.dat", 2);
	// The same file, its first message's text changed in place.
	std::string edited = messages(0, 3);
	edited.replace(edited.find("message 0"), 9, "message X");
	dir.write("extern/wall.dat", edited); // rewritten through the same inode
	const run_result r = run_importer(dir.path());
	EXPECT_EQ(r.out, banner +
	                     "Starting .\\extern\\wall.dat from its first byte: it changed since an "
	                     "earlier run stopped in it\n..." +
	                     removing);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(compare_store(dir.read("int-wall.dat"),
	                        {stored_record("S", "NODE1", "message 0"),
	                         stored_record("S", "NODE1", "message X"),
	                         stored_record("S", "NODE1", "message 1"),
	                         stored_record("S", "NODE1", "message 2")}),
	          "");
}

TEST(going_on, damaged_progress_file_is_said_and_the_file_imported_from_its_first_byte)
{
	node_dir dir(messages(0, 2));
	const std::string name = progress_name_of(dir);
	dir.write(name, std::string(2048, 'x'));
	const run_result r = run_importer(dir.path());
	EXPECT_EQ(r.out, banner + "Starting .\\extern\\wall.dat from its first byte: its progress file .\\" +
	                     name + " is damaged\n.." + removing);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(check_numbered_store(dir.read("int-wall.dat")), "");
	EXPECT_EQ(progress_files(dir), std::vector<std::string>{});
}

TEST(going_on, progress_file_that_cannot_be_read_stops_the_run_before_it_touches_anything)
{
	node_dir dir(messages(0, 2));
	const std::string name = progress_name_of(dir);
	dir.make_dir(name);
	const run_result r = run_importer(dir.path());
	EXPECT_EQ(r.out, banner + "Cannot read .\\" + name + "\n");
	EXPECT_EQ(r.err, "wall_importer: .\\" + name + ": Is a directory\n");
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(dir.read("extern/wall.dat"), messages(0, 2));
	EXPECT_FALSE(dir.exists("int-wall.dat"));
}

TEST(going_on, progress_file_of_a_file_no_longer_there_is_removed_without_a_line)
{
	node_dir dir(messages(0, 1));
	dir.write("wall.dat.wall_importer-progress.1.2", std::string(2048, '\0'));
	const run_result r = run_importer(dir.path());
	EXPECT_EQ(r.out, banner + "." + removing);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(progress_files(dir), std::vector<std::string>{});
}

} // namespace
