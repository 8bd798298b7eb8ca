// A run that has no progress file takes back what it stored from an
// incoming file that stays as it was read, so that the next run stores it
// once; records stored from a file that is gone or emptied stay.
#include "test_support.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <pwd.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using table_cases::PrintTo;

struct gone_case {
	const char* name;
	std::string hub_program; // what the stand-in for the hub's program does
	std::string after_add;   // the entries after the ADD
	bool extern_writable;    // nobody may write extern/ (else only the file in it)
	std::string out;         // after the hub's lines
	std::string err;         // after the line on the progress file
	std::vector<std::string> in_extern;
};

// Longer than the file-size limit: neither its record nor the kept entry fits.
const std::string too_long = wall_entry("123456NODE1", "S", {std::string(250, 'b')});
const std::string not_stored = ".\x1b[1;31mCannot write .\\int-wall.dat file\x1b[0m\n";
const std::string too_large = "wall_importer: .\\int-wall.dat: File too large\n";
const std::string not_kept = "wall_importer: .\\extern\\wall.dat: 1 entries could not be kept anywhere\n";

class records_of_a_file_that_went : public ::testing::TestWithParam<gone_case> {};

// The wall directory is not nobody's, so the run makes no progress file and
// would take back what it stored from an incoming file that stays; the
// store and the incoming file are nobody's.
TEST_P(records_of_a_file_that_went, stay_in_the_store)
{
	const gone_case& c = GetParam();
	const user_nobody nobody = look_up_nobody();
	if (!nobody.why_not.empty())
		GTEST_SKIP() << nobody.why_not;
	node_dir dir(wall_entry("123456NODE1", "S", {"a"}) + wall_entry("123456NEWNODE", "ADD") +
	             c.after_add);
	dir.write("int-wall.dat", "");
	dir.write("bullet.exe", "#!/bin/sh\n" + c.hub_program + "\n");
	ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
	ASSERT_EQ(chmod(dir.at("bullet.exe").c_str(), 0755), 0);
	ASSERT_EQ(chmod(dir.at("extern").c_str(), 0755), 0);
	std::vector<std::string> owned = {"int-wall.dat", "wall.lst", "extern/wall.dat"};
	if (c.extern_writable)
		owned.push_back("extern");
	for (const std::string& rel : owned)
		ASSERT_EQ(chown(dir.at(rel).c_str(), nobody.uid, nobody.gid), 0) << rel;
	const std::string progress = progress_name_of(dir.path());
	const run_result r = finish_program(start_as(nobody, importer_binary(), {"hub"}, dir.path(), [] {
		setenv("PATH", "/nonexistent", 1);
		signal(SIGXFSZ, SIG_IGN);
		rlimit limit{200, 200};
		setrlimit(RLIMIT_FSIZE, &limit);
	}));
	// No "Took back" line.
	EXPECT_EQ(r.out, banner + ".Non-added node NEWNODE\nAdding node NEWNODE\nHub sending nodelist\n" +
	                     c.out);
	EXPECT_EQ(r.err, "wall_importer: .\\" + progress +
	                     ": no progress file can be made (Permission denied): a kill during this "
	                     "run may store messages twice\n" +
	                     c.err +
	                     // The record stays, and the ADD is done.
	                     summary_of_incoming + "1 stored, 0 refused, 1 control entries, 0 kept\n");
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(compare_store(dir.read("int-wall.dat"), {stored_record("S", "NODE1", "a")}), "");
	EXPECT_EQ(dir.read("wall.lst"), "NODE1\r\nNEWNODE\r\n");
	EXPECT_EQ(dir.names("extern"), c.in_extern);
	if (!c.in_extern.empty()) {
		EXPECT_EQ(dir.read("extern/wall.dat"), "");
	}
}

INSTANTIATE_TEST_SUITE_P(
    cases, records_of_a_file_that_went,
    ::testing::Values(
        gone_case{"removed_and_kept_entries_not_placed", "/bin/rm extern/wall.dat", too_long, true,
                  not_stored + "\nCannot write .\\extern\\wall.dat\n",
                  too_large + "wall_importer: .\\extern\\wall.dat: File too large\n" +
                      not_kept,
                  {}},
        gone_case{"emptied_and_kept_entries_not_placed", ": > extern/wall.dat", too_long, true,
                  not_stored + "\nCannot write .\\extern\\wall.dat\n",
                  too_large + "wall_importer: .\\extern\\wall.dat: the incoming file was cut short\n" +
                      not_kept,
                  {"wall.dat"}},
        // Nothing kept, but the file cannot be taken out of its folder.
        gone_case{"emptied_and_not_taken_out", ": > extern/wall.dat", "", false,
                  "\nRemoving old .\\extern\\wall.dat\nCannot remove .\\extern\\wall.dat\n",
                  "wall_importer: .\\extern\\wall.dat: Permission denied\n", {"wall.dat"}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

namespace {

// Records taken back off the store are not stored: the summary counts none.
TEST(taking_back, records_taken_back_are_not_counted_as_stored)
{
	const user_nobody nobody = look_up_nobody();
	if (!nobody.why_not.empty())
		GTEST_SKIP() << nobody.why_not;
	const std::string incoming = messages(0, 2);
	node_dir dir(incoming);
	dir.write("int-wall.dat", "");
	// Nobody may write the store and the incoming file, but neither the wall
	// directory (no progress file) nor extern/ (the file cannot be removed).
	ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
	ASSERT_EQ(chmod(dir.at("extern").c_str(), 0755), 0);
	for (const std::string rel : {"int-wall.dat", "extern/wall.dat"})
		ASSERT_EQ(chown(dir.at(rel).c_str(), nobody.uid, nobody.gid), 0) << rel;
	const std::string progress = progress_name_of(dir.path());
	const run_result r = finish_program(start_as(nobody, importer_binary(), {}, dir.path()));
	EXPECT_EQ(r.out, banner + ".." + removing + "Cannot remove .\\extern\\wall.dat\n" +
	                     "\x1b[1;31mTook back 2 records of this run off .\\int-wall.dat file\x1b[0m\n");
	EXPECT_EQ(r.err, "wall_importer: .\\" + progress +
	                     ": no progress file can be made (Permission denied): a kill during this "
	                     "run may store messages twice\n"
	                     "wall_importer: .\\extern\\wall.dat: Permission denied\n" +
	                     summary_of_incoming + "0 stored, 0 refused, 0 control entries, 0 kept\n");
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(dir.read("int-wall.dat"), "");
	EXPECT_EQ(dir.read("extern/wall.dat"), incoming);
}

} // namespace
