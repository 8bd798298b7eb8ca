// What earlier runs left for the next one, read the one way that both a run
// and wall_importer --check read it: the files a run imports before the
// incoming file, and which figures of a progress file a run goes on from.
#pragma once

#include "platform/disk.h"
#include "walldata/node_files.h"
#include "walldata/progress_file.h"

#include <string>
#include <vector>

// A file that a run imports before the incoming file.
struct earlier_file {
	file_path path;        // as messages show it, and its host path
	std::string named_for; // the incoming path whose file it is, which
	                       // names its progress file
	bool taken_out;        // the incoming file, taken out of its path by a
	                       // run that was removing it; else a kept file
};

// Gives the files that a run imports before the incoming file of `files`,
// in the order it imports them: first the incoming file that a run began to
// remove (taken_out_name), then the left-over kept files that earlier runs
// left (kept_beside), oldest first, those in the wall directory before
// those beside the incoming file.
std::vector<earlier_file> files_before_incoming(const node_files& files);

// Gives the host path of the left-over kept files of the incoming file named
// for `named_for` that stand in the wall directory of `files`:
// "wall.dat.<hash>", beside which they are kept.
std::string wall_kept_target(const node_files& files, const std::string& named_for);

// Gives the file `host` beside the incoming file `path` as messages show it.
std::string shown_beside(const file_path& path, const std::string& host);

// Gives who the file at `path` is, with its birth time, and its length;
// inode 0 when nothing is there.
file_identity identity_or_none(const std::string& path);

// Gives true when `id` names no file (identity_or_none found none).
bool is_none(const file_identity& id);

// Gives true when `noted` (from a progress file) and `now` are one file.
bool same(const file_identity& noted, const file_identity& now);

// Gives the figures of `found` to go on from, the store at `store_path`
// being `store` and the node list `list` now (identity_or_none): those of
// now, unless the store or the node list is gone or shorter than they say
// (a power cut took what they counted); then those of the last flush, which
// were on stable storage. A torn record among those counted since the last
// flush is one whose bytes a power cut kept from the disk: those figures
// cannot be trusted either.
const progress_figures& figures_to_trust(const progress_record& found, const file_identity& store,
                                         const file_identity& list, const file_path& store_path);
