// What a run carries from start-up to its end, whichever incoming file it
// imports.
#pragma once

#include "platform/clock_random.h"
#include "platform/console.h"
#include "platform/console_stream.h"
#include "platform/file_lock.h"
#include "platform/program_start.h"
#include "run/cause_lines.h"
#include "walldata/node_files.h"
#include "walldata/node_list.h"
#include "walldata/wall_store.h"

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

// What a run is given at its start; nothing changes it during the run.
struct run_settings {
	bool hub_mode = false;
	// The words of a command line that is neither empty nor the word "hub"
	// ("" otherwise): such a run is an ordinary node, but keeps a listing
	// instead of replacing the node list with it, so that a mistyped "hub"
	// never destroys the hub's list.
	std::string not_hub_words;
	node_files files;
	// How the run's lines are shown (colour, progress flushed).
	console_style style;
	// Set by --quiet: no banner, no dot for each message and no "Non-added
	// node" line on standard output; every other line as ever.
	bool quiet = false;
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
	// Why, when letting the store go found that what it wrote may not have
	// reached it (store_unsure) and no line has told it yet.
	std::optional<std::string> store_unsure_untold;
	// Once a wall message of the run could not be stored, or the bad list
	// could not tell whether its sender is refused, every later one is kept
	// without trying the store, so that the wall keeps its order and a stuck
	// store is waited for once.
	bool store_failed = false;
	// Set when bullet.exe could not be started for a new node.
	bool program_failed = false;
	// Set when a directory could not be flushed after a file was put in
	// place or removed there: the change stands, but may not survive a
	// power cut.
	bool directory_unflushed = false;
	// Set when letting the store go reported that records written while the
	// run held it may not have reached it: the end of the file being
	// imported then leaves it as it was read, as after a failed flush.
	bool store_unsure = false;
};

// A run: its settings, its ledger, the colours it draws and where it says
// why failures happened (on standard error).
struct run_state {
	run_settings settings;
	run_ledger ledger;
	wall_rng rng;
	cause_lines causes;
	// The store while the run holds it through a burst of records, and the
	// burst.
	store_hold store;
	// The node list and the bad list as look_up last read them.
	list_indexes lists;
	// The console, when the run writes to one: a write to it that would
	// block lets the store go first.
	console_stream* console = nullptr;
};

// Looks `name` up in `list` for the run. A list that is not there or cannot
// be opened prints "Cannot open <list>", and one whose reading failed
// "Cannot read <list>", each with its cause line: a warning for a list that
// then counts as empty (one that is not there, a node list that cannot be
// opened).
list_answer look_up(run_state& run, const file_path& list, std::string_view name,
                    std::ostream& out);

// Makes the next lookup of each list look at the file again
// (list_indexes): a list may have changed in a way the run must see.
inline void look_at_lists_again(run_state& run) { run.lists.look++; }

// The same in two steps, for a caller that must do something before a line
// is printed: the lookup, which prints nothing; whether it has a line to
// print; and its line.
list_lookup find_in_list(run_state& run, const file_path& list, std::string_view name);
inline bool has_a_line(const list_lookup& found)
{
	return found.answer != list_answer::listed && found.answer != list_answer::not_listed;
}
void tell_lookup(run_state& run, const file_path& list, const list_lookup& found,
                 std::ostream& out);

// Notes, with its cause line, that the directory of `shown` could not be
// flushed after a change (`cause` says why), so that the run exits 255.
void note_unflushed(run_state& run, const std::string& shown, const std::string& cause);

// The red line for a store that failed ("<what><store> file"), with its
// cause line.
void report_store_failure(run_state& run, const char* what, const std::string& cause,
                          std::ostream& out);
