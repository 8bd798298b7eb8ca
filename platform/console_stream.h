// Standard output and standard error as the run writes them: through a
// buffer of its own onto the descriptor, so that a stop signal can end a
// write that blocks (a log pipe whose reader has stalled). The streams of
// the C++ library retry such a write for ever.
#pragma once

#include <functional>
#include <ostream>
#include <streambuf>
#include <utility>

class console_buffer : public std::streambuf {
public:
	explicit console_buffer(int fd) : fd_(fd) { setp(buf_, buf_ + sizeof buf_); }
	~console_buffer() override { (void)drain(); }
	console_buffer(const console_buffer&) = delete;
	console_buffer& operator=(const console_buffer&) = delete;

	// Calls `hook` before a write to the descriptor that would block (a
	// terminal paused, a log pipe whose reader stalled), so that the
	// program can let go of what others wait for. The hook must not write
	// to this buffer.
	void before_a_wait(std::function<void()> hook) { before_wait_ = std::move(hook); }

	// Gives true when the last byte written to the descriptor was not a
	// line end: a line was begun and not ended.
	bool line_open() const { return line_open_; }
	// Notes that another writer to the same file ended the line.
	void note_line_ended() { line_open_ = false; }

protected:
	int_type overflow(int_type c) override;
	int sync() override;

private:
	// Writes out what is buffered. Gives 0, or -1 when a write failed.
	int drain();

	int fd_;
	// Set once a stop signal ended a write that blocked: from then on
	// everything written is dropped.
	bool dropped_ = false;
	bool line_open_ = false;
	std::function<void()> before_wait_;
	char buf_[4096];
};

// An output stream on `fd` through a console_buffer.
class console_stream : public std::ostream {
public:
	explicit console_stream(int fd) : std::ostream(&buffer_), buffer_(fd) {}

	void before_a_wait(std::function<void()> hook) { buffer_.before_a_wait(std::move(hook)); }

	// What console_buffer::line_open gives, for what was flushed.
	bool line_open() const { return buffer_.line_open(); }
	void note_line_ended() { buffer_.note_line_ended(); }

private:
	console_buffer buffer_;
};

// Makes sure that descriptors 0, 1 and 2 are open, opening /dev/null on any
// that is closed, so that no file the program opens later becomes its
// standard input, output or error. Gives 0, or -1 when one cannot be opened.
int open_standard_descriptors();
