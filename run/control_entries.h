// Control entries: an entry whose second line is "ADD", "LIST SITES" or
// "DELETE" manages the node list instead of carrying a message.
#pragma once

#include "run/file_import.h"
#include "walldata/entry_form.h"

#include <ostream>
#include <string_view>

// Handles the control entry `word` sent by `node`, whose header and second
// line have been read from `entries`: acts on it (an ADD appends, and the
// hub starts bullet.exe, before the rest of the entry is read), then reads
// the entry through its end mark. Gives how the entry ends.
entry_end handle_control_entry(file_import& f, control_word word, std::string_view node,
                               entry_reader& entries, std::ostream& out);
