// The wall store (int-wall.dat): fixed 123-byte records back to back, each a
// wall message with its text in one of seven bold colours.
#pragma once

#include "platform/clock_random.h"
#include "platform/disk.h"
#include "walldata/entry_form.h"
#include "walldata/node_files.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// Each field holds a NUL-terminated string; every byte behind its NUL is zero.
struct wall_record {
	char second_line[32];
	char node[10];
	char text[81];
};
static_assert(sizeof(wall_record) == 123, "a wall record is 123 bytes on disk");

// The bytes a record takes in the store, counted as file offsets are.
inline constexpr off_t record_size = sizeof(wall_record);

// Gives true when the first `size` bytes of a record (123 at most) are no
// start of one: a field among them whose string has other bytes than zeros
// behind its NUL, or a field they hold whole with no NUL. A text without a
// colour prefix keeps the form.
bool breaks_record_form(const char* bytes, std::size_t size);
bool breaks_record_form(const wall_record& record);

// The cause that says that a file is refused as no wall store.
inline constexpr char not_a_wall_store[] = "not a wall store";

// How look_at_store_end ended.
enum class store_form {
	kept,       // the last whole record and a partial one behind it keep the form
	broken,     // they do not: `cause` is not_a_wall_store
	unreadable, // they cannot be read: `cause` says why
};

// Looks at the end of the store open as `fd`, `length` bytes long: its last
// whole record and the bytes of a partial record behind it, so that a file
// that is no wall store is never cut or written to.
store_form look_at_store_end(int fd, off_t length, std::string& cause);

// The ANSI foreground colours a stored text is given, chosen at random.
inline constexpr int wall_colours[7] = {31, 32, 33, 34, 35, 36, 37};

// The colour prefix "\x1b[1;3Xm" is this long.
inline constexpr std::size_t colour_prefix_size = 7;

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

// Where the records that a run stored stand in the store, so that they can
// be taken back when the incoming file they came from must stay as it was.
struct stored_span {
	file_identity store{}; // the store as the last record left it
	off_t start = -1;      // where the first record starts; -1 before one is stored
	int records = 0;
	bool together = true;  // each went right behind the one before
	bool created = false;  // the first of them created the store
};

enum class store_result {
	put,          // the record is in the burst, for write_burst to write
	cannot_open,  // the store cannot be opened or locked in time, is no regular file,
	              // or is no wall store (look_at_store_end)
	cannot_write, // the cut of a partial record at its end failed; the store is as it was
	stopped,      // a stop signal ended the wait for the store
	full,         // the burst holds burst_records records: nothing was put (nor a
	              // colour drawn); write_burst first
};

struct store_outcome {
	store_result result = store_result::put;
	// How many bytes of a partial record, left by a writer that was killed,
	// were cut off the end of the store as it was locked.
	off_t cut_bytes = 0;
	std::string cause; // after cannot_open and cannot_write: why
};

// A burst holds at most this many records, 64 KiB of them, before they are
// written, so that a run writes its records in few writes and holds little.
inline constexpr std::size_t burst_records = 65536 / sizeof(wall_record);

// The store as a run holds it through a burst of records: open, under its
// exclusive lock, and the file that the store's path names. While it is
// held, nobody else writes it, so its length is known without a look.
struct store_hold {
	int fd = -1;
	file_identity id{}; // the store held; its length stands behind the last record written
	int records = 0;    // how many were written since it was locked
	// The store as the hold last let it go, its length behind the records
	// written (no inode: not known). A store locked again as it was left
	// ends in records already looked at or written.
	file_identity left{};
	// When a program that waits for the store was last given its turn, or
	// the store first locked (monotonic_ms; -1 before either). It outlasts
	// each letting go, so that the turns are counted across them.
	long long turn_ms = -1;
	// The records put and not yet written, in their order; never more than
	// burst_records.
	std::vector<wall_record> burst;
};

// A waiting program is given its turn at the store at least this often, so
// that a reader or another writer waits for it no longer than about this.
inline constexpr long long store_hold_limit_ms = 100;

// Gives true when `hold` holds the store.
inline bool holds_store(const store_hold& hold) { return hold.fd >= 0; }

// Gives true when the burst of `hold` holds records not yet written.
inline bool burst_waits(const store_hold& hold) { return !hold.burst.empty(); }

// Gives true when `hold` holds the store and a waiting program's turn is
// due: store_hold_limit_ms or more have passed, at `now` (monotonic_ms, the
// clock read when not given), since the last (or since the store was first
// locked).
bool store_hold_is_due(const store_hold& hold);
bool store_hold_is_due(const store_hold& hold, long long now);

// Puts `record` into the burst of the store `store`, to go out with the
// others by write_burst, unless the burst is full. When `hold` does not
// hold the store, it opens the store (creating it with mode 0666 less the
// umask; `span.created` is set when this call created it) and locks it,
// waiting up to `wait_ms` milliseconds while another program holds it,
// refuses it when its end breaks the record's form (look_at_store_end), and
// cuts a partial record off its end; the store then stays held in `hold`
// until let_go_of_store. The text is coloured with a colour drawn from
// `rng`.
store_outcome put_wall_record(const file_path& store, wall_record& record, wall_rng& rng,
                              stored_span& span, store_hold& hold, int wait_ms);

// How write_burst ended.
struct burst_outcome {
	int written = 0;     // how many records of the burst, from its first, are whole in the store
	bool failed = false; // the write failed or was short: the records behind those are not
	std::string cause;   // after a failure: why
};

// Writes the records of the burst to the end of the store that `hold`
// holds, in one write, notes those written in `span`, and empties the
// burst. A write that fails or is short leaves the whole records it got
// through in the store and cuts off the part of the one behind them, so
// that the store never holds part of a record; the store stays held, so
// that letting it go still looks whether the records written reached it.
// Readers, who take the shared lock, never see a burst half-written.
burst_outcome write_burst(store_hold& hold, stored_span& span);

// How let_go_of_store ended.
enum class store_release {
	let_go,       // the store is closed and its lock given back
	write_unsure, // the close reported that the records written while it was
	              // held may not have reached the store: `cause` says why
};

// Closes the store that `hold` holds, which gives back its lock; its burst
// must have been written (write_burst). When a waiting program's turn is
// due, it is given a moment to take the lock before this one asks for it
// again; otherwise the run goes on at once, so that letting go where nobody
// waits (before each ADD, say) costs no sleep. Does nothing when `hold`
// holds nothing.
store_release let_go_of_store(store_hold& hold, std::string& cause);

// Gives true when the whole record at `at` in the store `store` holds the
// wall message of `parts` as store_wall_record stores it, in any colour:
// records that a stopped run stored, but could not note, are told by it.
bool holds_message_at(const file_path& store, off_t at, const entry_parts& parts);

// Gives true when the record at `at` in the store may be this message's
// record torn by a power cut: each of its bytes is zero or the byte the
// message's record has there (the colour's digit any of the seven).
bool may_be_torn_message_at(const file_path& store, off_t at, const entry_parts& parts);

// Gives true when `record` is torn: all zero bytes, or breaking the
// record's form, as no record this program writes does (a record whose
// bytes a power cut kept from the disk, in part or whole, while later ones
// reached it).
bool torn_record(const wall_record& record);

// Gives the offset of the first whole record between `from` and `to` in the
// store that is torn, or -1 when there is none or the store cannot be read.
off_t first_torn_record(const file_path& store, off_t from, off_t to);

// Cuts the store back to `length` under its lock (waited for up to `wait_ms`
// milliseconds), when it is still the file `id` (device and inode) and
// `expected` bytes long, and flushes it. Gives true when it did.
bool cut_store_back(const file_path& store, const file_identity& id, off_t expected, off_t length,
                    int wait_ms);

// Gives the record of a wall message from the parts of its entry: its node,
// its second line and its last text line, each cut to its field.
wall_record message_record(const entry_parts& parts);

// Takes the records noted in `span` back off the store: cuts it back to where
// the first of them started, when it is still the same file with nothing
// behind them, and flushes it, waiting up to `wait_ms` milliseconds for its
// lock. Gives how many were taken back (0 when none were stored), -1 when
// they cannot be taken back.
int take_back_records(const file_path& store, const stored_span& span, int wait_ms);

// How a read of the store by a program that shows it ended.
enum class store_read_result {
	read,         // `bytes` bytes were read (0 at the end of the store)
	written_over, // the record that was shown last no longer stands where it was
	failed,       // the read failed: `cause` says why
};

struct store_read {
	store_read_result result = store_read_result::read;
	std::size_t bytes = 0;
	std::string cause;
};

// Reads up to `size` bytes of the open store `fd` from `offset` into `buf`,
// under the store's shared lock, so that no record is read half-written;
// the lock is let go before the caller shows anything, so that a slow
// reader never keeps a run out. `last` is the record shown last (empty
// when none was), which must still stand at `last_at`: a store cut back
// and written again past it holds other records now.
store_read read_store_after(int fd, off_t offset, char* buf, std::size_t size,
                            std::string_view last, off_t last_at);
