// wall_dump: shows what a wall store holds, one record a line, as a JSON
// document or as a web page, without letting a record's bytes take over the
// terminal; and follows the store as records are appended.
#include "platform/code_page.h"
#include "platform/console.h"
#include "platform/console_stream.h"
#include "platform/disk.h"
#include "platform/file_watch.h"
#include "platform/signals.h"
#include "tools/wall_view.h"
#include "walldata/node_files.h"
#include "walldata/wall_store.h"

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

const char usage[] =
    "Usage: wall_dump [OPTION]... [FILE]\n"
    "Shows the records of a wall store, one a line: number, node, second line\n"
    "and text. Without FILE, shows int-wall.dat of the wall directory named by\n"
    "int-wall.pth, as wall_importer finds it; with FILE -, reads standard input.\n"
    "Texts are decoded from code page 437 into the locale's encoding; bytes\n"
    "below 0x20 and 0x7f, and bytes that cannot be shown, appear as \\xNN.\n"
    "\n"
    "  --color[=WHEN]   colour the texts as stored: auto (the default: only on a\n"
    "                   terminal, unless TERM is dumb or NO_COLOR is set and not\n"
    "                   empty), always (also --color alone) or never\n"
    "  --plain          the same as --color=never\n"
    "  --raw            the fields' bytes exactly as stored\n"
    "  --json           one JSON array of records: index, node, second_line,\n"
    "                   colour (31 to 37, or null) and text, decoded\n"
    "  --json-lines     the same records, one JSON object a line\n"
    "  --html           one standalone web page of the wall\n"
    "  --encoding=NAME  the texts' encoding, as iconv names it (default CP437)\n"
    "  --follow         after the store, show each record as it is appended,\n"
    "                   until interrupted (a store cut back, written over or\n"
    "                   replaced is reported)\n"
    "  --               ends the options\n"
    "  --help           show this help and exit\n"
    "  --version        show the version and exit\n"
    "\n"
    "Exit status: 0 when the store was shown; 1 when it ends in a partial\n"
    "record; 2 when the arguments are wrong, the store cannot be read or\n"
    "standard output cannot be written.\n"
    "\n"
    "Full documentation: man wall_dump\n";

const char version[] =
    "wall_dump " WALL_VERSION "\n"
    "Copyright (C) 2026 the wall_importer developers.\n"
    "License MIT: see the LICENSE or copyright file that comes with it.\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n";

constexpr std::size_t record_size = sizeof(wall_record);

struct options {
	view_style style = view_style::text;
	const char* style_option = nullptr; // the option that chose the style
	colour_mode colour = colour_mode::automatic;
	const char* colour_option = nullptr;
	std::string encoding = wall_code_page;
	bool follow = false;
	bool have_file = false;
	std::string file;
};

// Reports an error of use on standard error. Gives exit status 2.
int usage_error(const std::string& what)
{
	std::cerr << "wall_dump: " << what << "\nTry 'wall_dump --help'.\n";
	return 2;
}

// Sets `value` to `wanted` for `option`, refusing a second option that asks
// for a different value (`chosen_by` names the option that set it). Gives
// 0, or 2 after the report.
template <typename T>
int choose(T& value, const char*& chosen_by, T wanted, const char* option)
{
	if (chosen_by != nullptr && value != wanted)
		return usage_error(std::string(chosen_by) + " and " + option + " cannot be used together");
	value = wanted;
	chosen_by = option;
	return 0;
}

// Reads the command line into `o`. Gives -1 when the store is to be shown,
// else the exit status (after --help, --version or an error of use).
int parse(int argc, char** argv, options& o)
{
	bool options_ended = false;
	for (int i = 1; i < argc; i++) {
		const std::string_view arg = argv[i];
		int r = 0;
		if (options_ended || arg == "-" || !arg.starts_with("-")) {
			if (o.have_file)
				return usage_error("only one FILE may be given");
			o.file = arg;
			o.have_file = true;
		} else if (arg == "--") {
			options_ended = true;
		} else if (arg == "--help") {
			std::cout << usage;
			return 0;
		} else if (arg == "--version") {
			std::cout << version;
			return 0;
		} else if (arg == "--raw") {
			r = choose(o.style, o.style_option, view_style::raw, argv[i]);
		} else if (arg == "--json") {
			r = choose(o.style, o.style_option, view_style::json, argv[i]);
		} else if (arg == "--json-lines") {
			r = choose(o.style, o.style_option, view_style::json_lines, argv[i]);
		} else if (arg == "--html") {
			r = choose(o.style, o.style_option, view_style::html, argv[i]);
		} else if (arg == "--plain" || arg == "--color=never") {
			r = choose(o.colour, o.colour_option, colour_mode::never, argv[i]);
		} else if (arg == "--color" || arg == "--color=always") {
			r = choose(o.colour, o.colour_option, colour_mode::always, argv[i]);
		} else if (arg == "--color=auto") {
			r = choose(o.colour, o.colour_option, colour_mode::automatic, argv[i]);
		} else if (arg.starts_with("--encoding=") && arg.size() > 11) {
			o.encoding = arg.substr(11);
		} else if (arg == "--follow") {
			o.follow = true;
		} else {
			return usage_error("unknown option '" + std::string(arg) + "'");
		}
		if (r != 0)
			return r;
	}
	if (o.colour_option != nullptr && o.style != view_style::text)
		return usage_error(std::string(o.colour_option) + " and " + o.style_option +
		                   " cannot be used together");
	if (o.follow && (o.style == view_style::json || o.style == view_style::html))
		return usage_error(std::string("--follow and ") + o.style_option +
		                   " cannot be used together (--json-lines can follow)");
	if (o.follow && o.have_file && o.file == "-")
		return usage_error("--follow cannot follow standard input");
	return -1;
}

// The store being shown: its descriptor, how far it is read, and the bytes
// of a record that is not whole yet.
struct store_input {
	int fd = -1;
	bool is_standard_input = false;
	std::string host;  // the host path ("" for standard input)
	std::string shown; // as messages name it
	off_t offset = 0;  // bytes shown so far (of a file: always whole records)
	std::size_t index = 0;
	// Bytes of a record not yet whole, held from standard input, which
	// cannot be read again. Of a file they are read again each time, so
	// that a partial record that the importer cuts off is never joined to
	// the record written in its place.
	std::string held;
	std::size_t trailing = 0; // bytes after the last whole record
	std::string last;         // the last whole record shown
};

int report_unreadable(const store_input& in, const std::string& cause)
{
	std::cout.flush();
	std::cerr << "wall_dump: cannot read " << in.shown << ": " << cause << "\n";
	return 2;
}

int report_unwritable()
{
	std::cerr << "wall_dump: cannot write to standard output\n";
	return 2;
}

// Writes `text` to standard output. Gives 0, or 2 after the report when it
// cannot be written.
int put(const std::string& text)
{
	std::cout << text;
	std::cout.flush();
	return std::cout ? 0 : report_unwritable();
}

// Goes on reading the store from `offset`, a record boundary.
void restart_at(store_input& in, off_t offset)
{
	in.offset = offset;
	in.index = static_cast<std::size_t>(offset) / record_size;
	in.held.clear();
	in.last.clear();
}

// Reads what the store holds beyond what was read, a chunk at a time, each
// chunk under a shared lock so that no record is read half-written (the lock
// is never held while writing, so a slow reader of the output never keeps
// the importer out), and shows the whole records. Under the same lock it
// makes sure that the last record shown still stands where it was read.
// Gives 0; 1 when the store was written over (then nothing more is shown);
// 2 after the report of an error.
int show_new_records(store_input& in, record_view& view)
{
	std::vector<char> chunk(64 * record_size);
	for (;;) {
		ssize_t n;
		if (in.is_standard_input) {
			n = read_some(in.fd, chunk.data(), chunk.size());
			if (n < 0)
				return report_unreadable(in, error_text());
		} else {
			const off_t last_at = in.offset - static_cast<off_t>(in.held.size() + record_size);
			const store_read r =
			    read_store_after(in.fd, in.offset, chunk.data(), chunk.size(), in.last, last_at);
			if (r.result == store_read_result::written_over)
				return 1;
			if (r.result == store_read_result::failed)
				return report_unreadable(in, r.cause);
			n = static_cast<ssize_t>(r.bytes);
		}
		if (n == 0)
			return 0;
		in.held.append(chunk.data(), static_cast<std::size_t>(n));
		const std::size_t whole = in.held.size() - in.held.size() % record_size;
		in.trailing = in.held.size() - whole;
		in.offset += in.is_standard_input ? n : static_cast<off_t>(whole);
		std::string text;
		for (std::size_t at = 0; at < whole; at += record_size) {
			wall_record r;
			std::memcpy(&r, in.held.data() + at, sizeof r);
			view.record(text, in.index++, r);
		}
		if (whole > 0)
			in.last.assign(in.held, whole - record_size, record_size);
		in.held.erase(0, whole);
		if (!in.is_standard_input)
			in.held.clear();
		if (!text.empty() && put(text) != 0)
			return 2;
		// A short read of a file reached its end.
		if (!in.is_standard_input && static_cast<std::size_t>(n) < chunk.size())
			return 0;
	}
}

// Follows the store until a stop signal: shows each record as it is
// appended, and says so when the store is cut back, written over or
// replaced. Gives the exit status.
int follow(store_input& in, record_view& view)
{
	file_watch watch;
	(void)watch.begin(in.host);
	for (;;) {
		if (watch.wait(1000) == file_watch::waited::stopped)
			return 0;
		if (same_file(in.fd, in.host) != at_path::same) {
			const int fd = open_to_read(in.host);
			if (fd < 0)
				continue; // gone for now: it may come back
			close_fd(in.fd);
			in.fd = fd;
			restart_at(in, 0);
			std::cout.flush();
			std::cerr << "wall_dump: " << in.shown
			          << " was replaced; showing the new store from its first record\n";
		}
		off_t length = 0;
		if (file_length(in.fd, length) == 0 && length < in.offset) {
			restart_at(in, length - length % static_cast<off_t>(record_size));
			std::cout.flush();
			std::cerr << "wall_dump: " << in.shown << " was cut back to " << in.index
			          << " records; showing from there\n";
		}
		int shown = show_new_records(in, view);
		if (shown == 1) {
			// Cut back and written again past where it was read: what was
			// shown is no longer what the store holds.
			restart_at(in, 0);
			std::cout.flush();
			std::cerr << "wall_dump: " << in.shown
			          << " was written over; showing it again from its first record\n";
			shown = show_new_records(in, view);
		}
		if (shown == 2)
			return 2;
	}
}

} // namespace

int main(int argc, char** argv)
{
	// A closed standard descriptor must not become the store.
	if (open_standard_descriptors() != 0)
		return 2;
	std::ios::sync_with_stdio(false);
	options o;
	const int parsed = parse(argc, argv, o);
	if (parsed >= 0) {
		std::cout.flush();
		return std::cout ? parsed : report_unwritable();
	}

	store_input in;
	if (o.have_file && o.file == "-") {
		in.fd = STDIN_FILENO;
		in.is_standard_input = true;
		in.shown = "standard input";
	} else if (o.have_file) {
		in.host = o.file;
		in.shown = printable(o.file);
	} else {
		// Without FILE, the store is found as the importer finds it, and
		// named in messages as the importer names it.
		node_files files;
		bad_directory_file bad;
		if (read_node_files(files, bad) != 0) {
			std::cerr << "wall_dump: bad directory in " << bad.file << ": " << bad.cause << "\n";
			return 2;
		}
		in.host = files.store.host;
		in.shown = files.store.shown;
	}

	record_view view;
	const bool colour = colour_shown(o.colour, standard_output_is_terminal(),
	                                 std::getenv("TERM"), std::getenv("NO_COLOR"));
	if (view.open(o.encoding, locale_encoding(), o.style, colour) != 0) {
		std::cerr << "wall_dump: cannot decode the encoding '" << o.encoding << "'\n";
		return 2;
	}
	if (!in.is_standard_input) {
		in.fd = open_to_read(in.host);
		if (in.fd < 0)
			return report_unreadable(in, error_text());
	}
	if (o.follow && catch_stop_signals() != 0) {
		std::cerr << "wall_dump: cannot set the handling of signals: " << failure_cause() << "\n";
		return 2;
	}

	std::string text;
	view.begin(text, "The wall");
	if (put(text) != 0 || show_new_records(in, view) == 2)
		return 2;
	if (o.follow) {
		const int status = follow(in, view);
		close_fd(in.fd);
		return status;
	}
	text.clear();
	view.end(text);
	if (put(text) != 0)
		return 2;
	if (!in.is_standard_input)
		close_fd(in.fd);
	if (in.trailing > 0) {
		std::cerr << "wall_dump: " << in.shown << ": " << in.trailing
		          << " trailing bytes after the last whole record\n";
		return 1;
	}
	return 0;
}
