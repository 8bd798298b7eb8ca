#include "platform/mapped_file.h"

#include "platform/disk.h"
#include "platform/fault_hook.h"
#include "platform/power_cut.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

mapped_file::opened mapped_file::open(const std::string& path, std::size_t size)
{
	close();
	bool made = false;
	file_identity id;
	fd_ = open_regular_as(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0666, &made, id);
	if (fd_ < 0) {
		cause_ = failure_cause();
		return opened::failed;
	}
	const off_t want = static_cast<off_t>(size);
	void* p = MAP_FAILED;
	if ((id.length >= want || ::ftruncate(fd_, want) == 0))
		p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
	if (p == MAP_FAILED) {
		cause_ = failure_cause();
		close();
		// A file this call made is not left behind half made.
		if (made)
			(void)remove_file(path);
		return opened::failed;
	}
	bytes_ = static_cast<char*>(p);
	size_ = size;
	path_ = path;
	// What it holds for good, as far as a power cut can tell: nothing for a
	// file just made (its size was never flushed), and all for one that was there.
	note_mapped_durable(path, made ? nullptr : bytes_, size);
	return made ? opened::created : opened::existing;
}

int mapped_file::flush()
{
	if (bytes_ == nullptr)
		return -1;
	// A power cut during it tears what it writes, as one during a write does.
	note_write(fd_, bytes_, size_, 0);
	if (disk_call_fails(disk_call::flush) || ::msync(bytes_, size_, MS_SYNC) != 0) {
		cause_ = failure_cause();
		return -1;
	}
	note_data_flushed(fd_);
	note_mapped_durable(path_, bytes_, size_);
	return 0;
}

void mapped_file::close()
{
	if (bytes_ != nullptr)
		(void)::munmap(bytes_, size_);
	bytes_ = nullptr;
	size_ = 0;
	close_fd(fd_);
	fd_ = -1;
}
