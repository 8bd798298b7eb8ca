/*
 * Calls parts of the importer inside the test process: the check of the arguments for hub mode,
 * the reading of torvnet.pth, the taking apart of an incoming file into entries, and one import
 * pass. Most rules sit in tables whose rows give an input and the expected result, run by one
 * parameterised test each. The entry reader's calls are first written out as one string of tokens,
 * so that a row can state order, content and byte spans together. Tests of failing reads arm the
 * fault hook, which the whole process shares, just before the call and reset it straight after.
 */
#include "platform/fault_hook.h"
#include "run/command_line.h"
#include "run/control_entries.h"
#include "run/file_import.h"
#include "run/wall_importer.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <ostream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using table_cases::PrintTo;

struct role_case {
	std::vector<std::string_view> args;
	bool hub;
};

class role : public ::testing::TestWithParam<role_case> {};

TEST_P(role, hub_only_for_the_single_word_hub)
{
	EXPECT_EQ(is_hub_mode(GetParam().args), GetParam().hub);
}

// The word matches in any mix of cases, but it must be whole and stand alone: "hubs", "hu" and
// "hub" with a second argument all give false. The arguments come without the program's name, so
// no arguments is the empty list.
INSTANTIATE_TEST_SUITE_P(cases, role,
                         ::testing::Values(role_case{{}, false}, role_case{{"hub"}, true},
                                           role_case{{"HUB"}, true}, role_case{{"Hub"}, true},
                                           role_case{{"hub", "x"}, false},
                                           role_case{{"hubs"}, false}, role_case{{"hu"}, false},
                                           role_case{{"node"}, false}));

// With exists false no file is made and content goes unused. prefix is the value expected after
// the call, since the test itself sets the starting value.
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
	// Starts at the default, so the rows that expect defaulted or nul_byte check that the caller
	// still has a usable prefix afterwards.
	std::string prefix = ".\\";
	std::string cause;
	// The path joins the directory and the name with a backslash, while the file lies inside the
	// directory, so the rows that expect read also need that separator understood as a directory
	// separator.
	EXPECT_EQ(read_directory_file(dir.path() + "\\torvnet.pth", prefix, cause), c.result);
	EXPECT_EQ(prefix, c.prefix);
}

// Contents with a NUL are built with an explicit length, because a std::string made from a plain
// literal would stop at the first NUL. An empty first line differs from an empty file: it is read
// as an empty prefix and gets no backslash, while the empty file leaves the default. In the last
// row the line has 300 letters, of which 255 are kept and a backslash added; the NUL at offset 300
// lies beyond them and does not refuse the file.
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
	// A plain function pointer, so the lambdas in the table can capture nothing and get the
	// directory as their argument.
	void (*make)(const temp_dir&);
	std::string cause;
};

class unreadable_directory_file : public ::testing::TestWithParam<unreadable_directory_case> {};

TEST_P(unreadable_directory_file, is_there_but_cannot_be_read_and_keeps_the_prefix)
{
	temp_dir dir;
	GetParam().make(dir);
	std::string prefix = ".\\";
	std::string cause;
	// Something under this name that can't be read must not pass for a missing file, which gives
	// defaulted in the table above.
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
	                                  // A plain open of a FIFO for reading waits for a writer, and
	                                  // none comes here, so a reader that did that would hang the
	                                  // test. ASSERT_EQ leaves just this lambda when it fails; the
	                                  // test body still goes on.
	                                  ASSERT_EQ(mkfifo(d.at("torvnet.pth").c_str(), 0600), 0);
                                  },
                                  "not a regular file"},
        unreadable_directory_case{"link_to_nothing",
                                  [](const temp_dir& d) {
	                                  // The target is relative to the link's own directory, where
	                                  // nothing has that name. Opening such a link fails with the
	                                  // same error as a missing file, so the two have to be told
	                                  // apart in another way.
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
	// Reached even when the check above fails, because EXPECT_EQ does not return; with ASSERT_EQ
	// the hook could stay armed for the tests that follow.
	fail_disk_call(0);
	EXPECT_EQ(cause, "Input/output error");
	EXPECT_EQ(prefix, ".\\");
}

TEST(entry_lines, end_marks_and_control_words)
{
	// An end mark is recognised by its first three bytes, whatever follows, while a control word
	// must match the whole line, with its case and without a trailing blank.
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

// How the entry reader takes a file apart: each step as a token, H[node],
// S[second line] (with ! for a control word), T[text line]; and how each
// entry ended, C (complete, with its last text), P (passed over), X (cut
// off) or R (read failed), with its byte span. Until a read meets the end
// of the file, what follows the last end mark is one more entry, cut off
// with no bytes.
std::string entry_steps(const std::string& bytes)
{
	temp_dir dir;
	dir.write("in", bytes);
	text_reader in;
	if (in.open(dir.at("in")) != 0)
		return "cannot open";
	entry_reader entries(in);
	std::string steps;
	// Refers to the reader's own parts, which change with each next(), so what a step shows must
	// be copied into steps before the following call.
	const entry_parts& p = entries.parts();
	// Asked between entries only. After an end mark with a line end no read has met the end of the
	// file yet, so one more round runs and gives the empty cut-off entry, such as X38-38; a last
	// mark without a line end meets it at once and no such entry follows.
	while (!entries.at_end()) {
		for (;;) {
			const entry_step step = entries.next();
			// Goes into the tokens that end an entry; start() then still gives the entry's first
			// byte, and offset() the byte after the last one it used.
			const std::string span =
			    std::to_string(entries.start()) + "-" + std::to_string(entries.offset());
			if (!steps.empty())
				steps += ' ';
			if (step == entry_step::header) {
				steps += "H[" + p.node + "]";
				continue;
			}
			if (step == entry_step::second_line) {
				steps += "S[" + p.second_line + "]" + (p.word != control_word::none ? "!" : "");
				continue;
			}
			if (step == entry_step::text_line) {
				steps += "T[" + p.last_text + "]";
				continue;
			}
			if (step == entry_step::complete)
				steps += "C" + span + "[" + p.last_text + "]";
			else if (step == entry_step::passed_over)
				steps += "P" + span;
			else if (step == entry_step::cut_off)
				steps += "X" + span;
			else
				steps += "R" + span;
			break;
		}
	}
	return steps;
}

struct entry_steps_case {
	const char* name;
	std::string bytes;
	const char* steps;
};

class entry_reading : public ::testing::TestWithParam<entry_steps_case> {};

TEST_P(entry_reading, gives_each_part_and_how_the_entry_ended)
{
	EXPECT_EQ(entry_steps(GetParam().bytes), GetParam().steps);
}

// Has no line end, so that each row can add \r\n, a lone \n or nothing.
const std::string mark = "\x01\x01\x01";

// Spans count the bytes of the file, not of the parts. In the first row the lines take 13, 6, 7, 7
// and 5 bytes, which makes 0-38. The node starts at the seventh character and is cut at nine
// characters or a NUL, yet the bytes cut away still count: NO\0DE1 gives H[NO] and a span of 22. A
// Ctrl-Z ends the file and is left out of the span, hence X0-13. The empty brackets of C16-30 show
// that the last text of the entry before is not carried over.
INSTANTIATE_TEST_SUITE_P(
    entry_reader, entry_reading,
    ::testing::Values(
        entry_steps_case{"whole_message",
                         "123456NODE1\r\nSubj\r\nline1\r\nline2\r\n" + mark + "\r\n",
                         "H[NODE1] S[Subj] T[line1] T[line2] C0-38[line2] X38-38"},
        entry_steps_case{"lone_line_feeds", "123456A\nS\nt\n" + mark + "\n123456B\nS\n" + mark + "\n",
                         "H[A] S[S] T[t] C0-16[t] H[B] S[S] C16-30[] X30-30"},
        entry_steps_case{"stray_end_mark_where_the_header_belongs",
                         mark + "\r\n123456N2\r\nS\r\n" + mark + "\r\n",
                         "P0-5 H[N2] S[S] C5-23[] X23-23"},
        entry_steps_case{"end_mark_where_the_second_line_belongs",
                         "123456NODE1\r\n" + mark + "\r\n", "H[NODE1] P0-18 X18-18"},
        entry_steps_case{"control_word", "123456N\r\nADD\r\n" + mark + "\r\n", "H[N] S[ADD]! C0-19[] X19-19"},
        entry_steps_case{"cut_off_by_the_end_of_the_file", "123456NODE1\r\nSubj\r\ntext",
                         "H[NODE1] S[Subj] T[text] X0-23"},
        entry_steps_case{"cut_off_by_a_ctrl_z", "123456N\r\nS\r\nt\x1a" + mark + "\r\n",
                         "H[N] S[S] T[t] X0-13"},
        entry_steps_case{"end_mark_without_a_line_end", "123456N\r\nS\r\n" + mark,
                         "H[N] S[S] C0-15[]"},
        entry_steps_case{"node_cut_at_a_nul", std::string("123456NO\0DE1\r\nS\r\n", 17) + mark + "\r\n",
                         "H[NO] S[S] C0-22[] X22-22"},
        entry_steps_case{"node_cut_to_nine_characters",
                         "123456ABCDEFGHIJKL\r\nS\r\n" + mark + "\r\n", "H[ABCDEFGHI] S[S] C0-28[] X28-28"},
        entry_steps_case{"header_too_short_for_a_node", "12345\r\nS\r\n" + mark + "\r\n",
                         "H[] S[S] C0-15[] X15-15"},
        entry_steps_case{"empty_file", "", "X0-0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(entry_reader_faults, read_error_ends_the_entry_as_read_failed)
{
	// Armed before the helper writes and opens its file; neither of these uses up the fault, so it
	// strikes the first next() with no byte taken. The single token also shows that at_end() holds
	// after a failed read, or the loop would go on.
	fail_next(disk_call::read);
	const std::string steps = entry_steps("123456N\r\nS\r\n" + mark + "\r\n");
	fail_disk_call(0);
	EXPECT_EQ(steps, "R0-0");
}

TEST(entry_loop, runs_in_process_on_a_given_file)
{
	temp_dir dir;
	dir.write("wall.lst", "NODE1\r\n");
	dir.write("wall.bad", "");
	dir.write("in", wall_entry("123456NODE1", "Hello", {"one", "two"}) +
	                    wall_entry("123456NODE2", "Again", {"three"}));
	run_state run;
	run.settings.files = node_files_in(dir.path() + "/", dir.path() + "/");
	file_import in(run, file_path_of(dir.at("in")), dir.at("in"));
	std::ostringstream out;
	// import_entries needs a begin that gave ready, so the test stops here otherwise.
	ASSERT_EQ(in.begin(out), import_start::ready);
	EXPECT_EQ(in.import_entries(out), pass_end::read_to_end);
	// Each stored entry prints a dot. NODE2 is not in wall.lst, which adds a notice before its dot
	// but does not keep the entry out of the store. The banner and the removing line of a whole
	// run are not printed by these two calls.
	EXPECT_EQ(out.str(), ".Non-added node NODE2\n.");
	// A record keeps the last text line of its entry, so "one" is dropped and "two" stored.
	EXPECT_EQ(compare_store(dir.read("int-wall.dat"),
	                        {stored_record("Hello", "NODE1", "two"),
	                         stored_record("Again", "NODE2", "three")}),
	          "");
}

} // namespace
