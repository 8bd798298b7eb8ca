// One run of the wall importer: the role, the node's files, the pass over
// the incoming wall file entry by entry, and the end of the run.
//
// Every entry of the incoming file ends the run in one of three states:
// done (stored, or its control action done), refused on purpose (a bad-list
// sender, a DELETE, a listing the hub ignores, an entry cut off by the end
// of the file, text behind a Ctrl-Z), or kept: left, byte for byte, in the
// incoming file for the next run.
#pragma once

#include "platform/text_file.h"
#include "run/run_state.h"

#include <ostream>

// Reads the entries of `incoming` (the incoming wall file of `run`) until
// its end, storing the wall messages, handing control entries on and
// copying kept entries to `run.kept`. Gives 0 when the end was reached, -1
// when a read failed, -2 when a stop signal came, -3 when the kept file
// could not be written; after -1 and -2, `run.unread_from` tells where the
// unread rest starts.
int import_entries(run_state& run, text_reader& incoming, std::ostream& out);

// Imports the kept files that earlier runs could not put in the incoming
// file's place (oldest first), then the incoming wall file of `run.files`,
// each under the run lock, and then removes each, or puts its kept entries
// in its place; a kept file that another run holds ends the run there. Gives the exit
// status: 0 when every entry was done or refused on purpose, when there was
// no incoming file in a network directory that is there, or when another run
// holds it; 255 when the network directory is not there, any entry is kept,
// the file could not be removed, the path now names another file or none, a
// read failed, a stop signal came, or bullet.exe could not be started. Whenever the incoming file has to stay as it was read, the records
// this run stored from it are taken back off the store, so that the next run
// stores them once.
int import_wall_file(run_state& run, std::ostream& out);
