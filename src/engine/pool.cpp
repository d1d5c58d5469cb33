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

void pool_policy::held(int id, int sockets) {
    if (file* f = find(id)) f->held = std::max(sockets, 0);
}

void pool_policy::parked(const std::string& host, int sockets) {
    if (sockets > 0)
        parked_[host] = sockets;
    else
        parked_.erase(host);
}

int pool_policy::target(int id) const {
    const file* f = find(id);
    return f != nullptr ? f->target : 0;
}

bool pool_policy::may_open(int id, int open) const {
    const file* f = find(id);
    if (f == nullptr || open >= f->target) return false;
    // A transfer its share has an idle connection for opens none.
    if (open + 1 <= f->held) return true;
    int others = 0;
    int others_on_host = 0;
    for (const file& g : files_) {
        if (g.id == id) continue;
        others += g.counted();
        if (g.host == f->host) others_on_host += g.counted();
    }
    for (const auto& [host, sockets] : parked_) {
        others += sockets;
        if (host == f->host) others_on_host += sockets;
    }
    const int own = std::max(open + 1, f->held);
    return others + own <= limits_.total && others_on_host + own <= limits_.per_host;
}

int pool_policy::open_total() const {
    int open = 0;
    for (const file& f : files_) open += f.counted();
    for (const auto& parked : parked_) open += parked.second;
    return open;
}

int pool_policy::reported_open() const {
    int open = 0;
    for (const file& f : files_) open += f.open;
    return open;
}

int pool_policy::open_on(const std::string& host) const {
    int open = 0;
    for (const file& f : files_)
        if (f.host == host) open += f.counted();
    if (const auto p = parked_.find(host); p != parked_.end()) open += p->second;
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

namespace {
// How long a lane given back keeps its connections for the list's next
// file before a running file may take their room.
constexpr std::chrono::milliseconds kept_for_next{100};
}  // namespace

// A share used by one running file at a time: libcurl does not support
// connections shared between concurrent threads, and a file's handles all
// run on its own thread. The locks are libcurl's way to hand the share
// from one file's thread to the next one's safely, one per kind of data.
struct connection_pool::lane {
    share_handle share;
    std::mutex locks[CURL_LOCK_DATA_LAST];
    std::string host;  // of the last file that used it: its connections go there
    bool busy = false;
    std::chrono::steady_clock::time_point freed;  // when it was last given back
    int file = -1;                                // the policy's id of the file that uses it
    // Its connections' sockets, idle ones too (transfer_settings::run_sockets).
    std::atomic<int> sockets{0};

    lane() { fresh(); }
    // A new share in place of the one before, whose connections close: only
    // while no handle uses it.
    void fresh() {
        share.reset(curl_share_init());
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
    lane* chosen = nullptr;
    for (;;) {
        // The lane of the same host's last file holds its kept-alive
        // connections; else one that is free, else a new one.
        for (const auto& l : lanes_)
            if (!l->busy && (chosen == nullptr || (l->host == host && chosen->host != host)))
                chosen = l.get();
        if (chosen != nullptr) {
            // Connections to another host are of no use here.
            if (chosen->host != host) chosen->fresh();
            chosen->busy = true;
            chosen->file = id;
            chosen->host = host;
        }
        count_sockets();
        if (policy_.may_open(id, 0)) break;
        if (chosen != nullptr) {
            chosen->busy = false;
            chosen->file = -1;
            chosen = nullptr;
        }
        // Connections kept for a file to come give way to one that runs.
        if (close_free(std::chrono::milliseconds(0))) continue;
        if (stop != nullptr && stop->load() != 0) {
            policy_.leave(id);
            count_sockets();
            room_.notify_all();
            return nullptr;
        }
        room_.wait_for(lock, std::chrono::milliseconds(50));
    }
    if (chosen == nullptr) {
        lanes_.push_back(std::make_unique<lane>());
        chosen = lanes_.back().get();
        chosen->busy = true;
        chosen->file = id;
        chosen->host = host;
    }
    policy_.count_open(id, 1);
    most_open_ = std::max(most_open_, policy_.open_total());
    return std::unique_ptr<pool_grant>(new pool_grant(*this, id, chosen));
}

int connection_pool::open_now() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return policy_.reported_open();
}

int connection_pool::most_open() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return most_open_;
}

void connection_pool::leave(int id, lane* used) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        policy_.leave(id);
        if (used != nullptr) {
            used->busy = false;
            used->freed = std::chrono::steady_clock::now();
            used->file = -1;
        }
        count_sockets();
    }
    room_.notify_all();
}

void connection_pool::count_sockets() {
    std::map<std::string, int> parked;
    for (const auto& l : lanes_) {
        const int sockets = l->sockets.load();
        if (l->busy)
            policy_.held(l->file, sockets);
        else
            parked[l->host] += sockets;
    }
    for (const auto& [host, sockets] : parked) policy_.parked(host, sockets);
}

bool connection_pool::room_for(int id, int open) {
    count_sockets();
    if (policy_.may_open(id, open)) return true;
    // A running file that may have more goes before the files to come.
    // The list's next file, which takes a lane as soon as one is given
    // back, comes first for its kept-alive connections.
    return open < policy_.target(id) && close_free(kept_for_next) && policy_.may_open(id, open);
}

bool connection_pool::close_free(std::chrono::milliseconds after) {
    bool closed = false;
    const auto now = std::chrono::steady_clock::now();
    for (const auto& l : lanes_) {
        if (l->busy || l->sockets.load() == 0 || now - l->freed < after) continue;
        l->fresh();
        closed = true;
    }
    if (closed) count_sockets();
    return closed;
}

void connection_pool::changed() { room_.notify_all(); }

// --- a grant ------------------------------------------------------------------------------

pool_grant::~pool_grant() { leave(); }

void pool_grant::attach(transfer_settings& settings) {
    settings.grant = this;
    settings.run_share = share();
    settings.run_sockets = lane_ != nullptr ? &lane_->sockets : nullptr;
}

int pool_grant::target() const {
    const std::lock_guard<std::mutex> lock(pool_->mutex_);
    return pool_->policy_.target(id_);
}

bool pool_grant::open_one(int open) {
    const std::lock_guard<std::mutex> lock(pool_->mutex_);
    if (!pool_->room_for(id_, open)) return false;
    pool_->policy_.count_open(id_, open + 1);
    pool_->most_open_ = std::max(pool_->most_open_, pool_->policy_.open_total());
    return true;
}

bool pool_grant::may_open(int open) const {
    const std::lock_guard<std::mutex> lock(pool_->mutex_);
    return pool_->room_for(id_, open);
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
        pool_->count_sockets();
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
