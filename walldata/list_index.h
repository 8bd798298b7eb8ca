// The names of a list held in memory, so that a run looks a name up without
// reading the list again while the file stays as it was read. A list is read
// into its index through the same line reader that a scan of it uses, so the
// two give the same answers.
#pragma once

#include "platform/disk.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The longest list that is held in memory, and the most names it may hold:
// a longer list is scanned at each lookup, as a list that cannot be held
// is. A node list of the whole network (a few thousand names of nine
// characters) takes a few dozen KiB; these bounds let one of 100 000 names
// be held too, and keep what the two lists of a run take under 7 MiB
// whatever the lists hold.
inline constexpr off_t max_indexed_length = off_t{2} * 1024 * 1024;
inline constexpr std::size_t max_indexed_names = std::size_t{1} << 17;

// A set of names of at most 255 characters (max_kept_line), kept in one
// block of bytes and a table of where each starts, found by a hash of the
// name. It never holds more than max_indexed_names names, nor more bytes
// than a list of max_indexed_length bytes gives.
class name_set {
public:
	// Adds `name` unless the set holds it. Gives false, adding nothing, when
	// the set is full or the name is longer than a line keeps.
	bool add(std::string_view name);

	// Takes `name` in without a look at whether the set holds it already,
	// for a list read whole: the set holds it once index_taken has run.
	// Gives false, taking nothing, when the set is full or the name is
	// longer than a line keeps.
	bool take(std::string_view name);

	// Makes the set hold every name taken in since the last call, in one
	// pass over the table that asks for each slot a few names ahead, so that
	// a large list costs no wait for memory at each name.
	void index_taken();

	// Gives true when the set holds `name`.
	bool contains(std::string_view name) const;

	std::size_t size() const { return count_; }

	// Makes room at once for the names of a list of `list_length` bytes, so
	// that the set takes no more memory than they need.
	void reserve(off_t list_length);

	// Empties the set and gives back its memory.
	void clear();

private:
	// Gives the name whose entry starts at bytes_[at].
	std::string_view name_at(std::size_t at) const;

	// A slot, in 32 bits so that the table of a large list stays small:
	// where an entry starts in bytes_, plus one (0 for an empty slot), in
	// the low at_bits, and the top bits of the name's hash above them, so
	// that a probe reads the name's bytes only when those agree.
	static constexpr unsigned at_bits = 22;
	struct slot {
		std::uint32_t bits = 0;
		std::uint32_t at() const { return bits & ((std::uint32_t{1} << at_bits) - 1); }
		bool tagged(std::uint32_t hash) const { return (bits >> at_bits) == (hash >> at_bits); }
		static slot of(std::uint32_t at, std::uint32_t hash)
		{
			return {at | ((hash >> at_bits) << at_bits)};
		}
	};
	// Gives the slot that holds `name` (of hash `hash`), or the empty slot
	// where it would go.
	std::size_t slot_for(std::string_view name, std::uint32_t hash) const;
	void grow_to(std::size_t slots);

	// Each name as its length in one byte, then its characters.
	std::string bytes_;
	// The size is a power of two at least twice the count.
	std::vector<slot> slots_;
	std::size_t count_ = 0;
	// The names in bytes_, held or only taken in, and where the first that
	// is only taken in starts.
	std::size_t entries_ = 0;
	std::size_t taken_from_ = 0;
	// The hashes of the names taken in and not yet held, in their order.
	std::vector<std::uint32_t> taken_hashes_;
};

// The node names that the entries of an incoming file give, gathered before
// the run reads a long list, so that the reading keeps only what the run
// will ask (list_index::hold::senders): a run's thousands of names, not the
// list's hundred thousand. Holds names of up to max_sender_name characters
// (a header gives at most nine), inside its table, so that a lookup reads
// one place; a map of bits that a name the set does not hold mostly finds
// empty, so that the reading of a list tests most lines there; and the
// names in the order taken, for a run that asks in that order.
inline constexpr std::size_t max_sender_name = 15;
inline constexpr std::size_t max_senders = std::size_t{1} << 15;

class sender_names {
public:
	sender_names();

	// Takes `name` in, to be held once index_taken has run. Gives false,
	// taking nothing, when the name is too long, or when the set holds
	// max_senders names and it is another.
	bool take(std::string_view name);

	// Makes the set hold every name taken in since the last call, in one
	// pass over a table made for them all that asks for each slot a few
	// names ahead, so that the names of a large file cost no wait for
	// memory at each.
	void index_taken();

	// Gives the place of `name` in the table, or no_place when the set does
	// not hold it. A place stays the name's until the next index_taken.
	static constexpr std::size_t no_place = ~std::size_t{0};
	std::size_t place_of(std::string_view name) const;

	// The same, for the names of the file asked in the order the file gives
	// them, as a run asks for the node of each header: `turn` is where the
	// asking stands in that order (0 before the first), and moves on past a
	// name found a few places on from it. A name asked again is found just
	// behind it; one asked out of turn is looked up in the table. The names
	// are read in their order, so that a lookup costs no wait for memory.
	std::size_t place_in_turn(std::string_view name, std::size_t& turn) const;

	// Marks the places of the names of a list that the set holds.
	class marking;

	// Gives how many places the table has: every place_of is below it.
	std::size_t places() const { return slots_.size(); }
	std::size_t size() const { return count_; }

private:
	// A name in two words, compared and hashed as they are: its first eight
	// characters, then the others, zeros behind them, and its length plus
	// one in the top byte. An empty place is all zeros.
	struct slot {
		std::uint64_t low = 0;
		std::uint64_t high = 0;
		bool empty() const { return (low | high) == 0; }
		bool operator==(const slot&) const = default;
	};
	static slot slot_of(std::string_view name);
	static std::uint64_t hash_of(const slot& name);
	std::size_t slot_for(const slot& name, std::uint64_t hash) const;
	std::size_t hold(const slot& taken, std::uint64_t hash);

	// A power of two, at most three quarters full: names of a slot's cache
	// line follow a probe that goes on from it.
	std::vector<slot> slots_;
	std::vector<std::uint64_t> seen_;
	std::size_t count_ = 0;
	// The names taken in, in their order, and the places of those held.
	std::vector<slot> taken_;
	std::vector<std::uint32_t> places_in_turn_;
};

// A list's names, most of which the set does not hold, marked in `listed`
// (of places() bits) for those it holds. A name's bit in the map is tested
// first; a name that finds it set is looked up in the table some such names
// later, once memory has had time to bring its place in, so that a long
// list costs no wait at each.
class sender_names::marking {
public:
	marking(const sender_names& names, std::vector<bool>& listed) : names_(names), listed_(listed) {}

	void mark(std::string_view name);

	// Marks the names that wait to be looked up: after the last mark.
	void finish();

private:
	void look_up(std::size_t i);

	static constexpr std::size_t behind = 16;
	const sender_names& names_;
	std::vector<bool>& listed_;
	// A ring of the names that wait, with their hashes.
	slot waiting_[behind];
	std::uint64_t hashes_[behind] = {};
	std::size_t count_ = 0;
};

// What a run knows of a list from its last reading: its names, or that it
// is past the bounds of an index, and the stamp of the file it read.
struct list_index {
	enum class hold {
		nothing,  // nothing to go by
		names,    // `names` are the list's names
		senders,  // `listed` tells, for each name of `senders`, whether the
		          // list has it: other names are not known
		too_much, // the list is too long, or has too many names: it is scanned
	};
	hold holds = hold::nothing;
	file_stamp stamp;
	name_set names;
	// The names the run's incoming file gives, when the run gathered them: a
	// long list is then read for these alone (senders_from_length). With
	// `senders`: for each of its places, whether the list has its name.
	std::shared_ptr<const sender_names> senders;
	std::vector<bool> listed;
	// With `names`: the list's text ended at a Ctrl-Z, before the file's end.
	bool ctrl_z = false;
	// The look (list_indexes::look) in which `stamp` was last found to be
	// the file's: within that look the names are answered from memory.
	std::uint64_t looked_in = 0;
	// With `senders`: where the run's lookups stand in the order of the
	// file's entries (sender_names::place_in_turn).
	std::size_t turn = 0;
};

// Makes `index` hold nothing, giving back its memory. What it is to be read
// for (`senders`) stays.
void forget(list_index& index);

// A list at least this long is read for the senders alone, when they are
// gathered: reading an incoming file of up to senders_file_factor times its
// length once more for them costs less than holding every name of the list,
// and lets each lookup read a small table.
inline constexpr off_t senders_from_length = off_t{256} * 1024;
inline constexpr off_t senders_file_factor = 4;

// The indexes of a run's two lists, and the run's look at them. A lookup
// in the look in which the list was last found unchanged answers from
// memory; the first lookup of a new look asks the file system (one stat)
// whether the list is still the file it read. The run takes a new look
// whenever a list may have changed in a way its next entries must see.
struct list_indexes {
	list_index node_list;
	list_index bad_list;
	std::uint64_t look = 1;
};

// Has both lists of `lists` read for `senders` from now on (none: for every
// name), forgetting what they hold for other senders.
void use_senders(list_indexes& lists, const std::shared_ptr<const sender_names>& senders);
