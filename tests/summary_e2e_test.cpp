// What a run tells on standard error of each file it imports: one line for
// each node whose entries the bad list refused, then the file's summary; and
// no summary for a file it imported nothing from.
#include "test_support.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

using table_cases::PrintTo;

namespace fs = std::filesystem;

const std::string red_cannot_open = "\x1b[1;31mCannot open .\\int-wall.dat file\x1b[0m\n";

struct summary_case {
	const char* name;
	std::vector<std::string> args;
	std::string incoming;
	bool store_a_directory;
	std::string out; // after the banner
	std::string err;
	int status;
};

class file_summary : public ::testing::TestWithParam<summary_case> {};

TEST_P(file_summary, counts_what_the_run_did_with_the_file)
{
	const summary_case& c = GetParam();
	node_dir dir(c.incoming, "NODE1\r\nTHOR\r\n", "LOKI\r\nTHOR\r\n");
	if (c.store_a_directory)
		dir.make_dir("int-wall.dat");
	const run_result r = run_importer(dir.path(), c.args, [] { setenv("PATH", "/nonexistent", 1); });
	EXPECT_EQ(r.out, banner + c.out);
	EXPECT_EQ(r.err, c.err);
	EXPECT_EQ(r.status, c.status);
}

// LOKI is in the bad list only, THOR in both lists.
const std::string every_kind =
    wall_entry("123456NODE1", "S", {"a"}) + wall_entry("123456LOKI", "S", {"b"}) +
    wall_entry("123456LOKI", "ADD") + wall_entry("123456LOKI", "S", {"c"}) +
    wall_entry("123456THOR", "S", {"d"}) + wall_entry("123456NEWBBS", "ADD") +
    wall_entry("123456NODE1", "DELETE") + wall_entry("123456THOR", "LIST SITES", {"THOR"}) +
    wall_entry("123456NEWBBS", "S", {"e"});

INSTANTIATE_TEST_SUITE_P(
    summary, file_summary,
    ::testing::Values(
        // One refusal line for each node, whatever kind its entries were.
        summary_case{"every_kind_of_entry", {}, every_kind, false,
                     ".Non-added node LOKI\nNon-added node LOKI\nBad list LOKI ignored adding\n"
                     "Non-added node LOKI\nNon-added node NEWBBS\nAdding node NEWBBS\n"
                     "Deleting node NODE1 - not implemeted yet\n"
                     "Bad list THOR ignored node listing\n." +
                         removing,
                     "wall_importer: refused 3 entries from LOKI: it is in .\\wall.bad\n"
                     "wall_importer: refused 2 entries from THOR: it is in .\\wall.bad\n"
                     "wall_importer: .\\extern\\wall.dat: 2 stored, 5 refused, 2 control entries, "
                     "0 kept\n",
                     0},
        // The hub ignores a listing on purpose, the bad list's node's too.
        summary_case{"hub_ignoring_listings", {"hub"},
                     wall_entry("123456THOR", "LIST SITES", {"THOR"}) +
                         wall_entry("123456NODE1", "LIST SITES", {"NODE1"}) +
                         wall_entry("123456NODE1", "S", {"a"}),
                     false,
                     "HUB ignoring full node listing\nHUB ignoring full node listing\n." + removing,
                     "wall_importer: .\\extern\\wall.dat: 1 stored, 0 refused, 2 control entries, "
                     "0 kept\n",
                     0},
        // Refused before the store is asked; kept once it cannot be opened.
        summary_case{"a_run_that_keeps", {},
                     wall_entry("123456LOKI", "S", {"a"}) + wall_entry("123456NODE1", "S", {"b"}) +
                         wall_entry("123456LOKI", "S", {"c"}) + wall_entry("123456NODE1", "S", {"d"}) +
                         wall_entry("123456NEWBBS", "ADD"),
                     true,
                     "Non-added node LOKI\n." + red_cannot_open +
                         "Non-added node LOKI\nNon-added node NEWBBS\nAdding node NEWBBS\n"
                         "\nKeeping 2 entries in .\\extern\\wall.dat\n",
                     "wall_importer: .\\int-wall.dat: Is a directory\n"
                     "wall_importer: refused 2 entries from LOKI: it is in .\\wall.bad\n"
                     "wall_importer: .\\extern\\wall.dat: 0 stored, 2 refused, 1 control entries, "
                     "2 kept\n",
                     255},
        summary_case{"an_empty_file", {}, "", false, removing,
                     "wall_importer: .\\extern\\wall.dat: 0 stored, 0 refused, 0 control entries, "
                     "0 kept\n",
                     0}),
    [](const auto& info) { return std::string(info.param.name); });

// The distinct refused nodes are names of the bad list, which may be long:
// past 256 nodes, the refusals of the others are told in one line.
TEST(summary, refusal_lines_are_bounded_whatever_the_bad_list_holds)
{
	std::string bad;
	std::string incoming;
	const auto name = [](int i) {
		char n[8];
		std::snprintf(n, sizeof n, "B%03d", i);
		return std::string(n);
	};
	for (int i = 0; i < 300; i++) {
		bad += name(i) + "\r\n";
		incoming += wall_entry("123456" + name(i), "S", {"t"});
	}
	// A node that has its line already is counted in it; one beyond is not.
	incoming += wall_entry("123456B000", "S", {"t"}) + wall_entry("123456B299", "S", {"t"});
	node_dir dir(incoming, "NODE1\r\n", bad);
	const run_result r = run_importer(dir.path());
	std::string expected = "wall_importer: refused 2 entries from B000: it is in .\\wall.bad\n";
	for (int i = 1; i < 256; i++)
		expected += "wall_importer: refused 1 entries from " + name(i) + ": it is in .\\wall.bad\n";
	expected += "wall_importer: refused 45 entries from other nodes: they are in .\\wall.bad\n"
	            "wall_importer: .\\extern\\wall.dat: 0 stored, 302 refused, 0 control entries, "
	            "0 kept\n";
	EXPECT_EQ(r.err, expected);
	EXPECT_EQ(r.status, 0);
	EXPECT_FALSE(dir.exists("int-wall.dat"));
}

// Each file a run imports gets its own lines, the refusals counted for it
// alone, the left-over kept file's first.
TEST(summary, each_file_gets_its_own_lines)
{
	node_dir dir(wall_entry("123456LOKI", "S", {"b"}) + wall_entry("123456NODE1", "S", {"c"}),
	             "NODE1\r\n", "LOKI\r\n");
	// Left by a run that is long gone (a pid no process has).
	const std::string kept = "wall.dat.wall_importer-kept.000000000001.999999999.0";
	dir.write("extern/" + kept, wall_entry("123456LOKI", "S", {"a"}) +
	                                wall_entry("123456LOKI", "ADD") +
	                                wall_entry("123456NODE1", "S", {"b"}));
	const run_result r = run_importer(dir.path());
	EXPECT_EQ(r.out, banner + "Non-added node LOKI\nNon-added node LOKI\nBad list LOKI ignored adding\n"
	                          ".\nRemoving old .\\extern\\" +
	                     kept + "\nNon-added node LOKI\n." + removing);
	EXPECT_EQ(r.err, "wall_importer: refused 2 entries from LOKI: it is in .\\wall.bad\n"
	                 "wall_importer: .\\extern\\" +
	                     kept +
	                     ": 1 stored, 2 refused, 0 control entries, 0 kept\n"
	                     "wall_importer: refused 1 entries from LOKI: it is in .\\wall.bad\n"
	                     "wall_importer: .\\extern\\wall.dat: 1 stored, 1 refused, 0 control "
	                     "entries, 0 kept\n");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(dir.names("extern"), std::vector<std::string>{});
}

// A file the run imported nothing from gets no summary.
struct nothing_case {
	const char* name;
	void (*arrange)(const temp_dir&);
	bool held_by_another_run;
	std::string out; // after the banner; "<progress>" stands for the progress file's name
	std::string err; // the same
	int status;
};

class no_summary : public ::testing::TestWithParam<nothing_case> {};

// Gives `text` with "<progress>" made `name`.
std::string with_progress_name(std::string text, const std::string& name)
{
	if (const std::size_t at = text.find("<progress>"); at != std::string::npos)
		text.replace(at, std::string("<progress>").size(), name);
	return text;
}

TEST_P(no_summary, for_a_file_nothing_was_imported_from)
{
	const nothing_case& c = GetParam();
	node_dir dir(wall_entry("123456NODE1", "S", {"a"}));
	const std::string progress = progress_name_of(dir.path());
	c.arrange(dir);
	const int other = ::open(dir.at("extern/wall.dat").c_str(), O_RDONLY | O_CLOEXEC);
	if (c.held_by_another_run) {
		ASSERT_GE(other, 0);
		ASSERT_EQ(flock(other, LOCK_EX), 0);
	}
	const run_result r = run_importer(dir.path());
	if (other >= 0)
		::close(other);
	EXPECT_EQ(r.out, banner + with_progress_name(c.out, progress));
	EXPECT_EQ(r.err, with_progress_name(c.err, progress));
	EXPECT_EQ(r.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(
    summary, no_summary,
    ::testing::Values(
        nothing_case{"another_run_holds_the_file", [](const temp_dir&) {}, true,
                     "Another run is importing .\\extern\\wall.dat\n", "", 0},
        nothing_case{"no_incoming_file",
                     [](const temp_dir& d) { fs::remove(d.at("extern/wall.dat")); }, false,
                     "Could not find .\\extern\\wall.dat\n", "", 0},
        nothing_case{"progress_file_cannot_be_read",
                     [](const temp_dir& d) { d.make_dir(progress_name_of(d.path())); }, false,
                     "Cannot read .\\<progress>\n", "wall_importer: .\\<progress>: Is a directory\n",
                     255},
        nothing_case{"incoming_file_cannot_be_read",
                     [](const temp_dir& d) {
	                     fs::remove(d.at("extern/wall.dat"));
	                     ASSERT_EQ(symlink("gone", d.at("extern/wall.dat").c_str()), 0);
                     },
                     false, "\nCannot read .\\extern\\wall.dat\n",
                     "wall_importer: .\\extern\\wall.dat: a symbolic link, which is not followed\n",
                     255}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
