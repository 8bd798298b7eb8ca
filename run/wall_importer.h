// One run of the wall importer: the role, the node's files, the pass over
// the incoming wall file entry by entry, and the end of the run.
//
// Every entry of the incoming file ends the run in one of three states:
// done (stored, or its control action done), refused on purpose (a bad-list
// sender, a DELETE, a listing the hub ignores, an entry cut off by the end
// of the file, text behind a Ctrl-Z), or kept: left, byte for byte, in the
// incoming file for the next run.
#pragma once

#include "run/run_state.h"
#include "walldata/incoming_file.h"

#include <ostream>

// How the pass over the entries of an incoming file ended.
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

// Reads the entries of `incoming` (the incoming wall file of `run`, open
// under the run lock) until its end, storing the wall messages, handing
// control entries on, and keeping in `incoming` what waits for the next run.
pass_end import_entries(run_state& run, incoming_file& incoming, std::ostream& out);

// Imports the kept files that earlier runs could not put in the incoming
// file's place (oldest first), then the incoming wall file of the run's
// files, each under the run lock, and then removes each, or puts its kept
// entries in its place; a kept file that another run holds ends the run
// there. Gives the exit status: 0 when every entry was done or refused on purpose, when there was
// no incoming file in a network directory that is there, or when another run
// holds it; 255 when the network directory is not there, any entry is kept,
// the file could not be removed, the path now names another file or none, a
// read failed, a stop signal came, or bullet.exe could not be started.
// Whenever the incoming file has to stay as it was read, the records this
// run stored from it are taken back off the store, so that the next run
// stores them once.
int import_wall_file(run_state& run, std::ostream& out);
