// How long a file that another process holds locked is waited for: each
// call that waits gives up after the time it is given, and a run in this
// process after the time its settings give. The programs' own five seconds
// are seen by one test of each program that waits (importer_e2e_test,
// wall_trim_e2e_test).
#include "platform/replace_file.h"
#include "run/cause_lines.h"
#include "test_support.h"
#include "walldata/node_list.h"
#include "walldata/store_trim.h"
#include "walldata/wall_store.h"

#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using table_cases::PrintTo;

const std::chrono::milliseconds test_wait{test_lock_wait_ms};

// How a call that waited for a lock ended, in words: its result and the
// cause it gave.
template <typename Result>
std::string ended(const char* how, Result result, Result as, const std::string& cause)
{
	return result == as ? std::string(how) + ": " + cause : "ended otherwise";
}

struct wait_case {
	const char* name;
	const char* held; // the file another process holds locked
	int how;          // LOCK_SH (a reader) or LOCK_EX (a writer)
	// Makes the call that waits for the lock on the file `path` in `dir`,
	// waiting up to `wait_ms`, and says how it ended.
	std::string (*call)(const temp_dir& dir, const file_path& path, int wait_ms);
	const char* ending;
};

class call_waiting : public ::testing::TestWithParam<wait_case> {};

TEST_P(call_waiting, gives_up_after_the_time_it_is_given)
{
	const wait_case& c = GetParam();
	temp_dir dir;
	dir.write(c.held, std::string(123, 'o'));
	const file_path path = file_path_of(dir.at(c.held));
	lock_holding_child other(path.host, c.how, 30s);
	const auto start = std::chrono::steady_clock::now();
	const std::string how = c.call(dir, path, test_lock_wait_ms);
	const auto took = std::chrono::steady_clock::now() - start;
	EXPECT_EQ(how, c.ending);
	EXPECT_GE(took, test_wait) << "it did not wait for the lock";
	EXPECT_LT(took, 2s) << "it waited longer than it was given";
	EXPECT_EQ(dir.read(c.held), std::string(123, 'o'));
}

INSTANTIATE_TEST_SUITE_P(
    lock_wait, call_waiting,
    ::testing::Values(
        wait_case{"storing_a_record", "int-wall.dat", LOCK_SH,
                  [](const temp_dir&, const file_path& store, int wait_ms) {
	                  wall_record record = message_record({});
	                  wall_rng rng(1);
	                  stored_span span;
	                  store_hold hold;
	                  const store_outcome stored =
	                      put_wall_record(store, record, rng, span, hold, wait_ms);
	                  return ended("cannot_open", stored.result, store_result::cannot_open,
	                               stored.cause);
                  },
                  "cannot_open: locked by another program"},
        wait_case{"taking_records_back", "int-wall.dat", LOCK_SH,
                  [](const temp_dir&, const file_path& store, int wait_ms) {
	                  stored_span span;
	                  span.start = 0;
	                  span.records = 1;
	                  return std::to_string(take_back_records(store, span, wait_ms));
                  },
                  "-1"},
        wait_case{"cutting_the_store_back", "int-wall.dat", LOCK_SH,
                  [](const temp_dir&, const file_path& store, int wait_ms) {
	                  return std::string(cut_store_back(store, {}, 123, 0, wait_ms) ? "cut"
	                                                                                : "not cut");
                  },
                  "not cut"},
        wait_case{"trimming_the_store", "int-wall.dat", LOCK_SH,
                  [](const temp_dir&, const file_path& store, int wait_ms) {
	                  const trim_outcome trimmed = trim_store(store, {0, false}, wait_ms);
	                  return ended("cannot_open", trimmed.result, trim_result::cannot_open,
	                               trimmed.cause);
                  },
                  "cannot_open: locked by another program"},
        wait_case{"appending_a_node", "wall.lst", LOCK_EX,
                  [](const temp_dir&, const file_path& list, int wait_ms) {
	                  std::string cause;
	                  return ended("cannot_open", append_node(list, "NEW", wait_ms, cause),
	                               append_result::cannot_open, cause);
                  },
                  "cannot_open: locked by another program"},
        wait_case{"cutting_a_torn_append", "wall.lst", LOCK_EX,
                  [](const temp_dir&, const file_path& list, int wait_ms) {
	                  std::string cause;
	                  return ended("failed", cut_torn_append(list, 0, "NEW", wait_ms, cause),
	                               torn_cut::failed, cause);
                  },
                  "failed: locked by another program"},
        wait_case{"replacing_the_node_list", "wall.lst", LOCK_EX,
                  [](const temp_dir&, const file_path& list, int wait_ms) {
	                  node_list_rewrite rewrite;
	                  return ended("old_unusable", rewrite.begin(list, wait_ms),
	                               node_list_rewrite::begin_result::old_unusable,
	                               rewrite.cause());
                  },
                  "old_unusable: locked by another program"},
        // Kept entries go behind another program's file that stands where
        // nothing stood (place_new) or where the file read stood.
        wait_case{"appending_to_a_file_put_there", "extern/wall.dat", LOCK_EX,
                  [](const temp_dir&, const file_path& target, int wait_ms) {
	                  file_replacement kept;
	                  if (kept.begin(target.host) != 0)
		                  return "cannot begin: " + kept.cause();
	                  kept.write("kept");
	                  return ended("failed", kept.place_new(wait_ms), placement::failed,
	                               kept.cause());
                  },
                  "failed: locked by another program"},
        wait_case{"appending_to_a_file_put_in_place_of_the_one_read", "extern/wall.dat", LOCK_EX,
                  [](const temp_dir& dir, const file_path& target, int wait_ms) {
	                  dir.write("read", "");
	                  const int read = ::open(dir.at("read").c_str(), O_RDONLY | O_CLOEXEC);
	                  file_replacement kept;
	                  if (kept.begin(target.host) != 0)
		                  return "cannot begin: " + kept.cause();
	                  kept.write("kept");
	                  const placement placed = kept.put_in_place_of(read, wait_ms);
	                  ::close(read);
	                  return ended("failed", placed, placement::failed, kept.cause());
                  },
                  "failed: locked by another program"}),
    [](const auto& info) { return std::string(info.param.name); });

struct run_wait_case {
	const char* name;
	std::string incoming;
	const char* held; // the file another process holds locked
	int how;
	const char* hub_file; // wall.hub, or nullptr for none
	std::string out;
	std::string err;
};

class run_waiting : public ::testing::TestWithParam<run_wait_case> {};

// The other process lets go half a wait after the run's wait ran out: a run
// that waited again, for a later entry, would then have the file and change
// it.
TEST_P(run_waiting, gives_up_once_after_the_time_its_settings_give)
{
	const run_wait_case& c = GetParam();
	node_dir dir(c.incoming);
	if (c.hub_file != nullptr)
		dir.write("wall.hub", c.hub_file);
	if (!dir.exists(c.held))
		dir.write(c.held, "");
	const std::string before = dir.snapshot();
	lock_holding_child other(dir.at(c.held), c.how, 30s);
	std::thread letting_go([&] {
		EXPECT_TRUE(wait_for([&] { return waits_for_lock(getpid(), dir.at(c.held)); }, 5s))
		    << "the run did not wait for " << c.held;
		std::this_thread::sleep_for(test_wait * 3 / 2);
		other.let_go();
	});
	std::ostringstream err;
	int status = -1;
	std::chrono::steady_clock::duration took{};
	{
		run_in run(dir);
		run.run.settings.lock_wait_ms = test_lock_wait_ms;
		run.run.causes = cause_lines(run.out, err);
		const auto start = std::chrono::steady_clock::now();
		status = run.import();
		took = std::chrono::steady_clock::now() - start;
		EXPECT_EQ(run.out.str(), c.out);
	}
	letting_go.join();
	EXPECT_EQ(err.str(), c.err);
	EXPECT_EQ(status, 255);
	EXPECT_GE(took, test_wait) << "the run did not wait for the lock";
	EXPECT_LT(took, 2s) << "the run waited longer than its settings give";
	// Every entry is kept: the incoming file and the other files are as they were.
	EXPECT_EQ(dir.snapshot(), before);
}

const std::string keeping_one = "\nKeeping 1 entries in .\\extern\\wall.dat\n";

INSTANTIATE_TEST_SUITE_P(
    lock_wait, run_waiting,
    ::testing::Values(
        // Once a message could not be stored, the later ones are kept
        // without a try, so that a stuck store is waited for once.
        run_wait_case{"store_held_by_a_reader", messages(0, 4), "int-wall.dat", LOCK_SH, nullptr,
                      ".\x1b[1;31mCannot open .\\int-wall.dat file\x1b[0m\n"
                      "\nKeeping 4 entries in .\\extern\\wall.dat\n",
                      "wall_importer: .\\int-wall.dat: locked by another program\n" +
                          summary_of_incoming + "0 stored, 0 refused, 0 control entries, 4 kept\n"},
        run_wait_case{"node_list_held_by_an_add", wall_entry("123456NEWNODE", "ADD"), "wall.lst",
                      LOCK_EX, nullptr,
                      "Non-added node NEWNODE\nAdding node NEWNODE\nCannot open .\\wall.lst\n" +
                          keeping_one,
                      "wall_importer: .\\wall.lst: locked by another program\n" +
                          summary_of_incoming + "0 stored, 0 refused, 0 control entries, 1 kept\n"},
        run_wait_case{"node_list_held_by_a_listing",
                      wall_entry("123456HUBNODE", "LIST SITES", {"NODEA"}), "wall.lst", LOCK_EX,
                      "HUBNODE\r\n",
                      "Non-added node HUBNODE\nGetting Inter-WALL node listing from HUB "
                      "HUBNODE\nCannot open .\\wall.lst\n" +
                          keeping_one,
                      "wall_importer: .\\wall.lst: locked by another program\n" +
                          summary_of_incoming + "0 stored, 0 refused, 0 control entries, 1 kept\n"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
