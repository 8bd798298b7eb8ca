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
#include "walldata/store_reading.h"
#include "walldata/wall_store.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <ostream>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

const char usage[] =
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

const char version[] =
    "wall_dump " WALL_VERSION "\n"
    "Copyright (C) 2026 the wall_importer developers.\n"
    "License MIT: see the LICENSE or copyright file that comes with it.\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n";

struct options {
	view_style style = view_style::text;
	std::string style_option; // the option that chose the style ("" for none)
	colour_mode colour = colour_mode::automatic;
	std::string colour_option;
	std::string encoding = wall_code_page;
	bool follow = false;
	bool have_file = false;
	std::string file;
};

// Says `what` on `err` after what `out` holds, so that a log that takes both
// reads in order.
void tell(std::ostream& out, std::ostream& err, const std::string& what)
{
	out.flush();
	err << "wall_dump: " << what << "\n";
	err.flush();
}

// Reports an error of use on `err`. Gives exit status 2.
int usage_error(std::ostream& err, const std::string& what)
{
	err << "wall_dump: " << what << "\nTry 'wall_dump --help'.\n";
	err.flush();
	return 2;
}

// Sets `value` to `wanted` for `option`, refusing a second option that asks
// for a different value (`chosen_by` names the option that set it). Gives
// 0, or 2 after the report.
template <typename T>
int choose(T& value, std::string& chosen_by, T wanted, const std::string& option,
           std::ostream& err)
{
	if (!chosen_by.empty() && value != wanted)
		return usage_error(err, chosen_by + " and " + option + " cannot be used together");
	value = wanted;
	chosen_by = option;
	return 0;
}

// What getopt_long gives for each option. Options that have no short form
// get codes beyond any character.
enum option_code : int {
	word_code = 1, // a word that is no option: the optstring starts with '-'
	help_code = 'h',
	version_code = 'V',
	color_code = 256,
	encoding_code,
	follow_code,
	html_code,
	json_code,
	json_lines_code,
	plain_code,
	raw_code,
};

// --color and --colour share a code, so that an abbreviation of both (--col)
// is no ambiguity.
const option long_options[] = {
    {"color", optional_argument, nullptr, color_code},
    {"colour", optional_argument, nullptr, color_code},
    {"encoding", required_argument, nullptr, encoding_code},
    {"follow", no_argument, nullptr, follow_code},
    {"help", no_argument, nullptr, help_code},
    {"html", no_argument, nullptr, html_code},
    {"json", no_argument, nullptr, json_code},
    {"json-lines", no_argument, nullptr, json_lines_code},
    {"plain", no_argument, nullptr, plain_code},
    {"raw", no_argument, nullptr, raw_code},
    {"version", no_argument, nullptr, version_code},
    {nullptr, 0, nullptr, 0},
};

// '-': words that are no options come back in their place, whatever
// POSIXLY_CORRECT says, so that the options after FILE count as before it.
// ':': a missing argument comes back as ':'.
const char short_options[] = "-:hV";

// Gives the long options that the word "--NAME[=...]" may name, as
// getopt_long matches them: the one of exactly that name, else each that
// NAME begins.
std::vector<const option*> options_named(std::string_view word)
{
	std::string_view name = word.substr(2);
	name = name.substr(0, name.find('='));
	std::vector<const option*> found;
	if (name.empty())
		return found;
	for (const option* o = long_options; o->name != nullptr; o++) {
		if (std::string_view(o->name) == name)
			return {o};
		if (std::string_view(o->name).starts_with(name))
			found.push_back(o);
	}
	return found;
}

// Says why getopt_long refused `word` ('?'), `short_option` being the
// character it refused in a word of short options.
int refused_option(std::string_view word, int short_option, std::ostream& err)
{
	if (!word.starts_with("--"))
		return usage_error(err, "unknown option '-" +
		                            std::string(1, static_cast<char>(short_option)) + "'");
	const std::vector<const option*> named = options_named(word);
	if (named.empty())
		return usage_error(err, "unknown option '" + std::string(word) + "'");
	// Options of one code stand next to each other in long_options.
	std::vector<const option*> distinct;
	for (const option* o : named)
		if (distinct.empty() || distinct.back()->val != o->val)
			distinct.push_back(o);
	if (distinct.size() == 1)
		return usage_error(err, "option '--" + std::string(named.front()->name) +
		                            "' takes no argument");
	std::string could_be;
	for (std::size_t i = 0; i < distinct.size(); i++) {
		could_be += i == 0 ? "" : i + 1 == distinct.size() ? " or " : ", ";
		could_be += std::string("--") + distinct[i]->name;
	}
	return usage_error(err, "ambiguous option '" + std::string(word) + "' (" + could_be + ")");
}

// Names the one form that does what a colour option together with the
// style `style_option` asks for, where there is one.
std::string colour_hint(colour_mode colour, view_style style, const std::string& style_option)
{
	switch (style) {
	case view_style::json:
	case view_style::json_lines:
		if (colour == colour_mode::always)
			return " (" + style_option + " gives the colour in its colour key)";
		if (colour == colour_mode::never)
			return " (" + style_option + " writes no colour codes)";
		return "";
	case view_style::html:
		return colour == colour_mode::always ? " (--html shows the colours)" : "";
	case view_style::raw:
		return colour == colour_mode::always ? " (--raw keeps the colour codes as stored)" : "";
	case view_style::text:
		return "";
	}
	return "";
}

// Takes the word `word` as FILE. Gives 0, or 2 after the report.
int take_file(options& o, const char* word, std::ostream& err)
{
	if (o.have_file)
		return usage_error(err, "only one FILE may be given");
	o.file = word;
	o.have_file = true;
	return 0;
}

// Reads the command line into `o`, a word at a time as given: options and
// FILE may come in any order, and every word after "--" is a FILE. Gives -1
// when the store is to be shown, else the exit status (after --help,
// --version or an error of use, the first two written to `out`).
int parse(int argc, char** argv, options& o, std::ostream& out, std::ostream& err)
{
	opterr = 0;
	for (;;) {
		// The word getopt_long looks at next, also in the middle of a word of
		// short options.
		const std::string_view word = optind < argc ? argv[optind] : "";
		int index = -1;
		const int code = getopt_long(argc, argv, short_options, long_options, &index);
		if (code == -1)
			break;
		const std::string name =
		    index >= 0 ? std::string("--") + long_options[index].name : std::string();
		const std::string given = optarg != nullptr && index >= 0 ? name + "=" + optarg : name;
		int r = 0;
		switch (code) {
		case word_code:
			r = take_file(o, optarg, err);
			break;
		case help_code:
			out << usage;
			return 0;
		case version_code:
			out << version;
			return 0;
		case raw_code:
			r = choose(o.style, o.style_option, view_style::raw, name, err);
			break;
		case json_code:
			r = choose(o.style, o.style_option, view_style::json, name, err);
			break;
		case json_lines_code:
			r = choose(o.style, o.style_option, view_style::json_lines, name, err);
			break;
		case html_code:
			r = choose(o.style, o.style_option, view_style::html, name, err);
			break;
		case plain_code:
			r = choose(o.colour, o.colour_option, colour_mode::never, name, err);
			break;
		case color_code: {
			// WHEN comes only after '=': "--color always" is --color and the
			// FILE "always", as other programs read it.
			const std::string_view when = optarg != nullptr ? optarg : "always";
			colour_mode mode = colour_mode::always;
			if (when == "never")
				mode = colour_mode::never;
			else if (when == "auto")
				mode = colour_mode::automatic;
			else if (when != "always")
				return usage_error(err, "option '" + name +
				                            "' takes auto, always or never, not '" +
				                            std::string(when) + "'");
			r = choose(o.colour, o.colour_option, mode, given, err);
			break;
		}
		case encoding_code:
			if (optarg == nullptr || *optarg == '\0')
				return usage_error(err, "option '" + name + "' needs a non-empty NAME");
			o.encoding = optarg;
			break;
		case follow_code:
			o.follow = true;
			break;
		case ':': {
			// Only long options take an argument, and getopt_long matched this one.
			const std::vector<const option*> named = options_named(word);
			const std::string full = named.empty() ? std::string(word) : std::string("--") + named[0]->name;
			return usage_error(err, "option '" + full + "' needs an argument");
		}
		default:
			return refused_option(word, optopt, err);
		}
		if (r != 0)
			return r;
	}
	for (int i = optind; i < argc; i++)
		if (take_file(o, argv[i], err) != 0)
			return 2;
	if (!o.colour_option.empty() && o.style != view_style::text)
		return usage_error(err, o.colour_option + " and " + o.style_option +
		                            " cannot be used together" +
		                            colour_hint(o.colour, o.style, o.style_option));
	if (o.follow && (o.style == view_style::json || o.style == view_style::html))
		return usage_error(err, "--follow and " + o.style_option +
		                            " cannot be used together (--json-lines can follow)");
	if (o.follow && o.have_file && o.file == "-")
		return usage_error(err, "--follow cannot follow standard input");
	return -1;
}

// Records read under one shared lock. While an import holds the store, it
// lets it go only every store_hold_limit_ms, and a reader waits about half
// of that for each chunk: a large chunk keeps a dump of a busy store near
// the speed of one of a quiet store, and memory stays the same whatever the
// store holds.
constexpr std::size_t chunk_records = 4096;

// Records shown in one write. A stop that came before a write cannot end
// it when it blocks, so each write is small and made only while no stop has
// come.
constexpr std::size_t records_a_write = 64;

// The store being shown: its descriptor, how far it is read, and the bytes
// of a record that is not whole yet.
struct store_input {
	int fd = -1; // -1 while a store found through the directory files is not there yet
	bool is_standard_input = false;
	std::string host;  // the host path ("" for standard input)
	std::string shown; // as messages name it
	off_t offset = 0;  // bytes shown so far (of a file: always whole records)
	// Without --follow, the length of the file when wall_dump started: a
	// dump shows the store as it stood then, and returns at once even while
	// an import appends to it. -1 to read on to the file's end.
	off_t end = -1;
	std::size_t index = 0;
	// Bytes of a record not yet whole, held from standard input, which
	// cannot be read again. Of a file they are read again each time, so
	// that a partial record that the importer cuts off is never joined to
	// the record written in its place.
	std::string held;
	std::size_t trailing = 0; // bytes after the last whole record
	// The records shown last (after a cut, those before it): the last of
	// them must still stand where it was read, and a store that a trim puts
	// in place of this one is looked through for them.
	shown_run run;
};

int report_unreadable(const store_input& in, const std::string& cause, std::ostream& out,
                      std::ostream& err)
{
	tell(out, err, "cannot read " + in.shown + ": " + cause);
	return 2;
}

int report_unwritable(std::ostream& err)
{
	err << "wall_dump: cannot write to standard output\n";
	err.flush();
	return 2;
}

// Writes `text` to `out`. Gives 0, or 2 after the report when it cannot be
// written.
int put(const std::string& text, std::ostream& out, std::ostream& err)
{
	out << text;
	out.flush();
	return out ? 0 : report_unwritable(err);
}

// Goes on reading the store from `offset`, a record boundary, with none of
// the records before it known.
void restart_at(store_input& in, off_t offset)
{
	in.offset = offset;
	in.index = static_cast<std::size_t>(offset / record_size);
	in.held.clear();
	in.run.records.clear();
}

// Reads what the store holds beyond what was read (up to `in.end`, where
// there is one), a chunk at a time, each chunk under a shared lock so that
// no record is read half-written (the lock is never held while writing, so
// a slow reader of the output never keeps the importer out), and shows the
// whole records, records_a_write at a time. Under the same lock it makes
// sure that the last record shown still stands where it was read. A record
// that breaks the record's form, or the bytes of one not yet whole that do,
// show that the file is no wall store: the records before it are shown and
// the file is refused as one that cannot be read. Gives 0 (also when a stop
// signal came: the rest is not shown); 1 when the store was written over
// (then nothing more is shown); 2 after the report of an error.
int show_new_records(store_input& in, record_view& view, std::ostream& out, std::ostream& err)
{
	std::vector<char> chunk(chunk_records * record_size);
	for (;;) {
		// A stop that ended a write to a reader that stalls leaves the next
		// write to block again, with no signal to end it.
		if (stop_signal() != 0)
			return 0;
		const off_t from = in.offset;
		std::size_t want = chunk.size();
		if (in.end >= 0)
			want = static_cast<std::size_t>(
			    std::min<off_t>(static_cast<off_t>(want), std::max<off_t>(in.end - from, 0)));
		if (want == 0)
			return 0;
		ssize_t n;
		if (in.is_standard_input) {
			sys_result failure;
			n = read_some(in.fd, chunk.data(), chunk.size(), &failure);
			if (n < 0)
				return report_unreadable(in, failure.system_text(), out, err);
		} else {
			const off_t last_at = in.offset - static_cast<off_t>(in.held.size()) - record_size;
			const store_read r =
			    read_store_after(in.fd, in.offset, chunk.data(), want, last_shown(in.run), last_at);
			if (r.result == store_read_result::written_over)
				return 1;
			if (r.result == store_read_result::failed)
				return report_unreadable(in, r.cause, out, err);
			n = static_cast<ssize_t>(r.bytes);
		}
		if (n == 0)
			return 0;
		in.held.append(chunk.data(), static_cast<std::size_t>(n));
		const std::size_t whole = in.held.size() - in.held.size() % record_size;
		in.trailing = in.held.size() - whole;
		in.offset += in.is_standard_input ? n : static_cast<off_t>(whole);
		std::string text;
		std::size_t in_text = 0;
		bool broken = false;
		for (std::size_t at = 0; !broken && at < whole; at += record_size) {
			wall_record r;
			std::memcpy(&r, in.held.data() + at, sizeof r);
			broken = breaks_record_form(r);
			if (!broken) {
				view.record(text, in.index++, r);
				in_text++;
			}
			if (in_text == records_a_write) {
				if (stop_signal() != 0)
					return 0;
				if (put(text, out, err) != 0)
					return 2;
				text.clear();
				in_text = 0;
			}
		}
		// The bytes of a record not yet whole can never make one that keeps
		// the form once they break it.
		if (broken || breaks_record_form(in.held.data() + whole, in.held.size() - whole)) {
			if (!text.empty() && put(text, out, err) != 0)
				return 2;
			return report_unreadable(in, not_a_wall_store, out, err);
		}
		note_shown(in.run, in.held.data(), whole / record_size);
		in.held.erase(0, whole);
		if (!in.is_standard_input)
			in.held.clear();
		if (stop_signal() != 0)
			return 0;
		if (!text.empty() && put(text, out, err) != 0)
			return 2;
		// A short read of a file reached its end; a read up to `in.end`, as
		// far as it is to be read.
		if (!in.is_standard_input &&
		    (static_cast<std::size_t>(n) < want || (in.end >= 0 && from + n >= in.end)))
			return 0;
	}
}

// When the store is shorter than what was read, goes on from its last whole
// record and says so. Gives true when it was.
bool cut_back_if_shorter(store_input& in, std::ostream& out, std::ostream& err)
{
	off_t length = 0;
	if (file_length(in.fd, length).failed() || length >= in.offset)
		return false;
	restart_at(in, length - length % record_size);
	// The records before the cut were shown, and are the run to look for
	// should a trim come next.
	std::string cause;
	(void)read_shown_before(in.fd, in.offset, in.run, cause);
	tell(out, err,
	     in.shown + " was cut back to " + std::to_string(in.index) + " records; showing from there");
	return true;
}

// Shows what the store holds beyond what was shown, and says so when it was
// cut back or written over. Gives 0, or 2 after the report of an error.
int catch_up(store_input& in, record_view& view, std::ostream& out, std::ostream& err)
{
	(void)cut_back_if_shorter(in, out, err);
	int shown = show_new_records(in, view, out, err);
	// A cut that came between the look at the length and the read is a
	// cut, not a store written over.
	if (shown == 1 && cut_back_if_shorter(in, out, err))
		shown = show_new_records(in, view, out, err);
	if (shown == 1) {
		// Cut back and written again past where it was read: what was shown
		// is no longer what the store holds.
		restart_at(in, 0);
		tell(out, err, in.shown + " was written over; showing it again from its first record");
		shown = show_new_records(in, view, out, err);
	}
	return shown == 2 ? 2 : 0;
}

// Goes on in the store open as `fd`, which was put in place of the one
// followed: first shows what the old store got since it was last read (it
// can still be read, and a trim copies only what it holds), then goes on
// behind the records shown last where the new store holds them, as a trim
// keeps them, else from its first record, saying that the store was trimmed
// past what was shown. Gives 0, or 2 after the report of an error.
int go_on_in_new_store(store_input& in, int fd, record_view& view, std::ostream& out,
                       std::ostream& err)
{
	if (catch_up(in, view, out, err) != 0) {
		close_fd(fd);
		return 2;
	}
	close_fd(in.fd);
	in.fd = fd;
	const store_place place = find_place_behind(in.fd, in.run);
	switch (place.look) {
	case place_look::behind_run:
		in.offset = place.records * record_size;
		in.index = static_cast<std::size_t>(place.records);
		in.held.clear();
		return 0;
	case place_look::not_there: {
		const bool shown_any = records_in(in.run) > 0;
		restart_at(in, 0);
		if (shown_any)
			tell(out, err,
			     in.shown +
			         " was trimmed past what was shown; showing the new store from its first record");
		return 0;
	}
	case place_look::failed:
		break;
	}
	return report_unreadable(in, place.cause, out, err);
}

// Follows the store until a stop signal: shows each record as it is
// appended, goes on behind the records shown last in a store that a trim
// put in its place, and says so when the store is cut back, written over or
// trimmed past what was shown. Gives the exit status.
int follow(store_input& in, record_view& view, std::ostream& out, std::ostream& err)
{
	file_watch watch;
	(void)watch.begin(in.host);
	for (;;) {
		if (watch.wait(1000) == file_watch::waited::stopped)
			return 0;
		if (in.fd < 0 || same_file(in.fd, in.host) != at_path::same) {
			const int fd = open_to_read(in.host);
			if (fd < 0)
				continue; // not there for now: it may come
			if (in.fd >= 0) {
				if (go_on_in_new_store(in, fd, view, out, err) != 0)
					return 2;
			} else {
				// The first store of a new node is no replacement.
				in.fd = fd;
				restart_at(in, 0);
			}
		}
		if (catch_up(in, view, out, err) != 0)
			return 2;
	}
}

} // namespace

int main(int argc, char** argv)
{
	// A closed standard descriptor must not become the store.
	if (open_standard_descriptors() != 0)
		return 2;
	// Not the streams of the C++ library, which would retry a write that
	// blocks for ever, even after a stop signal.
	console_stream out(STDOUT_FILENO);
	console_stream err(STDERR_FILENO);
	options o;
	const int parsed = parse(argc, argv, o, out, err);
	if (parsed >= 0) {
		out.flush();
		return out ? parsed : report_unwritable(err);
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
			tell(out, err, "bad directory in " + bad.file + ": " + bad.cause);
			return 2;
		}
		in.host = files.store.host;
		in.shown = files.store.shown;
	}
	// Only the node's own store may be missing: a new node has none before
	// its first import, and its wall is empty. A FILE that is not there, or
	// a wall directory that is not there, is a mistake to be told.
	const bool may_be_missing = !o.have_file;

	record_view view;
	const bool colour = colour_shown(o.colour, standard_output_is_terminal(),
	                                 std::getenv("TERM"), std::getenv("NO_COLOR"));
	if (view.open(o.encoding, locale_encoding(), o.style, colour) != 0) {
		tell(out, err, "cannot decode the encoding '" + o.encoding + "'");
		return 2;
	}
	if (!in.is_standard_input) {
		sys_result failure;
		switch (open_to_read_if_there(in.host, in.fd, &failure)) {
		case read_open::opened:
			break;
		case read_open::absent: {
			const std::string cause = failure.system_text();
			std::string not_directory;
			if (!may_be_missing || !is_directory(directory_of(in.host), not_directory))
				return report_unreadable(in, cause, out, err);
			in.fd = -1;
			break;
		}
		case read_open::failed:
			return report_unreadable(in, failure.system_text(), out, err);
		}
	}
	if (!o.follow && !in.is_standard_input && in.fd >= 0) {
		std::string cause;
		if (store_length(in.fd, in.end, cause) != 0)
			return report_unreadable(in, cause, out, err);
	}
	if (const sys_result r = o.follow ? catch_stop_signals() : sys_result{}; r.failed()) {
		err << "wall_dump: cannot set the handling of signals: " << r.cause() << "\n";
		return 2;
	}

	std::string text;
	view.begin(text, "The wall");
	if (put(text, out, err) != 0 || (in.fd >= 0 && show_new_records(in, view, out, err) == 2))
		return 2;
	if (o.follow) {
		const int status = follow(in, view, out, err);
		close_fd(in.fd);
		return status;
	}
	text.clear();
	view.end(text);
	if (put(text, out, err) != 0)
		return 2;
	if (!in.is_standard_input)
		close_fd(in.fd);
	if (in.trailing > 0) {
		tell(out, err,
		     in.shown + ": " + std::to_string(in.trailing) +
		         " trailing bytes after the last whole record");
		return 1;
	}
	return 0;
}
