#include "run/control_entries.h"

#include "platform/console.h"
#include "platform/disk.h"
#include "platform/signals.h"
#include "run/wall_importer.h"
#include "walldata/node_list.h"

namespace {

// ADD: a node asks to join the wall. Kept when its name was not appended.
control_result handle_add(run_state& run, std::string_view node, std::ostream& out)
{
	const file_path& list = run.files.node_list;
	if (node_in_list(list, node, out) == 0)
		return {entry_end::done, false};
	if (node_in_list(run.files.bad_list, node, out) == 0) {
		out << "Bad list " << printable(node) << " ignored adding\n";
		return {entry_end::done, false};
	}
	out << "Adding node " << printable(node) << "\n";
	const int appended = append_node(list, node, out);
	if (appended == -3)
		return {entry_end::stopped, false};
	if (appended == 0)
		run.node_list_appended = true;
	if (run.hub_mode) {
		out << "Hub sending nodelist\n";
		// What the program prints must stand after our own lines.
		out.flush();
		if (run.start_program("bullet.exe", node) < 0) {
			out << "Cannot start bullet.exe for " << printable(node) << "\n";
			run.program_failed = true;
		}
	}
	return {appended == 0 ? entry_end::done : entry_end::kept, false};
}

// Gives true when `node` may send the node list: when there is no hub file,
// any node may; when there is one, only the node that its first line names
// (compared whole, as a list line is). A hub file that is empty or cannot be
// read names no hub.
bool is_the_hub(const file_path& hub_file, std::string_view node)
{
	if (kind_of(hub_file.host) == file_kind::none)
		return true;
	text_reader file;
	std::string hub;
	return file.open(hub_file.host) == 0 && file.read_line(hub) == 1 && !hub.empty() &&
	       hub == node;
}

// LIST SITES, in a run that is not the hub: the listing up to the end mark
// replaces the node list.
control_result take_listing(run_state& run, std::string_view node, text_reader& incoming,
                            std::ostream& out)
{
	// The bad list names the nodes whose requests are refused; a listing is
	// one, and it would replace the whole node list.
	if (node_in_list(run.files.bad_list, node, out) == 0) {
		out << "Bad list " << printable(node) << " ignored node listing\n";
		return {entry_end::done, false};
	}
	if (!is_the_hub(run.files.hub_file, node)) {
		out << "Non-hub " << printable(node) << " ignored node listing\n";
		return {entry_end::done, false};
	}
	out << "Getting Inter-WALL node listing from HUB " << printable(node) << "\n";
	const file_path& list = run.files.node_list;
	node_list_rewrite rewrite;
	const int begun = rewrite.begin(list);
	if (begun == -3)
		return {entry_end::stopped, false};
	if (begun != 0) {
		out << "Cannot open " << list.shown << "\n";
		return {entry_end::kept, false};
	}
	std::string line;
	while (!incoming.at_end()) {
		// A stop abandons the listing: the old list stays, the entry waits.
		if (stop_signal() != 0)
			return {entry_end::stopped, true};
		const int r = incoming.read_line(line);
		if (r < 0)
			return {entry_end::read_failed, true};
		if (r == 0)
			break;
		if (is_end_mark(line)) {
			const int committed = rewrite.commit();
			if (committed == 0)
				return {entry_end::done, true};
			out << (committed == -1 ? "Cannot open " : "Cannot write ") << list.shown << "\n";
			return {entry_end::kept, true};
		}
		rewrite.write_line(line);
	}
	// Cut off before its end mark: the old list stays.
	return {entry_end::cut_off, true};
}

// DELETE: only reported, for a node of the node list.
control_result handle_delete(run_state& run, std::string_view node, std::ostream& out)
{
	if (node_in_list(run.files.node_list, node, out) == 0)
		out << "Deleting node " << printable(node) << " - not implemeted yet\n";
	return {entry_end::done, false};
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

control_result handle_control_entry(run_state& run, control_word word, std::string_view node,
                                    text_reader& incoming, std::ostream& out)
{
	switch (word) {
	case control_word::add:
		return handle_add(run, node, out);
	case control_word::list_sites:
		if (run.hub_mode) {
			out << "HUB ignoring full node listing\n";
			return {entry_end::done, false};
		}
		return take_listing(run, node, incoming, out);
	case control_word::remove:
		return handle_delete(run, node, out);
	case control_word::none:
		break;
	}
	return {entry_end::done, false};
}
