// Each message stored exactly once, whatever happens between runs: two nodes
// sharing one wall directory and store, a kill between a record's write and
// its note with a next run that keeps or stops, a torn append to the node
// list, a progress file whose file was done whole, a delivery renamed in as a
// run takes its file out, and operator files beside the progress files.
// Every fault is made for real: SIGKILL and SIGTERM at a chosen system call
// of the program, and files changed as another program would change them.
#include "test_support.h"

#include "run/wall_importer.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

using table_cases::PrintTo;

namespace fs = std::filesystem;

// The store's records of the numbered messages from..to-1 of `node`.
std::vector<std::string> records(int from, int to, const std::string& node = "NODE1")
{
	std::vector<std::string> all;
	for (int i = from; i < to; i++)
		all.push_back(stored_record("S", node, message_text(i)));
	return all;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// Gives the string that the field of `size` bytes at `at` of `record` holds.
std::string field(const std::string& record, std::size_t at, std::size_t size)
{
	const std::string bytes = record.substr(at, size);
	return bytes.substr(0, bytes.find('\0'));
}

// Gives "" when `store` holds each of the records `expected` (built by
// stored_record, all different) exactly once, in any order, and nothing
// else; else what is wrong.
std::string each_once(const std::string& store, const std::vector<std::string>& expected)
{
	if (store.size() % 123 != 0)
		return "store of " + std::to_string(store.size()) + " bytes holds a partial record";
	// The colour digit, one of seven at random, counts as 1.
	constexpr std::size_t colour_digit = 32 + 10 + 5;
	std::map<std::string, int> held;
	for (std::size_t at = 0; at < store.size(); at += 123) {
		std::string rec = store.substr(at, 123);
		if (rec[colour_digit] < '1' || rec[colour_digit] > '7')
			return "record " + std::to_string(at / 123) + " has no colour of the seven";
		rec[colour_digit] = '1';
		held[rec]++;
	}
	std::string wrong;
	for (const std::string& want : expected) {
		const auto found = held.find(want);
		const int times = found == held.end() ? 0 : found->second;
		if (times != 1)
			wrong += field(want, 42 + 7, 74) + " of " + field(want, 32, 10) + " is stored " +
			         std::to_string(times) + " times\n";
		if (found != held.end())
			held.erase(found);
	}
	if (!held.empty())
		wrong += std::to_string(held.size()) + " records that no node sent\n";
	return wrong;
}

// ---------------------------------------------------------------------------
// Two nodes, A and B, each with its own network directory, and one wall
// directory that both directory files name.

struct shared_wall : temp_dir {
	shared_wall(const std::string& a_incoming, const std::string& b_incoming)
	{
		for (const char* node : {"a", "b"}) {
			write(std::string(node) + "/torvnet.pth", path() + "/net-" + node + "\r\n");
			write(std::string(node) + "/int-wall.pth", path() + "/wall\r\n");
		}
		write("net-a/extern/wall.dat", a_incoming);
		write("net-b/extern/wall.dat", b_incoming);
		write("wall/wall.lst", "NODEA\r\nNODEB\r\n");
		write("wall/wall.bad", "BADNODE\r\n");
	}
	std::string node(const char* name) const { return at(name); }
};

void expect_both_imported_once(const shared_wall& dir, int a_count, int b_count)
{
	EXPECT_EQ(each_once(dir.read("wall/int-wall.dat"),
	                    records(0, a_count, "NODEA") + records(0, b_count, "NODEB")),
	          "");
	EXPECT_EQ(dir.names("net-a/extern"), std::vector<std::string>{});
	EXPECT_EQ(dir.names("net-b/extern"), std::vector<std::string>{});
	EXPECT_EQ(dir.names("wall"), (std::vector<std::string>{"int-wall.dat", "wall.bad", "wall.lst"}));
}

TEST(shared_wall_directory, node_killed_part_way_goes_on_after_the_other_node_ran)
{
	shared_wall dir(messages(0, 3000, "NODEA"), messages(0, 2000, "NODEB"));
	// Killed as its first burst is written, and before it is noted.
	kill_run_at(dir.node("a"), SYS_write, "/int-wall.dat", 1, {}, true);
	const off_t written = file_size(dir.at("wall/int-wall.dat"));
	ASSERT_GT(written, 0);
	ASSERT_LT(written, 3000 * 123);
	ASSERT_EQ(written % 123, 0);
	const int stored = static_cast<int>(written / 123);
	const run_result b = run_importer(dir.node("b"));
	EXPECT_EQ(b.status, 0) << b.out.substr(0, 300);
	const run_result a = run_importer(dir.node("a"));
	EXPECT_EQ(a.status, 0) << a.out.substr(0, 300);
	EXPECT_TRUE(a.out.starts_with(banner + "Going on in " + dir.path() +
	                              "/net-a\\extern\\wall.dat from byte " +
	                              std::to_string(messages(0, stored, "NODEA").size()) +
	                              ", where an earlier run stopped\n"))
	    << a.out.substr(0, 300);
	expect_both_imported_once(dir, 3000, 2000);
}

TEST(shared_wall_directory, nodes_running_at_once_store_each_message_once)
{
	// Enough that each run lets the store go to the other many times.
	shared_wall dir(messages(0, 30000, "NODEA"), messages(0, 30000, "NODEB"));
	started_program a = start_program(importer_binary(), {}, dir.node("a"));
	started_program b = start_program(importer_binary(), {}, dir.node("b"));
	const run_result ra = finish_program(a);
	const run_result rb = finish_program(b);
	EXPECT_EQ(ra.status, 0) << ra.out.substr(0, 300) << ra.err;
	EXPECT_EQ(rb.status, 0) << rb.out.substr(0, 300) << rb.err;
	expect_both_imported_once(dir, 30000, 30000);
}

// ---------------------------------------------------------------------------
// Killed right after the write of a burst of two records (the ADD of a node
// listed already behind them writes it out), before its note: the next run
// counts those records, and the ADD, as done before anything can keep or
// stop an entry.

struct unnoted_case {
	const char* name;
	std::function<void(const node_dir&)> harm;                 // before the second run
	std::function<run_result(const node_dir&)> second_run;     // the run that meets it
	std::string out;                                           // what that run prints
	std::function<void(const node_dir&)> mend;                 // before the third run
};

class record_written_but_not_noted : public ::testing::TestWithParam<unnoted_case> {};

TEST_P(record_written_but_not_noted, is_counted_before_the_next_run_keeps_or_stops)
{
	const unnoted_case& c = GetParam();
	node_dir dir(messages(0, 2) + wall_entry("123456NODE1", "ADD") + messages(2, 5));
	kill_run_at(dir.path(), SYS_write, "/int-wall.dat", 1, {}, true);
	ASSERT_EQ(dir.read("int-wall.dat").size(), 2u * 123);
	c.harm(dir);
	const run_result second = c.second_run(dir);
	EXPECT_EQ(second.out, c.out);
	EXPECT_EQ(second.status, 255);
	// The three messages not stored wait, byte for byte; the second stays
	// stored once.
	EXPECT_EQ(dir.read("extern/wall.dat"), messages(2, 5));
	EXPECT_EQ(compare_store(dir.read("int-wall.dat"), records(0, 2)), "");

	c.mend(dir);
	const run_result third = run_importer(dir.path());
	EXPECT_EQ(third.out, banner + "..." + removing);
	EXPECT_EQ(third.status, 0);
	EXPECT_EQ(compare_store(dir.read("int-wall.dat"), records(0, 5)), "");
	EXPECT_FALSE(dir.exists("extern/wall.dat"));
	EXPECT_EQ(progress_files(dir), std::vector<std::string>{});
}

// Two messages of 32 bytes and the ADD of 23.
const std::string going_on_at_87 =
    "Going on in .\\extern\\wall.dat from byte 87, where an earlier run stopped\n";

INSTANTIATE_TEST_SUITE_P(
    exactly_once, record_written_but_not_noted,
    ::testing::Values(
        unnoted_case{"bad_list_unreadable",
                     [](const node_dir& d) {
	                     fs::remove(d.at("wall.bad"));
	                     d.make_dir("wall.bad");
                     },
                     [](const node_dir& d) { return run_importer(d.path()); },
                     banner + going_on_at_87 + "Cannot open .\\wall.bad\nCannot open .\\wall.bad\n"
                                               "Cannot open .\\wall.bad\n\nKeeping 3 entries in "
                                               ".\\extern\\wall.dat\n",
                     [](const node_dir& d) {
	                     fs::remove(d.at("wall.bad"));
	                     d.write("wall.bad", "BADNODE\r\n");
                     }},
        // SIGTERM as the run locks the incoming file, before it reads an
        // entry.
        unnoted_case{"stopped_at_its_start", [](const node_dir&) {},
                     [](const node_dir& d) {
	                     held_program run = start_held_at(SYS_flock, "/extern/wall.dat",
	                                                      importer_binary(), {}, d.path());
	                     EXPECT_TRUE(run.held) << run.ended.out;
	                     EXPECT_EQ(kill(run.program.pid, SIGTERM), 0);
	                     release_held(run);
	                     return finish_program(run.program);
                     },
                     banner + going_on_at_87 + "\nStopped by signal 15\nKeeping 3 entries in "
                                               ".\\extern\\wall.dat\n",
                     [](const node_dir&) {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Killed before the ADD's write to the node list; a power cut then leaves a
// torn tail of that append, or another program wrote behind it.

struct torn_case {
	const char* name;
	std::string list_before; // when the killed run starts
	std::string written;     // appended to the list after the kill
	std::string list_after;  // after the next run
};

class add_append : public ::testing::TestWithParam<torn_case> {};

TEST_P(add_append, torn_tail_is_cut_and_what_others_wrote_stays)
{
	const torn_case& c = GetParam();
	node_dir dir(message(0) + wall_entry("123456NEWNODE", "ADD") + message(1), c.list_before);
	kill_run_at(dir.path(), SYS_write, "/wall.lst", 1);
	ASSERT_EQ(dir.read("wall.lst"), c.list_before);
	dir.write("wall.lst", c.list_before + c.written);
	const run_result r = run_importer(dir.path());
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_EQ(dir.read("wall.lst"), c.list_after);
	EXPECT_EQ(compare_store(dir.read("int-wall.dat"), records(0, 2)), "");
	EXPECT_EQ(progress_files(dir), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    exactly_once, add_append,
    ::testing::Values(
        torn_case{"torn_in_the_name", "NODE1\r\n", "NEWN", "NODE1\r\nNEWNODE\r\n"},
        torn_case{"torn_before_the_line_feed", "NODE1\r\n", "NEWNODE\r", "NODE1\r\nNEWNODE\r\n"},
        torn_case{"torn_behind_a_line_of_another_program", "NODE1\r\n", "OTHER\r\nNEWN",
                  "NODE1\r\nOTHER\r\nNEWNODE\r\n"},
        torn_case{"whole_line_of_another_program", "NODE1\r\n", "OTHER\r\n",
                  "NODE1\r\nOTHER\r\nNEWNODE\r\n"},
        torn_case{"partial_line_of_another_program", "NODE1\r\n", "OTH",
                  "NODE1\r\nOTH\r\nNEWNODE\r\n"},
        torn_case{"partial_line_longer_than_the_name", "NODE1\r\n", "NEWNODEX",
                  "NODE1\r\nNEWNODEX\r\nNEWNODE\r\n"},
        // Before the noted length: the list as the run found it.
        torn_case{"partial_line_the_run_found", "NODE1\r\nNEWN", "", "NODE1\r\nNEWN\r\nNEWNODE\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The end of a run: the incoming file is taken out to its own name, the
// progress file marked whole done, the taken-out file removed.

const std::string taken_out = "extern/wall.dat.wall_importer-done";

TEST(whole_done, progress_file_never_makes_a_new_file_go_on)
{
	node_dir dir(messages(0, 3));
	ASSERT_NO_FATAL_FAILURE(kill_run_once_whole_done(dir.path()));
	ASSERT_EQ(dir.names("extern"), std::vector<std::string>{"wall.dat.wall_importer-done"});
	// That very file, at the incoming path again with more entries: a new
	// delivery with the same inode and the same first bytes.
	fs::rename(dir.at(taken_out), dir.at("extern/wall.dat"));
	const std::string stale = progress_name_of(dir);
	ASSERT_EQ(progress_files(dir), std::vector<std::string>{stale});
	{
		std::ofstream more(dir.at("extern/wall.dat"), std::ios::binary | std::ios::app);
		more << messages(3, 5);
	}
	const run_result r = run_importer(dir.path());
	EXPECT_EQ(r.out, banner + "....." + removing);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(compare_store(dir.read("int-wall.dat"), records(0, 3) + records(0, 5)), "");
	EXPECT_EQ(dir.names("extern"), std::vector<std::string>{});
	EXPECT_EQ(progress_files(dir), std::vector<std::string>{});
}

TEST(whole_done, run_killed_before_the_mark_is_gone_on_from_in_the_taken_out_file)
{
	node_dir dir(messages(0, 3));
	// The taken-out name stands; its flush and the mark have not come.
	kill_run_at(dir.path(), SYS_fsync, "/extern", 1);
	ASSERT_EQ(dir.names("extern"), std::vector<std::string>{"wall.dat.wall_importer-done"});
	// A new delivery at the incoming path meanwhile.
	dir.write("extern/wall.dat", messages(3, 5));
	const run_result r = run_importer(dir.path());
	EXPECT_EQ(r.out, banner +
	                     "Going on in .\\extern\\wall.dat.wall_importer-done from byte 96, where an "
	                     "earlier run stopped\n\nRemoving old .\\extern\\wall.dat.wall_importer-done\n"
	                     ".." +
	                     removing);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(compare_store(dir.read("int-wall.dat"), records(0, 5)), "");
	EXPECT_EQ(dir.names("extern"), std::vector<std::string>{});
	EXPECT_EQ(progress_files(dir), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// A delivery renamed over the incoming path after the run's last look and
// before it takes the file out is never removed unread.

struct late_delivery_case {
	const char* name;
	// Runs the importer in `dir`, delivering the file "delivery" (and
	// "second", when the case has it) by renaming it over the incoming path
	// at its moment; gives how the run ended.
	std::function<run_result(const temp_dir&)> run;
	std::vector<std::string> delivered; // the files that stand in extern/ then
	std::vector<std::string> kept;      // the kept files' bytes beside it, if any
	std::vector<std::string> stored;    // once the next run imported what is left
};

class delivery_as_the_run_ends : public ::testing::TestWithParam<late_delivery_case> {};

void deliver(const temp_dir& dir, const std::string& bytes_file)
{
	const run_result r = finish_program(
	    start_program(DELIVERER_BIN, {"rename-over", "extern/wall.dat", bytes_file}, dir.path()));
	EXPECT_EQ(r.status, 0) << r.err;
}

TEST_P(delivery_as_the_run_ends, is_left_for_the_next_run_byte_for_byte)
{
	const late_delivery_case& c = GetParam();
	node_dir dir(messages(0, 2));
	dir.write("delivery", message(2));
	dir.write("second", message(3));
	const run_result r = c.run(dir);
	EXPECT_EQ(r.out, banner + ".." + removing);
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(compare_store(dir.read("int-wall.dat"), records(0, 2)), "");
	std::vector<std::string> names = dir.names("extern");
	ASSERT_EQ(names.size(), 1 + c.kept.size()) << testing::PrintToString(names);
	EXPECT_EQ(names[0], "wall.dat");
	EXPECT_EQ(dir.read("extern/wall.dat"), c.delivered[0]);
	for (std::size_t i = 0; i < c.kept.size(); i++) {
		EXPECT_TRUE(std::regex_match(names[1 + i],
		                             std::regex("wall\\.dat\\.wall_importer-kept\\.[0-9]+\\.[0-9]+\\.[0-9]+")))
		    << names[1 + i];
		EXPECT_EQ(dir.read("extern/" + names[1 + i]), c.kept[i]);
	}

	const run_result next = run_importer(dir.path());
	EXPECT_EQ(next.status, 0) << next.out;
	EXPECT_EQ(compare_store(dir.read("int-wall.dat"), c.stored), "");
	EXPECT_EQ(dir.names("extern"), std::vector<std::string>{});
	EXPECT_EQ(progress_files(dir), std::vector<std::string>{});
}

// A run of this process, held by its hook right before its last look.
run_result run_in_process(const temp_dir& dir)
{
	run_result r;
	{
		run_in a(dir);
		a.run.settings.before_last_look = [&] { deliver(dir, "delivery"); };
		r.status = a.import();
		r.out = banner + a.out.str();
	}
	return r;
}

// The importer held at the entry of its first rename, which takes the
// incoming file out (a rename names its paths, not a descriptor, so any
// path part matches it), while "delivery" is renamed in; with `again`, it is
// held once more as that rename returns, having taken the delivered file
// out, and "second" then takes the path that the rename left empty.
run_result run_held_at_the_rename(const temp_dir& dir, bool again)
{
	held_program run = start_held_at(SYS_renameat2, "", importer_binary(), {}, dir.path());
	EXPECT_TRUE(run.held) << run.ended.out;
	deliver(dir, "delivery");
	if (again) {
		hold_past_the_call(run);
		deliver(dir, "second");
	}
	release_held(run);
	return finish_program(run.program);
}

INSTANTIATE_TEST_SUITE_P(
    exactly_once, delivery_as_the_run_ends,
    ::testing::Values(
        late_delivery_case{"before_the_last_look_of_a_run_in_this_process", run_in_process,
                           {message(2)}, {}, records(0, 3)},
        late_delivery_case{"as_the_run_takes_the_file_out",
                           [](const temp_dir& d) { return run_held_at_the_rename(d, false); },
                           {message(2)}, {}, records(0, 3)},
        // The file taken out is the first delivery; the path holds the
        // second, so the first stays beside it.
        late_delivery_case{"twice_as_the_run_takes_the_file_out",
                           [](const temp_dir& d) { return run_held_at_the_rename(d, true); },
                           {message(3)}, {message(2)}, records(0, 4)}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

TEST(stale_progress_clean_up, never_removes_files_that_only_begin_like_a_progress_file)
{
	node_dir dir(messages(0, 2));
	kill_run_at(dir.path(), SYS_write, "/int-wall.dat", 1);
	const std::string stale = progress_name_of(dir);
	ASSERT_TRUE(dir.exists(stale));
	const std::string bytes = dir.read(stale);
	struct stat st{};
	ASSERT_EQ(stat(dir.path().c_str(), &st), 0);
	// Copies of the stale file under the operator's names, and a file of
	// the form earlier versions named by device and inode, of no file.
	const std::vector<std::string> operators = {
	    "wall.dat.wall_importer-progress." + std::to_string(st.st_dev) + ".4000000001",
	    "wall.dat.wall_importer-progress.notes", stale + ".bak", stale + "~"};
	for (const std::string& name : operators)
		dir.write(name, bytes);
	// Another file takes the incoming path: the stale file's file is gone.
	dir.write("extern/wall.dat.new", message(2));
	fs::rename(dir.at("extern/wall.dat.new"), dir.at("extern/wall.dat"));
	const run_result r = run_importer(dir.path());
	EXPECT_EQ(r.out, banner + "." + removing);
	EXPECT_EQ(r.status, 0);
	std::vector<std::string> left = operators;
	std::sort(left.begin(), left.end());
	EXPECT_EQ(progress_files(dir), left);
	for (const std::string& name : operators)
		EXPECT_EQ(dir.read(name), bytes) << name;
}

} // namespace
