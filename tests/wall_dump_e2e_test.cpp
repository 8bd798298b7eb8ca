// wall_dump on stores the importer wrote, on damaged and hostile ones and on
// none yet; and the importer's --help, which must leave a node directory
// alone.
#include "test_support.h"
#include "walldata/wall_store.h"

#include <cstddef>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>

namespace {

using table_cases::PrintTo;

// The colour digit the importer gave record `i` of `store`.
char colour_of(const std::string& store, std::size_t i)
{
	// A stored text opens with the sequence ESC [ 1 ; 3 d, so the digit d is at offset 5 of the
	// text field. For record 1 that is one whole record, plus the offset of text, plus 5. The
	// store must hold more than `i` records, or the index runs past its end.
	return store[i * sizeof(wall_record) + offsetof(wall_record, text) + 5];
}

// The size test keeps the unsigned subtraction from wrapping when `s` is wider than the column;
// such a value is kept whole, not cut. The two blanks of column gap come on top of the width, so
// pad("0", 5) is seven characters long.
std::string pad(const std::string& s, std::size_t width)
{
	return s + std::string(s.size() < width ? width - s.size() : 0, ' ') + "  ";
}

// A node directory after a run of the importer over two messages.
struct imported_node : node_dir {
	// The base class gets the waiting messages and the node list first, so the importer run in the
	// body finds them in place.
	imported_node()
	    : node_dir(wall_entry("123456NODE1", "Hello there", {"first text"}) +
	               wall_entry("123456NODENAME9", "Re: Hello", {"second \"text\""}),
	               "NODE1\r\nNODENAME9\r\n")
	{
		// An ASSERT cannot be used in a constructor, because it returns from the function. A
		// failed import therefore only marks the test failed and the object lives on, so tests
		// that index into `store` have to check its size themselves.
		EXPECT_EQ(run_importer(path()).status, 0);
		store = read("int-wall.dat");
	}
	// The store's bytes as they were right after the import. It is a copy: later changes to the
	// file in the directory do not show here.
	std::string store;
};

struct style_case {
	const char* name;
	// Options only; the test adds the store's name behind them for its second run.
	std::vector<std::string> args;
	// Builds the expected output from the two records' colour digits.
	std::string (*expected)(char, char);
};

// With fields that fit, the widths 5, 9 and 31 and their gaps of two put the message text at
// column 51, counted from 0.
std::string columns(int index, const std::string& node, const std::string& second)
{
	return pad(std::to_string(index), 5) + pad(node, 9) + pad(second, 31);
}

// The digit completes the colour number, so '5' gives ESC[1;35m. The reset comes before the
// newline, so no colour runs over into the next line.
std::string coloured(char c1, char c2)
{
	return columns(0, "NODE1", "Hello there") + "\x1b[1;3" + c1 + "mfirst text\x1b[0m\n" +
	       columns(1, "NODENAME9", "Re: Hello") + "\x1b[1;3" + c2 + "msecond \"text\"\x1b[0m\n";
}

// The digits are unnamed because plain output has no colour; they are taken only to fit the type
// of style_case::expected. Tests that need this text without reading a store can pass any two
// characters.
std::string plain(char, char)
{
	return columns(0, "NODE1", "Hello there") + "first text\n" +
	       columns(1, "NODENAME9", "Re: Hello") + "second \"text\"\n";
}

// Raw output is the text as stored, with the colour sequence that is part of it. No reset follows,
// since the store holds none.
std::string raw(char c1, char c2)
{
	return columns(0, "NODE1", "Hello there") + "\x1b[1;3" + c1 + "mfirst text\n" +
	       columns(1, "NODENAME9", "Re: Hello") + "\x1b[1;3" + c2 + "msecond \"text\"\n";
}

// The colour is a JSON number put together from the literal 3 and the digit, so '2' gives 32. The
// object ends without a comma or newline, because the two JSON forms separate their objects
// differently.
std::string json_object(int index, char c1, char c2)
{
	if (index == 0)
		return std::string("{\"index\":0,\"node\":\"NODE1\",\"second_line\":\"Hello there\",\"colour\":3") +
		       c1 + ",\"text\":\"first text\"}";
	return std::string("{\"index\":1,\"node\":\"NODENAME9\",\"second_line\":\"Re: Hello\",\"colour\":3") +
	       c2 + ",\"text\":\"second \\\"text\\\"\"}";
}

// The comma stands between the objects and not after the last one, which JSON would not allow.
std::string json(char c1, char c2)
{
	return "[\n" + json_object(0, c1, c2) + ",\n" + json_object(1, c1, c2) + "\n]\n";
}

std::string json_lines(char c1, char c2)
{
	return json_object(0, c1, c2) + "\n" + json_object(1, c1, c2) + "\n";
}

class dump_styles : public ::testing::TestWithParam<style_case> {};

TEST_P(dump_styles, show_the_store_the_importer_wrote)
{
	const style_case& c = GetParam();
	imported_node dir;
	// This has to stop the test when it fails: colour_of() below indexes into both records and
	// would read past the end of a shorter store.
	ASSERT_EQ(dir.store.size(), 2 * sizeof(wall_record));
	// The colours are read back from the store the importer wrote, so the test does not depend on
	// which ones it chose.
	const std::string expected = c.expected(colour_of(dir.store, 0), colour_of(dir.store, 1));
	// Found through the directory file, as the importer finds it ...
	run_result found = run_dump(dir.path(), c.args);
	EXPECT_EQ(found.out, expected);
	EXPECT_EQ(found.err, "");
	EXPECT_EQ(found.status, 0);
	// ... or named.
	std::vector<std::string> named = c.args;
	// The store's name goes last, behind any options of the case.
	named.push_back(dir.at("int-wall.dat"));
	EXPECT_EQ(run_dump(dir.path(), named).out, expected);
}

INSTANTIATE_TEST_SUITE_P(cases, dump_styles,
                         ::testing::Values(style_case{"coloured", {"--color=always"}, coloured},
                                           style_case{"colour_alone_is_always", {"--color"}, coloured},
                                           style_case{"not_coloured_into_a_pipe", {}, plain},
                                           style_case{"plain", {"--plain"}, plain},
                                           style_case{"never", {"--color=never"}, plain},
                                           style_case{"raw", {"--raw"}, raw},
                                           style_case{"json", {"--json"}, json},
                                           style_case{"json_lines", {"--json-lines"}, json_lines}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(wall_dump, store_found_through_the_wall_directory_file)
{
	imported_node dir;
	dir.make_dir("wall");
	// The store is moved, not copied. If the dump looked in the node directory in spite of
	// int-wall.pth, it would find no store there and print an empty wall, which the comparison
	// below catches.
	std::filesystem::rename(dir.at("int-wall.dat"), dir.at("wall/int-wall.dat"));
	dir.write("int-wall.pth", "wall\r\n");
	run_result r = run_dump(dir.path(), {"--plain"});
	EXPECT_EQ(r.out, plain('1', '1'));
	EXPECT_EQ(r.status, 0);
}

wall_record hostile_record()
{
	// The braces zero the whole record, so bytes the fields below do not fill have a known value
	// when the record is written out.
	wall_record r{};
	copy_field(r.node, sizeof r.node, "EV\x1b[2J");
	// The backslash is there to tell the output forms apart: the text forms leave it single, JSON
	// has to double it.
	copy_field(r.second_line, sizeof r.second_line, "bell\x07 and\tback\\slash");
	copy_field(r.text, sizeof r.text, "x\x1b]0;owned\x07\r\xe9");
	// This takes the whole colour number, 35, and not just its last digit as colour_of() returns
	// it. It comes after the text is filled in, as the sequence is expected in front of that text.
	colour_text(r, 35);
	return r;
}

// Takes the record's memory as its form on disk. This overload hides the global record_bytes()
// inside this namespace, so callers that want the other one must write ::record_bytes.
std::string record_bytes(const wall_record& r)
{
	return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

TEST(wall_dump, control_bytes_are_shown_escaped_and_the_rest_decoded)
{
	temp_dir dir;
	// Written straight to the store, without the importer, so that the bytes reach the dump just
	// as they are set here.
	dir.write("int-wall.dat", record_bytes(hostile_record()));
	// The backslash is shown as it is; 0xe9 is capital theta in code page 437.
	EXPECT_EQ(run_dump(dir.path(), {"--color=always"}).out,
	          columns(0, "EV\\x1b[2J", "bell\\x07 and\\x09back\\slash") +
	              "\x1b[1;35mx\\x1b]0;owned\\x07\\x0d\xce\x98\x1b[0m\n");
	// Columns are padded after escaping: the node's six bytes become nine characters, as ESC turns
	// into the four of \x1b, and so fill the column of 9 exactly.
	EXPECT_EQ(run_dump(dir.path(), {"--plain"}).out,
	          columns(0, "EV\\x1b[2J", "bell\\x07 and\\x09back\\slash") +
	              "x\\x1b]0;owned\\x07\\x0d\xce\x98\n");
	// Here the widths count the stored bytes, so the node of six gets three blanks of padding.
	// 0xe9 goes out undecoded.
	EXPECT_EQ(run_dump(dir.path(), {"--raw"}).out,
	          columns(0, "EV\x1b[2J", "bell\x07 and\tback\\slash") +
	              "\x1b[1;35mx\x1b]0;owned\x07\r\xe9\n");
	EXPECT_EQ(run_dump(dir.path(), {"--json-lines"}).out,
	          "{\"index\":0,\"node\":\"EV\\u001b[2J\",\"second_line\":\"bell\\u0007 "
	          "and\\u0009back\\\\slash\",\"colour\":35,\"text\":\"x\\u001b]0;owned\\u0007\\u000d\xce\x98\"}\n");
}

TEST(wall_dump, trailing_partial_record_is_reported_after_the_whole_ones)
{
	imported_node dir;
	// Two whole records and 50 bytes of a third make 2 * 123 + 50 = 296 bytes.
	dir.write("int-wall.dat", dir.store + stored_record("Half", "GONE", "written").substr(0, 50));
	run_result r = run_dump(dir.path(), {"--plain"});
	EXPECT_EQ(r.out, plain('1', '1'));
	EXPECT_EQ(r.err, "wall_dump: .\\int-wall.dat: 50 trailing bytes after the last whole record\n");
	// Status 1 means the whole records were shown but something was left over; a store that cannot
	// be read at all gives 2.
	EXPECT_EQ(r.status, 1);
}

TEST(wall_dump, shows_the_store_as_it_stood_when_it_started)
{
	// More records than the dump reads at a time (4096), so that it reads
	// again after its first write.
	node_dir dir(messages(0, 3, "NODE2"));
	std::string store;
	std::string shown;
	// 5000 records are one full read of 4096 and a second of 904, so the dump still has to go back
	// to the store after it is released.
	for (int i = 0; i < 5000; i++) {
		// The colour sequence is part of the stored text; `shown` leaves it out because --plain
		// does.
		store += ::record_bytes("Before", "NODE1", "\x1b[1;32mrecord " + std::to_string(i));
		shown += columns(i, "NODE1", "Before") + "record " + std::to_string(i) + "\n";
	}
	dir.write("int-wall.dat", store);
	// The import that runs during the dump needs its node list, and it is written before either
	// program starts.
	dir.write("wall.lst", "NODE1\r\nNODE2\r\n");
	// Held at its first write to standard output (a file, so that the
	// write is told from those the sanitizers make to pipes of their own),
	// the dump has looked at the store's length and holds no lock; an
	// import appends meanwhile.
	const std::string shown_in = dir.at("dump.out");
	// The lambda sets up the dump's own process: standard output must already be the file
	// /dump.out when the dump starts, or the hold on writes to that name would not catch its first
	// write.
	held_program dump = start_held_at(SYS_write, "/dump.out", WALL_DUMP_BIN, {"--plain"},
	                                  dir.path(), [&] {
		                                  setenv("LC_ALL", "C.UTF-8", 1);
		                                  const int fd = open(shown_in.c_str(),
		                                                      O_WRONLY | O_CREAT | O_TRUNC, 0600);
		                                  // After the dup2() standard output refers to the file by
		                                  // itself, so the descriptor from open() is no longer
		                                  // needed.
		                                  dup2(fd, STDOUT_FILENO);
		                                  close(fd);
	                                  });
	// Without the hold the import might run before or after the dump, and the rest of the test
	// would say nothing.
	ASSERT_TRUE(dump.held) << dump.ended.out << dump.ended.err;
	const run_result imported = run_importer(dir.path());
	EXPECT_EQ(imported.out, banner + "..." + removing);
	EXPECT_EQ(imported.status, 0);
	// 5000 records and the 3 imported ones. This makes sure the store really grew during the dump;
	// otherwise the unchanged output below would mean nothing.
	ASSERT_EQ(dir.read("int-wall.dat").size(), 5003 * sizeof(wall_record));
	release_held(dump);
	const run_result r = finish_program(dump.program);
	// Read only after the dump has ended, so the file is complete. In the message below, the
	// search for the last line starts two bytes from the end to step over the final newline.
	const std::string out = dir.read("dump.out");
	// Byte for byte, without printing 5000 lines twice when they differ.
	EXPECT_TRUE(out == shown) << out.size() << " bytes shown, not " << shown.size()
	                          << "; the last line shown: "
	                          << out.substr(out.rfind('\n', out.size() - 2) + 1);
	// Standard output went to dump.out, so nothing may arrive through the pipe.
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
}

// The page of a wall that has no records.
const std::string empty_page =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
    "style-src 'unsafe-inline'\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<title>The wall</title>\n"
    "<style>\n"
    "body { background: #000; color: #aaa; margin: 1em auto; max-width: 60em;\n"
    "  font-family: \"DejaVu Sans Mono\", \"Liberation Mono\", monospace; }\n"
    "h1 { color: #fff; font-size: 1.2em; }\n"
    "ol { list-style: none; padding: 0; }\n"
    "li { margin: 0 0 .8em; white-space: pre-wrap; }\n"
    ".head { color: #777; }\n"
    ".node { color: #ccc; }\n"
    ".text { font-weight: bold; }\n"
    ".c31 { color: #f55; } .c32 { color: #5f5; } .c33 { color: #ff5; } .c34 { color: #55f; }\n"
    ".c35 { color: #f5f; } .c36 { color: #5ff; } .c37 { color: #fff; }\n"
    ".none { color: #777; }\n"
    "</style>\n"
    "</head>\n"
    "<body>\n"
    "<h1>The wall</h1>\n"
    "<p class=\"none\">There are no messages yet.</p>\n"
    "</body>\n"
    "</html>\n";

struct empty_wall_case {
	const char* name;
	std::vector<std::string> args;
	// The whole of standard output, compared exactly. The text forms and JSON lines print nothing,
	// while a JSON array and a page still have to be well formed without records.
	std::string out;
};

class empty_wall : public ::testing::TestWithParam<empty_wall_case> {};

TEST_P(empty_wall, is_shown_for_a_node_without_a_store_yet)
{
	const empty_wall_case& c = GetParam();
	// In the current directory, and in a wall directory of its own.
	for (const bool own_directory : {false, true}) {
		SCOPED_TRACE(own_directory ? "wall directory wall\\" : "wall directory .\\");
		temp_dir dir;
		if (own_directory) {
			// The wall directory exists and only the store in it is missing. That is what sets
			// this apart from a wall directory that is missing itself, which is an error.
			dir.make_dir("wall");
			dir.write("int-wall.pth", "wall\r\n");
		}
		const std::string before = dir.snapshot();
		run_result r = run_dump(dir.path(), c.args);
		EXPECT_EQ(r.out, c.out);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.status, 0);
		// Looking at a wall must not create its store, so the directory has to be the same before
		// and after.
		EXPECT_EQ(dir.snapshot(), before) << "the store was created";
	}
}

TEST_P(empty_wall, looks_as_an_empty_store)
{
	const empty_wall_case& c = GetParam();
	temp_dir dir;
	// A store of zero bytes must give the same output as no store, so both tests run over the same
	// cases.
	dir.write("int-wall.dat", "");
	run_result r = run_dump(dir.path(), c.args);
	EXPECT_EQ(r.out, c.out);
	EXPECT_EQ(r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(cases, empty_wall,
                         ::testing::Values(empty_wall_case{"text", {}, ""},
                                           empty_wall_case{"coloured", {"--color=always"}, ""},
                                           empty_wall_case{"raw", {"--raw"}, ""},
                                           empty_wall_case{"json", {"--json"}, "[]\n"},
                                           empty_wall_case{"json_lines", {"--json-lines"}, ""},
                                           empty_wall_case{"html", {"--html"}, empty_page}),
                         [](const auto& info) { return std::string(info.param.name); });

struct unreadable_case {
	const char* name;
	// A plain function pointer is enough because the setup lambdas capture nothing; they get the
	// directory as their argument.
	void (*setup)(const temp_dir&);
	std::vector<std::string> args;
	std::string err; // what follows "wall_dump: cannot read "
	// For cases that rest on file permissions: root may read a file whatever its mode, so the dump
	// has to run as another user for the refusal to happen.
	bool as_nobody = false;
};

class unreadable_store : public ::testing::TestWithParam<unreadable_case> {};

TEST_P(unreadable_store, is_an_error_and_no_empty_wall)
{
	const unreadable_case& c = GetParam();
	temp_dir dir;
	c.setup(dir);
	for (const std::string form : {"--plain", "--json", "--html", "--follow"}) {
		SCOPED_TRACE(form);
		std::vector<std::string> args = {form};
		// The store's name, if the case has one, follows the form, as in --json missing.dat.
		args.insert(args.end(), c.args.begin(), c.args.end());
		// --follow must not wait for such a store.
		run_result r = run_dump_within(dir.path(), args, c.as_nobody ? become_nobody : nullptr);
		EXPECT_EQ(r.err, "wall_dump: cannot read " + c.err);
		// Not even the start of a JSON array or a page may be out before the store is known to be
		// readable, or a reader could take the failure for an empty wall.
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.status, 2);
	}
}

INSTANTIATE_TEST_SUITE_P(
    cases, unreadable_store,
    ::testing::Values(
        unreadable_case{"wall_directory_missing",
                        [](const temp_dir& d) { d.write("int-wall.pth", "nowhere\r\n"); },
                        {},
                        "nowhere\\int-wall.dat: No such file or directory\n"},
        unreadable_case{"wall_directory_a_file",
                        [](const temp_dir& d) {
	                        d.write("int-wall.pth", "wall\r\n");
	                        // A regular file stands where the directory should be, so the path
	                        // cannot be followed through it. The error then differs from that of a
	                        // missing directory.
	                        d.write("wall", "a file\r\n");
                        },
                        {},
                        "wall\\int-wall.dat: Not a directory\n"},
        unreadable_case{"file_missing", [](const temp_dir&) {}, {"missing.dat"},
                        "missing.dat: No such file or directory\n"},
        unreadable_case{"file_a_directory", [](const temp_dir& d) { d.make_dir("store"); },
                        {"store"},
                        "store: Is a directory\n"},
        // The system's own words, not the run's "not a regular file".
        unreadable_case{"file_a_fifo",
                        [](const temp_dir& d) { ASSERT_EQ(mkfifo(d.at("pipe").c_str(), 0600), 0); },
                        {"pipe"},
                        "pipe: Invalid argument\n"},
        unreadable_case{"store_a_directory", [](const temp_dir& d) { d.make_dir("int-wall.dat"); },
                        {},
                        ".\\int-wall.dat: Is a directory\n"},
        unreadable_case{"store_a_link_that_leads_nowhere",
                        [](const temp_dir& d) {
	                        // The system reports the same error as for a store not there yet, but
	                        // here the name does exist. A dangling link must therefore be an error
	                        // and not an empty wall.
	                        std::filesystem::create_symlink("gone.dat", d.at("int-wall.dat"));
                        },
                        {},
                        ".\\int-wall.dat: No such file or directory\n"},
        unreadable_case{"store_not_readable",
                        [](const temp_dir& d) {
	                        // As long as one whole record, so the size gives no cause for
	                        // complaint and only the permissions are left to fail.
	                        d.write("int-wall.dat", std::string(123, 'r'));
	                        d.open_to_everyone();
	                        // permissions() replaces the whole mode by default, so the file ends
	                        // up with write for its owner and no read for anybody.
	                        std::filesystem::permissions(d.at("int-wall.dat"),
	                                                     std::filesystem::perms::owner_write);
                        },
                        {},
                        ".\\int-wall.dat: Permission denied\n", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(wall_dump, empty_store_shows_nothing)
{
	temp_dir dir;
	dir.write("int-wall.dat", "");
	// Run without any option, the way a user would first try it.
	run_result r = run_dump(dir.path());
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.status, 0);
}

struct info_case {
	const char* name;
	// Chooses the program to run: the importer if true, the dump if false.
	bool importer;
	std::string arg;
	// Only the beginning is compared, so the rest of the help text and the minor version can
	// change without touching the tests.
	std::string starts_with;
};

class info_options : public ::testing::TestWithParam<info_case> {};

TEST_P(info_options, print_and_leave_the_node_directory_alone)
{
	const info_case& c = GetParam();
	// Messages are waiting to be imported, so an importer that went on to work after printing
	// would change the directory and be noticed.
	node_dir dir(wall_entry("123456NODE9", "ADD") + wall_entry("123456NODE1", "S", {"t"}));
	dir.write("int-wall.dat", std::string(123, 'r'));
	const std::string before = dir.snapshot();
	run_result r = c.importer ? run_importer(dir.path(), {c.arg}) : run_dump(dir.path(), {c.arg});
	// substr() stops at the end of shorter output, so too little output fails the comparison and
	// does not throw.
	EXPECT_EQ(r.out.substr(0, c.starts_with.size()), c.starts_with);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(dir.snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(
    cases, info_options,
    ::testing::Values(info_case{"importer_help", true, "--help",
                                "Usage: wall_importer [--quiet] [hub]\n"},
                      info_case{"importer_version", true, "--version", "wall_importer 1."},
                      info_case{"dump_help", false, "--help", "Usage: wall_dump"},
                      info_case{"dump_version", false, "--version", "wall_dump 1."},
                      info_case{"dump_help_short", false, "-h", "Usage: wall_dump"},
                      info_case{"dump_version_short", false, "-V", "wall_dump 1."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(importer_arguments, help_with_hub_never_imports)
{
	node_dir dir(wall_entry("123456NODE1", "S", {"t"}));
	const std::string before = dir.snapshot();
	// --help has to win although a further argument asks for a hub run; the unchanged directory
	// shows that the waiting message was not touched.
	run_result help = run_importer(dir.path(), {"--help", "hub"});
	EXPECT_EQ(help.out.substr(0, 6), "Usage:");
	EXPECT_EQ(help.status, 0);
	EXPECT_EQ(dir.snapshot(), before);
}

} // namespace

namespace {

TEST(example_node, demo_imports_the_example_and_shows_the_wall)
{
	temp_dir scratch;
	// The demo is a separate program and has to be told where the programs under test are: in the
	// directory of the importer binary.
	const std::string build = std::filesystem::path(importer_binary()).parent_path().string();
	started_program p = start_program(WALL_SOURCE_DIR "/examples/demo", {}, scratch.path(), [&] {
		setenv("WALL_BUILD", build.c_str(), 1);
		// The demo's temporary node is made under the scratch directory this way, which lets the
		// last check see whether it was removed.
		setenv("TMPDIR", scratch.path().c_str(), 1);
	});
	run_result r = finish_program(p);
	EXPECT_EQ(r.status, 0) << r.err;
	// One unbroken piece of the demo's output, so the order of the messages is checked as well as
	// their wording.
	const std::string imported = banner +
	                             "..Non-added node LOKI\n"
	                             ".Non-added node NEWBBS\n"
	                             "Adding node NEWBBS\n"
	                             ".Getting Inter-WALL node listing from HUB HUBNODE\n"
	                             ".Deleting node FREYA - not implemeted yet\n"
	                             "Non-added node MIMIR\n"
	                             "...\n"
	                             "Removing old net\\extern\\wall.dat\n"
	                             "== exit status 0\n";
	EXPECT_NE(r.out.find(imported), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("HUBNODE\nODINBBS\nFREYA\nTHORNET\nNEWBBS\nBALDUR\n"), std::string::npos);
	// Eight records, numbered 0 to 7, and not coloured into the test's pipe.
	for (int i = 0; i < 8; i++)
		EXPECT_NE(r.out.find("\n" + pad(std::to_string(i), 5)), std::string::npos) << i;
	// The newline in front ties the match to the start of a line, where the index stands. A ninth
	// record would begin with 8 and six blanks.
	EXPECT_EQ(r.out.find("\n" + pad("8", 5)), std::string::npos);
	EXPECT_EQ(r.out.find("\x1b[0m"), std::string::npos);
	// Ties the last index to its node and second line, so the order of the records is checked and
	// not just their number.
	EXPECT_NE(r.out.find("7      THORNET    Re: Network news"), std::string::npos);
	// The temporary node is gone again.
	EXPECT_EQ(scratch.names(), std::vector<std::string>{});
}

TEST(example_node, demo_given_a_directory_leaves_the_node_there)
{
	temp_dir scratch;
	const std::string build = std::filesystem::path(importer_binary()).parent_path().string();
	// The name is relative and the demo runs in the scratch directory, so the node ends up at
	// scratch.at("node"), the full path the message below must show.
	started_program p = start_program(WALL_SOURCE_DIR "/examples/demo", {"node"}, scratch.path(),
	                                  [&] { setenv("WALL_BUILD", build.c_str(), 1); });
	run_result r = finish_program(p);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find("\nThe node directory is left in " + scratch.at("node") + " to look at.\n"),
	          std::string::npos)
	    << r.out;
	// Eight records of 123 bytes, 984 in all: the same wall as in the test before.
	EXPECT_EQ(scratch.read("node/wall/int-wall.dat").size(), 8u * 123);
	// The imported message file must be gone even though the node directory is kept.
	EXPECT_FALSE(scratch.exists("node/net/extern/wall.dat"));
}

} // namespace
