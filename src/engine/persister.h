// Keeps the control file in step with the output: each record replaces the
// file only after the bytes it claims have reached the disk.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "rapello/control.h"

namespace rapello::engine_detail {

class persister {
public:
    // fd is the output; path the control file (empty: nothing is kept).
    persister(int fd, std::string path);
    ~persister();
    persister(const persister&) = delete;
    persister& operator=(const persister&) = delete;

    bool active() const { return !path_.empty(); }
    // Hands a record over to be saved in the background; a newer record
    // replaces one not yet saved. The engine does not wait for the disk.
    // Called from one thread only, as the constructor and destructor are.
    void submit(control_record record);
    // Saves record now, after every earlier save and a sync of the output.
    // 0 or errno.
    int save_now(const control_record& record);
    // Saves a record that claims no byte of the output now, into the empty
    // control file and without waiting for the disk: a process that is
    // killed leaves it for the next run, a machine that loses power may
    // leave the file empty or with a piece of it (which claim no byte
    // either). 0 or errno.
    int save_claim(const control_record& record);
    // Removes the control file: the download needs no resumption. 0 or errno.
    int remove();
    // errno of the first failed save, 0 while all succeeded.
    int error() const { return error_.load(); }

private:
    int save(const control_record& record);
    void run();
    void wait_idle(std::unique_lock<std::mutex>& lock);

    int fd_;
    std::string path_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<control_record> pending_;
    bool saving_ = false;
    bool stopping_ = false;
    std::atomic<int> error_{0};
    std::thread thread_;
};

}  // namespace rapello::engine_detail
