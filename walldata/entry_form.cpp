#include "walldata/entry_form.h"

bool is_end_mark(std::string_view line)
{
	return line.starts_with(end_mark_bytes);
}

control_word control_word_of(std::string_view second_line)
{
	if (second_line == "ADD")
		return control_word::add;
	if (second_line == "LIST SITES")
		return control_word::list_sites;
	if (second_line == "DELETE")
		return control_word::remove;
	return control_word::none;
}

entry_step entry_reader::ends(entry_step how)
{
	place_ = place::between;
	return how;
}

entry_step entry_reader::next()
{
	if (place_ == place::between) {
		parts_ = entry_parts{};
		start_ = in_.offset();
		place_ = place::header;
	}
	switch (in_.read_line(line_)) {
	case line_read::line:
		break;
	case line_read::ended:
		return ends(entry_step::cut_off);
	case line_read::failed:
		return ends(entry_step::read_failed);
	}
	switch (place_) {
	case place::between:
	case place::header:
		if (is_end_mark(line_))
			return ends(entry_step::passed_over);
		parts_.node = node_of_header(line_);
		place_ = place::second_line;
		return entry_step::header;
	case place::second_line:
		if (is_end_mark(line_))
			return ends(entry_step::passed_over);
		parts_.second_line = line_;
		parts_.word = control_word_of(line_);
		place_ = place::text;
		return entry_step::second_line;
	case place::text:
		if (is_end_mark(line_))
			return ends(entry_step::complete);
		parts_.last_text.swap(line_);
		return entry_step::text_line;
	}
	return ends(entry_step::read_failed);
}

entry_step entry_reader::finish()
{
	entry_step step = next();
	while (step == entry_step::header || step == entry_step::second_line ||
	       step == entry_step::text_line)
		step = next();
	return step;
}

std::string_view node_of_header(std::string_view header)
{
	if (header.size() <= 6)
		return {};
	const std::string_view name = header.substr(6, max_node_name);
	return name.substr(0, name.find('\0'));
}

senders_gathered gather_senders(text_reader& in, sender_names& into)
{
	bool full = false;
	for (;;) {
		// The header, as entry_reader reads it: an end mark where it
		// belongs ends an entry that has none.
		const line_read read = in.read_lines([&into, &full](std::string_view line) {
			if (is_end_mark(line))
				return true;
			full = !into.take(node_of_header(line));
			return false;
		});
		if (full)
			return senders_gathered::too_many;
		// The second line and the text, up to the end mark: one that stands
		// as the second line ends the entry as one behind the text does.
		const line_read skipped = read == line_read::line ? in.find_line_starting(end_mark_bytes) : read;
		switch (skipped) {
		case line_read::line:
			continue;
		case line_read::ended:
			into.index_taken();
			return senders_gathered::all;
		case line_read::failed:
			return senders_gathered::read_failed;
		}
	}
}
