// Control entries: an entry whose second line is "ADD", "LIST SITES" or
// "DELETE" manages the node list instead of carrying a message.
#pragma once

#include "platform/text_file.h"

#include <ostream>
#include <string_view>

struct run_state;

enum class control_word { none, add, list_sites, remove };

// Gives the control word that the whole of `second_line` is, or none.
control_word control_word_of(std::string_view second_line);

// Handles the control entry `word` sent by `node`, whose header and second
// line have been read from `incoming`. Gives 1 when it has read the entry
// through its end mark, 0 when the caller must still skip to it, -1 when
// reading `incoming` failed.
int handle_control_entry(run_state& run, control_word word, std::string_view node,
                         text_reader& incoming, std::ostream& out);
