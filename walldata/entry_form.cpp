/*
 * Splits the text of an incoming wall file into entries. entry_reader takes one line a call:
 * place_ says which part is due, the line goes into parts_, and place_ moves on until ends() sets
 * it back, so that the next call begins a new entry. gather_senders walks the same form in blocks
 * and looks only at headers; both must agree on where an entry ends, or the gathered nodes would
 * not match the entries read later.
 */
#include "walldata/entry_form.h"

bool is_end_mark(std::string_view line)
{
	return line.starts_with(end_mark_bytes);
}

control_word control_word_of(std::string_view second_line)
{
	// The whole line must match, case and blanks included: "ADD " with a trailing blank is an
	// ordinary subject.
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
		// The parts are cleared here and not when an entry ends, so the caller can still use them
		// after the last step. The offset is noted before the line is read, so start_ is where the
		// header begins.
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
		// The swap avoids a copy and leaves the old text in line_, which the next read overwrites.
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
	// The name starts at index 6: a header of 8 characters gives a name of 2, one of 20 gives
	// indexes 6 to 14. Without a NUL, find gives npos and the name stays whole.
	const std::string_view name = header.substr(6, max_node_name);
	return name.substr(0, name.find('\0'));
}

senders_gathered gather_senders(text_reader& in, sender_names& into)
{
	// Past a header and short of the end mark, as entry_reader reads an
	// entry: an end mark ends the entry, one standing as the second line
	// too, and one where a header belongs ends an entry that has none.
	bool in_entry = false;
	// Both callbacks share in_entry, so an entry begun in one can be ended in the other. A false
	// result means that `into` took no more names, and stops the reading.
	const auto take = [&in_entry, &into](std::string_view line) {
		if (is_end_mark(line))
			in_entry = false;
		else if (!in_entry) {
			in_entry = true;
			return into.take(node_of_header(line));
		}
		return true;
	};
	// Of an entry's lines only the header is looked at.
	const auto take_block = [&in_entry, &take](std::string_view lines) {
		line_block block(lines);
		while (!block.at_end()) {
			if (!in_entry) {
				if (!take(block.next_line()))
					return false;
			} else if (block.pass_line_starting(end_mark_bytes))
				in_entry = false;
		}
		return true;
	};
	switch (in.read_blocks(take_block, take)) {
	case line_read::line:
		return senders_gathered::too_many;
	case line_read::ended:
		// Reached only when the whole text was gone through; after the other outcomes `into` holds
		// just part of the names.
		into.index_taken();
		return senders_gathered::all;
	case line_read::failed:
		break;
	}
	return senders_gathered::read_failed;
}
