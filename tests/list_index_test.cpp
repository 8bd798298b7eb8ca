// The lists held in memory: a lookup through an index answers as a scan of
// the list does, byte for byte, also when the list changed in between, and a
// list is read again only when it changed. The run sees every change another
// program makes to a list at its next lookup.
#include "platform/disk.h"
#include "platform/fault_hook.h"
#include "platform/text_file.h"
#include "test_support.h"
#include "walldata/entry_form.h"
#include "walldata/list_index.h"
#include "walldata/node_list.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <set>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using table_cases::PrintTo;
using namespace std::chrono_literals;

// One lookup's answer and cause together with its cost: a disk_calls of 0 is how these tests tell
// an answer from memory from one that read the list, which the answer alone cannot show.
struct counted_lookup {
	list_answer answer;
	std::string cause;
	long disk_calls;
};

// The looks of the lookups below: each takes a new one, as a run does when
// a list may have changed, unless a test gives its own.
std::uint64_t last_look = 1;

// Looks `name` up through `index` in a new look, counting the disk calls it
// makes.
counted_lookup indexed(list_index& index, const file_path& list, std::string_view name)
{
	// The count read after the lookup has to start here, and 0 picks no call to fail, so a fault
	// an earlier test step armed cannot hit this lookup. The look at the file's stamp does not
	// show in the count: a held list comes out at 0 although a change to it is still noticed.
	fail_disk_call(0);
	// Raising last_look first makes this a look the index has not seen, so it must compare the
	// list's stamp again. With the old number it could answer from memory without looking at the
	// file.
	const list_lookup found = node_in_list(index, list, name, ++last_look);
	return {found.answer, found.cause, disk_calls_made()};
}

// Waits until lookups through `index` are answered from memory: the list has
// settled and been read into the index. Gives whether that came in time.
bool held_in_memory(list_index& index, const file_path& list)
{
	// Each try is itself a lookup and may be the one that reads the list in, so it takes a later
	// try at 0 calls to prove the list is held. The answer for the empty name is ignored, but the
	// name matters: an index held for senders keeps that hold only if the empty name is one of
	// them. On return last_look is the look in which memory answered.
	return wait_for([&] { return indexed(index, list, "").disk_calls == 0; }, 2s);
}

// What a lookup without an index answers.
list_answer scanned(const file_path& list, std::string_view name)
{
	// The overload without an index opens and reads the file afresh, so it serves as the reference
	// that indexed answers are measured against.
	return node_in_list(list, name).answer;
}

// ---------------------------------------------------------------------------

struct probe {
	std::string name;
	list_answer answer;
};

// The bytes of a list as they stand in the file, and names to ask for with the answer expected
// from the scan and from the index alike.
struct answer_case {
	const char* name;
	std::string list;
	std::vector<probe> probes;
};

constexpr list_answer listed = list_answer::listed;
constexpr list_answer not_listed = list_answer::not_listed;

class index_answers : public ::testing::TestWithParam<answer_case> {};

// Pins the scan and the index to the same written answer, so the two cannot agree on a wrong one.
// The list must be held before the first probe, or the check for 0 disk calls would fail for a
// reason that has nothing to do with the name.
TEST_P(index_answers, are_those_of_a_scan)
{
	const answer_case& c = GetParam();
	temp_dir dir;
	dir.write("wall.lst", c.list);
	const file_path list = file_path_of(dir.at("wall.lst"));
	list_index index;
	ASSERT_TRUE(held_in_memory(index, list));
	for (const probe& p : c.probes) {
		// The trace gives the length and the first 12 bytes only, since names here run to 300
		// characters and several differ in nothing but their length.
		SCOPED_TRACE("name of " + std::to_string(p.name.size()) + " bytes: " + p.name.substr(0, 12));
		EXPECT_EQ(scanned(list, p.name), p.answer);
		const counted_lookup found = indexed(index, list, p.name);
		EXPECT_EQ(found.answer, p.answer);
		EXPECT_EQ(found.disk_calls, 0) << "not answered from memory";
	}
}

// As long as the part of a line that is kept. The 300-character line below is therefore found
// under this name, and not under 254, 256 or 300 characters.
const std::string a255(255, 'a');

// A CR counts as part of the line end only before an LF: "NODE1\r" at the end of the file is
// listed with its CR. In the line of 255 characters and a CR, the cut at 255 drops that CR. The
// empty name is listed only where an empty line stands, so an empty file or a missing last line
// end does not list it. The Ctrl-Z literal is split because "\x1aDE1" would be read as one long
// hex escape, and the NUL case gives its length, 14, because a plain literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    lists, index_answers,
    ::testing::Values(
        answer_case{"crlf",
                    "ALPHA\r\nNODE1\r\n",
                    {{"NODE1", listed}, {"ALPHA", listed}, {"NODE", not_listed}, {"NODE1\r", not_listed},
                     {"ODE1", not_listed}, {"", not_listed}}},
        answer_case{"lone_lf", "ALPHA\nNODE1\n", {{"NODE1", listed}, {"ALPHA", listed}, {"", not_listed}}},
        answer_case{"last_line_without_line_end",
                    "ALPHA\r\nNODE1",
                    {{"NODE1", listed}, {"NODE", not_listed}, {"", not_listed}}},
        answer_case{"cr_at_the_end_of_the_file", "NODE1\r", {{"NODE1\r", listed}, {"NODE1", not_listed}}},
        answer_case{"lone_cr_is_a_character", "A\rB\r\n", {{"A\rB", listed}, {"A", not_listed}, {"B", not_listed}}},
        answer_case{"ctrl_z_ends_the_text",
                    "ALPHA\r\nNO\x1a" "DE1\r\nNODE2\r\n",
                    {{"ALPHA", listed}, {"NO", listed}, {"NODE1", not_listed}, {"NODE2", not_listed},
                     {"DE1", not_listed}}},
        answer_case{"ctrl_z_first", "\x1aNODE1\r\n", {{"NODE1", not_listed}, {"", not_listed}}},
        answer_case{"line_of_300_characters",
                    std::string(300, 'a') + "\r\nNODE1\r\n",
                    {{a255, listed}, {std::string(300, 'a'), not_listed}, {std::string(254, 'a'), not_listed},
                     {std::string(256, 'a'), not_listed}, {"NODE1", listed}}},
        answer_case{"line_of_255_characters_and_a_cr",
                    a255 + "\r\r\n",
                    {{a255, listed}, {a255 + "\r", not_listed}}},
        answer_case{"empty_lines", "\r\n\nNODE1\r\n", {{"", listed}, {"NODE1", listed}, {"\r", not_listed}}},
        answer_case{"empty_file", "", {{"", not_listed}, {"NODE1", not_listed}}},
        answer_case{"duplicates",
                    "NODE1\r\nNODE1\r\nNODE2\r\nNODE1\r\n",
                    {{"NODE1", listed}, {"NODE2", listed}, {"NODE3", not_listed}}},
        answer_case{"nul_byte",
                    std::string("NO\0DE\r\nNODE1\r\n", 14),
                    {{std::string("NO\0DE", 5), listed}, {"NO", not_listed}, {"NODE1", listed}}},
        answer_case{"case_and_blanks_count",
                    "Node1\r\nNODE2 \r\n",
                    {{"NODE1", not_listed}, {"NODE2", not_listed}, {"Node1", listed}, {"NODE2 ", listed}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The 3000 lines come to about 25,900 bytes, more than one read of 16 KiB, so a line is cut by the
// edge between two reads and must still be held as one name.
TEST(index_answers, for_every_name_of_a_list_longer_than_the_read_buffer)
{
	std::string text;
	std::vector<std::string> names;
	for (int i = 0; i < 3000; i++) {
		// The number makes each name unlike the others, and up to three x's vary the length so
		// that line starts do not fall in a regular step. For i = 1 this gives "N7x", and for i =
		// 0 plain "N0".
		names.push_back("N" + std::to_string(i * 7) + std::string(static_cast<std::size_t>(i % 4), 'x'));
		text += names.back() + (i % 3 == 0 ? "\n" : "\r\n");
	}
	temp_dir dir;
	dir.write("wall.lst", text);
	const file_path list = file_path_of(dir.at("wall.lst"));
	list_index index;
	ASSERT_TRUE(held_in_memory(index, list));
	for (const std::string& name : names)
		ASSERT_EQ(indexed(index, list, name).answer, listed) << name;
	// Near misses of names in the list: 1 is no multiple of 7, "N7xx" has one x more than the
	// listed "N7x", and "N0x" one more than "N0".
	for (const char* name : {"N1", "N7xx", "N0x"})
		EXPECT_EQ(indexed(index, list, name).answer, not_listed) << name;
	// 3000 held names mean that the edge between reads neither lost a line nor left half of one as
	// an extra name.
	EXPECT_EQ(index.names.size(), names.size());
}

// ---------------------------------------------------------------------------

// Sets the access and modification times of `path` to those of `st`, as a
// program that rewrites a file and keeps its times does.
void restore_times(const std::string& path, const struct stat& st)
{
	// utimensat takes the access time first and the modification time second. It cannot set the
	// inode change time; the call itself moves that forward, which is the trace the index has to
	// notice.
	const timespec times[2] = {st.st_atim, st.st_mtim};
	ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Writes `bytes` over the start of the file, keeping its inode, length and
// times; only its inode change time tells.
void rewrite_in_place(const std::string& path, const std::string& bytes)
{
	// The file is opened without truncation, so `bytes` must be no longer than the file or its
	// length would change too. "NODE2" over "NODE1\r\n" leaves the line end in place. A failed
	// assertion returns from this helper alone and the calling test runs on, though it is marked
	// as failed.
	struct stat before{};
	ASSERT_EQ(stat(path.c_str(), &before), 0);
	const int fd = open(path.c_str(), O_WRONLY);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
	close(fd);
	// Comes after the write, since writing sets a new modification time that this has to take
	// back.
	restore_times(path, before);
}

// A list, what another program does to it, and what the next lookup of `node` must then give. The
// cause stays empty where the list can still be read.
struct change_case {
	const char* name;
	std::string before;
	std::function<void(const temp_dir&)> change;
	std::string node;
	list_answer answer;
	std::string cause;
};

class changed_list : public ::testing::TestWithParam<change_case> {};

// The change follows directly on a lookup answered from memory, with no wait before the next one,
// so a stale answer would show. The scan at the end confirms that the expected answer is what the
// changed file really says.
TEST_P(changed_list, is_read_again_at_the_next_lookup)
{
	const change_case& c = GetParam();
	temp_dir dir;
	dir.write("wall.lst", c.before);
	const file_path list = file_path_of(dir.at("wall.lst"));
	list_index index;
	ASSERT_TRUE(held_in_memory(index, list));
	c.change(dir);
	const counted_lookup found = indexed(index, list, c.node);
	EXPECT_EQ(found.answer, c.answer);
	EXPECT_EQ(found.cause, c.cause);
	EXPECT_EQ(scanned(list, c.node), c.answer);
}

// The new contents mostly keep the old length, so size alone gives nothing away: the renamed file
// and the linked one are 7 bytes like the first list. In the Ctrl-Z case 8 bytes go over a list of
// 14, which turns the N of NODE2 into a Ctrl-Z: the length stays, but the text now ends after
// NODE1.
INSTANTIATE_TEST_SUITE_P(
    changes, changed_list,
    ::testing::Values(
        change_case{"grown", "NODE1\r\n",
                    [](const temp_dir& d) { d.write("wall.lst", "NODE1\r\nNODE2\r\n"); }, "NODE2", listed, ""},
        change_case{"shrunk", "NODE1\r\nNODE2\r\n",
                    [](const temp_dir& d) { d.write("wall.lst", "NODE1\r\n"); }, "NODE2", not_listed, ""},
        change_case{"rewritten_in_place_keeping_length_and_times", "NODE1\r\n",
                    [](const temp_dir& d) { rewrite_in_place(d.at("wall.lst"), "NODE2"); }, "NODE2", listed,
                    ""},
        change_case{"replaced_by_a_new_file",
                    "NODE1\r\n",
                    [](const temp_dir& d) {
	                    d.write("new", "NODE2\r\n");
	                    std::filesystem::rename(d.at("new"), d.at("wall.lst"));
                    },
                    "NODE2", listed, ""},
        change_case{"removed", "NODE1\r\n",
                    [](const temp_dir& d) { std::filesystem::remove(d.at("wall.lst")); }, "NODE1",
                    list_answer::absent, "No such file or directory"},
        change_case{"replaced_by_a_directory",
                    "NODE1\r\n",
                    [](const temp_dir& d) {
	                    std::filesystem::remove(d.at("wall.lst"));
	                    d.make_dir("wall.lst");
                    },
                    "NODE1", list_answer::unreadable, "Is a directory"},
        change_case{"link_turned_to_another_list",
                    "NODE1\r\n",
                    [](const temp_dir& d) {
	                    d.write("other.lst", "NODE2\r\n");
	                    std::filesystem::rename(d.at("wall.lst"), d.at("first.lst"));
	                    // The link stands at the list's old path and its target is taken relative
	                    // to the same directory. The stamp must therefore be that of the file the
	                    // link leads to, which has another inode than the list held before.
	                    ASSERT_EQ(symlink("other.lst", d.at("wall.lst").c_str()), 0);
                    },
                    "NODE2", listed, ""},
        change_case{"ended_by_a_ctrl_z", "NODE1\r\nNODE2\r\n",
                    [](const temp_dir& d) { rewrite_in_place(d.at("wall.lst"), "NODE1\r\n\x1a"); }, "NODE2",
                    not_listed, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// One change to one part of a stamp. A plain function pointer is enough because the lambdas
// capture nothing.
struct stamp_case {
	const char* name;
	void (*change)(file_stamp&);
};

class stamp_part : public ::testing::TestWithParam<stamp_case> {};

// Copies a stamp, checks that the copy counts as the same, then alters a single part. Were that
// part left out of same_stamp, the two would still compare equal and its case would fail.
TEST_P(stamp_part, that_differs_makes_another_stamp)
{
	file_stamp a;
	a.device = 8;
	a.inode = 1234;
	// Must be true here, because the "kind" case sets it to false and would otherwise change
	// nothing.
	a.regular = true;
	a.length = 7;
	a.modified = {1000, 500};
	a.changed = {1000, 600};
	file_stamp b = a;
	EXPECT_TRUE(same_stamp(a, b));
	GetParam().change(b);
	EXPECT_FALSE(same_stamp(a, b));
}

// Every change of a file's data or inode alters its inode change time, so a
// real change shows there first; the other parts tell apart files that
// happen to have changed at the same time (another file renamed or linked
// into the list's place).
INSTANTIATE_TEST_SUITE_P(
    stamps, stamp_part,
    ::testing::Values(stamp_case{"device", [](file_stamp& s) { s.device++; }},
                      stamp_case{"inode", [](file_stamp& s) { s.inode++; }},
                      stamp_case{"kind", [](file_stamp& s) { s.regular = false; }},
                      stamp_case{"length", [](file_stamp& s) { s.length++; }},
                      stamp_case{"modified_seconds", [](file_stamp& s) { s.modified.tv_sec++; }},
                      stamp_case{"modified_nanoseconds", [](file_stamp& s) { s.modified.tv_nsec++; }},
                      stamp_case{"changed_seconds", [](file_stamp& s) { s.changed.tv_sec++; }},
                      stamp_case{"changed_nanoseconds", [](file_stamp& s) { s.changed.tv_nsec++; }}),
    [](const auto& info) { return std::string(info.param.name); });

// Gives the nanoseconds from `a` to `b`.
long long ns_between(const timespec& a, const timespec& b)
{
	// The nanosecond difference may be negative and is made good by the seconds: from {1000,
	// 995000001} to {1001, 5000002} it is 1000000000 - 989999999 = 10000001. The cast keeps the
	// product in 64 bits where time_t is narrower.
	return (static_cast<long long>(b.tv_sec) - a.tv_sec) * 1000000000 + (b.tv_nsec - a.tv_nsec);
}

// A race against the clock, so it is tried up to five times with a new write and a new index. A
// try counts only if both lookups ended within 4 ms of the first clock reading, which leaves room
// under the 10 ms margin for the time between the write and that reading.
TEST(changed_list, is_not_held_while_it_may_still_change_unseen)
{
	// Right after a change, another change may keep every part of the
	// file's stamp: each lookup reads the list until it has settled.
	temp_dir dir;
	const file_path list = file_path_of(dir.at("wall.lst"));
	bool checked = false;
	for (int attempt = 0; attempt < 5 && !checked; attempt++) {
		dir.write("wall.lst", "NODE1\r\n");
		list_index index;
		const timespec start = file_time_now();
		const counted_lookup first = indexed(index, list, "NODE1");
		const counted_lookup second = indexed(index, list, "NODE1");
		const timespec end = file_time_now();
		// Only when both lookups came well within the margin does this try count.
		if (ns_between(start, end) > 4000000)
			continue;
		checked = true;
		EXPECT_EQ(first.answer, listed);
		EXPECT_EQ(second.answer, listed);
		// The first lookup has just read the same bytes, so a second one at 0 calls would mean
		// that they had been kept although the stamp was still too fresh to rely on.
		EXPECT_GT(second.disk_calls, 0) << "a list that changed just now was held";
		EXPECT_NE(index.holds, list_index::hold::names);
	}
	// Without this the test would pass on a slow machine having judged nothing.
	EXPECT_TRUE(checked) << "the lookups never came soon enough after the write";
}

// An index that has dropped a list because it changed must take it up again, not scan from then
// on. The second wait can succeed only after the new contents have been read in, and both of their
// names are then held.
TEST(changed_list, is_held_again_once_it_has_settled)
{
	temp_dir dir;
	dir.write("wall.lst", "NODE1\r\n");
	const file_path list = file_path_of(dir.at("wall.lst"));
	list_index index;
	ASSERT_TRUE(held_in_memory(index, list));
	dir.write("wall.lst", "NODE1\r\nNODE2\r\n");
	ASSERT_TRUE(held_in_memory(index, list));
	EXPECT_EQ(indexed(index, list, "NODE2").answer, listed);
	EXPECT_EQ(index.names.size(), 2u);
}

// Shows both sides of the look number: while the caller gives the same one, the index may answer
// from memory without asking the file; a new one obliges it to notice the change.
TEST(changed_list, is_seen_in_the_next_look_not_before)
{
	temp_dir dir;
	dir.write("wall.lst", "NODE1\r\n");
	const file_path list = file_path_of(dir.at("wall.lst"));
	list_index index;
	ASSERT_TRUE(held_in_memory(index, list));
	// The look of the last lookup in held_in_memory, in which the list was found unchanged. The
	// calls below pass numbers of their own and leave last_look alone.
	const std::uint64_t look = last_look;
	dir.write("wall.lst", "NODE2\r\n");
	// Long enough for the new list to settle, so that the old answers that follow come from the
	// unchanged look number and not from a file too fresh to be held.
	std::this_thread::sleep_for(30ms);
	// Within the look the list was last found unchanged in, memory answers.
	EXPECT_EQ(node_in_list(index, list, "NODE2", look).answer, list_answer::not_listed);
	EXPECT_EQ(node_in_list(index, list, "NODE1", look).answer, listed);
	// With the next number the whole list is replaced in memory: the new name is there and the old
	// one is gone.
	EXPECT_EQ(node_in_list(index, list, "NODE2", look + 1).answer, listed);
	EXPECT_EQ(node_in_list(index, list, "NODE1", look + 1).answer, list_answer::not_listed);
}

// ---------------------------------------------------------------------------

struct settle_case {
	// In a settle case, `changed` is the file's inode change time, `now` the clock reading it is
	// judged against, and `settled` the verdict expected.
	const char* name;
	timespec changed;
	timespec now;
	bool settled;
};

class settled_stamp : public ::testing::TestWithParam<settle_case> {};

// No file is needed: stamp_settled works from the change time and the clock reading passed in, so
// the limits can be tested to the nanosecond. Other parts of the stamp keep their initial values.
TEST_P(settled_stamp, waits_out_the_time_resolution_and_a_write_under_way)
{
	const settle_case& c = GetParam();
	file_stamp stamp;
	stamp.changed = c.changed;
	EXPECT_EQ(stamp_settled(stamp, c.now), c.settled);
}

// The wait is the time resolution that the change time shows, plus 10 ms, and the end of it counts
// as settled. Full nanoseconds: 123456789 + 1 + 10000000 gives 133456790. Hundredths: 120000000 +
// 10000000 + 10000000 gives 140000000, and one nanosecond less is too early. With no nanoseconds
// at all it is 2 s and 10 ms. A clock behind the stamp, by however much, never settles it.
INSTANTIATE_TEST_SUITE_P(
    stamps, settled_stamp,
    ::testing::Values(
        // Nanosecond times: 10 ms for a write still under way.
        settle_case{"nanoseconds_at_once", {1000, 123456789}, {1000, 123456789}, false},
        settle_case{"nanoseconds_within_the_margin", {1000, 123456789}, {1000, 133456788}, false},
        settle_case{"nanoseconds_past_the_margin", {1000, 123456789}, {1000, 133456790}, true},
        settle_case{"nanoseconds_across_a_second", {1000, 995000001}, {1001, 5000002}, true},
        // A file system that keeps hundredths of a second.
        settle_case{"hundredths_within_resolution_and_margin", {1000, 120000000}, {1000, 139999999}, false},
        settle_case{"hundredths_past_resolution_and_margin", {1000, 120000000}, {1000, 140000000}, true},
        // Whole seconds, or FAT's two: no nanoseconds at all.
        settle_case{"whole_seconds_within_two_seconds", {1000, 0}, {1002, 0}, false},
        settle_case{"whole_seconds_past_two_seconds", {1000, 0}, {1002, 10000000}, true},
        settle_case{"clock_behind_the_stamp", {1000, 500000000}, {999, 0}, false},
        settle_case{"changed_long_ago", {1000, 500000000}, {5000, 0}, true},
        settle_case{"clock_far_behind", {5000, 500000000}, {1000, 0}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

struct read_fault_case {
	// A name to look up while the second read of the list fails, with the answer and cause that
	// both the scan and the index must give.
	const char* name;
	std::string node; // in the first 16 KiB read, or only in the second
	list_answer answer;
	std::string cause;
};

class read_fault : public ::testing::TestWithParam<read_fault_case> {};

// NODE1 stands first in the file and NODE2 behind 40,000 bytes of filler, so the failing second
// read lies between them. A name already seen is an answer even if the rest cannot be read; a name
// not yet seen must give the failure and not "not listed".
TEST_P(read_fault, while_the_list_is_read_in_answers_as_a_scan_does)
{
	const read_fault_case& c = GetParam();
	std::string text = "NODE1\r\n";
	while (text.size() < 40000)
		text += "FILLER" + std::to_string(text.size()) + "\r\n";
	text += "NODE2\r\n";
	temp_dir dir;
	dir.write("wall.lst", text + "NODE3\r\n");
	// Lets the list settle. Otherwise the lookup below would not try to read it into the index,
	// and the failure while filling the index would go untested.
	std::this_thread::sleep_for(30ms);
	const file_path list = file_path_of(dir.at("wall.lst"));
	list_index index;
	// The open, the first read, then the second read fails: for the lookup
	// that reads the settled list into the index, too.
	fail_disk_call(3);
	const list_lookup scan = node_in_list(list, c.node);
	// Armed afresh because the count runs on from the arming: the scan has used calls up, and for
	// NODE1 it stops before the third.
	fail_disk_call(3);
	const list_lookup found = node_in_list(index, list, c.node, ++last_look);
	fail_disk_call(0);
	EXPECT_EQ(scan.answer, c.answer);
	EXPECT_EQ(scan.cause, c.cause);
	EXPECT_EQ(found.answer, c.answer);
	EXPECT_EQ(found.cause, c.cause);
	// A part of the list must not be held as if it were the whole, or names behind the failed read
	// would later be answered as not listed.
	EXPECT_NE(index.holds, list_index::hold::names);
	// The next lookup reads the list whole.
	EXPECT_EQ(indexed(index, list, "NODE3").answer, listed);
	EXPECT_EQ(index.holds, list_index::hold::names);
}

INSTANTIATE_TEST_SUITE_P(
    faults, read_fault,
    ::testing::Values(read_fault_case{"name_read_before_the_failure", "NODE1", listed, ""},
                      read_fault_case{"name_after_the_failure", "NODE2", list_answer::read_failed,
                                      "Input/output error"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

TEST(index_bounds, a_name_set_holds_no_more_than_its_bounds)
{
	// Fills the set to its bound on the number of names. A refused name must leave no trace, and
	// one already held must still be accepted, so that a duplicate line in a list at the bound
	// does not make it count as too long.
	name_set set;
	for (std::size_t i = 0; i < max_indexed_names; i++)
		ASSERT_TRUE(set.add(std::to_string(i))) << i;
	EXPECT_TRUE(set.add("0")) << "a name it holds is no new name";
	EXPECT_FALSE(set.add("new"));
	EXPECT_FALSE(set.contains("new"));
	EXPECT_TRUE(set.contains("0"));
	EXPECT_TRUE(set.contains(std::to_string(max_indexed_names - 1)));
	EXPECT_EQ(set.size(), max_indexed_names);

	// The second bound is on a single name: one character more than a kept line can have is
	// refused, even by an empty set.
	name_set long_names;
	EXPECT_FALSE(long_names.add(std::string(max_kept_line + 1, 'a')));
	EXPECT_FALSE(long_names.contains(std::string(max_kept_line + 1, 'a')));
	// Names of 255 characters take 256 bytes each: as many are held as a
	// list of the longest length gives.
	auto long_name = [](std::size_t i) {
		// Six digits and padding make 255 characters in all, with the difference at the front. The
		// numbers stay below 100000 here, so six digits are enough and the length is constant.
		char number[16];
		std::snprintf(number, sizeof number, "%06zu", i);
		return number + std::string(max_kept_line - 6, 'a');
	};
	std::size_t held = 0;
	// The limit of 100000 ends the loop should the set never refuse. The bound expected is on
	// bytes: 255 characters and one more for each name, hence max_indexed_length / 256 names.
	while (held < 100000 && long_names.add(long_name(held)))
		held++;
	EXPECT_EQ(held, static_cast<std::size_t>(max_indexed_length) / 256);
	EXPECT_TRUE(long_names.contains(long_name(0)));
	EXPECT_TRUE(long_names.contains(long_name(held - 1)));
	EXPECT_FALSE(long_names.contains(long_name(held)));
}

// Describes a generated list of zero-padded numbers, which of its names is asked for first, and
// how many disk calls that first lookup may make.
struct long_list_case {
	const char* name;
	long lines;
	int width; // of the number on each line
	const char* line_end;
	// The first lookup, which reads the list, and what it may cost: a list
	// too long is not read in at all; one with too many names is read in up
	// to the bound, and scanned on from there.
	bool first_looks_for_the_last_name;
	long first_calls_at_most;
};

class long_list : public ::testing::TestWithParam<long_list_case> {};

// A list past the bounds must still be answered rightly, only from the file. The index remembers
// that it is too much, so later lookups stop at the name they look for and do not begin by reading
// the list in again.
TEST_P(long_list, past_the_bounds_is_scanned_at_each_lookup)
{
	const long_list_case& c = GetParam();
	std::string text;
	char line[32];
	for (long i = 0; i < c.lines; i++) {
		std::snprintf(line, sizeof line, "%0*ld%s", c.width, i, c.line_end);
		text += line;
	}
	temp_dir dir;
	dir.write("wall.lst", text);
	// The list has to be settled, or it would be scanned merely for being fresh and the bounds
	// would play no part.
	std::this_thread::sleep_for(30ms);
	const file_path list = file_path_of(dir.at("wall.lst"));
	list_index index;
	char last[32];
	std::snprintf(last, sizeof last, "%0*ld", c.width, c.lines - 1);
	const std::string first(static_cast<std::size_t>(c.width), '0');
	const counted_lookup reading = indexed(index, list, c.first_looks_for_the_last_name ? last : first);
	EXPECT_EQ(reading.answer, listed);
	EXPECT_LE(reading.disk_calls, c.first_calls_at_most);
	// Two rounds, because the first could still be living on what the reading lookup left behind;
	// the state must stay too_much after a hit at the start, a hit at the end and a miss.
	for (int round = 0; round < 2; round++) {
		const counted_lookup at_start = indexed(index, list, first);
		EXPECT_EQ(at_start.answer, listed);
		// The scan stops at the first line: the open and one read.
		EXPECT_LE(at_start.disk_calls, 2);
		EXPECT_EQ(indexed(index, list, last).answer, listed);
		EXPECT_EQ(indexed(index, list, "x").answer, not_listed);
		EXPECT_EQ(index.holds, list_index::hold::too_much);
	}
}

// 220000 lines of 10 bytes are 2,200,000 bytes, over the length bound, so asking for the first
// name costs the open and one read. 140000 lines of 7 bytes are 980,000 bytes, within it: 980000 /
// 16384 is 59, so 62 calls cover the open, 60 reads and one to spare. Going back to the start
// after reaching the bound on names would cost more.
INSTANTIATE_TEST_SUITE_P(
    bounds, long_list,
    ::testing::Values(
        // Longer than max_indexed_length.
        long_list_case{"too_long", 220000, 8, "\r\n", false, 2},
        // Within the length, more names than max_indexed_names.
        long_list_case{"too_many_names", 140000, 6, "\n", true, 3 + 140000 * 7 / 16384}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The run.

const std::string removing_line = "\nRemoving old .\\extern\\wall.dat\n";

// Writes the lists and lets them settle, so that the run holds them from
// its first lookup on.
void settled_lists(const temp_dir& dir, const std::string& list, const std::string& bad)
{
	dir.write("wall.lst", list);
	dir.write("wall.bad", bad);
	// Longer than the margin a fresh stamp has to wait out. Without it the run would read the
	// lists at each lookup and its seeing a change would prove nothing about held ones.
	std::this_thread::sleep_for(30ms);
}

// Both lists as the run first finds them, the change made while it is held between two messages,
// and everything it must then print, with its exit status.
struct held_case {
	const char* name;
	std::string list;
	std::string bad;
	std::function<void(const temp_dir&)> change;
	std::string out;
	std::string err;
	int status;
};

class run_between_entries : public ::testing::TestWithParam<held_case> {};

// Two messages from one sender meet different lists: the first is looked up before the change, the
// second after it. The expected output shows both, for instance "Non-added node NODE1" once and
// not twice when the node list grows.
TEST_P(run_between_entries, sees_a_changed_list_at_the_next_lookup)
{
	const held_case& c = GetParam();
	temp_dir dir;
	const std::string second = wall_entry("123456NODE1", "S", {"second"});
	dir.write("extern/wall.dat", wall_entry("123456NODE1", "S", {"first"}) + second);
	settled_lists(dir, c.list, c.bad);
	// Held at the store's lock for the first message, both of its lookups
	// done, for longer than a run goes without looking at its lists again,
	// as a wait for the lock would hold it.
	held_program run = start_held_at(SYS_flock, "/int-wall.dat", importer_binary(), {}, dir.path());
	ASSERT_TRUE(run.held) << run.ended.out;
	std::this_thread::sleep_for(110ms);
	c.change(dir);
	release_held(run);
	const run_result r = finish_program(run.program);
	EXPECT_EQ(r.out, c.out);
	EXPECT_EQ(r.err, c.err);
	EXPECT_EQ(r.status, c.status);
	// An exit status of 255 here means that the second entry was kept. The incoming file must then
	// hold just that entry, since the first is already stored and would be imported twice if it
	// stayed.
	if (c.status != 0) {
		EXPECT_EQ(dir.read("extern/wall.dat"), second);
	}
}

// In the case rewritten in place, the bad list starts as BADN1 so that NODE1, also 5 bytes, fits
// over it exactly and the length stays the same. Replacing the bad list by a directory is the one
// change that ends in 255: whether the sender is refused can no longer be told, so its entry is
// kept.
INSTANTIATE_TEST_SUITE_P(
    changes, run_between_entries,
    ::testing::Values(
        held_case{"node_list_grows", "NODE2\r\n", "BADNODE\r\n",
                  [](const temp_dir& d) { d.write("wall.lst", "NODE2\r\nNODE1\r\n"); },
                  banner + "Non-added node NODE1\n.." + removing_line, summary_of_incoming + "2 stored, 0 refused, 0 control entries, 0 kept\n", 0},
        held_case{"node_list_shrinks", "NODE1\r\nNODE2\r\n", "BADNODE\r\n",
                  [](const temp_dir& d) { d.write("wall.lst", "NODE2\r\n"); },
                  banner + ".Non-added node NODE1\n." + removing_line, summary_of_incoming + "2 stored, 0 refused, 0 control entries, 0 kept\n", 0},
        held_case{"bad_list_rewritten_in_place_keeping_length_and_times", "NODE1\r\n", "BADN1\r\n",
                  [](const temp_dir& d) { rewrite_in_place(d.at("wall.bad"), "NODE1"); },
                  banner + "." + removing_line,
                  "wall_importer: refused 1 entries from NODE1: it is in .\\wall.bad\n" +
                      summary_of_incoming + "1 stored, 1 refused, 0 control entries, 0 kept\n",
                  0},
        held_case{"node_list_replaced_by_a_new_file", "NODE1\r\n", "BADNODE\r\n",
                  [](const temp_dir& d) {
	                  d.write("new", "NODE3\r\n");
	                  std::filesystem::rename(d.at("new"), d.at("wall.lst"));
                  },
                  banner + ".Non-added node NODE1\n." + removing_line, summary_of_incoming + "2 stored, 0 refused, 0 control entries, 0 kept\n", 0},
        held_case{"node_list_removed", "NODE1\r\n", "BADNODE\r\n",
                  [](const temp_dir& d) { std::filesystem::remove(d.at("wall.lst")); },
                  banner + ".Cannot open .\\wall.lst\nNon-added node NODE1\n." + removing_line,
                  "wall_importer: .\\wall.lst: No such file or directory\n" + summary_of_incoming + "2 stored, 0 refused, 0 control entries, 0 kept\n", 0},
        held_case{"bad_list_replaced_by_a_directory", "NODE1\r\n", "BADNODE\r\n",
                  [](const temp_dir& d) {
	                  std::filesystem::remove(d.at("wall.bad"));
	                  d.make_dir("wall.bad");
                  },
                  banner + ".Cannot open .\\wall.bad\n\nKeeping 1 entries in .\\extern\\wall.dat\n",
                  "wall_importer: .\\wall.bad: Is a directory\n" + summary_of_incoming +
                      "1 stored, 0 refused, 0 control entries, 1 kept\n",
                  255}),
    [](const auto& info) { return std::string(info.param.name); });

// A node put in the bad list before its entry was delivered is refused,
// although the run read the bad list before and has neither waited nor
// locked anything since: an entry from a bad-list node, then one that
// spans the first read of the incoming file, and the run held at its
// second read while the bad list grows and the next entry is delivered.
TEST(run_between_entries, sees_a_list_changed_before_an_entry_was_delivered)
{
	temp_dir dir;
	// 200 lines of 102 bytes make 20,400, so this entry cannot be complete after one read of 16
	// KiB and the run has to ask for a second.
	const std::vector<std::string> long_text(200, std::string(100, 't'));
	const std::string incoming =
	    wall_entry("123456BAD1", "S", {"first"}) + wall_entry("123456BAD1", "S", long_text);
	ASSERT_GT(incoming.size(), 16384u);
	dir.write("extern/wall.dat", incoming);
	settled_lists(dir, "NODE1\r\n", "BAD1\r\n");
	held_program run = start_held_at(SYS_read, "/extern/wall.dat", importer_binary(), {}, dir.path());
	ASSERT_TRUE(run.held) << run.ended.out;
	// The first stop is before anything of the file was read. By the second the run has the first
	// entry whole and has looked up its sender, so the bad list is in memory when it changes.
	hold_again_at(run, SYS_read, "/extern/wall.dat");
	ASSERT_TRUE(run.held) << run.ended.out;
	// The order matters: the list changes first and the entry arrives after it. An entry delivered
	// later than the change has to be judged by the new list.
	dir.write("wall.bad", "BAD1\r\nNODE1\r\n");
	const std::string late = wall_entry("123456NODE1", "S", {"late"});
	const int fd = open(dir.at("extern/wall.dat").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	// One write with O_APPEND puts the entry at the end of the file in one piece while the run
	// stands still, so its next read finds it.
	ASSERT_EQ(write(fd, late.data(), late.size()), static_cast<ssize_t>(late.size()));
	close(fd);
	release_held(run);
	const run_result r = finish_program(run.program);
	EXPECT_EQ(r.out, banner + "Non-added node BAD1\nNon-added node BAD1\n" + removing_line);
	EXPECT_EQ(r.err, "wall_importer: refused 2 entries from BAD1: it is in .\\wall.bad\n"
	                 "wall_importer: refused 1 entries from NODE1: it is in .\\wall.bad\n" +
	                     summary_of_incoming + "0 stored, 3 refused, 0 control entries, 0 kept\n");
	EXPECT_EQ(r.status, 0);
	// With all three entries refused nothing was stored, and the store was not even created.
	EXPECT_FALSE(std::filesystem::exists(dir.at("int-wall.dat")));
}

struct held_append_case {
	const char* name;
	std::string list;
	std::string after; // the list once NEW is appended
};

class append_to_a_held_list : public ::testing::TestWithParam<held_append_case> {};

// An append through the index has to do two things at once: leave the file as an append without an
// index would, and keep what is in memory true to it.
TEST_P(append_to_a_held_list, writes_as_an_append_to_the_file_does_and_holds_the_name)
{
	const held_append_case& c = GetParam();
	temp_dir dir;
	dir.write("wall.lst", c.list);
	const file_path list = file_path_of(dir.at("wall.lst"));
	list_index index;
	ASSERT_TRUE(held_in_memory(index, list));
	std::string cause;
	ASSERT_EQ(append_node(index, list, "NEW", test_lock_wait_ms, cause), append_result::appended) << cause;
	EXPECT_EQ(dir.read("wall.lst"), c.after);
	const counted_lookup found = indexed(index, list, "NEW");
	EXPECT_EQ(found.answer, list_answer::listed);
	// Asked straight after the append, while the stamp is still fresh. The index must know the
	// change as its own; by the rule for changes from outside it would have to read the list
	// again.
	EXPECT_EQ(found.disk_calls, 0) << "the appended name is not held";
}

// A missing line end is supplied before the name, but an empty list gets none, or it would gain an
// empty line. A Ctrl-Z ends the text, so the name goes in its place and the bytes behind it are
// cut off; appended after it, NEW would not be seen by a lookup.
INSTANTIATE_TEST_SUITE_P(
    lists, append_to_a_held_list,
    ::testing::Values(held_append_case{"line_end_at_the_end", "NODE1\r\n", "NODE1\r\nNEW\r\n"},
                      held_append_case{"no_line_end_at_the_end", "NODE1", "NODE1\r\nNEW\r\n"},
                      held_append_case{"empty", "", "NEW\r\n"},
                      held_append_case{"ctrl_z_and_bytes_behind_it", "NODE1\r\n\x1aJUNK",
                                       "NODE1\r\nNEW\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct read_count_case {
	const char* name;
	const char* list; // the path part of the list whose reads are counted
	std::string incoming;
	std::string out;
};

// Twenty entries from one sender need twenty lookups, so a list that was read again for each would
// show at once in the count.
std::string twenty_messages(const std::string& header)
{
	std::string incoming;
	for (int i = 0; i < 20; i++)
		incoming += wall_entry(header, "S", {"t"});
	return incoming;
}

class run_reads_a_list : public ::testing::TestWithParam<read_count_case> {};

// Counts reads from outside the program by stopping it at each one. After the last, hold_again_at
// finds no further read, the run ends, and run.ended has its result.
TEST_P(run_reads_a_list, once_while_it_stays_the_same)
{
	const read_count_case& c = GetParam();
	temp_dir dir;
	dir.write("extern/wall.dat", c.incoming);
	settled_lists(dir, "NODE1\r\n", "BADNODE\r\n");
	// Each read of the list holds the run once: one read of its bytes, one
	// that finds its end.
	held_program run = start_held_at(SYS_read, GetParam().list, importer_binary(), {}, dir.path());
	int reads = 0;
	// The limit of 100 ends the loop if the list is read over and over; the run is then let go and
	// waited for, so that it is not left behind stopped, and the count fails below.
	while (run.held && reads < 100) {
		reads++;
		hold_again_at(run, SYS_read, GetParam().list);
	}
	if (run.held) {
		release_held(run);
		run.ended = finish_program(run.program);
	}
	EXPECT_EQ(reads, 2);
	EXPECT_EQ(run.ended.out, c.out);
	EXPECT_EQ(run.ended.status, 0);
}

// In the third case the run changes the list itself after reading it. The expected count stays at
// 2, so the appended name must be taken into memory and the file not read again.
INSTANTIATE_TEST_SUITE_P(lists, run_reads_a_list,
                         ::testing::Values(
                             read_count_case{"node_list", "/wall.lst", twenty_messages("123456NODE1"),
                                             banner + std::string(20, '.') + removing_line},
                             read_count_case{"bad_list", "/wall.bad", twenty_messages("123456NODE1"),
                                             banner + std::string(20, '.') + removing_line},
                             // The run's own append goes into what it holds.
                             read_count_case{"node_list_the_run_appended_to", "/wall.lst",
                                             wall_entry("123456NEWNODE", "ADD") +
                                                 twenty_messages("123456NEWNODE"),
                                             banner + "Non-added node NEWNODE\nAdding node NEWNODE\n" +
                                                 std::string(20, '.') + removing_line}),
                         [](const auto& info) { return std::string(info.param.name); });

struct own_change_case {
	const char* name;
	std::string incoming;
	std::string out;
	std::string summary; // its counts
};

class run_own_change : public ::testing::TestWithParam<own_change_case> {};

// Here nobody else touches the lists: the run alters the node list by an entry of the incoming
// file, and the entries behind that one must be answered by the altered list.
TEST_P(run_own_change, is_seen_at_the_next_lookup)
{
	const own_change_case& c = GetParam();
	temp_dir dir;
	dir.write("extern/wall.dat", c.incoming);
	settled_lists(dir, "NODE1\r\n", "BADNODE\r\n");
	const run_result r = run_importer(dir.path());
	EXPECT_EQ(r.out, c.out);
	EXPECT_EQ(r.err, summary_of_incoming + c.summary);
	EXPECT_EQ(r.status, 0);
}

// In the second case the listing replaces a list of NODE1 by one of NODE7 alone. NODE7 is
// therefore known at once, while NODE1, known for the first message, is reported as non-added for
// the last; all three messages are stored.
INSTANTIATE_TEST_SUITE_P(
    changes, run_own_change,
    ::testing::Values(
        own_change_case{"node_added",
                        wall_entry("123456NODE1", "S", {"t"}) + wall_entry("123456NEWNODE", "ADD") +
                            wall_entry("123456NEWNODE", "S", {"u"}),
                        banner + ".Non-added node NEWNODE\nAdding node NEWNODE\n." + removing_line,
                        "2 stored, 0 refused, 1 control entries, 0 kept\n"},
        own_change_case{"node_list_replaced_by_a_listing",
                        wall_entry("123456NODE1", "S", {"t"}) +
                            wall_entry("123456NODE1", "LIST SITES", {"NODE7"}) +
                            wall_entry("123456NODE7", "S", {"u"}) + wall_entry("123456NODE1", "S", {"v"}),
                        banner + ".Getting Inter-WALL node listing from HUB NODE1\n.Non-added node NODE1\n." +
                            removing_line,
                        "3 stored, 0 refused, 1 control entries, 0 kept\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Long lists read for the senders of the incoming file alone.

// Names that share much: empty, short, as long as a sender name may be,
// ending or beginning alike, a NUL inside.
const std::vector<std::string> sender_cases = {
    "", "A", "AB", "NODE1", "NODE0001", "NODE00001", "NODE00002", "NODE10001", "MODE00001",
    std::string(15, 'x'), std::string(14, 'x'), std::string("NO\0DE", 5), "1234567", "12345678",
};

// Takes the names in twice, so the second round must be accepted without adding anything. Places
// need not follow the order of taking, but they must differ from name to name and lie below
// places(), as callers use them as positions in a vector of marks.
TEST(sender_names, hold_each_name_taken_in_and_no_other)
{
	sender_names set;
	for (int round = 0; round < 2; round++)
		for (const std::string& name : sender_cases)
			ASSERT_TRUE(set.take(name)) << name;
	// Names taken in are looked up only after this call has put them in the table, so it has to
	// come before any place_of.
	set.index_taken();
	EXPECT_EQ(set.size(), sender_cases.size());
	std::set<std::size_t> places;
	for (const std::string& name : sender_cases) {
		const std::size_t place = set.place_of(name);
		ASSERT_NE(place, sender_names::no_place) << name;
		EXPECT_LT(place, set.places());
		places.insert(place);
	}
	EXPECT_EQ(places.size(), sender_cases.size());
	// Names one step from a held one: a beginning of it, a zero more, its first letter gone, one x
	// fewer, the part before the NUL, another case. They catch a comparison that looks at a few
	// bytes or ignores the length.
	for (const std::string& other :
	     {std::string("NODE"), std::string("NODE000001"), std::string("ODE00001"), std::string("NODE00003"),
	      std::string(13, 'x'), std::string("NO"), std::string("123456789"), std::string("a")}) {
		EXPECT_EQ(set.place_of(other), sender_names::no_place) << other;
	}
	// 15 characters is the longest sender name; one more is refused and is not found under its
	// first 15, which are held.
	EXPECT_FALSE(set.take(std::string(16, 'x')));
	EXPECT_EQ(set.place_of(std::string(16, 'x')), sender_names::no_place);
}

// Batches overlap by 500: the first takes 0 to 3499, the second 3000 to 6499, the third 6000 to
// 9499. Names already in the table must not be added again, and earlier ones must survive its
// growth, which leaves 9500.
TEST(sender_names, hold_names_taken_in_over_several_indexings)
{
	sender_names set;
	auto name = [](int i) { return "NODE" + std::to_string(i); };
	for (int batch : {0, 1, 2}) {
		for (int i = batch * 3000; i < (batch + 1) * 3000 + 500; i++)
			ASSERT_TRUE(set.take(name(i)));
		set.index_taken();
		for (int i = 0; i < (batch + 1) * 3000 + 500; i++)
			ASSERT_NE(set.place_of(name(i)), sender_names::no_place) << name(i);
		EXPECT_EQ(set.place_of(name((batch + 1) * 3000 + 500)), sender_names::no_place);
	}
	EXPECT_EQ(set.size(), 9500u);
}

// Asked in the order taken, as a run asks for the node of each header, or
// not: each name is found where the table has it.
TEST(sender_names, find_names_asked_in_turn_where_the_table_has_them)
{
	auto name = [](int i) { return "NODE" + std::to_string(i); };
	// The file's senders in their order, some given again.
	std::vector<std::string> file;
	// 45 names in 60 entries: entries 45 to 59 repeat the first 15, as senders with several
	// messages do.
	for (int i = 0; i < 60; i++)
		file.push_back(name(i % 45));
	sender_names once;
	for (const std::string& n : file)
		ASSERT_TRUE(once.take(n));
	once.index_taken();
	// The same names indexed in two parts, the table growing for the
	// second, then as many more.
	sender_names twice;
	for (std::size_t i = 0; i < file.size(); i++) {
		ASSERT_TRUE(twice.take(file[i]));
		// Indexes the first 21 names on their own, so that the others enter a table that already
		// exists.
		if (i == 20)
			twice.index_taken();
	}
	// Numbers from 100 up do not meet the 45 names above, so these 3000 are new and make the table
	// grow.
	for (int i = 100; i < 3100; i++)
		ASSERT_TRUE(twice.take(name(i)));
	twice.index_taken();

	const auto from = [&](std::size_t first, std::size_t step) {
		std::vector<std::string> asked;
		for (std::size_t i = first; i < file.size(); i += step)
			asked.push_back(file[i]);
		return asked;
	};
	std::vector<std::string> each_twice;
	std::vector<std::string> with_others;
	for (const std::string& n : file) {
		each_twice.insert(each_twice.end(), {n, n});
		with_others.insert(with_others.end(), {n, "NEW" + n, std::string(16, 'x')});
	}
	const std::vector<std::string> backwards(file.rbegin(), file.rend());
	std::vector<std::string> far_on = {file[0], file[30], file[31], file[1], file[2]};
	const struct {
		const char* name;
		std::vector<std::string> asked;
	} askings[] = {
	    {"in turn", file},        {"every other one", from(0, 2)}, {"every seventh", from(0, 7)},
	    {"going on from the middle", from(33, 1)}, {"each twice", each_twice}, {"with names not taken", with_others},
	    {"backwards", backwards}, {"far on and back", far_on},
	};
	for (const sender_names* set : {&once, &twice}) {
		for (const auto& asking : askings) {
			SCOPED_TRACE(std::string(asking.name) + (set == &once ? ", indexed once" : ", indexed twice"));
			// Starts at 0 for each asking and is handed from call to call. It may speed up a
			// search in the expected order but must not change the result: place_in_turn has to
			// agree with place_of for names skipped, repeated, asked backwards or not held at all.
			std::size_t turn = 0;
			for (const std::string& n : asking.asked)
				ASSERT_EQ(set->place_in_turn(n, turn), set->place_of(n)) << n;
		}
	}
}

// A list's lines marked for the names the set holds: none, fewer than wait
// to be looked up at once, and many, some twice, the last at the list's end.
TEST(sender_names, mark_the_names_of_a_list_they_hold)
{
	sender_names set;
	std::vector<std::string> held;
	for (int i = 0; i < 100; i++)
		held.push_back("NODE" + std::to_string(i));
	for (const std::string& n : held)
		ASSERT_TRUE(set.take(n));
	set.index_taken();
	std::vector<std::string> others;
	for (int i = 0; i < 2000; i++)
		others.push_back("OTHER" + std::to_string(i));
	// Lines that must mark nothing although they come close: an empty one, one too long for a
	// sender, and two names that a held name resembles.
	others.insert(others.end(), {"", std::string(16, 'x'), "NODE100", "NODE00"});
	// Spreads the held names over the list at every 17th line, repeats each ninth one near the
	// end, and puts the last of them on the very last line, where it could be forgotten if nothing
	// followed to push it through.
	const auto list_of = [&](std::size_t held_names) {
		std::vector<std::string> list = others;
		for (std::size_t i = 0; i < held_names; i++)
			list.insert(list.begin() + static_cast<std::ptrdiff_t>(i * 17 % list.size()), held[i]);
		for (std::size_t i = 0; i < held_names; i += 9)
			list.push_back(held[i]);
		if (held_names > 0)
			list.push_back(held[held_names - 1]);
		return list;
	};
	for (std::size_t held_names : {0u, 3u, 100u}) {
		SCOPED_TRACE(std::to_string(held_names) + " held names in the list");
		std::vector<bool> listed(set.places());
		sender_names::marking marks(set, listed);
		for (const std::string& line : list_of(held_names))
			marks.mark(line);
		// Names may still be waiting to be looked up together. Until this call the marks can be
		// incomplete, so they must not be read before it.
		marks.finish();
		std::vector<bool> expected(set.places());
		for (std::size_t i = 0; i < held_names; i++)
			expected[set.place_of(held[i])] = true;
		EXPECT_EQ(listed, expected);
	}
}

// At the bound, as in the name set, a name already held is accepted and a new one refused. What
// was taken in before the refusal stays usable.
TEST(sender_names, hold_no_more_than_their_bound)
{
	sender_names set;
	for (std::size_t i = 0; i < max_senders; i++)
		ASSERT_TRUE(set.take(std::to_string(i))) << i;
	EXPECT_TRUE(set.take("0")) << "a name it holds is no new name";
	EXPECT_FALSE(set.take("new"));
	set.index_taken();
	EXPECT_EQ(set.size(), max_senders);
	EXPECT_EQ(set.place_of("new"), sender_names::no_place);
	EXPECT_NE(set.place_of(std::to_string(max_senders - 1)), sender_names::no_place);
}

// The node of every header as the entry reader reads the file.
std::set<std::string> headers_read(const std::string& path)
{
	text_reader in;
	// A check that does not return, because an assertion that does cannot stand in a function that
	// gives a value.
	EXPECT_EQ(in.open(path), 0);
	entry_reader entries(in);
	std::set<std::string> nodes;
	while (!entries.at_end())
		if (entries.next() == entry_step::header)
			nodes.insert(entries.parts().node);
	return nodes;
}

struct gather_case {
	const char* name;
	std::string incoming;
};

class gathering_senders : public ::testing::TestWithParam<gather_case> {};

// Reads the file twice, once as entries and once by gather_senders, and compares. Each expected
// name being held and the sizes being equal make the two sets the same, so a text line wrongly
// taken for a header shows as well. The set must answer place_of as gather_senders leaves it,
// since the test does not index it.
TEST_P(gathering_senders, holds_the_node_of_every_header_the_entries_give)
{
	temp_dir dir;
	dir.write("f", GetParam().incoming);
	const std::set<std::string> expected = headers_read(dir.at("f"));
	text_reader in;
	ASSERT_EQ(in.open(dir.at("f")), 0);
	sender_names senders;
	ASSERT_EQ(gather_senders(in, senders), senders_gathered::all);
	for (const std::string& node : expected)
		EXPECT_NE(senders.place_of(node), sender_names::no_place) << testing::PrintToString(node);
	EXPECT_EQ(senders.size(), expected.size());
}

// Entries whose headers fall at every place around the edge of the first
// read of the file, their text lines of `width` characters.
std::string entries_across_the_edge(std::size_t width)
{
	// Going 400 bytes past the 16 KiB of a read makes sure that whole entries follow the edge, so
	// losing step there would show in the names after it.
	std::string text;
	for (int i = 0; text.size() < 16384 + 400; i++)
		text += wall_entry("123456N" + std::to_string(i), "S", {std::string(width, 't')});
	return text;
}

// The line that ends an entry; the line after it is the next header.
const std::string e_mark = "\x01\x01\x01\r\n";

// The cases carry no expected names: the entry reader's own view of the bytes decides, for odd
// input such as a mark where a header belongs or a last entry cut off. A new case needs just its
// bytes.
INSTANTIATE_TEST_SUITE_P(
    files, gathering_senders,
    ::testing::Values(
        gather_case{"empty", ""},
        gather_case{"messages_and_control_entries",
                    wall_entry("123456NODE1", "S", {"t"}) + wall_entry("123456NODE2", "ADD") +
                        wall_entry("123456NODE1", "LIST SITES", {"NODE1", "NODE3"})},
        gather_case{"lf_line_ends", "123456NODE1\nS\nt\n\x01\x01\x01\n123456NODE2\nS\n\x01\x01\x01\n"},
        gather_case{"end_mark_where_the_header_belongs", e_mark + e_mark + wall_entry("123456NODE1", "S")},
        gather_case{"end_mark_as_second_line", "123456NODE9\r\n" + e_mark + wall_entry("123456NODE1", "S")},
        gather_case{"short_long_and_nul_headers",
                    wall_entry("12345", "S") + wall_entry("123456", "S") +
                        wall_entry("123456NODENAME1TOOLONG", "S") +
                        wall_entry(std::string("123456NO\0DE", 11), "S")},
        gather_case{"text_lines_like_end_marks",
                    "123456NODE1\r\nS\r\n\x01\x01\r\nx\x01\x01\x01\r\n\x01\x01\x02\r\n" + e_mark +
                        "123456NODE2\r\nS\r\n\x01\x01\x01junk\r\n123456NODE3\r\nS\r\n" + e_mark},
        gather_case{"long_lines", wall_entry("123456NODE1" + std::string(300, 'h'), std::string(300, 's'),
                                             {std::string(300, 't')}) +
                                      wall_entry("123456NODE2", "S")},
        gather_case{"ctrl_z_ends_the_text", wall_entry("123456NODE1", "S") + "\x1a" + wall_entry("123456NODE2", "S")},
        gather_case{"last_entry_cut_off", wall_entry("123456NODE1", "S") + "123456NODE2\r\nS\r\nt"},
        gather_case{"header_without_line_end_at_the_end", wall_entry("123456NODE1", "S") + "123456NODE2"},
        gather_case{"headers_around_the_edge_of_a_read", entries_across_the_edge(1)},
        gather_case{"text_around_the_edge_of_a_read", entries_across_the_edge(37)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(gathering_senders, stops_when_the_file_gives_too_many)
{
	std::string incoming;
	// Counting up to and including max_senders gives one distinct name more than a set can hold.
	for (std::size_t i = 0; i <= max_senders; i++)
		incoming += "123456N" + std::to_string(i) + "\r\nS\r\n" + e_mark;
	temp_dir dir;
	dir.write("f", incoming);
	text_reader in;
	ASSERT_EQ(in.open(dir.at("f")), 0);
	sender_names senders;
	EXPECT_EQ(gather_senders(in, senders), senders_gathered::too_many);
}

// A list of `count` names NODE00000 up, and more than senders_from_length
// bytes, with the odd lines a list may hold.
std::string long_list_text(int count)
{
	// The odd lines come first: an empty one, one of 16 characters that no sender can match, one
	// of 15, and NODE00007, which comes again in the count below. For 30000 names the text is 48 +
	// 30000 * 11 = 330,048 bytes.
	std::string text = "\r\n" + std::string(16, 'x') + "\r\n" + std::string(15, 'y') + "\r\nNODE00007\r\n";
	char line[16];
	for (int i = 0; i < count; i++) {
		std::snprintf(line, sizeof line, "NODE%05d\r\n", i);
		text += line;
	}
	return text;
}

// Gives senders of all `names`.
std::shared_ptr<const sender_names> senders_of(const std::vector<std::string>& names)
{
	auto senders = std::make_shared<sender_names>();
	for (const std::string& name : names)
		EXPECT_TRUE(senders->take(name));
	// Has to be done before the set is given away, because the callers get it as const and can no
	// longer index it.
	senders->index_taken();
	return senders;
}

class list_for_senders : public ::testing::Test {
protected:
	void SetUp() override
	{
		text = long_list_text(30000);
		// The tests of this fixture depend on the list being long enough to be held for its
		// senders; a shorter one would be held by its names and they would test something else.
		ASSERT_GE(static_cast<off_t>(text.size()), senders_from_length);
		dir.write("wall.lst", text);
		std::this_thread::sleep_for(30ms);
		// Set before the first lookup, so that the first reading of the list already marks these
		// names and keeps no others.
		index.senders = senders_of(asked);
	}

	// Listed and not, the odd lines among them, and one past a Ctrl-Z.
	const std::vector<std::string> asked = {"NODE00000", "NODE29999", "NODE12345", "NODE30000", "NODE1",
	                                        "",          std::string(15, 'y'), std::string(15, 'x'), "NODE0000"};
	temp_dir dir;
	std::string text;
	// Built from `dir`, so it must stay declared after it: members are initialised in the order of
	// their declaration.
	file_path list = file_path_of(dir.at("wall.lst"));
	list_index index;
};

TEST_F(list_for_senders, answers_for_them_from_memory_as_a_scan_does)
{
	// The wait asks for the empty name, which is among the senders. A name outside them would make
	// the index read the whole list and lose the hold tested here.
	ASSERT_TRUE(held_in_memory(index, list));
	EXPECT_EQ(index.holds, list_index::hold::senders);
	for (const std::string& name : asked) {
		const counted_lookup found = indexed(index, list, name);
		EXPECT_EQ(found.answer, scanned(list, name)) << name;
		EXPECT_EQ(found.disk_calls, 0) << name;
	}
	// Two answers written out, one of each kind, in case scan and index were wrong in the same
	// way.
	EXPECT_EQ(indexed(index, list, "NODE12345").answer, listed);
	EXPECT_EQ(indexed(index, list, "NODE30000").answer, not_listed);
}

// Marks for the senders cannot answer for a stranger, not even that it is absent. The index then
// gives up the senders and holds the list by its names, from which former senders are answered
// too.
TEST_F(list_for_senders, answers_for_another_name_by_holding_the_list_whole)
{
	ASSERT_TRUE(held_in_memory(index, list));
	for (const auto& [name, answer] : {std::pair{"NODE22222", listed}, std::pair{"NODE40000", not_listed}}) {
		forget(index);
		// Needed in each round, because the lookup of a stranger ends with the senders dropped.
		index.senders = senders_of(asked);
		ASSERT_TRUE(held_in_memory(index, list));
		EXPECT_EQ(indexed(index, list, name).answer, answer) << name;
		EXPECT_EQ(index.holds, list_index::hold::names);
		EXPECT_EQ(index.senders, nullptr);
		EXPECT_EQ(indexed(index, list, "NODE12345").answer, listed);
	}
}

// The appended name is one of the senders that was not listed, so its mark can be set in memory
// and no reading is needed. A name that is no sender has no mark to set: the index then holds
// nothing and the next lookup reads the file.
TEST_F(list_for_senders, holds_a_sender_the_run_appends)
{
	ASSERT_TRUE(held_in_memory(index, list));
	std::string cause;
	ASSERT_EQ(append_node(index, list, "NODE30000", test_lock_wait_ms, cause), append_result::appended) << cause;
	EXPECT_EQ(dir.read("wall.lst"), text + "NODE30000\r\n");
	const counted_lookup found = indexed(index, list, "NODE30000");
	EXPECT_EQ(found.answer, listed);
	EXPECT_EQ(found.disk_calls, 0) << "the appended name is not held";
	EXPECT_EQ(index.holds, list_index::hold::senders);
	// Another name appended: the list is read again, for the senders.
	ASSERT_EQ(append_node(index, list, "OTHER", test_lock_wait_ms, cause), append_result::appended) << cause;
	EXPECT_EQ(index.holds, list_index::hold::nothing);
	EXPECT_EQ(indexed(index, list, "NODE30000").answer, listed);
}

TEST_F(list_for_senders, reads_a_changed_list_again)
{
	ASSERT_TRUE(held_in_memory(index, list));
	// The old text stays behind the Ctrl-Z to keep the file long enough to be held for senders,
	// but it no longer counts: NODE00000, listed before, must now be answered as not listed.
	dir.write("wall.lst", "NODE30000\r\n\x1aNODE00000\r\n" + text);
	ASSERT_TRUE(held_in_memory(index, list));
	EXPECT_EQ(indexed(index, list, "NODE30000").answer, listed);
	EXPECT_EQ(indexed(index, list, "NODE00000").answer, not_listed);
	EXPECT_EQ(index.holds, list_index::hold::senders);
}

// Marks belong to one set of senders. When the next file brings another set, they mean nothing for
// it, and the list must be read again although it has not changed itself.
TEST_F(list_for_senders, answers_again_for_the_next_file_and_its_senders)
{
	list_indexes lists;
	lists.node_list.senders = index.senders;
	ASSERT_TRUE(held_in_memory(lists.node_list, list));
	ASSERT_EQ(lists.node_list.holds, list_index::hold::senders);
	// The next file's senders: more names, in other places, half listed.
	std::vector<std::string> next;
	// Gives 400 senders: NODE29800 to NODE29999, which are the last lines of the list, and 200
	// that are not in it.
	for (int i = 0; i < 200; i++) {
		next.push_back("NODE" + std::to_string(29800 + i));
		next.push_back("OTHER" + std::to_string(i));
	}
	use_senders(lists, senders_of(next));
	// More than one call means the open and at least one read, so the answer did not come from the
	// former marks.
	EXPECT_GT(indexed(lists.node_list, list, next[0]).disk_calls, 1) << "the list is not read again";
	for (const std::string& name : next)
		ASSERT_EQ(indexed(lists.node_list, list, name).answer, name[0] == 'N' ? listed : not_listed) << name;
	EXPECT_EQ(lists.node_list.holds, list_index::hold::senders);
	// A file whose senders were not gathered.
	use_senders(lists, nullptr);
	EXPECT_EQ(indexed(lists.node_list, list, "NODE12345").answer, listed);
	EXPECT_EQ(lists.node_list.holds, list_index::hold::names);
}

// NODE00007 is among the first lines and is answered before the failing read; NODE29999 is the
// last and is not reached. In both cases nothing may be held afterwards, since marks from half a
// list would make listed senders look absent.
TEST_F(list_for_senders, that_fails_part_way_answers_as_a_scan_does)
{
	// The open, the first read, then the second read fails.
	for (const char* name : {"NODE00007", "NODE29999"}) {
		forget(index);
		fail_disk_call(3);
		const list_lookup scan = node_in_list(list, name);
		fail_disk_call(3);
		const list_lookup found = node_in_list(index, list, name, ++last_look);
		fail_disk_call(0);
		EXPECT_EQ(found.answer, scan.answer) << name;
		EXPECT_EQ(found.cause, scan.cause) << name;
		EXPECT_EQ(index.holds, list_index::hold::nothing);
	}
	EXPECT_EQ(node_in_list(list, "NODE29999").answer, listed);
}

// Lengths are all that the rule goes by, so the files are filled with one repeated letter and hold
// no real names.
struct gather_rule_case {
	const char* name;
	off_t list;     // the node list's length (-1: none)
	off_t bad;      // the bad list's
	off_t incoming; // the incoming file's
	bool worth;
};

class gathering_rule : public ::testing::TestWithParam<gather_rule_case> {};

TEST_P(gathering_rule, weighs_the_longest_list_against_the_incoming_file)
{
	const gather_rule_case& c = GetParam();
	temp_dir dir;
	node_files files;
	files.node_list = file_path_of(dir.at("wall.lst"));
	files.bad_list = file_path_of(dir.at("wall.bad"));
	// A length of -1 leaves the file out altogether. The name is cut from the path because
	// dir.write takes it relative to the directory.
	for (const auto& [path, length] : {std::pair{dir.at("wall.lst"), c.list}, std::pair{dir.at("wall.bad"), c.bad}})
		if (length >= 0)
			dir.write(path.substr(path.rfind('/') + 1), std::string(static_cast<std::size_t>(length), 'n'));
	EXPECT_EQ(worth_gathering_senders(files, c.incoming), c.worth);
}

constexpr off_t kib = 1024;

// Gathering begins to pay when the longer list, whichever of the two it is, has 256 KiB. With such
// a list an incoming file of 1024 KiB is still worth reading beforehand, and one byte more is not.
// A list past max_indexed_length is not held at all, so gathering for it gains nothing.
INSTANTIATE_TEST_SUITE_P(
    lengths, gathering_rule,
    ::testing::Values(gather_rule_case{"short_lists", 255 * kib, 10, 100, false},
                      gather_rule_case{"long_node_list", 256 * kib, 10, 1024 * kib, true},
                      gather_rule_case{"long_bad_list", 10, 256 * kib, 1024 * kib, true},
                      gather_rule_case{"no_lists", -1, -1, 100, false},
                      gather_rule_case{"incoming_file_too_long", 256 * kib, 10, 1024 * kib + 1, false},
                      gather_rule_case{"list_too_long_to_hold", max_indexed_length + 1, 10, 1024 * kib, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A run on a node with a long list, one entry delivered while the run reads
// it: each lookup answers as with a short list, the delivered entry's
// sender too, though the run did not find it in the file beforehand.
TEST(run_with_a_long_list, answers_every_entry_as_with_a_short_one)
{
	temp_dir dir;
	dir.write("extern/wall.dat", wall_entry("123456NODE00001", "S", {"a"}) +
	                                 wall_entry("123456NEWNODE", "S", {"b"}) +
	                                 wall_entry("123456NEWNODE", "ADD") +
	                                 wall_entry("123456NEWNODE", "S", {"c"}) +
	                                 wall_entry("123456BADNODE", "S", {"d"}));
	settled_lists(dir, long_list_text(30000), "BADNODE\r\n");
	// By its first read of the node list the run has already gone through the incoming file for
	// senders, so what is appended now comes from names it did not gather.
	held_program run = start_held_at(SYS_read, "/wall.lst", importer_binary(), {}, dir.path());
	ASSERT_TRUE(run.held) << run.ended.out;
	// One late sender that is listed and one that is not, since the index has to find the right
	// answer for both by reading the whole list.
	const std::string late = wall_entry("123456NODE22222", "S", {"late"}) + wall_entry("123456LATENODE", "S", {"e"});
	const int fd = open(dir.at("extern/wall.dat").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(write(fd, late.data(), late.size()), static_cast<ssize_t>(late.size()));
	close(fd);
	release_held(run);
	const run_result r = finish_program(run.program);
	EXPECT_EQ(r.out, banner +
	                     ".Non-added node NEWNODE\n"
	                     ".Non-added node NEWNODE\nAdding node NEWNODE\n"
	                     ".Non-added node BADNODE\n"
	                     ".Non-added node LATENODE\n." +
	                     removing_line);
	EXPECT_EQ(r.err, "wall_importer: refused 1 entries from BADNODE: it is in .\\wall.bad\n" +
	                     summary_of_incoming + "5 stored, 1 refused, 1 control entries, 0 kept\n");
	EXPECT_EQ(r.status, 0);
	// The ADD entry alone adds a line: a message from an unknown node is stored but does not put
	// its sender in the list.
	EXPECT_EQ(dir.read("wall.lst"), long_list_text(30000) + "NEWNODE\r\n");
}

// A read that fails while the senders are gathered leaves the run to hold
// the list whole: it imports the file as ever.
TEST(run_with_a_long_list, goes_on_without_senders_it_could_not_gather)
{
	temp_dir dir;
	dir.write("extern/wall.dat", wall_entry("123456NODE00001", "S", {"a"}) +
	                                 wall_entry("123456NEWNODE", "S", {"b"}));
	settled_lists(dir, long_list_text(30000), "BADNODE\r\n");
	// The import runs inside the test's own process, which is what lets the armed fault reach it
	// and the state of its index be looked at afterwards.
	run_in a(dir);
	// The first read of the run is the gathering's first.
	fail_next(disk_call::read);
	const int status = a.import();
	fail_disk_call(0);
	EXPECT_EQ(status, 0) << a.out.str();
	EXPECT_EQ(a.out.str(), ".Non-added node NEWNODE\n." + removing_line);
	// Holding names, although the list is long enough for senders, shows that the gathering did
	// fail and that the run went on without it.
	EXPECT_EQ(a.run.lists.node_list.holds, list_index::hold::names);
	EXPECT_EQ(compare_store(dir.read("int-wall.dat"),
	                        {stored_record("S", "NODE00001", "a"), stored_record("S", "NEWNODE", "b")}),
	          "");
}

} // namespace
