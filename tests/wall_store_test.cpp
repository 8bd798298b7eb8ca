/*
 * Tests the wall store's library calls directly on real files in temporary directories, from the
 * byte layout of a record to what happens when the disk fails. A record built by make_record goes
 * through put_wall_record into the burst of a store_hold, which also stands for the store's lock;
 * write_burst appends the burst to the file and let_go_of_store ends the hold. A stored_span kept
 * beside them notes where the run's records lie, and take_back_records later cuts them off by it.
 * The wall_rng passed in supplies the draw for each record's colour, so a seed fixes the draws.
 */
#include "platform/fault_hook.h"
#include "test_support.h"
#include "walldata/store_trim.h"
#include "walldata/wall_store.h"

#include <chrono>
#include <cstddef>
#include <cstring>
#include <gtest/gtest.h>
#include <sstream>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

namespace {

TEST(wall_record_layout, fields_stand_at_their_offsets)
{
	EXPECT_EQ(offsetof(wall_record, second_line), 0u);
	EXPECT_EQ(offsetof(wall_record, node), 32u);
	EXPECT_EQ(offsetof(wall_record, text), 42u);
	// Stores hold raw records back to back, so padding would shift each later record. From node to
	// text are 42 - 32 = 10 bytes, and from text to the end 123 - 42 = 81, room for 80 characters
	// and a NUL.
	EXPECT_EQ(sizeof(wall_record), 123u);
}

struct field_case {
	const char* name;
	// A std::string, since a source may hold a NUL in its middle: of the five bytes AB\0CD only AB
	// is kept.
	std::string src;
	std::string kept;
};

class field_copy : public ::testing::TestWithParam<field_case> {};

TEST_P(field_copy, keeps_a_c_string_and_zero_fills)
{
	const field_case& c = GetParam();
	char field[10];
	// Bytes that copy_field leaves alone would stay X and fail the comparison.
	std::memset(field, 'X', sizeof field);
	copy_field(field, sizeof field, c.src);
	// The kept part is padded with NULs to all ten bytes: AB is followed by eight, 123456789 by
	// one. kept must be no longer than the field, or the unsigned subtraction wraps.
	std::string expected = c.kept + std::string(sizeof field - c.kept.size(), '\0');
	EXPECT_EQ(std::string(field, sizeof field), expected);
}

INSTANTIATE_TEST_SUITE_P(
    cases, field_copy,
    ::testing::Values(field_case{"empty", "", ""}, field_case{"short", "AB", "AB"},
                      field_case{"exactly_fits", "123456789", "123456789"},
                      field_case{"cut_to_size_less_one", "1234567890ABC", "123456789"},
                      field_case{"stops_at_nul", std::string("AB\0CD", 5), "AB"}),
    [](const auto& info) { return std::string(info.param.name); });

struct colour_case {
	const char* name;
	std::string text;
	std::string coloured;
};

class text_colouring : public ::testing::TestWithParam<colour_case> {};

TEST_P(text_colouring, prefixes_and_cuts_to_eighty)
{
	const colour_case& c = GetParam();
	wall_record r{};
	copy_field(r.text, sizeof r.text, c.text);
	// Colour 34 puts the seven bytes ESC [1;34m before the text. With 73 characters that makes 80,
	// which still fit; with 80 it would make 87, so the last seven are dropped.
	colour_text(r, 34);
	std::string expected = c.coloured + std::string(sizeof r.text - c.coloured.size(), '\0');
	EXPECT_EQ(std::string(r.text, sizeof r.text), expected);
}

INSTANTIATE_TEST_SUITE_P(
    cases, text_colouring,
    ::testing::Values(colour_case{"empty_text_is_prefix_alone", "", "\x1b[1;34m"},
                      colour_case{"short", "Hello", "\x1b[1;34mHello"},
                      colour_case{"seventy_three_fill_exactly", std::string(73, 't'),
                                  "\x1b[1;34m" + std::string(73, 't')},
                      colour_case{"eighty_cut_to_field", std::string(80, 'u'),
                                  "\x1b[1;34m" + std::string(73, 'u')}),
    [](const auto& info) { return std::string(info.param.name); });

// Gives a record as put_wall_record takes it: zero-filled, each field cut by copy_field to leave
// its NUL, and the text still without a colour prefix.
wall_record make_record(const std::string& second_line, const std::string& node,
                        const std::string& text)
{
	wall_record r{};
	copy_field(r.second_line, sizeof r.second_line, second_line);
	copy_field(r.node, sizeof r.node, node);
	copy_field(r.text, sizeof r.text, text);
	return r;
}

// Records that another program stored, before a run and behind one.
const std::string older_record = record_bytes("Older", "ELSEWHERE", "\x1b[1;33mold");
const std::string others_record = record_bytes("Other", "ELSEWHERE", "no colour");

// Stores `r` in a burst of its own.
store_outcome store_once(const file_path& path, wall_record& r, wall_rng& rng, stored_span& span)
{
	// The hold is local, so each call locks the store anew, while span belongs to the caller and
	// adds up over several calls. Failures are EXPECT, not ASSERT, because gtest's fatal checks
	// need a function returning void.
	store_hold hold;
	const store_outcome stored = put_wall_record(path, r, rng, span, hold, test_lock_wait_ms);
	const burst_outcome written = write_burst(hold, span);
	EXPECT_FALSE(written.failed) << written.cause;
	std::string cause;
	EXPECT_EQ(let_go_of_store(hold, cause), store_release::let_go) << cause;
	return stored;
}

TEST(wall_store, records_are_appended_back_to_back)
{
	temp_dir dir;
	wall_rng rng(7);
	// The path is joined with a backslash, yet the store is read back under the host's name, so
	// file_path_of has to convert it.
	const file_path path = file_path_of(dir.path() + "\\int-wall.dat");
	stored_span span;
	wall_record first = make_record("Subject", "NODE1", "Hi");
	EXPECT_EQ(store_once(path, first, rng, span).result, store_result::put);
	EXPECT_TRUE(span.created);
	EXPECT_EQ(dir.read("int-wall.dat").size(), 123u);
	// A fresh span, so that its created flag tells of the second storing alone.
	stored_span later;
	wall_record second = make_record("Other", "NODENAME9", "");
	EXPECT_EQ(store_once(path, second, rng, later).result, store_result::put);
	EXPECT_FALSE(later.created);
	EXPECT_EQ(compare_store(dir.read("int-wall.dat"),
	                        {record_bytes("Subject", "NODE1", "\x1b[1;31mHi"),
	                         record_bytes("Other", "NODENAME9", "\x1b[1;31m")}),
	          "");
	// The text was coloured in place, as it was stored.
	EXPECT_EQ(std::string(first.text).substr(0, 4), "\x1b[1;");
	struct stat st{};
	ASSERT_EQ(stat(dir.at("int-wall.dat").c_str(), &st), 0);
	// 0666 less the umask, so that the programs that show the wall can read it.
	const mode_t mask = umask(0);
	// umask can only be read by setting it, so the old mask goes back at once; with 022, for
	// example, the expected mode is 0666 & ~022 = 0644.
	umask(mask);
	EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

TEST(wall_store, a_burst_goes_out_in_one_write_behind_what_the_store_held)
{
	temp_dir dir;
	dir.write("int-wall.dat", older_record + "part");
	const file_path path = file_path_of(dir.at("int-wall.dat"));
	wall_rng rng(5);
	stored_span span;
	store_hold hold;
	std::vector<std::string> expected = {older_record};
	for (int i = 0; i < 3; i++) {
		wall_record r = make_record("S", "N", std::to_string(i));
		const store_outcome put = put_wall_record(path, r, rng, span, hold, test_lock_wait_ms);
		ASSERT_EQ(put.result, store_result::put);
		// The put that locks the store cuts the four bytes of "part" and reports them; the later
		// puts find whole records.
		EXPECT_EQ(put.cut_bytes, i == 0 ? 4 : 0);
		expected.push_back(record_bytes("S", "N", "\x1b[1;31m" + std::to_string(i)));
	}
	// Put, not yet written.
	EXPECT_EQ(dir.read("int-wall.dat"), older_record);
	EXPECT_EQ(span.records, 0);
	std::vector<disk_call> calls;
	log_disk_calls(&calls);
	const burst_outcome written = write_burst(hold, span);
	log_disk_calls(nullptr);
	EXPECT_EQ(calls, std::vector<disk_call>{disk_call::write});
	EXPECT_EQ(written.written, 3);
	EXPECT_FALSE(written.failed);
	EXPECT_TRUE(hold.burst.empty());
	EXPECT_EQ(compare_store(dir.read("int-wall.dat"), expected), "");
	// The run's records begin behind the one older record, and the store ends at 4 * 123 = 492
	// bytes.
	EXPECT_EQ(span.start, 123);
	EXPECT_EQ(span.records, 3);
	EXPECT_EQ(span.store.length, 4 * 123);
	// An empty burst writes nothing.
	log_disk_calls(&calls);
	EXPECT_EQ(write_burst(hold, span).written, 0);
	log_disk_calls(nullptr);
	// The log is appended to, so the one entry is the earlier write and the empty burst added
	// none.
	EXPECT_EQ(calls.size(), 1u);
	std::string cause;
	EXPECT_EQ(let_go_of_store(hold, cause), store_release::let_go) << cause;
}

TEST(wall_store, a_full_burst_takes_no_record_until_it_is_written)
{
	temp_dir dir;
	const file_path path = file_path_of(dir.at("int-wall.dat"));
	wall_rng rng(5);
	// Draws in step with rng, one for each record put, so that the next draws of both agree only
	// if the refused record drew nothing.
	wall_rng same(5);
	stored_span span;
	store_hold hold;
	for (std::size_t i = 0; i < burst_records; i++) {
		wall_record r = make_record("S", "N", "t");
		ASSERT_EQ(put_wall_record(path, r, rng, span, hold, test_lock_wait_ms).result,
		          store_result::put);
		(void)same.draw();
	}
	// 532 records of 123 bytes are the most that fit in 64 KiB: one more would make 65559, above
	// 65536.
	EXPECT_EQ(burst_records * sizeof(wall_record), 65436u);
	wall_record next = make_record("S", "N", "next");
	EXPECT_EQ(put_wall_record(path, next, rng, span, hold, test_lock_wait_ms).result,
	          store_result::full);
	EXPECT_EQ(hold.burst.size(), burst_records);
	// Nor was a colour drawn for it.
	EXPECT_EQ(std::string(next.text), "next");
	EXPECT_EQ(rng.draw(), same.draw());
	EXPECT_EQ(write_burst(hold, span).written, static_cast<int>(burst_records));
	// The same record goes in once the burst is empty; the hold is still on, with no letting go
	// between.
	EXPECT_EQ(put_wall_record(path, next, rng, span, hold, test_lock_wait_ms).result,
	          store_result::put);
	EXPECT_EQ(hold.burst.size(), 1u);
	EXPECT_EQ(write_burst(hold, span).written, 1);
	EXPECT_EQ(dir.read("int-wall.dat").size(), (burst_records + 1) * 123);
	std::string cause;
	EXPECT_EQ(let_go_of_store(hold, cause), store_release::let_go) << cause;
}

TEST(wall_store_faults, a_short_burst_write_keeps_the_whole_records_and_cuts_the_partial_one)
{
	temp_dir dir;
	dir.write("int-wall.dat", older_record);
	const file_path path = file_path_of(dir.at("int-wall.dat"));
	wall_rng rng(5);
	stored_span span;
	store_hold hold;
	for (const char* text : {"a", "b", "c"}) {
		wall_record r = make_record("S", "N", text);
		ASSERT_EQ(put_wall_record(path, r, rng, span, hold, test_lock_wait_ms).result,
		          store_result::put);
	}
	// A file-size limit inside the second record of the burst.
	rlimit unlimited{};
	ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &unlimited), 0);
	rlimit limit = unlimited;
	// The limit is 306 bytes. The older record ends at 123, the burst's first at 246, and its
	// second is cut off 60 bytes in. Only the soft limit is lowered, so that an unprivileged
	// process can raise it again.
	limit.rlim_cur = 2 * 123 + 60;
	// At its default, SIGXFSZ would kill the test; ignored, the write fails with EFBIG, whose text
	// is checked below.
	const auto handler = signal(SIGXFSZ, SIG_IGN);
	ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
	const burst_outcome written = write_burst(hold, span);
	// Limit and handler are put back before the checks, and by EXPECT, so that a failure here does
	// not skip the handler.
	EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &unlimited), 0);
	signal(SIGXFSZ, handler);
	EXPECT_TRUE(written.failed);
	EXPECT_EQ(written.cause, "File too large");
	EXPECT_EQ(written.written, 1);
	// Records that could not be written leave the burst too, while the store stays locked.
	EXPECT_TRUE(hold.burst.empty());
	EXPECT_TRUE(holds_store(hold));
	EXPECT_EQ(compare_store(dir.read("int-wall.dat"),
	                        {older_record, record_bytes("S", "N", "\x1b[1;31ma")}),
	          "");
	EXPECT_EQ(span.records, 1);
	EXPECT_EQ(span.store.length, 2 * 123);
	std::string cause;
	EXPECT_EQ(let_go_of_store(hold, cause), store_release::let_go) << cause;
	EXPECT_EQ(take_back_records(path, span, test_lock_wait_ms), 1);
	EXPECT_EQ(dir.read("int-wall.dat"), older_record);
}

TEST(wall_store, a_run_takes_back_only_its_own_records_with_nothing_behind_them)
{
	temp_dir dir;
	dir.write("int-wall.dat", older_record);
	const file_path path = file_path_of(dir.at("int-wall.dat"));
	wall_rng rng(3);
	stored_span span;
	for (const char* text : {"a", "b"}) {
		wall_record r = make_record("S", "N", text);
		ASSERT_EQ(store_once(path, r, rng, span).result, store_result::put);
	}
	EXPECT_EQ(take_back_records(path, span, test_lock_wait_ms), 2);
	EXPECT_EQ(dir.read("int-wall.dat"), older_record);
	EXPECT_EQ(take_back_records(path, stored_span{}, test_lock_wait_ms), 0);

	// A record that another program put behind this run's is never cut.
	stored_span later;
	wall_record r = make_record("S", "N", "c");
	ASSERT_EQ(store_once(path, r, rng, later).result, store_result::put);
	dir.write("int-wall.dat", dir.read("int-wall.dat") + others_record);
	EXPECT_EQ(take_back_records(path, later, test_lock_wait_ms), -1);
	EXPECT_EQ(dir.read("int-wall.dat").size(), 3u * 123);

	// Nor are this run's records when another program's came between them.
	dir.write("int-wall.dat", "");
	// One span over two storings with a foreign record between: cutting from its start would take
	// that record along.
	stored_span apart;
	ASSERT_EQ(store_once(path, r, rng, apart).result, store_result::put);
	dir.write("int-wall.dat", dir.read("int-wall.dat") + others_record);
	ASSERT_EQ(store_once(path, r, rng, apart).result, store_result::put);
	EXPECT_EQ(take_back_records(path, apart, test_lock_wait_ms), -1);
	EXPECT_EQ(dir.read("int-wall.dat").size(), 3u * 123);
}

TEST(wall_store, a_waiters_turn_is_due_once_100_ms_passed_since_the_last_across_lettings_go)
{
	temp_dir dir;
	const file_path path = file_path_of(dir.at("int-wall.dat"));
	wall_rng rng(1);
	stored_span span;
	store_hold hold;
	std::string cause;
	// Locks the store through a put, writes the record, and returns a time at which the lock was
	// surely held already.
	const auto lock = [&] {
		wall_record r = make_record("S", "N", "a");
		EXPECT_EQ(put_wall_record(path, r, rng, span, hold, test_lock_wait_ms).result,
		          store_result::put);
		EXPECT_FALSE(write_burst(hold, span).failed);
		return std::chrono::steady_clock::now();
	};
	const auto first = lock();
	EXPECT_FALSE(store_hold_is_due(hold));
	// Let go and locked again before the turn is due: the time counts on.
	EXPECT_EQ(let_go_of_store(hold, cause), store_release::let_go) << cause;
	std::this_thread::sleep_for(std::chrono::milliseconds(60));
	const auto again = lock();
	// first was read after the store was locked, so the full limit has passed by now. Since the
	// second locking only some 40 ms have gone, so a count restarted there would not be due.
	std::this_thread::sleep_until(first + std::chrono::milliseconds(store_hold_limit_ms));
	EXPECT_TRUE(store_hold_is_due(hold))
	    << "held " << std::chrono::duration_cast<std::chrono::milliseconds>(
	                      std::chrono::steady_clock::now() - again).count()
	    << " ms since it was locked again";
	// The turn given, the time counts from there.
	EXPECT_EQ(let_go_of_store(hold, cause), store_release::let_go) << cause;
	(void)lock();
	EXPECT_FALSE(store_hold_is_due(hold));
	EXPECT_EQ(let_go_of_store(hold, cause), store_release::let_go) << cause;
	EXPECT_FALSE(store_hold_is_due(hold));
}

TEST(wall_store, generator_repeats_for_a_seed_and_stays_in_range)
{
	wall_rng a(42), b(42);
	for (int i = 0; i < 100; i++) {
		int r = a.draw();
		EXPECT_GE(r, 0);
		EXPECT_LE(r, 32767);
		EXPECT_EQ(r, b.draw());
	}
}

TEST(wall_store_faults, directory_in_place_of_store_cannot_be_opened)
{
	temp_dir dir;
	dir.make_dir("int-wall.dat");
	wall_record r{};
	wall_rng rng(1);
	stored_span span;
	store_hold hold;
	const store_outcome stored =
	    put_wall_record(file_path_of(dir.at("int-wall.dat")), r, rng, span, hold, test_lock_wait_ms);
	EXPECT_EQ(stored.result, store_result::cannot_open);
	EXPECT_FALSE(holds_store(hold));
	EXPECT_EQ(stored.cause, "Is a directory");
	// Nothing was coloured: no number was drawn for a store not opened.
	EXPECT_EQ(r.text[0], '\0');
}

TEST(wall_store_faults, a_store_whose_end_cannot_be_read_is_neither_cut_nor_trimmed)
{
	temp_dir dir;
	// The four bytes behind the whole record would be cut if the store's end could be read.
	const std::string store = older_record + "part";
	dir.write("int-wall.dat", store);
	const file_path path = file_path_of(dir.at("int-wall.dat"));
	wall_rng rng(1);
	stored_span span;
	store_hold hold;
	wall_record r = make_record("S", "N", "a");
	fail_next(disk_call::read);
	const store_outcome stored = put_wall_record(path, r, rng, span, hold, test_lock_wait_ms);
	fail_next(disk_call::read);
	const trim_outcome trimmed = trim_store(path, trim_request{}, test_lock_wait_ms);
	fail_disk_call(0);
	EXPECT_EQ(stored.result, store_result::cannot_open);
	EXPECT_EQ(stored.cause, "Input/output error");
	EXPECT_EQ(stored.cut_bytes, 0);
	EXPECT_FALSE(holds_store(hold));
	EXPECT_EQ(trimmed.result, trim_result::cannot_read);
	EXPECT_EQ(trimmed.cause, "Input/output error");
	EXPECT_TRUE(dir.read("int-wall.dat") == store);
	EXPECT_EQ(dir.names(), std::vector<std::string>{"int-wall.dat"});
}

TEST(wall_store_faults, failed_close_when_let_go_says_the_records_may_be_lost)
{
	temp_dir dir;
	dir.write("int-wall.dat", older_record);
	const file_path path = file_path_of(dir.at("int-wall.dat"));
	wall_rng rng(1);
	stored_span span;
	store_hold hold;
	for (const char* text : {"a", "b"}) {
		wall_record r = make_record("S", "N", text);
		ASSERT_EQ(put_wall_record(path, r, rng, span, hold, test_lock_wait_ms).result,
		          store_result::put);
	}
	ASSERT_EQ(write_burst(hold, span).written, 2);
	// The write has already succeeded, so the error can only show at the close, and the hold ends
	// in spite of it.
	fail_next(disk_call::close);
	std::string cause;
	const store_release released = let_go_of_store(hold, cause);
	fail_disk_call(0);
	EXPECT_EQ(released, store_release::write_unsure);
	EXPECT_EQ(cause, "Input/output error");
	EXPECT_FALSE(holds_store(hold));
	// The records stay where the run's end can take them back.
	EXPECT_EQ(dir.read("int-wall.dat").size(), 3u * 123);
	EXPECT_EQ(span.records, 2);
	EXPECT_EQ(take_back_records(path, span, test_lock_wait_ms), 2);
	EXPECT_EQ(dir.read("int-wall.dat"), older_record);
}

TEST(wall_record_reading, colour_and_text_behind_the_prefix)
{
	wall_record r = make_record("S", "N", "Hello");
	EXPECT_EQ(record_colour(r), 0);
	EXPECT_EQ(record_text(r), "Hello");
	colour_text(r, 36);
	EXPECT_EQ(record_colour(r), 36);
	EXPECT_EQ(record_text(r), "Hello");
	// 38 is no colour that record_colour knows, so it gives 0 and record_text keeps the seven
	// bytes as part of the text.
	copy_field(r.text, sizeof r.text, "\x1b[1;38mX");
	EXPECT_EQ(record_colour(r), 0);
	EXPECT_EQ(record_text(r), "\x1b[1;38mX");
	// Fills the field without a NUL, where field_string has to stop at the size it is given.
	std::memset(r.node, 'n', sizeof r.node);
	EXPECT_EQ(field_string(r.node, sizeof r.node), std::string(10, 'n'));
}

TEST(node_files, paths_are_built_on_the_directories)
{
	// The first directory holds the incoming wall, the second the store and both lists. shown
	// keeps the backslashes; host has slashes in their place.
	const node_files files = node_files_in("NET\\", "C:\\WALL\\");
	EXPECT_EQ(files.incoming.shown, "NET\\extern\\wall.dat");
	EXPECT_EQ(files.incoming.host, "NET/extern/wall.dat");
	EXPECT_EQ(files.store.shown, "C:\\WALL\\int-wall.dat");
	EXPECT_EQ(files.node_list.host, "C:/WALL/wall.lst");
	EXPECT_EQ(files.bad_list.shown, "C:\\WALL\\wall.bad");
	// An empty directory gives the bare file name, without a leading separator.
	EXPECT_EQ(node_files_in("", "").store.shown, "int-wall.dat");
}

} // namespace
