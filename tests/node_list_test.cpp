#include "test_support.h"
#include "platform/fault_hook.h"
#include "walldata/node_list.h"

#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace {

struct lookup_case {
	const char* name;
	std::string list;
	std::string node;
	int result;
};

class node_lookup : public ::testing::TestWithParam<lookup_case> {};

TEST_P(node_lookup, compares_whole_lines_byte_for_byte)
{
	const lookup_case& c = GetParam();
	temp_dir dir;
	dir.write("wall.lst", c.list);
	std::ostringstream out;
	EXPECT_EQ(node_in_list(file_path_of(dir.at("wall.lst")), c.node, out), c.result);
	EXPECT_EQ(out.str(), "");
}

INSTANTIATE_TEST_SUITE_P(
    cases, node_lookup,
    ::testing::Values(
        lookup_case{"found_crlf", "ALPHA\r\nNODE1\r\n", "NODE1", 0},
        lookup_case{"found_lf", "ALPHA\nNODE1\n", "NODE1", 0},
        lookup_case{"nine_characters", "NODENAME1\r\n", "NODENAME1", 0},
        lookup_case{"last_line_without_line_end", "ALPHA\r\nNODE1", "NODE1", 0},
        lookup_case{"case_counts", "Node1\r\n", "NODE1", 1},
        lookup_case{"trailing_blank_counts", "NODE1 \r\n", "NODE1", 1},
        lookup_case{"empty_list", "", "NODE1", 1},
        lookup_case{"blank_line_matches_empty_name", "\r\n", "", 0},
        lookup_case{"blank_lines_hold_no_name", "\r\n\r\n", "NODE1", 1},
        lookup_case{"behind_ctrl_z_not_read", "ALPHA\r\n\x1aNODE1\r\n", "NODE1", 1},
        lookup_case{"long_line_is_no_name", "NODENAME1NODE1\r\n", "NODE1", 1},
        lookup_case{"long_line_start_is_no_name", "NODENAME12\r\n", "NODENAME1", 1},
        lookup_case{"prefix_is_no_match", "NODE12\r\n", "NODE1", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(node_lookup, every_name_of_a_list_longer_than_the_read_buffer_is_found)
{
	std::string list;
	std::vector<std::string> names;
	for (int i = 0; i < 3000; i++) {
		// Names of varied length and both line ends, so that lines fall
		// across every place of the buffer's edges.
		names.push_back("N" + std::to_string(i * 7) + std::string(static_cast<std::size_t>(i % 4), 'x'));
		list += names.back() + (i % 3 == 0 ? "\n" : "\r\n");
	}
	temp_dir dir;
	dir.write("wall.lst", list);
	std::ostringstream out;
	for (const std::string& name : names)
		ASSERT_EQ(node_in_list(file_path_of(dir.at("wall.lst")), name, out), 0) << name;
	EXPECT_EQ(node_in_list(file_path_of(dir.at("wall.lst")), "N1", out), 1);
	EXPECT_EQ(node_in_list(file_path_of(dir.at("wall.lst")), "N7xx", out), 1);
	EXPECT_EQ(node_in_list(file_path_of(dir.at("wall.lst")), "N0x", out), 1);
	EXPECT_EQ(out.str(), "");
}

TEST(node_lookup_faults, missing_list_is_reported_each_time)
{
	temp_dir dir;
	std::ostringstream out;
	const std::string path = dir.path() + "\\wall.bad";
	EXPECT_EQ(node_in_list(file_path_of(path), "NODE1", out), 1);
	EXPECT_EQ(node_in_list(file_path_of(path), "NODE1", out), 1);
	EXPECT_EQ(out.str(), "Cannot open " + path + "\nCannot open " + path + "\n");
}

TEST(node_lookup_faults, directory_or_fifo_in_place_of_list_cannot_be_opened)
{
	temp_dir dir;
	dir.make_dir("wall.lst");
	ASSERT_EQ(mkfifo(dir.at("wall.bad").c_str(), 0600), 0);
	std::ostringstream out;
	EXPECT_EQ(node_in_list(file_path_of(dir.at("wall.lst")), "NODE1", out), 1);
	EXPECT_EQ(node_in_list(file_path_of(dir.at("wall.bad")), "NODE1", out), 1);
	EXPECT_EQ(out.str(), "Cannot open " + dir.at("wall.lst") + "\nCannot open " + dir.at("wall.bad") + "\n");
}

TEST(node_lookup_faults, read_error_part_way_is_reported)
{
	temp_dir dir;
	dir.write("wall.lst", "ALPHA\r\nNODE1\r\n");
	std::ostringstream out;
	fail_disk_call(2); // the open succeeds, the first read fails
	EXPECT_EQ(node_in_list(file_path_of(dir.at("wall.lst")), "NODE1", out), 1);
	fail_disk_call(0);
	EXPECT_EQ(out.str(), "Cannot read " + dir.at("wall.lst") + "\n");
}

struct append_case {
	const char* name;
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
	std::ostringstream out;
	EXPECT_EQ(append_node(file_path_of(dir.at("wall.lst")), "NODENAME1", out), 0);
	EXPECT_EQ(out.str(), "");
	EXPECT_EQ(dir.read("wall.lst"), c.after);
	EXPECT_EQ(node_in_list(file_path_of(dir.at("wall.lst")), "NODENAME1", out), 0);
}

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
	std::ostringstream out;
	EXPECT_EQ(append_node(file_path_of(dir.at("wall.lst")), "NODE1", out), -1);
	EXPECT_EQ(out.str(), "Cannot open " + dir.at("wall.lst") + "\n");
}

TEST(node_append_faults, failed_write_is_undone_to_the_length_after_the_ctrl_z_cut)
{
	temp_dir dir;
	dir.write("wall.lst", "ALPHA\r\n\x1aJUNK");
	std::ostringstream out;
	// Calls: open, lock, the read for the Ctrl-Z, the cut, then the write.
	fail_disk_call(5);
	EXPECT_EQ(append_node(file_path_of(dir.at("wall.lst")), "NODE1", out), -2);
	fail_disk_call(0);
	EXPECT_EQ(out.str(), "Cannot write " + dir.at("wall.lst") + "\n");
	EXPECT_EQ(dir.read("wall.lst"), "ALPHA\r\n");
}

} // namespace
