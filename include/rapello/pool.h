// Connections shared by the files of one run: a budget of connections for
// the whole run and for each host, a grant per running file that says how
// many of them it may have open, and the libcurl shares through which one
// file's kept-alive connections serve the next.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rapello/transfer.h"

namespace rapello {

struct pool_limits {
    int total = 16;    // connections open at once in the whole run
    int per_host = 8;  // of them, to one host
};

// How the budget is shared among the running files: no libcurl, no clock,
// no lock (connection_pool holds one around it), so its decisions are
// table-tested.
//
// Every file that runs gets one connection; the rest of the budget goes,
// one connection at a time, to the file that would still take longest to
// finish: its seconds left as it reported them, scaled by the connections
// it had open then over the ones it would have (a file that runs 2 and has
// 30 s left counts as 20 s with 3). A file whose time left is not known yet
// (it has just joined) counts as the longest known one would with one
// connection, so that it takes an even share. No file gets more than it
// wants (its part count), nor a host more than per_host, nor the run more
// than total; one connection for each file comes first, even so, when more
// files run than the total allows (the host's and the run's caps are then
// held by may_open instead: a file waits for its first connection).
//
// What a file may have is its target; what it has is its open count, which
// only it reports. A target that shrinks takes nothing away: the file opens
// no more until its open connections have fallen below it, and may_open
// keeps the open connections of a host and of the run within their caps
// whatever the targets say.
class pool_policy {
public:
    explicit pool_policy(pool_limits limits);

    // A file of host joins, wanting up to wanted connections (at least one).
    // Returns its id, never reused.
    int join(const std::string& host, int wanted);
    // The file ended: its connections go to the others.
    void leave(int id);
    // What the file wants now (its part count, once the length is known).
    void want(int id, int wanted);
    // What the file has open now and, when known (else negative), its
    // seconds left at its present speed.
    void report(int id, int open, double seconds_left);
    // What the file has open now, its time left as it was: a connection it
    // is about to open (may_open said yes) counts from now on.
    void count_open(int id, int open);

    // The connections the file's share holds open now, idle kept-alive ones
    // too: the server sees them all, so they count in the caps, though a
    // transfer the file starts reuses an idle one rather than open its own.
    void held(int id, int sockets);
    // The connections to host that shares no running file uses hold open.
    void parked(const std::string& host, int sockets);

    // How many connections the file may have open; 0 for an id not running.
    int target(int id) const;
    // Whether the file, with open connections open now, may open one more:
    // below its target, and one more fits within its host's and the run's
    // caps (its own counted as open, each file's as the more of what it
    // reported and what its share holds, and the parked ones too).
    bool may_open(int id, int open) const;
    // What the files hold open, idle connections and parked ones too.
    int open_total() const;
    // What the files reported open.
    int reported_open() const;
    int open_on(const std::string& host) const;
    int running() const;
    const pool_limits& limits() const { return limits_; }

private:
    struct file {
        int id = 0;
        std::string host;
        int wanted = 1;
        int open = 0;
        double seconds_left = -1;
        int target = 0;
        int held = 0;
        int counted() const { return open > held ? open : held; }
    };
    // The targets worked out anew, after every change.
    void assign();
    const file* find(int id) const;
    file* find(int id);

    pool_limits limits_;
    std::vector<file> files_;  // in the order they joined
    std::map<std::string, int> parked_;
    int next_id_ = 0;
};

class pool_grant;

// The run's pool: the policy behind a lock, and the libcurl shares the
// files' handles use.
//
// libcurl does not support a connection cache shared by concurrent threads
// (CURL_LOCK_DATA_CONNECT, curl_share_setopt), so each running file has a
// share of its own (its lane: connections, DNS answers and TLS sessions,
// with a lock per kind of data), used by no other file while it runs. A
// file that ends hands its lane back with its kept-alive connections in it,
// and the next file of the same host takes that lane: its requests go out
// on those connections, set up and with TLS done.
class connection_pool {
public:
    // The pool outlives every grant it gave.
    explicit connection_pool(pool_limits limits);
    ~connection_pool();
    connection_pool(const connection_pool&) = delete;
    connection_pool& operator=(const connection_pool&) = delete;

    // A file of url joins, wanting up to wanted connections. It waits (as a
    // file in the policy, so that the others make room) until its first
    // connection fits within the caps: the probe's. Null when stop became
    // non-zero first. The grant leaves when destroyed, and must outlive
    // every handle of its file (its resource_download): its lane then
    // serves another file, on another thread.
    std::unique_ptr<pool_grant> join(const std::string& url, int wanted,
                                     const std::atomic<int>* stop = nullptr);

    const pool_limits& limits() const { return limits_; }
    // The connections the files report open now, and the most ever held
    // open (idle kept-alive ones too).
    int open_now() const;
    int most_open() const;

private:
    friend class pool_grant;
    struct lane;
    void leave(int id, lane* used);
    // The policy told what every lane holds open now.
    void count_sockets();
    // Closes the connections of the lanes free for at least after, which
    // serve no file now. Returns whether there were any.
    bool close_free(std::chrono::milliseconds after);
    // may_open, after closing the free lanes' connections if only they
    // stand in the way.
    bool room_for(int id, int open);
    void changed();  // after a report or a leave: wakes the joins that wait

    pool_limits limits_;
    curl_global global_;
    mutable std::mutex mutex_;
    std::condition_variable room_;
    pool_policy policy_;
    std::vector<std::unique_ptr<lane>> lanes_;
    int most_open_ = 0;
};

// One running file's share of the pool, from its probe to its end. The
// engine obeys it: it never has more transfers open than may_open allows
// (the probe's and the connections set up beside it included), and reports
// what it has open and its time left as it goes; a grant that shrinks lets
// connections end at their regions' ends, one that grows is taken up by
// idle connections as work is moved today.
class pool_grant {
public:
    ~pool_grant();
    pool_grant(const pool_grant&) = delete;
    pool_grant& operator=(const pool_grant&) = delete;

    // The file's transfer settings go through the grant: every handle uses
    // its lane's share, and the engine finds the grant there.
    void attach(transfer_settings& settings);
    // How many connections the file may have open now.
    int target() const;
    // Whether one more may open while open are open now; when it may, the
    // file counts open + 1 until its next report.
    bool open_one(int open);
    // The same question, and nothing counted.
    bool may_open(int open) const;
    void want(int wanted);
    void report(int open, double seconds_left);
    CURLSH* share() const;
    int id() const { return id_; }
    // Ends the file's share (the destructor does it too): its lane goes
    // back with its kept-alive connections.
    void leave();

private:
    friend class connection_pool;
    pool_grant(connection_pool& pool, int id, connection_pool::lane* lane)
        : pool_(&pool), id_(id), lane_(lane) {}

    connection_pool* pool_;
    int id_;
    connection_pool::lane* lane_;
    bool left_ = false;
};

}  // namespace rapello
