/*
 * Path helpers that work on text alone, without the file system.
 */
#include "platform/dos_path.h"

std::string host_path(std::string_view dos_path)
{
	std::string path(dos_path);
	for (char& c : path)
		if (c == '\\')
			c = '/';
	return path;
}

bool ends_in_separator(std::string_view prefix)
{
	// Calling back() on an empty view is undefined.
	return !prefix.empty() && (prefix.back() == '\\' || prefix.back() == '/');
}
