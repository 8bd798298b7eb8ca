#include "run/control_entries.h"

#include "platform/console.h"
#include "platform/disk.h"
#include "platform/program_start.h"
#include "platform/signals.h"
#include "run/run_state.h"
#include "walldata/node_list.h"

namespace {

// ADD: a node asks to join the wall. Kept when its name was not appended,
// or when the bad list cannot tell whether the node is refused.
control_result handle_add(run_state& run, std::string_view node, std::ostream& out)
{
	const file_path& list = run.settings.files.node_list;
	if (look_up(run, list, node, out) == list_answer::listed)
		return {entry_end::done, false};
	const list_answer bad = look_up(run, run.settings.files.bad_list, node, out);
	if (bad == list_answer::listed) {
		out << "Bad list " << printable(node) << " ignored adding\n";
		return {entry_end::done, false};
	}
	if (cannot_tell(bad))
		return {entry_end::kept, false};
	out << "Adding node " << printable(node) << "\n";
	// The append may wait for the node list's lock, and a hub starts
	// bullet.exe behind it: nobody waits for the store meanwhile.
	let_store_go(run, out);
	std::string cause;
	// A list this append makes needs its directory flushed too.
	const bool was_there = presence_of(list.host) == presence::present;
	const append_result appended =
	    append_node(run.lists.node_list, list, node, run.settings.lock_wait_ms, cause);
	switch (appended) {
	case append_result::appended:
		run.ledger.node_list_appended = true;
		run.ledger.node_list_created = run.ledger.node_list_created || !was_there;
		run.ledger.list_changed = true;
		break;
	case append_result::stopped:
		return {entry_end::stopped, false};
	case append_result::cannot_open:
		out << "Cannot open " << list.shown << "\n";
		run.causes.report(list.shown, cause);
		break;
	case append_result::cannot_write:
		out << "Cannot write " << list.shown << "\n";
		run.causes.report(list.shown, cause);
		break;
	}
	if (run.settings.hub_mode) {
		out << "Hub sending nodelist\n";
		// What the program prints must stand after our own lines.
		out.flush();
		if (run.settings.start_program("bullet.exe", node) < 0) {
			out << "Cannot start bullet.exe for " << printable(node) << "\n";
			run.causes.report("bullet.exe", find_program("bullet.exe").empty()
			                                    ? "not found in the current directory or along PATH"
			                                    : "it could not be started");
			run.ledger.program_failed = true;
		}
	}
	return {appended == append_result::appended ? entry_end::done : entry_end::kept, false};
}

// LIST SITES, in a run that is not the hub: the listing up to the end mark
// replaces the node list.
control_result take_listing(run_state& run, std::string_view node, entry_reader& entries,
                            std::ostream& out)
{
	// The bad list names the nodes whose requests are refused; a listing is
	// one, and it would replace the whole node list.
	const list_answer bad = look_up(run, run.settings.files.bad_list, node, out);
	if (bad == list_answer::listed) {
		out << "Bad list " << printable(node) << " ignored node listing\n";
		return {entry_end::done, false};
	}
	if (cannot_tell(bad))
		return {entry_end::kept, false};
	std::string cause;
	switch (listing_sender_of(run.settings.files.hub_file, node, cause)) {
	case listing_sender::any:
	case listing_sender::the_hub:
		break;
	case listing_sender::not_hub:
		out << "Non-hub " << printable(node) << " ignored node listing\n";
		return {entry_end::done, false};
	case listing_sender::unreadable:
		// Which node is the hub cannot be told: the listing waits.
		out << "Cannot read " << run.settings.files.hub_file.shown << "\n";
		run.causes.report(run.settings.files.hub_file.shown, cause);
		return {entry_end::kept, false};
	}
	out << "Getting Inter-WALL node listing from HUB " << printable(node) << "\n";
	const file_path& list = run.settings.files.node_list;
	// The replacement waits for the node list's lock.
	let_store_go(run, out);
	node_list_rewrite rewrite;
	switch (rewrite.begin(list, run.settings.lock_wait_ms)) {
	case node_list_rewrite::begin_result::begun:
		break;
	case node_list_rewrite::begin_result::stopped:
		return {entry_end::stopped, false};
	case node_list_rewrite::begin_result::old_unusable:
	case node_list_rewrite::begin_result::cannot_create:
		out << "Cannot open " << list.shown << "\n";
		run.causes.report(list.shown, rewrite.cause());
		return {entry_end::kept, false};
	}
	for (;;) {
		// A stop abandons the listing: the old list stays, the entry waits.
		if (stop_signal() != 0 && !entries.at_end())
			return {entry_end::stopped, true};
		switch (entries.next()) {
		case entry_step::text_line:
			rewrite.write_line(entries.parts().last_text);
			continue;
		case entry_step::complete:
			break;
		case entry_step::read_failed:
			return {entry_end::read_failed, true};
		case entry_step::cut_off:
		case entry_step::header:
		case entry_step::second_line:
		case entry_step::passed_over:
			// Cut off before its end mark: the old list stays. (Past the
			// second line, no other step can come.)
			return {entry_end::cut_off, true};
		}
		switch (rewrite.commit()) {
		case node_list_rewrite::commit_result::replaced:
			run.ledger.list_changed = true;
			if (!rewrite.unflushed().empty())
				note_unflushed(run, list.shown, rewrite.unflushed());
			return {entry_end::done, true};
		case node_list_rewrite::commit_result::cannot_rename:
			out << "Cannot open " << list.shown << "\n";
			break;
		case node_list_rewrite::commit_result::cannot_write:
			out << "Cannot write " << list.shown << "\n";
			break;
		}
		run.causes.report(list.shown, rewrite.cause());
		return {entry_end::kept, true};
	}
}

// DELETE: only reported, for a node of the node list.
control_result handle_delete(run_state& run, std::string_view node, std::ostream& out)
{
	if (look_up(run, run.settings.files.node_list, node, out) == list_answer::listed)
		out << "Deleting node " << printable(node) << " - not implemeted yet\n";
	return {entry_end::done, false};
}

} // namespace

control_result handle_control_entry(run_state& run, control_word word, std::string_view node,
                                    entry_reader& entries, std::ostream& out)
{
	switch (word) {
	case control_word::add:
		return handle_add(run, node, out);
	case control_word::list_sites:
		if (run.settings.hub_mode) {
			out << "HUB ignoring full node listing\n";
			return {entry_end::done, false};
		}
		return take_listing(run, node, entries, out);
	case control_word::remove:
		return handle_delete(run, node, out);
	case control_word::none:
		break;
	}
	return {entry_end::done, false};
}
