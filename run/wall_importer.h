// One run of the wall importer: the role, the node's files, the pass over
// the incoming wall file entry by entry, and the end of the run.
//
// Every entry of the incoming file ends the run in one of three states:
// done (stored, or its control action done), refused on purpose (a bad-list
// sender, a DELETE, a listing the hub ignores, an entry cut off by the end
// of the file, text behind a Ctrl-Z), or kept: left, byte for byte, in the
// incoming file for the next run.
#pragma once

#include "platform/clock_random.h"
#include "platform/console.h"
#include "platform/program_start.h"
#include "platform/text_file.h"
#include "run/cause_lines.h"
#include "run/kept_entries.h"
#include "walldata/node_files.h"
#include "walldata/node_list.h"
#include "walldata/wall_store.h"

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

// How an entry ended.
enum class entry_end {
	done,        // done or refused on purpose
	kept,        // read through its end mark and kept for the next run
	cut_off,     // the text ended before its end mark: refused
	read_failed, // a read failed part-way: it and all after it are kept
	stopped,     // a stop signal came: it and all after it are kept
};

// Everything a run carries from start-up to its end.
struct run_state {
	bool hub_mode = false;
	node_files files;
	wall_rng rng;
	// How the run's lines are shown (colour, progress flushed).
	console_style style;
	// The record being filled, cleared at every entry.
	wall_record record{};
	// Why failures happened, on standard error.
	cause_lines causes;
	// Once a wall message of the run could not be stored, or the bad list
	// could not tell whether its sender is refused, every later one is kept
	// without trying the store, so that the wall keeps its order and a stuck
	// store is waited for once.
	bool store_failed = false;
	// What the run wrote, to be flushed before the incoming file changes (and
	// the records taken back when it must stay as it was read).
	stored_span stored;
	bool store_created = false;
	bool node_list_appended = false;
	// Set when bullet.exe could not be started for a new node.
	bool program_failed = false;
	// The entries kept for the next run.
	kept_entries kept;
	// Where the unread rest of the incoming file starts after a read error
	// or a stop, and where an entry that the end of the file cut off starts
	// (-1: none).
	off_t unread_from = -1;
	off_t cut_off_from = -1;
	// How the hub starts a program for a new node (run_program, or a stand-in).
	int (*start_program)(const std::string& name, std::string_view argument) = run_program;
	// For tests: called at the end of a run, after every flush and before
	// the last look at the incoming file.
	std::function<void()> before_last_look;
};

// Gives true when `line` is an end mark: its first three bytes are 0x01.
bool is_end_mark(std::string_view line);

// Looks `name` up in `list` for the run. A list that is not there or cannot
// be opened prints "Cannot open <list>", and one whose reading failed
// "Cannot read <list>", each with its cause line.
list_answer look_up(run_state& run, const file_path& list, std::string_view name,
                    std::ostream& out);

// Gives true when `answer` cannot tell whether the name is in the list: the
// list is there but could not be read. A list that is not there holds no
// name.
bool cannot_tell(list_answer answer);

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
