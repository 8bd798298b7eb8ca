// Going on where an earlier run stopped, and noting in the progress file how
// far this run has come, entry by entry.
#pragma once

#include "run/run_state.h"
#include "walldata/incoming_file.h"

#include <ostream>

// Where the pass over the file just locked begins.
enum class start_point {
	first_byte,  // the start of the file
	going_on,    // behind the entries an earlier run finished
	cannot_read, // its progress file is there but cannot be read: the run
	             // touches nothing, since starting at the first byte would
	             // store its records twice (a line and a cause line said so)
	read_failed, // the incoming file could not be read up to where the
	             // earlier run stopped: incoming.cause() says why
};

// Looks for the progress file of the incoming file `path`, open and locked
// in `incoming`; puts the reader where the pass begins and begins this run's
// progress file. Prints one line when it goes on, or when a progress file is
// there that cannot be trusted.
start_point find_start(run_state& run, const file_path& path, incoming_file& incoming,
                       std::ostream& out);

// Notes that the entry read last is finished (`kept` is its span when it was
// kept); at least once a second, what the run wrote is flushed, the store
// first, and then the progress file.
void note_finished(run_state& run, incoming_file& incoming, const kept_span* kept);

// Notes that the entry of `span`, which the earlier run kept, was tried
// again: done, or `kept` again.
void note_retried(run_state& run, const kept_span& span, bool kept);

// The file's life has ended (removed, or replaced by its kept entries): its
// progress file goes too.
void end_progress(run_state& run);

// Removes, without a line, the progress files whose incoming file is at none
// of the paths a run imports from.
void remove_stale_progress_files(const run_state& run, const std::vector<std::string>& incoming);
