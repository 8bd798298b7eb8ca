#include "run/wall_importer.h"

#include "platform/dos_path.h"
#include "run/control_entries.h"
#include "walldata/node_list.h"

#include <cctype>
#include <unistd.h>

namespace {

const char importer_usage[] =
    "usage: wall_importer [hub]\n"
    "Imports the incoming wall file <net>extern\\wall.dat into the wall store\n"
    "<wall>int-wall.dat, then removes it. <net> and <wall> are the first lines of\n"
    "torvnet.pth and int-wall.pth in the current directory (default: here).\n"
    "Reads the node list <wall>wall.lst and the bad list <wall>wall.bad; ADD and\n"
    "LIST SITES entries change the node list. With the one word \"hub\" (any\n"
    "letter case) the run is the network's hub: it runs bullet.exe for each new\n"
    "node and ignores node listings.\n"
    "Exit status: 0 when the incoming file was imported and removed, or there\n"
    "was none; 255 when it could not be read through, stored safely or removed.\n";

enum class entry_end { done, read_failed };

// Reads one entry: header, second line, then lines up to the end mark.
entry_end import_entry(run_state& run, text_reader& incoming, std::ostream& out)
{
	wall_record& rec = run.record;
	rec = wall_record{};
	std::string line;

	int r = incoming.read_line(line);
	if (r < 0)
		return entry_end::read_failed;
	if (r == 1) {
		// A stray end mark where a header belongs is passed over, so that a
		// damaged entry never takes the next one with it.
		if (is_end_mark(line))
			return entry_end::done;
		if (line.size() > 6)
			copy_field(rec.node, sizeof rec.node, std::string_view(line).substr(6, 9));
		if (node_in_list(node_list_path(run.wall_dir), rec.node, out) == 1)
			out << "Non-added node " << rec.node << "\n";
	}

	bool done = false;
	r = incoming.read_line(line);
	if (r < 0)
		return entry_end::read_failed;
	if (r == 1) {
		if (is_end_mark(line))
			return entry_end::done;
		control_word word = control_word_of(line);
		if (word != control_word::none) {
			done = true;
			int handled = handle_control_entry(run, word, rec.node, incoming, out);
			if (handled < 0)
				return entry_end::read_failed;
			if (handled == 1)
				return entry_end::done;
		} else {
			copy_field(rec.second_line, sizeof rec.second_line, line);
		}
	}

	while (!incoming.at_end()) {
		r = incoming.read_line(line);
		if (r < 0)
			return entry_end::read_failed;
		if (r == 0)
			break;
		if (is_end_mark(line)) {
			if (!done && node_in_list(bad_list_path(run.wall_dir), rec.node, out) == 1)
				store_wall_record(wall_store_path(run.wall_dir), rec, run.rng, out,
				                  run.flush_progress);
			return entry_end::done;
		}
		copy_field(rec.text, sizeof rec.text, line);
	}
	// Cut off by the end of the file before its end mark: not stored.
	return entry_end::done;
}

} // namespace

bool is_hub_mode(std::span<const std::string_view> args)
{
	if (args.size() != 1 || args[0].size() != 3)
		return false;
	std::string_view word = args[0];
	for (std::size_t i = 0; i < 3; i++)
		if (std::tolower(static_cast<unsigned char>(word[i])) != "hub"[i])
			return false;
	return true;
}

void read_directory_file(const std::string& dos_path, std::string& prefix)
{
	text_reader file;
	if (file.open(host_path(dos_path)) != 0)
		return;
	std::string line;
	if (file.read_line(line) != 1)
		return;
	prefix = line;
	if (!prefix.empty() && !ends_in_separator(prefix))
		prefix += '\\';
}

std::string incoming_wall_path(std::string_view net_dir)
{
	return std::string(net_dir) + "extern\\wall.dat";
}

bool is_end_mark(std::string_view line)
{
	return line.size() >= 3 && line[0] == '\x01' && line[1] == '\x01' && line[2] == '\x01';
}

int import_entries(run_state& run, text_reader& incoming, std::ostream& out)
{
	while (!incoming.at_end())
		if (import_entry(run, incoming, out) == entry_end::read_failed)
			return -1;
	return 0;
}

int import_wall_file(run_state& run, std::ostream& out)
{
	const std::string path = incoming_wall_path(run.net_dir);
	text_reader incoming;
	if (incoming.open(host_path(path)) != 0) {
		out << "Could not find " << path << "\n";
		return 0;
	}
	int read = import_entries(run, incoming, out);
	incoming.close();
	out << "\n";
	if (read != 0) {
		// What was not read must not be thrown away.
		out << "Cannot read " << path << "\n";
		return 255;
	}
	// A message leaves the incoming file only once it is safely stored.
	const std::string store = wall_store_path(run.wall_dir);
	if (sync_file(host_path(store)) != 0) {
		out << "\x1b[1;31mCannot write " << store << " file\x1b[0m\n";
		return 255;
	}
	const std::string list = node_list_path(run.wall_dir);
	if (run.node_list_written && sync_file(host_path(list)) != 0) {
		out << "Cannot write " << list << "\n";
		return 255;
	}
	out << "Removing old " << path << "\n";
	return ::unlink(host_path(path).c_str()) == 0 ? 0 : 255;
}

int run_wall_importer(std::span<const std::string_view> args, std::ostream& out,
                      bool out_is_terminal)
{
	// Asking for help must never import, and so remove, the incoming file.
	if (args.size() == 1 && args[0] == "--help") {
		out << importer_usage;
		return 0;
	}
	if (args.size() == 1 && args[0] == "--version") {
		out << "wall_importer " << WALL_VERSION << "\n";
		return 0;
	}
	run_state run;
	run.rng = wall_rng(clock_seed());
	run.hub_mode = is_hub_mode(args);
	run.flush_progress = out_is_terminal;
	read_directory_file("torvnet.pth", run.net_dir);
	read_directory_file("int-wall.pth", run.wall_dir);
	out << "Process International TORVAXwall info V1.1\n\n";
	return import_wall_file(run, out);
}
