// The store held through a burst of records: the run keeps it locked while
// it puts the records of a burst and writes them in one write, and lets it
// go when a waiting program's turn is due, before a control entry (which may
// wait for the node list's lock or start bullet.exe) and at its end; a
// program that waits for the lock meanwhile gets it before the run locks
// again.
#include "platform/fault_hook.h"
#include "walldata/wall_store.h"
#include "test_support.h"

#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <utility>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

using table_cases::PrintTo;
using namespace std::chrono_literals;

// Keeps the calling process or thread on the first processor, so that a
// waiter woken when the run lets the store go runs only if the run gives
// way to it.
void on_one_processor()
{
	cpu_set_t one;
	CPU_ZERO(&one);
	CPU_SET(0, &one);
	(void)sched_setaffinity(0, sizeof one, &one);
}

// Gives true when another open file of the store can take its lock now.
bool store_is_free(const temp_dir& dir)
{
	const int fd = open(dir.at("int-wall.dat").c_str(), O_RDONLY);
	if (fd < 0)
		return false;
	const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
	close(fd);
	return free;
}

// Gives how many bytes the write that the process `pid` is held at writes,
// or -1 when it is not held at a write.
long long held_write_size(pid_t pid)
{
	std::ifstream call("/proc/" + std::to_string(pid) + "/syscall");
	long nr = -1;
	std::string fd, buf, count;
	if (!(call >> nr >> fd >> buf >> count) || nr != SYS_write)
		return -1;
	return std::stoll(count, nullptr, 16);
}

TEST(store_hold, writes_a_burst_of_records_in_one_write_under_the_lock)
{
	node_dir dir(message(0) + message(1) + message(2));
	held_program run = start_held_at(SYS_write, "/int-wall.dat", importer_binary(), {}, dir.path());
	ASSERT_TRUE(run.held) << run.ended.out;
	EXPECT_EQ(held_write_size(run.program.pid), 3 * 123);
	EXPECT_FALSE(store_is_free(dir)) << "the store was let go before its burst was written";
	hold_again_at(run, SYS_write, "/int-wall.dat");
	EXPECT_FALSE(run.held) << "a second write to the store";
	release_held(run);
	EXPECT_EQ(run.ended.out, banner + "..." + removing);
	EXPECT_EQ(run.ended.status, 0);
	EXPECT_EQ(check_numbered_store(dir.read("int-wall.dat")), "");
}

TEST(store_hold, writes_bursts_of_at_most_64_kib)
{
	const int count = 1200;
	node_dir dir(messages(0, count));
	held_program run = start_held_at(SYS_write, "/int-wall.dat", importer_binary(), {}, dir.path());
	long long written = 0;
	while (run.held) {
		const long long size = held_write_size(run.program.pid);
		EXPECT_GT(size, 0);
		EXPECT_LE(size, 65536);
		EXPECT_EQ(size % 123, 0);
		written += size;
		hold_again_at(run, SYS_write, "/int-wall.dat");
	}
	EXPECT_EQ(written, 123LL * count);
	EXPECT_EQ(run.ended.out, banner + std::string(count, '.') + removing);
	EXPECT_EQ(run.ended.status, 0);
	EXPECT_EQ(check_numbered_store(dir.read("int-wall.dat")), "");
}

TEST(store_hold, a_line_amid_a_burst_stands_behind_the_dots_of_the_records_before_it)
{
	node_dir dir(messages(0, 3));
	// Held as it reads the bad list for the first message, for longer than
	// the run goes without looking at its lists again; the list is gone
	// when it looks again for the second.
	held_program run = start_held_at(SYS_read, "/wall.bad", importer_binary(), {}, dir.path());
	ASSERT_TRUE(run.held) << run.ended.out;
	std::this_thread::sleep_for(110ms);
	std::filesystem::remove(dir.at("wall.bad"));
	dir.make_dir("wall.bad");
	release_held(run);
	const run_result r = finish_program(run.program);
	EXPECT_EQ(r.out, banner + ".Cannot open .\\wall.bad\nCannot open .\\wall.bad\n\nKeeping 2 entries in "
	                          ".\\extern\\wall.dat\n");
	EXPECT_EQ(r.err, "wall_importer: .\\wall.bad: Is a directory\n" + summary_of_incoming +
	                     "1 stored, 0 refused, 0 control entries, 2 kept\n");
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(check_numbered_store(dir.read("int-wall.dat")), "");
	EXPECT_EQ(dir.read("int-wall.dat").size(), 123u);
	EXPECT_EQ(dir.read("extern/wall.dat"), messages(1, 3));
}

struct let_go_point {
	const char* name;
	std::string incoming;
	long syscall_nr; // the run is held at its first such call
	const char* path_part;
	std::string out;
};

class store_let_go : public ::testing::TestWithParam<let_go_point> {};

TEST_P(store_let_go, before_the_run_waits_for_anything_else)
{
	const let_go_point& p = GetParam();
	node_dir dir(p.incoming);
	held_program run =
	    start_held_at(p.syscall_nr, p.path_part, importer_binary(), {}, dir.path());
	ASSERT_TRUE(run.held) << run.ended.out;
	EXPECT_TRUE(store_is_free(dir)) << "the run holds the store";
	release_held(run);
	const run_result r = finish_program(run.program);
	EXPECT_EQ(r.out, p.out);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(check_numbered_store(dir.read("int-wall.dat")), "");
}

INSTANTIATE_TEST_SUITE_P(
    points, store_let_go,
    ::testing::Values(
        // An ADD locks the node list to append the name; a hub's then starts
        // bullet.exe.
        let_go_point{"the_node_lists_lock_for_an_add",
                     message(0) + wall_entry("123456NEWNODE", "ADD") + message(1), SYS_flock,
                     "/wall.lst", banner + ".Non-added node NEWNODE\nAdding node NEWNODE\n." + removing},
        // A listing replaces the node list under its lock.
        let_go_point{"the_node_lists_lock_for_a_listing",
                     message(0) + wall_entry("123456NODE1", "LIST SITES", {"NODE1"}) + message(1),
                     SYS_flock, "/wall.lst",
                     banner + ".Getting Inter-WALL node listing from HUB NODE1\n." + removing},
        // The flushes at the end, before the incoming file is removed.
        let_go_point{"the_end", message(0) + message(1), SYS_fsync, "/int-wall.dat",
                     banner + ".." + removing}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(store_hold, is_let_go_for_a_waiting_program_once_held_for_its_time)
{
	// More records than a burst holds.
	const int count = 2000;
	node_dir dir(messages(0, count));
	held_program run = start_held_at(SYS_write, "/int-wall.dat", importer_binary(), {}, dir.path(),
	                                 on_one_processor);
	ASSERT_TRUE(run.held) << run.ended.out;
	const long long burst = held_write_size(run.program.pid);
	EXPECT_GT(burst, 0);
	EXPECT_LT(burst, 123 * count);
	EXPECT_EQ(burst % 123, 0);
	// The run stands at its first burst's write, holding the store; another
	// program asks for the lock and waits.
	off_t seen = -1;
	std::thread waiter([&] {
		on_one_processor();
		const int fd = open(dir.at("int-wall.dat").c_str(), O_RDONLY);
		if (fd < 0 || flock(fd, LOCK_EX) != 0)
			return;
		struct stat st{};
		if (fstat(fd, &st) == 0)
			seen = st.st_size;
		std::this_thread::sleep_for(200ms);
		close(fd);
	});
	// Longer than the run holds the store.
	std::this_thread::sleep_for(300ms);
	release_held(run);
	const run_result r = finish_program(run.program);
	waiter.join();
	// The waiter had its turn right behind the first burst, not at the end;
	// a burst written for being full goes out with the record that found it
	// full put behind it, before the run looks whether a turn is due.
	EXPECT_GE(seen, burst);
	EXPECT_LE(seen, burst + 123);
	EXPECT_EQ(r.out, banner + std::string(count, '.') + removing);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(check_numbered_store(dir.read("int-wall.dat")), "");
}

TEST(store_hold, is_let_go_before_each_add_without_a_pause_where_nobody_waits)
{
	// Messages and ADDs of new nodes in turn: the store is let go before
	// each ADD, and a waiting program is given its turn (the pause) only
	// once 100 ms have passed since the last.
	const int adds = 20;
	std::string incoming;
	std::string out = banner;
	std::string list = "NODE1\r\n";
	for (int i = 0; i < adds; i++) {
		const std::string node = "NEW" + std::to_string(i);
		incoming += message(i) + wall_entry("123456" + node, "ADD");
		out += ".Non-added node " + node + "\nAdding node " + node + "\n";
		list += node + "\r\n";
	}
	node_dir dir(incoming);
	const auto start = std::chrono::steady_clock::now();
	held_program run = start_held_at(SYS_sched_yield, "", importer_binary(), {}, dir.path());
	int pauses = 0;
	while (run.held) {
		pauses++;
		hold_again_at(run, SYS_sched_yield, "");
	}
	const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
	    std::chrono::steady_clock::now() - start);
	EXPECT_LE(pauses * store_hold_limit_ms, took.count() + store_hold_limit_ms)
	    << pauses << " pauses in " << took.count() << " ms";
	EXPECT_EQ(run.ended.out, out + removing);
	EXPECT_EQ(run.ended.status, 0);
	EXPECT_EQ(check_numbered_store(dir.read("int-wall.dat")), "");
	EXPECT_EQ(dir.read("wall.lst"), list);
}

TEST(store_hold_faults, a_failed_close_as_the_store_is_let_go_loses_and_doubles_nothing)
{
	node_dir dir(message(0) + message(1));
	std::ostringstream err;
	int status = -1;
	std::string out;
	{
		run_in a(dir);
		a.run.causes = cause_lines(a.out, err);
		// The first close of a written file: the store's, at the end.
		fail_next(disk_call::close);
		status = a.import();
		fail_disk_call(0);
		out = a.out.str();
	}
	EXPECT_EQ(out, "..\x1b[1;31mCannot write .\\int-wall.dat file\x1b[0m\n\n");
	// The two records stay: the progress file counts them for the next run.
	EXPECT_EQ(err.str(), "wall_importer: .\\int-wall.dat: Input/output error\n" + summary_of_incoming +
	                         "2 stored, 0 refused, 0 control entries, 0 kept\n");
	EXPECT_EQ(status, 255);
	// The incoming file stays as it was read, and the next run goes on
	// behind what this one did.
	EXPECT_EQ(dir.read("extern/wall.dat"), message(0) + message(1));
	const run_result next = run_importer(dir.path());
	EXPECT_EQ(next.status, 0) << next.out;
	EXPECT_TRUE(next.out.ends_with(removing)) << next.out;
	EXPECT_EQ(check_numbered_store(dir.read("int-wall.dat")), "");
	EXPECT_EQ(dir.read("int-wall.dat").size(), 2u * 123);
}

// Gives true while the process `pid` is blocked in a write to its standard
// output.
bool blocked_writing_output(pid_t pid)
{
	std::ifstream call("/proc/" + std::to_string(pid) + "/syscall");
	long nr = -1;
	std::string fd;
	return call >> nr >> fd && nr == SYS_write && fd == "0x1";
}

// Gives the figures of this moment that the newest whole slot of the
// progress file `bytes` holds: where the entries done end, and the length of
// the store behind its last record counted (-1, -1 when no slot is whole).
// A slot is 2048 bytes: "WALLPRG2", its sequence, and at 40 the figures, done
// first and the store's length at 32 behind it.
std::pair<long long, long long> noted_now(const std::string& bytes)
{
	const auto word = [&](std::size_t at) {
		std::uint64_t v = 0;
		for (int i = 7; i >= 0; i--)
			v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
		return v;
	};
	std::pair<long long, long long> noted{-1, -1};
	std::uint64_t newest = 0;
	for (std::size_t slot = 0; slot + 2048 <= bytes.size(); slot += 2048) {
		if (bytes.compare(slot, 8, "WALLPRG2") != 0 || word(slot + 8) < newest)
			continue;
		newest = word(slot + 8);
		noted = {static_cast<long long>(word(slot + 40)), static_cast<long long>(word(slot + 72))};
	}
	return noted;
}

TEST(store_hold, is_let_go_while_the_run_waits_for_its_output)
{
	// More dots than the output buffer and a pipe of one page hold.
	const int count = 12000;
	std::string incoming;
	for (int i = 0; i < count; i++)
		incoming += message(i);
	node_dir dir(incoming);
	started_program run = start_program(importer_binary(), {}, dir.path());
	ASSERT_GE(fcntl(run.out_fd, F_SETPIPE_SZ, 4096), 0);
	// Nobody reads the pipe: the run stands still in a write.
	EXPECT_TRUE(wait_for([&] { return blocked_writing_output(run.pid); }, 10s));
	EXPECT_TRUE(store_is_free(dir)) << "the run holds the store while its output waits";
	// Before it let the store go, its note counted the records written.
	const std::string store = dir.read("int-wall.dat");
	const auto [done, length] = noted_now(dir.read(progress_name_of(dir)));
	EXPECT_EQ(length, static_cast<long long>(store.size()));
	EXPECT_EQ(done, static_cast<long long>(messages(0, static_cast<int>(store.size() / 123)).size()));
	const run_result r = finish_program(run);
	EXPECT_EQ(r.out, banner + std::string(count, '.') + removing);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(check_numbered_store(dir.read("int-wall.dat")), "");
}

} // namespace
