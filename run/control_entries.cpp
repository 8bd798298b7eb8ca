#include "run/control_entries.h"

#include "run/wall_importer.h"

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

int handle_control_entry(run_state&, control_word, std::string_view, text_reader&, std::ostream&)
{
	// Not yet acted on: the entry is only kept out of the store.
	return 0;
}
