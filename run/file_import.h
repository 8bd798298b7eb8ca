// The import of one incoming wall file, from its open under the run lock to
// its end.
//
// Calling sequence:
//
//   file_import f(run, path, named_for);
//   if (f.begin(out) == import_start::ready) {   open, lock, find where the
//                                                pass begins, begin the
//                                                progress file
//           const pass_end pass = f.import_entries(out);
//           const file_end end = f.finish(pass, out);
//   }
//
// begin says every line of a start that went wrong; finish flushes what the
// run wrote, then removes the file or puts its kept entries in its place,
// says how the file ended, and tells the file's summary (import_summary).
// A file whose begin was not ready gets no summary: the run imported
// nothing from it. By the time finish returns the store is let
// go and the progress file closed; one that was begun and not finished
// leaves its progress file for the next run, as a kill would.
//
// Every entry of the file ends in one of three states: done (stored, or its
// control action done), refused on purpose (a bad-list sender, a DELETE, a
// listing the hub ignores, an entry cut off by the end of the file, text
// behind a Ctrl-Z), or kept: left, byte for byte, for the next run.
#pragma once

#include "run/import_summary.h"
#include "run/run_state.h"
#include "walldata/entry_form.h"
#include "walldata/incoming_file.h"
#include "walldata/progress_file.h"
#include "walldata/wall_store.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

// How an entry ended.
enum class entry_end {
	done,        // done or refused on purpose
	kept,        // read through its end mark and kept for the next run
	cut_off,     // the text ended before its end mark: refused
	read_failed, // a read failed part-way: it and all after it are kept
	stopped,     // a stop signal came: it and all after it are kept
	pass_ended,  // before it did anything, the burst's records that could not
	             // be written could not be kept either: the pass ends
	             // (write_burst_out)
};

// How an entry whose reading ended as `step` ends: as `at_end_mark` when
// it is whole; done when a stray end mark stood where a header or a second
// line belongs (the entry ends there, and nothing of it is done); as a read
// that failed; else cut off by the end of the text, which refuses it.
entry_end entry_end_of(entry_step step, entry_end at_end_mark);

// How begin ended.
enum class import_start {
	ready,   // the file is open under the run lock, the reader where the pass
	         // begins
	nothing, // nothing to import: no file in a network directory that is
	         // there, something that is not a file, a file whose entries
	         // were all done, now removed, or a file an earlier run left
	         // that another run has removed since it was found
	busy,    // another run holds it ("Another run is importing" said)
	failed,  // it cannot be imported now; its lines said why
};

// How the pass over the entries ended.
enum class pass_end {
	read_to_end,      // every entry was read
	read_failed,      // a read failed: that entry and all after it are left unread
	stopped,          // a stop signal came: the entry it came in, and all
	                  // after it, are left unread
	kept_file_failed, // an entry could not be copied to the kept file: the
	                  // incoming file must stay as it was read
	progress_failed,  // the progress file could not be written: the entries
	                  // after the last one done are left unread, and the
	                  // incoming file stays as it was read
};

// How the file ended.
enum class file_end {
	removed,      // no entry waits: the file is gone
	kept,         // entries wait for the next run: in the file's place, beside
	              // it, in the file as it was read, or in no file (a cause
	              // line said so)
	stays,        // the file stays as it was read, or where it was taken out
	              // to, for the next run: a flush, the progress file or its
	              // removal failed
	another_file, // the path names a file delivered during the run; the file
	              // that was read is gone
};

class file_import {
public:
	// The import of the file `path` (as messages show it) for the incoming
	// path `named_for`, which is path.host itself or, for the file a run
	// took out of its path or a left-over kept file, the path whose file it
	// is.
	file_import(run_state& run, const file_path& path, const std::string& named_for);
	~file_import();
	file_import(const file_import&) = delete;
	file_import& operator=(const file_import&) = delete;

	import_start begin(std::ostream& out);

	// Reads the entries until the end of the file, storing the wall
	// messages, handing control entries on, and keeping what waits for the
	// next run.
	pass_end import_entries(std::ostream& out);

	file_end finish(pass_end pass, std::ostream& out);

	// After finish: true when every entry was read and no stop came.
	bool read_whole() const { return read_whole_; }

	// What entries and control entries use while the pass goes on: the run,
	// and the file as messages show it.
	run_state& run() { return run_; }
	const file_path& path() const { return path_; }

	// Lets the store go, so that other programs get their turn at it: when a
	// waiting program's turn is due (store_hold_is_due), before the run waits
	// for another lock or starts bullet.exe, and at the end. The burst is
	// written out and the progress note that counts its records written
	// first. When the records written while the run held it may not have
	// reached it, its red "Cannot write" line is printed, every later message
	// is kept, and the file stays as it was read.
	void let_store_go(std::ostream& out);

	// Lets the store go while the run waits for its own output, without a
	// line: a failure is told by the next let_store_go.
	void let_store_go_quietly();

	// What the file's summary counts: an entry refused because `node` is in
	// the bad list, and a control entry done or ignored on purpose.
	void note_refused(std::string_view node) { note_refusal(summary_, node); }
	void note_control_entry() { summary_.control_entries++; }
	long long refused_count() const { return summary_.refused; }

	// Writes out the records that wait in the burst, in one write, and
	// prints their dots, so that the run prints and stores what it would
	// have had it written each record at once: the dot of each record
	// written, and when the write failed or was short, the dot of the record
	// it failed in, the red "Cannot write" line, and the records behind it
	// kept, as every message after a failed one is. Called before anything
	// else is printed (so that the output never waits while records wait),
	// before every letting go of the store and every flush, at a stop and
	// at the end. Gives false when the records to keep could not be kept:
	// the pass then ends (ending_).
	bool write_burst_out(std::ostream& out);

	// A control entry appended to the node list (`created`: it made the
	// list), or replaced it.
	void note_list_appended(bool created);
	void note_list_replaced();

private:
	// The entries, one at a time.
	entry_end import_entry(entry_reader& entries, std::ostream& out);
	entry_end store_message(const entry_parts& parts, std::ostream& out);
	bool stored_by_stopped_run(const entry_parts& parts);
	pass_end retry_kept_entries(std::ostream& out);

	// Where the pass begins, and the notes of how far it came.
	enum class start_point {
		first_byte,   // the start of the file
		going_on,     // behind the entries an earlier run finished
		whole_done,   // its progress file says the whole file was done: it
		              // only waits to be removed
		cannot_read,  // its progress file is there but cannot be read: the
		              // run touches nothing (a line and a cause line said so)
		cannot_write, // the progress file could not be made or flushed
		              // (said so)
		read_failed,  // the file could not be read up to where the earlier
		              // run stopped: incoming_.cause() says why
	};
	bool gather_senders_when_worth_it();
	start_point find_start(std::ostream& out);
	void go_on_from(const progress_figures& f, const file_identity& store_now);
	bool count_what_the_stopped_run_did(const file_identity& noted_list);
	void cut_torn_burst(const entry_parts& next);
	file_identity store_as_noted();
	void note_finished(const kept_span* kept);
	void note_entry(const kept_span* kept, off_t done, std::uint64_t checksum);
	void note_retried(const kept_span& span, bool kept);
	bool keep_notes(long long now, std::ostream& out);
	void look_at_lists_when_due();
	bool flush_is_due(long long now) const;
	void hand_over_figures();
	void note_list_now(progress_figures& f);
	bool write_note(std::ostream& out);
	bool on_progress_file(bool (progress_file::*step)(), std::ostream& out);
	void report_progress_failure(std::ostream& out);

	// The one rule before the progress file may claim what the run wrote:
	// the store's data, and its directory entry when this run created it,
	// and the node list's likewise, are on stable storage. Gives which file
	// could not be flushed, with `cause`.
	enum class not_flushed { none, store, node_list };
	not_flushed flush_what_was_written(std::string& cause);
	// flush_what_was_written, with the "Cannot write" line of a failure.
	// Gives true when all is on disk.
	bool flush_written(std::ostream& out);
	// flush_written, then the progress file.
	bool flush(std::ostream& out);

	// The end.
	file_end end_by_removal(std::ostream& out);
	// Which entries place_entries puts in place.
	enum class which_entries {
		kept,       // the entries the run kept
		late_bytes, // the bytes that arrived after the file was removed or
		            // replaced
	};
	bool place_entries(int count, which_entries which, std::ostream& out);
	bool place_late_bytes(std::ostream& out);
	void keep_for_next_run(std::ostream& out);
	void leave_as_read(std::ostream& out);
	void take_back_if_still_there(std::ostream& out);

	run_state& run_;
	const file_path path_;
	const std::string named_for_;
	incoming_file incoming_;
	// The progress file (inactive when it could not be written), and the
	// name messages give it.
	progress_file progress_;
	file_path progress_shown_;
	// What the progress file says now; frozen (progress_frozen_) once more
	// entries were kept than it can hold.
	progress_figures figures_;
	bool progress_frozen_ = false;
	// Set when the figures changed since the progress file last took them,
	// and when an entry finished since the notes were last kept.
	bool figures_changed_ = false;
	bool entry_finished_ = false;
	// Set once a write of the progress file failed: the pass then ends,
	// and the file stays as it was read.
	bool progress_failed_ = false;
	long long last_flush_ms_ = 0;
	// What the run wrote from this file, to be flushed before the file
	// changes (and taken back when it must stay as it was read).
	stored_span stored_;
	// The store as the run last looked at it, with its birth time.
	file_identity store_known_{};
	bool list_appended_ = false;
	bool list_created_ = false;
	// Set by a control entry that changed the node list, until the figures
	// name the list as it is now.
	bool list_changed_ = false;
	// Going on where an earlier run stopped: the whole records of the store
	// from match_at_ to match_end_ may be ones that run stored from the next
	// entries without noting them; each that holds the next message is that
	// message, done.
	off_t match_at_ = 0;
	off_t match_end_ = 0;
	// The entries that the earlier run kept, to be tried again before the
	// pass goes on behind the last entry it finished.
	kept_span retry_[progress_kept_limit]{};
	int retry_count_ = 0;
	bool read_whole_ = false;
	// What finish tells of the file; the records taken back off the store
	// count as not stored.
	import_summary summary_;
	int taken_back_ = 0;


	// The entry of each record in the burst: its bytes in the file, the
	// checksum of the bytes up to its end, and whether it is an entry that
	// an earlier run kept, tried again (whose end its caller tells).
	struct burst_entry {
		kept_span span;
		std::uint64_t checksum = 0;
		bool retried = false;
	};
	std::vector<burst_entry> burst_;
	// While records wait in the burst, the notes stay behind them: the end
	// of the entries finished since, and the checksum up to there, are
	// noted once the records are written.
	off_t finished_to_ = 0;
	std::uint64_t finished_sum_ = checksum_start;
	// Set when the burst's first record printed its dot as the store was
	// opened for it, before a line about the store.
	bool dot_printed_ = false;
	// Set while the entries an earlier run kept are tried again.
	bool retrying_ = false;
	// When the entry being read began (monotonic_ms), and what the lists
	// were last looked at after: the reads of the file made, and the time
	// (look_at_lists_when_due).
	long long entry_ms_ = 0;
	std::uint64_t reads_looked_ = 0;
	long long looked_ms_ = 0;
	// How the pass ends when keep_notes or write_burst_out end it.
	pass_end ending_ = pass_end::progress_failed;
};
