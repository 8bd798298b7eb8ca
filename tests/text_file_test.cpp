#include "platform/fault_hook.h"
#include "platform/text_file.h"
#include "line_passing.h"
#include "test_support.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

struct read_step {
	line_read result;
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
	    {"empty", "", {{line_read::ended, "", true}}},
	    {"crlf_and_lf", "abc\r\ndef\n", {{line_read::line, "abc", false}, {line_read::line, "def", false}, {line_read::ended, "", true}}},
	    {"lone_cr_is_a_character", "a\rb\r\n", {{line_read::line, "a\rb", false}, {line_read::ended, "", true}}},
	    {"cr_at_end_of_file", "x\r", {{line_read::line, "x\r", true}}},
	    {"last_line_without_line_end", "abc\r\nC:\\WALL", {{line_read::line, "abc", false}, {line_read::line, "C:\\WALL", true}}},
	    {"ctrl_z_ends_the_text", "ab\x1a" "cd\r\n", {{line_read::line, "ab", true}, {line_read::ended, "", true}}},
	    {"ctrl_z_alone", "\x1a\r\nabc\r\n", {{line_read::ended, "", true}}},
	    {"empty_lines", "\r\n\n", {{line_read::line, "", false}, {line_read::line, "", false}, {line_read::ended, "", true}}},
	    {"long_line_keeps_its_start", long_a + "\r\nnext\r\n",
	     {{line_read::line, kept_a, false}, {line_read::line, "next", false}, {line_read::ended, "", true}}},
	    {"end_mark_without_line_end", "\x01\x01\x01", {{line_read::line, "\x01\x01\x01", true}}},
	    {"crlf_across_buffer_fills", split + "\r\ny\r\n",
	     {{line_read::line, std::string(max_kept_line, 'x'), false}, {line_read::line, "y", false}}},
	    {"nul_bytes_are_kept", std::string("a\0b\r\n", 5), {{line_read::line, std::string("a\0b", 3), false}}},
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
		if (step.result != line_read::line)
			continue;
		text_reader r;
		ASSERT_EQ(r.open(dir.at("f")), 0);
		EXPECT_EQ(r.find_line(step.line), line_read::line) << "line " << step.line.substr(0, 20);
	}
	text_reader r;
	ASSERT_EQ(r.open(dir.at("f")), 0);
	EXPECT_EQ(r.find_line("absent"), line_read::ended);
	EXPECT_TRUE(r.at_end());
}

// The lines read_lines gives, and how it ended.
std::pair<line_read, std::vector<std::string>> lines_in_turn(const std::string& path)
{
	text_reader r;
	EXPECT_EQ(r.open(path), 0);
	std::vector<std::string> given;
	const line_read end = r.read_lines([&](std::string_view line) {
		given.emplace_back(line);
		return true;
	});
	return {end, given};
}

// The same through read_blocks, each block's lines taken one by one.
std::pair<line_read, std::vector<std::string>> lines_in_blocks(const std::string& path)
{
	text_reader r;
	EXPECT_EQ(r.open(path), 0);
	std::vector<std::string> given;
	const line_read end = r.read_blocks(
	    [&](std::string_view lines) {
		    EXPECT_TRUE(lines.ends_with('\n'));
		    for (line_block block(lines); !block.at_end();)
			    given.emplace_back(block.next_line());
		    return true;
	    },
	    [&](std::string_view line) {
		    given.emplace_back(line);
		    return true;
	    });
	return {end, given};
}

TEST_P(line_reading, lines_given_in_turn_or_in_blocks_are_those_read_one_by_one)
{
	const line_case& c = GetParam();
	temp_dir dir;
	dir.write("f", c.bytes);
	std::vector<std::string> expected;
	for (const read_step& step : c.steps)
		if (step.result == line_read::line)
			expected.push_back(step.line);
	for (auto [end, given] : {lines_in_turn(dir.at("f")), lines_in_blocks(dir.at("f"))}) {
		if (c.steps.back().result == line_read::line && !c.steps.back().at_end) {
			// The case stops short of the text's end.
			given.resize(std::min(given.size(), expected.size()));
		} else {
			EXPECT_EQ(end, line_read::ended);
		}
		EXPECT_EQ(given, expected);
	}
}

// A stop leaves the reader after the line that asked for it: the next line
// read is the one after it.
std::pair<line_read, std::string> line_after_a_stop(const std::string& path, std::size_t stop_at)
{
	text_reader r;
	EXPECT_EQ(r.open(path), 0);
	std::size_t given = 0;
	EXPECT_EQ(r.read_lines([&](std::string_view) { return given++ != stop_at; }), line_read::line);
	std::string line;
	const line_read next = r.read_line(line);
	return {next, line};
}

TEST_P(line_reading, lines_given_in_turn_stop_after_the_line_that_says_so)
{
	const line_case& c = GetParam();
	temp_dir dir;
	dir.write("f", c.bytes);
	std::vector<read_step> lines;
	for (const read_step& step : c.steps)
		if (step.result == line_read::line)
			lines.push_back(step);
	for (std::size_t i = 0; i + 1 < lines.size(); i++)
		EXPECT_EQ(line_after_a_stop(dir.at("f"), i), std::make_pair(line_read::line, lines[i + 1].line))
		    << "stopped at line " << i;
}

INSTANTIATE_TEST_SUITE_P(cases, line_reading, ::testing::ValuesIn(line_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Line ends are looked for a block of bytes at a time: lines of every length
// up to past a block, with a CR LF or a LF, put a line end (and the CR of a
// CR LF) at every place of a block, on both sides of a block's edge, and
// across the edge of the reader's first read.
TEST(line_blocks, lines_ending_anywhere_are_those_read_one_by_one)
{
	temp_dir dir;
	std::string text;
	while (text.size() < 16384 + 2000)
		for (std::size_t len = 0; len <= 70; len++)
			text += std::string(len, static_cast<char>('a' + len % 26)) + (len % 3 == 0 ? "\n" : "\r\n");
	text += std::string(400, 'z') + "\r\n" + "last";
	dir.write("f", text);
	text_reader r;
	ASSERT_EQ(r.open(dir.at("f")), 0);
	std::vector<std::string> expected;
	std::string line;
	while (r.read_line(line) == line_read::line)
		expected.push_back(line);
	ASSERT_GT(expected.size(), 500u);
	EXPECT_EQ(lines_in_turn(dir.at("f")), std::make_pair(line_read::ended, expected));
	EXPECT_EQ(lines_in_blocks(dir.at("f")), std::make_pair(line_read::ended, expected));
	for (std::size_t i = 0; i + 1 < expected.size(); i += 37)
		ASSERT_EQ(line_after_a_stop(dir.at("f"), i), std::make_pair(line_read::line, expected[i + 1]))
		    << "stopped at line " << i;
}

TEST(line_reading_faults, missing_file_cannot_be_opened)
{
	temp_dir dir;
	text_reader r;
	EXPECT_EQ(r.open(dir.at("missing")), -1);
}

TEST(line_reading_faults, read_error_ends_the_text)
{
	temp_dir dir;
	dir.write("f", "abc\r\n");
	text_reader r;
	ASSERT_EQ(r.open(dir.at("f")), 0);
	std::string line;
	fail_next(disk_call::read);
	EXPECT_EQ(r.read_line(line), line_read::failed);
	fail_disk_call(0);
	EXPECT_TRUE(r.at_end());
}

TEST(line_reading_memory, a_huge_line_does_not_grow_the_line)
{
	temp_dir dir;
	dir.write("f", std::string(20 * 1024 * 1024, 'z') + "\r\nend\r\n");
	text_reader r;
	ASSERT_EQ(r.open(dir.at("f")), 0);
	std::string line;
	ASSERT_EQ(r.read_line(line), line_read::line);
	EXPECT_EQ(line.size(), max_kept_line);
	EXPECT_LE(line.capacity(), 4 * max_kept_line);
	ASSERT_EQ(r.read_line(line), line_read::line);
	EXPECT_EQ(line, "end");
}

TEST(line_reading, tells_where_lines_start_and_the_text_ends)
{
	temp_dir dir;
	dir.write("f", "ab\r\ncd\nef");
	text_reader r;
	ASSERT_EQ(r.open(dir.at("f")), 0);
	std::string line;
	EXPECT_EQ(r.offset(), 0);
	ASSERT_EQ(r.read_line(line), line_read::line);
	EXPECT_EQ(r.offset(), 4);
	ASSERT_EQ(r.read_line(line), line_read::line);
	EXPECT_EQ(r.offset(), 7);
	ASSERT_EQ(r.read_line(line), line_read::line);
	EXPECT_TRUE(r.at_end());
	EXPECT_EQ(r.end_offset(), 9);
	EXPECT_FALSE(r.ended_by_ctrl_z());

	dir.write("z", "ab\r\n\x1a" "cd");
	ASSERT_EQ(r.open(dir.at("z")), 0);
	ASSERT_EQ(r.read_line(line), line_read::line);
	EXPECT_EQ(r.read_line(line), line_read::ended);
	EXPECT_EQ(r.end_offset(), 4);
	EXPECT_TRUE(r.ended_by_ctrl_z());
}

TEST(line_reading_faults, fifo_or_directory_is_not_opened)
{
	temp_dir dir;
	dir.make_dir("d");
	ASSERT_EQ(mkfifo(dir.at("p").c_str(), 0600), 0);
	text_reader r;
	EXPECT_EQ(r.open(dir.at("d")), -1);
	EXPECT_EQ(r.open(dir.at("p")), -1);
}

// What reading line by line finds for `wanted` in the file `path`: whether
// a line equals it, and then the line after the first one that does.
std::pair<line_read, std::string> found_by_reading(const std::string& path, const std::string& wanted)
{
	text_reader r;
	EXPECT_EQ(r.open(path), 0);
	std::string line;
	line_read got;
	while ((got = r.read_line(line)) == line_read::line && line != wanted) {
	}
	if (got != line_read::line)
		return {got, ""};
	r.read_line(line);
	return {got, line};
}

// The same found by find_line.
std::pair<line_read, std::string> found_by_finding(const std::string& path, const std::string& wanted)
{
	text_reader r;
	EXPECT_EQ(r.open(path), 0);
	const line_read got = r.find_line(wanted);
	std::string line;
	if (got == line_read::line)
		r.read_line(line);
	return {got, line};
}

// Lines that share much with `wanted` and are not equal to it: they end as
// it does, start as it does, are a character longer or shorter, or differ
// in the middle or by a CR.
std::vector<std::string> near_misses(const std::string& wanted)
{
	std::vector<std::string> lines = {wanted + "\r", "\r" + wanted, "q" + wanted};
	if (wanted.size() < max_kept_line)
		lines.push_back(wanted + wanted.substr(0, 1) + "z");
	if (!wanted.empty()) {
		lines.push_back("q" + wanted.substr(1));
		lines.push_back(wanted.substr(0, wanted.size() - 1));
		lines.push_back(wanted.substr(1));
		std::string middle = wanted;
		middle[middle.size() / 2] ^= 1;
		lines.push_back(middle);
	}
	return lines;
}

// Lines of filler, `size` bytes of them.
std::string filler(std::size_t size)
{
	std::string text;
	while (text.size() + 25 <= size)
		text += std::string(23, 'f') + "\r\n";
	if (text.size() < size)
		text += std::string(size - text.size() - 1, 'g') + "\n";
	return text;
}

TEST(line_finding, finds_a_line_wherever_it_lies_among_near_misses)
{
	temp_dir dir;
	const std::size_t edge = 16384; // where the reader's first read ends
	for (std::size_t len : {0, 1, 2, 3, 9, 15, 16, 17, 32, 33, 254, 255}) {
		std::string wanted;
		for (std::size_t i = 0; i < len; i++)
			wanted += static_cast<char>('A' + (i * 7) % 26);
		std::string misses;
		for (const std::string& m : near_misses(wanted))
			misses += m + (misses.size() % 2 == 0 ? "\r\n" : "\n");
		// The wanted line just after the near misses at the start of the
		// file, and with its start or its end near the edge of the first
		// read, at every place of two blocks of the scan around it.
		std::vector<std::size_t> starts;
		for (std::size_t at = 0; at < 10; at++)
			starts.push_back(misses.size() + at);
		for (std::size_t at = edge - len - 36; at < edge - len + 4; at++)
			starts.push_back(at);
		for (std::size_t at = std::max(edge - len + 4, edge - 36); at < edge + 4; at++)
			starts.push_back(at);
		for (std::size_t start : starts) {
			const std::string before = filler(start - misses.size()) + misses;
			for (const char* line_end : {"\r\n", "\n", ""}) {
				SCOPED_TRACE("length " + std::to_string(len) + ", at " + std::to_string(start) +
				             (*line_end == 0 ? ", last" : line_end[0] == '\r' ? ", CR LF" : ", LF"));
				dir.write("f", before + wanted + line_end + (*line_end != 0 ? "after\r\n" : ""));
				const auto by_reading = found_by_reading(dir.at("f"), wanted);
				ASSERT_EQ(by_reading.first, line_read::line);
				ASSERT_EQ(found_by_finding(dir.at("f"), wanted), by_reading);
			}
			dir.write("f", before);
			ASSERT_EQ(found_by_finding(dir.at("f"), wanted), found_by_reading(dir.at("f"), wanted));
		}
	}
}

// What a reader that reads line by line gives for the line after the first
// one that begins with `prefix`, and how that look ended.
std::pair<line_read, std::string> after_start_by_reading(const std::string& path, const std::string& prefix)
{
	text_reader r;
	EXPECT_EQ(r.open(path), 0);
	std::string line;
	line_read got;
	while ((got = r.read_line(line)) == line_read::line && !line.starts_with(prefix)) {
	}
	if (got != line_read::line)
		return {got, ""};
	r.read_line(line);
	return {got, line};
}

// The same through read_blocks, the lines of a block passed over with
// line_block::pass_line_starting.
std::pair<line_read, std::string> after_start_by_passing(const std::string& path, const std::string& prefix)
{
	text_reader r;
	EXPECT_EQ(r.open(path), 0);
	const passed_lines got = pass_to_line_after(r, prefix);
	if (!got.passed)
		return {got.read, ""};
	return {line_read::line, got.after.value_or("")};
}

TEST(line_blocks, passes_to_the_line_a_start_begins_as_reading_them_does)
{
	temp_dir dir;
	const std::string mark = "\x01\x01\x01";
	const std::size_t edge = 16384; // where the reader's first read ends
	// Places that are no line's start, starts cut short, a start after the
	// text's end, and the mark as the whole line or beginning a longer one.
	const std::vector<std::string> texts = {
	    "",
	    mark + "\r\nnext\r\n",
	    "text\r\n" + mark + "\r\nnext\r\n",
	    "a" + mark + "\r\n\x01\x01\r\n\x01\x01\r\x01\r\n" + mark + "more\nnext\n",
	    "\x01\x01" + mark + "\r\n" + mark + "\r\nnext\r\n",
	    "text\r\n\x1a" + mark + "\r\nnext\r\n",
	    "text\r\n" + mark,
	    std::string(300, '\x01') + "\r\nnext\r\n",
	};
	for (const std::string& text : texts) {
		// As the first line, read before the buffer holds any, and behind it.
		for (const std::string& before : {std::string(), std::string("first\r\n")}) {
			SCOPED_TRACE(testing::PrintToString(before + text));
			dir.write("f", before + text);
			ASSERT_EQ(after_start_by_passing(dir.at("f"), mark), after_start_by_reading(dir.at("f"), mark));
		}
	}
	// The mark's line with its start or its end near the edge of the
	// first read.
	for (std::size_t start = edge - 8; start < edge + 4; start++) {
		SCOPED_TRACE("at " + std::to_string(start));
		const std::string before = filler(start - 5) + "\x01\x01\r\n";
		dir.write("f", before + mark + "\r\nnext\r\n");
		const auto by_reading = after_start_by_reading(dir.at("f"), mark);
		ASSERT_EQ(by_reading, std::make_pair(line_read::line, std::string("next")));
		ASSERT_EQ(after_start_by_passing(dir.at("f"), mark), by_reading);
	}
}

struct first_line_case {
	const char* name;
	void (*make)(const temp_dir&); // makes what stands at "f"
	long failing_call;             // the disk call that fails (0: none)
	first_line_result result;
	std::string line;
	std::string cause;
};

class first_line_reading : public ::testing::TestWithParam<first_line_case> {};

TEST_P(first_line_reading, tells_each_way_it_ends)
{
	const first_line_case& c = GetParam();
	temp_dir dir;
	c.make(dir);
	fail_disk_call(c.failing_call);
	const first_line first = read_first_line(dir.at("f"));
	fail_disk_call(0);
	EXPECT_EQ(first.result, c.result);
	EXPECT_EQ(first.line, c.line);
	EXPECT_EQ(first.cause, c.cause);
}

INSTANTIATE_TEST_SUITE_P(
    first_line, first_line_reading,
    ::testing::Values(
        first_line_case{"nothing_there", [](const temp_dir&) {}, 0, first_line_result::absent, "", ""},
        first_line_case{"empty_file", [](const temp_dir& d) { d.write("f", ""); }, 0,
                        first_line_result::no_line, "", ""},
        first_line_case{"ctrl_z_first", [](const temp_dir& d) { d.write("f", "\x1a" "HUB\r\n"); }, 0,
                        first_line_result::no_line, "", ""},
        first_line_case{"empty_first_line", [](const temp_dir& d) { d.write("f", "\r\nHUB\r\n"); }, 0,
                        first_line_result::read, "", ""},
        first_line_case{"only_the_first_line", [](const temp_dir& d) { d.write("f", "HUB\r\nOTHER\r\n"); },
                        0, first_line_result::read, "HUB", ""},
        first_line_case{"no_line_end", [](const temp_dir& d) { d.write("f", "HUB"); }, 0,
                        first_line_result::read, "HUB", ""},
        first_line_case{"long_line_keeps_its_start",
                        [](const temp_dir& d) { d.write("f", long_a + "\r\n"); }, 0,
                        first_line_result::read, std::string(max_kept_line, 'a'), ""},
        first_line_case{"link_is_followed",
                        [](const temp_dir& d) {
	                        d.write("target", "HUB\r\n");
	                        ASSERT_EQ(symlink("target", d.at("f").c_str()), 0);
                        },
                        0, first_line_result::read, "HUB", ""},
        first_line_case{"link_to_nothing",
                        [](const temp_dir& d) { ASSERT_EQ(symlink("gone", d.at("f").c_str()), 0); },
                        0, first_line_result::unreadable, "", "a symbolic link that leads nowhere"},
        first_line_case{"directory", [](const temp_dir& d) { d.make_dir("f"); }, 0,
                        first_line_result::unreadable, "", "Is a directory"},
        first_line_case{"cannot_be_opened", [](const temp_dir& d) { d.write("f", "HUB\r\n"); }, 1,
                        first_line_result::unreadable, "", "Input/output error"},
        // The second read, with the line's start read already.
        first_line_case{"read_fails_part_way_through_the_line",
                        [](const temp_dir& d) { d.write("f", std::string(20000, 'h')); }, 3,
                        first_line_result::unreadable, "", "Input/output error"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
