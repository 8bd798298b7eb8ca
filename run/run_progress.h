// Going on where an earlier run stopped, and noting in the progress file how
// far this run has come, entry by entry.
#pragma once

#include "run/run_state.h"
#include "walldata/incoming_file.h"

#include <ostream>

// Where the pass over the file just locked begins.
enum class start_point {
	first_byte,   // the start of the file
	going_on,     // behind the entries an earlier run finished
	whole_done,   // its progress file says the whole file was done: it only
	              // waits to be removed
	cannot_read,  // its progress file is there but cannot be read: the run
	              // touches nothing, since starting at the first byte would
	              // store its records twice (a line and a cause line said so)
	cannot_write, // the progress file could not be made or flushed: nothing
	              // is imported (a line and a cause line said so)
	read_failed,  // the incoming file could not be read up to where the
	              // earlier run stopped: incoming.cause() says why
};

// Looks for the progress file of the incoming file `path`, open and locked
// in `incoming`, which is named for `named_for` (the incoming path whose
// file it is, also while that file stands under the run's own name); puts
// the reader where the pass begins and begins this run's progress file.
// Going on, it first counts as done what the stopped run did after its last
// note. Prints one line when it goes on, or when a progress file is there
// that cannot be trusted.
start_point find_start(run_state& run, const file_path& path, const std::string& named_for,
                       incoming_file& incoming, std::ostream& out);

// Notes that the entry read last is finished (`kept` is its span when it was
// kept); at least every 100 ms the note is written, and once a second, what
// the run wrote is flushed (flush_written), and then the progress file.
// Gives false once the progress file could not be written: its line is said
// and the pass ends.
bool note_finished(run_state& run, incoming_file& incoming, const kept_span* kept,
                   std::ostream& out);

// Notes that the entry of `span`, which the earlier run kept, was tried
// again: done, or `kept` again.
void note_retried(run_state& run, const kept_span& span, bool kept);

// Writes the note at once (before the store is let go, so that no other
// program can change the store behind figures that do not count its
// records yet). Gives false as note_finished does.
bool write_note(run_state& run, std::ostream& out);

// The one rule before the progress file may claim what the run wrote: the
// store's data, and its directory entry when this run created it, and the
// node list's likewise, are on stable storage. Gives true when they are; a
// failure prints its "Cannot write" line.
bool flush_written(run_state& run, std::ostream& out);

// Flushes what the run wrote and then the progress file, as at a flush
// during the run. Gives false when either failed (its line said).
bool flush_progress(run_state& run, std::ostream& out);

// Flushes the progress file alone, once flush_written said yes.
bool flush_progress_file(run_state& run, std::ostream& out);

// Marks the progress file whole done and flushes it: from here on the file
// may go. Gives false when that failed (its line said).
bool mark_whole_done(run_state& run, std::ostream& out);

// The file's life has ended (removed, or replaced by its kept entries): its
// progress file goes too.
void end_progress(run_state& run);

// Removes, without a line, the progress files in the wall directory that no
// live run holds and whose incoming file is gone.
void remove_stale_progress_files(const run_state& run);
