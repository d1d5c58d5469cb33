#include <string>
#include <vector>

#include "rapello/cli.h"
#include "rapello/windows_text.h"

// The wide entry point: the narrow arguments Windows hands to main are in
// the ANSI code page, which cannot carry every name; the rest of the program
// speaks UTF-8.
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> words;
    words.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) words.push_back(rapello::sys::narrow(argv[i]));
    std::vector<char*> pointers;
    for (auto& word : words) pointers.push_back(&word[0]);
    pointers.push_back(nullptr);
    return rapello::rapello_main(argc, pointers.data());
}
