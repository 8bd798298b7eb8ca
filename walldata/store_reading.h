// Reading the store as a program that shows it reads it: the length it has
// when the reading starts, and the place to go on from in a store that a
// trim put in place of the one that was read.
#pragma once

#include "walldata/wall_store.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/types.h>

// Gives in `length` how long the open store `fd` is, looked at under its
// shared lock, so that a record being appended counts whole or not at all.
// Gives 0, or -1 with why in `cause`.
int store_length(int fd, off_t& length, std::string& cause);

// How many of the records it showed last a reader keeps, to find its place
// again: enough that a run of them is told from another, few enough that
// memory stays small.
inline constexpr std::size_t shown_run_records = 8;

// The records a reader showed last, whole records back to back, oldest
// first, at most shown_run_records of them.
struct shown_run {
	std::string records;
};

// Gives how many records `run` holds.
std::size_t records_in(const shown_run& run);

// Gives the bytes of the record shown last (empty when none was).
std::string_view last_shown(const shown_run& run);

// Notes that the `count` whole records at `bytes` were shown, in this
// order, after those of `run`.
void note_shown(shown_run& run, const char* bytes, std::size_t count);

// Sets `run` to the records that stand before `offset` (a record boundary)
// in the open store `fd`, at most shown_run_records of them. Gives 0, or -1
// with why in `cause` (`run` is then empty).
int read_shown_before(int fd, off_t offset, shown_run& run, std::string& cause);

// How find_place_behind ended.
enum class place_look {
	behind_run, // the place is found: `records` records stand before it
	not_there,  // the store holds no run of the records shown, or none was shown
	failed,     // the store cannot be read: `cause` says why
};

struct store_place {
	place_look look = place_look::not_there;
	off_t records = 0;
	std::string cause;
};

// Looks in the open store `fd`, as long as it is when the look starts, for
// the place behind the records of `run`. A trim keeps the newest records of
// a store, so those of the shown ones that it kept stand at the start of the
// new store, and every record behind them is one not shown yet. The place is
// behind the whole run of `run` where the store holds it; where it holds no
// whole run, behind the longest run of the last of them, ending with the one
// shown last, that the store starts with. Records that are the same byte for
// byte can make a run stand at more than one place: the furthest is taken.
// That is wrong only when records the same as those shown last were
// appended to the new store between the trim and this look, a short time,
// as a reader looks as soon as it is told of the new store. Reads a chunk
// of records at a time under the store's shared lock.
store_place find_place_behind(int fd, const shown_run& run);
