#include "platform/fault_hook.h"
#include "run/command_line.h"
#include "run/control_entries.h"
#include "run/wall_importer.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <ostream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct role_case {
	std::vector<std::string_view> args;
	bool hub;
};

class role : public ::testing::TestWithParam<role_case> {};

TEST_P(role, hub_only_for_the_single_word_hub)
{
	EXPECT_EQ(is_hub_mode(GetParam().args), GetParam().hub);
}

INSTANTIATE_TEST_SUITE_P(cases, role,
                         ::testing::Values(role_case{{}, false}, role_case{{"hub"}, true},
                                           role_case{{"HUB"}, true}, role_case{{"Hub"}, true},
                                           role_case{{"hub", "x"}, false},
                                           role_case{{"hubs"}, false}, role_case{{"hu"}, false},
                                           role_case{{"node"}, false}));

struct directory_case {
	const char* name;
	bool exists;
	std::string content;
	std::string prefix;
	directory_file_result result;
};

class directory_file : public ::testing::TestWithParam<directory_case> {};

TEST_P(directory_file, first_line_becomes_the_prefix)
{
	const directory_case& c = GetParam();
	temp_dir dir;
	if (c.exists)
		dir.write("torvnet.pth", c.content);
	std::string prefix = ".\\";
	std::string cause;
	EXPECT_EQ(read_directory_file(dir.path() + "\\torvnet.pth", prefix, cause), c.result);
	EXPECT_EQ(prefix, c.prefix);
}

INSTANTIATE_TEST_SUITE_P(
    cases, directory_file,
    ::testing::Values(
        directory_case{"missing", false, "", ".\\", directory_file_result::defaulted},
        directory_case{"empty_file", true, "", ".\\", directory_file_result::defaulted},
        directory_case{"ctrl_z_only", true, "\x1a", ".\\", directory_file_result::defaulted},
        directory_case{"backslash_added", true, "C:\\WALL\r\n", "C:\\WALL\\", directory_file_result::read},
        directory_case{"backslash_kept", true, "C:\\WALL\\\r\n", "C:\\WALL\\", directory_file_result::read},
        directory_case{"no_line_end_keeps_last_letter", true, "C:\\WALL", "C:\\WALL\\", directory_file_result::read},
        directory_case{"posix_slash_kept", true, "/srv/bbs/net/\n", "/srv/bbs/net/", directory_file_result::read},
        directory_case{"empty_first_line_is_empty_prefix", true, "\r\nC:\\OTHER\r\n", "", directory_file_result::read},
        directory_case{"further_lines_ignored", true, "NET\r\nOTHER\r\n", "NET\\", directory_file_result::read},
        directory_case{"nul_in_first_line_is_refused", true,
                       std::string("/srv/x/target\0/whatever/\r\n", 27), ".\\", directory_file_result::nul_byte},
        directory_case{"nul_on_a_later_line_does_not_count", true,
                       std::string("NET\r\nA\0B\r\n", 10), "NET\\", directory_file_result::read},
        directory_case{"nul_behind_a_ctrl_z_does_not_count", true,
                       std::string("NET\x1a\0", 5), "NET\\", directory_file_result::read},
        directory_case{"nul_beyond_what_is_kept_does_not_count", true,
                       std::string(300, 'd') + std::string("\0\r\n", 3),
                       std::string(255, 'd') + "\\", directory_file_result::read}),
    [](const auto& info) { return std::string(info.param.name); });

struct unreadable_directory_case {
	const char* name;
	void (*make)(const temp_dir&);
	std::string cause;
};

void PrintTo(const unreadable_directory_case& c, std::ostream* os)
{
	*os << c.name;
}

class unreadable_directory_file : public ::testing::TestWithParam<unreadable_directory_case> {};

TEST_P(unreadable_directory_file, is_there_but_cannot_be_read_and_keeps_the_prefix)
{
	temp_dir dir;
	GetParam().make(dir);
	std::string prefix = ".\\";
	std::string cause;
	EXPECT_EQ(read_directory_file(dir.at("torvnet.pth"), prefix, cause),
	          directory_file_result::unreadable);
	EXPECT_EQ(cause, GetParam().cause);
	EXPECT_EQ(prefix, ".\\");
}

INSTANTIATE_TEST_SUITE_P(
    directory_file_faults, unreadable_directory_file,
    ::testing::Values(
        unreadable_directory_case{"directory", [](const temp_dir& d) { d.make_dir("torvnet.pth"); },
                                  "Is a directory"},
        unreadable_directory_case{"fifo",
                                  [](const temp_dir& d) {
	                                  ASSERT_EQ(mkfifo(d.at("torvnet.pth").c_str(), 0600), 0);
                                  },
                                  "not a regular file"},
        unreadable_directory_case{"link_to_nothing",
                                  [](const temp_dir& d) {
	                                  ASSERT_EQ(symlink("gone", d.at("torvnet.pth").c_str()), 0);
                                  },
                                  "a symbolic link that leads nowhere"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(directory_file_faults, read_error_is_unreadable)
{
	temp_dir dir;
	dir.write("torvnet.pth", "NET\r\n");
	std::string prefix = ".\\";
	std::string cause;
	fail_next(disk_call::read);
	EXPECT_EQ(read_directory_file(dir.at("torvnet.pth"), prefix, cause),
	          directory_file_result::unreadable);
	fail_disk_call(0);
	EXPECT_EQ(cause, "Input/output error");
	EXPECT_EQ(prefix, ".\\");
}

TEST(entry_lines, end_marks_and_control_words)
{
	EXPECT_TRUE(is_end_mark("\x01\x01\x01"));
	EXPECT_TRUE(is_end_mark("\x01\x01\x01 rest"));
	EXPECT_FALSE(is_end_mark("\x01\x01"));
	EXPECT_FALSE(is_end_mark("x\x01\x01\x01"));
	EXPECT_EQ(control_word_of("ADD"), control_word::add);
	EXPECT_EQ(control_word_of("LIST SITES"), control_word::list_sites);
	EXPECT_EQ(control_word_of("DELETE"), control_word::remove);
	EXPECT_EQ(control_word_of("add"), control_word::none);
	EXPECT_EQ(control_word_of("ADD "), control_word::none);
	EXPECT_EQ(control_word_of("LIST SITES!"), control_word::none);
}

TEST(entry_loop, runs_in_process_on_a_given_file)
{
	temp_dir dir;
	dir.write("wall.lst", "NODE1\r\n");
	dir.write("wall.bad", "");
	dir.write("in", wall_entry("123456NODE1", "Hello", {"one", "two"}) +
	                    wall_entry("123456NODE2", "Again", {"three"}));
	run_state run;
	run.files = node_files_in(dir.path() + "/", dir.path() + "/");
	text_reader in;
	ASSERT_EQ(in.open(dir.at("in")), 0);
	std::ostringstream out;
	EXPECT_EQ(import_entries(run, in, out), 0);
	EXPECT_EQ(out.str(), ".Non-added node NODE2\n.");
	EXPECT_EQ(compare_store(dir.read("int-wall.dat"),
	                        {stored_record("Hello", "NODE1", "two"),
	                         stored_record("Again", "NODE2", "three")}),
	          "");
}

} // namespace
