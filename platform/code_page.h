// The character sets of the wall: the texts come from DOS nodes in a code
// page (437 unless the operator names another), and are shown in the
// encoding of the reader's locale.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The code page the texts of the wall are written in, unless told otherwise.
inline constexpr const char* wall_code_page = "CP437";

// Sets the program's locale from the environment (LC_ALL, LC_CTYPE, LANG)
// and gives the name of its character encoding ("UTF-8", say).
std::string locale_encoding();

// Turns text from one encoding into another through the C library's iconv.
class text_decoder {
public:
	text_decoder() = default;
	~text_decoder();
	text_decoder(const text_decoder&) = delete;
	text_decoder& operator=(const text_decoder&) = delete;

	// Prepares to turn text in `from` into text in `to`. Gives 0, or -1 when
	// the C library knows no such conversion.
	int open(const std::string& from, const std::string& to);

	// Appends `bytes` turned into the target encoding to `out`, and gives how
	// many characters they made. A byte that is not part of a character of
	// the source encoding, or whose character the target cannot show, is
	// given to `undecodable` instead (which appends what stands for it and
	// gives its width), and the text goes on after it.
	std::size_t decode(std::string_view bytes, std::string& out,
	                   std::size_t (*undecodable)(unsigned char byte, std::string& out));

private:
	void* cd_ = nullptr; // the iconv_t, when open
};
