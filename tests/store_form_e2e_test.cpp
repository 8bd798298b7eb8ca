// A file that is no wall store, in the store's place or named to wall_dump
// and wall_trim: the form every record keeps, and what each program does
// with a file whose records break it.
#include "test_support.h"
#include "walldata/wall_store.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

using table_cases::PrintTo;

// `n` bytes of a fixed pseudo-random sequence, the same in every run.
std::string random_bytes(std::size_t n)
{
	std::mt19937 bytes_of(20261222);
	std::string bytes(n, '\0');
	for (char& b : bytes)
		b = static_cast<char>(bytes_of() & 0xff);
	return bytes;
}

// Records as this program and older ones stored them: zero-filled fields.
const std::string first = stored_record("First", "NODE1", "one");
const std::string second = record_bytes("Second", "NODE2", "\x1b[1;37mtwo");
// A text without a colour prefix, as another program may store it.
const std::string plain = record_bytes("Plain", "ELSEWHERE", "no colour");
const std::string half = record_bytes("Killed", "GONE", "\x1b[1;36mhalf").substr(0, 50);
// A record's start whose second line has no NUL where its field ends.
const std::string bad_half = std::string(32, 'p') + "NODE";

struct form_case {
	const char* name;
	std::string bytes; // a record, or the start of one
	bool breaks;
};

class record_form : public ::testing::TestWithParam<form_case> {};

TEST_P(record_form, is_three_strings_each_with_only_zeros_behind_its_nul)
{
	const form_case& c = GetParam();
	EXPECT_EQ(breaks_record_form(c.bytes.data(), c.bytes.size()), c.breaks);
	if (c.bytes.size() == sizeof(wall_record)) {
		wall_record r;
		std::memcpy(&r, c.bytes.data(), sizeof r);
		EXPECT_EQ(breaks_record_form(r), c.breaks);
	}
}

// `record` with its bytes from `from` up to `to` set to `c`.
std::string with_bytes(std::string record, std::size_t from, std::size_t to, char c)
{
	record.replace(from, to - from, to - from, c);
	return record;
}

INSTANTIATE_TEST_SUITE_P(
    store_form, record_form,
    ::testing::Values(
        form_case{"stored_record", first, false},
        form_case{"text_without_colour", plain, false},
        form_case{"every_field_full", stored_record(std::string(31, 's'), std::string(9, 'n'),
                                                    std::string(73, 't')),
                  false},
        form_case{"all_zeros", std::string(123, '\0'), false},
        form_case{"second_line_without_nul", with_bytes(first, 0, 32, 's'), true},
        form_case{"node_without_nul", with_bytes(first, 32, 42, 'n'), true},
        form_case{"text_without_nul", with_bytes(first, 42, 123, 't'), true},
        form_case{"byte_behind_the_second_lines_nul", with_bytes(first, 31, 32, 'x'), true},
        form_case{"byte_behind_the_nodes_nul", with_bytes(first, 41, 42, 'x'), true},
        form_case{"byte_behind_the_texts_nul", with_bytes(first, 122, 123, 'x'), true},
        form_case{"random_record", random_bytes(123), true},
        form_case{"no_bytes", "", false},
        form_case{"start_inside_the_second_line", std::string(31, 'p'), false},
        form_case{"start_up_to_the_texts_nul", first.substr(0, 52), false},
        form_case{"all_but_the_last_byte", first.substr(0, 122), false},
        form_case{"start_of_a_text_without_colour", plain.substr(0, 60), false},
        form_case{"start_with_a_whole_second_line_without_nul", bad_half, true},
        form_case{"start_with_a_byte_behind_a_nul", std::string("ab\0c", 4), true}),
    [](const auto& info) { return std::string(info.param.name); });

// The importer meets a store: a wall store is appended to (after a
// partial record is cut off it), anything else is left as it was.
struct import_case {
	const char* name;
	std::string store;
	bool refused;
	std::string out;
	std::string kept; // of the store's bytes, those that stay before the new records
};

class importing_into : public ::testing::TestWithParam<import_case> {};

const std::string refused_out = banner + ".\x1b[1;31mCannot open .\\int-wall.dat file\x1b[0m\n" +
                                "\nKeeping 2 entries in .\\extern\\wall.dat\n";

TEST_P(importing_into, a_file_that_is_no_wall_store_is_never_cut_or_appended_to)
{
	const import_case& c = GetParam();
	const std::string incoming = messages(0, 2);
	node_dir dir(incoming);
	dir.write("int-wall.dat", c.store);
	const run_result r = run_importer(dir.path());
	EXPECT_EQ(r.out, c.out);
	const std::string after = dir.read("int-wall.dat");
	if (c.refused) {
		EXPECT_EQ(r.err, "wall_importer: .\\int-wall.dat: not a wall store\n" + summary_of_incoming +
		                     "0 stored, 0 refused, 0 control entries, 2 kept\n");
		EXPECT_EQ(r.status, 255);
		EXPECT_TRUE(after == c.store) << "the store was changed";
		EXPECT_EQ(dir.read("extern/wall.dat"), incoming);
		EXPECT_EQ(dir.names("extern"), std::vector<std::string>{"wall.dat"});
	} else {
		EXPECT_EQ(r.err, summary_of_incoming + "2 stored, 0 refused, 0 control entries, 0 kept\n");
		EXPECT_EQ(r.status, 0);
		EXPECT_TRUE(after.substr(0, c.kept.size()) == c.kept) << "the old records changed";
		EXPECT_EQ(compare_store(after.substr(std::min(c.kept.size(), after.size())),
		                        {stored_record("S", "NODE1", "message 0"),
		                         stored_record("S", "NODE1", "message 1")}),
		          "");
		EXPECT_FALSE(dir.exists("extern/wall.dat"));
	}
	EXPECT_EQ(progress_files(dir), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    store_form, importing_into,
    ::testing::Values(
        import_case{"random_1000_bytes", random_bytes(1000), true, refused_out, ""},
        import_case{"random_1230_bytes", random_bytes(1230), true, refused_out, ""},
        import_case{"random_50_bytes", random_bytes(50), true, refused_out, ""},
        import_case{"last_record_breaks_the_form", first + random_bytes(123), true, refused_out,
                    ""},
        import_case{"partial_record_breaks_the_form", first + second + bad_half, true,
                    refused_out, ""},
        import_case{"partial_record_of_a_wall_store", first + second + half, false,
                    banner + ".\x1b[1;31mCut 50 bytes of a partial record off .\\int-wall.dat "
                             "file\x1b[0m\n." + removing,
                    first + second},
        import_case{"text_without_colour", first + plain, false, banner + ".." + removing,
                    first + plain},
        import_case{"a_record_of_zeros", std::string(123, '\0'), false, banner + ".." + removing,
                    std::string(123, '\0')}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(store_form, a_partial_record_left_while_the_run_waited_for_the_lock_is_cut)
{
	node_dir dir(messages(0, 2));
	dir.write("int-wall.dat", first);
	// Another writer holds the store as the run comes to it, and is killed
	// part-way through a record: what the run first saw of the store's
	// length is no longer its length once the lock is the run's.
	const int other = open(dir.at("int-wall.dat").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
	ASSERT_GE(other, 0);
	ASSERT_EQ(flock(other, LOCK_EX), 0);
	started_program run = start_program(importer_binary(), {}, dir.path());
	EXPECT_TRUE(wait_for([&] { return waits_for_lock(run.pid, dir.at("int-wall.dat")); },
	                     std::chrono::seconds(4)));
	ASSERT_EQ(write(other, half.data(), half.size()), static_cast<ssize_t>(half.size()));
	close(other);
	const run_result r = finish_program(run);
	EXPECT_EQ(r.out, banner + ".\x1b[1;31mCut 50 bytes of a partial record off .\\int-wall.dat "
	                          "file\x1b[0m\n." + removing);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(compare_store(dir.read("int-wall.dat"),
	                        {first, stored_record("S", "NODE1", message_text(0)),
	                         stored_record("S", "NODE1", message_text(1))}),
	          "");
}

// The store is judged again each time the run locks it anew, unless it is
// as the run left it: here bullet.exe, run for an ADD while the run has let
// the store go, appends what no wall store ends in.
TEST(store_form, a_store_changed_while_the_run_let_it_go_is_judged_again)
{
	const std::string add = wall_entry("123456NEWNODE", "ADD");
	node_dir dir(messages(0, 1) + add + messages(1, 2));
	dir.write("junk", bad_half);
	dir.write("bullet.exe", "#!/bin/sh\nPATH=/usr/bin:/bin\ncat junk >> int-wall.dat\n");
	ASSERT_EQ(chmod(dir.at("bullet.exe").c_str(), 0755), 0);
	const run_result r =
	    run_importer_within(dir.path(), {"hub"}, [] { setenv("PATH", "/nonexistent", 1); });
	EXPECT_EQ(r.out, banner + ".Non-added node NEWNODE\nAdding node NEWNODE\nHub sending nodelist\n" +
	                     ".\x1b[1;31mCannot open .\\int-wall.dat file\x1b[0m\n" +
	                     "\nKeeping 1 entries in .\\extern\\wall.dat\n");
	EXPECT_EQ(r.err, "wall_importer: .\\int-wall.dat: not a wall store\n" + summary_of_incoming +
	                     "1 stored, 0 refused, 1 control entries, 1 kept\n");
	EXPECT_EQ(r.status, 255);
	const std::string store = dir.read("int-wall.dat");
	ASSERT_EQ(store.size(), 123 + bad_half.size());
	EXPECT_EQ(compare_store(store.substr(0, 123), {stored_record("S", "NODE1", message_text(0))}), "");
	EXPECT_TRUE(store.substr(123) == bad_half) << "the store was changed";
	EXPECT_EQ(dir.read("extern/wall.dat"), messages(1, 2));
}

TEST(store_form, a_torn_record_of_a_stopped_run_is_cut_before_the_store_is_judged)
{
	node_dir dir(messages(0, 3));
	kill_run_at(dir.path(), SYS_write, "/int-wall.dat", 1, {}, true);
	// A power cut kept the start of the second record's text from the disk:
	// zeros, and the text's bytes behind them, break the form.
	std::string store = dir.read("int-wall.dat");
	ASSERT_EQ(store.size(), 3u * 123);
	store.replace(123 + 42, 5, 5, '\0');
	dir.write("int-wall.dat", store);
	const run_result r = run_importer(dir.path());
	EXPECT_EQ(r.out, banner +
	                     "Going on in .\\extern\\wall.dat from byte 32, where an earlier run "
	                     "stopped\n.." + removing);
	// The torn record is cut and stored again: this run's own.
	EXPECT_EQ(r.err, summary_of_incoming + "2 stored, 0 refused, 0 control entries, 0 kept\n");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(check_numbered_store(dir.read("int-wall.dat")), "");
	EXPECT_EQ(dir.read("int-wall.dat").size(), 3u * 123);
}

// wall_trim leaves a file that is no wall store as it was.
struct trim_case {
	const char* name;
	std::string file;
	std::vector<std::string> args;
};

class trimming : public ::testing::TestWithParam<trim_case> {};

TEST_P(trimming, refuses_a_file_that_is_no_wall_store)
{
	const trim_case& c = GetParam();
	temp_dir dir;
	dir.write("bad.dat", c.file);
	const std::string before = dir.snapshot();
	const run_result r = run_trim(dir.path(), c.args);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "wall_trim: bad.dat: not a wall store\n");
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(dir.snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(
    store_form, trimming,
    ::testing::Values(trim_case{"random_1230_bytes", random_bytes(1230), {"--keep", "1", "bad.dat"}},
                      trim_case{"random_1230_bytes_dry_run", random_bytes(1230),
                                {"--dry-run", "--keep", "1", "bad.dat"}},
                      trim_case{"random_1000_bytes_nothing_to_drop", random_bytes(1000),
                                {"--keep", "100", "bad.dat"}},
                      trim_case{"bad_partial_record", first + second + bad_half,
                                {"--keep", "1", "bad.dat"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(store_form, wall_trim_trims_a_store_whose_texts_have_no_colour)
{
	temp_dir dir;
	dir.write("int-wall.dat", plain + plain + first);
	const run_result r = run_trim(dir.path(), {"--keep", "2"});
	EXPECT_EQ(r.out, "Dropped 1 of 3 records from .\\int-wall.dat; 2 remain\n");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(dir.read("int-wall.dat") == plain + first);
}

// wall_dump shows the records before the first that breaks the form, then
// refuses the file as one it cannot read.
struct dump_case {
	const char* name;
	std::string file;
	std::string out;
	int status;
	std::string err;
};

class dumping : public ::testing::TestWithParam<dump_case> {};

const std::string two_lines =
    "0      NODE1      First                            one\n"
    "1      NODE2      Second                           two\n";
const std::string dump_refuses = "cannot read {}: not a wall store\n";

// `err` with "{}" standing for the file's name.
std::string named(std::string err, const std::string& name)
{
	err.replace(err.find("{}"), 2, name);
	return err;
}

TEST_P(dumping, shows_the_records_before_one_that_breaks_the_form)
{
	const dump_case& c = GetParam();
	temp_dir dir;
	dir.write("bad.dat", c.file);
	run_result r = run_dump(dir.path(), {"--plain", "bad.dat"});
	EXPECT_EQ(r.out, c.out);
	EXPECT_EQ(r.err, c.err.empty() ? "" : "wall_dump: " + named(c.err, "bad.dat"));
	EXPECT_EQ(r.status, c.status);

	r = run_dump(dir.path(), {"--plain", "-"}, input_from(dir.at("bad.dat")));
	EXPECT_EQ(r.out, c.out);
	EXPECT_EQ(r.err, c.err.empty() ? "" : "wall_dump: " + named(c.err, "standard input"));
	EXPECT_EQ(r.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(
    store_form, dumping,
    ::testing::Values(
        dump_case{"random_1230_bytes", random_bytes(1230), "", 2, dump_refuses},
        dump_case{"bad_record_behind_good_ones", first + second + random_bytes(123) + first,
                  two_lines, 2, dump_refuses},
        dump_case{"bad_partial_record", first + second + bad_half, two_lines, 2, dump_refuses},
        dump_case{"partial_record_of_a_wall_store", first + second + half, two_lines, 1,
                  "{}: 50 trailing bytes after the last whole record\n"},
        dump_case{"text_without_colour", first + plain,
                  "0      NODE1      First                            one\n"
                  "1      ELSEWHERE  Plain                            no colour\n",
                  0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
