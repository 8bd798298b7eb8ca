/*
 * Tallies the entries that the bad list refuses, by node up to a limit, and turns the run's counts
 * into its closing lines.
 */
#include "run/import_summary.h"

#include "platform/console.h"

void note_refusal(import_summary& summary, std::string_view node)
{
	summary.refused++;
	const auto found = summary.refused_by_node.find(node);
	// The lookup comes before the size test, so a node already in a full map still counts up; with
	// 256 nodes held, a 257th goes to refused_beyond. Either way `refused` equals the map's counts
	// plus refused_beyond.
	if (found != summary.refused_by_node.end())
		found->second++;
	else if (summary.refused_by_node.size() < refused_nodes_limit)
		summary.refused_by_node.emplace(node, 1);
	else
		summary.refused_beyond++;
}

void tell_summary(cause_lines& causes, const import_summary& summary, const std::string& shown,
                  const std::string& bad_list_shown)
{
	for (const auto& [node, count] : summary.refused_by_node)
		causes.inform("refused " + std::to_string(count) + " entries from " + printable(node) +
		              ": it is in " + bad_list_shown);
	if (summary.refused_beyond > 0)
		causes.inform("refused " + std::to_string(summary.refused_beyond) +
		              " entries from other nodes: they are in " + bad_list_shown);
	causes.inform(shown + ": " + std::to_string(summary.stored) + " stored, " +
	              std::to_string(summary.refused) + " refused, " +
	              std::to_string(summary.control_entries) + " control entries, " +
	              std::to_string(summary.kept) + " kept");
}
