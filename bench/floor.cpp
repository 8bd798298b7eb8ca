// The least a run can cost by design, on a directory bench_generate wrote:
// the same system calls the importer must make, in the same order, and
// nothing else. It reads the incoming file sequentially, finding line ends
// only; for each entry it opens, reads and closes the node list and the bad
// list; for each entry the plan marks stored it opens, locks, writes 123
// bytes to and closes the store; then one fsync and the removal.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace {

char list_buf[16384];

void read_list(const char* path)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return;
	while (read(fd, list_buf, sizeof list_buf) > 0) {
	}
	close(fd);
}

void store_record()
{
	static const char record[123] = {};
	int fd = open("int-wall.dat", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
	if (fd < 0)
		return;
	flock(fd, LOCK_EX | LOCK_NB);
	if (write(fd, record, sizeof record) != static_cast<ssize_t>(sizeof record))
		std::perror("write");
	close(fd);
}

} // namespace

int main(int argc, char** argv)
{
	if (argc != 2 || chdir(argv[1]) != 0) {
		std::fprintf(stderr, "usage: bench_floor DIR\n");
		return 2;
	}
	std::string plan;
	if (std::FILE* p = std::fopen("plan", "rb")) {
		int c;
		while ((c = std::fgetc(p)) != EOF)
			plan.push_back(static_cast<char>(c));
		std::fclose(p);
	}
	int in = open("extern/wall.dat", O_RDONLY | O_CLOEXEC);
	if (in < 0)
		return 1;
	static char buf[16384];
	std::size_t entry = 0;
	std::size_t col = 0; // characters since the start of the line
	std::size_t ones = 0; // 0x01 bytes that the line starts with
	ssize_t n;
	while ((n = read(in, buf, sizeof buf)) > 0) {
		for (ssize_t i = 0; i < n; i++) {
			if (buf[i] == '\n') {
				col = ones = 0;
				continue;
			}
			if (col < 3 && buf[i] == '\x01' && ones == col && ++ones == 3) {
				read_list("wall.lst");
				read_list("wall.bad");
				if (entry < plan.size() && plan[entry] == 'S')
					store_record();
				entry++;
			}
			col++;
		}
	}
	close(in);
	int store = open("int-wall.dat", O_RDONLY | O_CLOEXEC);
	if (store >= 0) {
		fsync(store);
		close(store);
	}
	return unlink("extern/wall.dat") == 0 ? 0 : 255;
}
