// The form of an entry of the incoming wall file: a header line, a second
// line that is a subject or a control word, text lines, and an end mark.
#pragma once

#include <string_view>

// Gives true when `line` is an end mark: its first three bytes are 0x01.
bool is_end_mark(std::string_view line);

// The control words: an entry whose second line is one of them manages the
// node list instead of carrying a message.
enum class control_word { none, add, list_sites, remove };

// Gives the control word that the whole of `second_line` is, or none.
control_word control_word_of(std::string_view second_line);
