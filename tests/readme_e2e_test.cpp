// The entries that the README shows, imported as the README says they are;
// and the exit statuses it gives, word for word those of the manual pages
// and of --help.
#include "test_support.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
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

namespace {

using table_cases::PrintTo;

// What each exit status of a program means, by status.
using status_words = std::map<std::string, std::string>;

// Gives `text` with each run of blanks and line ends made one blank, no
// backticks, its first letter in lower case and no full stop at its end:
// a table cell, a manual page's paragraph and a line of --help that say the
// same thing then compare equal.
std::string words_of(const std::string& text)
{
	std::string words;
	for (const char c : text) {
		if (c == '`')
			continue;
		if (std::isspace(static_cast<unsigned char>(c)) != 0) {
			if (!words.empty() && words.back() != ' ')
				words += ' ';
		} else {
			words += c;
		}
	}
	while (!words.empty() && (words.back() == ' ' || words.back() == '.'))
		words.pop_back();
	if (!words.empty())
		words[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(words[0])));
	return words;
}

std::vector<std::string> lines_of(const std::string& path)
{
	std::ifstream in(path);
	EXPECT_TRUE(in.good()) << "cannot read " << path;
	std::vector<std::string> lines;
	for (std::string line; std::getline(in, line);)
		lines.push_back(line);
	return lines;
}

// The rows of `program` in the README's table under "## Exit status".
status_words readme_statuses(const std::string& program)
{
	status_words found;
	const std::vector<std::string> lines = lines_of(WALL_SOURCE_DIR "/README.md");
	auto at = std::find(lines.begin(), lines.end(), "## Exit status");
	EXPECT_NE(at, lines.end()) << "no Exit status in the README";
	const std::string row_start = "| `" + program + "` | ";
	for (; at != lines.end() && !(at->starts_with("## ") && *at != "## Exit status"); ++at) {
		if (!at->starts_with(row_start) || !at->ends_with(" |"))
			continue;
		const std::string rest = at->substr(row_start.size(), at->size() - row_start.size() - 2);
		const std::size_t bar = rest.find(" | ");
		EXPECT_NE(bar, std::string::npos) << *at;
		if (bar != std::string::npos)
			found[rest.substr(0, bar)] = words_of(rest.substr(bar + 3));
	}
	return found;
}

// The words of the arguments of a manual page's line `line` ("ab \"c d\""
// gives "ab" and "c d").
std::vector<std::string> macro_arguments(const std::string& line)
{
	std::vector<std::string> args;
	std::size_t i = 0;
	while (i < line.size()) {
		if (line[i] == ' ') {
			i++;
		} else if (line[i] == '"') {
			const std::size_t end = line.find('"', i + 1);
			args.push_back(line.substr(i + 1, end - i - 1));
			i = end == std::string::npos ? line.size() : end + 1;
		} else {
			const std::size_t end = std::min(line.find(' ', i), line.size());
			args.push_back(line.substr(i, end - i));
			i = end;
		}
	}
	return args;
}

// Gives the text of `line` of a manual page: the escapes it uses as the
// characters they stand for, a font macro's arguments joined as they are
// set (.B and .I with blanks between them, .BR and its kind without).
// `joined` is set when the line ends in \c, which joins the next line on.
std::string manual_text(const std::string& line, bool& joined)
{
	std::string text = line;
	if (line.starts_with(".")) {
		const std::size_t blank = std::min(line.find(' '), line.size());
		const std::string macro = line.substr(1, blank - 1);
		const std::vector<std::string> args = macro_arguments(line.substr(blank));
		text.clear();
		const bool alternating = macro.size() == 2;
		EXPECT_TRUE(macro == "B" || macro == "I" || macro == "BR" || macro == "RB" ||
		            macro == "IR" || macro == "RI" || macro == "BI" || macro == "IB")
		    << "a macro this test does not read: " << line;
		for (std::size_t i = 0; i < args.size(); i++)
			text += (i > 0 && !alternating ? " " : "") + args[i];
	}
	std::string plain;
	joined = false;
	for (std::size_t i = 0; i < text.size(); i++) {
		if (text[i] != '\\' || i + 1 == text.size()) {
			plain += text[i];
		} else if (text.compare(i, 2, "\\-") == 0) {
			plain += '-';
			i++;
		} else if (text.compare(i, 2, "\\&") == 0) {
			i++;
		} else if (text.compare(i, 2, "\\e") == 0) {
			plain += '\\';
			i++;
		} else if (text.compare(i, 2, "\\c") == 0 && i + 2 == text.size()) {
			joined = true;
			i++;
		} else if (text.compare(i, 2, "\\f") == 0 && i + 2 < text.size()) {
			i += 2;
		} else if (text.compare(i, 4, "\\(lq") == 0 || text.compare(i, 4, "\\(rq") == 0) {
			plain += '"';
			i += 3;
		} else {
			ADD_FAILURE() << "an escape this test does not read: " << line;
			plain += text[i];
		}
	}
	return plain;
}

// Each tagged paragraph (.TP) of the EXIT STATUS section of the manual page
// of `program`, by its tag.
status_words manual_statuses(const std::string& program)
{
	status_words found;
	const std::vector<std::string> lines =
	    lines_of(WALL_SOURCE_DIR "/man/" + program + ".1");
	auto at = std::find(lines.begin(), lines.end(), ".SH EXIT STATUS");
	EXPECT_NE(at, lines.end()) << "no EXIT STATUS in the manual page of " << program;
	std::string status;
	std::string text;
	bool tag_next = false;
	bool joined = false;
	const auto end_entry = [&] {
		if (!status.empty())
			found[status] = words_of(text);
		status.clear();
		text.clear();
	};
	for (++at; at != lines.end() && !at->starts_with(".SH "); ++at) {
		if (*at == ".TP" || *at == ".PP") {
			end_entry();
			tag_next = *at == ".TP";
		} else if (tag_next) {
			status = manual_text(*at, joined);
			tag_next = false;
		} else if (!status.empty()) {
			const bool after_join = joined;
			text += (text.empty() || after_join ? "" : " ") + manual_text(*at, joined);
		}
	}
	end_entry();
	return found;
}

// The statuses that `binary --help` lists under "Exit status:", one a line
// with its text after it, the lines that follow led by blanks.
status_words help_statuses(const std::string& binary)
{
	temp_dir dir;
	const run_result r = finish_program(start_program(binary, {"--help"}, dir.path()));
	EXPECT_EQ(r.status, 0);
	status_words found;
	std::istringstream help(r.out);
	std::string line;
	while (std::getline(help, line) && line != "Exit status:") {
	}
	EXPECT_TRUE(help.good()) << "no Exit status: in the help of " << binary;
	std::string status;
	while (std::getline(help, line) && !line.empty()) {
		const std::size_t digits = line.find_first_not_of(' ');
		if (digits == 2 && std::isdigit(static_cast<unsigned char>(line[2])) != 0) {
			const std::size_t after = line.find(' ', 2);
			status = line.substr(2, after - 2);
			found[status] = line.substr(after);
		} else {
			EXPECT_FALSE(status.empty()) << line;
			found[status] += " " + line;
		}
	}
	for (auto& [code, text] : found)
		text = words_of(text);
	return found;
}

struct program_case {
	const char* name;
	std::string binary;
};

class exit_statuses : public ::testing::TestWithParam<program_case> {};

TEST_P(exit_statuses, readme_manual_page_and_help_say_the_same)
{
	const program_case& c = GetParam();
	const status_words manual = manual_statuses(c.name);
	EXPECT_GE(manual.size(), 3u) << "the manual page lists too few statuses";
	EXPECT_EQ(readme_statuses(c.name), manual);
	EXPECT_EQ(help_statuses(c.binary), manual);
}

INSTANTIATE_TEST_SUITE_P(readme, exit_statuses,
                         ::testing::Values(program_case{"wall_importer", importer_binary()},
                                           program_case{"wall_dump", WALL_DUMP_BIN},
                                           program_case{"wall_trim", trim_binary()}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

namespace {

// The README's cron lines that run wall_importer, each run by the shell in
// a node whose store ends in part of a record (so that the run prints a red
// line), write a log without a colour escape.
TEST(readme, cron_lines_log_no_colour_escapes)
{
	std::ifstream readme(WALL_SOURCE_DIR "/README.md");
	std::vector<std::string> cron_lines;
	for (std::string line; std::getline(readme, line);)
		if (line.starts_with("    */15 * * * * "))
			cron_lines.push_back(line.substr(4));
	ASSERT_EQ(cron_lines.size(), 2u);
	for (const std::string& cron : cron_lines) {
		SCOPED_TRACE(cron);
		node_dir dir(wall_entry("123456NODE1", "S", {"t"}));
		dir.write("int-wall.dat", stored_record("S", "NODE1", "old").substr(0, 50));
		dir.make_dir("bin");
		dir.make_dir("www");
		ASSERT_EQ(symlink(importer_binary(), dir.at("bin/wall_importer").c_str()), 0);
		ASSERT_EQ(symlink(WALL_DUMP_BIN, dir.at("bin/wall_dump").c_str()), 0);
		// The command behind the five fields of the schedule, in this node.
		std::string command = cron.substr(std::string("*/15 * * * * ").size());
		const auto replace_all = [&](const std::string& from, const std::string& to) {
			for (std::size_t at = command.find(from); at != std::string::npos;
			     at = command.find(from, at + to.size()))
				command.replace(at, from.size(), to);
		};
		replace_all("/srv/bbs/node", dir.path());
		replace_all("/var/log/wall_importer.log", dir.at("log"));
		replace_all("/var/www/", dir.at("www/"));
		const std::string path = "PATH=" + dir.at("bin") + ":/usr/bin:/bin";
		const run_result r = finish_program(
		    start_program("/usr/bin/env", {"-u", "NO_COLOR", path, "/bin/sh", "-c", command}, dir.path()));
		EXPECT_EQ(r.status, 0) << r.out << r.err;
		EXPECT_EQ(dir.read("log"), banner + ".Cut 50 bytes of a partial record off .\\int-wall.dat file\n" +
		                               removing + summary_of_incoming +
		                               "1 stored, 0 refused, 0 control entries, 0 kept\n");
	}
}

} // namespace

namespace {

// The lines of the README's journal excerpt that follow the command line
// `command`, each without the journal's time, host and process.
std::vector<std::string> excerpt_after(const std::string& command)
{
	std::ifstream readme(WALL_SOURCE_DIR "/README.md");
	std::string line;
	while (std::getline(readme, line) && line != "    $ " + command) {
	}
	EXPECT_TRUE(readme.good()) << "no " << command << " in the README";
	std::vector<std::string> messages;
	while (std::getline(readme, line) && line.starts_with("    ") && !line.starts_with("    $ ")) {
		const std::size_t at = line.find("]: ");
		EXPECT_NE(at, std::string::npos) << line;
		messages.push_back(line.substr(at + 3));
	}
	return messages;
}

// The README's journal excerpt is what a run of the example node started
// with "hbu" writes on one stream of the journal, line by line as the
// journal takes it (without empty lines and levels), and the lines that
// journalctl -p picks are those of the levels it names.
TEST(readme, journal_excerpt_is_what_the_run_writes)
{
	temp_dir dir;
	std::filesystem::copy(WALL_SOURCE_DIR "/examples/node", dir.path(),
	                      std::filesystem::copy_options::recursive);
	const run_result r = run_importer(dir.path(), {"hbu"}, [] {
		dup2(STDOUT_FILENO, STDERR_FILENO);
		name_as_journal(STDERR_FILENO);
		setenv("NO_COLOR", "1", 1);
	});
	EXPECT_EQ(r.status, 255);
	std::vector<std::string> all;
	std::vector<std::string> errors;
	std::vector<std::string> warnings;
	std::istringstream stream(r.out);
	for (std::string line; std::getline(stream, line);) {
		if (line.empty())
			continue;
		int level = 6;
		if (line.size() > 3 && line[0] == '<' && std::isdigit(static_cast<unsigned char>(line[1])) &&
		    line[2] == '>') {
			level = line[1] - '0';
			line.erase(0, 3);
		}
		all.push_back(line);
		if (level <= 3)
			errors.push_back(line);
		if (level <= 4)
			warnings.push_back(line);
	}
	EXPECT_EQ(excerpt_after("journalctl -t wall_importer"), all);
	EXPECT_EQ(excerpt_after("journalctl -t wall_importer -p err"), errors);
	EXPECT_EQ(excerpt_after("journalctl -t wall_importer -p warning"), warnings);
	EXPECT_EQ(errors.size(), 1u);
}

} // namespace
