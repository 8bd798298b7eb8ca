#include "platform/console.h"
#include "platform/console_stream.h"
#include "platform/disk.h"
#include "platform/signals.h"
#include "run/cause_lines.h"
#include "run/command_line.h"

#include <cstdlib>
#include <new>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

// Address space taken before the run opens any file of the node, and given
// back the first time an allocation fails, so that the run can end as it
// planned instead of aborting half-way.
constexpr std::size_t memory_reserve = 8u << 20;
void* reserve = nullptr;
// How standard error is taken: by the journal, each line then led by its
// level.
error_form err_form;

void give_back_reserve()
{
	if (reserve == nullptr) {
		std::set_new_handler(nullptr);
		throw std::bad_alloc();
	}
	std::free(reserve);
	reserve = nullptr;
}

int out_of_memory()
{
	console_stream err(STDERR_FILENO);
	write_line(err, err_form.levels, line_level::error,
	           "wall_importer: out of memory: the run needs more than this process may take");
	return 255;
}

} // namespace

int main(int argc, char** argv)
{
	// A stop must find its handler from the first file the program opens
	// on; and a closed standard descriptor must not become that file.
	const sys_result signals = catch_stop_and_write_signals();
	err_form.levels = is_journal_stream(STDERR_FILENO);
	err_form.shares_output_stream = err_form.levels && is_journal_stream(STDOUT_FILENO);
	if (signals.failed()) {
		console_stream err(STDERR_FILENO);
		write_line(err, err_form.levels, line_level::error,
		           "wall_importer: cannot set the handling of signals: " + signals.cause());
		return 255;
	}
	if (open_standard_descriptors() != 0)
		return 255;
	reserve = std::malloc(memory_reserve);
	if (reserve == nullptr)
		return out_of_memory();
	std::set_new_handler(give_back_reserve);
	try {
		console_stream out(STDOUT_FILENO);
		console_stream err(STDERR_FILENO);
		const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
		const int status = run_wall_importer(args, out, err, err_form, standard_output_style());
		out.flush();
		return status;
	} catch (const std::bad_alloc&) {
		// What the run wrote is as a kill would leave it: the next run goes
		// on from its progress file.
		return out_of_memory();
	}
}
