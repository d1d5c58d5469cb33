/*
 * Starts a real nginx on a loopback port for one test and reads back what it logged. The
 * constructor does the whole start: it finds the binary, picks a port, writes a configuration into
 * the temporary prefix and runs nginx as a child process, trying again when the port is lost to
 * someone else. The outcome is left in ok_, missing_ and error_. The log readers open the files
 * under that prefix anew on each call, so they see whatever nginx has written by then.
 */
#include "nginx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "loopback.h"
#include "process.h"

namespace rapello_test {

namespace {

using clock_type = std::chrono::steady_clock;

bool is_executable(const std::string& p) { return ::access(p.c_str(), X_OK) == 0; }

// Binds a loopback socket to `port` (0 = any) and returns the port it got,
// or 0 on failure. The socket is closed again: nginx binds it next.
int probe_port(bool v6, int port) {
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_storage ss{};
    auto len = static_cast<socklen_t>(loopback_address(v6, port, ss));
    const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
    // Stays 0 when bind fails, so callers can test for zero or compare with the port they asked
    // for.
    int got = 0;
    if (rc == 0) {
        // getsockname reads len as the buffer's capacity, so it is widened again from the length
        // that bind needed.
        len = sizeof ss;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
        got = port_of(ss);
    }
    ::close(fd);
    return got;
}

// A pid file that exists but is still empty does not count as ready.
bool file_nonempty(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && st.st_size > 0;
}

// Keeps empty fields so that positions stay fixed: "a\t\tb" gives "a", "" and "b".
std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t tab = line.find('\t', start);
        // After the last tab, tab is npos and the length is huge; substr cuts it to the rest of
        // the line.
        out.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    return out;
}

std::string dash_to_empty(const std::string& s) { return s == "-" ? std::string() : s; }

}  // namespace

// /usr/sbin comes first because the PATH of ordinary users often leaves it out.
std::string find_nginx() {
    if (is_executable("/usr/sbin/nginx")) return "/usr/sbin/nginx";
    const char* path = std::getenv("PATH");
    std::stringstream ss(path ? path : "");
    std::string d;
    while (std::getline(ss, d, ':')) {
        // An empty PATH entry, which a shell reads as the current directory, is skipped.
        if (!d.empty() && is_executable(d + "/nginx")) return d + "/nginx";
    }
    return {};
}

// Members are destroyed in reverse order, so the process goes before the directory it works in.
struct nginx_server::impl {
    scoped_temp_dir dir;
    std::unique_ptr<child_process> proc;
};

nginx_server::nginx_server(nginx_options opts)
    : opts_(std::move(opts)), impl_(std::make_unique<impl>()) {
    dir_ = impl_->dir.path();
    const std::string nginx = find_nginx();
    if (nginx.empty()) {
        // Lets REQUIRE_NGINX skip the test here, while the other failures make it fail.
        missing_ = true;
        error_ = "nginx is not installed (looked in /usr/sbin and PATH)";
        return;
    }
    std::string root = opts_.root;
    // A subdirectory rather than the prefix itself, so the configuration and logs are not served.
    if (root.empty()) {
        root = dir_ + "/www";
        ::mkdir(root.c_str(), 0755);
    }
    if (opts_.https && (opts_.cert.empty() || opts_.key.empty())) {
        error_ = "nginx_server: https needs cert and key";
        return;
    }
    // Asked once: a listen line for ::1 on a host without it would keep nginx from starting.
    const bool have_v6 = probe_port(true, 0) != 0;
    const std::string conf_path = dir_ + "/nginx.conf";
    const std::string pid_path = dir_ + "/nginx.pid";
    const std::string err_path = dir_ + "/error.log";

    for (int attempt = 0; attempt < 5; ++attempt) {
        int port = probe_port(false, 0);
        if (port == 0) continue;
        if (have_v6 && probe_port(true, port) != port) continue;
        std::string ssl = opts_.https ? " ssl" : "";
        std::ostringstream c;
        // Without daemon and master, the spawned process is the one that serves, so running() and
        // SIGTERM apply to it directly. The seven tab-separated fields of log_format must stay in
        // step with access_log().
        c << "daemon off;\n"
          << "master_process off;\n"
          << "worker_processes 1;\n"
          << "pid " << pid_path << ";\n"
          << "error_log " << err_path << " info;\n"
          << "events { worker_connections 1024; }\n"
          << "http {\n"
          // The compiled-in temp paths may not exist or be writable here.
          << "  client_body_temp_path " << dir_ << "/body;\n"
          << "  proxy_temp_path " << dir_ << "/proxy;\n"
          << "  fastcgi_temp_path " << dir_ << "/fastcgi;\n"
          << "  uwsgi_temp_path " << dir_ << "/uwsgi;\n"
          << "  scgi_temp_path " << dir_ << "/scgi;\n"
          << "  log_format rapello_test \"$status\\t$request_method\\t$request_uri\\t"
             "$http_range\\t$http_user_agent\\t$connection\\t$body_bytes_sent\";\n"
          << "  access_log " << dir_ << "/access.log rapello_test;\n"
          << "  default_type application/octet-stream;\n"
          << "  sendfile on;\n"
          << "  keepalive_timeout 60s;\n"
          << "  keepalive_requests 10000;\n"
          << opts_.extra_http << "\n"
          << "  server {\n"
          << "    listen 127.0.0.1:" << port << ssl << ";\n";
        if (have_v6) c << "    listen [::1]:" << port << ssl << ";\n";
        c << "    server_name localhost;\n"
          << "    root " << root << ";\n";
        if (opts_.https) {
            c << "    ssl_certificate " << opts_.cert << ";\n"
              << "    ssl_certificate_key " << opts_.key << ";\n";
        }
        if (!opts_.limit_rate.empty()) c << "    limit_rate " << opts_.limit_rate << ";\n";
        if (!opts_.ranges) c << "    max_ranges 0;\n";
        c << opts_.extra_server << "\n"
          << "  }\n"
          << "}\n";
        // Rewritten on each attempt because the port changes. A pid file left by an earlier
        // attempt must go too, or it would pass for readiness.
        write_file(conf_path, c.str());
        ::unlink(pid_path.c_str());

        auto proc = std::make_unique<child_process>();
        // With -e, messages from before the configuration is read land in the file that
        // error_log() reads. A failed spawn is not retried, as another port would not help.
        if (!proc->start({nginx, "-p", dir_ + "/", "-c", conf_path, "-e", err_path})) {
            error_ = "cannot start nginx: " + proc->error();
            return;
        }
        // nginx writes its pid file after it has bound its sockets.
        const auto deadline = clock_type::now() + std::chrono::seconds(15);
        while (proc->running() && !file_nonempty(pid_path) && clock_type::now() < deadline) {
            ::poll(nullptr, 0, 10);
        }
        // The wait also ends when nginx exits or time runs out, so both conditions are checked
        // again.
        if (proc->running() && file_nonempty(pid_path)) {
            port_ = port;
            ok_ = true;
            impl_->proc = std::move(proc);
            return;
        }
        // Collects the exit status and stderr for the message; an nginx that hangs is killed after
        // 5 seconds.
        run_result r = proc->wait(5);
        error_ = "nginx did not start (status " + std::to_string(r.status) + "): " + r.err + "\n" +
                 error_log();
        // A port taken in between shows up as a bind failure: try another.
        if (error_.find("Address already in use") == std::string::npos) return;
    }
    // Still empty only if every attempt ended at the port probes; otherwise the last start failure
    // is kept.
    if (error_.empty()) error_ = "nginx_server: no free loopback port found";
}

nginx_server::~nginx_server() { stop(); }

void nginx_server::stop() {
    // Nothing to do after a failed start or an earlier stop.
    if (!impl_ || !impl_->proc) return;
    impl_->proc->send_signal(SIGTERM);
    impl_->proc->wait(10);  // kills it if SIGTERM was not enough
    impl_->proc.reset();
}

std::string nginx_server::url(std::string path) const {
    if (opts_.https) return "https://localhost:" + std::to_string(port_) + path;
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> nginx_server::access_log_lines() const {
    std::vector<std::string> lines;
    // If the log cannot be opened, the loop ends at once and the result is empty.
    std::ifstream in(dir_ + "/access.log");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

std::vector<access_entry> nginx_server::access_log() const {
    std::vector<access_entry> out;
    for (const auto& line : access_log_lines()) {
        std::vector<std::string> f = split_tabs(line);
        // Skipped lines make this result shorter than access_log_lines(). A full line such as
        // "206\tGET\t/a\tbytes=0-9\t-\t3\t10" gives status 206, an empty user agent, connection 3
        // and 10 body bytes.
        if (f.size() != 7) continue;
        access_entry e;
        e.status = std::atoi(f[0].c_str());
        e.method = f[1];
        e.uri = f[2];
        e.range = dash_to_empty(f[3]);
        e.user_agent = dash_to_empty(f[4]);
        e.connection = std::atol(f[5].c_str());
        e.body_bytes = std::atoll(f[6].c_str());
        out.push_back(std::move(e));
    }
    return out;
}

bool nginx_server::wait_for_log_lines(std::size_t n, double timeout_s) const {
    const auto deadline = clock_type::now() + std::chrono::duration_cast<clock_type::duration>(
                                                  std::chrono::duration<double>(timeout_s));
    for (;;) {
        // Tested before the deadline, so even a zero timeout looks at the log once.
        if (access_log_lines().size() >= n) return true;
        if (clock_type::now() >= deadline) return false;
        ::poll(nullptr, 0, 20);
    }
}

std::string nginx_server::error_log() const {
    // The constructor calls this while building its failure message, when the log may not exist
    // yet; that must not throw.
    try {
        return read_file(dir_ + "/error.log");
    } catch (...) {
        return {};
    }
}

}  // namespace rapello_test
