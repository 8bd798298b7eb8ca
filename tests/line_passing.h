// Passing over lines by their start as a reader of entries does: shared by
// the line reader's tests and its fuzz target.
#pragma once

#include "platform/text_file.h"

#include <optional>
#include <string>
#include <string_view>

struct passed_lines {
	line_read read;                   // how read_blocks ended
	bool passed = false;              // a line that begins with the prefix was passed
	std::optional<std::string> after; // the line after it, when there is one
};

// Reads `reader` through read_blocks, passing over the lines of each block
// with line_block::pass_line_starting and testing those given whole, up to
// the first line that begins with `prefix`, and gives the line after it.
inline passed_lines pass_to_line_after(text_reader& reader, std::string_view prefix)
{
	passed_lines got;
	const auto line = [&got, prefix](std::string_view l) {
		if (got.passed) {
			got.after = std::string(l);
			return false;
		}
		got.passed = l.starts_with(prefix);
		return true;
	};
	got.read = reader.read_blocks(
	    [&got, &line, prefix](std::string_view lines) {
		    for (line_block block(lines); !block.at_end();) {
			    if (got.passed)
				    return line(block.next_line());
			    got.passed = block.pass_line_starting(prefix);
		    }
		    return true;
	    },
	    line);
	return got;
}
