// How wall_dump shows the records of a wall store: on a terminal (decoded
// from the wall's code page into the reader's encoding, with every byte that
// could drive the terminal escaped), as JSON, or as a web page.
#pragma once

#include "platform/code_page.h"
#include "walldata/wall_store.h"

#include <cstddef>
#include <string>
#include <string_view>

enum class colour_mode { automatic, always, never };

// Gives true when records are to be shown in colour: always for `always`,
// never for `never`, and for `automatic` only when standard output is a
// terminal, TERM is not "dumb" and NO_COLOR is unset or empty (`term` and
// `no_color` are the variables' values, nullptr when unset).
bool colour_shown(colour_mode mode, bool is_terminal, const char* term, const char* no_color);

enum class view_style {
	text,       // one line a record, decoded, in colour or not
	raw,        // one line a record, the fields' bytes as stored
	json,       // one JSON array of records
	json_lines, // one JSON object a line
	html,       // one standalone web page
};

class record_view {
public:
	// Prepares to show records whose texts are in `encoding` with `style`
	// (coloured when `colour`, for the text style), writing text for a
	// terminal in `terminal_encoding`; JSON and web pages are always UTF-8.
	// Gives 0, or -1 when the C library cannot turn `encoding` into them.
	int open(const std::string& encoding, const std::string& terminal_encoding, view_style style,
	         bool colour);

	// Appends to `out` what comes before the first record: for JSON the
	// opening of the array, for a web page its head, titled with `title`
	// (UTF-8 text, escaped but not decoded).
	void begin(std::string& out, std::string_view title);

	// Appends record number `index`.
	void record(std::string& out, std::size_t index, const wall_record& r);

	// Appends what comes after the last record; a web page that shows no
	// record says instead that there are no messages yet.
	void end(std::string& out);

	// Appends `bytes` as a terminal shows them: decoded, every byte below
	// 0x20 and 0x7f as \xNN, and so is a byte that cannot be decoded or
	// shown in the terminal's encoding. Gives how many columns it takes.
	std::size_t terminal_text(std::string_view bytes, std::string& out);

	// Appends `bytes`, decoded, as a JSON string (quotes included): control
	// characters as \u00NN, a byte that cannot be decoded as U+FFFD.
	void json_string(std::string_view bytes, std::string& out);

	// Appends `bytes`, decoded, as HTML text: &, <, >, " and ' as character
	// references, control bytes and bytes that cannot be decoded as \xNN.
	void html_text(std::string_view bytes, std::string& out);

private:
	void json_record(std::string& out, std::size_t index, const wall_record& r);
	void html_record(std::string& out, std::size_t index, const wall_record& r);
	void line_record(std::string& out, std::size_t index, const wall_record& r);

	text_decoder to_terminal_;
	text_decoder to_utf8_;
	view_style style_ = view_style::text;
	bool colour_ = false;
	bool first_ = true;
};
