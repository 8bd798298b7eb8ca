#include "run/control_entries.h"

#include "run/wall_importer.h"
#include "walldata/node_list.h"

namespace {

// ADD: a node asks to join the wall.
void handle_add(run_state& run, std::string_view node, std::ostream& out)
{
	const std::string list = node_list_path(run.wall_dir);
	if (node_in_list(list, node, out) == 0)
		return;
	if (node_in_list(bad_list_path(run.wall_dir), node, out) == 0) {
		out << "Bad list " << node << " ignored adding\n";
		return;
	}
	out << "Adding node " << node << "\n";
	append_node(list, node, out);
	run.node_list_written = true;
	if (run.hub_mode) {
		out << "Hub sending nodelist\n";
		// What the program prints must stand after our own lines.
		out.flush();
		(void)run.start_program("bullet.exe", node);
	}
}

// LIST SITES, in a run that is not the hub: the listing up to the end mark
// replaces the node list. Gives 1 when the entry was read through its end
// mark (or the file ended), 0 when the caller must skip to it, -1 when
// reading failed.
int take_listing(run_state& run, std::string_view node, text_reader& incoming,
                 std::ostream& out)
{
	// The bad list names the nodes whose requests are refused; a listing is
	// one, and it would replace the whole node list.
	if (node_in_list(bad_list_path(run.wall_dir), node, out) == 0) {
		out << "Bad list " << node << " ignored node listing\n";
		return 0;
	}
	out << "Getting Inter-WALL node listing from HUB " << node << "\n";
	const std::string list = node_list_path(run.wall_dir);
	node_list_rewrite rewrite;
	if (rewrite.begin(list) != 0) {
		out << "Cannot open " << list << "\n";
		return 0;
	}
	std::string line;
	while (!incoming.at_end()) {
		int r = incoming.read_line(line);
		if (r < 0)
			return -1;
		if (r == 0)
			break;
		if (is_end_mark(line)) {
			int committed = rewrite.commit();
			if (committed == 0)
				run.node_list_written = true;
			else if (committed == -1)
				out << "Cannot open " << list << "\n";
			else
				out << "Cannot write " << list << "\n";
			return 1;
		}
		rewrite.write_line(line);
	}
	// Cut off before its end mark: the old list stays.
	return 1;
}

// DELETE: only reported, for a node of the node list.
void handle_delete(run_state& run, std::string_view node, std::ostream& out)
{
	if (node_in_list(node_list_path(run.wall_dir), node, out) == 0)
		out << "Deleting node " << node << " - not implemeted yet\n";
}

} // namespace

control_word control_word_of(std::string_view second_line)
{
	if (second_line == "ADD")
		return control_word::add;
	if (second_line == "LIST SITES")
		return control_word::list_sites;
	if (second_line == "DELETE")
		return control_word::remove;
	return control_word::none;
}

int handle_control_entry(run_state& run, control_word word, std::string_view node,
                         text_reader& incoming, std::ostream& out)
{
	switch (word) {
	case control_word::add:
		handle_add(run, node, out);
		return 0;
	case control_word::list_sites:
		if (run.hub_mode) {
			out << "HUB ignoring full node listing\n";
			return 0;
		}
		return take_listing(run, node, incoming, out);
	case control_word::remove:
		handle_delete(run, node, out);
		return 0;
	case control_word::none:
		break;
	}
	return 0;
}
