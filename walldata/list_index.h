// The names of a list held in memory, so that a run looks a name up without
// reading the list again while the file stays as it was read. A list is read
// into its index through the same line reader that a scan of it uses, so the
// two give the same answers.
#pragma once

#include "platform/disk.h"

#include <cstddef>
#include <cstdint>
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

// What a run knows of a list from its last reading: its names, or that it
// is past the bounds of an index, and the stamp of the file it read.
struct list_index {
	enum class hold {
		nothing,  // nothing to go by
		names,    // `names` are the list's names
		too_much, // the list is too long, or has too many names: it is scanned
	};
	hold holds = hold::nothing;
	file_stamp stamp;
	name_set names;
	// With `names`: the list's text ended at a Ctrl-Z, before the file's end.
	bool ctrl_z = false;
	// The look (list_indexes::look) in which `stamp` was last found to be
	// the file's: within that look the names are answered from memory.
	std::uint64_t looked_in = 0;
};

// Makes `index` hold nothing, giving back its memory.
void forget(list_index& index);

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
