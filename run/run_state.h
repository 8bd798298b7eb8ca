// What a run carries from start-up to its end, and how each entry of the
// incoming wall file ended.
#pragma once

#include "platform/clock_random.h"
#include "platform/console.h"
#include "platform/program_start.h"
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
	// Set when a directory could not be flushed after a file was put in
	// place or removed there: the change stands, but may not survive a
	// power cut.
	bool directory_unflushed = false;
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

// Looks `name` up in `list` for the run. A list that is not there or cannot
// be opened prints "Cannot open <list>", and one whose reading failed
// "Cannot read <list>", each with its cause line.
list_answer look_up(run_state& run, const file_path& list, std::string_view name,
                    std::ostream& out);

// Notes, with its cause line, that the directory of `shown` could not be
// flushed after a change (`cause` says why), so that the run exits 255.
void note_unflushed(run_state& run, const std::string& shown, const std::string& cause);
