// File operations on Windows: handles made by CreateFileW, wrapped in C
// runtime descriptors so that the rest of the program sees one kind of file.
#include <windows.h>
#include <winioctl.h>
// windows.h first: io.h and fcntl.h need nothing of it, but the order keeps
// the Windows types defined before any header that might test for them.
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <vector>

#include "rapello/file_system.h"
#include "rapello/windows_text.h"

namespace rapello::sys {

namespace {

int fail_with(DWORD error) {
    errno = errno_of(error);
    return -1;
}

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// Others may read, write, rename and remove the file while it is open, as on
// POSIX systems; two runs are kept apart by the lock, not by sharing modes.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

int descriptor_for(HANDLE handle, int flags) {
    const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(handle), flags);
    if (fd < 0) {
        ::CloseHandle(handle);
        errno = EMFILE;
    }
    return fd;
}

bool info_of(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info) {
    return handle != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(handle, &info) != 0;
}

}  // namespace

std::wstring wide(const std::string& text) {
    if (text.empty()) return {};
    const int length = static_cast<int>(text.size());
    UINT page = CP_UTF8;
    int count = ::MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
    if (count <= 0) {
        page = CP_ACP;
        count = ::MultiByteToWideChar(page, 0, text.data(), length, nullptr, 0);
    }
    if (count <= 0) return {};
    std::wstring out(static_cast<std::size_t>(count), L'\0');
    ::MultiByteToWideChar(page, page == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0, text.data(), length,
                          &out[0], count);
    return out;
}

std::string narrow(const std::wstring& text) {
    if (text.empty()) return {};
    const int length = static_cast<int>(text.size());
    const int count =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (count <= 0) return {};
    std::string out(static_cast<std::size_t>(count), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, &out[0], count, nullptr, nullptr);
    return out;
}

int errno_of(unsigned long error) {
    switch (error) {
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_CANNOT_MAKE:
            return EACCES;
        case ERROR_LOCK_VIOLATION:
            return EWOULDBLOCK;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_FILE_TOO_LARGE:
            return EFBIG;
        case ERROR_WRITE_PROTECT:
            return EROFS;
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_INVALID_PARAMETER:
            return EINVAL;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_DIRECTORY:
            return ENOTDIR;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_TOO_MANY_OPEN_FILES:
            return EMFILE;
        default:
            return EIO;
    }
}

std::int64_t positioned_write(int fd, const io_piece* pieces, int count, std::uint64_t offset) {
    const HANDLE handle = handle_of(fd);
    std::int64_t total = 0;
    for (int i = 0; i < count; ++i) {
        const char* at = pieces[i].base;
        std::size_t left = pieces[i].length;
        while (left > 0) {
            // WriteFile counts in 32 bits.
            const DWORD chunk = static_cast<DWORD>(left < (1u << 30) ? left : (1u << 30));
            OVERLAPPED where{};
            where.Offset = static_cast<DWORD>(offset & 0xffffffffu);
            where.OffsetHigh = static_cast<DWORD>(offset >> 32);
            DWORD wrote = 0;
            if (!::WriteFile(handle, at, chunk, &wrote, &where)) {
                // What was written counts; the caller's next call meets the error.
                if (total > 0) return total;
                return fail_with(::GetLastError());
            }
            total += wrote;
            offset += wrote;
            if (wrote < chunk) return total;
            at += wrote;
            left -= wrote;
        }
    }
    return total;
}

std::int64_t read_some(int fd, char* buffer, std::size_t count) {
    return ::_read(fd, buffer, static_cast<unsigned>(count < INT_MAX ? count : INT_MAX));
}

std::int64_t write_some(int fd, const char* buffer, std::size_t count) {
    return ::_write(fd, buffer, static_cast<unsigned>(count < INT_MAX ? count : INT_MAX));
}

std::int64_t positioned_read(int fd, char* buffer, std::size_t count, std::uint64_t offset) {
    // ReadFile counts in 32 bits.
    const DWORD chunk = static_cast<DWORD>(count < (1u << 30) ? count : (1u << 30));
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(offset & 0xffffffffu);
    where.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!::ReadFile(handle_of(fd), buffer, chunk, &got, &where)) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_HANDLE_EOF) return 0;
        return fail_with(err);
    }
    return got;
}

void broken_pipe_as_error() {}

void raw_bytes(int fd) { ::_setmode(fd, _O_BINARY); }

int create_new(const std::string& path, bool /*owner_only*/) {
    // CREATE_NEW fails on any existing name, a link included, so nothing
    // planted under the name is ever written through. A handle made without
    // security attributes is not inherited by child processes.
    const HANDLE handle = ::CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll,
                                        nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return fail_with(::GetLastError());
    // Sparse, where the file system allows it: NTFS otherwise fills the
    // whole gap with zeros on the disk before a part far into the file can
    // land, so the last part's first write would wait for gibibytes of them.
    DWORD returned = 0;
    ::DeviceIoControl(handle, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
    return descriptor_for(handle, _O_RDWR | _O_BINARY);
}

int create_scratch(const std::string& path) {
    // Deleted by the system on the last close, whichever way the process
    // ends; not sparse, as it is written from its start on.
    const HANDLE handle =
        ::CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                      CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return fail_with(::GetLastError());
    return descriptor_for(handle, _O_RDWR | _O_BINARY);
}

int open_existing(const std::string& path, bool write) {
    // The link itself, never its target; folders open too, so that the
    // caller learns what is there instead of a bare "access denied".
    const HANDLE handle = ::CreateFileW(
        wide(path).c_str(), write ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ, kShareAll, nullptr,
        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return fail_with(::GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    if (info_of(handle, info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        ::CloseHandle(handle);
        errno = ELOOP;
        return -1;
    }
    return descriptor_for(handle, (write ? _O_RDWR : _O_RDONLY) | _O_BINARY);
}

std::string refused_link(const std::string& /*path*/) { return {}; }

int close_file(int fd) { return ::_close(fd); }

namespace {

int describe_handle(HANDLE handle, file_facts& facts) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!info_of(handle, info)) return fail_with(::GetLastError());
    facts.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // A device ("nul.bin" in any folder) is a character file, not a disk one.
    facts.regular = !facts.directory &&
                    (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
                    ::GetFileType(handle) == FILE_TYPE_DISK;
    facts.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    // What the file takes on the volume; unknown (0) where the handle will
    // not tell, which only makes the room check count no room for it.
    FILE_STANDARD_INFO standard{};
    facts.allocated =
        ::GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard)
            ? static_cast<std::uint64_t>(standard.AllocationSize.QuadPart)
            : 0;
    return 0;
}

// The object at path itself, a link not followed, open for its attributes
// alone: opening it reads nothing and blocks on no device.
HANDLE open_attributes(const std::string& path) {
    return ::CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr);
}

}  // namespace

int describe(int fd, file_facts& facts) { return describe_handle(handle_of(fd), facts); }

bool is_regular_file(const std::string& path) {
    const HANDLE handle = open_attributes(path);
    if (handle == INVALID_HANDLE_VALUE) return false;
    file_facts facts;
    const bool regular = describe_handle(handle, facts) == 0 && facts.regular;
    ::CloseHandle(handle);
    return regular;
}

bool names_file(const std::string& path, int fd) {
    BY_HANDLE_FILE_INFORMATION open_file{};
    if (!info_of(handle_of(fd), open_file)) return false;
    const HANDLE named = open_attributes(path);
    if (named == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool same = info_of(named, info) &&
                      info.dwVolumeSerialNumber == open_file.dwVolumeSerialNumber &&
                      info.nFileIndexHigh == open_file.nFileIndexHigh &&
                      info.nFileIndexLow == open_file.nFileIndexLow;
    ::CloseHandle(named);
    return same;
}

int lock_exclusive(int fd) {
    // The whole of any length the file may reach. Windows locks are
    // mandatory: other processes cannot read the file until the run ends.
    OVERLAPPED from_start{};
    if (!::LockFileEx(handle_of(fd), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                      MAXDWORD, MAXDWORD, &from_start))
        return fail_with(::GetLastError());
    return 0;
}

int truncate_file(int fd, std::uint64_t size) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFileInformationByHandle(handle_of(fd), FileEndOfFileInfo, &end, sizeof end))
        return fail_with(::GetLastError());
    return 0;
}

int set_file_time(int fd, std::int64_t seconds) {
    // FILETIME counts 100 ns steps from 1601.
    const std::uint64_t ticks = static_cast<std::uint64_t>(seconds + 11644473600LL) * 10000000ULL;
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(ticks & 0xffffffffULL);
    time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    if (!::SetFileTime(handle_of(fd), nullptr, &time, &time)) return fail_with(::GetLastError());
    return 0;
}

int sync_data(int fd) { return sync_all(fd); }

int sync_all(int fd) {
    if (!::FlushFileBuffers(handle_of(fd))) return fail_with(::GetLastError());
    return 0;
}

// The rename is written through (MOVEFILE_WRITE_THROUGH); a folder has
// nothing more to sync.
int sync_folder_of(const std::string& /*path*/) { return 0; }

int rename_over(const std::string& from, const std::string& to) {
    if (!::MoveFileExW(wide(from).c_str(), wide(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = ::GetLastError();
        // A folder in the way is only "access denied" to Windows; the message
        // names it for what it is, as rename(2) does with EISDIR.
        if (error == ERROR_ACCESS_DENIED) {
            const DWORD attributes = ::GetFileAttributesW(wide(to).c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES &&
                (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                errno = EISDIR;
                return -1;
            }
        }
        return fail_with(error);
    }
    return 0;
}

int remove_file(const std::string& path) {
    if (!::DeleteFileW(wide(path).c_str())) return fail_with(::GetLastError());
    return 0;
}

namespace {

// A folder as the volume calls want it: ending in a separator, as a share
// (\\host\share\) must; "." for the empty name. Empty when the name has
// no UTF-16 form.
std::wstring folder_name(const std::string& folder) {
    std::wstring name = wide(folder.empty() ? std::string(".") : folder);
    if (!name.empty() && name.back() != L'\\' && name.back() != L'/') name += L'\\';
    return name;
}

}  // namespace

int free_space(const std::string& folder, std::uint64_t& bytes) {
    // The first figure is what this user may use, quotas counted; the
    // volume's total free space may be more.
    const std::wstring name = folder_name(folder);
    if (name.empty()) return fail_with(ERROR_INVALID_NAME);
    ULARGE_INTEGER for_caller{};
    if (!::GetDiskFreeSpaceExW(name.c_str(), &for_caller, nullptr, nullptr))
        return fail_with(::GetLastError());
    bytes = for_caller.QuadPart;
    return 0;
}

int largest_file(const std::string& folder, std::uint64_t& bytes) {
    // The volume's file system is named at its root (a drive, a share, a
    // mount point), not at a folder below it.
    const std::wstring name = folder_name(folder);
    if (name.empty()) return fail_with(ERROR_INVALID_NAME);
    std::vector<wchar_t> root(name.size() + MAX_PATH + 1, L'\0');
    if (!::GetVolumePathNameW(name.c_str(), root.data(), static_cast<DWORD>(root.size())))
        return fail_with(::GetLastError());
    wchar_t system[MAX_PATH + 1] = {};
    if (!::GetVolumeInformationW(root.data(), nullptr, 0, nullptr, nullptr, nullptr, system,
                                 MAX_PATH + 1))
        return fail_with(::GetLastError());
    // FAT keeps a file's size in 32 bits; exFAT, NTFS, ReFS and the rest
    // hold more than any offset the program writes at.
    const bool fat = ::CompareStringOrdinal(system, -1, L"FAT", -1, TRUE) == CSTR_EQUAL ||
                     ::CompareStringOrdinal(system, -1, L"FAT32", -1, TRUE) == CSTR_EQUAL;
    bytes = fat ? UINT32_MAX : static_cast<std::uint64_t>(INT64_MAX);
    return 0;
}

long process_id() { return static_cast<long>(::GetCurrentProcessId()); }

bool process_of_this_user(long pid) {
    if (pid <= 0) return false;
    HANDLE process =
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return false;
    DWORD code = 0;
    const bool running = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    ::CloseHandle(process);
    return running;
}

}  // namespace rapello::sys
