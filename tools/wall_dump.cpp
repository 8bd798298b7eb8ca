// wall_dump: shows what a wall store holds, one record a line, without
// letting a record's bytes take over the terminal.
#include "platform/disk.h"
#include "platform/file_lock.h"
#include "walldata/node_files.h"
#include "walldata/wall_store.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

enum class dump_style { coloured, plain, raw, json };

const char usage[] =
    "usage: wall_dump [--plain | --raw | --json] [FILE]\n"
    "Shows the records of a wall store, one a line: number, node, second line\n"
    "and text. Without FILE, shows int-wall.dat of the wall directory named by\n"
    "int-wall.pth, as wall_importer finds it.\n"
    "  (default)  the text in its stored colour, then a reset; control bytes,\n"
    "             bytes above 0x7e and the backslash shown as \\xNN\n"
    "  --plain    the same without colour\n"
    "  --raw      the fields' bytes as stored\n"
    "  --json     one JSON object a record: index, node, second_line, colour\n"
    "             (31 to 37, or null), text (bytes read as Latin-1)\n"
    "Exit status: 0, 1 when the store ends in a partial record, 2 when it\n"
    "cannot be read.\n";

// Appends `bytes` as text that is safe on a terminal: printable ASCII as it
// stands, every other byte (escape, CR, bell, anything above 0x7e) and the
// backslash itself as \xNN.
void append_escaped(std::string& out, std::string_view bytes)
{
	for (unsigned char c : bytes) {
		if (c >= 0x20 && c < 0x7f && c != '\\') {
			out += static_cast<char>(c);
		} else {
			char hex[5];
			std::snprintf(hex, sizeof hex, "\\x%02x", c);
			out += hex;
		}
	}
}

// Appends `bytes` as a JSON string, each byte read as a Latin-1 character.
void append_json_string(std::string& out, std::string_view bytes)
{
	out += '"';
	for (unsigned char c : bytes) {
		if (c == '"' || c == '\\') {
			out += '\\';
			out += static_cast<char>(c);
		} else if (c >= 0x20 && c < 0x7f) {
			out += static_cast<char>(c);
		} else {
			char hex[7];
			std::snprintf(hex, sizeof hex, "\\u%04x", c);
			out += hex;
		}
	}
	out += '"';
}

// Appends `shown` and blanks up to `width` characters.
void append_column(std::string& out, const std::string& shown, std::size_t width)
{
	out += shown;
	if (shown.size() < width)
		out.append(width - shown.size(), ' ');
	out += "  ";
}

void append_record(std::string& out, dump_style style, std::size_t index, const wall_record& r)
{
	const std::string_view node = field_string(r.node, sizeof r.node);
	const std::string_view second = field_string(r.second_line, sizeof r.second_line);
	const int colour = record_colour(r);
	const std::string number = std::to_string(index);
	if (style == dump_style::json) {
		out += "{\"index\":" + number + ",\"node\":";
		append_json_string(out, node);
		out += ",\"second_line\":";
		append_json_string(out, second);
		out += ",\"colour\":" + (colour != 0 ? std::to_string(colour) : std::string("null"));
		out += ",\"text\":";
		append_json_string(out, record_text(r));
		out += "}\n";
		return;
	}
	append_column(out, number, 5);
	std::string node_shown, second_shown;
	if (style == dump_style::raw) {
		node_shown = node;
		second_shown = second;
	} else {
		append_escaped(node_shown, node);
		append_escaped(second_shown, second);
	}
	append_column(out, node_shown, sizeof r.node - 1);
	append_column(out, second_shown, sizeof r.second_line - 1);
	if (style == dump_style::raw) {
		out += field_string(r.text, sizeof r.text);
	} else if (style == dump_style::coloured && colour != 0) {
		out += "\x1b[1;" + std::to_string(colour) + "m";
		append_escaped(out, record_text(r));
		out += "\x1b[0m";
	} else {
		append_escaped(out, record_text(r));
	}
	out += '\n';
}

// Reports on standard error, after what `out` already holds, that the store
// `shown_path` cannot be read for the reason `error`. Gives exit status 2.
int report_unreadable(const std::string& shown_path, int error, std::ostream& out)
{
	out.flush();
	std::cerr << "wall_dump: cannot read " << shown_path << ": " << std::strerror(error) << "\n";
	return 2;
}

// Reads the store at `host_path` a chunk of records at a time, each chunk
// under a shared lock so that no record is read half-written, and writes the
// records to `out`. The lock is never held while writing, so a slow reader
// of the output never keeps the importer out. Gives the exit status.
int dump_store(const std::string& host_path, const std::string& shown_path, dump_style style,
               std::ostream& out)
{
	const int fd = open_regular(host_path, O_RDONLY);
	if (fd < 0)
		return report_unreadable(shown_path, errno, out);
	std::vector<char> chunk(64 * sizeof(wall_record));
	std::size_t held = 0; // bytes of a record not yet whole
	off_t offset = 0;
	std::size_t index = 0;
	std::string text;
	for (;;) {
		(void)lock_shared(fd);
		const ssize_t n = read_at(fd, chunk.data() + held, chunk.size() - held, offset);
		const int saved = errno;
		(void)unlock(fd);
		if (n < 0) {
			close_fd(fd);
			return report_unreadable(shown_path, saved, out);
		}
		if (n == 0)
			break;
		offset += n;
		held += static_cast<std::size_t>(n);
		std::size_t whole = held - held % sizeof(wall_record);
		text.clear();
		for (std::size_t at = 0; at < whole; at += sizeof(wall_record)) {
			wall_record r;
			std::memcpy(&r, chunk.data() + at, sizeof r);
			append_record(text, style, index++, r);
		}
		out << text;
		std::memmove(chunk.data(), chunk.data() + whole, held - whole);
		held -= whole;
	}
	close_fd(fd);
	if (held != 0) {
		out.flush();
		std::cerr << "wall_dump: " << shown_path << ": " << held
		          << " trailing bytes after the last whole record\n";
		return 1;
	}
	return 0;
}

} // namespace

int main(int argc, char** argv)
{
	std::ios::sync_with_stdio(false);
	dump_style style = dump_style::coloured;
	std::string file;
	bool have_file = false;
	for (int i = 1; i < argc; i++) {
		const std::string_view arg = argv[i];
		if (arg == "--help") {
			std::cout << usage;
			return 0;
		}
		if (arg == "--version") {
			std::cout << "wall_dump " << WALL_VERSION << "\n";
			return 0;
		}
		if (arg == "--plain" || arg == "--raw" || arg == "--json") {
			style = arg == "--plain" ? dump_style::plain
			        : arg == "--raw" ? dump_style::raw
			                         : dump_style::json;
		} else if (!have_file && !arg.empty() && arg[0] != '-') {
			file = arg;
			have_file = true;
		} else {
			std::cerr << usage;
			return 2;
		}
	}
	// Without FILE, the store is found as the importer finds it, and named
	// in messages as the importer names it.
	std::string shown = file;
	std::string host = file;
	if (!have_file) {
		node_files files;
		std::string bad_file;
		if (read_node_files(files, bad_file) != 0) {
			std::cerr << "wall_dump: bad directory in " << bad_file << "\n";
			return 2;
		}
		shown = files.store.shown;
		host = files.store.host;
	}
	int status = dump_store(host, shown, style, std::cout);
	std::cout.flush();
	return status;
}
