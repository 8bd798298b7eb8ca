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
