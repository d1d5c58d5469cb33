// An owned file descriptor: the one way the program holds a file open.
#pragma once

#include <cerrno>

#include "rapello/file_system.h"
#include "rapello/result.h"

namespace rapello {

// An open descriptor, closed when its owner goes.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held (a failed close is not retried: the
    // descriptor is gone either way) and takes fd.
    void reset(int fd = -1) {
        if (fd_ >= 0) sys::close_file(fd_);
        fd_ = fd;
    }
    // Closes now and reports the error, which the destructor would lose: on
    // some file systems a write only fails there.
    result<void> close() {
        if (sys::close_file(release()) != 0) return errno_error(errno);
        return {};
    }

private:
    int fd_ = -1;
};

}  // namespace rapello
