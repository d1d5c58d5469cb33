# Turns the PEM file IN into a C++ source OUT defining the built-in root bundle
# as bytes followed by one NUL, the form the TLS callback hands to OpenSSL.
file(READ "${IN}" _hex HEX)
string(LENGTH "${_hex}" _hexlen)
math(EXPR _size "${_hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n" _bytes "${_bytes}")
file(WRITE "${OUT}.tmp"
"// Generated from the root bundle at build time; do not edit.\n"
"#include <cstddef>\n"
"namespace rapello {\n"
"extern const unsigned char builtin_roots_data[];\n"
"extern const std::size_t builtin_roots_size;\n"
"const unsigned char builtin_roots_data[] = {\n${_bytes}0x00};\n"
"const std::size_t builtin_roots_size = ${_size} + 1;\n"
"}\n")
file(RENAME "${OUT}.tmp" "${OUT}")
