// What a run did with one incoming file, told on standard error once it is
// done with the file (also when it stopped or kept entries): a line for
// each node whose entries the bad list refused, then
// "wall_importer: <path>: S stored, R refused, C control entries, K kept".
#pragma once

#include "run/cause_lines.h"

#include <functional>
#include <map>
#include <string>
#include <string_view>

// How many refused nodes get a line of their own. The distinct refused nodes
// are names of the bad list, which may be long; the entries of the nodes
// beyond these are told together in one line, so that the lines, and what
// the run holds for them, stay bounded whatever the lists and the file hold.
inline constexpr std::size_t refused_nodes_limit = 256;

struct import_summary {
	// The records this run appended from the file and that stay in the
	// store (not those a stopped run stored and this run counted as done).
	long long stored = 0;
	// The wall messages and control entries that were not done because
	// their node is in the bad list.
	long long refused = 0;
	// The ADD, LIST SITES and DELETE entries done or ignored on purpose.
	long long control_entries = 0;
	// The entries the "Keeping N entries" lines counted.
	long long kept = 0;
	// The refused entries by node, for the first refused_nodes_limit nodes,
	// and how many came from nodes beyond those.
	std::map<std::string, long long, std::less<>> refused_by_node;
	long long refused_beyond = 0;
};

// Counts an entry of `node` that the bad list refused.
void note_refusal(import_summary& summary, std::string_view node);

// Tells, for the file `shown`: "refused N entries from NODE: it is in
// <bad list>" for each refused node (by name), "refused N entries from
// other nodes: they are in <bad list>" for those beyond the limit, then the
// summary line.
void tell_summary(cause_lines& causes, const import_summary& summary, const std::string& shown,
                  const std::string& bad_list_shown);
