#include "run/run_progress.h"

#include "platform/disk.h"
#include "walldata/node_list.h"

namespace {

// Gives who the file at `path` is, with its birth time, and its length;
// inode 0 when nothing is there.
file_identity identity_or_none(const std::string& path)
{
	file_identity id;
	if (lasting_identity_of(path, id) != path_look::found)
		id = file_identity{};
	return id;
}

bool is_none(const file_identity& id)
{
	return id.inode == 0;
}

// Gives true when `noted` (from a progress file) and `now` are one file.
bool same(const file_identity& noted, const file_identity& now)
{
	return !is_none(noted) && !is_none(now) && same_lasting_file(noted, now);
}

// Gives the figures to go on from: those of now, unless the store or the
// node list is gone or shorter than they say (a power cut took what they
// counted); then those of the last flush, which were on stable storage.
// A torn record among those counted since the last flush is one whose
// bytes a power cut kept from the disk: those figures cannot be trusted
// either.
const progress_figures& figures_to_trust(const progress_record& found, const file_identity& store,
                                         const file_identity& list, const file_path& store_path)
{
	const progress_figures& now = found.now;
	const off_t flushed = same(found.flushed.store, store) ? found.flushed.store.length : 0;
	// A store or list that the figures name and that is gone is one whose
	// name a power cut took with what was written to it.
	const bool store_lost =
	    (!is_none(now.store) && is_none(store)) ||
	    (same(now.store, store) &&
	     (store.length < now.store.length ||
	      (now.store.length > flushed &&
	       first_torn_record(store_path, flushed, now.store.length) >= 0)));
	const bool list_lost = (!is_none(now.list) && is_none(list)) ||
	                       (same(now.list, list) && list.length < now.list.length);
	return store_lost || list_lost ? found.flushed : now;
}

// Reads the next entry whole into `parts`; gives false at the end of the
// text or when it cannot be read.
bool read_next_entry(entry_reader& entries, entry_parts& parts)
{
	while (!entries.at_end()) {
		entry_step step = entries.next();
		while (step == entry_step::header || step == entry_step::second_line ||
		       step == entry_step::text_line)
			step = entries.next();
		if (step == entry_step::complete) {
			parts = entries.parts();
			return true;
		}
		if (step != entry_step::passed_over)
			return false;
	}
	return false;
}

// The burst that the stopped run was writing when a power cut came may
// have reached the disk torn: records of zeros, or of zeros in part, later
// ones whole. When the record behind the last one counted is torn, and every
// record from there is, allowing for zeros, the record of a later message of
// this file, in order (so that all of them are that run's own), they are cut
// off, with a partial record behind them, to be stored again.
void cut_torn_burst(run_state& run, incoming_file& incoming, const entry_parts& next)
{
	run_ledger& l = run.ledger;
	const file_path& store = run.settings.files.store;
	entry_parts message = next;
	bool unused = true;
	for (off_t r = l.match_at; r + record_size <= l.match_end; r += record_size) {
		bool may_be = false;
		while (!may_be) {
			if (!unused && !read_next_entry(incoming.entries(), message))
				return;
			unused = false;
			may_be = message.word == control_word::none && may_be_torn_message_at(store, r, message);
		}
		// A whole record first is no torn burst.
		if (r == l.match_at && holds_message_at(store, r, message))
			return;
	}
	if (l.match_at < l.match_end &&
	    cut_store_back(store, l.store_known, l.store_known.length, l.match_at))
		l.match_end = l.match_at;
}

// Goes on from `f`: the entries the earlier run kept are tried again, and
// the records it stored behind what it noted are looked for.
void go_on_from(run_state& run, const progress_figures& f, const file_identity& store_now)
{
	run_ledger& l = run.ledger;
	for (int i = 0; i < f.kept_count; i++)
		l.retry[i] = f.kept[i];
	l.retry_count = f.kept_count;
	l.progress.store = store_now;
	if (is_none(store_now))
		return;
	const off_t whole = store_now.length - store_now.length % record_size;
	// A store that was not there then may have been made by that run.
	if (is_none(f.store) || same(f.store, store_now)) {
		l.match_at = is_none(f.store) ? 0 : f.store.length;
		l.match_end = whole;
		l.progress.store.length = l.match_at;
	}
}

// The store as the figures keep it: the identity the last record left,
// with the birth time of the store the run began with, or looked at once
// when the run made or met another.
file_identity store_as_noted(run_state& run)
{
	const file_identity& now = run.ledger.stored.store;
	file_identity& known = run.ledger.store_known;
	if (known.inode != now.inode || known.device != now.device)
		known = identity_or_none(run.settings.files.store.host);
	file_identity id = now;
	id.birth = known.inode == now.inode ? known.birth : 0;
	return id;
}

// Which file flush_what_was_written could not flush.
enum class not_flushed { none, store, node_list };

// Flushes what the run wrote to the store and the node list, with their
// directories when the run created them; `failure` says why one could not be.
not_flushed flush_what_was_written(run_state& run, sys_result& failure)
{
	const node_files& files = run.settings.files;
	const run_ledger& done = run.ledger;
	const auto fails = [&failure](const sys_result& r) {
		failure = r;
		return r.failed();
	};
	if ((done.stored.records > 0 && fails(sync_file(files.store.host))) ||
	    (done.stored.created && fails(sync_directory_of(files.store.host))))
		return not_flushed::store;
	if ((done.node_list_appended && fails(sync_file(files.node_list.host))) ||
	    (done.node_list_created && fails(sync_directory_of(files.node_list.host))))
		return not_flushed::node_list;
	return not_flushed::none;
}

void report_progress_failure(run_state& run, std::ostream& out)
{
	if (run.ledger.progress_failed)
		return;
	run.ledger.progress_failed = true;
	out << "Cannot write " << run.ledger.progress_shown.shown << "\n";
	run.causes.report(run.ledger.progress_shown.shown, run.progress.cause());
	sys_result failure;
	// What another program cut off the progress file is put back, once
	// what it counts is on disk, so that the next run goes on from it
	// instead of storing again what this one stored.
	if (run.progress.changed_by_another() && !run.ledger.store_unsure &&
	    flush_what_was_written(run, failure) == not_flushed::none)
		(void)run.progress.put_back();
}

// Does `step` to the run's progress file, when it has one that has not
// failed; a failure says its line. Gives false once the progress file has
// failed.
bool on_progress_file(run_state& run, bool (progress_file::*step)(), std::ostream& out)
{
	if (!run.progress.active() || run.ledger.progress_failed)
		return !run.ledger.progress_failed;
	if ((run.progress.*step)())
		return true;
	report_progress_failure(run, out);
	return false;
}

// Going on: counts as done what the stopped run did after its last note,
// before anything of this run can keep, stop or refuse an entry. A message
// is done when the next record behind the noted store length holds it; an
// ADD when the node list holds its name (a torn tail of that run's own
// append of it is cut first). The first entry that is neither ends the
// look, and the reader goes back to its start.
bool count_what_the_stopped_run_did(run_state& run, incoming_file& incoming,
                                    const file_identity& noted_list)
{
	run_ledger& l = run.ledger;
	entry_reader& entries = incoming.entries();
	const node_files& files = run.settings.files;
	while (!entries.at_end()) {
		const off_t at = entries.offset();
		const std::uint64_t sum = incoming.checksum();
		entry_step step = entries.next();
		while (step == entry_step::header || step == entry_step::second_line ||
		       step == entry_step::text_line)
			step = entries.next();
		bool done = false;
		const entry_parts& parts = entries.parts();
		if (step == entry_step::complete && parts.word == control_word::none &&
		    l.match_at + record_size <= l.match_end && holds_message_at(files.store, l.match_at, parts)) {
			l.match_at += record_size;
			l.progress.store.length = l.match_at;
			done = true;
		} else if (step == entry_step::complete && parts.word == control_word::add) {
			std::string cause;
			if (same(noted_list, identity_or_none(files.node_list.host)))
				(void)cut_torn_append(files.node_list, noted_list.length, parts.node, cause);
			done = node_in_list(run.lists.node_list, files.node_list, parts.node).answer ==
			       list_answer::listed;
			l.list_changed = true;
		}
		if (!done) {
			if (step == entry_step::complete)
				cut_torn_burst(run, incoming, parts);
			return incoming.read_from(at, sum);
		}
		l.progress.done = entries.offset();
		l.progress.checksum = incoming.checksum();
	}
	return true;
}

} // namespace

start_point find_start(run_state& run, const file_path& path, const std::string& named_for,
                       incoming_file& incoming, std::ostream& out)
{
	const node_files& files = run.settings.files;
	run_ledger& l = run.ledger;
	l.match_at = l.match_end = 0;
	l.retry_count = 0;
	l.progress_frozen = false;
	l.progress_failed = false;
	l.list_changed = false;
	const file_identity& me = incoming.identity();
	const std::string absolute = absolute_path_of(named_for);
	l.progress_shown = file_path_of(files.wall_dir + progress_name(absolute, me));
	const file_path& progress = l.progress_shown;
	const file_path old = file_path_of(files.wall_dir + old_progress_name(me));
	progress_figures start;
	start.store = identity_or_none(files.store.host);
	start.list = identity_or_none(files.node_list.host);
	l.store_known = start.store;
	l.progress = start;
	start_point point = start_point::first_byte;
	progress_record found;
	std::string cause;
	progress_look look = read_progress(progress.host, me, found, cause);
	bool from_old = false;
	if (look == progress_look::absent) {
		from_old = read_progress(old.host, me, found, cause, true) == progress_look::found;
		look = from_old ? progress_look::found : progress_look::absent;
	}
	switch (look) {
	case progress_look::absent:
		break;
	case progress_look::unreadable:
		out << "Cannot read " << progress.shown << "\n";
		run.causes.report(progress.shown, cause);
		return start_point::cannot_read;
	case progress_look::damaged:
		out << "Starting " << path.shown << " from its first byte: its progress file "
		    << progress.shown << " is damaged\n";
		break;
	case progress_look::found: {
		if (found.whole_done) {
			// Its file was done whole, and what stands here now is that file
			// waiting to be removed, or a new one that got its inode number.
			if (named_for != path.host)
				return start_point::whole_done;
			(void)remove_file(progress.host);
			break;
		}
		const progress_figures& f = figures_to_trust(found, start.store, start.list, files.store);
		switch (incoming.go_on_from(f.done, f.checksum)) {
		case incoming_file::going_on::from_there:
			l.progress = f;
			l.progress.list = start.list;
			go_on_from(run, f, start.store);
			if (!count_what_the_stopped_run_did(run, incoming, f.list))
				return start_point::read_failed;
			// Where the stopped run really stopped: behind what it noted, and
			// behind what it did after its last note.
			out << "Going on in " << path.shown << " from byte " << l.progress.done
			    << ", where an earlier run stopped\n";
			point = start_point::going_on;
			break;
		case incoming_file::going_on::from_start:
			out << "Starting " << path.shown
			    << " from its first byte: it changed since an earlier run stopped in it\n";
			break;
		case incoming_file::going_on::read_failed:
			return start_point::read_failed;
		}
		break;
	}
	}
	progress_record begin;
	const bool same_form = look == progress_look::found && !from_old;
	begin.sequence = same_form ? found.sequence : 0;
	begin.slot = same_form ? found.slot : -1;
	begin.incoming = me;
	begin.path = absolute;
	begin.now = l.progress;
	if (l.list_changed)
		begin.now.list = identity_or_none(files.node_list.host);
	l.list_changed = false;
	switch (run.progress.begin(progress.host, begin)) {
	case progress_file::begun::made:
		break;
	case progress_file::begun::not_allowed:
		// Without its progress file the run goes as it always went: what it
		// stores is taken back when the incoming file must stay as it was
		// read; only a kill can store a message twice.
		run.causes.report(progress.shown, "no progress file can be made (" + run.progress.cause() +
		                                    "): a kill during this run may store messages twice");
		break;
	case progress_file::begun::failed:
		out << "Cannot write " << progress.shown << "\n";
		run.causes.report(progress.shown, run.progress.cause());
		return start_point::cannot_write;
	}
	if (from_old && run.progress.active())
		(void)remove_file(old.host);
	l.last_flush_ms = monotonic_ms();
	return point;
}

void note_retried(run_state& run, const kept_span& span, bool kept)
{
	run_ledger& l = run.ledger;
	if (!run.progress.active() || l.progress_frozen || kept)
		return;
	progress_figures& f = l.progress;
	int at = 0;
	while (at < f.kept_count && (f.kept[at].from != span.from || f.kept[at].to != span.to))
		at++;
	if (at == f.kept_count)
		return;
	for (; at + 1 < f.kept_count; at++)
		f.kept[at] = f.kept[at + 1];
	f.kept_count--;
	if (l.list_changed) {
		f.list = identity_or_none(run.settings.files.node_list.host);
		l.list_changed = false;
	}
	run.progress.note(f);
}

bool note_finished(run_state& run, incoming_file& incoming, const kept_span* kept, std::ostream& out)
{
	run_ledger& l = run.ledger;
	if (!run.progress.active() || l.progress_frozen)
		return !l.progress_failed;
	progress_figures& f = l.progress;
	if (kept != nullptr) {
		// Behind more kept entries than the figures hold, `done` stays; the
		// store tells the next run which of the later messages are stored.
		if (f.kept_count == progress_kept_limit) {
			l.progress_frozen = true;
			return true;
		}
		f.kept[f.kept_count++] = *kept;
	}
	f.done = incoming.entries().offset();
	f.checksum = incoming.checksum();
	if (l.stored.records > 0)
		f.store = store_as_noted(run);
	if (l.list_changed) {
		f.list = identity_or_none(run.settings.files.node_list.host);
		l.list_changed = false;
	}
	run.progress.note(f);
	const long long now = monotonic_ms();
	if (now >= 0 && now - l.last_flush_ms < run.settings.progress_flush_ms)
		return on_progress_file(run, &progress_file::write_if_due, out);
	l.last_flush_ms = now;
	return flush_progress(run, out);
}

bool write_note(run_state& run, std::ostream& out)
{
	return on_progress_file(run, &progress_file::write, out);
}

bool flush_written(run_state& run, std::ostream& out)
{
	const node_files& files = run.settings.files;
	// Letting the store go said its red line already.
	if (run.ledger.store_unsure)
		return false;
	sys_result failure;
	switch (flush_what_was_written(run, failure)) {
	case not_flushed::none:
		return true;
	case not_flushed::store:
		report_store_failure(run, "Cannot write ", failure.cause(), out);
		break;
	case not_flushed::node_list: {
		const std::string cause = failure.cause();
		out << "Cannot write " << files.node_list.shown << "\n";
		run.causes.report(files.node_list.shown, cause);
		break;
	}
	}
	return false;
}

bool flush_progress(run_state& run, std::ostream& out)
{
	return flush_written(run, out) && flush_progress_file(run, out);
}

bool flush_progress_file(run_state& run, std::ostream& out)
{
	return on_progress_file(run, &progress_file::flush, out);
}

bool mark_whole_done(run_state& run, std::ostream& out)
{
	return on_progress_file(run, &progress_file::mark_whole_done, out);
}

void end_progress(run_state& run)
{
	run.progress.remove();
}

void remove_stale_progress_files(const run_state& run)
{
	remove_stale_progress(directory_of(run.settings.files.store.host));
}
