/*
 * Turns wall records into text in one of five styles: a JSON array, JSON lines, an HTML page, or
 * terminal lines either decoded or raw. The caller opens a view once, then calls begin, record for
 * each record, and end; all output is appended to the caller's string. Whether a record has been
 * written since begin is kept in `first_`, which decides separators, the opening of the list and
 * how the end looks. Outside the raw style, stored bytes are split at control bytes before
 * decoding, so those bytes come out as visible escapes.
 */
#include "tools/wall_view.h"

#include <cstdio>
#include <cstring>

namespace {

// Takes an unsigned byte because a negative char would pass the test below 0x20. Bytes from 0x80
// up are not controls here and go to the decoder.
bool is_control(unsigned char c)
{
	return c < 0x20 || c == 0x7f;
}

// Gives the columns taken: 0x1b becomes the four characters \x1b, and the fifth place in `hex` is
// for the closing NUL.
std::size_t append_hex_escape(unsigned char byte, std::string& out)
{
	char hex[5];
	std::snprintf(hex, sizeof hex, "\\x%02x", byte);
	out += hex;
	return 4;
}

std::size_t append_replacement(unsigned char, std::string& out)
{
	out += "\xef\xbf\xbd"; // U+FFFD
	return 1;
}

// Splits `bytes` into runs without control bytes, handed to `run`, and the
// control bytes between them, handed to `control`.
template <typename Run, typename Control>
void split_controls(std::string_view bytes, Run run, Control control)
{
	std::size_t start = 0;
	// Runs one step past the last byte so that a run reaching the end is handed over too. "ab",
	// 0x1b, "c" gives run "ab", control 0x1b, run "c"; empty input calls neither.
	for (std::size_t i = 0; i <= bytes.size(); i++) {
		if (i < bytes.size() && !is_control(static_cast<unsigned char>(bytes[i])))
			continue;
		if (i > start)
			run(bytes.substr(start, i - start));
		if (i < bytes.size())
			control(static_cast<unsigned char>(bytes[i]));
		start = i + 1;
	}
}

// Appends `shown` (`width` columns) and blanks up to `column` columns.
void append_column(std::string& out, const std::string& shown, std::size_t width,
                   std::size_t column)
{
	// The width comes from the caller because the size of `shown` counts bytes, not columns. Text
	// wider than the column is not cut, and two blanks follow in either case: "42" in 5 columns is
	// followed by five blanks.
	out += shown;
	if (width < column)
		out.append(column - width, ' ');
	out += "  ";
}

// The policy lets the page load nothing and run no script; only its inline style is allowed. It
// stops inside the title element, which `page_style` closes before it opens the heading.
const char page_head[] =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
    "style-src 'unsafe-inline'\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<title>";

const char page_style[] =
    "</title>\n"
    "<style>\n"
    "body { background: #000; color: #aaa; margin: 1em auto; max-width: 60em;\n"
    "  font-family: \"DejaVu Sans Mono\", \"Liberation Mono\", monospace; }\n"
    "h1 { color: #fff; font-size: 1.2em; }\n"
    "ol { list-style: none; padding: 0; }\n"
    "li { margin: 0 0 .8em; white-space: pre-wrap; }\n"
    ".head { color: #777; }\n"
    ".node { color: #ccc; }\n"
    ".text { font-weight: bold; }\n"
    ".c31 { color: #f55; } .c32 { color: #5f5; } .c33 { color: #ff5; } .c34 { color: #55f; }\n"
    ".c35 { color: #f5f; } .c36 { color: #5ff; } .c37 { color: #fff; }\n"
    ".none { color: #777; }\n"
    "</style>\n"
    "</head>\n"
    "<body>\n"
    "<h1>";

// What a page of a wall without records says in place of the list.
const char no_messages[] = "There are no messages yet.";

// Appends the UTF-8 text `text` with &, <, >, " and ' as character
// references.
void append_html_escaped(std::string_view text, std::string& out)
{
	for (const char c : text) {
		switch (c) {
		case '&': out += "&amp;"; break;
		case '<': out += "&lt;"; break;
		case '>': out += "&gt;"; break;
		case '"': out += "&quot;"; break;
		case '\'': out += "&#39;"; break;
		default: out += c; break;
		}
	}
}

} // namespace

bool colour_shown(colour_mode mode, bool is_terminal, const char* term, const char* no_color)
{
	switch (mode) {
	case colour_mode::always:
		return true;
	case colour_mode::never:
		return false;
	case colour_mode::automatic:
		break;
	}
	// An empty NO_COLOR value counts as not set.
	const bool no_colour_asked = no_color != nullptr && *no_color != '\0';
	const bool dumb = term != nullptr && std::strcmp(term, "dumb") == 0;
	return is_terminal && !dumb && !no_colour_asked;
}

// Both converters are opened whatever the style, so a failure of the terminal one fails the JSON
// and HTML styles too.
int record_view::open(const std::string& encoding, const std::string& terminal_encoding,
                      view_style style, bool colour)
{
	style_ = style;
	colour_ = colour;
	first_ = true;
	if (to_utf8_.open(encoding, "UTF-8") != 0)
		return -1;
	return to_terminal_.open(encoding, terminal_encoding);
}

// Gives the columns appended, which line_record needs for padding: ASCII "ab" and a byte 0x07 give
// 2 + 4 = 6.
std::size_t record_view::terminal_text(std::string_view bytes, std::string& out)
{
	std::size_t width = 0;
	split_controls(
	    bytes, [&](std::string_view run) { width += to_terminal_.decode(run, out, append_hex_escape); },
	    [&](unsigned char c) { width += append_hex_escape(c, out); });
	return width;
}

void record_view::json_string(std::string_view bytes, std::string& out)
{
	out += '"';
	split_controls(
	    bytes,
	    [&](std::string_view run) {
		    std::string decoded;
		    to_utf8_.decode(run, decoded, append_replacement);
		    // Quotes and backslashes are escaped after decoding, since in some multibyte encodings
		    // the same byte values can be part of another character.
		    for (const char c : decoded) {
			    if (c == '"' || c == '\\')
				    out += '\\';
			    out += c;
		    }
	    },
	    [&](unsigned char c) {
		    char hex[7];
		    std::snprintf(hex, sizeof hex, "\\u%04x", c);
		    out += hex;
	    });
	out += '"';
}

void record_view::html_text(std::string_view bytes, std::string& out)
{
	split_controls(
	    bytes,
	    [&](std::string_view run) {
		    std::string decoded;
		    to_utf8_.decode(run, decoded, append_hex_escape);
		    // Escaping comes after decoding so that markup characters are sought in UTF-8, where
		    // they cannot occur inside a longer character.
		    append_html_escaped(decoded, out);
	    },
	    [&](unsigned char c) { append_hex_escape(c, out); });
}

void record_view::begin(std::string& out, std::string_view title)
{
	first_ = true;
	if (style_ == view_style::json) {
		out += '[';
	} else if (style_ == view_style::html) {
		// The title is the program's own text, not the store's: it is not
		// decoded from the store's encoding.
		out += page_head;
		append_html_escaped(title, out);
		out += page_style;
		append_html_escaped(title, out);
		out += "</h1>\n";
	}
}

void record_view::end(std::string& out)
{
	if (style_ == view_style::json) {
		// No record ends with a line break in this style, so one is added before the bracket; an
		// empty array stays "[]".
		out += first_ ? "]\n" : "\n]\n";
	} else if (style_ == view_style::html) {
		if (first_) {
			// An empty list would show a blank page, which looks broken.
			out += "<p class=\"none\">";
			append_html_escaped(no_messages, out);
			out += "</p>\n";
		} else {
			out += "</ol>\n";
		}
		out += "</body>\n</html>\n";
	}
}

void record_view::record(std::string& out, std::size_t index, const wall_record& r)
{
	switch (style_) {
	case view_style::json:
		// The comma goes before each record but the first, so none is left over before the closing
		// bracket.
		out += first_ ? "\n" : ",\n";
		json_record(out, index, r);
		break;
	case view_style::json_lines:
		json_record(out, index, r);
		out += '\n';
		break;
	case view_style::html:
		if (first_)
			out += "<ol>\n";
		html_record(out, index, r);
		break;
	case view_style::text:
	case view_style::raw:
		line_record(out, index, r);
		break;
	}
	first_ = false;
}

void record_view::json_record(std::string& out, std::size_t index, const wall_record& r)
{
	const int colour = record_colour(r);
	out += "{\"index\":" + std::to_string(index) + ",\"node\":";
	json_string(field_string(r.node, sizeof r.node), out);
	out += ",\"second_line\":";
	json_string(field_string(r.second_line, sizeof r.second_line), out);
	out += ",\"colour\":" + (colour != 0 ? std::to_string(colour) : std::string("null"));
	out += ",\"text\":";
	json_string(record_text(r), out);
	out += '}';
}

void record_view::html_record(std::string& out, std::size_t index, const wall_record& r)
{
	const int colour = record_colour(r);
	out += "<li><span class=\"head\">" + std::to_string(index) + " <span class=\"node\">";
	html_text(field_string(r.node, sizeof r.node), out);
	out += "</span> ";
	html_text(field_string(r.second_line, sizeof r.second_line), out);
	// The line break shows on the page because list items keep white space, which puts the text
	// below its head.
	out += "</span>\n<span class=\"text";
	// Colour 31 gives the class "text c31", so the style sheet must have a rule for each colour; 0
	// means no colour.
	if (colour != 0)
		out += " c" + std::to_string(colour);
	out += "\">";
	html_text(record_text(r), out);
	out += "</span></li>\n";
}

void record_view::line_record(std::string& out, std::size_t index, const wall_record& r)
{
	const std::string number = std::to_string(index);
	append_column(out, number, number.size(), 5);
	const std::string_view node = field_string(r.node, sizeof r.node);
	const std::string_view second = field_string(r.second_line, sizeof r.second_line);
	// The raw style writes the fields undecoded, pads by bytes and takes the whole text field,
	// with no colour added.
	if (style_ == view_style::raw) {
		append_column(out, std::string(node), node.size(), sizeof r.node - 1);
		append_column(out, std::string(second), second.size(), sizeof r.second_line - 1);
		out += field_string(r.text, sizeof r.text);
		out += '\n';
		return;
	}
	std::string shown;
	std::size_t width = terminal_text(node, shown);
	append_column(out, shown, width, sizeof r.node - 1);
	// terminal_text appends, so without this the node would be shown again in the second column.
	shown.clear();
	width = terminal_text(second, shown);
	append_column(out, shown, width, sizeof r.second_line - 1);
	const int colour = record_colour(r);
	if (colour_ && colour != 0) {
		// The text is bold in its colour, and the reset comes before the line break so that the
		// next line starts plain.
		out += "\x1b[1;" + std::to_string(colour) + "m";
		terminal_text(record_text(r), out);
		out += "\x1b[0m";
	} else {
		terminal_text(record_text(r), out);
	}
	out += '\n';
}
