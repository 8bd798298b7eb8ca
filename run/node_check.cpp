#include "run/node_check.h"

#include "platform/console.h"
#include "platform/disk.h"
#include "platform/program_start.h"
#include "platform/text_file.h"
#include "run/control_entries.h"
#include "run/wall_importer.h"
#include "walldata/node_files.h"
#include "walldata/wall_store.h"

#include <fcntl.h>
#include <string>
#include <vector>

namespace {

// Gives true when the regular file `path` can be opened with `flags`; the
// look opens and closes it, changing nothing.
bool can_open(const std::string& path, int flags)
{
	const int fd = open_regular(path, flags);
	close_fd(fd);
	return fd >= 0;
}

// Counts what waits in the incoming file: the entries that end in an end
// mark, and how many of those are control entries. Gives -1 when it cannot
// be read.
int count_entries(const std::string& path, int& control)
{
	text_reader in;
	if (in.open(path) != 0)
		return -1;
	int entries = 0;
	control = 0;
	std::string line;
	while (!in.at_end()) {
		int r = in.read_line(line);
		if (r <= 0 || is_end_mark(line))
			continue;
		r = in.read_line(line);
		if (r <= 0 || is_end_mark(line))
			continue;
		const bool is_control = control_word_of(line) != control_word::none;
		while ((r = in.read_line(line)) == 1 && !is_end_mark(line)) {
		}
		if (r < 0)
			return -1;
		if (r == 1) {
			entries++;
			control += is_control ? 1 : 0;
		}
	}
	return entries;
}

// Counts the lines of a list. Gives -1 when it cannot be read.
int count_names(const std::string& path)
{
	text_reader in;
	if (in.open(path) != 0)
		return -1;
	int names = 0;
	std::string line;
	int r;
	while ((r = in.read_line(line)) == 1)
		names++;
	return r < 0 ? -1 : names;
}

std::string plural(int n, const char* one, const char* many)
{
	return std::to_string(n) + " " + (n == 1 ? one : many);
}

struct report {
	std::ostream& out;
	std::vector<std::string> problems;

	void line(const std::string& text) { out << text << "\n"; }
	void problem(const std::string& text) { problems.push_back(text); }
};

void check_directory_file(report& r, const char* name, const char* what, std::string& prefix,
                          bool& bad)
{
	std::string cause;
	switch (read_directory_file(name, prefix, cause)) {
	case directory_file_result::read:
		r.line(std::string(name) + ": read; the " + what + " directory is " + printable(prefix));
		break;
	case directory_file_result::defaulted:
		r.line(std::string(name) + ": not there, or empty; the " + what +
		       " directory is the current one");
		break;
	case directory_file_result::nul_byte:
		r.line(std::string(name) + ": its first line holds a NUL byte");
		r.problem("the first line of " + std::string(name) +
		          " holds a NUL byte: a run stops at \"Bad directory in " + name + "\"");
		bad = true;
		break;
	case directory_file_result::unreadable:
		r.line(std::string(name) + ": there, but it cannot be read: " + cause);
		r.problem(std::string(name) + " cannot be read (" + cause +
		          "): a run stops at \"Bad directory in " + name + "\"");
		bad = true;
		break;
	}
}

void check_incoming(report& r, const file_path& incoming)
{
	const std::string name = "incoming wall file " + incoming.shown;
	switch (kind_of(incoming.host)) {
	case file_kind::none:
		r.line(name + ": not there; nothing waits");
		return;
	case file_kind::regular:
		break;
	default:
		r.line(name + ": there, but not a regular file");
		r.problem(name + " is not a regular file: a run does not read it");
		return;
	}
	int control = 0;
	const int entries = count_entries(incoming.host, control);
	if (entries < 0) {
		r.line(name + ": a regular file, but it cannot be read");
		r.problem(name + " cannot be read");
		return;
	}
	r.line(name + ": a regular file, readable; " + plural(entries, "entry waits", "entries wait") +
	       ", " + std::to_string(control) + " of them control entries");
}

void check_store(report& r, const file_path& store)
{
	const std::string name = "wall store " + store.shown;
	switch (kind_of(store.host)) {
	case file_kind::none:
		if (can_create_in(directory_of(store.host))) {
			r.line(name + ": not there; the first message stored creates it");
		} else {
			r.line(name + ": not there, and it cannot be created there");
			r.problem("the wall directory of " + store.shown +
			          " is not there or cannot be written: every message would be kept");
		}
		return;
	case file_kind::regular:
		break;
	default:
		r.line(name + ": there, but not a regular file");
		r.problem(name + " is not a regular file: every message would be kept");
		return;
	}
	if (!can_open(store.host, O_WRONLY)) {
		r.line(name + ": a regular file, but it cannot be written");
		r.problem(name + " cannot be written: every message would be kept");
		return;
	}
	const int fd = open_regular(store.host, O_RDONLY);
	off_t length = 0;
	const bool measured = fd >= 0 && file_length(fd, length) == 0;
	close_fd(fd);
	std::string held;
	if (measured) {
		held = "; " + plural(static_cast<int>(length / static_cast<off_t>(sizeof(wall_record))),
		                     "record", "records");
		if (length % static_cast<off_t>(sizeof(wall_record)) != 0)
			held += ", and a partial record that the next run cuts off";
	}
	r.line(name + ": a regular file, writable" + held);
}

void check_list(report& r, const file_path& list, const char* what, bool written)
{
	const std::string name = std::string(what) + " " + list.shown;
	switch (kind_of(list.host)) {
	case file_kind::none:
		r.line(name + (written ? ": not there; every node counts as not added, and an ADD "
		                         "creates it"
		                       : ": not there; no node is refused"));
		return;
	case file_kind::regular:
		break;
	default:
		r.line(name + ": there, but not a regular file");
		if (written)
			r.problem(name + " is not a regular file: every ADD and LIST SITES would be kept");
		return;
	}
	const int names = count_names(list.host);
	const bool writable = !written || can_open(list.host, O_WRONLY);
	if (names < 0 || !writable) {
		r.line(name + ": a regular file, but it cannot be " + (names < 0 ? "read" : "written"));
		if (written)
			r.problem(name + " cannot be read or written");
		return;
	}
	r.line(name + ": a regular file, " + (written ? "readable and writable; " : "readable; ") +
	       plural(names, "name", "names"));
}

void check_hub_file(report& r, const file_path& hub_file, bool hub)
{
	const std::string name = "hub file " + hub_file.shown;
	if (hub) {
		r.line(name + ": not used; this node is the hub, and it ignores node listings");
		return;
	}
	if (kind_of(hub_file.host) == file_kind::none) {
		r.line(name + ": not there; node listings are taken from any node not in the bad list "
		              "(setting it is recommended)");
		return;
	}
	text_reader in;
	std::string named;
	if (in.open(hub_file.host) != 0 || in.read_line(named) != 1 || named.empty()) {
		r.line(name + ": names no hub (empty, or it cannot be read); every node listing is "
		              "refused");
		return;
	}
	r.line(name + ": names the hub " + printable(named) +
	       "; node listings are taken from it alone");
}

} // namespace

int check_node(bool hub, std::ostream& out)
{
	report r{out, {}};
	r.line(std::string("Checking the node in the current directory, as ") +
	       (hub ? "the hub" : "an ordinary node") + "; nothing is changed");
	std::string net_dir = ".\\";
	std::string wall_dir = ".\\";
	bool bad = false;
	check_directory_file(r, net_directory_file, "network", net_dir, bad);
	check_directory_file(r, wall_directory_file, "wall", wall_dir, bad);
	if (!bad) {
		const node_files files = node_files_in(net_dir, wall_dir);
		check_incoming(r, files.incoming);
		check_store(r, files.store);
		check_list(r, files.node_list, "node list", true);
		check_list(r, files.bad_list, "bad list", false);
		check_hub_file(r, files.hub_file, hub);
		if (hub) {
			const std::string found = find_program("bullet.exe");
			r.line(found.empty() ? "bullet.exe: not found in the current directory or along "
			                       "PATH; a new node would not be sent the node listing"
			                     : "bullet.exe: found at " + printable(found));
		}
	}
	for (const std::string& p : r.problems)
		r.line("problem: " + p);
	if (r.problems.empty()) {
		r.line("A run could import.");
		return 0;
	}
	r.line("A run could not import: " + plural(static_cast<int>(r.problems.size()), "problem",
	                                           "problems") + ".");
	return 255;
}
