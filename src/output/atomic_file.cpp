// Small files kept safe from planted links and from crashes mid-write.
#include "rapello/atomic_file.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "rapello/file_system.h"
#include "rapello/output.h"
#include "rapello/unique_fd.h"

namespace rapello {

namespace {

// Exclusive creation fails on any existing name, a dangling link included,
// so a link planted here is never followed to create a file elsewhere.
int open_new(const std::string& path) { return sys::create_new(path, true); }

// The rest of a file open at fd, at most max_bytes in all counting what data
// holds already.
result<void> read_rest(int fd, std::size_t max_bytes, std::string& data) {
    char buffer[16384];
    for (;;) {
        const std::int64_t n = sys::read_some(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_error(errno);
        }
        if (n == 0) return {};
        const auto count = static_cast<std::size_t>(n);
        // The file may have grown since it was described; the limit holds
        // for what is read.
        if (count > max_bytes - data.size()) return errno_error(EFBIG);
        data.append(buffer, count);
    }
}

// text in a new file at path, synced (unless only a crash of the process
// must be survived) and closed; whatever went wrong, the file is removed
// again.
result<void> write_new_file(unique_fd file, const std::string& path, const std::string& text,
                            durability kept) {
    // Written from the start of the fresh file: the same bytes a sequential
    // write would leave, through the program's one write loop.
    result<void> done = write_all(sys::positioned_write, file.get(), text.data(), text.size(), 0);
    // Synced before the rename, so the name never points at unwritten blocks.
    if (done && kept == durability::power_loss && sys::sync_all(file.get()) != 0)
        done = errno_error(errno);
    // Closed here whatever happened, and its error kept: on some file
    // systems a write only fails there.
    const result<void> closed = file.close();
    if (done && !closed) done = closed;
    if (!done) sys::remove_file(path);
    return done;
}

// Names tried for one temporary file before giving up: each is new, so only
// names planted on purpose are ever found taken.
constexpr int kTemporaryTries = 100;

// A fresh name beside path: "PATH.tmp.PID.N", N from a counter that starts
// at a random point, so that another process (of this user or another)
// cannot plant the name before it is used, and two saves never share one.
// shortened: PATH loses as many bytes from its end as the suffix adds (on a
// UTF-8 boundary), for a name that would be too long with it; empty when
// that would reach into its folder.
std::string temporary_name(const std::string& path, bool shortened) {
    static const std::uint32_t start = [] {
        std::random_device device;
        const auto now =
            static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        // Mixed with the clock: some random_device implementations repeat.
        return static_cast<std::uint32_t>(device() ^ now ^ (now >> 32));
    }();
    static std::atomic<std::uint32_t> next{0};
    char number[9];
    std::snprintf(number, sizeof number, "%08x", start + next.fetch_add(1) * 2654435761u);
    const std::string suffix = ".tmp." + std::to_string(sys::process_id()) + "." + number;
    if (!shortened) return path + suffix;
    std::size_t keep = path.size() > suffix.size() ? path.size() - suffix.size() : 0;
    while (keep > 0 && (static_cast<unsigned char>(path[keep]) & 0xc0u) == 0x80u) --keep;
    if (keep == 0 || path.find_first_of("/\\", keep) != std::string::npos) return {};
    return path.substr(0, keep) + suffix;
}

}  // namespace

result<std::string> read_small_file(const std::string& path, std::size_t max_bytes,
                                    sys::file_facts* facts_out) {
    const unique_fd file(sys::open_existing(path, false));
    if (!file) return errno_error(errno);

    sys::file_facts facts;
    if (sys::describe(file.get(), facts) != 0) return errno_error(errno);
    if (facts_out != nullptr) *facts_out = facts;
    if (facts.directory) return errno_error(EISDIR);
    if (!facts.regular) return errno_error(EINVAL);
    if (facts.size > max_bytes) return errno_error(EFBIG);

    std::string data;
    data.reserve(static_cast<std::size_t>(facts.size));
    if (result<void> read = read_rest(file.get(), max_bytes, data); !read) {
        return std::move(read).error();
    }
    return data;
}

result<void> create_private_file(const std::string& path) {
    unique_fd file(open_new(path));
    if (!file) return errno_error(errno);
    return file.close();
}

result<void> replace_file(const std::string& path, const std::string& text, durability kept) {
    // A name taken by anything else (a killed run's leftover, or a file of
    // another download that happens to bear this name) is passed over,
    // never removed: only the file created here is ours.
    std::string temporary;
    unique_fd file;
    bool shortened = false;
    for (int tries = 0; !file && tries < kTemporaryTries; ++tries) {
        temporary = temporary_name(path, shortened);
        if (temporary.empty()) return errno_error(ENAMETOOLONG);
        file.reset(open_new(temporary));
        // The longest names (a server's name is cut to fit beside its
        // control file's suffix) leave no room for the temporary suffix.
        if (!file && errno == ENAMETOOLONG && !shortened) {
            shortened = true;
            continue;
        }
        if (!file && errno != EEXIST) return errno_error(errno);
    }
    if (!file) return errno_error(EEXIST);

    if (result<void> written = write_new_file(std::move(file), temporary, text, kept); !written) {
        return written;
    }
    if (sys::rename_over(temporary, path) != 0) {
        const int err = errno;
        sys::remove_file(temporary);
        return errno_error(err);
    }
    // Makes the rename itself durable: without it a crash can bring back the
    // folder entry of the old file even though the new one was synced.
    if (kept == durability::power_loss && sys::sync_folder_of(path) != 0) return errno_error(errno);
    return {};
}

result<void> fill_empty_file(const std::string& path, const std::string& text) {
    unique_fd file(sys::open_existing(path, true));
    sys::file_facts facts;
    if (!file || sys::describe(file.get(), facts) != 0 || !facts.regular || facts.size != 0 ||
        !facts.owned || facts.open_to_others)
        return replace_file(path, text, durability::crash);
    result<void> done = write_all(sys::positioned_write, file.get(), text.data(), text.size(), 0);
    // On some file systems a write only fails at the close.
    const result<void> closed = file.close();
    if (done && !closed) done = closed;
    return done;
}

}  // namespace rapello
