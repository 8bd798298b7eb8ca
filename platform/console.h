// The console the run reports on: standard output, which shows ANSI colour
// sequences, and what may be printed on it.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

// How the run's lines are shown.
struct console_style {
	// Red lines in colour; off when NO_COLOR is set and not empty.
	bool colour = true;
	// Flush after each progress dot, so that a terminal shows it at once.
	bool flush_progress = false;
};

// Gives the style for standard output: colour unless the environment
// variable NO_COLOR is set and not empty, progress flushed when standard
// output is a terminal.
console_style standard_output_style();

// Prints `line` and a line end to `out`, in bold red when `style.colour`.
void print_red_line(std::ostream& out, const console_style& style, std::string_view line);

// Gives `bytes` as they may be printed: every byte below 0x20 and 0x7f as
// "\x" and two lower-case hex digits, so that a name from another node's
// file cannot drive the terminal; every other byte as it is.
std::string printable(std::string_view bytes);

// Gives true when standard output is a terminal.
bool standard_output_is_terminal();

// Gives true when the environment variable JOURNAL_STREAM names the file
// open on `fd`: "<device>:<inode>" in decimal, as the service manager sets
// it for a service whose output goes to the journal. Each line written
// there may then begin with its priority ("<3>" and the like), which the
// journal takes off and files the line under.
bool is_journal_stream(int fd);
