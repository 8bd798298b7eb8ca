// Trimming the wall store: keeping its newest records and dropping the older
// ones, while runs go on appending to it. The store is never changed in
// place: the records that stay are copied to a new file beside it, which is
// renamed over it while the old store is still locked, so that a run waiting
// for that lock finds the new file at the path and appends there.
#pragma once

#include "walldata/node_files.h"

#include <string>
#include <sys/types.h>

struct trim_request {
	off_t keep = 0;       // how many of the newest whole records stay
	bool dry_run = false; // only tell what would be done
	// The store is the node's own, found through its directory files: a new
	// node has none before its first import, which is no fault. A file
	// named by the user that is not there is one.
	bool node_store = false;
};

enum class trim_result {
	trimmed,           // a new store holding the newest records stands at the path
	trimmed_unflushed, // so, but its directory could not be flushed: `cause` says why
	would_trim,        // a dry run found records to drop or a partial record to cut
	nothing_to_drop,   // no more whole records than are kept, and no partial one
	no_store_yet,      // a node_store that is not there, in a wall directory that is
	stopped,           // a stop signal came before the new store was in place
	cannot_open,       // missing, not a regular file, not to be opened, or locked
	                   // by another program past the wait
	not_a_store,       // its end breaks the record's form (look_at_store_end)
	cannot_read,       // a read of the store failed
	cannot_write,      // the new store could not be created, written or flushed
	cannot_replace,    // the new store could not be renamed over the old one
};

struct trim_outcome {
	trim_result result = trim_result::cannot_open;
	off_t records = 0;   // whole records the store held
	off_t dropped = 0;   // of them, the oldest that are (or would be) dropped
	off_t kept = 0;      // records - dropped
	off_t cut_bytes = 0; // bytes of a partial record at its end, left out of the
	                     // new store (a writer was killed in the middle of it)
	int signal = 0;      // after stopped: which signal
	std::string cause;   // after a failure, and after trimmed_unflushed: why
};

// Keeps the newest `request.keep` whole records of the store `store`. Opens
// it under its exclusive lock, waiting up to `wait_ms` milliseconds while
// another program holds it (a stop signal ends the wait). A file that is no
// wall store (look_at_store_end) is left as it was. When the store holds more
// whole records than are kept, or ends in a partial record, the records that
// stay are copied, a bounded chunk at a time, into a new file beside it with
// its permission bits, owner and group; that file is flushed and renamed
// over the store, the directory is flushed, and only then is the lock let go.
// After any failure the store is as it was and no new file is left. A dry
// run stops before the new file is made, changing nothing. A node_store
// that nothing stands at (not even a link that leads nowhere) while its
// directory is there gives no_store_yet and creates nothing; one whose
// directory is not there cannot be opened, so that a wrong wall directory
// never looks like an empty wall.
trim_outcome trim_store(const file_path& store, const trim_request& request, int wait_ms);
