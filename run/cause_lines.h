// What the run tells on standard error: why a failure happened, beside the
// line that standard output shows for it ("wall_importer: <path>: <cause>",
// once a run for each file and cause, so that a log which takes both streams
// says what to mend without repeating it for every entry), and what it did
// with each file (its summary and its refusals), told every time. In the
// journal each line carries its level.
#pragma once

#include "platform/console_stream.h"

#include <ostream>
#include <set>
#include <string>
#include <string_view>

// How much a line on standard error matters, as the journal files it.
enum class line_level {
	error,   // a failure that makes the exit status 255; a usage error
	warning, // the run goes on without what the line names
	info,    // what the run did
};

// Writes `line` and a line end on `err`, led by the journal's prefix for
// `level` ("<3>", "<4>" or "<6>") when `levels` is set.
void write_line(std::ostream& err, bool levels, line_level level, std::string_view line);

// How standard error is taken, as the program finds it at its start.
struct error_form {
	// By the journal: each line is led by its level.
	bool levels = false;
	// Standard output goes to the same stream of the journal: a line of
	// standard error must not begin behind an unfinished line of standard
	// output (the dots), where the journal would not see its level.
	bool shares_output_stream = false;
};

class cause_lines {
public:
	cause_lines() = default;
	// Lines go to `err`, after `out` is flushed so that they stand in order
	// with what it shows; each led by its level's prefix when `levels` is
	// set (standard error is the journal's).
	cause_lines(std::ostream& out, std::ostream& err, bool levels = false)
	    : out_(&out), err_(&err), levels_(levels)
	{
	}

	// Tells why `shown` (a path as messages show it, or a program's name)
	// failed, unless this run told the same already. Nothing is told when
	// `cause` is empty or no stream is set.
	void report(std::string_view shown, std::string_view cause)
	{
		tell_once(line_level::error, shown, cause);
	}

	// The same for a cause that the run goes on after, doing without what
	// it names (a list that counts as empty, no progress file): a warning.
	// In the journal, where the level is part of the line, the same cause
	// told later as a failure is told again.
	void warn(std::string_view shown, std::string_view cause)
	{
		tell_once(line_level::warning, shown, cause);
	}

	// Tells "wall_importer: <line>" as information, however often it was
	// told before (nothing when no stream is set).
	void inform(std::string_view line);

	// Standard output, `out`, and standard error are one stream: a line
	// told while a line of `out` is unfinished starts with a line end,
	// which ends that line for both.
	void share_stream_with(console_stream& out) { shared_ = &out; }

private:
	void tell_once(line_level level, std::string_view shown, std::string_view cause);
	void write(line_level level, std::string_view line);

	std::ostream* out_ = nullptr;
	std::ostream* err_ = nullptr;
	bool levels_ = false;
	console_stream* shared_ = nullptr;
	// The lines told, each with its level when levels are shown.
	std::set<std::string> told_;
};
