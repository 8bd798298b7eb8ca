#include "walldata/entry_form.h"

bool is_end_mark(std::string_view line)
{
	return line.size() >= 3 && line[0] == '\x01' && line[1] == '\x01' && line[2] == '\x01';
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
