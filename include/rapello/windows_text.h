// Text at the edge of the Windows API: the program speaks UTF-8, the wide
// calls UTF-16.
#pragma once

#include <string>

namespace rapello::sys {

// The UTF-16 form of UTF-8 text; bytes that are not UTF-8 are taken in the
// ANSI code page, as a program of that code page would have meant them.
std::wstring wide(const std::string& text);
// The UTF-8 form of UTF-16 text (unpaired surrogates become U+FFFD).
std::string narrow(const std::wstring& text);
// errno for a Windows error code, for messages shared with other platforms.
int errno_of(unsigned long error);

}  // namespace rapello::sys
