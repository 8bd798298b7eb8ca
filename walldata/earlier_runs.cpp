#include "walldata/earlier_runs.h"

#include "walldata/wall_store.h"

file_identity identity_or_none(const std::string& path)
{
	file_identity id;
	if (lasting_identity_of(path, id) != path_look::found)
		id = file_identity{};
	return id;
}

bool is_none(const file_identity& id)
{
	return id.inode == 0;
}

bool same(const file_identity& noted, const file_identity& now)
{
	return !is_none(noted) && !is_none(now) && same_lasting_file(noted, now);
}

const progress_figures& figures_to_trust(const progress_record& found, const file_identity& store,
                                         const file_identity& list, const file_path& store_path)
{
	const progress_figures& now = found.now;
	const off_t flushed = same(found.flushed.store, store) ? found.flushed.store.length : 0;
	// A store or list that the figures name and that is gone is one whose
	// name a power cut took with what was written to it.
	const bool store_lost =
	    (!is_none(now.store) && is_none(store)) ||
	    (same(now.store, store) &&
	     (store.length < now.store.length ||
	      (now.store.length > flushed &&
	       first_torn_record(store_path, flushed, now.store.length) >= 0)));
	const bool list_lost = (!is_none(now.list) && is_none(list)) ||
	                       (same(now.list, list) && list.length < now.list.length);
	return store_lost || list_lost ? found.flushed : now;
}
