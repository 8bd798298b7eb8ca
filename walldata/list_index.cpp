#include "walldata/list_index.h"

#include "platform/text_file.h"

#include <algorithm>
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

std::size_t name_set::slot_for(std::string_view name) const
{
	const std::size_t mask = slots_.size() - 1;
	for (std::size_t slot = std::hash<std::string_view>{}(name) & mask;; slot = (slot + 1) & mask) {
		const std::uint32_t entry = slots_[slot];
		if (entry == 0 || name_at(entry - 1) == name)
			return slot;
	}
}

void name_set::grow()
{
	std::vector<std::uint32_t> old = std::move(slots_);
	slots_.assign(old.empty() ? first_slots : old.size() * 2, 0);
	for (const std::uint32_t entry : old)
		if (entry != 0)
			slots_[slot_for(name_at(entry - 1))] = entry;
}

bool name_set::add(std::string_view name)
{
	if (name.size() > max_kept_line)
		return false;
	if (slots_.empty())
		grow();
	std::size_t slot = slot_for(name);
	if (slots_[slot] != 0)
		return true;
	if (count_ == max_indexed_names || bytes_.size() + 1 + name.size() > max_entry_bytes)
		return false;
	if (2 * (count_ + 1) > slots_.size()) {
		grow();
		slot = slot_for(name);
	}
	slots_[slot] = static_cast<std::uint32_t>(bytes_.size() + 1);
	bytes_ += static_cast<char>(name.size());
	bytes_ += name;
	count_++;
	return true;
}

bool name_set::contains(std::string_view name) const
{
	return !slots_.empty() && slots_[slot_for(name)] != 0;
}

void name_set::reserve(off_t list_length)
{
	if (list_length >= 0)
		bytes_.reserve(std::min(static_cast<std::size_t>(list_length) + 1, max_entry_bytes));
}

void name_set::clear()
{
	bytes_ = std::string();
	slots_ = std::vector<std::uint32_t>();
	count_ = 0;
}

void forget(list_index& index)
{
	index.holds = list_index::hold::nothing;
	index.stamp = file_stamp{};
	index.names.clear();
}
