// What the run tells on standard error: why a failure happened, beside the
// line that standard output shows for it ("wall_importer: <path>: <cause>",
// once a run for each file and cause, so that a log which takes both streams
// says what to mend without repeating it for every entry), and what it did
// with each file (its summary and its refusals), told every time.
#pragma once

#include <ostream>
#include <set>
#include <string>
#include <string_view>

class cause_lines {
public:
	cause_lines() = default;
	// Lines go to `err`, after `out` is flushed so that they stand in order
	// with what it shows.
	cause_lines(std::ostream& out, std::ostream& err) : out_(&out), err_(&err) {}

	// Tells why `shown` (a path as messages show it, or a program's name)
	// failed, unless this run told the same already. Nothing is told when
	// `cause` is empty or no stream is set.
	void report(std::string_view shown, std::string_view cause);

	// Tells "wall_importer: <line>", however often it was told before
	// (nothing when no stream is set).
	void inform(std::string_view line);

private:
	std::ostream* out_ = nullptr;
	std::ostream* err_ = nullptr;
	std::set<std::string> told_;
};
