/*
 * Converts text one character at a time, counting columns and handing each byte that fails to the
 * caller's function. A text_decoder owns one iconv descriptor: open sets it, decode needs an
 * earlier open that gave 0, and the destructor closes it. locale_encoding changes the locale of
 * the whole process.
 */
#include "platform/code_page.h"

#include <cerrno>
#include <cstdint>
#include <clocale>
#include <iconv.h>
#include <langinfo.h>

std::string locale_encoding()
{
	std::setlocale(LC_ALL, "");
	return nl_langinfo(CODESET);
}

text_decoder::~text_decoder()
{
	if (cd_ != nullptr)
		iconv_close(static_cast<iconv_t>(cd_));
}

int text_decoder::open(const std::string& from, const std::string& to)
{
	iconv_t cd = iconv_open(to.c_str(), from.c_str());
	// iconv_open gives (iconv_t)-1 when it knows no such conversion.
	if (reinterpret_cast<std::intptr_t>(cd) == -1)
		return -1;
	// The old conversion is closed only once the new one exists, so a failed open leaves it
	// usable.
	if (cd_ != nullptr)
		iconv_close(static_cast<iconv_t>(cd_));
	cd_ = cd;
	return 0;
}

std::size_t text_decoder::decode(std::string_view bytes, std::string& out,
                                 std::size_t (*undecodable)(unsigned char byte, std::string& out))
{
	const auto cd = static_cast<iconv_t>(cd_);
	std::size_t width = 0;
	char* in = const_cast<char*>(bytes.data());
	std::size_t in_left = bytes.size();
	while (in_left > 0) {
		// One character at a time, so that each counts as one column.
		char buf[16];
		char* put = buf;
		std::size_t room = sizeof buf;
		std::size_t take = 1;
		std::size_t r = static_cast<std::size_t>(-1);
		// A character of a multi-byte source may take several bytes.
		for (; take <= in_left && take <= 6; take++) {
			char* from = in;
			std::size_t left = take;
			put = buf;
			room = sizeof buf;
			iconv(cd, nullptr, nullptr, nullptr, nullptr);
			r = iconv(cd, &from, &left, &put, &room);
			// EINVAL means the character is incomplete, so one more byte is tried: from UTF-8, c3
			// a9 fails at take 1 and converts at take 2.
			if (r != static_cast<std::size_t>(-1) || errno != EINVAL)
				break;
		}
		if (r == static_cast<std::size_t>(-1)) {
			width += undecodable(static_cast<unsigned char>(*in), out);
			in++;
			in_left--;
			continue;
		}
		out.append(buf, static_cast<std::size_t>(put - buf));
		width++;
		in += take;
		in_left -= take;
	}
	return width;
}
