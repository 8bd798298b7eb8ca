// One run of the wall importer: the role, the directory files, the pass over
// the incoming wall file entry by entry, and the end of the run.
#pragma once

#include "platform/clock_random.h"
#include "platform/program_start.h"
#include "platform/text_file.h"
#include "walldata/wall_store.h"

#include <ostream>
#include <span>
#include <string>
#include <string_view>

// Everything a run carries from start-up to its end.
struct run_state {
	bool hub_mode = false;
	std::string net_dir = ".\\";
	std::string wall_dir = ".\\";
	wall_rng rng;
	// Flush the output after each progress dot (when it is a terminal).
	bool flush_progress = false;
	// The record being filled, cleared at every entry.
	wall_record record{};
	// Set once this run has written the node list, so that it is flushed to
	// stable storage before the incoming file goes.
	bool node_list_written = false;
	// How the hub starts a program for a new node (run_program, or a stand-in).
	int (*start_program)(const std::string& name, std::string_view argument) = run_program;
};

// Gives true when `args` (without the program name) is exactly one word equal
// to "hub" in any letter case.
bool is_hub_mode(std::span<const std::string_view> args);

// Sets `prefix` from the first line of the directory file at `dos_path`: the
// line without its line end, with a backslash appended unless it is empty or
// already ends in a separator. A file that cannot be opened or read, or is
// empty, leaves `prefix` as it was.
void read_directory_file(const std::string& dos_path, std::string& prefix);

// Gives the DOS path of the incoming wall file in the network directory.
std::string incoming_wall_path(std::string_view net_dir);

// Gives true when `line` is an end mark: its first three bytes are 0x01.
bool is_end_mark(std::string_view line);

// Reads the entries of `incoming` until its end, storing the wall messages
// and handing control entries on. Gives 0 when the end was reached, -1 when a
// read failed.
int import_entries(run_state& run, text_reader& incoming, std::ostream& out);

// Imports the incoming wall file of `run.net_dir` and removes it. Gives the
// exit status: 0 when the file was removed or was not there, 255 when it
// could not be read through, flushed or removed (it is left in place when
// the read or the flush of the store or node list failed).
int import_wall_file(run_state& run, std::ostream& out);

// The whole run in the current directory, with the command-line words `args`
// (without the program name). Gives the exit status. The single word
// "--help" or "--version" prints the usage or the version instead, touches
// no file and gives 0.
int run_wall_importer(std::span<const std::string_view> args, std::ostream& out,
                      bool out_is_terminal);
