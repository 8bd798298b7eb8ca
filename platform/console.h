// The console the run reports on.
#pragma once

// Gives true when standard output is a terminal, where progress is shown as
// it happens.
bool standard_output_is_terminal();
