#include "walldata/store_reading.h"

#include "platform/disk.h"
#include "platform/file_lock.h"

int store_length(int fd, off_t& length, std::string& cause)
{
	(void)lock_shared(fd);
	const sys_result r = file_length(fd, length);
	(void)unlock(fd);
	if (!r.failed())
		return 0;
	cause = r.system_text();
	return -1;
}
