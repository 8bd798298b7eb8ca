#include "platform/console.h"
#include "platform/console_stream.h"
#include "platform/disk.h"
#include "platform/signals.h"
#include "run/command_line.h"

#include <string_view>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv)
{
	// A stop must find its handler from the first file the program opens
	// on; and a closed standard descriptor must not become that file.
	if (catch_stop_signals() != 0 || ignore_write_signals() != 0) {
		console_stream err(STDERR_FILENO);
		err << "wall_importer: cannot set the handling of signals: " << failure_cause() << "\n";
		return 255;
	}
	if (open_standard_descriptors() != 0)
		return 255;
	console_stream out(STDOUT_FILENO);
	console_stream err(STDERR_FILENO);
	const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
	const int status = run_wall_importer(args, out, err, standard_output_style());
	out.flush();
	return status;
}
