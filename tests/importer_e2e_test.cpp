// The built program run in a fresh node directory, its output and files
// compared byte for byte.
#include "test_support.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <sys/file.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

using table_cases::PrintTo;

// Each entry takes a different path through the importer: a listed node, an unlisted one, a
// refused one, a control entry, and one with an overlong subject. The incoming file must be gone
// afterwards and both lists unchanged.
TEST(importer, stores_messages_and_reports_unlisted_nodes)
{
	// Longer than a single stored text line, so the last entry tries the text limit together with
	// the subject limit.
	const std::string long_text(100, 'q');
	// The node name starts behind the first six characters of the header and runs for at most
	// nine, so "123456NODENAME1 and more" yields NODENAME1. Of the two text lines only the last,
	// "line b", reaches the store.
	node_dir dir(wall_entry("123456NODENAME1 and more", "Subject one", {"line a", "line b"}) +
	                 wall_entry("123456NODE3", "Subject", {"x"}) +
	                 wall_entry("123456BADNODE", "Spam", {"buy"}) +
	                 wall_entry("123456NODE1", "ADD") +
	                 wall_entry("123456NODE1", std::string(40, 's'), {long_text}),
	             "NODENAME1\r\nNODE1\r\n");
	run_result r = run_importer(dir.path());
	// A dot stands for a message taken for the store. NODE3 is in neither list, so it gets its
	// line and a dot; BADNODE gets its line but no dot, because it is refused; the ADD from the
	// listed NODE1 prints nothing.
	EXPECT_EQ(r.out, banner + "." + "Non-added node NODE3\n." + "Non-added node BADNODE\n" +
	                     "." + removing);
	EXPECT_EQ(r.status, 0);
	// Three of the five entries leave a record, in the order they came in. The subject of 40
	// characters is cut to 31.
	EXPECT_EQ(compare_store(dir.read("int-wall.dat"),
	                        {stored_record("Subject one", "NODENAME1", "line b"),
	                         stored_record("Subject", "NODE3", "x"),
	                         stored_record(std::string(31, 's'), "NODE1", long_text)}),
	          "");
	EXPECT_FALSE(dir.exists("extern/wall.dat"));
	EXPECT_EQ(dir.read("wall.lst"), "NODENAME1\r\nNODE1\r\n");
	EXPECT_EQ(dir.read("wall.bad"), "BADNODE\r\n");
}

// One incoming file with the output and store expected from it. The lists are the same for each
// case: NODE1 is listed and no node is refused.
struct entry_case {
	// Becomes the suffix of the test's name, so it must be unique among the cases and hold only
	// letters, digits and underscores, as GoogleTest demands.
	const char* name;
	std::string incoming;
	std::string messages; // between the banner and the closing lines
	// Empty means that the store file must not even be created.
	std::vector<std::string> records;
};

std::vector<entry_case> entry_cases()
{
	// A plain valid entry and its record. Cases put it behind an odd entry to show that reading
	// picks up again at the right place, or in front of one to show that what was complete is
	// still stored.
	const std::string e1 = wall_entry("123456NODE1", "S", {"t"});
	const std::string r1 = stored_record("S", "NODE1", "t");
	// Some inputs need care when edited. "12345" is shorter than the six characters before the
	// name, so the name is empty. The header with a NUL gives its length, 12 (8 + 1 + 3), because
	// a string built from the bare literal would stop at the NUL. A Ctrl-Z byte ends the input, so
	// of the two equal entries around it only the first is stored.
	return {
	    {"empty_file", "", "", {}},
	    {"ends_with_line_end_of_end_mark", e1, ".", {r1}},
	    {"end_mark_without_line_end", "123456NODE1\r\nS\r\nt\r\n" + end_mark, ".", {r1}},
	    {"lf_line_ends", "123456NODE1\nS\nt\n" + end_mark + "\n", ".", {r1}},
	    {"cut_off_before_end_mark", e1 + "123456NODE1\r\nS\r\nt\r\n", ".", {r1}},
	    {"end_mark_as_second_line_ends_entry", "123456NODE9\r\n" + end_mark + "\r\n" + e1,
	     "Non-added node NODE9\n.", {r1}},
	    {"stray_end_mark_skipped", end_mark + "\r\n" + e1, ".", {r1}},
	    {"no_text_lines_stores_prefix_alone", wall_entry("123456NODE1", "S"), ".",
	     {stored_record("S", "NODE1", "")}},
	    {"last_of_three_text_lines", wall_entry("123456NODE1", "S", {"a", "b", "c"}), ".",
	     {stored_record("S", "NODE1", "c")}},
	    {"short_header_empty_node", wall_entry("12345", "S", {"t"}), "Non-added node \n.",
	     {stored_record("S", "", "t")}},
	    {"long_header_rest_ignored", wall_entry("123456NODENAME12345" + std::string(300, 'h'), "S",
	                                            {"t"}),
	     "Non-added node NODENAME1\n.", {stored_record("S", "NODENAME1", "t")}},
	    {"long_end_mark_line_rest_ignored",
	     "123456NODE1\r\nS\r\nt\r\n" + end_mark + std::string(300, 'e') + "\r\n" + e1, "..",
	     {r1, r1}},
	    {"text_79", wall_entry("123456NODE1", "S", {std::string(79, 'x')}), ".",
	     {stored_record("S", "NODE1", std::string(79, 'x'))}},
	    {"text_300_long_second_line",
	     wall_entry("123456NODE1", std::string(300, 's'), {std::string(300, 'x')}), ".",
	     {stored_record(std::string(31, 's'), "NODE1", std::string(80, 'x'))}},
	    {"ctrl_z_ends_the_file", e1 + "\x1a" + e1, ".", {r1}},
	    {"control_entries_not_stored",
	     wall_entry("123456NODE1", "ADD") + wall_entry("123456NODE9", "DELETE", {"x"}) + e1,
	     "Non-added node NODE9\n.", {r1}},
	    {"nul_in_header_ends_node_name", wall_entry(std::string("123456NO\0DE1", 12), "S", {"t"}),
	     "Non-added node NO\n.", {stored_record("S", "NO", "t")}},
	};
}

class importer_entries : public ::testing::TestWithParam<entry_case> {};

TEST_P(importer_entries, output_and_store_byte_for_byte)
{
	const entry_case& c = GetParam();
	// The empty third argument leaves the refusal list empty. Unlisted nodes such as NODE9 are
	// therefore reported but their messages are still stored.
	node_dir dir(c.incoming, "NODE1\r\n", "");
	run_result r = run_importer(dir.path());
	EXPECT_EQ(r.out, banner + c.messages + removing);
	EXPECT_EQ(r.status, 0);
	// compare_store would be given no records here, so the absence of the file is checked instead:
	// a run with nothing to store must not leave an empty store behind.
	if (c.records.empty())
		EXPECT_FALSE(dir.exists("int-wall.dat"));
	else
		EXPECT_EQ(compare_store(dir.read("int-wall.dat"), c.records), "");
	EXPECT_FALSE(dir.exists("extern/wall.dat"));
}

INSTANTIATE_TEST_SUITE_P(cases, importer_entries, ::testing::ValuesIn(entry_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(importer, colours_are_drawn_at_random_and_all_seven_come_up)
{
	// Whatever the run's seed, its generator brings up all seven within a
	// hundred draws.
	const int count = 200;
	std::string incoming;
	// The text differs from message to message, so that a lost, doubled or misplaced record shows
	// up in the numbered check below.
	for (int i = 0; i < count; i++)
		incoming += wall_entry("123456NODE1", "S", {message_text(i)});
	node_dir dir(incoming);
	run_result r = run_importer(dir.path());
	EXPECT_EQ(r.status, 0);
	const std::string store = dir.read("int-wall.dat");
	// Stops the test on a wrong size, since the loop below cuts the store at fixed offsets. With
	// 200 records of 123 bytes the store holds 24600 bytes.
	ASSERT_EQ(store.size(), 123u * count);
	ASSERT_EQ(check_numbered_store(store), "");
	std::set<std::string> colours;
	// The colour sequence is seven bytes long, from ESC to the m, and begins at byte 42 of a
	// record: bytes 42 to 48 for the first, 165 to 171 for the second.
	for (std::size_t at = 0; at < store.size(); at += 123)
		colours.insert(store.substr(at + 42, 7));
	EXPECT_EQ(colours, (std::set<std::string>{"\x1b[1;31m", "\x1b[1;32m", "\x1b[1;33m",
	                                           "\x1b[1;34m", "\x1b[1;35m", "\x1b[1;36m",
	                                           "\x1b[1;37m"}));
}

// torvnet.pth moves the incoming file and int-wall.pth moves the lists and the store, each
// independently of the other. A directory is accepted with or without a slash at its end, relative
// or absolute, and the CR LF behind it is not part of the name.
TEST(importer, directory_files_name_the_directories)
{
	temp_dir dir;
	dir.write("torvnet.pth", "net\r\n");
	dir.write("int-wall.pth", dir.path() + "/wall/\r\n");
	dir.write("net/extern/wall.dat", wall_entry("123456NODE1", "S", {"t"}));
	dir.write("wall/wall.lst", "NODE1\r\n");
	// Present but empty, because a missing refusal list would add a "Cannot open" line to the
	// output compared below.
	dir.write("wall/wall.bad", "");
	run_result r = run_importer(dir.path());
	// Printed paths use backslashes, while the files on disk are reached with the system's own
	// slashes.
	EXPECT_EQ(r.out, banner + ".\nRemoving old net\\extern\\wall.dat\n");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(compare_store(dir.read("wall/int-wall.dat"), {stored_record("S", "NODE1", "t")}), "");
	EXPECT_FALSE(dir.exists("net/extern/wall.dat"));
}

// Nothing to import is a normal end, not a failure: the status is 0 and no closing line about
// removing follows. The argument given to the run does not alter this.
TEST(importer, missing_incoming_file_ends_the_run_at_once)
{
	temp_dir dir;
	dir.make_dir("extern");
	run_result r = run_importer(dir.path(), {"hub"});
	EXPECT_EQ(r.out, banner + "Could not find .\\extern\\wall.dat\n");
	EXPECT_EQ(r.status, 0);
	EXPECT_FALSE(dir.exists("int-wall.dat"));
}

// A list that cannot be opened counts as one without the node. Without wall.lst the node is
// reported as not added, without wall.bad it is not refused, and so the message is stored all the
// same.
TEST(importer_faults, missing_lists_are_reported_at_each_lookup)
{
	temp_dir dir;
	dir.write("extern/wall.dat", wall_entry("123456NODE1", "S", {"t"}));
	run_result r = run_importer(dir.path());
	EXPECT_EQ(r.out, banner + "Cannot open .\\wall.lst\nNon-added node NODE1\n" +
	                     "Cannot open .\\wall.bad\n." + removing);
	EXPECT_EQ(compare_store(dir.read("int-wall.dat"), {stored_record("S", "NODE1", "t")}), "");
}

TEST(importer_faults, directory_in_place_of_list_or_store)
{
	const std::string incoming =
	    wall_entry("123456NODE1", "S", {"t"}) + wall_entry("123456NODE1", "S", {"u"});
	node_dir dir(incoming);
	// The inner directory makes int-wall.dat a directory that is not empty, so it can be neither
	// opened for writing nor removed by a plain rmdir or replaced by a rename.
	dir.make_dir("int-wall.dat/x");
	// node_dir has already written the list as a file, which must go before a directory can take
	// its name.
	std::filesystem::remove(dir.at("wall.lst"));
	dir.make_dir("wall.lst");
	run_result r = run_importer(dir.path());
	const std::string unlisted = "Cannot open .\\wall.lst\nNon-added node NODE1\n";
	// The first message meets the store and is kept; the second is kept
	// behind it without another try.
	EXPECT_EQ(r.out, banner + unlisted + ".\x1b[1;31mCannot open .\\int-wall.dat file\x1b[0m\n" +
	                     unlisted + "\nKeeping 2 entries in .\\extern\\wall.dat\n");
	// Keeping entries counts as a failed run, even though the kept file is intact and can be
	// imported later.
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(dir.read("extern/wall.dat"), incoming);
	// No temporary file may stay beside the incoming file when entries are kept.
	EXPECT_EQ(dir.names("extern"), std::vector<std::string>{"wall.dat"});
}

// Once the store has failed, a control entry behind it is kept too, although it needs no store.
// Its lookups still run and print, which is why NEWNODE appears in the output and is also counted
// among the three kept.
TEST(importer_faults, missing_wall_directory_keeps_every_message)
{
	const std::string incoming = wall_entry("123456NODE1", "S", {"t"}) +
	                             wall_entry("123456NODE1", "S", {"u"}) +
	                             wall_entry("123456NEWNODE", "ADD");
	node_dir dir(incoming);
	dir.write("int-wall.pth", "gone\r\n");
	run_result r = run_importer(dir.path());
	const std::string lookups = "Cannot open gone\\wall.lst\nNon-added node NODE1\n"
	                            "Cannot open gone\\wall.bad\n";
	// The ADD meets the missing list three times: in the lookup that reports the node, in the
	// check before adding, and in the attempt to add it. The directory itself must not be created
	// on the way.
	EXPECT_EQ(r.out, banner + lookups + ".\x1b[1;31mCannot open gone\\int-wall.dat file\x1b[0m\n" +
	                     lookups + "Cannot open gone\\wall.lst\nNon-added node NEWNODE\n" +
	                     "Cannot open gone\\wall.lst\nCannot open gone\\wall.bad\n" +
	                     "Adding node NEWNODE\nCannot open gone\\wall.lst\n" +
	                     "\nKeeping 3 entries in .\\extern\\wall.dat\n");
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(dir.read("extern/wall.dat"), incoming);
	EXPECT_FALSE(dir.exists("gone"));
}

// Handled exactly like a missing file, with status 0, and the directory must not be removed.
TEST(importer_faults, directory_in_place_of_incoming_file_is_not_found)
{
	temp_dir dir;
	dir.make_dir("extern/wall.dat");
	run_result r = run_importer(dir.path());
	EXPECT_EQ(r.out, banner + "Could not find .\\extern\\wall.dat\n");
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(dir.exists("extern/wall.dat"));
}

// Holds a shared lock on the store, as a program reading the wall would.
struct store_reader {
	// O_CREAT supplies an empty store to lock when there is none yet. O_CLOEXEC matters because a
	// flock belongs to the open file, not the process: a started program that inherited the
	// descriptor would keep the lock alive after release().
	explicit store_reader(const std::string& path)
	{
		fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
		EXPECT_GE(fd, 0);
		EXPECT_EQ(flock(fd, LOCK_SH), 0);
	}
	// Frees the lock also when a failed ASSERT leaves the test early.
	~store_reader() { release(); }
	// Closing the descriptor drops the lock. The -1 makes a second call do nothing, which is
	// needed because the destructor calls it again after a test has done so.
	void release()
	{
		if (fd >= 0)
			::close(fd);
		fd = -1;
	}
	int fd = -1;
};

TEST(importer_faults, store_locked_briefly_is_waited_for)
{
	node_dir dir(wall_entry("123456NODE1", "S", {"t"}));
	store_reader reader(dir.at("int-wall.dat"));
	started_program p = start_program(importer_binary(), {}, dir.path());
	// Releasing before the run is seen waiting would prove nothing, as it might then never meet
	// the lock. The four seconds stay below the roughly five the program waits before it gives up.
	EXPECT_TRUE(wait_for([&] { return waits_for_lock(p.pid, dir.at("int-wall.dat")); },
	                     std::chrono::milliseconds(4000)))
	    << "the run never waited for the store";
	// Still empty: nothing is written before the lock is granted.
	EXPECT_EQ(dir.read("int-wall.dat"), "");
	reader.release();
	run_result r = finish_program(p);
	EXPECT_EQ(r.out, banner + "." + removing);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(compare_store(dir.read("int-wall.dat"), {stored_record("S", "NODE1", "t")}), "");
}

// The program's own wait, which in-process runs shorten (lock_wait_test).
TEST(importer_faults, store_locked_too_long_keeps_the_message)
{
	const std::string incoming = wall_entry("123456NODE1", "S", {"t"});
	node_dir dir(incoming);
	store_reader reader(dir.at("int-wall.dat"));
	// Atomic because the releasing thread reads it while this one sets it.
	std::atomic<bool> run_ended{false};
	auto start = std::chrono::steady_clock::now();
	started_program p = start_program(importer_binary(), {}, dir.path());
	// The reader lets go after 7 s, or as soon as the run has ended.
	std::thread release([&] {
		// The seven seconds are a backstop. A program that waited without end would get the lock
		// then and fail the upper time bound below, instead of hanging the test.
		while (!run_ended && std::chrono::steady_clock::now() - start < std::chrono::seconds(7))
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		reader.release();
	});
	run_result r = finish_program(p);
	// Taken before the join, so that the releasing thread's last sleep is not counted.
	auto waited = std::chrono::steady_clock::now() - start;
	// Must come before the join, or the thread would go on until its seven seconds are over.
	run_ended = true;
	release.join();
	EXPECT_EQ(r.out, banner + ".\x1b[1;31mCannot open .\\int-wall.dat file\x1b[0m\n" +
	                     "\nKeeping 1 entries in .\\extern\\wall.dat\n");
	EXPECT_EQ(r.status, 255);
	// The program gives up after about five seconds. The upper bound lies under the reader's
	// seven, so a run that ended only because the lock was released does not pass.
	EXPECT_GE(waited, std::chrono::milliseconds(4900));
	EXPECT_LT(waited, std::chrono::milliseconds(6900));
	EXPECT_EQ(dir.read("int-wall.dat"), "");
	EXPECT_EQ(dir.read("extern/wall.dat"), incoming);
}

TEST(importer_faults, failed_removal_gives_255)
{
	node_dir dir(wall_entry("123456NODE1", "S", {"t"}));
	store_reader reader(dir.at("int-wall.dat"));
	started_program p = start_program(importer_binary(), {}, dir.path());
	// While the run waits for the store, the incoming file goes away under it.
	ASSERT_TRUE(wait_for([&] { return waits_for_lock(p.pid, dir.at("int-wall.dat")); },
	                     std::chrono::milliseconds(4000)))
	    << "the run never waited for the store";
	// The run has already read the message by now, so it can still store it. Only the removal at
	// the end finds no file.
	std::filesystem::remove(dir.at("extern/wall.dat"));
	reader.release();
	run_result r = finish_program(p);
	// The removal is announced as usual; the failure shows in the status alone.
	EXPECT_EQ(r.out, banner + "." + removing);
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(compare_store(dir.read("int-wall.dat"), {stored_record("S", "NODE1", "t")}), "");
}

// A file-size limit inside a record of a burst: the records before it stay
// whole, the part of it is cut off, and the run prints, stores and keeps
// what it would had it written each record at once.
struct size_limit_case {
	// Used as the test's name suffix, as in entry_case.
	const char* name;
	std::string incoming;
	int whole;            // records under the limit, behind those already there
	std::string out;      // what the run prints between its banner and its end
	int kept;             // entries kept
	std::string left;     // the incoming file afterwards
	std::string next_out; // what the next run, without the limit, prints
	std::vector<std::string> stored; // the store then, behind what was there
	// This and the count below have defaults, so a case without refusals can leave both out.
	std::string refusals = "";       // the refusal lines on standard error
	int refused = 0;
};

class file_size_limit : public ::testing::TestWithParam<size_limit_case> {};

const std::string cannot_write_store = "\x1b[1;31mCannot write .\\int-wall.dat file\x1b[0m\n";
const std::string from_bad = wall_entry("123456BADNODE", "S", {"refused"});
const std::string from_new = wall_entry("123456NEWNODE", "S", {"c"});

TEST_P(file_size_limit, leaves_only_whole_records_and_keeps_the_rest)
{
	const size_limit_case& c = GetParam();
	// A node in both lists sends what is refused without a line.
	node_dir dir(c.incoming, "NODE1\r\nBADNODE\r\n");
	// A store already longer than the progress file, so that the limit
	// meets the store's writes first.
	const std::string before(40 * 123, '\0');
	// 40 records of 123 bytes make 4920, more than the 4096 of the progress file. The zero bytes
	// also show whether the run touches anything in front of its own records.
	dir.write("int-wall.dat", before);
	// Leaves room for the whole records and 100 of the next one's 123 bytes. With one whole record
	// the limit is 4920 + 123 + 100 = 5143, while the second record would end at 5166.
	const rlim_t limit = 40 * 123 + static_cast<rlim_t>(c.whole) * 123 + 100;
	run_result r = run_importer(dir.path(), {}, [limit] {
		// By default SIGXFSZ would kill the process at the limit. Ignored, it lets the write fail
		// with "File too large", which the program can handle; an ignored signal stays ignored
		// across exec.
		signal(SIGXFSZ, SIG_IGN);
		rlimit l{limit, limit};
		setrlimit(RLIMIT_FSIZE, &l);
	});
	EXPECT_EQ(r.out, banner + c.out + "\nKeeping " + std::to_string(c.kept) +
	                     " entries in .\\extern\\wall.dat\n");
	EXPECT_EQ(r.err, "wall_importer: .\\int-wall.dat: File too large\n" + c.refusals +
	                     summary_of_incoming + std::to_string(c.whole) + " stored, " +
	                     std::to_string(c.refused) + " refused, 0 control entries, " +
	                     std::to_string(c.kept) + " kept\n");
	EXPECT_EQ(r.status, 255);
	const std::string store = dir.read("int-wall.dat");
	EXPECT_EQ(store.substr(0, before.size()), before);
	// The records expected after both runs also serve the first: its share is the leading ones, as
	// many as fitted whole.
	std::vector<std::string> first(c.stored.begin(), c.stored.begin() + c.whole);
	// Nothing may follow the whole records, so a leftover of the 100 bytes that fitted would fail
	// here.
	EXPECT_EQ(compare_store(store.substr(before.size()), first), "");
	EXPECT_EQ(dir.read("extern/wall.dat"), c.left);

	// Runs without the limit on what was kept. The store must then hold each expected record once
	// and in order, which shows that nothing was lost or stored again.
	const run_result next = run_importer(dir.path());
	EXPECT_EQ(next.out, banner + c.next_out + removing);
	EXPECT_EQ(next.status, 0);
	EXPECT_EQ(compare_store(dir.read("int-wall.dat").substr(before.size()), c.stored), "");
}

// In each case the stored, refused and kept counts add up to the messages sent. The last sends
// five: "a" is stored, the one from BADNODE refused, and "b", "c" and "d" kept; the stray end mark
// is not counted.
INSTANTIATE_TEST_SUITE_P(
    importer_faults, file_size_limit,
    ::testing::Values(
        // Record 2 is cut short and undone; record 3 is kept behind it untried.
        size_limit_case{"inside_the_second_record",
                        wall_entry("123456NODE1", "S", {"a"}) + wall_entry("123456NODE1", "S", {"b"}) +
                            wall_entry("123456NODE1", "S", {"c"}),
                        1, ".." + cannot_write_store, 2,
                        wall_entry("123456NODE1", "S", {"b"}) + wall_entry("123456NODE1", "S", {"c"}),
                        "..",
                        {stored_record("S", "NODE1", "a"), stored_record("S", "NODE1", "b"),
                         stored_record("S", "NODE1", "c")}},
        size_limit_case{"inside_the_first_record",
                        wall_entry("123456NODE1", "S", {"a"}) + wall_entry("123456NODE1", "S", {"b"}), 0,
                        "." + cannot_write_store, 2,
                        wall_entry("123456NODE1", "S", {"a"}) + wall_entry("123456NODE1", "S", {"b"}),
                        "..", {stored_record("S", "NODE1", "a"), stored_record("S", "NODE1", "b")}},
        // A refused message and a stray end mark among the records: done,
        // not kept; a message from a node not in the list behind them: its
        // line stands behind the red one.
        size_limit_case{"with_entries_between_and_behind",
                        wall_entry("123456NODE1", "S", {"a"}) + from_bad + end_mark + "\r\n" +
                            wall_entry("123456NODE1", "S", {"b"}) + from_new +
                            wall_entry("123456NODE1", "S", {"d"}),
                        1, ".." + cannot_write_store + "Non-added node NEWNODE\n", 3,
                        wall_entry("123456NODE1", "S", {"b"}) + from_new +
                            wall_entry("123456NODE1", "S", {"d"}),
                        ".Non-added node NEWNODE\n..",
                        {stored_record("S", "NODE1", "a"), stored_record("S", "NODE1", "b"),
                         stored_record("S", "NEWNODE", "c"), stored_record("S", "NODE1", "d")},
                        "wall_importer: refused 1 entries from BADNODE: it is in .\\wall.bad\n", 1}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

namespace {

TEST(importer_faults, progress_file_that_cannot_be_made_imports_nothing)
{
	// Under a limit of 150 bytes the progress file, 4096 bytes, cannot be
	// made: a run without it could store a message twice when killed, so
	// it imports nothing and says why.
	const std::string incoming = wall_entry("123456NODE1", "S", {"first"}) +
	                             wall_entry("123456NODE1", "S", {std::string(200, 'l')});
	node_dir dir(incoming);
	run_result r = run_importer(dir.path(), {}, [] {
		signal(SIGXFSZ, SIG_IGN);
		rlimit limit{150, 150};
		setrlimit(RLIMIT_FSIZE, &limit);
	});
	// Neither a whole progress file nor a partly written one may remain.
	ASSERT_EQ(progress_files(dir), std::vector<std::string>{});
	// Only the beginning is compared, because the rest of the progress file's name is not fixed
	// here.
	EXPECT_TRUE(r.out.starts_with(banner + "Cannot write .\\wall.dat.wall_importer-progress."))
	    << r.out;
	EXPECT_TRUE(r.err.ends_with(": File too large\n")) << r.err;
	EXPECT_EQ(r.status, 255);
	EXPECT_FALSE(dir.exists("int-wall.dat"));
	EXPECT_EQ(dir.read("extern/wall.dat"), incoming);
	EXPECT_EQ(dir.names("extern"), std::vector<std::string>{"wall.dat"});

	// Without the limit the same directory imports normally, so the refused run left nothing
	// behind that hinders the next one.
	run_result again = run_importer(dir.path());
	EXPECT_EQ(again.out, banner + ".." + removing);
	EXPECT_EQ(compare_store(dir.read("int-wall.dat"),
	                        {stored_record("S", "NODE1", "first"),
	                         stored_record("S", "NODE1", std::string(200, 'l'))}),
	          "");
}

} // namespace
