// The place a follower goes on from in a store that a trim put in place of
// the one it showed, and the records it keeps to find it.
#include "test_support.h"
#include "walldata/store_reading.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

using table_cases::PrintTo;

// The records of the letters: records of one letter are the same byte for
// byte.
std::string records_of(const std::string& letters)
{
	std::string records;
	for (const char c : letters)
		records += record_bytes("Re: wall", std::string("NODE") + c,
		                        std::string("\x1b[1;31mtext ") + c);
	return records;
}

shown_run run_of(const std::string& letters)
{
	shown_run run;
	const std::string records = records_of(letters);
	note_shown(run, records.data(), letters.size());
	return run;
}

TEST(shown_run, keeps_the_last_eight_records_shown)
{
	shown_run run = run_of("ABCDE");
	const std::string more = records_of("FGHIJ");
	note_shown(run, more.data(), 5);
	EXPECT_EQ(records_in(run), 8u);
	EXPECT_EQ(run.records, records_of("CDEFGHIJ"));
	EXPECT_EQ(last_shown(run), records_of("J"));
	EXPECT_EQ(last_shown(shown_run{}), "");
}

struct place_case {
	const char* name;
	std::string shown; // the letters of the records shown, oldest first
	std::string store; // the letters of the records of the new store
	place_look look;
	off_t records; // how many records stand before the place (0 when none is)
};

class place_behind : public ::testing::TestWithParam<place_case> {};

TEST_P(place_behind, is_behind_the_records_shown_last)
{
	const place_case& c = GetParam();
	temp_dir dir;
	dir.write("int-wall.dat", records_of(c.store));
	const int fd = open(dir.at("int-wall.dat").c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	const store_place place = find_place_behind(fd, run_of(c.shown));
	close(fd);
	EXPECT_EQ(place.look, c.look);
	EXPECT_EQ(place.records, c.records);
}

INSTANTIATE_TEST_SUITE_P(
    cases, place_behind,
    ::testing::Values(
        place_case{"nothing_shown", "", "AB", place_look::not_there, 0},
        place_case{"an_empty_store", "AB", "", place_look::not_there, 0},
        place_case{"none_of_them", "ABC", "DEF", place_look::not_there, 0},
        place_case{"the_last_alone_kept", "ABC", "CD", place_look::behind_run, 1},
        // A B A also ends with A, the record shown last, at the start.
        place_case{"a_run_that_ends_as_it_starts", "ABAABA", "ABAD", place_look::behind_run, 3},
        // Fewer than all of them count only at the start, where a trim
        // leaves them.
        place_case{"part_of_the_run_further_in", "ABC", "DBC", place_look::not_there, 0},
        place_case{"the_whole_run_further_in", "ABCDEFGHIJ", "BCDEFGHIJK", place_look::behind_run,
                   9},
        place_case{"the_whole_run_across_two_chunks", "ABCDEFGH",
                   std::string(252, 'Z') + "ABCDEFGHIJ", place_look::behind_run, 260},
        // The eight shown last, all one message, end at 8, 9 and 10.
        place_case{"one_message_over_and_over", "AAAAAAAAAA", "AAAAAAAAAAB",
                   place_look::behind_run, 10},
        place_case{"the_longest_run_at_the_start", "XAA", "AAB", place_look::behind_run, 2},
        // A again behind C: the last record shown, but not the run that ends
        // with it.
        place_case{"the_last_record_again_further_in", "ABAABA", "BACA", place_look::behind_run,
                   2}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
