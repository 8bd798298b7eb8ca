// Paths are built in DOS form (backslash separators), printed as built, and
// mapped to the host's form only where they are handed to the file system.
#pragma once

#include <string>
#include <string_view>

// Gives `dos_path` with every backslash turned into '/'. Drive letters are
// left as they stand.
std::string host_path(std::string_view dos_path);

// Gives true when `prefix` ends in a directory separator ('\' or '/'), so that
// a file name can be appended to it as it stands.
bool ends_in_separator(std::string_view prefix);
