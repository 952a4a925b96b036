#pragma once
// The words an error box shows.
#include <cstddef>
#include <exception>
#include <string>

// A file that could not be written or opened (kw::FileError) is named, with the system's
// reason in words and what became of the file that was there before; the internal message
// stays in the log. Any other error shows its own message, escaped and bounded to maxChars.
std::string faultText(const std::exception& e, size_t maxChars = 300);
