// The record view: every byte of the wall's code page as a terminal, JSON and
// a web page show it, the colour rules, hostile texts, and the JSON shapes.
#include "test_support.h"
#include "tools/wall_view.h"
#include "walldata/wall_store.h"

#include <cstddef>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The characters of bytes 0x80 to 0xff in code page 437.
const char32_t cp437_upper[128] = {
    0x00c7, 0x00fc, 0x00e9, 0x00e2, 0x00e4, 0x00e0, 0x00e5, 0x00e7, // 80
    0x00ea, 0x00eb, 0x00e8, 0x00ef, 0x00ee, 0x00ec, 0x00c4, 0x00c5, // 88
    0x00c9, 0x00e6, 0x00c6, 0x00f4, 0x00f6, 0x00f2, 0x00fb, 0x00f9, // 90
    0x00ff, 0x00d6, 0x00dc, 0x00a2, 0x00a3, 0x00a5, 0x20a7, 0x0192, // 98
    0x00e1, 0x00ed, 0x00f3, 0x00fa, 0x00f1, 0x00d1, 0x00aa, 0x00ba, // a0
    0x00bf, 0x2310, 0x00ac, 0x00bd, 0x00bc, 0x00a1, 0x00ab, 0x00bb, // a8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, // b0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255d, 0x255c, 0x255b, 0x2510, // b8
    0x2514, 0x2534, 0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f, // c0
    0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256c, 0x2567, // c8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256b, // d0
    0x256a, 0x2518, 0x250c, 0x2588, 0x2584, 0x258c, 0x2590, 0x2580, // d8
    0x03b1, 0x00df, 0x0393, 0x03c0, 0x03a3, 0x03c3, 0x00b5, 0x03c4, // e0
    0x03a6, 0x0398, 0x03a9, 0x03b4, 0x221e, 0x03c6, 0x03b5, 0x2229, // e8
    0x2261, 0x00b1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00f7, 0x2248, // f0
    0x00b0, 0x2219, 0x00b7, 0x221a, 0x207f, 0x00b2, 0x25a0, 0x00a0, // f8
};

// Builds the one-, two- or three-byte form, which covers code points up to 0xffff; a larger one
// would need a fourth byte. For example 0xe9 gives 0xc0 | 3 and 0x80 | 0x29, the bytes c3 a9.
std::string utf8(char32_t c)
{
	std::string s;
	if (c < 0x80) {
		s += static_cast<char>(c);
	} else if (c < 0x800) {
		s += static_cast<char>(0xc0 | (c >> 6));
		s += static_cast<char>(0x80 | (c & 0x3f));
	} else {
		// For 0x2554 the top four bits give e2, the middle six 0x15 give 95 and the low six 0x14
		// give 94.
		s += static_cast<char>(0xe0 | (c >> 12));
		s += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
		s += static_cast<char>(0x80 | (c & 0x3f));
	}
	return s;
}

// Takes 0 to 255 only: a larger or negative value would index outside the digits. The tests pass
// an int loop counter, not a char, so bytes from 0x80 up stay positive. 0x1b gives "1b".
std::string hex2(int byte)
{
	const char digits[] = "0123456789abcdef";
	return {digits[byte >> 4], digits[byte & 15]};
}

bool is_control(int byte)
{
	return byte < 0x20 || byte == 0x7f;
}

// What each byte is in the tables below.
std::string terminal_shown(int byte)
{
	// This test must come first: control bytes are below 0x80 too, and the next test would let
	// them through as they are.
	if (is_control(byte))
		return "\\x" + hex2(byte);
	if (byte < 0x80)
		return std::string(1, static_cast<char>(byte));
	// What is left is 0x80 to 0xff, so the index stays within 0 to 127.
	return utf8(cp437_upper[byte - 0x80]);
}

std::string json_shown(int byte)
{
	if (is_control(byte))
		return "\\u00" + hex2(byte);
	if (byte == '"' || byte == '\\')
		return std::string("\\") + static_cast<char>(byte);
	// Control bytes are dealt with above, so this can give only a character in UTF-8 and never a
	// \x escape, which JSON does not know.
	return terminal_shown(byte);
}

// Only the characters that mean something in markup or in a quoted attribute become references.
// Control bytes fall through to the terminal form, so the page shows 0x1b as the four visible
// characters \x1b.
std::string html_shown(int byte)
{
	switch (byte) {
	case '&': return "&amp;";
	case '<': return "&lt;";
	case '>': return "&gt;";
	case '"': return "&quot;";
	case '\'': return "&#39;";
	default: return terminal_shown(byte);
	}
}

// It is void because ASSERT_EQ returns without a value. A failure returns from this helper only:
// it is recorded, but the calling test runs on.
void open_view(record_view& v, view_style style, const std::string& terminal = "UTF-8",
               const std::string& encoding = wall_code_page)
{
	ASSERT_EQ(v.open(encoding, terminal, style, false), 0);
}

TEST(wall_view_decoding, every_byte_of_code_page_437_on_a_utf8_terminal)
{
	record_view v;
	ASSERT_EQ(v.open(wall_code_page, "UTF-8", view_style::text, false), 0);
	std::string all_bytes;
	std::string all_shown;
	std::size_t all_width = 0;
	for (int b = 0; b < 256; b++) {
		const std::string byte(1, static_cast<char>(b));
		// Width counts columns, not bytes: an escape such as \x1b takes four, any other byte one,
		// even where its UTF-8 form has two or three bytes.
		const std::size_t width = is_control(b) ? 4 : 1;
		// The text already in the string shows that terminal_text appends, and that the width it
		// returns leaves out what was there before.
		std::string out = "before:";
		EXPECT_EQ(v.terminal_text(byte, out), width) << "byte " << b;
		EXPECT_EQ(out, "before:" + terminal_shown(b)) << "byte " << b;
		all_bytes += byte;
		all_shown += terminal_shown(b);
		all_width += width;
	}
	// All at once, as a record's text comes: the same, one after another.
	std::string out;
	// The 33 control bytes take 4 columns each and the other 223 take 1, so the whole comes to
	// 355.
	EXPECT_EQ(v.terminal_text(all_bytes, out), all_width);
	EXPECT_EQ(out, all_shown);
}

TEST(wall_view_decoding, an_ascii_terminal_gets_the_upper_half_escaped)
{
	record_view v;
	// This is the name that the C library gives for plain ASCII in the C locale.
	ASSERT_EQ(v.open(wall_code_page, "ANSI_X3.4-1968", view_style::text, false), 0);
	std::string all_bytes;
	std::string all_shown;
	for (int b = 0; b < 256; b++) {
		const std::string byte(1, static_cast<char>(b));
		// Everything shown here is ASCII, so the number of bytes is also the number of columns and
		// size() can stand for the width below.
		const std::string shown = b >= 0x80 ? "\\x" + hex2(b) : terminal_shown(b);
		std::string out;
		EXPECT_EQ(v.terminal_text(byte, out), shown.size()) << "byte " << b;
		EXPECT_EQ(out, shown) << "byte " << b;
		all_bytes += byte;
		all_shown += shown;
	}
	std::string out;
	EXPECT_EQ(v.terminal_text(all_bytes, out), all_shown.size());
	EXPECT_EQ(out, all_shown);
}

TEST(wall_view_decoding, every_byte_as_json_and_html)
{
	// One view opened for JSON serves both halves of the test: json_string and html_text are
	// called directly and are expected to work whatever style was chosen.
	record_view v;
	open_view(v, view_style::json);
	std::string all_bytes;
	// json_string writes the quotes around the text itself, so the expected whole starts with one
	// and gets its closing quote at the comparison.
	std::string all_json = "\"";
	std::string all_html;
	for (int b = 0; b < 256; b++) {
		const std::string byte(1, static_cast<char>(b));
		std::string json = "[";
		v.json_string(byte, json);
		EXPECT_EQ(json, "[\"" + json_shown(b) + "\"") << "byte " << b;
		std::string html = "<p>";
		v.html_text(byte, html);
		EXPECT_EQ(html, "<p>" + html_shown(b)) << "byte " << b;
		all_bytes += byte;
		all_json += json_shown(b);
		all_html += html_shown(b);
	}
	std::string json;
	v.json_string(all_bytes, json);
	EXPECT_EQ(json, all_json + "\"");
	std::string html;
	v.html_text(all_bytes, html);
	EXPECT_EQ(html, all_html);
}

TEST(wall_view_decoding, bytes_that_cannot_be_decoded)
{
	// Texts said to be UTF-8 that are not: a stray byte, a character cut off
	// at the end; a whole two-byte character is one column.
	struct undecodable_case {
		std::string bytes;
		std::string terminal;
		std::size_t width;
		std::string json;
		std::string html;
	};
	// The literals are split after \xff and \xbd because a hex escape takes every hex digit that
	// follows, and the letter b is one. The first case is 1 + 4 + 1 = 6 columns. JSON gets U+FFFD
	// (ef bf bd) for a bad byte, while the terminal and the page show its value.
	const undecodable_case cases[] = {
	    {"a\xff" "b", "a\\xff" "b", 6, "\"a\xef\xbf\xbd" "b\"", "a\\xff" "b"},
	    {"x\xc3", "x\\xc3", 5, "\"x\xef\xbf\xbd\"", "x\\xc3"},
	    {"\xc3\xa9<", "\xc3\xa9<", 2, "\"\xc3\xa9<\"", "\xc3\xa9&lt;"},
	};
	record_view v;
	open_view(v, view_style::json, "UTF-8", "UTF-8");
	for (const undecodable_case& c : cases) {
		SCOPED_TRACE(c.bytes);
		std::string out;
		EXPECT_EQ(v.terminal_text(c.bytes, out), c.width);
		EXPECT_EQ(out, c.terminal);
		// The view's methods append, so the string must be emptied before each further check.
		out.clear();
		v.json_string(c.bytes, out);
		EXPECT_EQ(out, c.json);
		out.clear();
		v.html_text(c.bytes, out);
		EXPECT_EQ(out, c.html);
	}
}

TEST(wall_view_decoding, unknown_encodings_are_refused)
{
	record_view v;
	EXPECT_EQ(v.open("NO-SUCH", "UTF-8", view_style::text, false), -1);
	EXPECT_EQ(v.open(wall_code_page, "NO-SUCH", view_style::text, false), -1);
	// JSON output needs the store's encoding as well, so an unknown one is refused in this style
	// too.
	EXPECT_EQ(v.open("NO-SUCH", "UTF-8", view_style::json, false), -1);
}

TEST(wall_view_colour, always_and_never_whatever_the_environment)
{
	// A null pointer stands for a variable that is not set, which is a different case from one set
	// to the empty string.
	const char* terms[] = {nullptr, "dumb", "xterm"};
	const char* no_colors[] = {nullptr, "", "1"};
	for (const bool terminal : {false, true})
		for (const char* term : terms)
			for (const char* no_color : no_colors) {
				// Building a std::string from a null pointer is undefined, hence the tests for
				// null; the quotes tell an empty NO_COLOR from an unset one.
				SCOPED_TRACE(std::string("terminal ") + (terminal ? "yes" : "no") + ", TERM " +
				             (term ? term : "unset") + ", NO_COLOR " +
				             (no_color ? "'" + std::string(no_color) + "'" : "unset"));
				EXPECT_TRUE(colour_shown(colour_mode::always, terminal, term, no_color));
				EXPECT_FALSE(colour_shown(colour_mode::never, terminal, term, no_color));
			}
}

TEST(wall_view_colour, automatic_only_on_a_terminal_that_can_and_may_colour)
{
	struct automatic_case {
		bool terminal;
		const char* term;
		const char* no_color;
		bool shown;
	};
	// Colour is expected only where three things hold: a terminal, a TERM other than "dumb", and a
	// NO_COLOR that is unset or empty. An unset or empty TERM does not prevent it, and NO_COLOR
	// "0" forbids it just as "1" does, since its value is not interpreted.
	const automatic_case cases[] = {
	    {true, nullptr, nullptr, true},  {true, "xterm", nullptr, true},
	    {true, "xterm", "", true},       {true, nullptr, "", true},
	    {true, "", nullptr, true},       {true, "dumb", nullptr, false},
	    {true, "dumb", "", false},       {true, "dumb", "1", false},
	    {true, "xterm", "1", false},     {true, nullptr, "1", false},
	    {true, "xterm", "0", false},     {false, nullptr, nullptr, false},
	    {false, "xterm", nullptr, false}, {false, "xterm", "", false},
	    {false, nullptr, "", false},     {false, "dumb", nullptr, false},
	    {false, "dumb", "1", false},     {false, "xterm", "1", false},
	    {false, nullptr, "1", false},
	};
	for (const automatic_case& c : cases) {
		SCOPED_TRACE(std::string("terminal ") + (c.terminal ? "yes" : "no") + ", TERM " +
		             (c.term ? "'" + std::string(c.term) + "'" : "unset") + ", NO_COLOR " +
		             (c.no_color ? "'" + std::string(c.no_color) + "'" : "unset"));
		EXPECT_EQ(colour_shown(colour_mode::automatic, c.terminal, c.term, c.no_color), c.shown);
	}
}

// A small strict JSON reader: enough to tell whether a document is valid
// JSON and to give back what it holds.
struct json_value {
	// A fresh value is already null, and the reader relies on that: it sets no kind when it meets
	// the word null.
	enum kind_t { null_value, boolean, number, string, array, object } kind = null_value;
	std::string text; // a string's characters in UTF-8, a number's digits
	// For an object, items[i] is the value of names[i], so both must grow together; for an array,
	// names stays empty.
	std::vector<json_value> items;  // an array's values, or an object's
	std::vector<std::string> names; // an object's member names, in order

	// Gives the first match when a name occurs twice, and null when there is none. The pointer
	// leads into items and holds only until items changes.
	const json_value* member(const std::string& name) const
	{
		for (std::size_t i = 0; i < names.size(); i++)
			if (names[i] == name)
				return &items[i];
		return nullptr;
	}
};

// A recursive descent reader in which all methods share the position at_. A method that fails may
// leave at_ in the middle of a token, and nothing goes back, so each reader is good for one call
// of document.
class json_reader {
public:
	// Keeps a view, not a copy, so the characters must outlive the reader.
	explicit json_reader(std::string_view s) : s_(s) {}

	// Gives whether `s` is exactly one JSON value (with blanks around it).
	bool document(json_value& v)
	{
		// The comma skips blanks after the value, then the end must be reached: "[] x" is refused
		// although it begins with a valid array.
		return value(v) && (blanks(), at_ == s_.size());
	}

private:
	void blanks()
	{
		while (at_ < s_.size() &&
		       (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\t' || s_[at_] == '\r'))
			at_++;
	}

	// Moves on only when the character matches, so callers can use it both to test for an optional
	// character and to demand one.
	bool take(char c)
	{
		if (at_ < s_.size() && s_[at_] == c) {
			at_++;
			return true;
		}
		return false;
	}

	bool word(std::string_view w)
	{
		// substr cuts itself short at the end of the text, so a word that is broken off simply
		// does not match.
		if (s_.substr(at_, w.size()) != w)
			return false;
		at_ += w.size();
		return true;
	}

	// Chooses by the first character after the blanks. `v` must be fresh, because items and names
	// are added to and a null leaves the kind as it is.
	bool value(json_value& v)
	{
		blanks();
		if (at_ >= s_.size())
			return false;
		const char c = s_[at_];
		if (c == '"') {
			v.kind = json_value::string;
			return string(v.text);
		}
		if (c == '[') {
			v.kind = json_value::array;
			at_++;
			blanks();
			if (take(']'))
				return true;
			// Each comma leads back to a full value, so "[1,]" is refused: value meets the ']' and
			// number finds no digit.
			do {
				v.items.emplace_back();
				if (!value(v.items.back()))
					return false;
				blanks();
			} while (take(','));
			return take(']');
		}
		if (c == '{') {
			v.kind = json_value::object;
			at_++;
			blanks();
			if (take('}'))
				return true;
			do {
				blanks();
				std::string name;
				if (!string(name))
					return false;
				blanks();
				if (!take(':'))
					return false;
				// The name and an empty item go in together before the value is read, which keeps
				// the two lists in step.
				v.names.push_back(name);
				v.items.emplace_back();
				if (!value(v.items.back()))
					return false;
				blanks();
			} while (take(','));
			return take('}');
		}
		if (word("null"))
			return true;
		// Only the kind is kept; which of the two words it was is lost.
		if (word("true") || word("false")) {
			v.kind = json_value::boolean;
			return true;
		}
		return number(v);
	}

	bool digits()
	{
		const std::size_t from = at_;
		while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9')
			at_++;
		return at_ > from;
	}

	bool number(json_value& v)
	{
		const std::size_t from = at_;
		take('-');
		// A leading zero must stand alone: of "01" only the 0 is read, and the 1 left over makes
		// the caller refuse the document.
		if (take('0')) {
		} else if (!digits()) {
			return false;
		}
		if (take('.') && !digits())
			return false;
		// The sign is optional but a digit must follow: "1e+5" passes, "1e" and "1e+" do not.
		if ((take('e') || take('E')) && ((take('+') || take('-')), !digits()))
			return false;
		v.kind = json_value::number;
		// The number is kept as written and never converted, so tests compare digits: "1" and
		// "1.0" would differ.
		v.text = std::string(s_.substr(from, at_ - from));
		return true;
	}

	// Appends the decoded characters to `out`, with escapes resolved, and checks the form of the
	// UTF-8 on the way. Running out of text before the closing quote is a failure.
	bool string(std::string& out)
	{
		if (!take('"'))
			return false;
		while (at_ < s_.size()) {
			// Without the cast, bytes from 0x80 up would be negative where char is signed, and the
			// test for control characters below would refuse them.
			const unsigned char c = static_cast<unsigned char>(s_[at_++]);
			if (c == '"')
				return true;
			if (c < 0x20)
				return false;
			if (c == '\\') {
				if (at_ >= s_.size())
					return false;
				const char e = s_[at_++];
				// The two strings run in parallel: 'n' is at position 5 of the first, and position
				// 5 of the second holds the newline.
				const std::string_view plain = "\"\\/bfnrt";
				const std::string_view meant = "\"\\/\b\f\n\r\t";
				if (plain.find(e) != std::string_view::npos) {
					out += meant[plain.find(e)];
				} else if (e == 'u') {
					char32_t code = 0;
					for (int i = 0; i < 4; i++) {
						if (at_ >= s_.size())
							return false;
						const char h = s_[at_++];
						// Capital letters are folded to small ones first, so the position found is
						// the digit's value: 'B' becomes 'b', found at 11.
						const std::size_t d = std::string_view("0123456789abcdef").find(
						    static_cast<char>(h >= 'A' && h <= 'F' ? h - 'A' + 'a' : h));
						if (d == std::string_view::npos)
							return false;
						code = code * 16 + static_cast<char32_t>(d);
					}
					if (code >= 0xd800 && code <= 0xdfff)
						return false; // the view has no need of surrogates
					// Four hex digits give at most 0xffff, which is within the range of utf8.
					out += utf8(code);
				} else {
					return false;
				}
			} else if (c < 0x80) {
				out += static_cast<char>(c);
			} else {
				// Well-formed UTF-8: a lead byte and its continuation bytes.
				const std::size_t more = c >= 0xc2 && c <= 0xdf   ? 1
				                         : c >= 0xe0 && c <= 0xef ? 2
				                         : c >= 0xf0 && c <= 0xf4 ? 3
				                                                  : 0;
				// Zero means a byte that cannot lead, such as a stray continuation byte. at_ is
				// already past the lead byte, so this one length check covers all the unchecked
				// reads in the loop below.
				if (more == 0 || at_ + more > s_.size())
					return false;
				out += static_cast<char>(c);
				for (std::size_t i = 0; i < more; i++) {
					const unsigned char k = static_cast<unsigned char>(s_[at_++]);
					if (k < 0x80 || k > 0xbf)
						return false;
					out += static_cast<char>(k);
				}
			}
		}
		return false;
	}

	std::string_view s_;
	// The next byte to read; it never passes s_.size(), which substr in word needs in order not to
	// throw.
	std::size_t at_ = 0;
};

// A colour of 0 means no colour prefix; the tests otherwise pass 31 to 37. The text goes in before
// colour_text is called, since that works on the finished record.
wall_record make_record(const std::string& node, const std::string& second,
                        const std::string& text, int colour)
{
	wall_record r{};
	copy_field(r.node, sizeof r.node, node);
	copy_field(r.second_line, sizeof r.second_line, second);
	copy_field(r.text, sizeof r.text, text);
	if (colour != 0)
		colour_text(r, colour);
	return r;
}

struct hostile_text {
	std::string stored;  // the bytes of the text
	std::string decoded; // the text in UTF-8
	std::string in_html; // as the page must show it
};

const std::string hostile_node = "<b>\"'&";
const std::string hostile_second = "</li></ol><script>x";

// The list is built on the first call and then shared, so the reference stays good and the tests
// can use a text's index as its record's index.
const std::vector<hostile_text>& hostile_texts()
{
	// Stored and decoded forms differ only in the last entry, whose bytes above 0x7f become UTF-8.
	// Its backslashes also test the JSON escapes, while the page leaves them alone.
	static const std::vector<hostile_text> texts = {
	    {"<script>alert(1)</script>", "<script>alert(1)</script>",
	     "&lt;script&gt;alert(1)&lt;/script&gt;"},
	    {"<img src=x onerror=alert(1)>", "<img src=x onerror=alert(1)>",
	     "&lt;img src=x onerror=alert(1)&gt;"},
	    {"\"quotes\" & 'apostrophes'", "\"quotes\" & 'apostrophes'",
	     "&quot;quotes&quot; &amp; &#39;apostrophes&#39;"},
	    {"</span></li>", "</span></li>", "&lt;/span&gt;&lt;/li&gt;"},
	    {"\x1b[2J\x1b]0;owned\x07!", "\x1b[2J\x1b]0;owned\x07!", "\\x1b[2J\\x1b]0;owned\\x07!"},
	    {"C:\\WALL\\ Caf\x82 \xc9\xcd\xbb", "C:\\WALL\\ Caf\xc3\xa9 \xe2\x95\x94\xe2\x95\x90\xe2\x95\x97",
	     "C:\\WALL\\ Caf\xc3\xa9 \xe2\x95\x94\xe2\x95\x90\xe2\x95\x97"},
	};
	return texts;
}

// Gives the tags of an HTML page in order: everything from each '<' to its '>'.
std::vector<std::string> tags(const std::string& page)
{
	std::vector<std::string> found;
	// The search goes on right behind the '<', not behind the '>', so a '<' inside a tag is found
	// as well.
	for (std::size_t at = page.find('<'); at != std::string::npos; at = page.find('<', at + 1)) {
		const std::size_t close = page.find('>', at);
		// A '<' that is never closed gives the rest of the page, since a length of npos means up
		// to the end.
		found.push_back(page.substr(at, close == std::string::npos ? close : close - at + 1));
	}
	return found;
}

std::string page(const std::vector<wall_record>& records, const std::string& title)
{
	record_view v;
	open_view(v, view_style::html);
	std::string out;
	v.begin(out, title);
	for (std::size_t i = 0; i < records.size(); i++)
		v.record(out, i, records[i]);
	v.end(out);
	return out;
}

TEST(wall_view_hostile, web_page_shows_every_text_as_text)
{
	std::vector<wall_record> hostile;
	std::vector<wall_record> harmless;
	for (std::size_t i = 0; i < hostile_texts().size(); i++) {
		// Colours run from 31 to 37 and start again. The harmless records get the same ones in the
		// same order, so that only the texts can make the two lists of tags differ.
		const int colour = 31 + static_cast<int>(i % 7);
		hostile.push_back(make_record(hostile_node, hostile_second, hostile_texts()[i].stored, colour));
		harmless.push_back(make_record("N", "S", "t", colour));
	}
	const std::string out = page(hostile, "</title><script>alert(2)</script>");
	// The '>' is left out so that a tag with attributes would be found too. This also means that
	// the page may have no script of its own.
	EXPECT_EQ(out.find("<script"), std::string::npos) << out;
	EXPECT_EQ(out.find("<img"), std::string::npos) << out;
	EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
	EXPECT_EQ(out.find('\x07'), std::string::npos) << out;
	for (const hostile_text& t : hostile_texts())
		EXPECT_NE(out.find(t.in_html), std::string::npos) << t.in_html;
	EXPECT_NE(out.find("&lt;b&gt;&quot;&#39;&amp;"), std::string::npos);
	EXPECT_NE(out.find("&lt;/li&gt;&lt;/ol&gt;&lt;script&gt;x"), std::string::npos);
	EXPECT_NE(out.find("&lt;/title&gt;&lt;script&gt;alert(2)&lt;/script&gt;"), std::string::npos);
	// The texts add no markup: the page has the tags of one made of harmless texts.
	EXPECT_EQ(tags(out), tags(page(harmless, "The wall")));
	EXPECT_EQ(out.substr(0, 16), "<!DOCTYPE html>\n");
	EXPECT_EQ(out.substr(out.size() - 8), "</html>\n");
}

TEST(wall_view_page, without_records_says_so_in_place_of_the_list)
{
	// The title and the words are the program's own, whatever the store's
	// encoding: they are escaped, not decoded.
	for (const std::string& encoding : {std::string(wall_code_page), std::string("UTF-16LE")}) {
		// UTF-16LE takes two bytes for a character, so a title decoded by it could not come out as
		// the words expected below.
		SCOPED_TRACE(encoding);
		record_view v;
		open_view(v, view_style::html, "UTF-8", encoding);
		std::string out;
		v.begin(out, "The <wall>");
		v.end(out);
		EXPECT_NE(out.find("<title>The &lt;wall&gt;</title>\n"), std::string::npos) << out;
		const std::string body = "<body>\n<h1>The &lt;wall&gt;</h1>\n"
		                         "<p class=\"none\">There are no messages yet.</p>\n</body>\n</html>\n";
		// A shorter page would make the subtraction wrap round and substr throw, so the test must
		// stop here.
		ASSERT_GE(out.size(), body.size());
		EXPECT_EQ(out.substr(out.size() - body.size()), body);
		// A page of the same view with a record has its list, and no such words.
		out.clear();
		// begin must also reset what the view remembers of the last page, which had no records, or
		// the list would be missing here.
		v.begin(out, "The wall");
		v.record(out, 0, make_record("N", "S", "t", 0));
		v.end(out);
		// Only the markup is checked: under UTF-16LE the record's bytes do not read as the letters
		// given.
		EXPECT_NE(out.find("<h1>The wall</h1>\n<ol>\n<li>"), std::string::npos) << out;
		EXPECT_NE(out.find("</li>\n</ol>\n</body>\n</html>\n"), std::string::npos) << out;
		EXPECT_EQ(out.find("class=\"none\""), std::string::npos) << out;
	}
}

TEST(wall_view_hostile, json_holds_every_text_decoded)
{
	for (const view_style style : {view_style::json, view_style::json_lines}) {
		SCOPED_TRACE(style == view_style::json ? "json" : "json lines");
		record_view v;
		open_view(v, style);
		std::string out;
		v.begin(out, "The wall");
		const std::vector<hostile_text>& texts = hostile_texts();
		for (std::size_t i = 0; i < texts.size(); i++)
			v.record(out, i, make_record(hostile_node, hostile_second, texts[i].stored, 31 + int(i % 7)));
		// One with no colour prefix.
		v.record(out, texts.size(), make_record("NODE1", "S", "no colour", 0));
		v.end(out);

		std::vector<json_value> records;
		if (style == view_style::json) {
			json_value doc;
			ASSERT_TRUE(json_reader(out).document(doc)) << out;
			ASSERT_EQ(doc.kind, json_value::array);
			records = doc.items;
		} else {
			// The loop needs this: if the last line had no newline, find would give npos, and npos
			// + 1 is 0, so it would begin again without end.
			ASSERT_EQ(out.back(), '\n');
			for (std::size_t from = 0; from < out.size();) {
				const std::size_t nl = out.find('\n', from);
				json_value line;
				ASSERT_TRUE(json_reader(out.substr(from, nl - from)).document(line))
				    << out.substr(from, nl - from);
				records.push_back(line);
				from = nl + 1;
			}
		}
		// Must stop the test on failure, since the loop below uses the index to look into texts.
		ASSERT_EQ(records.size(), texts.size() + 1);
		for (std::size_t i = 0; i < records.size(); i++) {
			SCOPED_TRACE(i);
			const json_value& r = records[i];
			ASSERT_EQ(r.kind, json_value::object);
			// Compares the order of the keys as well as their names.
			EXPECT_EQ(r.names, (std::vector<std::string>{"index", "node", "second_line", "colour", "text"}));
			// The last record is the one without a colour; it has no entry in texts, so texts[i]
			// must not be read for it.
			const bool last = i == texts.size();
			EXPECT_EQ(r.member("index")->kind, json_value::number);
			EXPECT_EQ(r.member("index")->text, std::to_string(i));
			EXPECT_EQ(r.member("node")->text, last ? "NODE1" : hostile_node);
			EXPECT_EQ(r.member("second_line")->text, last ? "S" : hostile_second);
			if (last) {
				EXPECT_EQ(r.member("colour")->kind, json_value::null_value);
				EXPECT_EQ(r.member("text")->text, "no colour");
			} else {
				EXPECT_EQ(r.member("colour")->kind, json_value::number);
				EXPECT_EQ(r.member("colour")->text, std::to_string(31 + i % 7));
				EXPECT_EQ(r.member("text")->kind, json_value::string);
				// The text must equal the decoded one exactly, so the colour prefix put in by
				// make_record may appear only under the colour key.
				EXPECT_EQ(r.member("text")->text, texts[i].decoded);
			}
		}
	}
}

// Compared character for character, so the order of the keys and the lack of blanks are part of
// what is tested.
const std::string first_object =
    "{\"index\":0,\"node\":\"NODE1\",\"second_line\":\"Hello\",\"colour\":31,\"text\":\"one\"}";
const std::string second_object =
    "{\"index\":1,\"node\":\"NODE2\",\"second_line\":\"Re: Hello\",\"colour\":null,"
    "\"text\":\"two\"}";

// `count` may be at most 2, the number of records here. The view must be open already and is not
// opened again, so repeated calls show whether begin resets it.
std::string shown(record_view& v, std::size_t count)
{
	const wall_record records[] = {make_record("NODE1", "Hello", "one", 31),
	                               make_record("NODE2", "Re: Hello", "two", 0)};
	std::string out;
	v.begin(out, "The wall");
	for (std::size_t i = 0; i < count; i++)
		v.record(out, i, records[i]);
	v.end(out);
	return out;
}

TEST(wall_view_json, one_array_of_none_one_or_more_records)
{
	// One view shows the wall again and again; each array starts afresh.
	record_view v;
	open_view(v, view_style::json);
	EXPECT_EQ(shown(v, 2), "[\n" + first_object + ",\n" + second_object + "\n]\n");
	EXPECT_EQ(shown(v, 1), "[\n" + first_object + "\n]\n");
	// With no record the brackets stand on one line, unlike the other forms, which break the line
	// after the opening one.
	EXPECT_EQ(shown(v, 0), "[]\n");
	EXPECT_EQ(shown(v, 2), "[\n" + first_object + ",\n" + second_object + "\n]\n");
}

TEST(wall_view_json, lines_are_one_object_a_line)
{
	record_view v;
	open_view(v, view_style::json_lines);
	EXPECT_EQ(shown(v, 2), first_object + "\n" + second_object + "\n");
	EXPECT_EQ(shown(v, 1), first_object + "\n");
	// Without records nothing at all is written: begin and end add no text of their own in this
	// style.
	EXPECT_EQ(shown(v, 0), "");
}

} // namespace
