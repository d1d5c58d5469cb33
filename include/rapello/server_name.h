// The name a server gives a download, for a file saved into a folder: from
// Content-Disposition, else from the last segment of the URL's path, made
// safe to create in that folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace rapello {

// The longest name a server gets, in bytes: 255 (a name's limit on the
// common file systems, bytes on Linux, UTF-16 units on Windows, never more
// than the bytes) less the room the program itself may add to it: the
// control file's ".rapello", a number "_2147483647" when the name is taken,
// and the '_' a name that looks like a control file gets.
inline constexpr std::size_t server_name_max = 255 - 8 - 11 - 1;

// A character that changes how a name shows without showing itself: the
// bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066
// to U+2069), which reorder what follows them ("invoice\u202efdp.exe" shows
// as "invoiceexe.pdf"), and the other format characters that have no
// visible form (soft hyphen, zero-width space, word joiner and the
// invisible operators, byte order mark, interlinear annotation, musical
// beams, tags). The zero-width joiner and non-joiner (U+200C, U+200D) are
// none: scripts and emoji need them to spell what they mean.
bool disguising_character(std::uint32_t code_point);

// The file name of a Content-Disposition value (RFC 6266): filename* in the
// form of RFC 8187 (charset UTF-8 or ISO-8859-1, in any letter case, the
// latter converted to UTF-8; an optional language; percent-encoded) wins over
// filename (a quoted string with backslash escapes, or a bare value up to
// the next ';'). A filename* that is not usable (another charset, a broken
// %XX, UTF-8 that is not valid) counts as absent. The name is returned as
// the server wrote it, folders and all; empty when there is none.
std::string name_from_content_disposition(const std::string& header_value);

// The last segment of the URL's path (after the host, before '?' and '#'),
// percent-decoded; empty when the path is empty or ends with '/'. An encoded
// '/' ("%2F") names no folder: it becomes '_'. A '%' without two
// hexadecimal digits after it stays as it is.
std::string name_from_url(const std::string& final_url);

// A name from a server made into one that stays in its folder and shows
// there; empty when nothing usable is left. Only the part after the last
// '/' or '\' is kept, on every platform (a server's name never means a
// folder, and the same answer gives the same name everywhere); control
// characters (C0, DEL, C1), disguising characters (above) and bytes that
// are not UTF-8 become '_';
// leading and trailing blanks and dots go (so no hidden file, and never "."
// or ".."); a name ending in the control file's ".rapello" gets a '_' after
// it, and one holding its temporary form ".rapello.tmp." has that '.' after
// "rapello" made a '_'; on Windows a device name (CON, NUL, COM1, ... with any extension, in
// any case) gets a '_' in front. A name longer than server_name_max bytes is
// cut on a UTF-8 boundary before its extension when that is at most 16
// bytes, else at its end.
std::string safe_server_name(std::string name);

// The name a download saved into a folder gets: Content-Disposition's,
// else the URL's last segment, each made safe; "index.html" when neither
// leaves a name.
std::string server_file_name(const std::string& content_disposition, const std::string& final_url);

}  // namespace rapello
