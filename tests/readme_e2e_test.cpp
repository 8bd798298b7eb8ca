// The entries that the README shows, imported as the README says they are.
#include "test_support.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

namespace {

// Gives the bytes of the code block that follows the line `marker` in the
// README: each line of the block with its escapes (\r, \n, \xNN) turned
// into bytes, and the block's own line breaks dropped.
std::string readme_block(const std::string& marker)
{
	std::ifstream readme(WALL_SOURCE_DIR "/README.md");
	std::string line;
	while (std::getline(readme, line) && line != marker) {
	}
	EXPECT_TRUE(readme.good()) << "no " << marker << " in the README";
	std::getline(readme, line);
	EXPECT_EQ(line, "```");
	std::string bytes;
	while (std::getline(readme, line) && line != "```") {
		for (std::size_t i = 0; i < line.size(); i++) {
			if (line[i] != '\\' || i + 1 == line.size()) {
				bytes += line[i];
			} else if (line[i + 1] == 'r') {
				bytes += '\r';
				i++;
			} else if (line[i + 1] == 'n') {
				bytes += '\n';
				i++;
			} else if (line[i + 1] == 'x' && i + 3 < line.size()) {
				bytes += static_cast<char>(std::stoi(line.substr(i + 2, 2), nullptr, 16));
				i += 3;
			} else {
				bytes += line[i];
			}
		}
	}
	return bytes;
}

TEST(readme, example_entry_is_stored_as_it_says)
{
	const std::string entry = readme_block("<!-- example entry -->");
	EXPECT_EQ(entry, "#0004 THORNET\r\nNetwork news\r\nThe hub moves to a faster line on Monday.\r\n"
	                 "Expect a short outage on Sunday night.\r\n\x01\x01\x01\r\n");
	node_dir dir(entry, "THORNET\r\n", "");
	run_result r = run_importer(dir.path());
	EXPECT_EQ(r.out, banner + "." + removing);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(compare_store(dir.read("int-wall.dat"),
	                        {stored_record("Network news", "THORNET",
	                                       "Expect a short outage on Sunday night.")}),
	          "");
}

TEST(readme, blanks_after_the_name_in_a_header_count)
{
	node_dir dir(wall_entry("From: THORNET  12 Jan 1994", "Network news", {"t"}), "THORNET\r\n",
	             "");
	run_result r = run_importer(dir.path());
	EXPECT_EQ(r.out, banner + "Non-added node THORNET  \n." + removing);
	EXPECT_EQ(compare_store(dir.read("int-wall.dat"),
	                        {stored_record("Network news", "THORNET  ", "t")}),
	          "");
}

TEST(readme, control_entries_do_as_it_says)
{
	const std::string add = readme_block("<!-- control entry: ADD -->");
	const std::string listing = readme_block("<!-- control entry: LIST SITES -->");
	const std::string remove = readme_block("<!-- control entry: DELETE -->");
	node_dir dir(add, "FREYA\r\n", "");
	run_result r = run_importer(dir.path());
	EXPECT_EQ(r.out, banner + "Non-added node NEWBBS\nAdding node NEWBBS\n" + removing);
	EXPECT_EQ(dir.read("wall.lst"), "FREYA\r\nNEWBBS\r\n");

	dir.write("extern/wall.dat", listing);
	r = run_importer(dir.path());
	EXPECT_EQ(r.out, banner + "Non-added node HUBNODE\n" +
	                     "Getting Inter-WALL node listing from HUB HUBNODE\n" + removing);
	EXPECT_EQ(dir.read("wall.lst"), "HUBNODE\r\nODINBBS\r\nNEWBBS\r\n");

	dir.write("extern/wall.dat", remove);
	r = run_importer(dir.path());
	EXPECT_EQ(r.out, banner + "Non-added node FREYA\n" + removing);
	EXPECT_EQ(dir.read("wall.lst"), "HUBNODE\r\nODINBBS\r\nNEWBBS\r\n");
	EXPECT_FALSE(dir.exists("int-wall.dat"));
}

} // namespace

namespace {

// The systemd units the README shows, as systemd itself reads them, with
// the program and the node directory of this test.
TEST(readme, systemd_units_are_valid)
{
	if (access("/usr/bin/systemd-analyze", X_OK) != 0)
		GTEST_SKIP() << "no systemd-analyze on this machine";
	temp_dir dir;
	std::ifstream service_in(WALL_SOURCE_DIR "/examples/systemd/wall-importer.service.in");
	std::ostringstream service;
	service << service_in.rdbuf();
	std::string unit = service.str();
	const auto replace = [&](const std::string& from, const std::string& to) {
		const std::size_t at = unit.find(from);
		ASSERT_NE(at, std::string::npos) << from;
		unit.replace(at, from.size(), to);
	};
	replace("ExecStart=@CMAKE_INSTALL_FULL_BINDIR@/wall_importer", std::string("ExecStart=") + importer_binary());
	replace("WorkingDirectory=/srv/bbs/node", "WorkingDirectory=" + dir.path());
	dir.write("wall-importer.service", unit);
	std::ifstream timer(WALL_SOURCE_DIR "/examples/systemd/wall-importer.timer");
	std::ostringstream timer_text;
	timer_text << timer.rdbuf();
	dir.write("wall-importer.timer", timer_text.str());
	started_program p = start_program("/usr/bin/systemd-analyze",
	                                  {"verify", "--man=no", "./wall-importer.timer",
	                                   "./wall-importer.service"},
	                                  dir.path());
	const run_result r = finish_program(p);
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_EQ(r.err, "");
}

} // namespace
