// Deliveries while a run ends: a delivering program appends to the incoming
// file under its lock, appends without one, or renames a new file over it,
// right before the run's last look at the file; a second run imports a
// delivered file while the first waits to add its kept entries to it; a
// file-size limit keeps those entries out of a delivered file. The run is
// this process, so that its hook sets the moment; the deliverer and the
// follow-up runs are programs of their own. Every message ends stored once.
#include "test_support.h"

#include "platform/fault_hook.h"
#include "run/wall_importer.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <sys/file.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

using table_cases::PrintTo;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string incoming_path = "extern/wall.dat";
const std::string store_cannot_open = ".\x1b[1;31mCannot open .\\int-wall.dat file\x1b[0m\n";

std::string keeping(int count)
{
	return "\nKeeping " + std::to_string(count) + " entries in .\\extern\\wall.dat\n";
}

// The entries of the numbered messages `numbers`, in that order.
std::string entries(const std::vector<int>& numbers)
{
	std::string all;
	for (int i : numbers)
		all += wall_entry("123456NODE1", "S", {message_text(i)});
	return all;
}

// The store's records of the numbered messages `numbers`, in that order.
std::vector<std::string> records(const std::vector<int>& numbers)
{
	std::vector<std::string> all;
	for (int i : numbers)
		all.push_back(stored_record("S", "NODE1", message_text(i)));
	return all;
}

// Starts the deliverer on the incoming file of `dir`, delivering the bytes
// of the file `bytes` there.
started_program start_deliverer(const temp_dir& dir, const std::string& mode,
                                const std::string& bytes)
{
	return start_program(DELIVERER_BIN, {mode, incoming_path, bytes}, dir.path());
}

// Delivers the bytes of the file `bytes` and waits until they are delivered.
void deliver(const temp_dir& dir, const std::string& mode, const std::string& bytes)
{
	const run_result r = finish_program(start_deliverer(dir, mode, bytes));
	EXPECT_EQ(r.status, 0) << mode << " " << bytes << ": " << r.err;
}

// Reads what a program writes up to its first line end, and no further.
std::string first_line(int fd)
{
	std::string line;
	while (line.empty() || line.back() != '\n') {
		char c;
		const ssize_t n = ::read(fd, &c, 1);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		line += c;
	}
	return line;
}

// Runs the importer until neither an incoming file nor a file kept beside it
// is left, each run importing all it finds.
void import_what_is_left(const temp_dir& dir)
{
	for (int run = 0; run < 3 && !dir.names("extern").empty(); run++) {
		const run_result r = run_importer(dir.path());
		EXPECT_EQ(r.status, 0) << r.out << r.err;
	}
	EXPECT_EQ(dir.names("extern"), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------

struct window_case {
	const char* name;
	const char* mode;        // how the deliverer delivers message 2
	bool store_is_directory; // the run keeps messages 0 and 1 instead of storing them
	std::string out;
	int status;
	std::vector<int> incoming_after; // once the run and the deliverer are done
	std::vector<int> stored;         // after the follow-up runs
};

class deliverer_at_the_last_look : public ::testing::TestWithParam<window_case> {};

TEST_P(deliverer_at_the_last_look, every_message_is_stored_once)
{
	const window_case& c = GetParam();
	// A deliverer that keeps the rule finds the run's lock held, and
	// delivers once the run is over.
	const bool blocks = std::string(c.mode) == "append-locked";
	node_dir dir(entries({0, 1}));
	if (c.store_is_directory)
		dir.make_dir("int-wall.dat");
	dir.write("delivery", entries({2}));
	started_program deliverer;
	run_result delivered;
	{
		run_in a(dir);
		a.run.settings.before_last_look = [&] {
			deliverer = start_deliverer(dir, c.mode, "delivery");
			if (blocks) {
				EXPECT_EQ(first_line(deliverer.out_fd), "waiting\n")
				    << "the deliverer did not find the run's lock held";
			} else {
				delivered = finish_program(deliverer);
			}
		};
		EXPECT_EQ(a.import(), c.status);
		EXPECT_EQ(a.out.str(), c.out);
	}
	if (blocks && deliverer.pid > 0)
		delivered = finish_program(deliverer);
	EXPECT_EQ(delivered.status, 0) << delivered.err;
	EXPECT_EQ(dir.names("extern"), std::vector<std::string>{"wall.dat"});
	EXPECT_EQ(dir.read(incoming_path), entries(c.incoming_after));

	if (c.store_is_directory)
		fs::remove(dir.at("int-wall.dat"));
	import_what_is_left(dir);
	EXPECT_EQ(compare_store(dir.read("int-wall.dat"), records(c.stored)), "");
}

INSTANTIATE_TEST_SUITE_P(
    delivery, deliverer_at_the_last_look,
    ::testing::Values(
        // The run lock holds a rule-keeping deliverer off until the run is
        // over; it then finds the file it opened gone, or replaced by the
        // kept entries, and delivers to what the path names.
        window_case{"locked_append_goes_to_a_new_file_once_the_run_removed_its_own",
                    "append-locked", false, ".." + removing, 0, {2}, {0, 1, 2}},
        window_case{"locked_append_goes_behind_the_kept_entries", "append-locked", true,
                    store_cannot_open + keeping(2), 255, {0, 1, 2}, {0, 1, 2}},
        // A deliverer that takes no lock is seen by the last look.
        window_case{"unlocked_append_is_kept", "append", false, ".." + keeping(1), 255, {2},
                    {0, 1, 2}},
        window_case{"unlocked_append_is_kept_behind_the_kept_entries", "append", true,
                    store_cannot_open + keeping(3), 255, {0, 1, 2}, {0, 1, 2}},
        // A file renamed over the one that was read is never overwritten
        // nor removed.
        window_case{"renamed_in_file_takes_the_kept_entries_behind_its_own", "rename-over",
                    true, store_cannot_open + keeping(2), 255, {2, 0, 1}, {2, 0, 1}},
        window_case{"renamed_in_file_is_left_for_the_next_run", "rename-over", false,
                    ".." + removing, 255, {2}, {0, 1, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

struct second_run_case {
	const char* name;
	bool redelivered; // message 3 is renamed over the path while run A waits
	int b_status;
	std::vector<int> incoming_after; // once both runs are done
	std::vector<int> stored;         // after the follow-up runs
};

class second_run_on_a_delivered_file : public ::testing::TestWithParam<second_run_case> {};

// Run A keeps messages 0 and 1 (its store is a directory). Right before its
// last look, message 2 is renamed over the file it read, and run B takes that
// file. B is held, with its run lock, at the store, which a reader holds,
// until A is seen waiting for B's lock: A's kept entries must then go where
// the path leads once B is done, not into the file B had.
TEST_P(second_run_on_a_delivered_file, kept_entries_wait_for_its_lock_and_reach_the_next_run)
{
	const second_run_case& c = GetParam();
	node_dir dir(entries({0, 1}));
	dir.make_dir("int-wall.dat");
	dir.write("delivery", entries({2}));
	dir.write("redelivery", entries({3}));
	started_program b;
	std::thread gate;
	std::atomic<bool> a_waited{false};
	{
		run_in a(dir);
		a.run.settings.before_last_look = [&] {
			// The store is back for B, but a reader holds it.
			fs::remove(dir.at("int-wall.dat"));
			const int reader =
			    ::open(dir.at("int-wall.dat").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
			EXPECT_GE(reader, 0);
			EXPECT_EQ(flock(reader, LOCK_SH), 0);
			deliver(dir, "rename-over", "delivery");
			b = start_program(importer_binary(), {}, dir.path());
			EXPECT_TRUE(wait_for([&] { return waits_for_lock(b.pid, dir.at("int-wall.dat")); }, 3s))
			    << "run B never waited for the store";
			gate = std::thread([&, reader] {
				// The run's lock wait is woken by its timer signal, which
				// must reach the run's thread, not this one.
				sigset_t all;
				sigfillset(&all);
				pthread_sigmask(SIG_BLOCK, &all, nullptr);
				a_waited = wait_for(
				    [&] { return waits_for_lock(getpid(), dir.at(incoming_path)); }, 3s);
				if (c.redelivered)
					deliver(dir, "rename-over", "redelivery");
				::close(reader);
			});
		};
		EXPECT_EQ(a.import(), 255);
		if (gate.joinable())
			gate.join();
		EXPECT_EQ(a.out.str(), store_cannot_open + keeping(2));
	}
	EXPECT_TRUE(a_waited) << "run A did not wait for run B's lock";
	ASSERT_GT(b.pid, 0);
	const run_result rb = finish_program(b);
	EXPECT_EQ(rb.out, banner + "." + removing);
	EXPECT_EQ(rb.status, c.b_status);
	EXPECT_EQ(rb.err, summary_of_incoming + "1 stored, 0 refused, 0 control entries, 0 kept\n");
	EXPECT_EQ(dir.names("extern"), std::vector<std::string>{"wall.dat"});
	EXPECT_EQ(dir.read(incoming_path), entries(c.incoming_after));

	import_what_is_left(dir);
	EXPECT_EQ(compare_store(dir.read("int-wall.dat"), records(c.stored)), "");
}

INSTANTIATE_TEST_SUITE_P(
    delivery, second_run_on_a_delivered_file,
    ::testing::Values(
        // B removes the delivered file: A's kept entries take the empty path.
        second_run_case{"path_gone", false, 0, {0, 1}, {2, 0, 1}},
        // A file renamed in while B had its own: B leaves it, and A's kept
        // entries go behind it.
        second_run_case{"path_given_another_file", true, 255, {3, 0, 1}, {2, 3, 0, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

// Message 2 is appended without a lock, so the last look keeps it, and
// message 3 is renamed over the file that was read. The delivered file is at
// the file-size limit, so the kept entry cannot be appended to it: it stays
// beside, for the next run, and what the run stored from the file that was
// read stays stored, since that file is gone from the path.
TEST(delivery_under_a_file_size_limit, kept_entries_stay_beside_and_the_stored_records_stay)
{
	node_dir dir(entries({0, 1}));
	dir.write("late", entries({2}));
	dir.write("delivery", entries({3}));
	rlimit unlimited{};
	ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &unlimited), 0);
	struct sigaction size_signal{};
	ASSERT_EQ(sigaction(SIGXFSZ, nullptr, &size_signal), 0);
	std::ostringstream err;
	int status = -1;
	std::string out;
	{
		run_in a(dir);
		a.run.causes = cause_lines(a.out, err);
		a.run.settings.before_last_look = [&] {
			deliver(dir, "append", "late");
			deliver(dir, "rename-over", "delivery");
			signal(SIGXFSZ, SIG_IGN);
			rlimit limit = unlimited;
			limit.rlim_cur = static_cast<rlim_t>(file_size(dir.at(incoming_path)));
			EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
		};
		status = a.import();
		setrlimit(RLIMIT_FSIZE, &unlimited);
		sigaction(SIGXFSZ, &size_signal, nullptr);
		out = a.out.str();
	}
	EXPECT_EQ(status, 255);
	const std::vector<std::string> names = dir.names("extern");
	ASSERT_EQ(names.size(), 2u) << testing::PrintToString(names);
	EXPECT_EQ(names[0], "wall.dat");
	const std::string& kept = names[1];
	EXPECT_TRUE(std::regex_match(kept, std::regex("wall\\.dat\\.wall_importer-kept\\.[0-9]{12}\\." +
	                                              std::to_string(getpid()) + "\\.0")))
	    << kept;
	// The line names the file where the kept entry stands.
	EXPECT_EQ(out, "..\nKeeping 1 entries in .\\extern\\" + kept + "\nCannot write .\\extern\\wall.dat\n");
	EXPECT_EQ(err.str(), "wall_importer: .\\extern\\" + kept + ": File too large\n" +
	                         summary_of_incoming + "2 stored, 0 refused, 0 control entries, 1 kept\n");
	EXPECT_EQ(dir.read("extern/" + kept), entries({2}));
	EXPECT_EQ(dir.read(incoming_path), entries({3}));
	EXPECT_EQ(compare_store(dir.read("int-wall.dat"), records({0, 1})), "");

	const run_result next = run_importer(dir.path());
	EXPECT_EQ(next.out, banner + ".\nRemoving old .\\extern\\" + kept + "\n." + removing);
	EXPECT_EQ(next.err, "wall_importer: .\\extern\\" + kept +
	                        ": 1 stored, 0 refused, 0 control entries, 0 kept\n" +
	                        summary_of_incoming + "1 stored, 0 refused, 0 control entries, 0 kept\n");
	EXPECT_EQ(next.status, 0);
	EXPECT_EQ(dir.names("extern"), std::vector<std::string>{});
	EXPECT_EQ(compare_store(dir.read("int-wall.dat"), records({0, 1, 2, 3})), "");
}

// ---------------------------------------------------------------------------
// A directory that cannot be flushed once the run changed a file in it: the
// change stands, the cause line says that it may not survive a power cut,
// and the run exits 255 so that the operator looks.

struct unflushed_case {
	const char* name;
	std::string incoming;
	std::function<void(const temp_dir&)> arrange;
	std::string out;
	std::string err;
	std::string incoming_after; // "" when the incoming file is gone
	std::string list_after;
	const char* flushed; // the file whose directory's flush fails
};

class directory_flush_fails : public ::testing::TestWithParam<unflushed_case> {};

TEST_P(directory_flush_fails, after_a_change_that_stands)
{
	const unflushed_case& c = GetParam();
	node_dir dir(c.incoming);
	// A store that is there already is not created, so its directory is
	// not flushed for it.
	dir.write("int-wall.dat", "");
	c.arrange(dir);
	std::ostringstream err;
	int status = -1;
	std::string out;
	{
		run_in a(dir);
		a.run.causes = cause_lines(a.out, err);
		fail_next(disk_call::directory_flush, c.flushed);
		status = a.import();
		fail_disk_call(0);
		out = a.out.str();
	}
	EXPECT_EQ(out, c.out);
	EXPECT_EQ(err.str(), c.err);
	EXPECT_EQ(status, 255);
	if (c.incoming_after.empty())
		EXPECT_FALSE(dir.exists(incoming_path));
	else
		EXPECT_EQ(dir.read(incoming_path), c.incoming_after);
	EXPECT_EQ(dir.read("wall.lst"), c.list_after);
	EXPECT_EQ(dir.names("extern"), c.incoming_after.empty() ? std::vector<std::string>{}
	                                                        : std::vector<std::string>{"wall.dat"});
}

const std::string not_flushed = "its directory could not be flushed to disk (Input/output error)\n";

INSTANTIATE_TEST_SUITE_P(
    delivery, directory_flush_fails,
    ::testing::Values(
        unflushed_case{"removal", entries({0}), [](const temp_dir&) {},
                       "." + removing,
                       "wall_importer: .\\extern\\wall.dat: " + not_flushed + summary_of_incoming +
                           "1 stored, 0 refused, 0 control entries, 0 kept\n",
                       "", "NODE1\r\n", "extern/wall.dat"},
        unflushed_case{"kept_entries_in_place", entries({0}),
                       [](const temp_dir& d) {
	                       std::filesystem::remove(d.at("int-wall.dat"));
	                       d.make_dir("int-wall.dat");
                       },
                       store_cannot_open + keeping(1),
                       "wall_importer: .\\int-wall.dat: Is a directory\n"
                       "wall_importer: .\\extern\\wall.dat: " + not_flushed + summary_of_incoming +
                           "0 stored, 0 refused, 0 control entries, 1 kept\n",
                       entries({0}), "NODE1\r\n", "extern/wall.dat"},
        unflushed_case{"new_node_list", wall_entry("123456HUBNODE", "LIST SITES", {"HUBNODE", "NODE7"}),
                       [](const temp_dir&) {},
                       "Non-added node HUBNODE\nGetting Inter-WALL node listing from HUB HUBNODE\n" +
                           removing,
                       "wall_importer: .\\wall.lst: " + not_flushed + summary_of_incoming +
                           "0 stored, 0 refused, 1 control entries, 0 kept\n",
                       "", "HUBNODE\r\nNODE7\r\n", "wall.lst"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
