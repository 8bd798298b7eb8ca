// The wall store (int-wall.dat): fixed 123-byte records back to back, each a
// wall message with its text in one of seven bold colours.
#pragma once

#include "platform/clock_random.h"

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

// Each field holds a NUL-terminated string; every byte behind its NUL is zero.
struct wall_record {
	char second_line[32];
	char node[10];
	char text[81];
};
static_assert(sizeof(wall_record) == 123, "a wall record is 123 bytes on disk");

// The ANSI foreground colours a stored text is given, chosen at random.
inline constexpr int wall_colours[7] = {31, 32, 33, 34, 35, 36, 37};

// The colour prefix "\x1b[1;3Xm" is this long.
inline constexpr std::size_t colour_prefix_size = 7;

// How long a store that another process holds locked is waited for.
inline constexpr int store_lock_wait_ms = 5000;

// Copies `src` into the field `field` of `size` bytes: up to the first NUL of
// `src` and at most size - 1 characters, zero-filling the rest.
void copy_field(char* field, std::size_t size, std::string_view src);

// Rewrites `record.text` as the colour prefix "\x1b[1;<code>m" followed by the
// text, cut to the 80 characters the field holds.
void colour_text(wall_record& record, int colour_code);

// Gives the string a field holds: its bytes up to the first NUL, or all
// `size` of them when it holds none.
std::string_view field_string(const char* field, std::size_t size);

// Gives the colour code (31 to 37) that `record.text` starts with, or 0 when
// it starts with no colour prefix.
int record_colour(const wall_record& record);

// Gives the text of `record` behind its colour prefix (all of it when it has
// none).
std::string_view record_text(const wall_record& record);

// Gives the DOS path of the store in the wall directory `wall_dir`.
std::string wall_store_path(std::string_view wall_dir);

// Appends `record` to the store at `store_path`: prints "." to `out` (flushed
// when `flush_progress`), opens the store with sharing denied, colours the
// text with a colour drawn from `rng` and writes the 123 bytes in one write.
// When the store cannot be opened, prints the red "Cannot open <path> file"
// and the record is not stored. When the write fails or is short, the store
// is cut back to its former length and the red "Cannot write <path> file" is
// printed. No result: the run goes on either way.
void store_wall_record(const std::string& store_path, wall_record& record, wall_rng& rng,
                       std::ostream& out, bool flush_progress);
