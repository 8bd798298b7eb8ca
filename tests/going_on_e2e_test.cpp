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

struct kill_point {
	const char* name;
	long syscall_nr;
	const char* path_part;
	int nth;
	// The next run's standard error: the summary of what it did itself.
	std::string err;
	bool past = false; // killed as the call returns
};

class killed_run : public ::testing::TestWithParam<kill_point> {};

// Four messages and an ADD between them.
const std::string with_add = messages(0, 2) + wall_entry("123456NEWNODE", "ADD") + messages(2, 4);

TEST_P(killed_run, is_completed_by_the_next_with_each_message_once)
{
	const kill_point& k = GetParam();
	node_dir dir(with_add);
	kill_run_at(dir.path(), k.syscall_nr, k.path_part, k.nth, {}, k.past);
	const run_result r = run_importer(dir.path());
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_TRUE(r.out.ends_with(removing) || r.out.ends_with("Could not find .\\extern\\wall.dat\n"))
	    << r.out;
	EXPECT_EQ(r.err, k.err);
	EXPECT_EQ(dir.read("int-wall.dat").size(), 4u * 123);
	EXPECT_EQ(check_numbered_store(dir.read("int-wall.dat")), "");
	EXPECT_EQ(dir.read("wall.lst"), "NODE1\r\nNEWNODE\r\n");
	EXPECT_FALSE(dir.exists("extern/wall.dat"));
	EXPECT_EQ(progress_files(dir), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    going_on, killed_run,
    ::testing::Values(
        // The two records before the ADD go out in one write, the two behind
        // it in another.
        kill_point{"before_the_first_burst", SYS_write, "/int-wall.dat", 1,
                   summary_of_incoming + "4 stored, 0 refused, 1 control entries, 0 kept\n"},
        // Written, but not yet noted in the progress file.
        kill_point{"after_the_first_burst_is_written", SYS_write, "/int-wall.dat", 1,
                   summary_of_incoming + "2 stored, 0 refused, 1 control entries, 0 kept\n", true},
        kill_point{"before_the_add_writes_the_name", SYS_write, "/wall.lst", 1,
                   summary_of_incoming + "2 stored, 0 refused, 1 control entries, 0 kept\n"},
        // The first close of the node list is that of the first lookup's
        // read, before the store is made.
        kill_point{"at_the_first_lookup_of_the_node_list", SYS_close, "/wall.lst", 1,
                   summary_of_incoming + "4 stored, 0 refused, 1 control entries, 0 kept\n"},
        kill_point{"after_the_add_wrote_the_name", SYS_write, "/wall.lst", 1,
                   summary_of_incoming + "2 stored, 0 refused, 0 control entries, 0 kept\n", true},
        kill_point{"before_the_burst_behind_the_add", SYS_write, "/int-wall.dat", 2,
                   summary_of_incoming + "2 stored, 0 refused, 0 control entries, 0 kept\n"},
        kill_point{"after_the_last_burst_is_written", SYS_write, "/int-wall.dat", 2,
                   summary_of_incoming + "0 stored, 0 refused, 0 control entries, 0 kept\n", true},
        // The store is let go before the ADD, and again at the end.
        kill_point{"as_the_store_is_let_go_for_the_add", SYS_close, "/int-wall.dat", 1,
                   summary_of_incoming + "2 stored, 0 refused, 1 control entries, 0 kept\n"},
        kill_point{"as_the_store_is_let_go_at_the_end", SYS_close, "/int-wall.dat", 2,
                   summary_of_incoming + "0 stored, 0 refused, 0 control entries, 0 kept\n"},
        kill_point{"at_the_flush_of_the_store_in_the_end", SYS_fsync, "/int-wall.dat", 1,
                   summary_of_incoming + "0 stored, 0 refused, 0 control entries, 0 kept\n"},
        // The incoming file is taken out of its path, not yet removed: the
        // next run finishes it, under the name it was taken out to.
        kill_point{"after_the_incoming_file_is_removed", SYS_fsync, "/extern", 1,
                   "wall_importer: .\\extern\\wall.dat.wall_importer-done: 0 stored, 0 refused, 0 "
                   "control entries, 0 kept\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(going_on, killed_during_a_listing_replaces_the_list_once)
{
	const std::string listing =
	    wall_entry("123456NODE1", "LIST SITES", {"NODE1", "NODEA", "NODEB"});
	node_dir dir(message(0) + listing + message(1));
	kill_run_at(dir.path(), SYS_write, "/wall.lst.wall_importer-new", 1);
	const run_result r = run_importer(dir.path());
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_EQ(check_numbered_store(dir.read("int-wall.dat")), "");
	EXPECT_EQ(dir.read("int-wall.dat").size(), 2u * 123);
	EXPECT_EQ(dir.read("wall.lst"), "NODE1\r\nNODEA\r\nNODEB\r\n");
	EXPECT_EQ(progress_files(dir), std::vector<std::string>{});
}

TEST(going_on, second_run_says_where_it_goes_on)
{
	node_dir dir(messages(0, 2) + wall_entry("123456NEWNODE", "ADD") + messages(2, 3));
	// Killed before the record behind the ADD is written: the two before it
	// are stored and noted, and the ADD done.
	kill_run_at(dir.path(), SYS_write, "/int-wall.dat", 2);
	const run_result r = run_importer(dir.path());
	// Each message is 13 + 3 + 11 + 5 = 32 bytes, the ADD 15 + 5 + 5.
	EXPECT_EQ(r.out, banner + "Going on in .\\extern\\wall.dat from byte 89, where an earlier run "
	                          "stopped\n." +
	                     removing);
	// The two records of the stopped run are not this run's.
	EXPECT_EQ(r.err, summary_of_incoming + "1 stored, 0 refused, 0 control entries, 0 kept\n");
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
	// Killed at its last flush, once its note of the kept ADD is written.
	kill_run_at(dir.path(), SYS_fsync, "/int-wall.dat", 1);
	// A new file, made while the directory still holds its inode.
	dir.write("wall.lst.fixed", "NODE1\r\n");
	std::filesystem::remove(dir.at("wall.lst"));
	std::filesystem::rename(dir.at("wall.lst.fixed"), dir.at("wall.lst"));
	const run_result r = run_importer(dir.path());
	// 32 bytes a message, 25 the ADD: the run stopped at the end, and the
	// ADD it kept is tried again.
	EXPECT_EQ(r.out, banner + "Going on in .\\extern\\wall.dat from byte 121, where an earlier run "
	                          "stopped\nNon-added node NEWNODE\nAdding node NEWNODE\n" +
	                     removing);
	EXPECT_EQ(r.err, summary_of_incoming + "0 stored, 0 refused, 1 control entries, 0 kept\n");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(dir.read("wall.lst"), "NODE1\r\nNEWNODE\r\n");
	EXPECT_EQ(dir.read("int-wall.dat").size(), 3u * 123);
	EXPECT_EQ(check_numbered_store(dir.read("int-wall.dat")), "");
}

TEST(going_on, check_tells_where_the_next_run_goes_on)
{
	// The ADD lets the store go, and the note of the two messages before it
	// is written first.
	node_dir dir(messages(0, 2) + wall_entry("123456NEWNODE", "ADD") + messages(2, 3));
	kill_run_at(dir.path(), SYS_write, "/int-wall.dat", 2);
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
	const std::string name = progress_name_of(dir.path());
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

struct power_cut_case {
	const char* name;
	long long progress_flush_ms; // 0: after every entry
	unsigned seed;               // which sectors of the write in flight land
	const char* written_back;    // files whose path holds it keep their data
};

// A run in this process, in `dir`, whose k-th disk call a power cut meets
// (k past the run's last call: the cut comes as the run ends).
void run_into_a_power_cut(const temp_dir& dir, const power_cut_case& c, long k)
{
	const pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		if (chdir(dir.path().c_str()) != 0)
			_exit(99);
		run_state run;
		run.settings.files = node_files_in(".\\", ".\\");
		run.settings.progress_flush_ms = c.progress_flush_ms;
		std::ostringstream out;
		power_cut_at(k, c.seed, c.written_back);
		(void)import_wall_file(run, out);
		power_cut_now();
	}
	int status = 0;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	ASSERT_TRUE(WIFEXITED(status));
	ASSERT_EQ(WEXITSTATUS(status), 137);
}

class power_cut : public ::testing::TestWithParam<power_cut_case> {};

// Three messages, an ADD, three messages.
const std::string cut_run_input =
    messages(0, 3) + wall_entry("123456NEWNODE", "ADD") + messages(3, 6);

// What is wrong after a run that `c` cut at disk call k and the run behind
// it; "" when nothing is.
std::string after_a_cut(const power_cut_case& c, long k)
{
	node_dir dir(cut_run_input);
	run_into_a_power_cut(dir, c, k);
	const run_result r = run_importer(dir.path());
	if (r.status != 0)
		return "the run behind it exits " + std::to_string(r.status) + ": " + r.out;
	if (!dir.exists("int-wall.dat"))
		return "the store is gone";
	const std::string store = dir.read("int-wall.dat");
	if (const std::string wrong = check_numbered_store(store); !wrong.empty())
		return "the store holds " + std::to_string(store.size()) + " bytes: " + wrong;
	if (store.size() != 6u * 123)
		return "the store holds " + std::to_string(store.size() / 123) + " of the 6 messages";
	if (const std::string list = dir.read("wall.lst"); list != "NODE1\r\nNEWNODE\r\n")
		return "wall.lst holds \"" + list + "\"";
	if (!progress_files(dir).empty())
		return "a progress file is left";
	return "";
}

TEST_P(power_cut, at_any_disk_call_loses_and_doubles_no_message)
{
	const power_cut_case& c = GetParam();
	// The run unharmed, to learn its disk calls.
	std::vector<disk_call> calls;
	{
		node_dir dir(cut_run_input);
		run_in unharmed(dir);
		unharmed.run.settings.progress_flush_ms = c.progress_flush_ms;
		fail_disk_call(0);
		log_disk_calls(&calls);
		ASSERT_EQ(unharmed.import(), 0) << unharmed.out.str();
		log_disk_calls(nullptr);
		ASSERT_EQ(static_cast<std::size_t>(disk_calls_made()), calls.size());
	}
	const char* const kinds[] = {"open",   "read",            "write",  "cut",
	                             "flush",  "directory flush", "rename", "lock",
	                             "remove", "close"};
	std::string failed;
	for (long k = 1; k <= static_cast<long>(calls.size()) + 1; k++) {
		const std::string wrong = after_a_cut(c, k);
		if (!wrong.empty())
			failed += "cut at disk call " + std::to_string(k) + " (" +
			          (k <= static_cast<long>(calls.size())
			               ? kinds[static_cast<int>(calls[static_cast<std::size_t>(k - 1)])]
			               : "as the run ends") +
			          "): " + wrong + "\n";
	}
	EXPECT_EQ(failed, "") << calls.size() << " disk calls";
}

INSTANTIATE_TEST_SUITE_P(
    going_on, power_cut,
    ::testing::Values(
        power_cut_case{"flushing_after_every_entry", 0, 1, ""},
        power_cut_case{"flushing_after_every_entry_torn_otherwise", 0, 2, ""},
        power_cut_case{"flushing_once_a_second", 1000, 3, ""},
        // Written back early, unflushed: one file's data stays, the other's goes.
        power_cut_case{"with_the_progress_file_written_back", 0, 4, "wall_importer-progress"},
        power_cut_case{"with_the_store_written_back", 0, 5, "int-wall.dat"},
        // The note the ADD's let-go writes survives; the store it counts,
        // made by the run and not yet flushed, does not.
        power_cut_case{"flushing_once_a_second_with_the_progress_file_written_back", 1000, 6,
                       "wall_importer-progress"}),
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
	// The ADD lets the store go, and the note of the first message is
	// written first.
	node_dir dir(messages(0, 1) + wall_entry("123456NEWNODE", "ADD") + messages(1, 3));
	kill_run_at(dir.path(), SYS_write, "/int-wall.dat", 2);
	// The same file, its first message's text changed in place.
	std::string edited = messages(0, 1) + wall_entry("123456NEWNODE", "ADD") + messages(1, 3);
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
	const std::string name = progress_name_of(dir.path());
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
	const std::string name = progress_name_of(dir.path());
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
	node_dir dir(messages(0, 2));
	kill_run_at(dir.path(), SYS_write, "/int-wall.dat", 1);
	const std::string stale = progress_name_of(dir);
	ASSERT_TRUE(dir.exists(stale));
	// Another file takes the path; files that only begin like a progress
	// file are the operator's, and an earlier version's of another file.
	dir.write("extern/wall.dat.new", messages(2, 3));
	std::filesystem::rename(dir.at("extern/wall.dat.new"), dir.at("extern/wall.dat"));
	dir.write("wall.dat.wall_importer-progress.notes", "mine");
	dir.write("wall.dat.wall_importer-progress.1.2", std::string(2048, '\0'));
	const run_result r = run_importer(dir.path());
	EXPECT_EQ(r.out, banner + "." + removing);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(progress_files(dir), (std::vector<std::string>{"wall.dat.wall_importer-progress.1.2",
	                                                         "wall.dat.wall_importer-progress.notes"}));
	EXPECT_EQ(dir.read("wall.dat.wall_importer-progress.notes"), "mine");
}

} // namespace

namespace {

// The bytes of a little-endian 64-bit number.
std::string le64(std::uint64_t v)
{
	std::string bytes(8, '\0');
	for (int i = 0; i < 8; i++)
		bytes[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
	return bytes;
}

std::uint64_t fnv1a(const std::string& bytes)
{
	std::uint64_t sum = 0xcbf29ce484222325u;
	for (const char c : bytes) {
		sum ^= static_cast<unsigned char>(c);
		sum *= 0x100000001b3u;
	}
	return sum;
}

// A progress file as the earlier versions wrote it: 2048 bytes, two slots
// of 1024 ("WALLPRG1", sequence, incoming device and inode, the figures now
// and at the last flush, and an FNV-1a over the slot's 127 words), named by
// device and inode.
std::string old_progress_file(const struct stat& incoming, std::uint64_t done,
                              std::uint64_t checksum, const struct stat& store,
                              const struct stat& list)
{
	std::string figures = le64(done) + le64(checksum) + le64(store.st_dev) + le64(store.st_ino) +
	                      le64(static_cast<std::uint64_t>(store.st_size)) + le64(list.st_dev) +
	                      le64(list.st_ino) + le64(static_cast<std::uint64_t>(list.st_size)) +
	                      le64(0);
	figures.resize(328, '\0');
	std::string file;
	for (std::uint64_t sequence = 1; sequence <= 2; sequence++) {
		std::string slot = "WALLPRG1" + le64(sequence) + le64(incoming.st_dev) +
		                   le64(incoming.st_ino) + figures + figures;
		slot.resize(1016, '\0');
		std::uint64_t sum = 0xcbf29ce484222325u;
		for (std::size_t at = 0; at < 1016; at += 8) {
			std::uint64_t word = 0;
			for (int i = 7; i >= 0; i--)
				word = (word << 8) | static_cast<unsigned char>(slot[at + static_cast<std::size_t>(i)]);
			sum ^= word;
			sum *= 0x100000001b3u;
		}
		file += slot + le64(sum);
	}
	return file;
}

TEST(going_on, progress_file_of_the_earlier_form_is_gone_on_from_once_and_removed)
{
	node_dir dir(messages(0, 3));
	dir.write("int-wall.dat", stored_record("S", "NODE1", message_text(0)) +
	                              stored_record("S", "NODE1", message_text(1)));
	struct stat incoming{}, store{}, list{};
	ASSERT_EQ(stat(dir.at("extern/wall.dat").c_str(), &incoming), 0);
	ASSERT_EQ(stat(dir.at("int-wall.dat").c_str(), &store), 0);
	ASSERT_EQ(stat(dir.at("wall.lst").c_str(), &list), 0);
	const std::string old = "wall.dat.wall_importer-progress." + std::to_string(incoming.st_dev) +
	                        "." + std::to_string(incoming.st_ino);
	// Each message is 32 bytes: two are done.
	dir.write(old, old_progress_file(incoming, 64, fnv1a(messages(0, 2)), store, list));
	const run_result r = run_importer(dir.path());
	EXPECT_EQ(r.out, banner + "Going on in .\\extern\\wall.dat from byte 64, where an earlier run "
	                          "stopped\n." +
	                     removing);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(dir.read("int-wall.dat").size(), 3u * 123);
	EXPECT_EQ(check_numbered_store(dir.read("int-wall.dat")), "");
	EXPECT_EQ(progress_files(dir), std::vector<std::string>{});
}

} // namespace
