// Starting the toolkit for a benchmark that drives real windows.
#pragma once

#include <functional>

namespace bench {

// Starts wxWidgets (errors go to stderr, no message boxes), runs body on
// the GUI thread and shuts the toolkit down. Returns body's result, or 2
// when the toolkit cannot start (no display).
int runWithToolkit(const char* program, char* argv0, const std::function<int()>& body);

}  // namespace bench
