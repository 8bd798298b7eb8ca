/*
 * Takes an incoming file from its lock to its removal or replacement, while other programs may
 * append to it or rename another file over it. After open, the entries are read through entries(),
 * and those to be done again go to kept_. At the end look_for_more comes first, then either
 * place_kept or take_out followed by remove, and last keep_late_bytes and place_late, for what was
 * appended in between. The descriptor in in_ stays on the file that was read, whatever the path
 * names by then, and the checks against the path rest on that.
 */
#include "walldata/incoming_file.h"

#include "platform/disk.h"
#include "platform/file_lock.h"

incoming_open open_incoming(text_reader& in, const std::string& host)
{
	switch (in.open_if_there(host, text_reader::links::refuse)) {
	case text_reader::open_outcome::opened:
		return incoming_open::opened;
	case text_reader::open_outcome::absent:
		return incoming_open::absent;
	case text_reader::open_outcome::link:
		return incoming_open::unreadable;
	case text_reader::open_outcome::unreadable:
		break;
	}
	// A file that is there but cannot be opened is waiting; anything else
	// there holds nothing to import.
	const file_kind kind = kind_of(host);
	if (kind == file_kind::directory || kind == file_kind::other)
		return incoming_open::not_a_file;
	return incoming_open::unreadable;
}

run_lock incoming_file::open(const std::string& host)
{
	host_ = host;
	for (int attempt = 0; attempt < 3; attempt++) {
		in_.close();
		switch (open_incoming(in_, host)) {
		case incoming_open::opened:
			break;
		case incoming_open::absent:
			return run_lock::absent;
		case incoming_open::not_a_file:
			return run_lock::not_a_file;
		case incoming_open::unreadable:
			cause_ = in_.cause();
			return run_lock::unreadable;
		}
		sys_result failure;
		switch (try_lock(in_.fd(), &failure)) {
		case lock_try::taken:
			break;
		case lock_try::held:
			return run_lock::busy;
		case lock_try::failed:
			cause_ = failure.cause();
			return run_lock::unreadable;
		}
		// The lock belongs to the opened file, not to the path: between the open and the lock
		// another run may have put a new file there. Holding the lock on the old one would protect
		// nothing, so the path is opened again. An identity that cannot be read also uses up an
		// attempt.
		if (same_file(in_.fd(), host) == at_path::same &&
		    !lasting_identity(in_.fd(), identity_).failed())
			return run_lock::held;
	}
	return run_lock::busy;
}

incoming_file::senders_look incoming_file::gather_senders(sender_names& into)
{
	const senders_gathered gathered = ::gather_senders(in_, into);
	// The reader goes back whatever the gathering gave, since the entries are read from the start
	// next. A read that failed part-way therefore only gives not_gathered; just a failed rewind
	// stops the caller.
	if (in_.rewind() != 0) {
		cause_ = in_.cause();
		return senders_look::read_failed;
	}
	return gathered == senders_gathered::all ? senders_look::gathered : senders_look::not_gathered;
}

bytes_before read_on_to(text_reader& in, off_t done, std::uint64_t checksum)
{
	std::string line;
	line_read r = line_read::line;
	// Whole lines are read, so the reader can pass `done`: with `done` at 100 and lines ending at
	// 90 and 120 it stops at 120, and the bytes count as changed. The same goes for a text that
	// ends before `done`.
	while (in.offset() < done && (r = in.read_line(line)) == line_read::line) {
	}
	if (r == line_read::failed)
		return bytes_before::read_failed;
	return in.offset() == done && in.checksum() == checksum ? bytes_before::same
	                                                        : bytes_before::changed;
}

incoming_file::going_on incoming_file::go_on_from(off_t done, std::uint64_t checksum)
{
	const bytes_before before = read_on_to(in_, done, checksum);
	if (before == bytes_before::same)
		return going_on::from_there;
	// The rewind is tried only for changed bytes; after a failed read it is skipped, so that
	// cause() still tells of that read.
	if (before == bytes_before::read_failed || in_.rewind() != 0) {
		cause_ = in_.cause();
		return going_on::read_failed;
	}
	return going_on::from_start;
}

bool incoming_file::read_from(off_t offset, std::uint64_t checksum)
{
	if (in_.read_from(offset, checksum) == 0)
		return true;
	cause_ = in_.cause();
	return false;
}

bool incoming_file::keep(off_t from, off_t to)
{
	kept_.keep(in_.fd(), host_, from, to);
	return !kept_.failed();
}

void incoming_file::note_cut_off_at(off_t start)
{
	cut_off_from_ = start;
}

void incoming_file::leave_unread_from(off_t start)
{
	unread_from_ = start;
}

void incoming_file::look_for_more(kept_entries& into)
{
	off_t length = in_.offset();
	(void)file_length(in_.fd(), length);
	// Growth counts only when no unread rest is noted yet and the text was read to its end, not to
	// a Ctrl-Z. With the end at 500 and the file now 620 long, bytes 500 to 620 are kept, or 450
	// to 620 when an entry cut off at 450 may have been completed by the new bytes.
	if (unread_from_ < 0 && read_to_end_ && !in_.ended_by_ctrl_z() && length > in_.end_offset())
		unread_from_ = cut_off_from_ >= 0 ? cut_off_from_ : in_.end_offset();
	if (unread_from_ < 0 || length <= unread_from_)
		return;
	into.keep(in_.fd(), host_, unread_from_, length);
	// The next look starts here, so no byte is kept twice: after a look at 620, one at 700 keeps
	// 620 to 700.
	unread_from_ = length;
}

void incoming_file::look_for_more()
{
	look_for_more(kept_);
}

bool incoming_file::still_there_as_read() const
{
	off_t length = 0;
	return same_file(in_.fd(), host_) == at_path::same &&
	       !file_length(in_.fd(), length).failed() && length >= in_.offset();
}

void incoming_file::set_fallback(const std::string& target)
{
	kept_.set_fallback(target);
	late_.set_fallback(target);
}

// Tries the ways out in order: leave the incoming file as it is, leave the kept file where it was
// written, then move it to the wall directory. The first way is open to kept_ only, since late_ is
// placed after the file it came from was removed or replaced.
kept_placed incoming_file::cannot_place(kept_entries& kept, const std::string& cause)
{
	// Set first, so that it tells why the placing failed, whatever the attempts below meet.
	cause_ = cause;
	// Still the file that was read: the entries stand in it.
	if (&kept == &kept_ && still_there_as_read()) {
		leave_as_read();
		return kept_placed::incoming_stays;
	}
	if (kept.failed())
		return kept_placed::not_left;
	if (kept.file().leave_behind(left_) == 0) {
		left_in_wall_ = kept.in_fallback();
		return kept_placed::left_beside;
	}
	// Not even beside it: in the wall directory.
	if (!kept.in_fallback() && kept.move_to_fallback() && kept.file().leave_behind(left_) == 0) {
		left_in_wall_ = true;
		return kept_placed::left_beside;
	}
	if (kept.file().cause() != cause_)
		cause_ += "; " + kept.file().cause();
	return kept_placed::not_left;
}

kept_placed incoming_file::place(kept_entries& kept, bool replacing, int wait_ms)
{
	if (kept.failed())
		return cannot_place(kept, kept.cause());
	// Entries that already went to the wall directory are not put at the incoming path; the reason
	// reported is the one that sent them there.
	if (kept.in_fallback())
		return cannot_place(kept, kept.fallback_cause());
	file_replacement& file = kept.file();
	// Late bytes must not replace anything: the path may by now hold the kept entries just placed,
	// or a new delivery.
	const placement placed =
	    replacing ? file.put_in_place_of(in_.fd(), wait_ms) : file.place_new(wait_ms);
	if (placed == placement::failed)
		return cannot_place(kept, file.cause());
	unflushed_ = file.unflushed();
	return kept_placed::in_place;
}

kept_placed incoming_file::place_kept(int wait_ms)
{
	return place(kept_, true, wait_ms);
}

std::string taken_out_name(const std::string& host)
{
	return host + ".wall_importer-done";
}

incoming_removal incoming_file::take_out()
{
	unflushed_.clear();
	// A file opened under its taken-out name, to finish an earlier removal, stays where it is and
	// gets no second suffix.
	const std::string own = host_.ends_with(".wall_importer-done") ? host_ : taken_out_name(host_);
	if (own != host_) {
		sys_result failure;
		switch (move_file(host_, own, false, &failure)) {
		case file_move::moved:
			break;
		case file_move::target_taken:
			cause_ = "a file stands at " + own;
			return incoming_removal::failed;
		case file_move::failed:
			cause_ = failure.cause();
			return presence_of(host_) == presence::absent ? incoming_removal::another_file
			                                              : incoming_removal::failed;
		}
	}
	// Checked after the move, because a check before it would leave time for a new file to be
	// renamed in and taken out unread.
	if (same_file(in_.fd(), own) != at_path::same) {
		// Delivered in its place: it goes back, never over a newer one.
		if (move_file(own, host_, false) == file_move::target_taken)
			(void)leave_beside(own, host_);
		return incoming_removal::another_file;
	}
	// Set only once the file is known to be the one read. remove() deletes this path without
	// looking again, so it may be called only after take_out gave removed.
	taken_out_ = own;
	if (const sys_result r = sync_directory_of(own); r.failed())
		unflushed_ = unflushed_directory_cause(r);
	return incoming_removal::removed;
}

incoming_removal incoming_file::remove()
{
	unflushed_.clear();
	if (const sys_result r = remove_file(taken_out_); r.failed()) {
		cause_ = r.cause();
		return incoming_removal::failed;
	}
	// Until the directory is flushed, a power cut can bring the name back. The file is gone all
	// the same, so this is noted and not reported as a failure.
	if (const sys_result r = sync_directory_of(taken_out_); r.failed())
		unflushed_ = unflushed_directory_cause(r);
	return incoming_removal::removed;
}

int incoming_file::keep_late_bytes()
{
	unflushed_.clear();
	// The file is still open in in_, so its length can be read though its name is gone. After an
	// earlier look, only bytes behind that look go into late_.
	look_for_more(late_);
	return late_.count();
}

kept_placed incoming_file::place_late(int wait_ms)
{
	return place(late_, false, wait_ms);
}
