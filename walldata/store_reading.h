// Reading the store as a program that shows it reads it: the length it has
// when the reading starts.
#pragma once

#include <string>
#include <sys/types.h>

// Gives in `length` how long the open store `fd` is, looked at under its
// shared lock, so that a record being appended counts whole or not at all.
// Gives 0, or -1 with why in `cause`.
int store_length(int fd, off_t& length, std::string& cause);
