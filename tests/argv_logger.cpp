// Stands in for the program the hub starts: appends its argument count and
// arguments to bullet.log in the current directory and says that it ran.
#include <cstdio>

int main(int argc, char** argv)
{
	std::FILE* log = std::fopen("bullet.log", "ab");
	if (log == nullptr)
		return 1;
	std::fprintf(log, "%d", argc);
	for (int i = 0; i < argc; i++)
		std::fprintf(log, " [%s]", argv[i]);
	std::fprintf(log, "\n");
	std::fclose(log);
	std::printf("bullet ran\n");
	return 3;
}
