// The form of an entry of the incoming wall file: a header line, a second
// line that is a subject or a control word, text lines, and an end mark.
#pragma once

#include "platform/text_file.h"
#include "walldata/list_index.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/types.h>

// An end mark: a line that begins with these three bytes.
inline constexpr std::string_view end_mark_bytes = "\x01\x01\x01";

// Gives true when `line` is an end mark.
bool is_end_mark(std::string_view line);

// The control words: an entry whose second line is one of them manages the
// node list instead of carrying a message.
enum class control_word { none, add, list_sites, remove };

// Gives the control word that the whole of `second_line` is, or none.
control_word control_word_of(std::string_view second_line);

// What the next step of an entry read line by line gave.
enum class entry_step {
	header,      // the header line: parts().node is set
	second_line, // the second line: parts().second_line and parts().word are set
	text_line,   // a text line: parts().last_text is it
	complete,    // the end mark: the entry is whole
	passed_over, // an end mark where the header or the second line belongs:
	             // the entry ends there, and nothing of it is done
	cut_off,     // the text ended before the end mark
	read_failed, // a read failed part-way: the reader's cause() says why
};

// A header names its node in its characters 7 to 15: a node's name is at
// most this long.
inline constexpr std::size_t max_node_name = 9;

// The parts of an entry read so far. A line is kept up to max_kept_line
// characters, as the line reader keeps it.
struct entry_parts {
	std::string node; // the header's characters 7 to 15, up to a NUL
	std::string second_line;
	control_word word = control_word::none;
	std::string last_text; // the last text line read
};

// Gives the node a header line names: its characters 7 to 15, up to a NUL
// ("" when it is shorter).
std::string_view node_of_header(std::string_view header);

// How gather_senders ended.
enum class senders_gathered {
	all,         // the text ended: `into` holds the node of every header
	too_many,    // `into` is full: it cannot hold them all
	read_failed, // the reader's cause() says why
};

// Reads on from where `in` stands (between two entries) to the end of the
// text, as entry_reader reads the entries, and adds the node of each header
// to `into`. Only the header of an entry is read as a line; the rest is
// passed over up to the end mark. The reader's checksum means nothing
// afterwards: the caller reads the file again.
senders_gathered gather_senders(text_reader& in, sender_names& into);

// Reads the entries of an incoming wall file one line at a time, so that
// the caller acts on each part (looks the node up, obeys a control word,
// copies a listing) before the next line is read, and notices a stop
// between two lines. A damaged entry never takes the next one with it: an
// end mark ends an entry wherever it stands.
class entry_reader {
public:
	explicit entry_reader(text_reader& in) : in_(in) {}

	// Reads the next line of the entry, beginning a new entry when the last
	// one has ended. Gives header, second_line and text_line while the entry
	// goes on; complete, passed_over, cut_off or read_failed when it ends.
	entry_step next();

	// Reads on to the end of the entry; gives how it ended.
	entry_step finish();

	// Gives true once the text of the file has ended (or a read failed).
	bool at_end() const { return in_.at_end(); }

	const entry_parts& parts() const { return parts_; }

	// Gives where the entry being read (or read last) starts, and the offset
	// behind what has been read of it.
	off_t start() const { return start_; }
	off_t offset() const { return in_.offset(); }

	// Gives, in words for the operator, why the last read failed.
	const std::string& cause() const { return in_.cause(); }

	// Gives how many reads of the file have been made (text_reader::reads).
	std::uint64_t reads() const { return in_.reads(); }

private:
	enum class place { between, header, second_line, text };
	entry_step ends(entry_step how);

	text_reader& in_;
	place place_ = place::between;
	entry_parts parts_;
	std::string line_;
	off_t start_ = 0;
};
