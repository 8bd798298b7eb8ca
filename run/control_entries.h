// Control entries: an entry whose second line is "ADD", "LIST SITES" or
// "DELETE" manages the node list instead of carrying a message.
#pragma once

#include "run/run_state.h"
#include "walldata/entry_form.h"

#include <ostream>
#include <string_view>

// What a control entry's handler did.
struct control_result {
	entry_end end;      // how the entry ends
	bool read_through;  // true when the handler read the entry through its
	                    // end mark (or to the end of the text); else the
	                    // caller must still skip to the end mark
};

// Handles the control entry `word` sent by `node`, whose header and second
// line have been read from `entries`.
control_result handle_control_entry(run_state& run, control_word word, std::string_view node,
                                    entry_reader& entries, std::ostream& out);
