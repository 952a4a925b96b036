#pragma once
#include <string>
// The application frame: the start-up hook that prepares the process-wide services before
// any window exists, and the exit hook that takes them down after the last window is gone.

// Private folder, "C" numbers, log file, warm-up evaluation, synchroniser, class registry,
// thread registry, record classes.
void initApplication();
// Thread registry, class registry, synchroniser, log file.
void doneApplication();
// The log file's path: logfile.log in the private folder.
std::string logFilePath();
