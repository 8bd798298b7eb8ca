#include "run/wall_importer.h"

#include <iostream>
#include <string_view>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv)
{
	std::ios::sync_with_stdio(false);
	std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
	int status = run_wall_importer(args, std::cout, isatty(STDOUT_FILENO) == 1);
	std::cout.flush();
	return status;
}
