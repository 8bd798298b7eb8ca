#include "run/wall_importer.h"

#include "platform/disk.h"
#include "platform/signals.h"
#include "run/control_entries.h"
#include "run/file_import.h"
#include "walldata/earlier_runs.h"
#include "walldata/incoming_file.h"
#include "walldata/node_list.h"

#include <algorithm>

entry_end entry_end_of(entry_step step, entry_end at_end_mark)
{
	switch (step) {
	case entry_step::complete:
		return at_end_mark;
	case entry_step::passed_over:
		// So that a damaged entry never takes the next one with it.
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

// Going on where a stopped run was: gives true when the next of the records
// it stored without noting them holds this message, which is then done.
// The first that does not ends the look.
bool file_import::stored_by_stopped_run(const entry_parts& parts)
{
	if (match_at_ + record_size > match_end_)
		return false;
	if (!holds_message_at(run_.settings.files.store, match_at_, parts)) {
		match_end_ = match_at_;
		return false;
	}
	match_at_ += record_size;
	figures_.store.length = match_at_;
	return true;
}

// A wall message at its end mark: refused for a bad-list node, else put in
// the burst, or kept when the store fails (or failed earlier in the run), or
// when the bad list cannot tell whether the node is refused.
entry_end file_import::store_message(const entry_parts& parts, std::ostream& out)
{
	const node_files& files = run_.settings.files;
	look_at_lists_when_due();
	const list_lookup bad = find_in_list(run_, files.bad_list, parts.node);
	if (has_a_line(bad)) {
		if (!write_burst_out(out))
			return entry_end::pass_ended;
		tell_lookup(run_, files.bad_list, bad, out);
	}
	if (bad.answer == list_answer::listed) {
		note_refused(parts.node);
		return entry_end::done;
	}
	if (cannot_tell(bad.answer))
		run_.ledger.store_failed = true;
	if (run_.ledger.store_failed)
		return entry_end::kept;
	if (stored_by_stopped_run(parts))
		return entry_end::done;
	const bool held = holds_store(run_.store);
	wall_record record = message_record(parts);
	const int wait = run_.settings.lock_wait_ms;
	store_outcome stored = put_wall_record(files.store, record, run_.rng, stored_, run_.store, wait);
	if (stored.result == store_result::full) {
		// The records before this one go out first.
		if (!write_burst_out(out))
			return entry_end::pass_ended;
		if (run_.ledger.store_failed)
			return entry_end::kept;
		stored = put_wall_record(files.store, record, run_.rng, stored_, run_.store, wait);
	}
	// The record's dot stands before what opening the store has to say.
	if (!held && (stored.result != store_result::put || stored.cut_bytes > 0)) {
		if (!run_.settings.quiet) {
			out << '.';
			if (run_.settings.style.flush_progress)
				out.flush();
		}
		dot_printed_ = stored.result == store_result::put;
	}
	if (stored.cut_bytes > 0)
		print_red_line(out, run_.settings.style,
		               "Cut " + std::to_string(stored.cut_bytes) + " bytes of a partial record off " +
		                   files.store.shown + " file");
	switch (stored.result) {
	case store_result::put: {
		const entry_reader& entries = incoming_.entries();
		burst_.push_back({{entries.start(), entries.offset()}, incoming_.checksum(), retrying_});
		// An entry tried again ends as its record's write does.
		if (retrying_ && !write_burst_out(out))
			return entry_end::pass_ended;
		return run_.ledger.store_failed ? entry_end::kept : entry_end::done;
	}
	case store_result::stopped:
		return entry_end::stopped;
	case store_result::cannot_open:
		report_store_failure(run_, "Cannot open ", stored.cause, out);
		break;
	case store_result::cannot_write:
		report_store_failure(run_, "Cannot write ", stored.cause, out);
		break;
	case store_result::full:
		// (Not with the burst just written.)
		break;
	}
	run_.ledger.store_failed = true;
	return entry_end::kept;
}

// Reads one entry: header, second line, then lines up to the end mark. A
// control entry reads the rest of its own entry.
entry_end file_import::import_entry(entry_reader& entries, std::ostream& out)
{
	const entry_parts& parts = entries.parts();
	entry_step step = entries.next();
	if (step == entry_step::header) {
		const file_path& list = run_.settings.files.node_list;
		look_at_lists_when_due();
		const list_lookup found = find_in_list(run_, list, parts.node);
		if (found.answer != list_answer::listed) {
			if (!write_burst_out(out))
				return entry_end::pass_ended;
			tell_lookup(run_, list, found, out);
			// Looked up under --quiet too: a list that cannot be opened is said.
			if (!run_.settings.quiet)
				out << "Non-added node " << printable(parts.node) << "\n";
		}
		step = entries.next();
	}
	// A control entry may print, wait or let the store go, and a hub's
	// bullet.exe may change a list: the lists are looked at again behind it.
	if (step == entry_step::second_line && parts.word != control_word::none) {
		if (!write_burst_out(out))
			return entry_end::pass_ended;
		look_at_lists_when_due();
		const entry_end end = handle_control_entry(*this, parts.word, parts.node, entries, out);
		look_at_lists_again(run_);
		return end;
	}
	if (step == entry_step::header || step == entry_step::second_line)
		step = entries.finish();
	if (step == entry_step::complete)
		return store_message(parts, out);
	return entry_end_of(step, entry_end::done);
}

// Going on where an earlier run stopped: the entries it kept are tried again
// first, in their order; then the reader goes on behind the last entry it
// finished. Gives read_to_end when the pass goes on.
pass_end file_import::retry_kept_entries(std::ostream& out)
{
	const off_t done = figures_.done;
	const std::uint64_t checksum = figures_.checksum;
	entry_reader& entries = incoming_.entries();
	pass_end end = pass_end::read_to_end;
	const int count = retry_count_;
	retry_count_ = 0;
	retrying_ = true;
	int i = 0;
	for (; i < count; i++) {
		const kept_span span = retry_[i];
		entry_ms_ = monotonic_ms();
		if (stop_signal() != 0) {
			end = pass_end::stopped;
			break;
		}
		if (!incoming_.read_from(span.from, checksum_start)) {
			end = pass_end::read_failed;
			break;
		}
		switch (import_entry(entries, out)) {
		case entry_end::done:
			note_retried(span, false);
			continue;
		case entry_end::kept:
		case entry_end::cut_off:
			if (!incoming_.keep(span.from, span.to))
				return pass_end::kept_file_failed;
			note_retried(span, true);
			continue;
		case entry_end::read_failed:
			end = pass_end::read_failed;
			break;
		case entry_end::stopped:
			end = pass_end::stopped;
			break;
		case entry_end::pass_ended:
			retrying_ = false;
			return ending_;
		}
		break;
	}
	retrying_ = false;
	if (end == pass_end::read_to_end && incoming_.read_from(done, checksum))
		return end;
	// What was not tried waits, with all behind `done`.
	for (; i < count; i++)
		(void)incoming_.keep(retry_[i].from, retry_[i].to);
	incoming_.leave_unread_from(done);
	return end == pass_end::read_to_end ? pass_end::read_failed : end;
}

pass_end file_import::import_entries(std::ostream& out)
{
	entry_reader& entries = incoming_.entries();
	if (retry_count_ > 0) {
		const pass_end retried = retry_kept_entries(out);
		if (retried != pass_end::read_to_end)
			return retried;
	}
	while (!entries.at_end()) {
		// One look at the clock an entry.
		const long long now = monotonic_ms();
		entry_ms_ = now;
		if (!keep_notes(now, out)) {
			if (ending_ == pass_end::progress_failed)
				incoming_.leave_unread_from(entries.offset());
			return ending_;
		}
		if (stop_signal() != 0) {
			if (!write_burst_out(out))
				return ending_;
			incoming_.leave_unread_from(entries.offset());
			return pass_end::stopped;
		}
		if (store_hold_is_due(run_.store, now)) {
			if (!write_burst_out(out))
				return ending_;
			let_store_go(out);
		}
		const entry_end end = import_entry(entries, out);
		// What an entry that is not done brings comes behind the records
		// before it.
		if (end != entry_end::done && !write_burst_out(out))
			return ending_;
		switch (end) {
		case entry_end::done:
			note_finished(nullptr);
			break;
		case entry_end::kept: {
			// Entries done after this would be done again if the kept file
			// cannot take this one's place.
			if (!incoming_.keep(entries.start(), entries.offset()))
				return pass_end::kept_file_failed;
			const kept_span span{entries.start(), entries.offset()};
			note_finished(&span);
			break;
		}
		case entry_end::cut_off:
			incoming_.note_cut_off_at(entries.start());
			break;
		case entry_end::read_failed:
			incoming_.leave_unread_from(entries.start());
			return pass_end::read_failed;
		case entry_end::stopped:
			incoming_.leave_unread_from(entries.start());
			return pass_end::stopped;
		case entry_end::pass_ended:
			return ending_;
		}
	}
	if (!write_burst_out(out))
		return ending_;
	incoming_.note_read_to_end();
	return pass_end::read_to_end;
}

namespace {

// The exit status of a file that ended as `end`: 0 only when no entry of it
// waits, it was read whole, and nothing else went wrong in the run.
int status_of(const run_state& run, const file_import& f, file_end end)
{
	const bool clean = end == file_end::removed && f.read_whole();
	return clean && !run.ledger.program_failed && !run.ledger.directory_unflushed ? 0 : 255;
}

// Imports the file `path` as the incoming file, under the run lock. Gives
// the exit status, and sets `busy` when another run holds it.
int import_file(run_state& run, const file_path& path, const std::string& named_for, bool& busy,
                std::ostream& out)
{
	file_import f(run, path, named_for);
	switch (f.begin(out)) {
	case import_start::ready:
		break;
	case import_start::nothing:
		return 0;
	case import_start::busy:
		busy = true;
		return 0;
	case import_start::failed:
		return 255;
	}
	const pass_end pass = f.import_entries(out);
	return status_of(run, f, f.finish(pass, out));
}

} // namespace

int import_wall_file(run_state& run, std::ostream& out)
{
	const file_path& incoming = run.settings.files.incoming;
	remove_stale_progress(directory_of(run.settings.files.store.host));
	int status = 0;
	bool busy = false;
	for (const earlier_file& file : files_before_incoming(run.settings.files)) {
		status = std::max(status, import_file(run, file.path, file.named_for, busy, out));
		if (busy)
			return status;
	}
	return std::max(status, import_file(run, incoming, incoming.host, busy, out));
}
