#include "run/wall_importer.h"

#include "platform/disk.h"
#include "platform/file_lock.h"
#include "platform/signals.h"
#include "run/control_entries.h"
#include "walldata/node_list.h"

#include <algorithm>


namespace {

// The red line for a store that failed, with its cause line.
void report_store_failure(run_state& run, const char* what, const std::string& cause,
                          std::ostream& out)
{
	print_red_line(out, run.style, what + run.files.store.shown + " file");
	run.causes.report(run.files.store.shown, cause);
}

// A wall message at its end mark: refused for a bad-list node, else stored,
// or kept when the store fails (or failed earlier in the run), or when the
// bad list cannot tell whether the node is refused.
entry_end store_message(run_state& run, std::ostream& out)
{
	const list_answer bad = look_up(run, run.files.bad_list, run.record.node, out);
	if (bad == list_answer::listed)
		return entry_end::done;
	if (cannot_tell(bad))
		run.store_failed = true;
	if (run.store_failed)
		return entry_end::kept;
	out << '.';
	if (run.style.flush_progress)
		out.flush();
	const store_outcome stored =
	    store_wall_record(run.files.store, run.record, run.rng, run.store_created, run.stored);
	if (stored.cut_bytes > 0)
		print_red_line(out, run.style,
		               "Cut " + std::to_string(stored.cut_bytes) + " bytes of a partial record off " +
		                   run.files.store.shown + " file");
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
	run.store_failed = true;
	return entry_end::kept;
}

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
		if (look_up(run, run.files.node_list, rec.node, out) != list_answer::listed)
			out << "Non-added node " << printable(rec.node) << "\n";
	}

	bool control = false;
	entry_end outcome = entry_end::done;
	r = incoming.read_line(line);
	if (r < 0)
		return entry_end::read_failed;
	if (r == 1) {
		if (is_end_mark(line))
			return entry_end::done;
		const control_word word = control_word_of(line);
		if (word != control_word::none) {
			control = true;
			const control_result handled =
			    handle_control_entry(run, word, rec.node, incoming, out);
			if (handled.read_through || handled.end == entry_end::read_failed ||
			    handled.end == entry_end::stopped)
				return handled.end;
			outcome = handled.end;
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
		if (is_end_mark(line))
			return control ? outcome : store_message(run, out);
		copy_field(rec.text, sizeof rec.text, line);
	}
	return entry_end::cut_off;
}

// Gives true when the incoming file that was read is still at its path, at
// least as long as it was read: only then can what this run stored from it
// come again from it.
bool still_there_as_read(run_state& run, text_reader& incoming)
{
	off_t length = 0;
	return same_file(incoming.fd(), run.files.incoming.host) == 1 &&
	       file_length(incoming.fd(), length) == 0 && length >= incoming.offset();
}

// The incoming file stays as it was read: the kept file goes, and the records
// that this run stored from the incoming file are taken back, so that the
// next run stores them once, not twice. Records of a file that is no longer
// there stay.
void leave_incoming_as_read(run_state& run, text_reader& incoming, std::ostream& out)
{
	run.kept.file().abandon();
	if (!still_there_as_read(run, incoming))
		return;
	const int taken = take_back_records(run.files.store, run.stored);
	if (taken > 0)
		print_red_line(out, run.style,
		               "Took back " + std::to_string(taken) + " records of this run off " +
		                   run.files.store.shown + " file");
}

// Keeps, in `kept`, the bytes of the incoming file up to its present length
// that wait for the next run: after a stop or a read error the unread rest,
// and whatever grew into the file while it was read (with the entry that the
// old end of the file cut off). Each look goes on where the last one ended.
void keep_rest(run_state& run, text_reader& incoming, int read, kept_entries& kept)
{
	const int fd = incoming.fd();
	off_t length = incoming.offset();
	(void)file_length(fd, length);
	if (run.unread_from < 0 && read == 0 && !incoming.ended_by_ctrl_z() &&
	    length > incoming.end_offset())
		run.unread_from = run.cut_off_from >= 0 ? run.cut_off_from : incoming.end_offset();
	if (run.unread_from < 0 || length <= run.unread_from)
		return;
	kept.keep(fd, run.files.incoming.host, run.unread_from, length);
	run.unread_from = length;
}

// Flushes what the run wrote to the store and the node list. Gives true when
// it is safe on disk, so that the incoming file may change.
bool flush_what_was_written(run_state& run, std::ostream& out)
{
	bool safe = true;
	if ((run.stored.records > 0 && sync_file(run.files.store.host) != 0) ||
	    (run.store_created && sync_directory_of(run.files.store.host) != 0)) {
		report_store_failure(run, "Cannot write ", failure_cause(), out);
		safe = false;
	}
	if (run.node_list_appended && sync_file(run.files.node_list.host) != 0) {
		const std::string cause = failure_cause();
		out << "Cannot write " << run.files.node_list.shown << "\n";
		run.causes.report(run.files.node_list.shown, cause);
		safe = false;
	}
	return safe;
}

// Gives the kept file `host` (beside the incoming file) as messages show it.
std::string shown_beside_incoming(const run_state& run, const std::string& host)
{
	const std::string& shown = run.files.incoming.shown;
	const std::size_t sep = shown.find_last_of("\\/");
	const std::size_t slash = host.rfind('/');
	return shown.substr(0, sep == std::string::npos ? 0 : sep + 1) +
	       printable(slash == std::string::npos ? host : host.substr(slash + 1));
}

// The kept entries could not be put in place: "Cannot write <incoming>".
// When the file that was read still stands as it was read, it keeps them,
// and the kept file goes; otherwise the kept file stays beside it, for the
// next run to import first.
void cannot_place(run_state& run, text_reader& incoming, kept_entries& kept,
                  const std::string& cause, std::ostream& out)
{
	const std::string& shown = run.files.incoming.shown;
	out << "Cannot write " << shown << "\n";
	if (&kept == &run.kept && (run.kept.failed() || still_there_as_read(run, incoming))) {
		run.causes.report(shown, cause);
		leave_incoming_as_read(run, incoming, out);
		return;
	}
	std::string left;
	if (kept.file().leave_behind(left) == 0) {
		run.causes.report(shown_beside_incoming(run, left), cause);
		return;
	}
	run.causes.report(shown, cause + "; " + kept.file().cause());
}

// Puts `kept` in the incoming file's place (`replacing`: of the file that was
// read) and prints its "Keeping" line. Gives true when they are in place.
bool place(run_state& run, text_reader& incoming, kept_entries& kept, bool replacing,
           std::ostream& out)
{
	out << "Keeping " << kept.count() << " entries in " << run.files.incoming.shown << "\n";
	if (kept.failed()) {
		cannot_place(run, incoming, kept, kept.cause(), out);
		return false;
	}
	file_replacement& file = kept.file();
	const placement placed = replacing ? file.put_in_place_of(incoming.fd()) : file.place_new();
	if (placed != placement::failed) {
		if (!file.unflushed().empty())
			note_unflushed(run, run.files.incoming.shown, file.unflushed());
		return true;
	}
	cannot_place(run, incoming, kept, file.cause(), out);
	return false;
}

// The look after the incoming file was removed or replaced: bytes that a
// program appended without the file's lock in between wait for the next run.
// Gives true when there were any.
bool keep_late_bytes(run_state& run, text_reader& incoming, int read, std::ostream& out)
{
	kept_entries late;
	keep_rest(run, incoming, read, late);
	if (late.count() == 0)
		return false;
	(void)place(run, incoming, late, false, out);
	return true;
}

// The end of the run, after the entry loop gave `read`. Gives the exit
// status.
int end_run(run_state& run, text_reader& incoming, int read, std::ostream& out)
{
	const std::string& shown = run.files.incoming.shown;
	const std::string& host = run.files.incoming.host;
	out << "\n";
	if (read == -1) {
		out << "Cannot read " << shown << "\n";
		run.causes.report(shown, incoming.cause());
	}
	// A stop that comes from here on changes nothing.
	const int signal = stop_signal();
	if (signal != 0)
		out << "Stopped by signal " << signal << "\n";

	keep_rest(run, incoming, read, run.kept);
	// Nothing leaves the incoming file before what the run wrote is safe.
	if (!flush_what_was_written(run, out)) {
		leave_incoming_as_read(run, incoming, out);
		return 255;
	}
	if (run.before_last_look)
		run.before_last_look();
	// The last look at the incoming file comes after every flush, right
	// before it is replaced or removed.
	keep_rest(run, incoming, read, run.kept);
	if (run.kept.count() > 0) {
		if (place(run, incoming, run.kept, true, out))
			(void)keep_late_bytes(run, incoming, read, out);
		return 255;
	}
	out << "Removing old " << shown << "\n";
	// Only the file that was read is removed; one delivered in its place
	// during the run waits for the next.
	if (same_file(incoming.fd(), host) != 1)
		return 255;
	if (remove_file(host) != 0) {
		const std::string cause = failure_cause();
		out << "Cannot remove " << shown << "\n";
		run.causes.report(shown, cause);
		leave_incoming_as_read(run, incoming, out);
		return 255;
	}
	if (sync_directory_of(host) != 0)
		note_unflushed(run, shown, unflushed_directory_cause());
	const bool late = keep_late_bytes(run, incoming, read, out);
	return signal != 0 || read != 0 || run.program_failed || run.directory_unflushed || late
	           ? 255
	           : 0;
}

// Tells why the incoming file cannot be read, after "\nCannot read <path>".
int cannot_read_incoming(run_state& run, const std::string& cause, std::ostream& out)
{
	out << "\nCannot read " << run.files.incoming.shown << "\n";
	run.causes.report(run.files.incoming.shown, cause);
	return 255;
}

// There is no incoming file to import. Gives 0 when its network directory
// is there (an empty mailbox), 255 when it is not: a wrong path in the
// directory file would otherwise look like an empty mailbox for ever.
int no_incoming_file(run_state& run, std::ostream& out)
{
	out << "Could not find " << run.files.incoming.shown << "\n";
	const file_path net = network_directory_of(run.files);
	std::string cause;
	if (is_directory(net.host, cause))
		return 0;
	run.causes.report(net.shown, cause);
	return 255;
}

} // namespace

int import_entries(run_state& run, text_reader& incoming, std::ostream& out)
{
	const std::string& host = run.files.incoming.host;
	while (!incoming.at_end()) {
		const off_t start = incoming.offset();
		if (stop_signal() != 0) {
			run.unread_from = start;
			return -2;
		}
		switch (import_entry(run, incoming, out)) {
		case entry_end::done:
			break;
		case entry_end::kept:
			run.kept.keep(incoming.fd(), host, start, incoming.offset());
			// Entries done after this would be done again if the kept file
			// cannot take this one's place.
			if (run.kept.failed())
				return -3;
			break;
		case entry_end::cut_off:
			run.cut_off_from = start;
			break;
		case entry_end::read_failed:
			run.unread_from = start;
			return -1;
		case entry_end::stopped:
			run.unread_from = start;
			return -2;
		}
	}
	return 0;
}

namespace {

// Imports the file `path` as the incoming file. Gives the exit status, and
// sets `busy` when another run holds it.
int import_file(run_state& run, const file_path& path, bool& busy, std::ostream& out)
{
	run.files.incoming = path;
	run.record = wall_record{};
	run.stored = stored_span{};
	run.store_created = false;
	run.node_list_appended = false;
	run.kept.reset();
	run.unread_from = -1;
	run.cut_off_from = -1;
	text_reader incoming;
	// The run lock: one run at a time imports a file. The path may have been
	// given a new file by a run that ended meanwhile; that one is taken.
	for (int attempt = 0;; attempt++) {
		// Whoever can write the network directory could make a link there
		// lead the run to import, and remove, any file.
		switch (incoming.open_if_there(path.host, text_reader::links::refuse)) {
		case text_reader::open_outcome::opened:
			break;
		case text_reader::open_outcome::absent:
			return no_incoming_file(run, out);
		case text_reader::open_outcome::link:
			return cannot_read_incoming(run, incoming.cause(), out);
		case text_reader::open_outcome::unreadable: {
			// A directory or a FIFO there is nothing to import; a file that
			// is there but cannot be opened is waiting.
			const file_kind kind = kind_of(path.host);
			if (kind == file_kind::directory || kind == file_kind::other) {
				out << "Could not find " << path.shown << "\n";
				return 0;
			}
			return cannot_read_incoming(run, incoming.cause(), out);
		}
		}
		const int locked = try_lock(incoming.fd());
		if (locked == 1) {
			out << "Another run is importing " << path.shown << "\n";
			busy = true;
			return 0;
		}
		if (locked < 0)
			return cannot_read_incoming(run, failure_cause(), out);
		if (same_file(incoming.fd(), path.host) == 1)
			break;
		// Still another file after three opens: a run is busy replacing it.
		if (attempt == 2) {
			out << "Another run is importing " << path.shown << "\n";
			busy = true;
			return 0;
		}
	}
	const int read = import_entries(run, incoming, out);
	return end_run(run, incoming, read, out);
}

} // namespace

int import_wall_file(run_state& run, std::ostream& out)
{
	const file_path incoming = run.files.incoming;
	int status = 0;
	bool busy = false;
	for (const std::string& host : kept_beside(incoming.host)) {
		const file_path kept{shown_beside_incoming(run, host), host};
		status = std::max(status, import_file(run, kept, busy, out));
		run.files.incoming = incoming;
		if (busy)
			return status;
	}
	return std::max(status, import_file(run, incoming, busy, out));
}
