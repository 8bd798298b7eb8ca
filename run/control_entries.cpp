#include "run/control_entries.h"

#include "platform/console.h"
#include "platform/disk.h"
#include "platform/program_start.h"
#include "platform/signals.h"
#include "run/file_import.h"
#include "walldata/node_list.h"

namespace {

// Reads the control entry whose action is over through its end mark: it
// ends as `outcome`, or cut off, or as a read that failed.
entry_end read_through(entry_reader& entries, entry_end outcome)
{
	return entry_end_of(entries.finish(), outcome);
}

// ADD: a node asks to join the wall. Kept when its name was not appended,
// or when the bad list cannot tell whether the node is refused. It acts at
// its second line, before the rest of the entry is read.
entry_end add_node(file_import& f, std::string_view node, std::ostream& out)
{
	run_state& run = f.run();
	const file_path& list = run.settings.files.node_list;
	if (look_up(run, list, node, out) == list_answer::listed)
		return entry_end::done;
	const list_answer bad = look_up(run, run.settings.files.bad_list, node, out);
	if (bad == list_answer::listed) {
		f.note_refused(node);
		out << "Bad list " << printable(node) << " ignored adding\n";
		return entry_end::done;
	}
	if (cannot_tell(bad))
		return entry_end::kept;
	out << "Adding node " << printable(node) << "\n";
	// The append may wait for the node list's lock, and a hub starts
	// bullet.exe behind it: nobody waits for the store meanwhile.
	f.let_store_go(out);
	std::string cause;
	const append_result appended =
	    append_node(run.lists.node_list, list, node, run.settings.lock_wait_ms, cause);
	switch (appended) {
	case append_result::appended:
	case append_result::created:
		// A list this append made needs its directory flushed too.
		f.note_list_appended(appended == append_result::created);
		break;
	case append_result::stopped:
		return entry_end::stopped;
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
	const bool done = appended == append_result::appended || appended == append_result::created;
	return done ? entry_end::done : entry_end::kept;
}

// LIST SITES, in a run that is not the hub: the listing up to the end mark
// replaces the node list.
entry_end take_listing(file_import& f, std::string_view node, entry_reader& entries,
                       std::ostream& out)
{
	run_state& run = f.run();
	// The bad list names the nodes whose requests are refused; a listing is
	// one, and it would replace the whole node list.
	const list_answer bad = look_up(run, run.settings.files.bad_list, node, out);
	if (bad == list_answer::listed) {
		f.note_refused(node);
		out << "Bad list " << printable(node) << " ignored node listing\n";
		return read_through(entries, entry_end::done);
	}
	if (cannot_tell(bad))
		return read_through(entries, entry_end::kept);
	std::string cause;
	switch (listing_sender_of(run.settings.files.hub_file, node, cause)) {
	case listing_sender::any:
	case listing_sender::the_hub:
		break;
	case listing_sender::not_hub:
		out << "Non-hub " << printable(node) << " ignored node listing\n";
		return read_through(entries, entry_end::done);
	case listing_sender::unreadable:
		// Which node is the hub cannot be told: the listing waits.
		out << "Cannot read " << run.settings.files.hub_file.shown << "\n";
		run.causes.report(run.settings.files.hub_file.shown, cause);
		return read_through(entries, entry_end::kept);
	}
	if (!run.settings.not_hub_words.empty()) {
		run.causes.report(f.path().shown, "a listing is not taken by a run started with '" +
		                                      run.settings.not_hub_words + "'");
		return read_through(entries, entry_end::kept);
	}
	out << "Getting Inter-WALL node listing from HUB " << printable(node) << "\n";
	const file_path& list = run.settings.files.node_list;
	// The replacement waits for the node list's lock.
	f.let_store_go(out);
	node_list_rewrite rewrite;
	switch (rewrite.begin(list, run.settings.lock_wait_ms)) {
	case node_list_rewrite::begin_result::begun:
		break;
	case node_list_rewrite::begin_result::stopped:
		return entry_end::stopped;
	case node_list_rewrite::begin_result::old_unusable:
	case node_list_rewrite::begin_result::cannot_create:
		out << "Cannot open " << list.shown << "\n";
		run.causes.report(list.shown, rewrite.cause());
		return read_through(entries, entry_end::kept);
	}
	entry_step step = entry_step::text_line;
	for (;;) {
		// A stop abandons the listing: the old list stays, the entry waits.
		if (stop_signal() != 0 && !entries.at_end())
			return entry_end::stopped;
		step = entries.next();
		if (step != entry_step::text_line)
			break;
		rewrite.write_line(entries.parts().last_text);
	}
	// Cut off before its end mark, or not read through: the old list
	// stays.
	if (step != entry_step::complete)
		return entry_end_of(step, entry_end::done);
	switch (rewrite.commit()) {
	case node_list_rewrite::commit_result::replaced:
		f.note_list_replaced();
		if (!rewrite.unflushed().empty())
			note_unflushed(run, list.shown, rewrite.unflushed());
		return entry_end::done;
	case node_list_rewrite::commit_result::cannot_rename:
		out << "Cannot open " << list.shown << "\n";
		break;
	case node_list_rewrite::commit_result::cannot_write:
		out << "Cannot write " << list.shown << "\n";
		break;
	}
	run.causes.report(list.shown, rewrite.cause());
	return entry_end::kept;
}

// DELETE: only reported, for a node of the node list.
entry_end report_delete(run_state& run, std::string_view node, std::ostream& out)
{
	if (look_up(run, run.settings.files.node_list, node, out) == list_answer::listed)
		out << "Deleting node " << printable(node) << " - not implemeted yet\n";
	return entry_end::done;
}

// Counts for the summary a control entry whose action ended as `outcome`,
// done or ignored on purpose, unless the bad list refused it (`refused`:
// the file's refusals before it).
void count_control_entry(file_import& f, entry_end outcome, long long refused)
{
	if (outcome == entry_end::done && f.refused_count() == refused)
		f.note_control_entry();
}

} // namespace

entry_end handle_control_entry(file_import& f, control_word word, std::string_view node,
                               entry_reader& entries, std::ostream& out)
{
	const long long refused = f.refused_count();
	entry_end outcome = entry_end::done;
	switch (word) {
	case control_word::add:
		outcome = add_node(f, node, out);
		if (outcome == entry_end::stopped)
			return outcome;
		break;
	case control_word::list_sites:
		if (!f.run().settings.hub_mode) {
			const entry_end taken = take_listing(f, node, entries, out);
			count_control_entry(f, taken, refused);
			return taken;
		}
		out << "HUB ignoring full node listing\n";
		break;
	case control_word::remove:
		outcome = report_delete(f.run(), node, out);
		break;
	case control_word::none:
		break;
	}
	// Its action is over: what the rest of the entry holds does not undo it.
	count_control_entry(f, outcome, refused);
	return read_through(entries, outcome);
}
