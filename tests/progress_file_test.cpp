// The progress file's slots: a write never touches the slot flushed last,
// so that a write torn by a power cut always leaves that one whole.
#include "test_support.h"
#include "walldata/progress_file.h"

#include <gtest/gtest.h>
#include <string>

namespace {

TEST(progress_slots, a_write_leaves_the_slot_flushed_last_as_it_was)
{
	temp_dir dir;
	const std::string host = dir.at("progress");
	progress_record start;
	start.incoming.inode = 42;
	start.path = "/net/extern/wall.dat";
	progress_file p;
	p.write_ms = 0;
	ASSERT_EQ(p.begin(host, start), progress_file::begun::made);
	for (int round = 1; round <= 4; round++) {
		SCOPED_TRACE("round " + std::to_string(round));
		progress_figures f;
		f.done = 100 * round;
		p.note(f);
		ASSERT_TRUE(p.flush());
		const std::string flushed = dir.read("progress");
		ASSERT_EQ(flushed.size(), 4096u);
		// Which slot the flush wrote: the one that changed from before.
		for (int write = 1; write <= 3; write++) {
			f.done += 1;
			p.note(f);
			ASSERT_TRUE(p.write());
			const std::string now = dir.read("progress");
			ASSERT_EQ(now.size(), 4096u);
			const bool first_kept = now.compare(0, 2048, flushed, 0, 2048) == 0;
			const bool second_kept = now.compare(2048, 2048, flushed, 2048, 2048) == 0;
			// One slot took the write; the other is byte for byte as flushed.
			EXPECT_NE(first_kept, second_kept);
		}
		// And the flushed one is the one the next run reads after a cut that
		// took the unflushed write: the flush's own figures.
		std::string cause;
		progress_record found;
		file_identity incoming;
		incoming.inode = 42;
		dir.write("flushed", flushed);
		ASSERT_EQ(read_progress(dir.at("flushed"), incoming, found, cause), progress_look::found);
		EXPECT_EQ(found.now.done, 100 * round);
	}
}

} // namespace

namespace {

TEST(progress_slots, a_run_that_goes_on_begins_in_the_slot_not_read)
{
	temp_dir dir;
	const std::string host = dir.at("progress");
	file_identity incoming;
	incoming.inode = 42;
	progress_record start;
	start.incoming = incoming;
	start.path = "/net/extern/wall.dat";
	{
		progress_file first;
		ASSERT_EQ(first.begin(host, start), progress_file::begun::made);
		progress_figures f;
		// A write and a flush: the newest slot's sequence is odd, whatever
		// slot it stands in.
		for (int i = 1; i <= 2; i++) {
			f.done = 10 * i;
			first.note(f);
			ASSERT_TRUE(i < 2 ? first.write() : first.flush());
		}
	}
	progress_record found;
	std::string cause;
	ASSERT_EQ(read_progress(host, incoming, found, cause), progress_look::found);
	ASSERT_EQ(found.now.done, 20);
	const std::string before = dir.read("progress");
	progress_file next;
	ASSERT_EQ(next.begin(host, found), progress_file::begun::made);
	const std::string after = dir.read("progress");
	ASSERT_EQ(after.size(), 4096u);
	// The slot the figures were read from is as it was; the other took them.
	const std::size_t read_at = static_cast<std::size_t>(found.slot) * 2048;
	EXPECT_EQ(after.compare(read_at, 2048, before, read_at, 2048), 0);
	EXPECT_NE(after.compare(2048 - read_at, 2048, before, 2048 - read_at, 2048), 0);
}

} // namespace
