// What a run carries from start-up to its end, and how each entry of the
// incoming wall file ended.
#pragma once

#include "platform/clock_random.h"
#include "platform/console.h"
#include "platform/file_lock.h"
#include "platform/program_start.h"
#include "run/cause_lines.h"
#include "walldata/node_files.h"
#include "walldata/node_list.h"
#include "walldata/progress_file.h"
#include "walldata/wall_store.h"

#include <functional>
#include <optional>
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

// What a run is given at its start; nothing changes it during the run.
struct run_settings {
	bool hub_mode = false;
	node_files files;
	// How the run's lines are shown (colour, progress flushed).
	console_style style;
	// How the hub starts a program for a new node (run_program, or a stand-in).
	int (*start_program)(const std::string& name, std::string_view argument) = run_program;
	// For tests: called at the end of a run, after every flush and before
	// the last look at the incoming file.
	std::function<void()> before_last_look;
	// How often, at least, what the run wrote is flushed while it goes on
	// (for tests: 0, after every entry).
	long long progress_flush_ms = 1000;
	// How long a file that another program holds locked is waited for (for
	// tests: less, so that waiting one out takes a moment).
	int lock_wait_ms = usual_lock_wait_ms;
};

// What happened during a run, as far as the rest of the run and its exit
// status depend on it.
struct run_ledger {
	// What the run wrote from the file being imported, to be flushed before
	// that file changes (and the records taken back when it must stay as it
	// was read).
	stored_span stored;
	// Why, when letting the store go found that what it wrote may not have
	// reached it (store_unsure) and no line has told it yet.
	std::optional<std::string> store_unsure_untold;
	// Going on where an earlier run stopped: the whole records of the store
	// from match_at to match_end may be ones that run stored from the next
	// entries without noting them; each that holds the next message is that
	// message, done.
	off_t match_at = 0;
	off_t match_end = 0;
	// What the progress file of the file being imported says now; frozen
	// (progress_frozen) once more entries were kept than it can hold.
	progress_figures progress;
	// The progress file as messages show it; progress_failed once a write
	// of it failed: the pass then ends, and the incoming file stays as it
	// was read.
	file_path progress_shown;
	// The store as the run last looked at it with its birth time.
	file_identity store_known{};
	// The entries that the earlier run kept, to be tried again before the
	// run goes on behind the last entry it finished.
	kept_span retry[progress_kept_limit]{};
	long long last_flush_ms = 0;
	int retry_count = 0;
	// Once a wall message of the run could not be stored, or the bad list
	// could not tell whether its sender is refused, every later one is kept
	// without trying the store, so that the wall keeps its order and a stuck
	// store is waited for once.
	bool store_failed = false;
	bool node_list_appended = false;
	bool node_list_created = false;
	// Set when bullet.exe could not be started for a new node.
	bool program_failed = false;
	// Set when a directory could not be flushed after a file was put in
	// place or removed there: the change stands, but may not survive a
	// power cut.
	bool directory_unflushed = false;
	// Set when letting the store go reported that records written while the
	// run held it may not have reached it: the end then leaves the incoming
	// file as it was read, as after a failed flush.
	bool store_unsure = false;
	// Set by a control entry that appended to or replaced the node list.
	bool list_changed = false;
	bool progress_frozen = false;
	bool progress_failed = false;
};

// A run: its settings, its ledger, the colours it draws and where it says
// why failures happened (on standard error).
struct run_state {
	run_settings settings;
	run_ledger ledger;
	wall_rng rng;
	cause_lines causes;
	// The store while the run holds it through a burst of records.
	store_hold store;
	// The progress file of the file being imported (inactive when it could
	// not be written).
	progress_file progress;
	// The node list and the bad list as look_up last read them.
	list_indexes lists;
};

// Looks `name` up in `list` for the run. A list that is not there or cannot
// be opened prints "Cannot open <list>", and one whose reading failed
// "Cannot read <list>", each with its cause line.
list_answer look_up(run_state& run, const file_path& list, std::string_view name,
                    std::ostream& out);

// Notes, with its cause line, that the directory of `shown` could not be
// flushed after a change (`cause` says why), so that the run exits 255.
void note_unflushed(run_state& run, const std::string& shown, const std::string& cause);

// The red line for a store that failed ("<what><store> file"), with its
// cause line.
void report_store_failure(run_state& run, const char* what, const std::string& cause,
                          std::ostream& out);

// Lets the store go, so that other programs get their turn at it: at least
// every store_hold_limit_ms, before the run waits for another lock or starts
// bullet.exe, and at its end. When the records written while the run held it
// may not have reached it, its red "Cannot write" line is printed, every
// later message is kept, and the run's end leaves the incoming file as it
// was read.
void let_store_go(run_state& run, std::ostream& out);

// Lets the store go while the run waits for its own output, without a line:
// a failure is told by the next let_store_go.
void let_store_go_quietly(run_state& run);
