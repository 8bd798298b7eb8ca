#include "walldata/list_index.h"

#include "platform/text_file.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>

namespace {

// What the entries of a set take at most: a list of max_indexed_length bytes
// gives one entry byte for each of its bytes (a name and its line end), and
// one more for a last line without a line end.
constexpr std::size_t max_entry_bytes = static_cast<std::size_t>(max_indexed_length) + 1;
constexpr std::size_t first_slots = 64;

} // namespace

std::string_view name_set::name_at(std::size_t at) const
{
	return {bytes_.data() + at + 1, static_cast<unsigned char>(bytes_[at])};
}

namespace {

// The eight bytes of `name` from `at` on (fewer at its end), as one
// number. The last ones are read as the name's last eight bytes, moved
// down, so that a name of eight bytes or more costs no load of a byte at a
// time. (Any rule would do that gives each name one number.)
std::uint64_t word_at(std::string_view name, std::size_t at)
{
	std::uint64_t w = 0;
	const std::size_t left = name.size() - at;
	if (left >= 8) {
		std::memcpy(&w, name.data() + at, 8);
		return w;
	}
	if (name.size() >= 8) {
		std::memcpy(&w, name.data() + name.size() - 8, 8);
		return w >> (8 * (8 - left));
	}
	for (std::size_t i = 0; i < left; i++)
		w |= std::uint64_t{static_cast<unsigned char>(name[at + i])} << (8 * i);
	return w;
}

// Hashes a name eight bytes at a time, then mixes all 64 bits down so that
// the top bits (a slot's tag) depend on every byte as the low ones (the
// slot) do: a node name of nine characters takes two steps, where a byte
// at a time would take nine multiplications in a row.
std::uint32_t hash_of(std::string_view name)
{
	std::uint64_t h = 0x9e3779b97f4a7c15u ^ name.size();
	for (std::size_t at = 0; at < name.size(); at += 8) {
		h ^= word_at(name, at);
		h *= 0xbf58476d1ce4e5b9u;
		h ^= h >> 31;
	}
	h ^= h >> 33;
	h *= 0xff51afd7ed558ccdu;
	h ^= h >> 33;
	return static_cast<std::uint32_t>(h);
}

// Gives the smallest power of two that is at least `n`, and at least
// first_slots.
std::size_t power_of_two_for(std::size_t n)
{
	std::size_t size = first_slots;
	while (size < n)
		size *= 2;
	return size;
}

} // namespace

std::size_t name_set::slot_for(std::string_view name, std::uint32_t hash) const
{
	const std::size_t mask = slots_.size() - 1;
	for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
		const slot& s = slots_[at];
		if (s.at() == 0 || (s.tagged(hash) && name_at(s.at() - 1) == name))
			return at;
	}
}

void name_set::grow_to(std::size_t size)
{
	static_assert(max_entry_bytes + 1 < (std::size_t{1} << at_bits), "every entry's start fits a slot");
	std::vector<slot> old = std::move(slots_);
	slots_.assign(size, slot{});
	const std::size_t mask = size - 1;
	for (const slot& s : old) {
		if (s.at() == 0)
			continue;
		std::size_t at = hash_of(name_at(s.at() - 1)) & mask;
		while (slots_[at].at() != 0)
			at = (at + 1) & mask;
		slots_[at] = s;
	}
}

bool name_set::add(std::string_view name)
{
	if (name.size() > max_kept_line)
		return false;
	if (slots_.empty())
		grow_to(first_slots);
	const std::uint32_t hash = hash_of(name);
	std::size_t at = slot_for(name, hash);
	if (slots_[at].at() != 0)
		return true;
	if (entries_ == max_indexed_names || bytes_.size() + 1 + name.size() > max_entry_bytes)
		return false;
	if (2 * (count_ + 1) > slots_.size()) {
		grow_to(slots_.size() * 2);
		at = slot_for(name, hash);
	}
	slots_[at] = slot::of(static_cast<std::uint32_t>(bytes_.size() + 1), hash);
	bytes_ += static_cast<char>(name.size());
	bytes_ += name;
	count_++;
	entries_++;
	taken_from_ = bytes_.size();
	return true;
}

bool name_set::take(std::string_view name)
{
	if (name.size() > max_kept_line || entries_ == max_indexed_names ||
	    bytes_.size() + 1 + name.size() > max_entry_bytes)
		return false;
	bytes_ += static_cast<char>(name.size());
	bytes_ += name;
	taken_hashes_.push_back(hash_of(name));
	entries_++;
	return true;
}

void name_set::index_taken()
{
	const std::size_t taken = taken_hashes_.size();
	if (slots_.size() < 2 * (count_ + taken))
		grow_to(power_of_two_for(2 * (count_ + taken)));
	const std::size_t mask = slots_.size() - 1;
	constexpr std::size_t ahead = 16;
	std::size_t at = taken_from_;
	for (std::size_t i = 0; i < taken; i++) {
		if (i + ahead < taken)
			__builtin_prefetch(&slots_[taken_hashes_[i + ahead] & mask]);
		const std::uint32_t hash = taken_hashes_[i];
		const std::size_t slot = slot_for(name_at(at), hash);
		if (slots_[slot].at() == 0) {
			slots_[slot] = slot::of(static_cast<std::uint32_t>(at + 1), hash);
			count_++;
		}
		// Else the list holds the name twice.
		at += 1 + static_cast<unsigned char>(bytes_[at]);
	}
	taken_from_ = bytes_.size();
	taken_hashes_ = std::vector<std::uint32_t>();
}

bool name_set::contains(std::string_view name) const
{
	return !slots_.empty() && slots_[slot_for(name, hash_of(name))].at() != 0;
}

void name_set::reserve(off_t list_length)
{
	if (list_length < 0)
		return;
	bytes_.reserve(std::min(static_cast<std::size_t>(list_length) + 1, max_entry_bytes));
	// As many hashes as the list holds node names of nine characters.
	taken_hashes_.reserve(std::min(static_cast<std::size_t>(list_length) / 11 + 1, max_indexed_names));
}

void name_set::clear()
{
	bytes_ = std::string();
	slots_ = std::vector<slot>();
	taken_hashes_ = std::vector<std::uint32_t>();
	count_ = 0;
	entries_ = 0;
	taken_from_ = 0;
}

namespace {

// The map of bits of a sender_names: 2^18 bits (32 KiB), eight for each
// name of a full set, so that few other names find theirs set (one in
// eight at most), and small enough to stay in the first cache while a list
// is read.
constexpr unsigned seen_bits = 18;
constexpr std::size_t first_sender_slots = 64;

} // namespace

// Room for every name it may take in is asked for at once: memory that is
// never written costs nothing, where a buffer that doubles as it fills
// copies the names again into new memory at each step.
sender_names::sender_names() : slots_(first_sender_slots), seen_(std::size_t{1} << (seen_bits - 6))
{
	taken_.reserve(max_senders);
}

// A name of eight characters or more is read as two words of eight bytes
// at its two ends, the second moved down past the bytes they share, so that
// a line of a list costs no copy of a byte at a time.
sender_names::slot sender_names::slot_of(std::string_view name)
{
	const std::size_t size = name.size();
	slot s;
	if (std::endian::native == std::endian::little && size >= 8) {
		std::memcpy(&s.low, name.data(), 8);
		if (size > 8) {
			std::memcpy(&s.high, name.data() + size - 8, 8);
			s.high >>= 8 * (16 - size);
		}
	} else {
		unsigned char bytes[sizeof(slot)] = {};
		std::copy(name.begin(), name.end(), bytes);
		for (std::size_t i = 0; i < 8; i++) {
			s.low |= std::uint64_t{bytes[i]} << (8 * i);
			s.high |= std::uint64_t{bytes[8 + i]} << (8 * i);
		}
	}
	s.high |= std::uint64_t{size + 1} << 56;
	return s;
}

// Both words, folded and multiplied again: a product's low bits depend on
// its factors' low bits alone, and names that differ only in their last
// characters (NODE00001, NODE00002) must differ in the low bits (the slot)
// as in the top ones (the bit of the map).
std::uint64_t sender_names::hash_of(const slot& name)
{
	std::uint64_t h = (name.low * 0x9e3779b97f4a7c15u) ^ name.high;
	h ^= h >> 32;
	h *= 0xbf58476d1ce4e5b9u;
	return h ^ (h >> 29);
}

std::size_t sender_names::slot_for(const slot& name, std::uint64_t hash) const
{
	const std::size_t mask = slots_.size() - 1;
	for (std::size_t at = hash & mask;; at = (at + 1) & mask)
		if (slots_[at].empty() || slots_[at] == name)
			return at;
}

bool sender_names::take(std::string_view name)
{
	if (name.size() > max_sender_name)
		return false;
	if (count_ + (taken_.size() - places_in_turn_.size()) >= max_senders) {
		// Full, unless the names taken in hold it more than once.
		index_taken();
		if (count_ == max_senders)
			return place_of(name) != no_place;
	}
	taken_.push_back(slot_of(name));
	return true;
}

std::size_t sender_names::hold(const slot& taken, std::uint64_t hash)
{
	const std::size_t at = slot_for(taken, hash);
	slot& s = slots_[at];
	if (!s.empty())
		return at; // the file gives the name again
	s = taken;
	count_++;
	const std::uint64_t bit = hash >> (64 - seen_bits);
	seen_[bit >> 6] |= std::uint64_t{1} << (bit & 63);
	return at;
}

void sender_names::index_taken()
{
	const std::size_t held = places_in_turn_.size();
	const std::size_t most = count_ + (taken_.size() - held);
	if (4 * most > 3 * slots_.size()) {
		std::size_t size = slots_.size();
		while (4 * most > 3 * size)
			size *= 2;
		std::vector<slot> old = std::move(slots_);
		slots_.assign(size, slot{});
		count_ = 0;
		for (const slot& s : old)
			if (!s.empty())
				hold(s, hash_of(s));
		for (std::size_t i = 0; i < held; i++)
			places_in_turn_[i] = static_cast<std::uint32_t>(slot_for(taken_[i], hash_of(taken_[i])));
	}
	const std::size_t mask = slots_.size() - 1;
	constexpr std::size_t ahead = 16;
	std::uint64_t hashes[ahead];
	const std::size_t n = taken_.size() - held;
	places_in_turn_.reserve(taken_.size());
	// The name `ahead` places back is held before its hash's place in the
	// ring takes the next one's.
	for (std::size_t i = 0; i < n + ahead; i++) {
		if (i >= ahead)
			places_in_turn_.push_back(
			    static_cast<std::uint32_t>(hold(taken_[held + i - ahead], hashes[i % ahead])));
		if (i < n) {
			hashes[i % ahead] = hash_of(taken_[held + i]);
			__builtin_prefetch(&slots_[hashes[i % ahead] & mask]);
		}
	}
}

std::size_t sender_names::place_of(std::string_view name) const
{
	if (name.size() > max_sender_name)
		return no_place;
	const slot key = slot_of(name);
	const std::size_t at = slot_for(key, hash_of(key));
	return slots_[at].empty() ? no_place : at;
}

std::size_t sender_names::place_in_turn(std::string_view name, std::size_t& turn) const
{
	if (name.size() > max_sender_name)
		return no_place;
	const slot key = slot_of(name);
	constexpr std::size_t window = 4;
	const std::size_t end = std::min(turn + window, places_in_turn_.size());
	for (std::size_t t = turn; t < end; t++)
		if (taken_[t] == key) {
			turn = t + 1;
			return places_in_turn_[t];
		}
	if (turn > 0 && turn <= places_in_turn_.size() && taken_[turn - 1] == key)
		return places_in_turn_[turn - 1];
	const std::size_t at = slot_for(key, hash_of(key));
	return slots_[at].empty() ? no_place : at;
}

void sender_names::marking::mark(std::string_view name)
{
	if (name.size() > max_sender_name)
		return;
	const slot key = slot_of(name);
	const std::uint64_t hash = hash_of(key);
	const std::uint64_t bit = hash >> (64 - seen_bits);
	if (((names_.seen_[bit >> 6] >> (bit & 63)) & 1) == 0)
		return;
	const std::size_t i = count_++ % behind;
	if (count_ > behind)
		look_up(i);
	waiting_[i] = key;
	hashes_[i] = hash;
	__builtin_prefetch(&names_.slots_[hash & (names_.slots_.size() - 1)]);
}

void sender_names::marking::look_up(std::size_t i)
{
	const std::size_t at = names_.slot_for(waiting_[i], hashes_[i]);
	if (!names_.slots_[at].empty())
		listed_[at] = true;
}

void sender_names::marking::finish()
{
	for (std::size_t n = std::min(count_, behind); n > 0; n--)
		look_up((count_ - n) % behind);
	count_ = 0;
}

void forget(list_index& index)
{
	index.holds = list_index::hold::nothing;
	index.stamp = file_stamp{};
	index.ctrl_z = false;
	index.looked_in = 0;
	index.names.clear();
	index.listed = std::vector<bool>();
}

void use_senders(list_indexes& lists, const std::shared_ptr<const sender_names>& senders)
{
	for (list_index* index : {&lists.node_list, &lists.bad_list}) {
		if (index->holds == list_index::hold::senders)
			forget(*index);
		index->senders = senders;
		index->turn = 0;
	}
}
