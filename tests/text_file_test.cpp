#include "platform/text_file.h"
#include "test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

namespace {

struct read_step {
	int result;
	std::string line;
	bool at_end;
};

struct line_case {
	const char* name;
	std::string bytes;
	std::vector<read_step> steps;
};

const std::string long_a(300, 'a');

std::vector<line_case> line_cases()
{
	const std::string kept_a(max_kept_line, 'a');
	// A CR LF split across two buffer fills.
	const std::string split(16383, 'x');
	return {
	    {"empty", "", {{0, "", true}}},
	    {"crlf_and_lf", "abc\r\ndef\n", {{1, "abc", false}, {1, "def", false}, {0, "", true}}},
	    {"lone_cr_is_a_character", "a\rb\r\n", {{1, "a\rb", false}, {0, "", true}}},
	    {"cr_at_end_of_file", "x\r", {{1, "x\r", true}}},
	    {"last_line_without_line_end", "abc\r\nC:\\WALL", {{1, "abc", false}, {1, "C:\\WALL", true}}},
	    {"ctrl_z_ends_the_text", "ab\x1a" "cd\r\n", {{1, "ab", true}, {0, "", true}}},
	    {"ctrl_z_alone", "\x1a\r\nabc\r\n", {{0, "", true}}},
	    {"empty_lines", "\r\n\n", {{1, "", false}, {1, "", false}, {0, "", true}}},
	    {"long_line_keeps_its_start", long_a + "\r\nnext\r\n",
	     {{1, kept_a, false}, {1, "next", false}, {0, "", true}}},
	    {"end_mark_without_line_end", "\x01\x01\x01", {{1, "\x01\x01\x01", true}}},
	    {"crlf_across_buffer_fills", split + "\r\ny\r\n",
	     {{1, std::string(max_kept_line, 'x'), false}, {1, "y", false}}},
	    {"nul_bytes_are_kept", std::string("a\0b\r\n", 5), {{1, std::string("a\0b", 3), false}}},
	};
}

class line_reading : public ::testing::TestWithParam<line_case> {};

TEST_P(line_reading, gives_lines_and_end_as_written)
{
	const line_case& c = GetParam();
	temp_dir dir;
	dir.write("f", c.bytes);
	text_reader r;
	ASSERT_EQ(r.open(dir.at("f")), 0);
	EXPECT_FALSE(r.at_end());
	std::string line = "stale";
	for (std::size_t i = 0; i < c.steps.size(); i++) {
		SCOPED_TRACE("read " + std::to_string(i));
		EXPECT_EQ(r.read_line(line), c.steps[i].result);
		EXPECT_EQ(line, c.steps[i].line);
		EXPECT_EQ(r.at_end(), c.steps[i].at_end);
	}
}

TEST_P(line_reading, finding_a_line_agrees_with_reading_them)
{
	const line_case& c = GetParam();
	temp_dir dir;
	dir.write("f", c.bytes);
	for (const read_step& step : c.steps) {
		if (step.result != 1)
			continue;
		text_reader r;
		ASSERT_EQ(r.open(dir.at("f")), 0);
		EXPECT_EQ(r.find_line(step.line), 1) << "line " << step.line.substr(0, 20);
	}
	text_reader r;
	ASSERT_EQ(r.open(dir.at("f")), 0);
	EXPECT_EQ(r.find_line("absent"), 0);
	EXPECT_TRUE(r.at_end());
}

INSTANTIATE_TEST_SUITE_P(cases, line_reading, ::testing::ValuesIn(line_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(line_reading_faults, missing_file_cannot_be_opened)
{
	temp_dir dir;
	text_reader r;
	EXPECT_EQ(r.open(dir.at("missing")), -1);
}

TEST(line_reading_faults, directory_gives_read_error)
{
	temp_dir dir;
	dir.make_dir("d");
	text_reader r;
	ASSERT_EQ(r.open(dir.at("d")), 0);
	std::string line;
	EXPECT_EQ(r.read_line(line), -1);
	EXPECT_TRUE(r.at_end());
}

TEST(line_reading_memory, a_huge_line_does_not_grow_the_line)
{
	temp_dir dir;
	dir.write("f", std::string(20 * 1024 * 1024, 'z') + "\r\nend\r\n");
	text_reader r;
	ASSERT_EQ(r.open(dir.at("f")), 0);
	std::string line;
	ASSERT_EQ(r.read_line(line), 1);
	EXPECT_EQ(line.size(), max_kept_line);
	EXPECT_LE(line.capacity(), 4 * max_kept_line);
	ASSERT_EQ(r.read_line(line), 1);
	EXPECT_EQ(line, "end");
}

TEST(text_writing, lines_end_in_crlf)
{
	temp_dir dir;
	int fd = ::open(dir.at("f").c_str(), O_WRONLY | O_CREAT, 0644);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(write_text_line(fd, "NODE1"), 0);
	EXPECT_EQ(write_text_line(fd, ""), 0);
	::close(fd);
	EXPECT_EQ(dir.read("f"), "NODE1\r\n\r\n");
}

TEST(file_sync, missing_file_is_no_fault)
{
	temp_dir dir;
	EXPECT_EQ(sync_file(dir.at("int-wall.dat")), 0);
	dir.write("int-wall.dat", std::string(123, '\0'));
	EXPECT_EQ(sync_file(dir.at("int-wall.dat")), 0);
}

} // namespace
