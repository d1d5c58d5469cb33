#include "rapello/pool.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>

namespace rapello {

// --- the policy ------------------------------------------------------------------------

pool_policy::pool_policy(pool_limits limits) : limits_(limits) {
    limits_.total = std::max(limits_.total, 1);
    limits_.per_host = std::max(limits_.per_host, 1);
}

int pool_policy::join(const std::string& host, int wanted) {
    file f;
    f.id = next_id_++;
    f.host = host;
    f.wanted = std::max(wanted, 1);
    files_.push_back(f);
    assign();
    return f.id;
}

void pool_policy::leave(int id) {
    files_.erase(
        std::remove_if(files_.begin(), files_.end(), [id](const file& f) { return f.id == id; }),
        files_.end());
    assign();
}

void pool_policy::want(int id, int wanted) {
    if (file* f = find(id)) f->wanted = std::max(wanted, 1);
    assign();
}

void pool_policy::report(int id, int open, double seconds_left) {
    if (file* f = find(id)) {
        f->open = std::max(open, 0);
        f->seconds_left = seconds_left;
    }
    assign();
}

void pool_policy::count_open(int id, int open) {
    if (file* f = find(id)) f->open = std::max(open, 0);
}

int pool_policy::target(int id) const {
    const file* f = find(id);
    return f != nullptr ? f->target : 0;
}

bool pool_policy::may_open(int id, int open) const {
    const file* f = find(id);
    if (f == nullptr || open >= f->target) return false;
    int others = 0;
    int others_on_host = 0;
    for (const file& g : files_) {
        if (g.id == id) continue;
        others += g.open;
        if (g.host == f->host) others_on_host += g.open;
    }
    return others + open < limits_.total && others_on_host + open < limits_.per_host;
}

int pool_policy::open_total() const {
    int open = 0;
    for (const file& f : files_) open += f.open;
    return open;
}

int pool_policy::open_on(const std::string& host) const {
    int open = 0;
    for (const file& f : files_)
        if (f.host == host) open += f.open;
    return open;
}

int pool_policy::running() const { return static_cast<int>(files_.size()); }

const pool_policy::file* pool_policy::find(int id) const {
    for (const file& f : files_)
        if (f.id == id) return &f;
    return nullptr;
}

pool_policy::file* pool_policy::find(int id) {
    for (file& f : files_)
        if (f.id == id) return &f;
    return nullptr;
}

void pool_policy::assign() {
    int used = 0;
    std::map<std::string, int> on_host;
    // One each first, whatever the caps say: a file that runs needs one.
    for (file& f : files_) {
        f.target = 1;
        ++used;
        ++on_host[f.host];
    }
    // Then one at a time to the file that would still take longest with
    // what it has: its time left shrinks as its connections grow.
    // A file whose time left is not known yet counts as the longest known
    // one would with a single connection, so that it takes its even share.
    double longest_known = 0;
    for (const file& f : files_)
        if (f.seconds_left >= 0)
            longest_known = std::max(longest_known, f.seconds_left * std::max(f.open, 1));
    const double unknown =
        longest_known > 0 ? longest_known : std::numeric_limits<double>::infinity();
    while (used < limits_.total) {
        file* best = nullptr;
        double longest = -1;
        for (file& f : files_) {
            if (f.target >= f.wanted || on_host[f.host] >= limits_.per_host) continue;
            const double left =
                (f.seconds_left < 0 ? unknown : f.seconds_left * std::max(f.open, 1)) /
                static_cast<double>(f.target);
            // Even: the one with fewer goes first, then the one that came first.
            if (best == nullptr || left > longest || (left == longest && f.target < best->target)) {
                best = &f;
                longest = left;
            }
        }
        if (best == nullptr) break;
        ++best->target;
        ++used;
        ++on_host[best->host];
    }
}

// --- the pool ------------------------------------------------------------------------------

// A share used by one running file at a time: libcurl does not support
// connections shared between concurrent threads, and a file's handles all
// run on its own thread. The locks are libcurl's way to hand the share
// from one file's thread to the next one's safely, one per kind of data.
struct connection_pool::lane {
    share_handle share{curl_share_init()};
    std::mutex locks[CURL_LOCK_DATA_LAST];
    std::string host;  // of the last file that used it: its connections go there
    bool busy = false;

    lane() {
        if (!share) return;
        curl_share_setopt(share.get(), CURLSHOPT_USERDATA, this);
        curl_share_setopt(share.get(), CURLSHOPT_LOCKFUNC, lock);
        curl_share_setopt(share.get(), CURLSHOPT_UNLOCKFUNC, unlock);
        for (const curl_lock_data data :
             {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION})
            curl_share_setopt(share.get(), CURLSHOPT_SHARE, data);
    }
    lane(const lane&) = delete;
    lane& operator=(const lane&) = delete;

    static void lock(CURL* /*handle*/, curl_lock_data data, curl_lock_access /*access*/,
                     void* self) {
        static_cast<lane*>(self)->locks[data].lock();
    }
    static void unlock(CURL* /*handle*/, curl_lock_data data, void* self) {
        static_cast<lane*>(self)->locks[data].unlock();
    }
};

connection_pool::connection_pool(pool_limits limits) : limits_(limits), policy_(limits) {
    limits_ = policy_.limits();
}

connection_pool::~connection_pool() = default;

std::unique_ptr<pool_grant> connection_pool::join(const std::string& url, int wanted,
                                                  const std::atomic<int>* stop) {
    const std::string host = url_host(url);
    std::unique_lock<std::mutex> lock(mutex_);
    const int id = policy_.join(host, wanted);
    // Waiting in the policy lowers the others' targets: they open no more,
    // and the first connection to end makes room.
    while (!policy_.may_open(id, 0)) {
        if (stop != nullptr && stop->load() != 0) {
            policy_.leave(id);
            room_.notify_all();
            return nullptr;
        }
        room_.wait_for(lock, std::chrono::milliseconds(50));
    }
    policy_.count_open(id, 1);
    most_open_ = std::max(most_open_, policy_.open_total());
    // The lane of the same host's last file holds its kept-alive
    // connections; else one that is free, else a new one.
    lane* chosen = nullptr;
    for (const auto& l : lanes_)
        if (!l->busy && (chosen == nullptr || (l->host == host && chosen->host != host)))
            chosen = l.get();
    if (chosen == nullptr) {
        lanes_.push_back(std::make_unique<lane>());
        chosen = lanes_.back().get();
    }
    chosen->busy = true;
    chosen->host = host;
    return std::unique_ptr<pool_grant>(new pool_grant(*this, id, chosen));
}

int connection_pool::open_now() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return policy_.open_total();
}

int connection_pool::most_open() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return most_open_;
}

void connection_pool::leave(int id, lane* used) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        policy_.leave(id);
        if (used != nullptr) used->busy = false;
    }
    room_.notify_all();
}

void connection_pool::changed() { room_.notify_all(); }

// --- a grant ------------------------------------------------------------------------------

pool_grant::~pool_grant() { leave(); }

void pool_grant::attach(transfer_settings& settings) {
    settings.grant = this;
    settings.run_share = share();
}

int pool_grant::target() const {
    const std::lock_guard<std::mutex> lock(pool_->mutex_);
    return pool_->policy_.target(id_);
}

bool pool_grant::open_one(int open) {
    const std::lock_guard<std::mutex> lock(pool_->mutex_);
    if (!pool_->policy_.may_open(id_, open)) return false;
    pool_->policy_.count_open(id_, open + 1);
    pool_->most_open_ = std::max(pool_->most_open_, pool_->policy_.open_total());
    return true;
}

bool pool_grant::may_open(int open) const {
    const std::lock_guard<std::mutex> lock(pool_->mutex_);
    return pool_->policy_.may_open(id_, open);
}

void pool_grant::want(int wanted) {
    {
        const std::lock_guard<std::mutex> lock(pool_->mutex_);
        pool_->policy_.want(id_, wanted);
    }
    pool_->changed();
}

void pool_grant::report(int open, double seconds_left) {
    {
        const std::lock_guard<std::mutex> lock(pool_->mutex_);
        pool_->policy_.report(id_, open, seconds_left);
        pool_->most_open_ = std::max(pool_->most_open_, pool_->policy_.open_total());
    }
    pool_->changed();
}

CURLSH* pool_grant::share() const { return lane_ != nullptr ? lane_->share.get() : nullptr; }

void pool_grant::leave() {
    if (left_) return;
    left_ = true;
    pool_->leave(id_, lane_);
}

}  // namespace rapello
