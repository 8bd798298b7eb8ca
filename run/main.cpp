#include "platform/console.h"
#include "platform/signals.h"
#include "run/wall_importer.h"

#include <iostream>
#include <string_view>
#include <vector>

int main(int argc, char** argv)
{
	std::ios::sync_with_stdio(false);
	catch_stop_signals();
	std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
	int status = run_wall_importer(args, std::cout, standard_output_is_terminal());
	std::cout.flush();
	return status;
}
