// Feeds arbitrary bytes to the text-mode line reader and compares what it
// gives with a plain model of the format: the text ends at the first Ctrl-Z,
// lines end in LF with a CR before it dropped, a last line without a line end
// counts, and each line keeps its first max_kept_line characters; and checks
// that looking for a line, and reading the lines in turn or a buffer at a
// time, agree with reading line by line, and with a set of the lines read (a
// list's index); and that skipping to a line by its start, gathering the
// nodes of the entries' headers (a run's senders) and asking for them in
// turn agree with reading line by line and entry by entry.
#include "platform/text_file.h"
#include "tests/line_passing.h"
#include "walldata/entry_form.h"
#include "walldata/list_index.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string> model_lines(const std::string& bytes)
{
	std::string text = bytes.substr(0, bytes.find('\x1a'));
	std::vector<std::string> lines;
	std::size_t start = 0;
	for (;;) {
		std::size_t lf = text.find('\n', start);
		if (lf == std::string::npos)
			break;
		std::string line = text.substr(start, lf - start);
		if (!line.empty() && line.back() == '\r')
			line.pop_back();
		lines.push_back(line.substr(0, max_kept_line));
		start = lf + 1;
	}
	if (start < text.size())
		lines.push_back(text.substr(start, max_kept_line));
	return lines;
}

const std::string& scratch_file()
{
	static const std::string path = [] {
		char tmpl[] = "/tmp/wall_fuzz_lineXXXXXX";
		int fd = mkstemp(tmpl);
		if (fd < 0)
			std::abort();
		close(fd);
		return std::string(tmpl);
	}();
	return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
	const std::string bytes(reinterpret_cast<const char*>(data), size);
	std::FILE* f = std::fopen(scratch_file().c_str(), "wb");
	if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
		std::abort();
	std::fclose(f);

	const std::vector<std::string> expected = model_lines(bytes);
	text_reader reader;
	if (reader.open(scratch_file()) != 0)
		std::abort();
	std::string line;
	for (const std::string& want : expected) {
		if (reader.at_end() || reader.read_line(line) != line_read::line || line != want)
			std::abort();
	}
	if (reader.read_line(line) != line_read::ended || !line.empty() || !reader.at_end())
		std::abort();

	// Lines given in turn are those read one by one.
	text_reader in_turn;
	if (in_turn.open(scratch_file()) != 0)
		std::abort();
	std::vector<std::string> given;
	if (in_turn.read_lines([&](std::string_view l) {
		    given.emplace_back(l);
		    return true;
	    }) != line_read::ended ||
	    given != expected)
		std::abort();

	// And so are the lines given a buffer at a time.
	text_reader in_blocks;
	if (in_blocks.open(scratch_file()) != 0)
		std::abort();
	given.clear();
	if (in_blocks.read_blocks(
	        [&](std::string_view lines) {
		        for (line_block block(lines); !block.at_end();)
			        given.emplace_back(block.next_line());
		        return true;
	        },
	        [&](std::string_view l) {
		        given.emplace_back(l);
		        return true;
	        }) != line_read::ended ||
	    given != expected)
		std::abort();

	// A set filled name by name, and one that takes the names in and
	// indexes them at once (a list read whole).
	name_set names;
	name_set taken;
	for (const std::string& l : expected)
		if (!names.add(l) || !taken.take(l))
			std::abort();
	taken.index_taken();
	if (taken.size() != names.size())
		std::abort();

	// Looking for a line finds its first occurrence and stands after it.
	std::vector<std::string> wanted = {"", "NODE1"};
	for (std::size_t i = 0; i < expected.size() && i < 4; i++) {
		wanted.push_back(expected[i]);
		// And a line that differs from it in its first or last character only.
		if (!expected[i].empty()) {
			std::string w = expected[i];
			w.front() ^= 1;
			wanted.push_back(w);
			w = expected[i];
			w.back() ^= 1;
			wanted.push_back(w);
		}
	}
	if (!expected.empty())
		wanted.push_back(expected.back());
	for (const std::string& w : wanted) {
		std::size_t first = 0;
		while (first < expected.size() && expected[first] != w)
			first++;
		if (names.contains(w) != (first < expected.size()) ||
		    taken.contains(w) != (first < expected.size()))
			std::abort();
		text_reader finder;
		if (finder.open(scratch_file()) != 0)
			std::abort();
		const line_read found = finder.find_line(w);
		if (found != (first < expected.size() ? line_read::line : line_read::ended))
			std::abort();
		if (found == line_read::line) {
			const line_read next = finder.read_line(line);
			if (first + 1 < expected.size() ? (next != line_read::line || line != expected[first + 1])
		                                   : next != line_read::ended)
				std::abort();
		}
	}

	// Skipping to the first line that begins with a start stands after it.
	std::vector<std::string> starts = {"\x01\x01\x01", "\x01"};
	if (!expected.empty() && !expected.back().empty())
		starts.push_back(expected.back().substr(0, 2));
	for (const std::string& start : starts) {
		if (start.find_first_of("\r\n") != std::string::npos)
			continue;
		std::size_t first = 0;
		while (first < expected.size() && !expected[first].starts_with(start))
			first++;
		// Passing over the lines of each block, and reading those given
		// whole, up to the line after it.
		text_reader skipper;
		if (skipper.open(scratch_file()) != 0)
			std::abort();
		const passed_lines got = pass_to_line_after(skipper, start);
		if (got.read == line_read::failed || got.passed != (first < expected.size()))
			std::abort();
		if (got.passed &&
		    (first + 1 < expected.size() ? got.after != expected[first + 1] : got.after.has_value()))
			std::abort();
	}

	// The senders gathered are the nodes of the headers the entries give,
	// and a list of these lines is marked for those of them it holds.
	std::set<std::string> nodes;
	text_reader entries_in;
	if (entries_in.open(scratch_file()) != 0)
		std::abort();
	entry_reader entries(entries_in);
	while (!entries.at_end())
		if (entries.next() == entry_step::header)
			nodes.insert(entries.parts().node);
	text_reader gathering;
	if (gathering.open(scratch_file()) != 0)
		std::abort();
	sender_names senders;
	if (gather_senders(gathering, senders) != senders_gathered::all || senders.size() != nodes.size())
		std::abort();
	for (const std::string& node : nodes)
		if (senders.place_of(node) == sender_names::no_place)
			std::abort();
	std::vector<bool> listed(senders.places());
	sender_names::marking marks(senders, listed);
	for (const std::string& l : expected)
		marks.mark(l);
	marks.finish();
	std::vector<bool> held_lines(senders.places());
	for (const std::string& l : expected) {
		const std::size_t place = senders.place_of(l);
		if ((place != sender_names::no_place) != (nodes.count(l) > 0))
			std::abort();
		if (place != sender_names::no_place)
			held_lines[place] = true;
	}
	if (listed != held_lines)
		std::abort();

	// The node of each header, asked in turn, is found where the table has it.
	std::size_t turn = 0;
	text_reader again;
	if (again.open(scratch_file()) != 0)
		std::abort();
	entry_reader in_order(again);
	while (!in_order.at_end())
		if (in_order.next() == entry_step::header &&
		    senders.place_in_turn(in_order.parts().node, turn) != senders.place_of(in_order.parts().node))
			std::abort();
	return 0;
}
