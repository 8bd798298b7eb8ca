#include "platform/console.h"
#include "platform/signals.h"
#include "run/command_line.h"

#include <iostream>
#include <string_view>
#include <vector>

int main(int argc, char** argv)
{
	std::ios::sync_with_stdio(false);
	catch_stop_signals();
	ignore_write_signals();
	const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
	const int status = run_wall_importer(args, std::cout, std::cerr, standard_output_style());
	std::cout.flush();
	return status;
}
