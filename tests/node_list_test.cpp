/*
 * Drives node_in_list and append_node against real files: each test builds a list in a fresh
 * temp_dir, makes the call, and compares the answer, the cause text and the bytes left on disk.
 * The lookup tables vary the list's contents, while the fault tests vary what stands at the path
 * or make a disk call fail through the fault hook. The append cases look the new name up again, so
 * writer and reader have to agree on where a line and the whole list end. Tests that arm a fault
 * call fail_disk_call(0) before they compare anything, which confines the fault to the call under
 * test.
 */
#include "test_support.h"
#include "platform/fault_hook.h"
#include "walldata/node_list.h"

#include <gtest/gtest.h>
#include <ostream>
#include <unistd.h>
#include <sys/stat.h>

namespace {

using table_cases::PrintTo;

struct lookup_case {
	const char* name;
	std::string list;
	std::string node;
	list_answer answer;
};

class node_lookup : public ::testing::TestWithParam<lookup_case> {};

TEST_P(node_lookup, compares_whole_lines_byte_for_byte)
{
	const lookup_case& c = GetParam();
	temp_dir dir;
	// Written even when the list is "", so that an empty file gives not_listed and not absent, the
	// answer for a path with nothing at it.
	dir.write("wall.lst", c.list);
	EXPECT_EQ(node_in_list(file_path_of(dir.at("wall.lst")), c.node).answer, c.answer);
}

// In "\x1aNODE1" the escape stops at N, which is no hex digit, so the byte 0x1a stands before
// NODE1. A name that began with A to F would be swallowed into the escape and would need a split
// literal.
INSTANTIATE_TEST_SUITE_P(
    cases, node_lookup,
    ::testing::Values(
        lookup_case{"found_crlf", "ALPHA\r\nNODE1\r\n", "NODE1", list_answer::listed},
        lookup_case{"found_lf", "ALPHA\nNODE1\n", "NODE1", list_answer::listed},
        lookup_case{"nine_characters", "NODENAME1\r\n", "NODENAME1", list_answer::listed},
        lookup_case{"last_line_without_line_end", "ALPHA\r\nNODE1", "NODE1", list_answer::listed},
        lookup_case{"case_counts", "Node1\r\n", "NODE1", list_answer::not_listed},
        lookup_case{"trailing_blank_counts", "NODE1 \r\n", "NODE1", list_answer::not_listed},
        lookup_case{"empty_list", "", "NODE1", list_answer::not_listed},
        lookup_case{"blank_line_matches_empty_name", "\r\n", "", list_answer::listed},
        lookup_case{"blank_lines_hold_no_name", "\r\n\r\n", "NODE1", list_answer::not_listed},
        lookup_case{"behind_ctrl_z_not_read", "ALPHA\r\n\x1aNODE1\r\n", "NODE1", list_answer::not_listed},
        lookup_case{"long_line_is_no_name", "NODENAME1NODE1\r\n", "NODE1", list_answer::not_listed},
        lookup_case{"long_line_start_is_no_name", "NODENAME12\r\n", "NODENAME1", list_answer::not_listed},
        lookup_case{"prefix_is_no_match", "NODE12\r\n", "NODE1", list_answer::not_listed}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(node_lookup, every_name_of_a_list_longer_than_the_read_buffer_is_found)
{
	std::string list;
	std::vector<std::string> names;
	// The names are multiples of 7 with 0 to 3 x's behind: i = 5 gives N35x and a CRLF, i = 6
	// gives N42xx and an LF. The 3000 lines come to 25911 bytes.
	for (int i = 0; i < 3000; i++) {
		// Names of varied length and both line ends, so that lines fall
		// across every place of the buffer's edges.
		names.push_back("N" + std::to_string(i * 7) + std::string(static_cast<std::size_t>(i % 4), 'x'));
		list += names.back() + (i % 3 == 0 ? "\n" : "\r\n");
	}
	temp_dir dir;
	dir.write("wall.lst", list);
	const file_path path = file_path_of(dir.at("wall.lst"));
	for (const std::string& name : names)
		ASSERT_EQ(node_in_list(path, name).answer, list_answer::listed) << name;
	// Near misses: 1 is no multiple of 7, the list has N7x but not N7xx, and N0 but not N0x. A
	// comparison that stopped early or ran over a line's edge would find them.
	for (const char* name : {"N1", "N7xx", "N0x"})
		EXPECT_EQ(node_in_list(path, name).answer, list_answer::not_listed) << name;
}

TEST(node_lookup_faults, nothing_at_the_path_is_absent)
{
	temp_dir dir;
	// With a regular file in the directory's place the system reports ENOTDIR, where a plain
	// missing name gives ENOENT. Both have to end as absent.
	dir.write("file", "x");
	// A directory on the way that is no directory is absent too.
	for (const char* rel : {"wall.bad", "file/wall.bad"})
		EXPECT_EQ(node_in_list(file_path_of(dir.at(rel)), "NODE1").answer, list_answer::absent)
		    << rel;
}

struct unreadable_case {
	const char* name;
	// Puts the obstacle at wall.bad. A failed ASSERT inside it leaves only this function, and the
	// test body still goes on to the lookup.
	void (*make)(const temp_dir&);
	std::string cause;
};

class unreadable_list : public ::testing::TestWithParam<unreadable_case> {};

TEST_P(unreadable_list, is_there_but_cannot_be_read)
{
	temp_dir dir;
	GetParam().make(dir);
	const list_lookup found = node_in_list(file_path_of(dir.at("wall.bad")), "NODE1");
	EXPECT_EQ(found.answer, list_answer::unreadable);
	EXPECT_EQ(found.cause, GetParam().cause);
}

// A FIFO without a writer blocks a plain open for reading, so that case would hang, not just fail,
// if the lookup opened it that way.
INSTANTIATE_TEST_SUITE_P(
    node_lookup_faults, unreadable_list,
    ::testing::Values(
        unreadable_case{"directory", [](const temp_dir& d) { d.make_dir("wall.bad"); },
                        "Is a directory"},
        unreadable_case{"fifo",
                        [](const temp_dir& d) { ASSERT_EQ(mkfifo(d.at("wall.bad").c_str(), 0600), 0); },
                        "not a regular file"},
        unreadable_case{"link_to_nothing",
                        [](const temp_dir& d) {
	                        // Following this link gives ENOENT, the same error as for an empty
	                        // path, yet the answer has to be unreadable: something does stand at
	                        // the name.
	                        ASSERT_EQ(symlink("missing", d.at("wall.bad").c_str()), 0);
                        },
                        "a symbolic link that leads nowhere"},
        unreadable_case{"link_loop",
                        [](const temp_dir& d) {
	                        // The target is resolved in the link's own directory, so the link
	                        // leads to itself.
	                        ASSERT_EQ(symlink("wall.bad", d.at("wall.bad").c_str()), 0);
                        },
                        "Too many levels of symbolic links"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(node_lookup_faults, read_error_part_way_is_told_apart)
{
	temp_dir dir;
	dir.write("wall.lst", "ALPHA\r\nNODE1\r\n");
	// NODE1 is in the list, so a lookup that passed over the error could answer listed or
	// not_listed. The file opens well and fails only afterwards, hence read_failed and not
	// unreadable.
	fail_next(disk_call::read);
	const list_lookup found = node_in_list(file_path_of(dir.at("wall.lst")), "NODE1");
	fail_disk_call(0);
	EXPECT_EQ(found.answer, list_answer::read_failed);
	EXPECT_EQ(found.cause, "Input/output error");
}

struct append_case {
	const char* name;
	// Tells a missing list from an empty one, since `before` is "" for both: the first must give
	// created, the second appended.
	bool exists;
	std::string before;
	std::string after;
};

class node_append : public ::testing::TestWithParam<append_case> {};

TEST_P(node_append, appended_name_is_found_again)
{
	const append_case& c = GetParam();
	temp_dir dir;
	if (c.exists)
		dir.write("wall.lst", c.before);
	std::string cause;
	EXPECT_EQ(append_node(file_path_of(dir.at("wall.lst")), "NODENAME1", test_lock_wait_ms, cause),
	          c.exists ? append_result::appended : append_result::created);
	EXPECT_EQ(dir.read("wall.lst"), c.after);
	// Catches a name written where the lookup does not read, such as behind a Ctrl-Z left in
	// place.
	EXPECT_EQ(node_in_list(file_path_of(dir.at("wall.lst")), "NODENAME1").answer,
	          list_answer::listed);
}

// The added line ends in CRLF even after an LF line, which keeps its own ending. A last line left
// open is closed first: "ALPHA\x1aJUNK\r\n" is cut to "ALPHA", then gets "\r\n" and the name's
// line.
INSTANTIATE_TEST_SUITE_P(
    cases, node_append,
    ::testing::Values(
        append_case{"missing_list_is_created", false, "", "NODENAME1\r\n"},
        append_case{"empty_list", true, "", "NODENAME1\r\n"},
        append_case{"after_whole_lines", true, "ALPHA\r\n", "ALPHA\r\nNODENAME1\r\n"},
        append_case{"after_lf_line", true, "ALPHA\n", "ALPHA\nNODENAME1\r\n"},
        append_case{"last_line_without_line_end", true, "ALPHA", "ALPHA\r\nNODENAME1\r\n"},
        append_case{"ctrl_z_cut_off", true, "ALPHA\r\n\x1a", "ALPHA\r\nNODENAME1\r\n"},
        append_case{"ctrl_z_and_what_follows_cut_off", true, "ALPHA\x1aJUNK\r\n",
                    "ALPHA\r\nNODENAME1\r\n"},
        append_case{"ctrl_z_alone", true, "\x1a", "NODENAME1\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(node_append_faults, directory_in_place_of_list_cannot_be_opened)
{
	temp_dir dir;
	dir.make_dir("wall.lst");
	std::string cause;
	EXPECT_EQ(append_node(file_path_of(dir.at("wall.lst")), "NODE1", test_lock_wait_ms, cause),
	          append_result::cannot_open);
	EXPECT_EQ(cause, "Is a directory");
}

struct append_fault_case {
	const char* name;
	const char* list;
	disk_call fails;
	// The list after the failure. The two cases differ: cannot_write does not promise that the
	// name is missing, because after a failed close it is still there.
	const char* after;
};

class node_append_fault : public ::testing::TestWithParam<append_fault_case> {};

TEST_P(node_append_fault, is_a_failed_write)
{
	const append_fault_case& c = GetParam();
	temp_dir dir;
	dir.write("wall.lst", c.list);
	std::string cause;
	fail_next(c.fails);
	EXPECT_EQ(append_node(file_path_of(dir.at("wall.lst")), "NODE1", test_lock_wait_ms, cause),
	          append_result::cannot_write);
	fail_disk_call(0);
	EXPECT_EQ(cause, "Input/output error");
	EXPECT_EQ(dir.read("wall.lst"), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    node_append_faults, node_append_fault,
    ::testing::Values(
        // The Ctrl-Z is cut off first; then the name's write fails, and is
        // undone to the length after the cut.
        append_fault_case{"write_undone_to_the_length_after_the_ctrl_z_cut",
                          "ALPHA\r\n\x1aJUNK", disk_call::write, "ALPHA\r\n"},
        // The close after the write may have lost it; the name may stand.
        append_fault_case{"close_after_the_write", "ALPHA\r\n", disk_call::close,
                          "ALPHA\r\nNODE1\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
