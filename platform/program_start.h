// Starting another program, found as a command is, and waiting for it.
#pragma once

#include <string>
#include <string_view>

// Gives the host path that `name` is found at: "./<name>" when that is an
// executable regular file, else the first executable regular file of that
// name along PATH. Gives "" when there is none.
std::string find_program(const std::string& name);

// Starts the program `name` (found with find_program) directly, never through
// a shell, with exactly the two argv entries `name` and `argument` and the
// default handling of every signal, and waits until it has ended. Gives its
// exit status (128 + the signal when a signal ended it), or -1 when it was
// not found or could not be started (also when it is an executable file that
// the system cannot run, such as a script without "#!").
int run_program(const std::string& name, std::string_view argument);
