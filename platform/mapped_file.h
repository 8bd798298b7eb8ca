// A small file of a fixed size written through memory: what the program puts
// in its bytes is in the file at once, for any program that reads it and
// after the program is killed, at the cost of no system call; flush makes it
// survive a power cut.
#pragma once

#include <cstddef>
#include <string>

class mapped_file {
public:
	mapped_file() = default;
	~mapped_file() { close(); }
	mapped_file(const mapped_file&) = delete;
	mapped_file& operator=(const mapped_file&) = delete;

	// How open ended.
	enum class opened {
		existing, // the file was there; its first `size` bytes are mapped
		created,  // it was made (0666 less the umask), `size` zero bytes
		failed,   // cause() says why
	};

	// Opens the regular file `path` to read and write (never through a
	// symbolic link), making it when it is not there, gives it `size` bytes
	// and maps them.
	opened open(const std::string& path, std::size_t size);

	// The mapped bytes (nullptr when none are).
	char* bytes() { return bytes_; }

	// Writes the mapped bytes to stable storage. Gives 0, or -1 with cause().
	int flush();

	// Unmaps the bytes and closes the file; a file that is not open is left
	// as it is.
	void close();

	const std::string& cause() const { return cause_; }

private:
	int fd_ = -1;
	char* bytes_ = nullptr;
	std::size_t size_ = 0;
	std::string path_;
	std::string cause_;
};
