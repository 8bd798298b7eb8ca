/*
 * Composes the run's messages for standard error and drops repeated failures. tell_once checks
 * each message against told_, inform does not, and both hand their line to write, which keeps it
 * in order with standard output.
 */
#include "run/cause_lines.h"

#include <utility>

void write_line(std::ostream& err, bool levels, line_level level, std::string_view line)
{
	if (levels) {
		switch (level) {
		case line_level::error:
			err << "<3>";
			break;
		case line_level::warning:
			err << "<4>";
			break;
		case line_level::info:
			err << "<6>";
			break;
		}
	}
	err << line << "\n";
}

void cause_lines::tell_once(line_level level, std::string_view shown, std::string_view cause)
{
	// The two-stream constructor sets err_ and out_ together, so this test also covers the out_
	// that write dereferences unchecked.
	if (err_ == nullptr || cause.empty())
		return;
	std::string line = "wall_importer: ";
	line.append(shown).append(": ").append(cause);
	std::string key = line;
	if (levels_)
		key.insert(0, 1, static_cast<char>('0' + static_cast<int>(level)));
	if (!told_.insert(std::move(key)).second)
		return;
	write(level, line);
}

void cause_lines::inform(std::string_view line)
{
	if (err_ == nullptr)
		return;
	write(line_level::info, std::string("wall_importer: ").append(line));
}

void cause_lines::write(line_level level, std::string_view line)
{
	out_->flush();
	if (shared_ != nullptr && shared_->line_open()) {
		*err_ << '\n';
		shared_->note_line_ended();
	}
	write_line(*err_, levels_, level, line);
	err_->flush();
}
