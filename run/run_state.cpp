#include "run/run_state.h"

namespace {

// Gives the run's index of `list`, which is its node list or its bad list.
list_index& index_of(run_state& run, const file_path& list)
{
	return list.host == run.settings.files.node_list.host ? run.lists.node_list : run.lists.bad_list;
}

} // namespace

list_lookup find_in_list(run_state& run, const file_path& list, std::string_view name)
{
	return node_in_list(index_of(run, list), list, name, run.lists.look);
}

void tell_lookup(run_state& run, const file_path& list, const list_lookup& found,
                 std::ostream& out)
{
	switch (found.answer) {
	case list_answer::listed:
	case list_answer::not_listed:
		break;
	case list_answer::absent:
	case list_answer::unreadable:
		out << "Cannot open " << list.shown << "\n";
		// A list that is not there counts as empty, and so does a node
		// list that cannot be opened: the run goes on without it. A bad
		// list that is there but cannot be opened keeps what asks it.
		if (found.answer == list_answer::absent || list.host != run.settings.files.bad_list.host)
			run.causes.warn(list.shown, found.cause);
		else
			run.causes.report(list.shown, found.cause);
		break;
	case list_answer::read_failed:
		out << "Cannot read " << list.shown << "\n";
		run.causes.report(list.shown, found.cause);
		break;
	}
}

list_answer look_up(run_state& run, const file_path& list, std::string_view name,
                    std::ostream& out)
{
	const list_lookup found = find_in_list(run, list, name);
	tell_lookup(run, list, found, out);
	return found.answer;
}

void note_unflushed(run_state& run, const std::string& shown, const std::string& cause)
{
	run.causes.report(shown, cause);
	run.ledger.directory_unflushed = true;
}

void report_store_failure(run_state& run, const char* what, const std::string& cause,
                          std::ostream& out)
{
	print_red_line(out, run.settings.style, what + run.settings.files.store.shown + " file");
	run.causes.report(run.settings.files.store.shown, cause);
}
