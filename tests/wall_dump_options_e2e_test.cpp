// wall_dump's options as a user meets them: accepted and refused option
// lines, standard input, --, a full standard output, other encodings, colour
// in a pipe and on a terminal, and following a store that is not there yet,
// grows, shrinks, is replaced and is trimmed.
#include "test_support.h"
#include "walldata/wall_store.h"

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using table_cases::PrintTo;

using namespace std::chrono_literals;

std::string record_bytes(const std::string& node, const std::string& second,
                         const std::string& text, int colour = 31)
{
	wall_record r{};
	copy_field(r.node, sizeof r.node, node);
	copy_field(r.second_line, sizeof r.second_line, second);
	copy_field(r.text, sizeof r.text, text);
	colour_text(r, colour);
	return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

// `shown` takes `width` columns; blanks fill it to `column`, then two more.
std::string pad(const std::string& shown, std::size_t column, std::size_t width)
{
	return shown + std::string(width < column ? column - width : 0, ' ') + "  ";
}

std::string pad(const std::string& s, std::size_t column)
{
	return pad(s, column, s.size());
}

// A record as the text style shows it without colour (ASCII fields only).
std::string line(std::size_t index, const std::string& node, const std::string& second,
                 const std::string& text)
{
	return pad(std::to_string(index), 5) + pad(node, 9) + pad(second, 31) + text + "\n";
}

std::string coloured_line(std::size_t index, const std::string& node, const std::string& second,
                          const std::string& text, int colour = 31)
{
	return pad(std::to_string(index), 5) + pad(node, 9) + pad(second, 31) + "\x1b[1;" +
	       std::to_string(colour) + "m" + text + "\x1b[0m\n";
}

const std::string two_records =
    record_bytes("NODE1", "Hello there", "first text") + record_bytes("NODE2", "Re: Hello", "second");
const std::string two_lines =
    line(0, "NODE1", "Hello there", "first text") + line(1, "NODE2", "Re: Hello", "second");

std::string try_help(const std::string& what)
{
	return "wall_dump: " + what + "\nTry 'wall_dump --help'.\n";
}

struct refused_case {
	const char* name;
	std::vector<std::string> args;
	std::string err;
};

class refused : public ::testing::TestWithParam<refused_case> {};

TEST_P(refused, with_a_message_and_nothing_shown)
{
	const refused_case& c = GetParam();
	temp_dir dir;
	dir.write("int-wall.dat", two_records);
	run_result r = run_dump(dir.path(), c.args);
	EXPECT_EQ(r.err, c.err);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.status, 2);
}

INSTANTIATE_TEST_SUITE_P(
    dump_options, refused,
    ::testing::Values(
        refused_case{"plain_json", {"--plain", "--json"},
                     try_help("--plain and --json cannot be used together (--json writes no colour codes)")},
        refused_case{"raw_html", {"--raw", "--html"}, try_help("--raw and --html cannot be used together")},
        refused_case{"json_json_lines", {"--json", "--json-lines"},
                     try_help("--json and --json-lines cannot be used together")},
        refused_case{"colour_json", {"--color=always", "--json"},
                     try_help("--color=always and --json cannot be used together (--json gives the "
                              "colour in its colour key)")},
        refused_case{"colour_json_lines_abbreviated", {"--json-l", "--colour=always"},
                     try_help("--colour=always and --json-lines cannot be used together "
                              "(--json-lines gives the colour in its colour key)")},
        refused_case{"colour_html", {"--html", "--color"},
                     try_help("--color and --html cannot be used together (--html shows the colours)")},
        refused_case{"colour_raw", {"--color=always", "--raw"},
                     try_help("--color=always and --raw cannot be used together (--raw keeps the colour "
                              "codes as stored)")},
        refused_case{"plain_raw", {"--plain", "--raw"},
                     try_help("--plain and --raw cannot be used together")},
        refused_case{"auto_json", {"--color=auto", "--json"},
                     try_help("--color=auto and --json cannot be used together")},
        refused_case{"never_always", {"--color=never", "--color=always"},
                     try_help("--color=never and --color=always cannot be used together")},
        refused_case{"never_always_spelt_otherwise", {"--colour=never", "--col"},
                     try_help("--colour=never and --color cannot be used together")},
        refused_case{"follow_json", {"--follow", "--json"},
                     try_help("--follow and --json cannot be used together (--json-lines can follow)")},
        refused_case{"follow_html", {"--fol", "--htm"},
                     try_help("--follow and --html cannot be used together (--json-lines can follow)")},
        refused_case{"follow_standard_input", {"--follow", "-"},
                     try_help("--follow cannot follow standard input")},
        refused_case{"colour_sometimes", {"--color=sometimes"},
                     try_help("option '--color' takes auto, always or never, not 'sometimes'")},
        refused_case{"colour_empty_when", {"--colour="},
                     try_help("option '--colour' takes auto, always or never, not ''")},
        // Without '=', the word after --color is FILE.
        refused_case{"colour_when_after_a_blank", {"--color", "never"},
                     "wall_dump: cannot read never: No such file or directory\n"},
        refused_case{"encoding_without_name", {"--encoding="},
                     try_help("option '--encoding' needs a non-empty NAME")},
        refused_case{"encoding_empty_word", {"--encoding", ""},
                     try_help("option '--encoding' needs a non-empty NAME")},
        refused_case{"encoding_last", {"--plain", "--encoding"},
                     try_help("option '--encoding' needs an argument")},
        refused_case{"encoding_abbreviated_last", {"--enc"},
                     try_help("option '--encoding' needs an argument")},
        refused_case{"unknown_long", {"--x"}, try_help("unknown option '--x'")},
        refused_case{"unknown_long_with_value", {"--colours=never"},
                     try_help("unknown option '--colours=never'")},
        refused_case{"ambiguous_help_html", {"--h"}, try_help("ambiguous option '--h' (--help or --html)")},
        refused_case{"ambiguous_json", {"--js=1"},
                     try_help("ambiguous option '--js=1' (--json or --json-lines)")},
        refused_case{"no_argument_taken", {"--plain=yes"},
                     try_help("option '--plain' takes no argument")},
        refused_case{"no_argument_taken_abbreviated", {"--fo=1"},
                     try_help("option '--follow' takes no argument")},
        refused_case{"short_option", {"-x"}, try_help("unknown option '-x'")},
        refused_case{"short_option_before_help", {"-xh"}, try_help("unknown option '-x'")},
        refused_case{"two_files", {"int-wall.dat", "int-wall.dat"},
                     try_help("only one FILE may be given")},
        refused_case{"two_files_around_double_dash", {"int-wall.dat", "--", "int-wall.dat"},
                     try_help("only one FILE may be given")}),
    [](const auto& info) { return std::string(info.param.name); });

const std::string help =
    "Usage: wall_dump [OPTION]... [FILE]\n"
    "Shows the records of a wall store, one a line: number, node, second line\n"
    "and text. Without FILE, shows int-wall.dat of the wall directory named by\n"
    "int-wall.pth, as wall_importer finds it, and an empty wall while the\n"
    "wall directory holds no store yet; with FILE -, reads standard input.\n"
    "It shows the store as it stands when wall_dump starts; records appended\n"
    "meanwhile are shown only with --follow.\n"
    "Texts are decoded from code page 437 into the locale's encoding; bytes\n"
    "below 0x20 and 0x7f, and bytes that cannot be shown, appear as \\xNN.\n"
    "\n"
    "  --color[=WHEN], --colour[=WHEN]\n"
    "                   colour the texts as stored: auto (the default: only on a\n"
    "                   terminal, unless TERM is dumb or NO_COLOR is set and not\n"
    "                   empty), always (also --color alone) or never\n"
    "  --plain          the same as --color=never\n"
    "  --raw            the fields' bytes exactly as stored\n"
    "  --json           one JSON array of records: index, node, second_line,\n"
    "                   colour (31 to 37, or null) and text, decoded\n"
    "  --json-lines     the same records, one JSON object a line\n"
    "  --html           one standalone web page of the wall\n"
    "  --encoding=NAME  the texts' encoding, as iconv names it (default CP437);\n"
    "                   also --encoding NAME\n"
    "  --follow         after the store, show each record as it is appended,\n"
    "                   until interrupted; in a store that a trim put in its\n"
    "                   place, go on behind the records shown last (a store cut\n"
    "                   back, written over or trimmed past them is reported; a\n"
    "                   store that is not there yet is waited for)\n"
    "  --               ends the options\n"
    "  -h, --help       show this help and exit\n"
    "  -V, --version    show the version and exit\n"
    "Long options may be shortened to any beginning that names only one.\n"
    "\n"
    "Exit status:\n"
    "  0    the store was shown, or an empty wall while the wall directory holds no\n"
    "       store yet; with --follow: a stop signal (SIGINT, SIGTERM or SIGHUP)\n"
    "       ended it\n"
    "  1    the store ends in a partial record: the whole records were shown, and\n"
    "       the number of trailing bytes is reported on standard error\n"
    "  2    the arguments are wrong or name an encoding that cannot be decoded, a\n"
    "       directory file is bad, the store cannot be opened or read, or standard\n"
    "       output cannot be written\n"
    "\n"
    "Full documentation: man wall_dump\n";

// The store of the accepted lines: two records, and one whose text differs
// between code page 437 and ISO-8859-1.
const std::string accent_record = record_bytes("NODE3", "Accents", "caf\xe9");
const std::string in_cp437 = two_lines + line(2, "NODE3", "Accents", "caf\xce\x98");
const std::string in_latin1 = two_lines + line(2, "NODE3", "Accents", "caf\xc3\xa9");
const std::string in_colour = coloured_line(0, "NODE1", "Hello there", "first text") +
                              coloured_line(1, "NODE2", "Re: Hello", "second") +
                              coloured_line(2, "NODE3", "Accents", "caf\xce\x98");
const std::string as_json_lines =
    "{\"index\":0,\"node\":\"NODE1\",\"second_line\":\"Hello there\",\"colour\":31,"
    "\"text\":\"first text\"}\n"
    "{\"index\":1,\"node\":\"NODE2\",\"second_line\":\"Re: Hello\",\"colour\":31,"
    "\"text\":\"second\"}\n"
    "{\"index\":2,\"node\":\"NODE3\",\"second_line\":\"Accents\",\"colour\":31,"
    "\"text\":\"caf\xce\x98\"}\n";
// The file named "always", for --color always.
const std::string always_line = coloured_line(0, "NODE7", "File always", "from always");

struct accepted_case {
	const char* name;
	std::vector<std::string> args;
	std::string out;
	bool posixly_correct = false; // run with POSIXLY_CORRECT set
};

class accepted : public ::testing::TestWithParam<accepted_case> {};

TEST_P(accepted, shows_what_it_asks_for)
{
	const accepted_case& c = GetParam();
	temp_dir dir;
	dir.write("int-wall.dat", two_records + accent_record);
	dir.write("always", record_bytes("NODE7", "File always", "from always"));
	run_result r = run_dump(dir.path(), c.args, [&] {
		if (c.posixly_correct)
			setenv("POSIXLY_CORRECT", "1", 1);
	});
	EXPECT_EQ(r.out, c.out);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    dump_options, accepted,
    ::testing::Values(
        accepted_case{"nothing", {}, in_cp437},
        accepted_case{"colour_spelt_otherwise", {"--colour=always"}, in_colour},
        accepted_case{"colour_alone_spelt_otherwise", {"--colour"}, in_colour},
        accepted_case{"colour_never_spelt_otherwise", {"--colour=never"}, in_cp437},
        accepted_case{"color_abbreviated", {"--col=always"}, in_colour},
        accepted_case{"color_then_file", {"--color", "always"}, always_line},
        accepted_case{"color_and_colour_agree", {"--color=always", "--colour"}, in_colour},
        accepted_case{"the_same_choice_twice", {"--plain", "--color=never"}, in_cp437},
        accepted_case{"json_lines_twice", {"--json-lines", "--json-lines"}, as_json_lines},
        accepted_case{"encoding_after_a_blank", {"--encoding", "ISO-8859-1"}, in_latin1},
        accepted_case{"encoding_after_equals", {"--encoding=ISO-8859-1"}, in_latin1},
        accepted_case{"encoding_abbreviated", {"--enc", "ISO-8859-1", "--pl"}, in_latin1},
        accepted_case{"encoding_last_one_counts", {"--encoding=ISO-8859-1", "--encoding", "CP437"},
                      in_cp437},
        accepted_case{"json_lines_abbreviated", {"--json-"}, as_json_lines},
        accepted_case{"json_is_no_abbreviation", {"--json"},
                      "[\n"
                      "{\"index\":0,\"node\":\"NODE1\",\"second_line\":\"Hello there\",\"colour\":31,"
                      "\"text\":\"first text\"},\n"
                      "{\"index\":1,\"node\":\"NODE2\",\"second_line\":\"Re: Hello\",\"colour\":31,"
                      "\"text\":\"second\"},\n"
                      "{\"index\":2,\"node\":\"NODE3\",\"second_line\":\"Accents\",\"colour\":31,"
                      "\"text\":\"caf\xce\x98\"}\n"
                      "]\n"},
        accepted_case{"options_after_file", {"always", "--plain"},
                      line(0, "NODE7", "File always", "from always")},
        accepted_case{"options_after_file_posixly_correct", {"always", "--json-lines"},
                      "{\"index\":0,\"node\":\"NODE7\",\"second_line\":\"File always\","
                      "\"colour\":31,\"text\":\"from always\"}\n",
                      true},
        accepted_case{"help", {"--help", "--bogus"}, help},
        accepted_case{"help_abbreviated", {"--he"}, help},
        accepted_case{"help_short", {"-h"}, help},
        accepted_case{"help_in_a_word_of_short_options", {"-hx"}, help}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(dump_options, dash_reads_the_store_from_standard_input)
{
	temp_dir dir;
	dir.write("elsewhere.dat", two_records);
	// No store where the directory file points: only standard input is read.
	run_result r = run_dump(dir.path(), {"--plain", "-"}, input_from(dir.at("elsewhere.dat")));
	EXPECT_EQ(r.out, two_lines);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);

	dir.write("partial.dat", two_records + stored_record("Half", "GONE", "written").substr(0, 50));
	r = run_dump(dir.path(), {"-", "--plain"}, input_from(dir.at("partial.dat")));
	EXPECT_EQ(r.out, two_lines);
	EXPECT_EQ(r.err, "wall_dump: standard input: 50 trailing bytes after the last whole record\n");
	EXPECT_EQ(r.status, 1);
}

TEST(dump_options, records_that_come_through_a_pipe_in_pieces)
{
	// Each read gets a piece of a record: they are shown whole all the same.
	temp_dir dir;
	const std::string store = two_records + record_bytes("NODE3", "Third", "third");
	int fds[2];
	ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
	started_program p = start_program(WALL_DUMP_BIN, {"--plain", "-"}, dir.path(), [&] {
		setenv("LC_ALL", "C.UTF-8", 1);
		dup2(fds[0], STDIN_FILENO);
	});
	close(fds[0]);
	for (std::size_t at = 0; at < store.size(); at += 50) {
		const std::string piece = store.substr(at, 50);
		ASSERT_EQ(write(fds[1], piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
		std::this_thread::sleep_for(2ms);
	}
	close(fds[1]);
	run_result r = finish_program(p);
	EXPECT_EQ(r.out, two_lines + line(2, "NODE3", "Third", "third"));
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
}

TEST(dump_options, double_dash_ends_the_options)
{
	temp_dir dir;
	dir.write("int-wall.dat", two_records);
	for (const std::string name : {"--json", "-x", "--follow"}) {
		SCOPED_TRACE(name);
		dir.write(name, record_bytes("NODE9", "Named " + name, "text of " + name));
		run_result r = run_dump(dir.path(), {"--plain", "--", name});
		EXPECT_EQ(r.out, line(0, "NODE9", "Named " + name, "text of " + name));
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.status, 0);
	}
}

struct full_case {
	const char* name;
	std::vector<std::string> args;
};

class full_output : public ::testing::TestWithParam<full_case> {};

TEST_P(full_output, is_reported_with_exit_status_2)
{
	temp_dir dir;
	dir.write("int-wall.dat", two_records);
	run_result r = run_dump(dir.path(), GetParam().args, [] {
		const int fd = open("/dev/full", O_WRONLY);
		if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0)
			_exit(125);
	});
	EXPECT_EQ(r.err, "wall_dump: cannot write to standard output\n");
	EXPECT_EQ(r.status, 2);
}

INSTANTIATE_TEST_SUITE_P(dump_options, full_output,
                         ::testing::Values(full_case{"text", {}}, full_case{"json", {"--json"}},
                                           full_case{"json_lines", {"--json-lines"}},
                                           full_case{"html", {"--html"}},
                                           full_case{"help", {"--help"}},
                                           full_case{"version", {"--version"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(dump_options, texts_in_another_encoding)
{
	temp_dir dir;
	dir.write("int-wall.dat", record_bytes("NODE1", "Caf\xe9 \xc4pfel", "na\xefve \xe9t\xe9"));
	// In ISO-8859-1 these are é, Ä and ï, each one column wide.
	run_result r = run_dump(dir.path(), {"--plain", "--encoding=ISO-8859-1"});
	EXPECT_EQ(r.out, pad("0", 5) + pad("NODE1", 9) + pad("Caf\xc3\xa9 \xc3\x84pfel", 31, 10) +
	                     "na\xc3\xafve \xc3\xa9t\xc3\xa9\n");
	EXPECT_EQ(r.status, 0);
	r = run_dump(dir.path(), {"--encoding=ISO-8859-1", "--json-lines"});
	EXPECT_EQ(r.out, "{\"index\":0,\"node\":\"NODE1\",\"second_line\":\"Caf\xc3\xa9 \xc3\x84pfel\","
	                 "\"colour\":31,\"text\":\"na\xc3\xafve \xc3\xa9t\xc3\xa9\"}\n");
	// In code page 437, the default, the same bytes are Θ, ─ and ∩.
	r = run_dump(dir.path(), {"--plain"});
	EXPECT_EQ(r.out, pad("0", 5) + pad("NODE1", 9) + pad("Caf\xce\x98 \xe2\x94\x80pfel", 31, 10) +
	                     "na\xe2\x88\xa9ve \xce\x98t\xce\x98\n");

	r = run_dump(dir.path(), {"--encoding=NO-SUCH"});
	EXPECT_EQ(r.err, "wall_dump: cannot decode the encoding 'NO-SUCH'\n");
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.status, 2);
}

// Sets TERM and NO_COLOR in the child (nullptr: unset).
std::function<void()> environment(const char* term, const char* no_color)
{
	return [term, no_color] {
		if (term != nullptr)
			setenv("TERM", term, 1);
		if (no_color != nullptr)
			setenv("NO_COLOR", no_color, 1);
	};
}

const std::string two_coloured_lines = coloured_line(0, "NODE1", "Hello there", "first text") +
                                       coloured_line(1, "NODE2", "Re: Hello", "second");

TEST(dump_options, no_colour_into_a_pipe_whatever_the_environment)
{
	temp_dir dir;
	dir.write("int-wall.dat", two_records);
	const char* terms[] = {nullptr, "xterm", "dumb"};
	const char* no_colors[] = {nullptr, "", "1"};
	for (const char* term : terms)
		for (const char* no_color : no_colors)
			for (const std::vector<std::string>& args :
			     {std::vector<std::string>{}, std::vector<std::string>{"--color=auto"}}) {
				SCOPED_TRACE(std::string("TERM ") + (term ? term : "unset") + ", NO_COLOR " +
				             (no_color ? "'" + std::string(no_color) + "'" : "unset") +
				             (args.empty() ? "" : ", --color=auto"));
				EXPECT_EQ(run_dump(dir.path(), args, environment(term, no_color)).out, two_lines);
			}
	// Asked for, colour comes whatever the environment says.
	EXPECT_EQ(run_dump(dir.path(), {"--color=always"}, environment("dumb", "1")).out,
	          two_coloured_lines);
	EXPECT_EQ(run_dump(dir.path(), {"--color"}, environment("xterm", "1")).out, two_coloured_lines);
}

// Runs wall_dump with its standard output on a terminal, and gives what it
// wrote there.
std::string on_a_terminal(const std::string& cwd, const std::vector<std::string>& args,
                          const char* term, const char* no_color)
{
	const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
	EXPECT_GE(master, 0);
	if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
		return "no terminal";
	const int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
	EXPECT_GE(slave, 0);
	termios t{};
	tcgetattr(slave, &t);
	cfmakeraw(&t); // "\n" stays "\n"
	tcsetattr(slave, TCSANOW, &t);
	const std::function<void()> env = environment(term, no_color);
	run_result r = run_dump(cwd, args, [&] {
		env();
		dup2(slave, STDOUT_FILENO);
	});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "");
	std::string shown;
	const auto until = std::chrono::steady_clock::now() + 2s;
	while (std::chrono::steady_clock::now() < until) {
		pollfd p{master, POLLIN, 0};
		if (poll(&p, 1, 50) <= 0) {
			if (!shown.empty())
				break; // all of it has come
			continue;
		}
		char buf[4096];
		const ssize_t n = read(master, buf, sizeof buf);
		if (n <= 0)
			break;
		shown.append(buf, static_cast<std::size_t>(n));
	}
	close(slave);
	close(master);
	return shown;
}

TEST(dump_options, automatic_colour_on_a_terminal)
{
	temp_dir dir;
	dir.write("int-wall.dat", two_records);
	EXPECT_EQ(on_a_terminal(dir.path(), {}, "xterm", nullptr), two_coloured_lines);
	EXPECT_EQ(on_a_terminal(dir.path(), {"--color=auto"}, nullptr, ""), two_coloured_lines);
	EXPECT_EQ(on_a_terminal(dir.path(), {}, "xterm", "1"), two_lines);
	EXPECT_EQ(on_a_terminal(dir.path(), {}, "dumb", nullptr), two_lines);
	EXPECT_EQ(on_a_terminal(dir.path(), {"--plain"}, "xterm", nullptr), two_lines);
}

// wall_dump --follow, running in the background with its output read as it
// comes.
class follower {
public:
	follower(const std::string& cwd, const std::vector<std::string>& args,
	         const std::function<void()>& in_child = nullptr)
	{
		p_ = start_program(WALL_DUMP_BIN, args, cwd, [&] {
			setenv("LC_ALL", "C.UTF-8", 1);
			unsetenv("NO_COLOR");
			unsetenv("TERM");
			if (in_child)
				in_child();
		});
		fcntl(p_.out_fd, F_SETFL, O_NONBLOCK);
		fcntl(p_.err_fd, F_SETFL, O_NONBLOCK);
	}

	~follower()
	{
		if (!ended_) {
			kill(p_.pid, SIGKILL);
			waitpid(p_.pid, nullptr, 0);
		}
		close(p_.out_fd);
		close(p_.err_fd);
	}

	follower(const follower&) = delete;
	follower& operator=(const follower&) = delete;

	// Reads what has come until standard output holds as many bytes as
	// `out_size` and standard error as `err_size`, or `limit` has passed.
	void read_until(std::size_t out_size, std::size_t err_size, std::chrono::milliseconds limit)
	{
		const auto until = std::chrono::steady_clock::now() + limit;
		while ((out.size() < out_size || err.size() < err_size) &&
		       std::chrono::steady_clock::now() < until)
			read_for(10ms);
	}

	// Reads what comes within `time`.
	void read_for(std::chrono::milliseconds time)
	{
		pollfd fds[2] = {{p_.out_fd, POLLIN, 0}, {p_.err_fd, POLLIN, 0}};
		poll(fds, 2, static_cast<int>(time.count()));
		drain(p_.out_fd, out);
		drain(p_.err_fd, err);
	}

	// Sends `signal` and gives the exit status, or -1 when the program has
	// not ended within `limit` (it is killed then) or was ended by a signal.
	int stop(int signal, std::chrono::milliseconds limit)
	{
		kill(p_.pid, signal);
		int status = 0;
		const bool exited = wait_for(
		    [&] { return waitpid(p_.pid, &status, WNOHANG) == p_.pid; }, limit);
		if (!exited) {
			kill(p_.pid, SIGKILL);
			waitpid(p_.pid, &status, 0);
		}
		ended_ = true;
		drain(p_.out_fd, out);
		drain(p_.err_fd, err);
		return exited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	}

	// Stops the program until resume(), as a follower that lags behind is
	// stopped by the scheduler: what changes meanwhile it meets all at once.
	void pause()
	{
		kill(p_.pid, SIGSTOP);
		int status = 0;
		EXPECT_EQ(waitpid(p_.pid, &status, WUNTRACED), p_.pid);
		EXPECT_TRUE(WIFSTOPPED(status));
	}

	void resume() { kill(p_.pid, SIGCONT); }

	// Gives true once the follower watches for changes through inotify: it
	// has read what there was to read and waits.
	bool watching() const
	{
		std::error_code ec;
		for (const auto& e : std::filesystem::directory_iterator(
		         "/proc/" + std::to_string(p_.pid) + "/fd", ec))
			if (std::filesystem::read_symlink(e.path(), ec) == "anon_inode:inotify")
				return true;
		return false;
	}

	std::string out;
	std::string err;

private:
	static void drain(int fd, std::string& to)
	{
		char buf[4096];
		ssize_t n;
		while ((n = read(fd, buf, sizeof buf)) > 0)
			to.append(buf, static_cast<std::size_t>(n));
	}

	started_program p_;
	bool ended_ = false;
};

// Appends `bytes` to the file at `path` in one write, as the importer does.
void append(const std::string& path, const std::string& bytes)
{
	const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
	close(fd);
}

TEST(dump_follow, never_joins_a_partial_record_to_the_one_written_in_its_place)
{
	node_dir dir(wall_entry("123456NODE1", "From the importer", {"imported text"}));
	const std::string store = dir.at("int-wall.dat");
	dir.write("int-wall.dat", two_records);
	follower f(dir.path(), {"--follow", "--plain", store});
	std::string out = two_lines;
	f.read_until(out.size(), 0, 3s);
	ASSERT_EQ(f.out, out);
	// A writer killed in the middle of a record leaves part of it ...
	append(store, record_bytes("NODE9", "Killed", "never whole").substr(0, 50));
	f.read_for(300ms);
	// ... which the next import cuts off before it stores its own.
	const run_result imported = run_importer(dir.path());
	EXPECT_EQ(imported.out, banner + ".\x1b[1;31mCut 50 bytes of a partial record off "
	                                 ".\\int-wall.dat file\x1b[0m\n" + removing);
	out += line(2, "NODE1", "From the importer", "imported text");
	f.read_until(out.size(), 0, 3s);
	f.read_for(300ms);
	EXPECT_EQ(f.out, out);
	EXPECT_EQ(f.err, "");
	EXPECT_EQ(f.stop(SIGTERM, 3s), 0);
}

TEST(dump_follow, shows_appended_records_and_notices_a_cut_and_a_new_store)
{
	node_dir dir(wall_entry("123456NODE1", "From the importer", {"imported text"}));
	const std::string store = dir.at("int-wall.dat");
	dir.write("int-wall.dat", two_records);
	follower f(dir.path(), {"--follow", "--plain", store});
	std::string out = two_lines;
	std::string err;
	f.read_until(out.size(), 0, 3s);
	ASSERT_EQ(f.out, out);

	// A record appended as the importer appends it ...
	append(store, record_bytes("NODE3", "Third", "third text"));
	out += line(2, "NODE3", "Third", "third text");
	f.read_until(out.size(), 0, 3s);
	ASSERT_EQ(f.out, out);
	// ... and one the importer stores: it must not have to wait for the lock.
	run_result imported = run_importer(dir.path());
	EXPECT_EQ(imported.out, banner + "." + removing);
	EXPECT_EQ(imported.status, 0);
	out += line(3, "NODE1", "From the importer", "imported text");
	f.read_until(out.size(), 0, 3s);
	ASSERT_EQ(f.out, out);

	// While it follows, wall_dump holds no lock on the store.
	{
		const int fd = open(store.c_str(), O_RDWR);
		ASSERT_GE(fd, 0);
		EXPECT_TRUE(wait_for([&] { return flock(fd, LOCK_EX | LOCK_NB) == 0; }, 500ms))
		    << "the store stays locked while wall_dump waits";
		close(fd);
	}

	// Cut back to one record: said so, and showing goes on from there.
	ASSERT_EQ(truncate(store.c_str(), 123), 0);
	err += "wall_dump: " + store + " was cut back to 1 records; showing from there\n";
	f.read_until(out.size(), err.size(), 3s);
	ASSERT_EQ(f.err, err);
	append(store, record_bytes("NODE4", "After the cut", "fourth"));
	out += line(1, "NODE4", "After the cut", "fourth");
	f.read_until(out.size(), err.size(), 3s);
	ASSERT_EQ(f.out, out);

	// A new store renamed into place, holding none of the records shown
	// last: said so, and shown from its first record.
	dir.write("new-wall.dat", record_bytes("NODE5", "New store", "new first") +
	                              record_bytes("NODE6", "New store", "new second"));
	std::filesystem::rename(dir.at("new-wall.dat"), store);
	err += "wall_dump: " + store +
	       " was trimmed past what was shown; showing the new store from its first record\n";
	out += line(0, "NODE5", "New store", "new first") + line(1, "NODE6", "New store", "new second");
	f.read_until(out.size(), err.size(), 3s);
	EXPECT_EQ(f.err, err);
	EXPECT_EQ(f.out, out);
	append(store, record_bytes("NODE7", "New store", "new third"));
	out += line(2, "NODE7", "New store", "new third");
	f.read_until(out.size(), err.size(), 3s);
	EXPECT_EQ(f.out, out);

	EXPECT_EQ(f.stop(SIGINT, 2s), 0);
	EXPECT_EQ(f.out, out);
	EXPECT_EQ(f.err, err);
}

struct first_store_case {
	const char* name;
	std::vector<std::string> args;
	bool own_directory; // the wall directory is wall\, else the current one
	// How the imported record and the one appended after it are shown, the
	// first in the colour `c` (its digit) the importer gave it.
	std::string (*shown)(char c);
};

std::string first_two_lines(char)
{
	return line(0, "NODE1", "The first message", "first text") +
	       line(1, "NODE2", "Re: The first", "second text");
}

std::string first_two_objects(char c)
{
	return std::string("{\"index\":0,\"node\":\"NODE1\",\"second_line\":\"The first message\","
	                   "\"colour\":3") +
	       c + ",\"text\":\"first text\"}\n" +
	       "{\"index\":1,\"node\":\"NODE2\",\"second_line\":\"Re: The first\",\"colour\":34,"
	       "\"text\":\"second text\"}\n";
}

class dump_follow_first : public ::testing::TestWithParam<first_store_case> {};

TEST_P(dump_follow_first, waits_for_the_store_and_follows_it_from_its_first_record)
{
	const first_store_case& c = GetParam();
	node_dir dir(wall_entry("123456NODE1", "The first message", {"first text"}));
	std::string store_name = "int-wall.dat";
	if (c.own_directory) {
		dir.make_dir("wall");
		dir.write("int-wall.pth", "wall\r\n");
		std::filesystem::rename(dir.at("wall.lst"), dir.at("wall/wall.lst"));
		std::filesystem::rename(dir.at("wall.bad"), dir.at("wall/wall.bad"));
		store_name = "wall/int-wall.dat";
	}
	const std::string store = dir.at(store_name);
	follower f(dir.path(), c.args);
	ASSERT_TRUE(wait_for([&] { return f.watching(); }, 3s)) << f.err;
	f.read_for(50ms);
	EXPECT_EQ(f.out, "");
	EXPECT_EQ(f.err, "");
	ASSERT_FALSE(std::filesystem::exists(store));

	// The first import creates the store ...
	const run_result imported = run_importer(dir.path());
	EXPECT_EQ(imported.out, banner + "." + removing);
	EXPECT_EQ(imported.status, 0);
	const std::string created = dir.read(store_name);
	ASSERT_EQ(created.size(), sizeof(wall_record));
	const std::string expected = c.shown(created[offsetof(wall_record, text) + 5]);
	const std::size_t first = expected.find('\n') + 1;
	f.read_until(first, 0, 3s);
	EXPECT_EQ(f.out, expected.substr(0, first));
	// ... and is followed as it grows.
	append(store, record_bytes("NODE2", "Re: The first", "second text", 34));
	f.read_until(expected.size(), 0, 3s);
	EXPECT_EQ(f.stop(SIGINT, 2s), 0);
	EXPECT_EQ(f.out, expected);
	EXPECT_EQ(f.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    cases, dump_follow_first,
    ::testing::Values(first_store_case{"plain", {"--follow", "--plain"}, false, first_two_lines},
                      first_store_case{"json_lines_in_a_wall_directory", {"--json-lines", "--follow"},
                                       true, first_two_objects}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(dump_follow, refuses_the_store_once_a_record_breaks_the_form)
{
	temp_dir dir;
	const std::string store = dir.at("int-wall.dat");
	dir.write("int-wall.dat", two_records);
	follower f(dir.path(), {"--follow", "--plain", store});
	f.read_until(two_lines.size(), 0, 3s);
	ASSERT_EQ(f.out, two_lines);
	// Another program writes a record, one whose node has no NUL, and one more.
	std::string broken = record_bytes("NODE4", "Fourth", "fourth text");
	broken.replace(offsetof(wall_record, node), sizeof(wall_record::node),
	               sizeof(wall_record::node), 'n');
	append(store, record_bytes("NODE3", "Third", "third text") + broken +
	                  record_bytes("NODE5", "Fifth", "fifth text"));
	const std::string err = "wall_dump: cannot read " + store + ": not a wall store\n";
	f.read_until(two_lines.size() + 1, err.size(), 3s);
	// Signal 0 only waits: it ended by itself, where a stop would give 0.
	EXPECT_EQ(f.stop(0, 3s), 2);
	EXPECT_EQ(f.out, two_lines + line(2, "NODE3", "Third", "third text"));
	EXPECT_EQ(f.err, err);
}

TEST(dump_follow, notices_a_store_written_over_in_place)
{
	temp_dir dir;
	const std::string store = dir.at("int-wall.dat");
	dir.write("int-wall.dat", two_records);
	follower f(dir.path(), {"--follow", "--plain", store});
	std::string out = two_lines;
	f.read_until(out.size(), 0, 3s);
	ASSERT_EQ(f.out, out);

	// Cut back and written again past where it was read, in one go, the way
	// a tool that trims the wall in place might: the length alone tells
	// nothing, but the records that were shown are gone.
	const std::string rewritten = record_bytes("NODE8", "Trimmed", "eight") +
	                              record_bytes("NODE9", "Trimmed", "nine") +
	                              record_bytes("NODEA", "Trimmed", "ten");
	{
		// Under the store's lock, as a writer takes it, so that wall_dump
		// reads it before or after, never half-way.
		const int fd = open(store.c_str(), O_WRONLY | O_CLOEXEC);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(flock(fd, LOCK_EX), 0);
		ASSERT_EQ(pwrite(fd, rewritten.data(), rewritten.size(), 0),
		          static_cast<ssize_t>(rewritten.size()));
		close(fd);
	}
	const std::string err =
	    "wall_dump: " + store + " was written over; showing it again from its first record\n";
	out += line(0, "NODE8", "Trimmed", "eight") + line(1, "NODE9", "Trimmed", "nine") +
	       line(2, "NODEA", "Trimmed", "ten");
	f.read_until(out.size(), err.size(), 3s);
	EXPECT_EQ(f.err, err);
	EXPECT_EQ(f.out, out);
	EXPECT_EQ(f.stop(SIGINT, 2s), 0);
}

TEST(dump_follow, json_lines_show_a_record_only_when_it_is_whole)
{
	// The store found as the importer finds it; ended by SIGTERM or SIGHUP.
	const std::string first = "{\"index\":0,\"node\":\"NODE1\",\"second_line\":\"Hello there\","
	                          "\"colour\":31,\"text\":\"first text\"}\n";
	const std::string added = "{\"index\":1,\"node\":\"NODE2\",\"second_line\":\"Later\","
	                          "\"colour\":33,\"text\":\"in two writes\"}\n";
	for (const int signal : {SIGTERM, SIGHUP}) {
		SCOPED_TRACE(signal);
		temp_dir dir;
		dir.write("int-wall.dat", record_bytes("NODE1", "Hello there", "first text"));
		follower f(dir.path(), {"--follow", "--json-lines"});
		f.read_until(first.size(), 0, 3s);
		ASSERT_EQ(f.out, first);
		const std::string record = record_bytes("NODE2", "Later", "in two writes", 33);
		append(dir.at("int-wall.dat"), record.substr(0, 50));
		f.read_for(200ms);
		EXPECT_EQ(f.out, first) << "a part of a record was shown";
		append(dir.at("int-wall.dat"), record.substr(50));
		f.read_until(first.size() + added.size(), 0, 3s);
		EXPECT_EQ(f.out, first + added);
		EXPECT_EQ(f.stop(signal, 2s), 0);
		EXPECT_EQ(f.err, "");
	}
}

// Follows a store of two records and gives whether a record written to it
// through `written_as` is shown, `in_child` having set up the follower.
void append_is_seen(const temp_dir& dir, const std::string& written_as,
                    const std::function<void()>& in_child)
{
	follower f(dir.path(), {"--follow", "--plain", dir.at("int-wall.dat")}, in_child);
	std::string out = two_lines;
	f.read_until(out.size(), 0, 3s);
	ASSERT_EQ(f.out, out);
	f.read_for(100ms); // it has read to the end and waits
	append(written_as, record_bytes("NODE3", "Third", "third text"));
	out += line(2, "NODE3", "Third", "third text");
	f.read_until(out.size(), 0, 3s);
	EXPECT_EQ(f.out, out);
	EXPECT_EQ(f.stop(SIGINT, 2s), 0);
	EXPECT_EQ(f.err, "");
}

TEST(dump_follow, looks_once_a_second_when_inotify_tells_nothing)
{
	// Written through a hard link in another directory, as a change made
	// from another machine, the store's directory hears of nothing.
	temp_dir dir;
	temp_dir elsewhere;
	dir.write("int-wall.dat", two_records);
	ASSERT_EQ(link(dir.at("int-wall.dat").c_str(), elsewhere.at("link.dat").c_str()), 0);
	append_is_seen(dir, elsewhere.at("link.dat"), nullptr);
}

TEST(dump_follow, looks_once_a_second_without_inotify)
{
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
	GTEST_SKIP() << "the sanitizers' checks need descriptors of their own";
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
	GTEST_SKIP() << "the sanitizers' checks need descriptors of their own";
#endif
	// With no descriptor left for inotify.
	temp_dir dir;
	dir.write("int-wall.dat", two_records);
	append_is_seen(dir, dir.at("int-wall.dat"), [] {
		close_range(3, ~0U, 0);
		const rlimit four{4, 4}; // 0, 1, 2 and the store
		setrlimit(RLIMIT_NOFILE, &four);
	});
}

// The record of the letter `c`: records of the same letter are the same
// byte for byte, as a message stored twice in the same colour is.
std::string letter_record(char c)
{
	return record_bytes(std::string("NODE") + c, "Re: wall", std::string("text ") + c);
}

std::string letter_records(const std::string& letters)
{
	std::string records;
	for (const char c : letters)
		records += letter_record(c);
	return records;
}

// The line of the record of the letter `c` shown as number `index`.
std::string letter_line(std::size_t index, char c)
{
	return line(index, std::string("NODE") + c, "Re: wall", std::string("text ") + c);
}

struct trim_follow_case {
	const char* name;
	std::string store; // the letters of the records shown before the trim
	bool paused;       // the follower is stopped while the store changes
	// What happens to the store, in order: "+XY" appends the records of X
	// and Y, "<N" cuts it back to N records, "=N" trims it with wall_trim
	// --keep=N.
	std::vector<std::string> changes;
	std::string out; // what the follower shows after the store's records
	std::string err;
};

const std::string trimmed_past =
    " was trimmed past what was shown; showing the new store from its first record\n";

class dump_follow_trim : public ::testing::TestWithParam<trim_follow_case> {};

TEST_P(dump_follow_trim, goes_on_behind_the_records_shown_last)
{
	const trim_follow_case& c = GetParam();
	temp_dir dir;
	const std::string store = dir.at("int-wall.dat");
	dir.write("int-wall.dat", letter_records(c.store));
	std::string shown;
	for (std::size_t i = 0; i < c.store.size(); i++)
		shown += letter_line(i, c.store[i]);
	follower f(dir.path(), {"--follow", "--plain", store});
	f.read_until(shown.size(), 0, 3s);
	ASSERT_EQ(f.out, shown);
	ASSERT_TRUE(wait_for([&] { return f.watching(); }, 3s));
	if (c.paused)
		f.pause();
	for (const std::string& change : c.changes) {
		if (change[0] == '+') {
			append(store, letter_records(change.substr(1)));
			continue;
		}
		if (change[0] == '<') {
			ASSERT_EQ(truncate(store.c_str(), std::stoi(change.substr(1)) * record_size), 0);
			continue;
		}
		const run_result trimmed = run_trim(dir.path(), {"--keep=" + change.substr(1), store});
		EXPECT_EQ(trimmed.status, 0) << trimmed.out << trimmed.err;
		EXPECT_EQ(trimmed.out.substr(0, 8), "Dropped ") << trimmed.out;
	}
	if (c.paused)
		f.resume();
	const std::string err = c.err.empty() ? "" : "wall_dump: " + store + c.err;
	f.read_until(shown.size() + c.out.size(), err.size(), 3s);
	f.read_for(200ms); // and nothing more
	EXPECT_EQ(f.stop(SIGTERM, 2s), 0);
	EXPECT_EQ(f.out, shown + c.out);
	EXPECT_EQ(f.err, err);
}

INSTANTIATE_TEST_SUITE_P(
    cases, dump_follow_trim,
    ::testing::Values(
        // The three records kept are the last three shown, A B A, where the
        // last one alone, A, also stands first.
        trim_follow_case{"drops_fewer_than_shown", "ABAABA", false, {"=3", "+D"},
                         letter_line(3, 'D'), ""},
        // Of more than eight shown, four are kept: the last four of the eight,
        // B C A B, where the last alone, B, also stands first.
        trim_follow_case{"drops_fewer_than_shown_keeping_fewer_than_eight", "ABCABCABCAB", false,
                         {"=4", "+D"}, letter_line(4, 'D'), ""},
        // One message twelve times: the eight shown last stand at three
        // places in the ten kept, and the records behind them are the new ones.
        trim_follow_case{"drops_fewer_than_shown_of_one_message", "AAAAAAAAAAAA", false,
                         {"=10", "+B"}, letter_line(10, 'B'), ""},
        // Kept: B A, the last two shown; appended behind them before the
        // follower looks: C and A again, the record shown last, which does
        // not end the run there.
        trim_follow_case{"drops_fewer_than_shown_then_the_last_record_comes_again", "ABAABA", true,
                         {"=2", "+CA"}, letter_line(2, 'C') + letter_line(3, 'A'), ""},
        // Cut back as a run takes its records back, then trimmed: the place
        // is behind the records before the cut, whether the cut was seen
        // first or only once the store was replaced.
        trim_follow_case{"drops_fewer_than_were_left_by_a_cut", "ABCDEF", false, {"<4", "=2", "+G"},
                         letter_line(2, 'G'), " was cut back to 4 records; showing from there\n"},
        trim_follow_case{"drops_fewer_than_were_left_by_a_cut_it_had_not_seen", "ABCDEF", true,
                         {"<4", "=2", "+G"}, letter_line(2, 'G'),
                         " was cut back to 4 records; showing from there\n"},
        trim_follow_case{"drops_as_many_as_shown", "ABAABA", false, {"=0", "+D"},
                         letter_line(0, 'D'), trimmed_past},
        // The two records appended to the store before the trim were not
        // shown yet, but the follower still has the old store open: it shows
        // them from there, and goes on behind them in the new one, which
        // starts with the last of them.
        trim_follow_case{"drops_more_than_shown_of_a_store_it_had_open", "ABAABA", true,
                         {"+AA", "=1", "+D"},
                         letter_line(6, 'A') + letter_line(7, 'A') + letter_line(1, 'D'), ""},
        // Trimmed twice before it looked: D was never in a store it had open.
        trim_follow_case{"drops_more_than_shown_through_two_trims", "ABAABA", true,
                         {"=1", "+DE", "=1", "+F"},
                         letter_line(0, 'E') + letter_line(1, 'F'), trimmed_past}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(dump_follow, shows_a_store_put_in_place_of_an_empty_one_from_its_first_record)
{
	// Nothing was shown, so nothing can have been trimmed past.
	temp_dir dir;
	const std::string store = dir.at("int-wall.dat");
	dir.write("int-wall.dat", "");
	follower f(dir.path(), {"--follow", "--plain", store});
	ASSERT_TRUE(wait_for([&] { return f.watching(); }, 3s));
	dir.write("new-wall.dat", letter_records("AB"));
	std::filesystem::rename(dir.at("new-wall.dat"), store);
	const std::string out = letter_line(0, 'A') + letter_line(1, 'B');
	f.read_until(out.size(), 0, 3s);
	f.read_for(200ms);
	EXPECT_EQ(f.stop(SIGINT, 2s), 0);
	EXPECT_EQ(f.out, out);
	EXPECT_EQ(f.err, "");
}

TEST(dump_follow, json_lines_give_positions_in_the_store_as_it_was_read)
{
	temp_dir dir;
	const std::string store = dir.at("int-wall.dat");
	dir.write("int-wall.dat", letter_records("ABC"));
	const std::string first =
	    "{\"index\":0,\"node\":\"NODEA\",\"second_line\":\"Re: wall\",\"colour\":31,\"text\":\"text A\"}\n"
	    "{\"index\":1,\"node\":\"NODEB\",\"second_line\":\"Re: wall\",\"colour\":31,\"text\":\"text B\"}\n"
	    "{\"index\":2,\"node\":\"NODEC\",\"second_line\":\"Re: wall\",\"colour\":31,\"text\":\"text C\"}\n";
	follower f(dir.path(), {"--follow", "--json-lines", store});
	f.read_until(first.size(), 0, 3s);
	ASSERT_EQ(f.out, first);
	const run_result trimmed = run_trim(dir.path(), {"--keep=2", store});
	EXPECT_EQ(trimmed.out, "Dropped 1 of 3 records from " + store + "; 2 remain\n");
	append(store, letter_record('D'));
	const std::string then =
	    "{\"index\":2,\"node\":\"NODED\",\"second_line\":\"Re: wall\",\"colour\":31,\"text\":\"text D\"}\n";
	f.read_until(first.size() + then.size(), 0, 3s);
	f.read_for(200ms);
	EXPECT_EQ(f.stop(SIGINT, 2s), 0);
	EXPECT_EQ(f.out, first + then);
	EXPECT_EQ(f.err, "");
}

} // namespace
