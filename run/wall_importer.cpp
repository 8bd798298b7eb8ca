#include "run/wall_importer.h"

#include "platform/disk.h"
#include "platform/signals.h"
#include "run/control_entries.h"
#include "run/run_progress.h"
#include "walldata/incoming_file.h"
#include "walldata/node_list.h"

#include <algorithm>


namespace {

// Lets the store go once the run has held it for its time.
void let_store_go_when_due(run_state& run, std::ostream& out)
{
	if (store_hold_is_due(run.store))
		let_store_go(run, out);
}

// Going on where a stopped run was: gives true when the next of the records
// it stored without noting them holds this message, which is then done.
// The first that does not ends the look.
bool stored_by_stopped_run(run_state& run, const entry_parts& parts)
{
	run_ledger& l = run.ledger;
	if (l.match_at + record_size > l.match_end)
		return false;
	if (!holds_message_at(run.settings.files.store, l.match_at, parts)) {
		l.match_end = l.match_at;
		return false;
	}
	l.match_at += record_size;
	l.progress.store.length = l.match_at;
	return true;
}

// A wall message at its end mark: refused for a bad-list node, else stored,
// or kept when the store fails (or failed earlier in the run), or when the
// bad list cannot tell whether the node is refused.
entry_end store_message(run_state& run, const entry_parts& parts, std::ostream& out)
{
	const node_files& files = run.settings.files;
	const list_answer bad = look_up(run, files.bad_list, parts.node, out);
	if (bad == list_answer::listed)
		return entry_end::done;
	if (cannot_tell(bad))
		run.ledger.store_failed = true;
	if (run.ledger.store_failed)
		return entry_end::kept;
	if (stored_by_stopped_run(run, parts))
		return entry_end::done;
	out << '.';
	if (run.settings.style.flush_progress)
		out.flush();
	wall_record record = message_record(parts);
	const store_outcome stored = store_wall_record(files.store, record, run.rng, run.ledger.stored, run.store);
	if (stored.cut_bytes > 0)
		print_red_line(out, run.settings.style,
		               "Cut " + std::to_string(stored.cut_bytes) + " bytes of a partial record off " +
		                   run.settings.files.store.shown + " file");
	switch (stored.result) {
	case store_result::stored:
		return entry_end::done;
	case store_result::stopped:
		return entry_end::stopped;
	case store_result::cannot_open:
		report_store_failure(run, "Cannot open ", stored.cause, out);
		break;
	case store_result::cannot_write:
		report_store_failure(run, "Cannot write ", stored.cause, out);
		break;
	}
	run.ledger.store_failed = true;
	return entry_end::kept;
}

// Reads one entry: header, second line, then lines up to the end mark.
entry_end import_entry(run_state& run, entry_reader& entries, std::ostream& out)
{
	const entry_parts& parts = entries.parts();
	entry_step step = entries.next();
	if (step == entry_step::header) {
		if (look_up(run, run.settings.files.node_list, parts.node, out) != list_answer::listed)
			out << "Non-added node " << printable(parts.node) << "\n";
		step = entries.next();
	}
	const control_word word = step == entry_step::second_line ? parts.word : control_word::none;
	entry_end outcome = entry_end::done;
	if (word != control_word::none) {
		const control_result handled = handle_control_entry(run, word, parts.node, entries, out);
		if (handled.read_through || handled.end == entry_end::read_failed ||
		    handled.end == entry_end::stopped)
			return handled.end;
		outcome = handled.end;
	}
	if (step == entry_step::header || step == entry_step::second_line)
		step = entries.finish();
	switch (step) {
	case entry_step::complete:
		return word != control_word::none ? outcome : store_message(run, parts, out);
	case entry_step::passed_over:
		// A stray end mark where a header or a second line belongs ends the
		// entry, so that a damaged entry never takes the next one with it.
		return entry_end::done;
	case entry_step::read_failed:
		return entry_end::read_failed;
	case entry_step::cut_off:
	case entry_step::header:
	case entry_step::second_line:
	case entry_step::text_line:
		break;
	}
	return entry_end::cut_off;
}

// The incoming file stays as it was read: the kept file goes, and the records
// that this run stored from the incoming file are taken back, so that the
// next run stores them once, not twice. Records of a file that is no longer
// there stay.
void take_back_if_still_there(run_state& run, const incoming_file& incoming, std::ostream& out)
{
	// The progress file tells the next run where to go on: the records stay.
	if (run.progress.active() || !incoming.still_there_as_read())
		return;
	const file_path& store = run.settings.files.store;
	const int taken = take_back_records(store, run.ledger.stored);
	if (taken > 0)
		print_red_line(out, run.settings.style,
		               "Took back " + std::to_string(taken) + " records of this run off " +
		                   store.shown + " file");
}

// The incoming file stays, after what the run wrote was flushed: its
// progress file, flushed too, tells the next run where to go on; without
// one, the records are taken back.
void keep_for_next_run(run_state& run, const incoming_file& incoming, std::ostream& out)
{
	if (run.progress.active())
		(void)flush_progress(run, out);
	take_back_if_still_there(run, incoming, out);
}

void leave_as_read(run_state& run, incoming_file& incoming, std::ostream& out)
{
	incoming.leave_as_read();
	take_back_if_still_there(run, incoming, out);
}

// Gives the file `host` beside the incoming file `path` as messages show it.
std::string shown_beside(const file_path& path, const std::string& host)
{
	const std::size_t sep = path.shown.find_last_of("\\/");
	const std::size_t slash = host.rfind('/');
	return path.shown.substr(0, sep == std::string::npos ? 0 : sep + 1) +
	       printable(slash == std::string::npos ? host : host.substr(slash + 1));
}

// Gives the host path of the left-over kept files of the incoming file named
// for `named_for` that stand in the wall directory: "wall.dat.<hash>", beside
// which they are kept.
std::string wall_kept_target(const run_state& run, const std::string& named_for)
{
	return directory_of(run.settings.files.store.host) + "/wall.dat." +
	       incoming_path_hash(absolute_path_of(named_for));
}

// Which entries place_entries puts in place.
enum class which_entries {
	kept,       // the entries the run kept
	late_bytes, // the bytes that arrived after the file was removed or replaced
};

// Puts `count` entries, the ones `which` names, at the incoming file's path
// `path`, and says where they stand: "Keeping <count> entries in <file>".
// When they cannot be put there: "Cannot write <path>", and they stand
// beside it or in the wall directory, or in the file that was read; when
// they stand in no file, no "Keeping" line, and a cause line says so. Gives
// true when they are in place.
bool place_entries(run_state& run, const file_path& path, incoming_file& incoming, int count,
                   which_entries which, std::ostream& out)
{
	const kept_placed placed =
	    which == which_entries::late_bytes ? incoming.place_late() : incoming.place_kept();
	// Until the new name is on disk, a power cut can bring the file that
	// was read back: its progress file stays for it, and goes with the
	// clean-up once that file is gone for good.
	if ((placed == kept_placed::in_place || placed == kept_placed::left_beside) &&
	    incoming.unflushed().empty())
		end_progress(run);
	const std::string keeping = "Keeping " + std::to_string(count) + " entries in ";
	switch (placed) {
	case kept_placed::in_place:
		out << keeping << path.shown << "\n";
		if (!incoming.unflushed().empty())
			note_unflushed(run, path.shown, incoming.unflushed());
		return true;
	case kept_placed::incoming_stays:
		out << keeping << path.shown << "\n";
		out << "Cannot write " << path.shown << "\n";
		run.causes.report(path.shown, incoming.cause());
		keep_for_next_run(run, incoming, out);
		break;
	case kept_placed::left_beside: {
		const std::string& left = incoming.left_path();
		const std::string shown =
		    incoming.left_in_wall_directory()
		        ? file_path_of(run.settings.files.wall_dir + left.substr(left.rfind('/') + 1)).shown
		        : shown_beside(path, left);
		out << keeping << shown << "\n";
		out << "Cannot write " << path.shown << "\n";
		// The next run imports it first.
		run.causes.report(shown, incoming.cause());
		break;
	}
	case kept_placed::not_left:
		out << "Cannot write " << path.shown << "\n";
		run.causes.report(path.shown, incoming.cause());
		run.causes.report(path.shown,
		                  std::to_string(count) + " entries could not be kept anywhere");
		break;
	}
	return false;
}

// Places what a program appended without the file's lock after the file was
// removed or replaced. Gives true when there was any.
bool place_late_bytes(run_state& run, const file_path& path, incoming_file& incoming,
                      std::ostream& out)
{
	const int late = incoming.keep_late_bytes();
	if (late == 0)
		return false;
	(void)place_entries(run, path, incoming, late, which_entries::late_bytes, out);
	return true;
}

// The end of a run that kept no entry: the incoming file goes, in an order
// that a cut at any moment cannot confuse. It is taken out of its path to
// the run's own name, so that a delivery in its place is never removed;
// its progress file says that the whole file is done; the file goes; and
// only then the progress file. Gives the exit status; `clean` tells
// whether the pass read every entry unstopped.
int end_by_removal(run_state& run, const file_path& path, incoming_file& incoming, bool clean,
                   std::ostream& out)
{
	out << "Removing old " << path.shown << "\n";
	switch (incoming.take_out()) {
	case incoming_removal::removed:
		break;
	case incoming_removal::another_file:
		// The file that was read is no longer at the path: its life ended.
		end_progress(run);
		return 255;
	case incoming_removal::failed:
		out << "Cannot remove " << path.shown << "\n";
		run.causes.report(path.shown, incoming.cause());
		incoming.leave_as_read();
		keep_for_next_run(run, incoming, out);
		return 255;
	}
	// Marked done only once the move is on disk: a power cut that undid
	// it would leave the file at its path with a progress file that calls
	// it done, and the next run would take it for a new one.
	bool durable = incoming.unflushed().empty();
	if (!durable)
		note_unflushed(run, path.shown, incoming.unflushed());
	if (durable && !mark_whole_done(run, out))
		return 255;
	switch (incoming.remove()) {
	case incoming_removal::removed:
	case incoming_removal::another_file:
		break;
	case incoming_removal::failed:
		out << "Cannot remove " << path.shown << "\n";
		run.causes.report(path.shown, incoming.cause());
		return 255;
	}
	if (!incoming.unflushed().empty()) {
		note_unflushed(run, path.shown, incoming.unflushed());
		durable = false;
	}
	if (durable)
		end_progress(run);
	const bool late = place_late_bytes(run, path, incoming, out);
	return !clean || run.ledger.program_failed || run.ledger.directory_unflushed || late ? 255 : 0;
}

// The end of the run, after the pass over the entries ended as `pass`.
// Gives the exit status.
int end_run(run_state& run, const file_path& path, incoming_file& incoming, pass_end pass,
            std::ostream& out)
{
	let_store_go(run, out);
	out << "\n";
	if (pass == pass_end::read_failed) {
		out << "Cannot read " << path.shown << "\n";
		run.causes.report(path.shown, incoming.entries().cause());
	}
	// A stop that comes from here on changes nothing.
	const int signal = stop_signal();
	if (signal != 0)
		out << "Stopped by signal " << signal << "\n";

	incoming.look_for_more();
	// Nothing leaves the incoming file before what the run wrote is safe,
	// and the progress file counts nothing that is not.
	if (pass == pass_end::progress_failed) {
		// Nothing is taken back: the progress file, as far as it was
		// written, and the store tell the next run what this one did.
		(void)flush_written(run, out);
		incoming.leave_as_read();
		return 255;
	}
	if (!flush_written(run, out)) {
		leave_as_read(run, incoming, out);
		return 255;
	}
	if (!flush_progress_file(run, out)) {
		incoming.leave_as_read();
		return 255;
	}
	if (run.settings.before_last_look)
		run.settings.before_last_look();
	// The last look at the incoming file comes after every flush, right
	// before it is replaced or removed.
	incoming.look_for_more();
	if (incoming.kept_count() == 0)
		return end_by_removal(run, path, incoming, signal == 0 && pass == pass_end::read_to_end,
		                      out);
	if (place_entries(run, path, incoming, incoming.kept_count(), which_entries::kept, out))
		(void)place_late_bytes(run, path, incoming, out);
	return 255;
}

// Tells why the incoming file cannot be read, after "\nCannot read <path>".
int cannot_read_incoming(run_state& run, const file_path& path, const std::string& cause,
                         std::ostream& out)
{
	out << "\nCannot read " << path.shown << "\n";
	run.causes.report(path.shown, cause);
	return 255;
}

// There is no incoming file to import. Gives 0 when its network directory
// is there (an empty mailbox), 255 when it is not: a wrong path in the
// directory file would otherwise look like an empty mailbox for ever.
int no_incoming_file(run_state& run, const file_path& path, std::ostream& out)
{
	out << "Could not find " << path.shown << "\n";
	const file_path net = network_directory_of(run.settings.files);
	std::string cause;
	if (is_directory(net.host, cause))
		return 0;
	run.causes.report(net.shown, cause);
	return 255;
}

} // namespace

namespace {

// Going on where an earlier run stopped: the entries it kept are tried again
// first, in their order; then the reader goes on behind the last entry it
// finished. Gives read_to_end when the pass goes on.
pass_end retry_kept_entries(run_state& run, incoming_file& incoming, std::ostream& out)
{
	run_ledger& l = run.ledger;
	const off_t done = l.progress.done;
	const std::uint64_t checksum = l.progress.checksum;
	entry_reader& entries = incoming.entries();
	pass_end end = pass_end::read_to_end;
	const int count = l.retry_count;
	l.retry_count = 0;
	int i = 0;
	for (; i < count; i++) {
		const kept_span span = l.retry[i];
		if (stop_signal() != 0) {
			end = pass_end::stopped;
			break;
		}
		if (!incoming.read_from(span.from, checksum_start)) {
			end = pass_end::read_failed;
			break;
		}
		switch (import_entry(run, entries, out)) {
		case entry_end::done:
			note_retried(run, span, false);
			continue;
		case entry_end::kept:
		case entry_end::cut_off:
			if (!incoming.keep(span.from, span.to))
				return pass_end::kept_file_failed;
			note_retried(run, span, true);
			continue;
		case entry_end::read_failed:
			end = pass_end::read_failed;
			break;
		case entry_end::stopped:
			end = pass_end::stopped;
			break;
		}
		break;
	}
	if (end == pass_end::read_to_end && incoming.read_from(done, checksum))
		return end;
	// What was not tried waits, with all behind `done`.
	for (; i < count; i++)
		(void)incoming.keep(l.retry[i].from, l.retry[i].to);
	incoming.leave_unread_from(done);
	return end == pass_end::read_to_end ? pass_end::read_failed : end;
}

} // namespace

pass_end import_entries(run_state& run, incoming_file& incoming, std::ostream& out)
{
	entry_reader& entries = incoming.entries();
	if (run.ledger.retry_count > 0) {
		const pass_end retried = retry_kept_entries(run, incoming, out);
		if (retried != pass_end::read_to_end)
			return retried;
	}
	while (!entries.at_end()) {
		if (stop_signal() != 0) {
			incoming.leave_unread_from(entries.offset());
			return pass_end::stopped;
		}
		let_store_go_when_due(run, out);
		switch (import_entry(run, entries, out)) {
		case entry_end::done:
			if (!note_finished(run, incoming, nullptr, out)) {
				incoming.leave_unread_from(entries.offset());
				return pass_end::progress_failed;
			}
			break;
		case entry_end::kept: {
			// Entries done after this would be done again if the kept file
			// cannot take this one's place.
			if (!incoming.keep(entries.start(), entries.offset()))
				return pass_end::kept_file_failed;
			const kept_span span{entries.start(), entries.offset()};
			if (!note_finished(run, incoming, &span, out)) {
				incoming.leave_unread_from(entries.offset());
				return pass_end::progress_failed;
			}
			break;
		}
		case entry_end::cut_off:
			incoming.note_cut_off_at(entries.start());
			break;
		case entry_end::read_failed:
			incoming.leave_unread_from(entries.start());
			return pass_end::read_failed;
		case entry_end::stopped:
			incoming.leave_unread_from(entries.start());
			return pass_end::stopped;
		}
	}
	incoming.note_read_to_end();
	return pass_end::read_to_end;
}

namespace {

// Imports the file `path` as the incoming file, under the run lock. Gives
// the exit status, and sets `busy` when another run holds it.
int import_file(run_state& run, const file_path& path, const std::string& named_for, bool& busy,
                std::ostream& out)
{
	// What is flushed, or taken back, at the end is what came from this file.
	run.ledger.stored = stored_span{};
	run.ledger.store_unsure = false;
	run.ledger.node_list_appended = false;
	run.ledger.node_list_created = false;
	incoming_file incoming;
	incoming.set_fallback(wall_kept_target(run, named_for));
	switch (incoming.open(path.host)) {
	case run_lock::held:
		break;
	case run_lock::absent:
		return no_incoming_file(run, path, out);
	case run_lock::not_a_file:
		out << "Could not find " << path.shown << "\n";
		return 0;
	case run_lock::unreadable:
		return cannot_read_incoming(run, path, incoming.cause(), out);
	case run_lock::busy:
		out << "Another run is importing " << path.shown << "\n";
		busy = true;
		return 0;
	}
	switch (find_start(run, path, named_for, incoming, out)) {
	case start_point::first_byte:
	case start_point::going_on:
		break;
	case start_point::whole_done:
		// A run was removing it when it was stopped; every entry is done.
		if (!remove_file(path.host).failed() && !sync_directory_of(path.host).failed())
			(void)remove_file(run.ledger.progress_shown.host);
		return 0;
	case start_point::cannot_read:
	case start_point::cannot_write:
		return 255;
	case start_point::read_failed:
		return cannot_read_incoming(run, path, incoming.cause(), out);
	}
	const pass_end pass = import_entries(run, incoming, out);
	const int status = end_run(run, path, incoming, pass, out);
	// A progress file that stays counts, for the next run, what this one did.
	run.progress.close();
	return status;
}

} // namespace

int import_wall_file(run_state& run, std::ostream& out)
{
	const file_path& incoming = run.settings.files.incoming;
	remove_stale_progress_files(run);
	int status = 0;
	bool busy = false;
	// First what an earlier run began to remove, then what earlier runs
	// kept beside the incoming file, oldest first.
	std::vector<std::string> earlier;
	const std::string taken_out = taken_out_name(incoming.host);
	if (presence_of(taken_out) == presence::present)
		earlier.push_back(taken_out);
	for (const std::string& host : kept_beside(wall_kept_target(run, incoming.host)))
		earlier.push_back(host);
	for (const std::string& host : kept_beside(incoming.host))
		earlier.push_back(host);
	for (const std::string& host : earlier) {
		const std::string& named_for = host == taken_out ? incoming.host : host;
		const bool in_wall = directory_of(host) != directory_of(incoming.host);
		const file_path shown = in_wall ? file_path_of(run.settings.files.wall_dir +
		                                               host.substr(host.rfind('/') + 1))
		                                : file_path{shown_beside(incoming, host), host};
		status = std::max(status, import_file(run, shown, named_for, busy, out));
		if (busy)
			return status;
	}
	return std::max(status, import_file(run, incoming, incoming.host, busy, out));
}
