#include "run/file_import.h"

#include "platform/disk.h"
#include "platform/signals.h"
#include "walldata/earlier_runs.h"

#include <utility>

file_import::file_import(run_state& run, const file_path& path, const std::string& named_for)
    : run_(run), path_(path), named_for_(named_for)
{
	// What is flushed, or taken back, at the end is what came from this file.
	run_.ledger.store_unsure = false;
	incoming_.set_fallback(wall_kept_target(run_.settings.files, named_for));
	// A run whose output cannot go on (a paused terminal, a stalled log)
	// does not keep the store from the programs that wait for it.
	if (run_.console != nullptr)
		run_.console->before_a_wait([this] { let_store_go_quietly(); });
}

file_import::~file_import()
{
	if (run_.console != nullptr)
		run_.console->before_a_wait(nullptr);
}

namespace {

// Tells why the incoming file cannot be read, after "\nCannot read <path>".
void cannot_read_incoming(run_state& run, const file_path& path, const std::string& cause,
                          std::ostream& out)
{
	out << "\nCannot read " << path.shown << "\n";
	run.causes.report(path.shown, cause);
}

// There is no incoming file to import. Gives nothing when its directory is
// there (an empty mailbox), failed when it or the network directory is not:
// a wrong path in the directory file, or a run started in another
// directory, would otherwise look like an empty mailbox for ever.
import_start no_incoming_file(run_state& run, const file_path& path, std::ostream& out)
{
	out << "Could not find " << path.shown << "\n";
	const mailbox_look look = look_at_mailbox(run.settings.files, path);
	if (look.state == mailbox_state::empty)
		return import_start::nothing;
	run.causes.report(look.missing.shown, look.cause);
	return import_start::failed;
}

} // namespace

import_start file_import::begin(std::ostream& out)
{
	switch (incoming_.open(path_.host)) {
	case run_lock::held:
		break;
	case run_lock::absent:
		// A file an earlier run left, gone since the run found it: another
		// run finished it meanwhile.
		if (path_.host != run_.settings.files.incoming.host)
			return import_start::nothing;
		return no_incoming_file(run_, path_, out);
	case run_lock::not_a_file:
		out << "Could not find " << path_.shown << "\n";
		return import_start::nothing;
	case run_lock::unreadable:
		cannot_read_incoming(run_, path_, incoming_.cause(), out);
		return import_start::failed;
	case run_lock::busy:
		out << "Another run is importing " << path_.shown << "\n";
		return import_start::busy;
	}
	// In a wall directory that cannot be searched, no file of the node can
	// be opened: its progress file would be reported as unreadable, though
	// the directory is what to mend.
	const node_files& files = run_.settings.files;
	std::string cause;
	if (!may_search(directory_of(files.store.host), cause)) {
		print_red_line(out, run_.settings.style, "Cannot open " + files.store.shown + " file");
		run_.causes.report(wall_directory_of(files).shown,
		                   "the wall directory cannot be searched by this user (" + cause + ")");
		return import_start::failed;
	}
	if (!gather_senders_when_worth_it()) {
		cannot_read_incoming(run_, path_, incoming_.cause(), out);
		return import_start::failed;
	}
	switch (find_start(out)) {
	case start_point::first_byte:
	case start_point::going_on:
		return import_start::ready;
	case start_point::whole_done:
		// A run was removing it when it was stopped; every entry is done.
		if (!remove_file(path_.host).failed() && !sync_directory_of(path_.host).failed())
			(void)remove_file(progress_shown_.host);
		return import_start::nothing;
	case start_point::cannot_read:
	case start_point::cannot_write:
		return import_start::failed;
	case start_point::read_failed:
		cannot_read_incoming(run_, path_, incoming_.cause(), out);
		return import_start::failed;
	}
	return import_start::failed;
}

// Holding every name of a long list costs more than reading the incoming
// file once more for the names its entries give: then the lists are read
// for those alone. Gives false when the reader cannot go back to the start.
bool file_import::gather_senders_when_worth_it()
{
	use_senders(run_.lists, nullptr);
	if (!worth_gathering_senders(run_.settings.files, incoming_.identity().length))
		return true;
	auto senders = std::make_shared<sender_names>();
	switch (incoming_.gather_senders(*senders)) {
	case incoming_file::senders_look::gathered:
		use_senders(run_.lists, senders);
		return true;
	case incoming_file::senders_look::not_gathered:
		return true;
	case incoming_file::senders_look::read_failed:
		break;
	}
	return false;
}

void file_import::note_list_appended(bool created)
{
	list_appended_ = true;
	list_created_ = list_created_ || created;
	list_changed_ = true;
}

void file_import::note_list_replaced()
{
	list_changed_ = true;
}

// The incoming file stays as it was read: the kept file goes, and the records
// that this run stored from the incoming file are taken back, so that the
// next run stores them once, not twice. Records of a file that is no longer
// there stay.
void file_import::take_back_if_still_there(std::ostream& out)
{
	// The progress file tells the next run where to go on: the records stay.
	if (progress_.active() || !incoming_.still_there_as_read())
		return;
	const file_path& store = run_.settings.files.store;
	const int taken = take_back_records(store, stored_, run_.settings.lock_wait_ms);
	if (taken > 0) {
		taken_back_ = taken;
		print_red_line(out, run_.settings.style,
		               "Took back " + std::to_string(taken) + " records of this run off " +
		                   store.shown + " file");
	}
}

// The incoming file stays, after what the run wrote was flushed: its
// progress file, flushed too, tells the next run where to go on; without
// one, the records are taken back.
void file_import::keep_for_next_run(std::ostream& out)
{
	if (progress_.active())
		(void)flush(out);
	take_back_if_still_there(out);
}

void file_import::leave_as_read(std::ostream& out)
{
	incoming_.leave_as_read();
	take_back_if_still_there(out);
}

// Puts `count` entries, the ones `which` names, at the incoming file's path,
// and says where they stand: "Keeping <count> entries in <file>". When they
// cannot be put there: "Cannot write <path>", and they stand beside it or in
// the wall directory, or in the file that was read; when they stand in no
// file, no "Keeping" line, and a cause line says so. Gives true when they
// are in place.
bool file_import::place_entries(int count, which_entries which, std::ostream& out)
{
	const int wait = run_.settings.lock_wait_ms;
	const kept_placed placed =
	    which == which_entries::late_bytes ? incoming_.place_late(wait) : incoming_.place_kept(wait);
	// Until the new name is on disk, a power cut can bring the file that
	// was read back: its progress file stays for it, and goes with the
	// clean-up once that file is gone for good.
	if ((placed == kept_placed::in_place || placed == kept_placed::left_beside) &&
	    incoming_.unflushed().empty())
		progress_.remove();
	const std::string keeping = "Keeping " + std::to_string(count) + " entries in ";
	if (placed != kept_placed::not_left)
		summary_.kept += count;
	switch (placed) {
	case kept_placed::in_place:
		out << keeping << path_.shown << "\n";
		if (!incoming_.unflushed().empty())
			note_unflushed(run_, path_.shown, incoming_.unflushed());
		return true;
	case kept_placed::incoming_stays:
		out << keeping << path_.shown << "\n";
		out << "Cannot write " << path_.shown << "\n";
		run_.causes.report(path_.shown, incoming_.cause());
		keep_for_next_run(out);
		break;
	case kept_placed::left_beside: {
		const std::string& left = incoming_.left_path();
		const std::string shown =
		    incoming_.left_in_wall_directory()
		        ? file_path_of(run_.settings.files.wall_dir + left.substr(left.rfind('/') + 1)).shown
		        : shown_beside(path_, left);
		out << keeping << shown << "\n";
		out << "Cannot write " << path_.shown << "\n";
		// The next run imports it first.
		run_.causes.report(shown, incoming_.cause());
		break;
	}
	case kept_placed::not_left:
		out << "Cannot write " << path_.shown << "\n";
		run_.causes.report(path_.shown, incoming_.cause());
		run_.causes.report(path_.shown,
		                   std::to_string(count) + " entries could not be kept anywhere");
		break;
	}
	return false;
}

// Places what a program appended without the file's lock after the file was
// removed or replaced. Gives true when there was any.
bool file_import::place_late_bytes(std::ostream& out)
{
	const int late = incoming_.keep_late_bytes();
	if (late == 0)
		return false;
	(void)place_entries(late, which_entries::late_bytes, out);
	return true;
}

// The end of a pass that kept no entry: the incoming file goes, in an order
// that a cut at any moment cannot confuse. It is taken out of its path to
// the run's own name, so that a delivery in its place is never removed; its
// progress file says that the whole file is done; the file goes; and only
// then the progress file.
file_end file_import::end_by_removal(std::ostream& out)
{
	out << "Removing old " << path_.shown << "\n";
	switch (incoming_.take_out()) {
	case incoming_removal::removed:
		break;
	case incoming_removal::another_file:
		// The file that was read is no longer at the path: its life ended.
		progress_.remove();
		return file_end::another_file;
	case incoming_removal::failed:
		out << "Cannot remove " << path_.shown << "\n";
		run_.causes.report(path_.shown, incoming_.cause());
		incoming_.leave_as_read();
		keep_for_next_run(out);
		return file_end::stays;
	}
	// Marked done only once the move is on disk: a power cut that undid
	// it would leave the file at its path with a progress file that calls
	// it done, and the next run would take it for a new one.
	bool durable = incoming_.unflushed().empty();
	if (!durable)
		note_unflushed(run_, path_.shown, incoming_.unflushed());
	if (durable && !on_progress_file(&progress_file::mark_whole_done, out))
		return file_end::stays;
	switch (incoming_.remove()) {
	case incoming_removal::removed:
	case incoming_removal::another_file:
		break;
	case incoming_removal::failed:
		out << "Cannot remove " << path_.shown << "\n";
		run_.causes.report(path_.shown, incoming_.cause());
		return file_end::stays;
	}
	if (!incoming_.unflushed().empty()) {
		note_unflushed(run_, path_.shown, incoming_.unflushed());
		durable = false;
	}
	if (durable)
		progress_.remove();
	return place_late_bytes(out) ? file_end::kept : file_end::removed;
}

file_end file_import::finish(pass_end pass, std::ostream& out)
{
	let_store_go(out);
	out << "\n";
	if (pass == pass_end::read_failed) {
		out << "Cannot read " << path_.shown << "\n";
		run_.causes.report(path_.shown, incoming_.entries().cause());
	}
	// A stop that comes from here on changes nothing.
	const int signal = stop_signal();
	if (signal != 0)
		out << "Stopped by signal " << signal << "\n";
	read_whole_ = signal == 0 && pass == pass_end::read_to_end;

	incoming_.look_for_more();
	// Nothing leaves the incoming file before what the run wrote is safe,
	// and the progress file counts nothing that is not.
	file_end end = file_end::stays;
	if (pass == pass_end::progress_failed) {
		// Nothing is taken back: the progress file, as far as it was
		// written, and the store tell the next run what this one did.
		(void)flush_written(out);
		incoming_.leave_as_read();
	} else if (!flush_written(out)) {
		leave_as_read(out);
	} else if (!on_progress_file(&progress_file::flush, out)) {
		incoming_.leave_as_read();
	} else {
		if (run_.settings.before_last_look)
			run_.settings.before_last_look();
		// The last look at the incoming file comes after every flush, right
		// before it is replaced or removed.
		incoming_.look_for_more();
		if (incoming_.kept_count() == 0) {
			end = end_by_removal(out);
		} else {
			if (place_entries(incoming_.kept_count(), which_entries::kept, out))
				(void)place_late_bytes(out);
			end = file_end::kept;
		}
	}
	// A progress file that stays counts, for the next run, what this one
	// did.
	progress_.close();
	summary_.stored = stored_.records - taken_back_;
	tell_summary(run_.causes, summary_, path_.shown, run_.settings.files.bad_list.shown);
	return end;
}
