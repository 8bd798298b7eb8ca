/*
 * Works out, from what stands on disk, which files a run imports ahead of the incoming file and
 * which saved figures it can go on from. The files are gathered as host paths, in import order,
 * and then turned into entries with a name to show. For the figures, identity_or_none marks a
 * missing file with inode 0, is_none and same read that mark, and figures_to_trust uses both to
 * choose between the latest figures and the last flushed ones.
 */
#include "walldata/earlier_runs.h"

#include "platform/console.h"
#include "platform/replace_file.h"
#include "walldata/incoming_file.h"
#include "walldata/wall_store.h"

std::vector<earlier_file> files_before_incoming(const node_files& files)
{
	const file_path& incoming = files.incoming;
	std::vector<std::string> earlier;
	const std::string taken_out = taken_out_name(incoming.host);
	if (presence_of(taken_out) == presence::present)
		earlier.push_back(taken_out);
	for (const std::string& host : kept_beside(wall_kept_target(files, incoming.host)))
		earlier.push_back(host);
	for (const std::string& host : kept_beside(incoming.host))
		earlier.push_back(host);
	std::vector<earlier_file> found;
	for (const std::string& host : earlier) {
		const bool in_wall = directory_of(host) != directory_of(incoming.host);
		// A name without a slash works too: npos + 1 wraps to 0, and the whole name is taken.
		found.push_back({in_wall ? file_path_of(files.wall_dir + host.substr(host.rfind('/') + 1))
		                         : file_path{shown_beside(incoming, host), host},
		                 host == taken_out ? incoming.host : host, host == taken_out});
	}
	return found;
}

std::string wall_kept_target(const node_files& files, const std::string& named_for)
{
	return directory_of(files.store.host) + "/wall.dat." +
	       incoming_path_hash(absolute_path_of(named_for));
}

std::string shown_beside(const file_path& path, const std::string& host)
{
	// The shown path may use either separator. With "C:\NET\IN.DAT" shown and the host file
	// "/net/x.1", the result is "C:\NET\x.1".
	const std::size_t sep = path.shown.find_last_of("\\/");
	const std::size_t slash = host.rfind('/');
	return path.shown.substr(0, sep == std::string::npos ? 0 : sep + 1) +
	       printable(slash == std::string::npos ? host : host.substr(slash + 1));
}

file_identity identity_or_none(const std::string& path)
{
	file_identity id;
	// A look that fails counts as no file, and whatever it left in `id` is dropped.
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
	// Two missing files both have inode 0, and must not pass for one file.
	return !is_none(noted) && !is_none(now) && same_lasting_file(noted, now);
}

const progress_figures& figures_to_trust(const progress_record& found, const file_identity& store,
                                         const file_identity& list, const file_path& store_path)
{
	const progress_figures& now = found.now;
	// Only the part counted since the flush is searched for torn records: with 4000 flushed and
	// 6000 counted, from 4000 to 6000. For another store the flushed length means nothing, so the
	// search starts at 0.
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
	// Store and list figures go back together, even when only one was lost, so that they describe
	// the same moment. The result refers into `found`, which must outlive it.
	return store_lost || list_lost ? found.flushed : now;
}
