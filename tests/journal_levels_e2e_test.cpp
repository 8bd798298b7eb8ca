// Standard error as the journal takes it: when JOURNAL_STREAM names the
// run's standard error, each line on it begins with its level, <3> for a
// failure that makes the exit status 255 and for a usage error, <4> for a
// warning, <6> for what the run did; standard output never carries one.
#include "test_support.h"

#include <cstdio>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using table_cases::PrintTo;

namespace fs = std::filesystem;

void standard_error_is_the_journal()
{
	name_as_journal(STDERR_FILENO);
	setenv("PATH", "/nonexistent", 1);
}

struct level_case {
	const char* name;
	std::vector<std::string> args;
	std::string incoming;
	void (*arrange)(const temp_dir&);
	std::string out; // after the banner, as without JOURNAL_STREAM
	std::string err;
	int status;
};

class journal_levels : public ::testing::TestWithParam<level_case> {};

TEST_P(journal_levels, lead_each_line_of_standard_error)
{
	const level_case& c = GetParam();
	node_dir dir(c.incoming, "NODE1\r\n", "LOKI\r\n");
	c.arrange(dir);
	const run_result r = run_importer(dir.path(), c.args, standard_error_is_the_journal);
	EXPECT_EQ(r.out, c.out.empty() ? "" : banner + c.out);
	EXPECT_EQ(r.err, c.err);
	EXPECT_EQ(r.status, c.status);
}

const std::string message_a = wall_entry("123456NODE1", "S", {"a"});

INSTANTIATE_TEST_SUITE_P(
    journal, journal_levels,
    ::testing::Values(
        level_case{"refusal_and_summary", {}, message_a + wall_entry("123456LOKI", "S", {"b"}),
                   [](const temp_dir&) {}, ".Non-added node LOKI\n" + removing,
                   "<6>wall_importer: refused 1 entries from LOKI: it is in .\\wall.bad\n"
                   "<6>wall_importer: .\\extern\\wall.dat: 1 stored, 1 refused, 0 control "
                   "entries, 0 kept\n",
                   0},
        // An ignored word and a list that counts as empty are warnings; a
        // store that cannot be opened keeps the message: a failure.
        level_case{"warnings_and_a_failure", {"hbu"}, message_a,
                   [](const temp_dir& d) {
	                   fs::remove(d.at("wall.lst"));
	                   d.make_dir("int-wall.dat");
                   },
                   "Cannot open .\\wall.lst\nNon-added node NODE1\n.\x1b[1;31mCannot open "
                   ".\\int-wall.dat file\x1b[0m\n\nKeeping 1 entries in .\\extern\\wall.dat\n",
                   "<4>wall_importer: 'hbu' is not 'hub': running as an ordinary node\n"
                   "<4>wall_importer: .\\wall.lst: No such file or directory\n"
                   "<3>wall_importer: .\\int-wall.dat: Is a directory\n"
                   "<6>wall_importer: .\\extern\\wall.dat: 0 stored, 0 refused, 0 control "
                   "entries, 1 kept\n",
                   255},
        // A missing bad list lets everything through.
        level_case{"missing_bad_list", {}, message_a,
                   [](const temp_dir& d) { fs::remove(d.at("wall.bad")); },
                   "Cannot open .\\wall.bad\n." + removing,
                   "<4>wall_importer: .\\wall.bad: No such file or directory\n"
                   "<6>wall_importer: .\\extern\\wall.dat: 1 stored, 0 refused, 0 control "
                   "entries, 0 kept\n",
                   0},
        // One that is there but cannot be opened keeps what asks it.
        level_case{"bad_list_that_cannot_be_opened", {}, message_a,
                   [](const temp_dir& d) {
	                   fs::remove(d.at("wall.bad"));
	                   d.make_dir("wall.bad");
                   },
                   "Cannot open .\\wall.bad\n\nKeeping 1 entries in .\\extern\\wall.dat\n",
                   "<3>wall_importer: .\\wall.bad: Is a directory\n"
                   "<6>wall_importer: .\\extern\\wall.dat: 0 stored, 0 refused, 0 control "
                   "entries, 1 kept\n",
                   255},
        // A node list that cannot be opened counts as empty for a lookup,
        // and then keeps the ADD that cannot append to it: the same cause,
        // told at both levels.
        level_case{"node_list_that_cannot_be_opened", {}, wall_entry("123456NEWBBS", "ADD"),
                   [](const temp_dir& d) {
	                   fs::remove(d.at("wall.lst"));
	                   d.make_dir("wall.lst");
                   },
                   "Cannot open .\\wall.lst\nNon-added node NEWBBS\nCannot open .\\wall.lst\n"
                   "Adding node NEWBBS\nCannot open .\\wall.lst\n"
                   "\nKeeping 1 entries in .\\extern\\wall.dat\n",
                   "<4>wall_importer: .\\wall.lst: Is a directory\n"
                   "<3>wall_importer: .\\wall.lst: Is a directory\n"
                   "<6>wall_importer: .\\extern\\wall.dat: 0 stored, 0 refused, 0 control "
                   "entries, 1 kept\n",
                   255},
        level_case{"unknown_option", {"-x"}, message_a, [](const temp_dir&) {}, "",
                   "<3>wall_importer: unknown option '-x'\n<3>Try 'wall_importer --help'.\n", 2},
        level_case{"option_beside_check", {"--check", "-x"}, message_a, [](const temp_dir&) {},
                   "",
                   "<3>wall_importer: --check takes no other option beside it\n"
                   "<3>Try 'wall_importer --help'.\n",
                   2}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the run's own standard error, named exactly, gets the prefixes.
struct stream_case {
	const char* name;
	std::function<void()> in_child;
};

class not_the_journal : public ::testing::TestWithParam<stream_case> {};

TEST_P(not_the_journal, leaves_standard_error_as_it_is)
{
	node_dir dir(message_a + wall_entry("123456BADNODE", "S", {"b"}));
	const run_result r = run_importer(dir.path(), {"hbu"}, GetParam().in_child);
	EXPECT_EQ(r.out, banner + ".Non-added node BADNODE\n" + removing);
	EXPECT_EQ(r.err, "wall_importer: 'hbu' is not 'hub': running as an ordinary node\n"
	                 "wall_importer: refused 1 entries from BADNODE: it is in .\\wall.bad\n"
	                 "wall_importer: .\\extern\\wall.dat: 1 stored, 1 refused, 0 control entries, "
	                 "0 kept\n");
	EXPECT_EQ(r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    journal, not_the_journal,
    ::testing::Values(
        stream_case{"not_set", [] { unsetenv("JOURNAL_STREAM"); }},
        // Standard output is a pipe of its own here.
        stream_case{"standard_output", [] { name_as_journal(STDOUT_FILENO); }},
        stream_case{"another_inode", [] { name_as_journal(STDERR_FILENO, "0"); }},
        stream_case{"another_device",
                    [] {
	                    struct stat st {};
	                    fstat(STDERR_FILENO, &st);
	                    const std::string value =
	                        std::to_string(st.st_dev + 1) + ":" + std::to_string(st.st_ino);
	                    setenv("JOURNAL_STREAM", value.c_str(), 1);
                    }},
        stream_case{"trailing_words", [] { name_as_journal(STDERR_FILENO, ":1"); }},
        stream_case{"empty", [] { setenv("JOURNAL_STREAM", "", 1); }},
        stream_case{"no_inode", [] { setenv("JOURNAL_STREAM", "12:", 1); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Where standard output goes to the same stream (as a service's does), a
// line of standard error never begins behind the dots, where the journal
// would not see its level: it begins with a line end. Elsewhere standard
// error is as it ever was.
struct shared_case {
	const char* name;
	bool one_stream;
	bool journal;
	std::string out;
	std::string err;
};

class shared_stream : public ::testing::TestWithParam<shared_case> {};

TEST_P(shared_stream, starts_each_line_of_standard_error_on_a_line_of_its_own)
{
	const shared_case& c = GetParam();
	node_dir dir(message(0) + wall_entry("123456HUBNODE", "LIST SITES", {"NODE1"}) + message(1),
	             "NODE1\r\nHUBNODE\r\n");
	const run_result r = run_importer(dir.path(), {"hbu"}, [&c] {
		if (c.one_stream)
			dup2(STDOUT_FILENO, STDERR_FILENO);
		if (c.journal)
			name_as_journal(STDERR_FILENO);
	});
	EXPECT_EQ(r.out, c.out);
	EXPECT_EQ(r.err, c.err);
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(dir.read("extern/wall.dat"), wall_entry("123456HUBNODE", "LIST SITES", {"NODE1"}));
}

const std::string not_taken =
    "wall_importer: .\\extern\\wall.dat: a listing is not taken by a run started with 'hbu'\n";
const std::string not_hub = "wall_importer: 'hbu' is not 'hub': running as an ordinary node\n";
const std::string shared_summary =
    "wall_importer: .\\extern\\wall.dat: 2 stored, 0 refused, 0 control entries, 1 kept\n";
const std::string kept_listing = "\nKeeping 1 entries in .\\extern\\wall.dat\n";

INSTANTIATE_TEST_SUITE_P(
    journal, shared_stream,
    ::testing::Values(
        shared_case{"one_stream_of_the_journal", true, true,
                    "<4>" + not_hub + banner + ".\n<3>" + not_taken + "." + kept_listing + "<6>" +
                        shared_summary,
                    ""},
        shared_case{"one_stream_elsewhere", true, false,
                    not_hub + banner + "." + not_taken + "." + kept_listing + shared_summary, ""},
        shared_case{"standard_error_alone_the_journal_s", false, true,
                    banner + ".." + kept_listing,
                    "<4>" + not_hub + "<3>" + not_taken + "<6>" + shared_summary}),
    [](const auto& info) { return std::string(info.param.name); });

// What the command line alone says is a failure too.
TEST(journal, standard_output_that_cannot_be_written_is_a_failure)
{
	temp_dir dir;
	const run_result r = run_importer(dir.path(), {"--help"}, [] {
		const int fd = open("/dev/full", O_WRONLY);
		if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0)
			_exit(126);
		close(fd);
		name_as_journal(STDERR_FILENO);
	});
	EXPECT_EQ(r.err, "<3>wall_importer: cannot write to standard output\n");
	EXPECT_EQ(r.status, 255);
}

// Before the run takes its memory, the one line is the journal's too.
TEST(journal, out_of_memory_is_a_failure)
{
#if defined(__SANITIZE_ADDRESS__)
	GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
	GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
#endif
#endif
	node_dir dir(message_a);
	const run_result r = run_importer(dir.path(), {}, [] {
		standard_error_is_the_journal();
		rlimit limit{10u << 20, 10u << 20};
		setrlimit(RLIMIT_AS, &limit);
	});
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err,
	          "<3>wall_importer: out of memory: the run needs more than this process may take\n");
	EXPECT_EQ(r.status, 255);
}

} // namespace
