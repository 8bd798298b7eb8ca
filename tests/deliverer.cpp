// Stands in for a program that delivers wall entries into the incoming file,
// so that a test can deliver at the moment it chooses, by the rule or not:
//
//   deliverer append-locked <path> <bytes-file>
//       appends under the file's lock, to the file that the path names once
//       the lock is had (the rule); prints "waiting" on standard output just
//       before it blocks for a lock that another holds
//   deliverer append <path> <bytes-file>
//       appends without any lock
//   deliverer rename-over <path> <bytes-file>
//       writes a whole new file beside the path and renames it over whatever
//       stands there (breaking the rule)
//
// Exits 0 once the bytes are delivered, 1 when anything failed (saying what
// on standard error), 2 on a wrong command line.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int fail(const std::string& what, int error)
{
	std::fprintf(stderr, "deliverer: %s: %s\n", what.c_str(), std::strerror(error));
	return 1;
}

int read_file(const char* path, std::string& bytes)
{
	const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return fail(std::string("cannot open ") + path, errno);
	char buf[4096];
	for (;;) {
		const ssize_t n = ::read(fd, buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			const int error = errno;
			::close(fd);
			return fail(std::string("cannot read ") + path, error);
		}
		if (n == 0)
			break;
		bytes.append(buf, static_cast<std::size_t>(n));
	}
	::close(fd);
	return 0;
}

// Writes all of `bytes` and closes `fd`.
int write_and_close(int fd, const std::string& bytes, const char* path)
{
	for (std::size_t done = 0; done < bytes.size();) {
		const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			const int error = errno;
			::close(fd);
			return fail(std::string("cannot write ") + path, error);
		}
		done += static_cast<std::size_t>(n);
	}
	if (::close(fd) != 0)
		return fail(std::string("cannot write ") + path, errno);
	return 0;
}

int append_locked(const char* path, const std::string& bytes)
{
	// A file replaced while the lock was waited for is not the incoming file
	// any more: what is appended to it would never be read.
	for (int attempt = 0; attempt < 100; attempt++) {
		const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
		if (fd < 0)
			return fail(std::string("cannot open ") + path, errno);
		int r = ::flock(fd, LOCK_EX | LOCK_NB);
		if (r != 0 && errno == EWOULDBLOCK) {
			std::fputs("waiting\n", stdout);
			std::fflush(stdout);
			while ((r = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
			}
		}
		if (r != 0) {
			const int error = errno;
			::close(fd);
			return fail(std::string("cannot lock ") + path, error);
		}
		struct stat locked{};
		struct stat named{};
		if (::fstat(fd, &locked) != 0) {
			const int error = errno;
			::close(fd);
			return fail(std::string("cannot look at ") + path, error);
		}
		const int named_r = ::stat(path, &named);
		const int error = errno;
		if (named_r == 0 && named.st_dev == locked.st_dev && named.st_ino == locked.st_ino)
			return write_and_close(fd, bytes, path);
		::close(fd);
		if (named_r != 0 && error != ENOENT)
			return fail(std::string("cannot look at ") + path, error);
	}
	std::fprintf(stderr, "deliverer: %s kept changing\n", path);
	return 1;
}

int append(const char* path, const std::string& bytes)
{
	const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
	if (fd < 0)
		return fail(std::string("cannot open ") + path, errno);
	return write_and_close(fd, bytes, path);
}

int rename_over(const char* path, const std::string& bytes)
{
	const std::string temp = std::string(path) + ".deliverer." + std::to_string(::getpid());
	const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
	if (fd < 0)
		return fail("cannot create " + temp, errno);
	if (write_and_close(fd, bytes, temp.c_str()) != 0) {
		::unlink(temp.c_str());
		return 1;
	}
	if (::rename(temp.c_str(), path) != 0) {
		const int error = errno;
		::unlink(temp.c_str());
		return fail("cannot rename " + temp + " to " + path, error);
	}
	return 0;
}

} // namespace

int main(int argc, char** argv)
{
	if (argc != 4) {
		std::fputs("usage: deliverer append-locked|append|rename-over <path> <bytes-file>\n",
		           stderr);
		return 2;
	}
	const std::string mode = argv[1];
	int (*deliver)(const char*, const std::string&) = nullptr;
	if (mode == "append-locked")
		deliver = append_locked;
	else if (mode == "append")
		deliver = append;
	else if (mode == "rename-over")
		deliver = rename_over;
	else {
		std::fprintf(stderr, "deliverer: unknown mode %s\n", argv[1]);
		return 2;
	}
	std::string bytes;
	if (read_file(argv[3], bytes) != 0)
		return 1;
	return deliver(argv[2], bytes);
}
