#include "run/file_import.h"

#include "platform/disk.h"
#include "walldata/earlier_runs.h"
#include "walldata/node_list.h"

namespace {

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
} // namespace

void file_import::cut_torn_burst(const entry_parts& next)
{
	const file_path& store = run_.settings.files.store;
	entry_parts message = next;
	bool unused = true;
	for (off_t r = match_at_; r + record_size <= match_end_; r += record_size) {
		bool may_be = false;
		while (!may_be) {
			if (!unused && !read_next_entry(incoming_.entries(), message))
				return;
			unused = false;
			may_be = message.word == control_word::none && may_be_torn_message_at(store, r, message);
		}
		// A whole record first is no torn burst.
		if (r == match_at_ && holds_message_at(store, r, message))
			return;
	}
	if (match_at_ < match_end_ && cut_store_back(store, store_known_, store_known_.length, match_at_,
	                                        run_.settings.lock_wait_ms))
		match_end_ = match_at_;
}

// Goes on from `f`: the entries the earlier run kept are tried again, and
// the records it stored behind what it noted are looked for.
void file_import::go_on_from(const progress_figures& f, const file_identity& store_now)
{
	for (int i = 0; i < f.kept_count; i++)
		retry_[i] = f.kept[i];
	retry_count_ = f.kept_count;
	figures_.store = store_now;
	if (is_none(store_now))
		return;
	const off_t whole = store_now.length - store_now.length % record_size;
	// A store that was not there then may have been made by that run.
	if (is_none(f.store) || same(f.store, store_now)) {
		match_at_ = is_none(f.store) ? 0 : f.store.length;
		match_end_ = whole;
		figures_.store.length = match_at_;
	}
}

// The store as the figures keep it: the identity the last record left,
// with the birth time of the store the run began with, or looked at once
// when the run made or met another.
file_identity file_import::store_as_noted()
{
	const file_identity& now = stored_.store;
	file_identity& known = store_known_;
	if (known.inode != now.inode || known.device != now.device)
		known = identity_or_none(run_.settings.files.store.host);
	file_identity id = now;
	id.birth = known.inode == now.inode ? known.birth : 0;
	return id;
}

void file_import::report_progress_failure(std::ostream& out)
{
	if (progress_failed_)
		return;
	progress_failed_ = true;
	out << "Cannot write " << progress_shown_.shown << "\n";
	run_.causes.report(progress_shown_.shown, progress_.cause());
	// What another program cut off the progress file is put back, once
	// what it counts is on disk, so that the next run goes on from it
	// instead of storing again what this one stored.
	std::string cause;
	if (progress_.changed_by_another() && !run_.ledger.store_unsure &&
	    flush_what_was_written(cause) == not_flushed::none) {
		hand_over_figures();
		(void)progress_.put_back();
	}
}

// Does `step` to the progress file, when there is one that has not failed;
// a failure says its line. Gives false once the progress file has failed.
void file_import::hand_over_figures()
{
	if (!figures_changed_)
		return;
	progress_.note(figures_);
	figures_changed_ = false;
}

bool file_import::on_progress_file(bool (progress_file::*step)(), std::ostream& out)
{
	if (!progress_.active() || progress_failed_)
		return !progress_failed_;
	hand_over_figures();
	if ((progress_.*step)())
		return true;
	report_progress_failure(out);
	return false;
}

// Going on: counts as done what the stopped run did after its last note,
// before anything of this run can keep, stop or refuse an entry. A message
// is done when the next record behind the noted store length holds it; an
// ADD when the node list holds its name (a torn tail of that run's own
// append of it is cut first). The first entry that is neither ends the
// look, and the reader goes back to its start.
bool file_import::count_what_the_stopped_run_did(const file_identity& noted_list)
{
	entry_reader& entries = incoming_.entries();
	const node_files& files = run_.settings.files;
	while (!entries.at_end()) {
		const off_t at = entries.offset();
		const std::uint64_t sum = incoming_.checksum();
		entry_step step = entries.next();
		while (step == entry_step::header || step == entry_step::second_line ||
		       step == entry_step::text_line)
			step = entries.next();
		bool done = false;
		const entry_parts& parts = entries.parts();
		if (step == entry_step::complete && parts.word == control_word::none &&
		    match_at_ + record_size <= match_end_ && holds_message_at(files.store, match_at_, parts)) {
			match_at_ += record_size;
			figures_.store.length = match_at_;
			done = true;
		} else if (step == entry_step::complete && parts.word == control_word::add) {
			std::string cause;
			if (same(noted_list, identity_or_none(files.node_list.host)))
				(void)cut_torn_append(files.node_list, noted_list.length, parts.node,
				                      run_.settings.lock_wait_ms, cause);
			look_at_lists_again(run_);
			const list_lookup found =
			    node_in_list(run_.lists.node_list, files.node_list, parts.node, run_.lists.look);
			done = found.answer == list_answer::listed;
			list_changed_ = true;
		}
		if (!done) {
			if (step == entry_step::complete)
				cut_torn_burst(parts);
			return incoming_.read_from(at, sum);
		}
		figures_.done = entries.offset();
		figures_.checksum = incoming_.checksum();
	}
	return true;
}

// Looks for the progress file of the incoming file, open and locked, which
// is named for named_for_ (the incoming path whose file it is, also while
// that file stands under the run's own name); puts the reader where the pass
// begins and begins this run's progress file. Going on, it first counts as
// done what the stopped run did after its last note. Prints one line when
// it goes on, or when a progress file is there that cannot be trusted.
file_import::start_point file_import::find_start(std::ostream& out)
{
	const node_files& files = run_.settings.files;
	const file_identity& me = incoming_.identity();
	const std::string absolute = absolute_path_of(named_for_);
	progress_shown_ = file_path_of(files.wall_dir + progress_name(absolute, me));
	const file_path& progress = progress_shown_;
	const file_path old = file_path_of(files.wall_dir + old_progress_name(me));
	progress_figures start;
	start.store = identity_or_none(files.store.host);
	start.list = identity_or_none(files.node_list.host);
	store_known_ = start.store;
	figures_ = start;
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
		run_.causes.report(progress.shown, cause);
		return start_point::cannot_read;
	case progress_look::damaged:
		out << "Starting " << path_.shown << " from its first byte: its progress file "
		    << progress.shown << " is damaged\n";
		break;
	case progress_look::found: {
		if (found.whole_done) {
			// Its file was done whole, and what stands here now is that file
			// waiting to be removed, or a new one that got its inode number.
			if (named_for_ != path_.host)
				return start_point::whole_done;
			(void)remove_file(progress.host);
			break;
		}
		const progress_figures& f = figures_to_trust(found, start.store, start.list, files.store);
		switch (incoming_.go_on_from(f.done, f.checksum)) {
		case incoming_file::going_on::from_there:
			figures_ = f;
			figures_.list = start.list;
			go_on_from(f, start.store);
			if (!count_what_the_stopped_run_did(f.list))
				return start_point::read_failed;
			// Where the stopped run really stopped: behind what it noted, and
			// behind what it did after its last note.
			out << "Going on in " << path_.shown << " from byte " << figures_.done
			    << ", where an earlier run stopped\n";
			point = start_point::going_on;
			break;
		case incoming_file::going_on::from_start:
			out << "Starting " << path_.shown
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
	begin.now = figures_;
	note_list_now(begin.now);
	switch (progress_.begin(progress.host, begin)) {
	case progress_file::begun::made:
		break;
	case progress_file::begun::not_allowed:
		// Without its progress file the run goes as it always went: what it
		// stores is taken back when the incoming file must stay as it was
		// read; only a kill can store a message twice.
		run_.causes.warn(progress.shown, "no progress file can be made (" + progress_.cause() +
		                                     "): a kill during this run may store messages twice");
		break;
	case progress_file::begun::failed:
		out << "Cannot write " << progress.shown << "\n";
		run_.causes.report(progress.shown, progress_.cause());
		return start_point::cannot_write;
	}
	if (from_old && progress_.active())
		(void)remove_file(old.host);
	last_flush_ms_ = monotonic_ms();
	return point;
}

// Once a control entry changed the node list, the figures name the list as
// it is now.
void file_import::note_list_now(progress_figures& f)
{
	if (!list_changed_)
		return;
	f.list = identity_or_none(run_.settings.files.node_list.host);
	list_changed_ = false;
}

// Notes that the entry of `span`, which the earlier run kept, was tried
// again: done, or `kept` again. A record it stored counts in the figures
// from here on, with the entry no longer kept: a note that counted it while
// the entry was still kept would have the next run try it again behind it.
void file_import::note_retried(const kept_span& span, bool kept)
{
	if (!progress_.active() || progress_frozen_ || kept)
		return;
	progress_figures& f = figures_;
	int at = 0;
	while (at < f.kept_count && (f.kept[at].from != span.from || f.kept[at].to != span.to))
		at++;
	if (at == f.kept_count)
		return;
	for (; at + 1 < f.kept_count; at++)
		f.kept[at] = f.kept[at + 1];
	f.kept_count--;
	if (stored_.records > 0)
		f.store = store_as_noted();
	note_list_now(f);
	figures_changed_ = true;
}

// Notes in memory that every entry before `done` (the bytes before it having
// `checksum`) is finished, `kept` being the span of the last when it was
// kept. Behind more kept entries than the figures hold, `done` stays; the
// store tells the next run which of the later messages are stored.
void file_import::note_entry(const kept_span* kept, off_t done, std::uint64_t checksum)
{
	if (!progress_.active() || progress_frozen_)
		return;
	progress_figures& f = figures_;
	if (kept != nullptr) {
		if (f.kept_count == progress_kept_limit) {
			progress_frozen_ = true;
			return;
		}
		f.kept[f.kept_count++] = *kept;
	}
	f.done = done;
	f.checksum = checksum;
	note_list_now(f);
	figures_changed_ = true;
}

bool file_import::flush_is_due(long long now) const
{
	return now < 0 || now - last_flush_ms_ >= run_.settings.progress_flush_ms;
}

// Notes in memory that the entry read last is finished (`kept` is its span
// when it was kept); while records wait in the burst, it is noted once they
// are written.
void file_import::note_finished(const kept_span* kept)
{
	entry_finished_ = true;
	const off_t done = incoming_.entries().offset();
	const std::uint64_t checksum = incoming_.checksum();
	if (!burst_waits(run_.store)) {
		note_entry(kept, done, checksum);
		return;
	}
	// A kept entry writes the burst out first.
	finished_to_ = done;
	finished_sum_ = checksum;
}

// Between entries, once one finished: at least every 100 ms the note is
// written, and at least every progress_flush_ms the burst is written out,
// what the run wrote flushed, and then the progress file, `now` being the
// time (monotonic_ms). Gives false when the pass ends, as ending_ says: the
// progress file could not be written (its line is said), or the burst's
// records not kept.
bool file_import::keep_notes(long long now, std::ostream& out)
{
	if (!entry_finished_)
		return true;
	entry_finished_ = false;
	ending_ = pass_end::progress_failed;
	if (!progress_.active() || progress_failed_ || progress_frozen_)
		return !progress_failed_;
	if (!flush_is_due(now)) {
		if (!figures_changed_ || !progress_.write_is_due(now))
			return true;
		return on_progress_file(&progress_file::write, out);
	}
	if (!write_burst_out(out))
		return false;
	last_flush_ms_ = now;
	return flush(out);
}

// The lists are looked at again at the next lookup when the run has read
// more of the file since it last looked at them, since a change made
// before an entry was delivered must be seen by that entry; and when this
// many milliseconds have passed since, by the clock read as the entry
// began (one look at the clock an entry), so that any change is seen soon,
// and every change made while the run waited (for the store, say) longer
// than that is seen at the next entry. Between these, a lookup asks no
// more than memory. (Behind a control entry the run looks again anyway.)
constexpr long long list_look_limit_ms = 100;

void file_import::look_at_lists_when_due()
{
	const std::uint64_t reads = incoming_.entries().reads();
	if (reads == reads_looked_ && entry_ms_ - looked_ms_ < list_look_limit_ms)
		return;
	reads_looked_ = reads;
	looked_ms_ = entry_ms_;
	look_at_lists_again(run_);
}

// Writes the note at once (before the store is let go, so that no other
// program can change the store behind figures that do not count its
// records yet). Gives false as note_finished does.
bool file_import::write_note(std::ostream& out)
{
	return on_progress_file(&progress_file::write, out);
}

file_import::not_flushed file_import::flush_what_was_written(std::string& cause)
{
	const node_files& files = run_.settings.files;
	const auto fails = [&cause](const sys_result& r) {
		if (r.failed())
			cause = r.cause();
		return r.failed();
	};
	if ((stored_.records > 0 && fails(sync_file(files.store.host))) ||
	    (stored_.created && fails(sync_directory_of(files.store.host))))
		return not_flushed::store;
	if ((list_appended_ && fails(sync_file(files.node_list.host))) ||
	    (list_created_ && fails(sync_directory_of(files.node_list.host))))
		return not_flushed::node_list;
	return not_flushed::none;
}

bool file_import::flush_written(std::ostream& out)
{
	// Letting the store go said its red line already.
	if (run_.ledger.store_unsure)
		return false;
	std::string cause;
	const file_path& list = run_.settings.files.node_list;
	switch (flush_what_was_written(cause)) {
	case not_flushed::none:
		return true;
	case not_flushed::store:
		report_store_failure(run_, "Cannot write ", cause, out);
		break;
	case not_flushed::node_list:
		out << "Cannot write " << list.shown << "\n";
		run_.causes.report(list.shown, cause);
		break;
	}
	return false;
}

bool file_import::flush(std::ostream& out)
{
	return flush_written(out) && on_progress_file(&progress_file::flush, out);
}

bool file_import::write_burst_out(std::ostream& out)
{
	store_hold& hold = run_.store;
	if (!burst_waits(hold))
		return true;
	const burst_outcome w = write_burst(hold, stored_);
	const auto written = static_cast<std::size_t>(w.written);
	// The notes count what the write got through; the entries tried again
	// are noted by their caller.
	if (!retrying_ && written > 0)
		figures_.store = store_as_noted();
	if (!retrying_ && !w.failed)
		note_entry(nullptr, finished_to_, finished_sum_);
	else if (!retrying_ && written > 0)
		note_entry(nullptr, burst_[written - 1].span.to, burst_[written - 1].checksum);
	// A record's dot stands where its write was: before the red line of the
	// one that failed.
	std::size_t dots = written + (w.failed ? 1 : 0);
	if (dot_printed_)
		dots--;
	dot_printed_ = false;
	for (std::size_t i = 0; i < dots && !run_.settings.quiet; i++)
		out << '.';
	if (run_.settings.style.flush_progress)
		out.flush();
	if (!w.failed) {
		burst_.clear();
		return true;
	}
	report_store_failure(run_, "Cannot write ", w.cause, out);
	run_.ledger.store_failed = true;
	// Each message after a failed one is kept without trying the store.
	bool kept_all = true;
	for (std::size_t i = written; kept_all && i < burst_.size(); i++) {
		const burst_entry& e = burst_[i];
		if (e.retried)
			continue;
		kept_all = incoming_.keep(e.span.from, e.span.to);
		if (kept_all)
			note_entry(&e.span, e.span.to, e.checksum);
	}
	burst_.clear();
	if (!kept_all) {
		ending_ = pass_end::kept_file_failed;
		return false;
	}
	if (!retrying_)
		note_entry(nullptr, finished_to_, finished_sum_);
	return true;
}

void file_import::let_store_go_quietly()
{
	// Nothing is printed while records wait in the burst, so the output
	// never waits with one; its dots would have no place to go.
	if (burst_waits(run_.store))
		return;
	// A failed write is told by the next write_note.
	hand_over_figures();
	(void)progress_.write();
	std::string cause;
	if (let_go_of_store(run_.store, cause) == store_release::let_go)
		return;
	run_.ledger.store_failed = true;
	run_.ledger.store_unsure = true;
	run_.ledger.store_unsure_untold = cause;
}

void file_import::let_store_go(std::ostream& out)
{
	// Once the store is let go, another program may change it: the records
	// of the burst, and the note that counts them, come first.
	(void)write_burst_out(out);
	(void)write_note(out);
	let_store_go_quietly();
	if (!run_.ledger.store_unsure_untold)
		return;
	const std::string cause = *std::exchange(run_.ledger.store_unsure_untold, std::nullopt);
	report_store_failure(run_, "Cannot write ", cause, out);
}
