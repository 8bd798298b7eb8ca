#include "walldata/list_index.h"

#include "platform/text_file.h"

#include <algorithm>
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

void forget(list_index& index)
{
	index.holds = list_index::hold::nothing;
	index.stamp = file_stamp{};
	index.ctrl_z = false;
	index.looked_in = 0;
	index.names.clear();
}
