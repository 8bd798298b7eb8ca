// Runs that are killed part-way, and a store that a reader keeps locking.
#include "test_support.h"
#include "walldata/wall_store.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

std::string numbered_entries(int count)
{
	std::string incoming;
	for (int i = 0; i < count; i++)
		incoming += wall_entry("123456NODE1", "S", {message_text(i)});
	return incoming;
}

// A kill may stop a write of many records at a page boundary, so the store
// may end in part of a record, which the next run cuts (going_on tests
// that it then stores each message once); every record before it is whole,
// in order.
TEST(interruption, killed_import_leaves_whole_records_and_the_incoming_file)
{
	// Enough entries that the run is still at work long after the kill is
	// due, on a fast machine too.
	const int entries = 1000000;
	node_dir dir(numbered_entries(entries));
	const std::string incoming = dir.read("extern/wall.dat");
	started_program p = start_program(importer_binary(), {}, dir.path());
	ASSERT_TRUE(wait_for([&] { return file_size(dir.at("int-wall.dat")) >= 123 * 2000; }, 30s));
	kill(p.pid, SIGKILL);
	run_result r = finish_program(p);
	ASSERT_EQ(r.status, -1) << "the run ended before it was killed";
	const std::string store = dir.read("int-wall.dat");
	EXPECT_LT(store.size(), 123u * entries);
	EXPECT_EQ(check_numbered_store(store.substr(0, store.size() - store.size() % 123)), "");
	EXPECT_EQ(dir.read("extern/wall.dat"), incoming);
}

TEST(interruption, killed_listing_leaves_the_old_node_list_whole)
{
	std::string names;
	for (int i = 0; i < 1500000; i++)
		names += "N" + std::to_string(1000000 + i) + "\r\n";
	node_dir dir("123456HUBNODE\r\nLIST SITES\r\n" + names + end_mark + "\r\n");
	const std::string old_list = dir.read("wall.lst");
	started_program p = start_program(importer_binary(), {}, dir.path());
	const std::string temp = dir.at("wall.lst.wall_importer-new.") + std::to_string(p.pid);
	ASSERT_TRUE(wait_for([&] { return file_size(temp) > 100000; }, 30s));
	kill(p.pid, SIGKILL);
	run_result r = finish_program(p);
	ASSERT_EQ(r.status, -1) << "the run ended before it was killed";
	EXPECT_EQ(dir.read("wall.lst"), old_list);

	// Run again on what the killed run left: the listing arrives whole.
	run_result again = run_importer(dir.path());
	EXPECT_EQ(again.status, 0);
	EXPECT_EQ(dir.read("wall.lst"), names);
}

TEST(contention, reader_locking_the_store_again_and_again_loses_no_entry)
{
	const int entries = 400;
	node_dir dir(numbered_entries(entries));
	std::atomic<bool> stop{false};
	std::atomic<int> holds{0};
	std::atomic<int> torn{0};
	std::thread reader([&] {
		while (!stop) {
			int fd = ::open(dir.at("int-wall.dat").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
			if (fd < 0 || flock(fd, LOCK_SH) != 0) {
				torn++;
				return;
			}
			struct stat st{};
			if (fstat(fd, &st) != 0 || st.st_size % 123 != 0)
				torn++;
			holds++;
			std::this_thread::sleep_for(3ms);
			::close(fd);
			std::this_thread::sleep_for(1ms);
		}
	});
	run_result r = run_importer(dir.path());
	stop = true;
	reader.join();
	EXPECT_EQ(r.out, banner + std::string(entries, '.') + removing);
	EXPECT_EQ(r.status, 0);
	EXPECT_GT(holds.load(), 1);
	EXPECT_EQ(torn.load(), 0);
	const std::string store = dir.read("int-wall.dat");
	EXPECT_EQ(store.size(), 123u * entries);
	EXPECT_EQ(check_numbered_store(store), "");
}

} // namespace

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_space_is_free = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool address_space_is_free = false;
#else
constexpr bool address_space_is_free = true;
#endif
#else
constexpr bool address_space_is_free = true;
#endif

TEST(memory, too_little_at_the_start_ends_the_run_before_it_touches_anything)
{
	if (!address_space_is_free)
		GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
	const std::string incoming = wall_entry("123456NODE1", "S", {"a"}) + wall_entry("123456NODE1", "S", {"b"});
	node_dir dir(incoming);
	const run_result r = run_importer(dir.path(), {}, [] {
		rlimit limit{10u << 20, 10u << 20};
		setrlimit(RLIMIT_AS, &limit);
	});
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "wall_importer: out of memory: the run needs more than this process may take\n");
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(dir.read("extern/wall.dat"), incoming);
	EXPECT_FALSE(dir.exists("int-wall.dat"));
	EXPECT_EQ(progress_files(dir), std::vector<std::string>{});
}

} // namespace
