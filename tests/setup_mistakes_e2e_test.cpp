// An operator's mistakes in a node's set-up: a network directory that is not
// there, a bad list that cannot be read, a network directory where the
// incoming file cannot be removed. None of them may pass as success, and
// each failure names its cause on standard error, once.
#include "test_support.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using table_cases::PrintTo;

namespace fs = std::filesystem;

const std::string first = wall_entry("123456NODE1", "S", {"first"});
const std::string second = wall_entry("123456NODE1", "S", {"second"});
const std::string add_new = wall_entry("123456NEWNODE", "ADD");
const std::string listing = wall_entry("123456HUBNODE", "LIST SITES", {"NODEA"});
const std::string delete_node1 = wall_entry("123456NODE1", "DELETE");

// ---------------------------------------------------------------------------
// The network directory

struct net_dir_case {
	const char* name;
	void (*make)(const temp_dir&);
	std::string out; // after the banner
	std::string err;
	int status;
};

class network_directory : public ::testing::TestWithParam<net_dir_case> {};

TEST_P(network_directory, that_is_not_there_is_a_fault_not_an_empty_mailbox)
{
	const net_dir_case& c = GetParam();
	temp_dir dir;
	dir.write("torvnet.pth", "net\r\n");
	c.make(dir);
	const std::string before = dir.snapshot();
	const run_result r = run_importer_within(dir.path(), {});
	EXPECT_EQ(r.out, banner + c.out);
	EXPECT_EQ(r.err, c.err);
	EXPECT_EQ(r.status, c.status);
	EXPECT_EQ(dir.snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(
    setup, network_directory,
    ::testing::Values(
        net_dir_case{"missing", [](const temp_dir&) {},
                     "Could not find net\\extern\\wall.dat\n",
                     "wall_importer: net\\: No such file or directory\n", 255},
        net_dir_case{"a_regular_file", [](const temp_dir& d) { d.write("net", "x"); },
                     "Could not find net\\extern\\wall.dat\n", "wall_importer: net\\: Not a directory\n",
                     255},
        net_dir_case{"there_without_extern", [](const temp_dir& d) { d.make_dir("net"); },
                     "Could not find net\\extern\\wall.dat\n",
                     "wall_importer: net\\extern\\: No such file or directory\n", 255},
        // torvnet.pth names the extern directory instead of the network
        // directory: the run looks for extern\ inside it.
        net_dir_case{"there_named_with_extern",
                     [](const temp_dir& d) {
	                     d.write("torvnet.pth", "net\\extern\r\n");
	                     d.write("net/extern/wall.dat", wall_entry("123456NODE1", "S", {"t"}));
                     },
                     "Could not find net\\extern\\extern\\wall.dat\n",
                     "wall_importer: net\\extern\\extern\\: No such file or directory\n", 255},
        net_dir_case{"there_with_extern_in_capitals",
                     [](const temp_dir& d) { d.make_dir("net/EXTERN"); },
                     "Could not find net\\extern\\wall.dat\n",
                     "wall_importer: net\\extern\\: No such file or directory\n", 255},
        net_dir_case{"there_with_a_file_for_extern",
                     [](const temp_dir& d) {
	                     d.make_dir("net");
	                     d.write("net/extern", "x");
                     },
                     "Could not find net\\extern\\wall.dat\n",
                     "wall_importer: net\\extern\\: Not a directory\n", 255},
        net_dir_case{"there_without_the_file", [](const temp_dir& d) { d.make_dir("net/extern"); },
                     "Could not find net\\extern\\wall.dat\n", "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A run started in a directory that is no node (cron without a cd to it):
// no directory files, no extern directory.
TEST(setup, run_outside_a_node_directory_is_a_fault)
{
	temp_dir dir;
	const run_result r = run_importer_within(dir.path(), {});
	EXPECT_EQ(r.out, banner + "Could not find .\\extern\\wall.dat\n");
	EXPECT_EQ(r.err, "wall_importer: .\\extern\\: No such file or directory\n");
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(dir.snapshot(), "");
}

// A wall directory that the run's user cannot search: every file of the
// node in it is out of reach, and the directory is what the cause names.
TEST(setup, wall_directory_that_cannot_be_searched_is_named)
{
	temp_dir dir;
	const std::string incoming = first + add_new;
	dir.write("int-wall.pth", "wall\r\n");
	dir.write("extern/wall.dat", incoming);
	dir.write("wall/wall.lst", "NODE1\r\n");
	dir.write("wall/wall.bad", "");
	dir.open_to_everyone();
	const std::string before = dir.snapshot();
	fs::permissions(dir.at("wall"), fs::perms::owner_all);
	const run_result r = run_importer_within(dir.path(), {}, become_nobody);
	EXPECT_EQ(r.out, banner + "\x1b[1;31mCannot open wall\\int-wall.dat file\x1b[0m\n");
	EXPECT_EQ(r.err, "wall_importer: wall\\: the wall directory cannot be searched by this user "
	                 "(Permission denied)\n");
	EXPECT_EQ(r.status, 255);
	fs::permissions(dir.at("wall"), fs::perms::all);
	EXPECT_EQ(dir.snapshot(), before);
	EXPECT_EQ(dir.read("extern/wall.dat"), incoming);
}

// ---------------------------------------------------------------------------
// A bad list that is there but cannot be read

struct bad_list_case {
	const char* name;
	void (*make)(const temp_dir&);
	std::string cause;
	bool as_nobody = false;
};

class unreadable_bad_list : public ::testing::TestWithParam<bad_list_case> {};

TEST_P(unreadable_bad_list, keeps_every_entry_that_asks_it)
{
	const bad_list_case& c = GetParam();
	const std::string asking = first + add_new + listing + second;
	node_dir dir(asking + delete_node1, "NODE1\r\n", "");
	fs::remove(dir.at("wall.bad"));
	c.make(dir);
	if (c.as_nobody) {
		dir.open_to_everyone();
		fs::permissions(dir.at("wall.bad"), fs::perms::none);
	}
	const run_result r = run_importer_within(dir.path(), {}, c.as_nobody ? become_nobody : nullptr);
	const std::string cannot_open = "Cannot open .\\wall.bad\n";
	// No "." for a message, no "Adding node", no "Getting Inter-WALL node
	// listing": nothing that would announce an entry as done.
	EXPECT_EQ(r.out, banner + cannot_open + "Non-added node NEWNODE\n" + cannot_open +
	                     "Non-added node HUBNODE\n" + cannot_open + cannot_open +
	                     "Deleting node NODE1 - not implemeted yet\n" +
	                     "\nKeeping 4 entries in .\\extern\\wall.dat\n");
	// The DELETE asks only the node list.
	EXPECT_EQ(r.err, "wall_importer: .\\wall.bad: " + c.cause + "\n" + summary_of_incoming +
	                     "0 stored, 0 refused, 1 control entries, 4 kept\n");
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(dir.read("extern/wall.dat"), asking);
	EXPECT_FALSE(dir.exists("int-wall.dat"));
	EXPECT_EQ(dir.read("wall.lst"), "NODE1\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    setup, unreadable_bad_list,
    ::testing::Values(
        bad_list_case{"a_directory", [](const temp_dir& d) { d.make_dir("wall.bad"); },
                      "Is a directory"},
        bad_list_case{"a_link_to_nothing",
                      [](const temp_dir& d) { ASSERT_EQ(symlink("gone", d.at("wall.bad").c_str()), 0); },
                      "a symbolic link that leads nowhere"},
        bad_list_case{"no_permission", [](const temp_dir& d) { d.write("wall.bad", "BADNODE\r\n"); },
                      "Permission denied", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(unreadable_bad_list, a_missing_one_lets_every_entry_through)
{
	node_dir dir(first + add_new, "NODE1\r\n", "");
	fs::remove(dir.at("wall.bad"));
	const run_result r = run_importer_within(dir.path(), {});
	EXPECT_EQ(r.out, banner + "Cannot open .\\wall.bad\n.Non-added node NEWNODE\n" +
	                     "Cannot open .\\wall.bad\nAdding node NEWNODE\n" + removing);
	EXPECT_EQ(r.err, "wall_importer: .\\wall.bad: No such file or directory\n" +
	                     summary_of_incoming + "1 stored, 0 refused, 1 control entries, 0 kept\n");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(dir.read("wall.lst"), "NODE1\r\nNEWNODE\r\n");
	EXPECT_FALSE(dir.exists("extern/wall.dat"));
}

TEST(cause_lines, stand_right_after_the_line_they_explain)
{
	node_dir dir(first + second, "NODE1\r\n", "");
	fs::remove(dir.at("wall.bad"));
	dir.make_dir("wall.bad");
	// Both streams into one pipe, as a log that takes both has them.
	const run_result r = run_importer_within(dir.path(), {}, [] { dup2(STDOUT_FILENO, STDERR_FILENO); });
	EXPECT_EQ(r.out, banner + "Cannot open .\\wall.bad\nwall_importer: .\\wall.bad: Is a directory\n" +
	                     "Cannot open .\\wall.bad\n\nKeeping 2 entries in .\\extern\\wall.dat\n" +
	                     summary_of_incoming + "0 stored, 0 refused, 0 control entries, 2 kept\n");
	EXPECT_EQ(r.status, 255);
}

// ---------------------------------------------------------------------------
// A network directory where the incoming file cannot be removed or replaced

struct read_only_case {
	const char* name;
	std::string incoming;
	bool node_list_a_directory;
	std::string out;   // after the banner
	std::string again; // after the banner, in each later run
	std::string err;
	std::string summary;       // its counts, in the first run
	std::string summary_again; // and in each later run
	std::vector<std::string> records;
};

class read_only_network_directory : public ::testing::TestWithParam<read_only_case> {};

TEST_P(read_only_network_directory, says_why_the_incoming_file_stays_and_stores_each_message_once)
{
	const read_only_case& c = GetParam();
	node_dir dir(c.incoming);
	if (c.node_list_a_directory) {
		fs::remove(dir.at("wall.lst"));
		dir.make_dir("wall.lst");
	}
	dir.open_to_everyone();
	fs::permissions(dir.at("extern"), fs::perms::owner_all | fs::perms::group_read |
	                                      fs::perms::group_exec | fs::perms::others_read |
	                                      fs::perms::others_exec);
	for (int run = 1; run <= 3; run++) {
		SCOPED_TRACE("run " + std::to_string(run));
		const run_result r = run_importer_within(dir.path(), {}, become_nobody);
		EXPECT_EQ(r.out, banner + (run == 1 ? c.out : c.again));
		EXPECT_EQ(r.err, c.err + summary_of_incoming + (run == 1 ? c.summary : c.summary_again));
		EXPECT_EQ(r.status, 255);
		// The incoming file stays as it was read; the records stay, and the
		// progress file tells the next run to go on behind them.
		EXPECT_EQ(dir.read("extern/wall.dat"), c.incoming);
		EXPECT_EQ(dir.names("extern"), std::vector<std::string>{"wall.dat"});
		EXPECT_EQ(compare_store(dir.read("int-wall.dat"), c.records), "");
		EXPECT_EQ(progress_files(dir).size(), 1u);
	}
}

const std::string cannot_open_list = "Cannot open .\\wall.lst\n";

INSTANTIATE_TEST_SUITE_P(
    setup, read_only_network_directory,
    ::testing::Values(
        read_only_case{"removal", first + second, false,
                       "..\nRemoving old .\\extern\\wall.dat\nCannot remove .\\extern\\wall.dat\n",
                       "Going on in .\\extern\\wall.dat from byte 57, where an earlier run stopped\n"
                       "\nRemoving old .\\extern\\wall.dat\nCannot remove .\\extern\\wall.dat\n",
                       "wall_importer: .\\extern\\wall.dat: Permission denied\n",
                       // Each later run counts the records as done by the one before.
                       "2 stored, 0 refused, 0 control entries, 0 kept\n",
                       "0 stored, 0 refused, 0 control entries, 0 kept\n",
                       {stored_record("S", "NODE1", "first"), stored_record("S", "NODE1", "second")}},
        // The ADD waits for a node list that can be written, and no kept
        // file can be made beside the incoming file, nor put in its place:
        // each run tries the ADD it kept again and goes on behind it, and
        // the message before it stays stored once.
        read_only_case{"kept_entries", first + add_new, true,
                       cannot_open_list + "Non-added node NODE1\n." + cannot_open_list +
                           "Non-added node NEWNODE\n" + cannot_open_list + "Adding node NEWNODE\n" +
                           cannot_open_list +
                           "\nKeeping 1 entries in .\\extern\\wall.dat\n"
                           "Cannot write .\\extern\\wall.dat\n",
                       "Going on in .\\extern\\wall.dat from byte 53, where an earlier run stopped\n" +
                           cannot_open_list + "Non-added node NEWNODE\n" + cannot_open_list +
                           "Adding node NEWNODE\n" + cannot_open_list +
                           "\nKeeping 1 entries in .\\extern\\wall.dat\n"
                           "Cannot write .\\extern\\wall.dat\n",
                       "wall_importer: .\\wall.lst: Is a directory\n"
                       "wall_importer: .\\extern\\wall.dat: Permission denied\n",
                       "1 stored, 0 refused, 0 control entries, 1 kept\n",
                       "0 stored, 0 refused, 0 control entries, 1 kept\n",
                       {stored_record("S", "NODE1", "first")}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
