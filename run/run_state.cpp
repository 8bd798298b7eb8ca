#include "run/run_state.h"

list_answer look_up(run_state& run, const file_path& list, std::string_view name,
                    std::ostream& out)
{
	const list_lookup found = node_in_list(list, name);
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
