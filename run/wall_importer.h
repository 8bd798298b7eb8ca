// One run of the wall importer: the incoming wall file and the files that
// earlier runs left for it, each imported whole (file_import), and the
// run's exit status.
#pragma once

#include "run/run_state.h"

#include <ostream>

// Imports the kept files that earlier runs could not put in the incoming
// file's place (oldest first), then the incoming wall file of the run's
// files, each under the run lock, and then removes each, or puts its kept
// entries in its place; a kept file that another run holds ends the run
// there. Gives the exit status: 0 when every entry was done or refused on
// purpose, when there was no incoming file in a network directory that is
// there, or when another run holds it; 255 when the network directory is not
// there, any entry is kept, the file could not be removed, the path now
// names another file or none, a read failed, a stop signal came, or
// bullet.exe could not be started. Whenever the incoming file has to stay as
// it was read, the records this run stored from it are taken back off the
// store, so that the next run stores them once.
int import_wall_file(run_state& run, std::ostream& out);
