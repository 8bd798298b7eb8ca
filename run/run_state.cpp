#include "run/run_state.h"

#include <utility>

namespace {

// Gives the run's index of `list`, or nullptr for a list that is neither of
// the run's two.
list_index* index_of(run_state& run, const file_path& list)
{
	if (list.host == run.settings.files.node_list.host)
		return &run.lists.node_list;
	if (list.host == run.settings.files.bad_list.host)
		return &run.lists.bad_list;
	return nullptr;
}

} // namespace

list_answer look_up(run_state& run, const file_path& list, std::string_view name,
                    std::ostream& out)
{
	list_index* index = index_of(run, list);
	const list_lookup found = index != nullptr ? node_in_list(*index, list, name) : node_in_list(list, name);
	switch (found.answer) {
	case list_answer::listed:
	case list_answer::not_listed:
		break;
	case list_answer::absent:
	case list_answer::unreadable:
		out << "Cannot open " << list.shown << "\n";
		run.causes.report(list.shown, found.cause);
		break;
	case list_answer::read_failed:
		out << "Cannot read " << list.shown << "\n";
		run.causes.report(list.shown, found.cause);
		break;
	}
	return found.answer;
}

void note_unflushed(run_state& run, const std::string& shown, const std::string& cause)
{
	run.causes.report(shown, cause);
	run.ledger.directory_unflushed = true;
}

void let_store_go_quietly(run_state& run)
{
	std::string cause;
	if (let_go_of_store(run.store, cause) == store_release::let_go)
		return;
	run.ledger.store_failed = true;
	run.ledger.store_unsure = true;
	run.ledger.store_unsure_untold = cause;
}

bool let_store_go(run_state& run, std::ostream& out)
{
	std::string cause;
	if (!run.ledger.store_unsure_untold.empty()) {
		cause = std::exchange(run.ledger.store_unsure_untold, "");
	} else {
		switch (let_go_of_store(run.store, cause)) {
		case store_release::let_go:
			return true;
		case store_release::write_unsure:
			break;
		}
	}
	const file_path& store = run.settings.files.store;
	print_red_line(out, run.settings.style, "Cannot write " + store.shown + " file");
	run.causes.report(store.shown, cause);
	run.ledger.store_failed = true;
	run.ledger.store_unsure = true;
	return false;
}
