#include "persister.h"

#include <cerrno>
#include <utility>

#include "rapello/atomic_file.h"
#include "rapello/file_system.h"

namespace rapello::engine_detail {

persister::persister(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

persister::~persister() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

int persister::save(const control_record& record) {
    // The map may claim only bytes that are on the disk: the output first.
    if (sys::sync_data(fd_) != 0) return errno;
    const result<void> replaced = replace_file(path_, format_control(record));
    return replaced ? 0 : replaced.error().code;
}

void persister::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        cv_.wait(lock, [this] { return stopping_ || pending_.has_value(); });
        // Stopping alone does not end the loop: a record still pending is saved first.
        if (!pending_) return;
        control_record record = std::move(*pending_);
        pending_.reset();
        saving_ = true;
        // submit can take the mutex during the slow save; saving_ tells wait_idle that the file is
        // in use.
        lock.unlock();
        const int err = save(record);
        lock.lock();
        saving_ = false;
        if (err != 0) {
            int none = 0;
            // The exchange succeeds only while error_ is 0, so the first errno stays.
            error_.compare_exchange_strong(none, err);
        }
        cv_.notify_all();
    }
}

void persister::submit(control_record record) {
    if (!active()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_ = std::move(record);
    }
    // The first record starts the thread that saves in the background: a
    // download done before its first save starts none.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    cv_.notify_all();
}

void persister::wait_idle(std::unique_lock<std::mutex>& lock) {
    // Left pending, an older record would be written after the caller's, or bring back a removed
    // file.
    pending_.reset();
    cv_.wait(lock, [this] { return !saving_; });
}

int persister::save_now(const control_record& record) {
    if (!active()) return 0;
    std::unique_lock<std::mutex> lock(mutex_);
    wait_idle(lock);
    const int err = save(record);
    if (err != 0) {
        int none = 0;
        error_.compare_exchange_strong(none, err);
    }
    return err;
}

int persister::save_claim(const control_record& record) {
    if (!active()) return 0;
    std::unique_lock<std::mutex> lock(mutex_);
    wait_idle(lock);
    // The file prepare_output created empty beside the output: written in
    // place, since what it replaces claims nothing either.
    const result<void> replaced = fill_empty_file(path_, format_control(record));
    const int err = replaced ? 0 : replaced.error().code;
    if (err != 0) {
        int none = 0;
        error_.compare_exchange_strong(none, err);
    }
    return err;
}

int persister::remove() {
    if (!active()) return 0;
    std::unique_lock<std::mutex> lock(mutex_);
    wait_idle(lock);
    const int err = sys::remove_file(path_) == 0 ? 0 : errno;
    // With an empty path active() is false, so later submits and saves do nothing; the destructor
    // still joins the thread.
    path_.clear();
    return err;
}

}  // namespace rapello::engine_detail
