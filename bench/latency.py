#!/usr/bin/env python3
"""Time to a complete file over links with latency: rapello against curl,
aria2c, axel and wget2 (those installed), through bench/relay.py in front of
a private nginx on 127.0.0.1, over http and https (a throwaway CA).

    bench/latency.py [--rtts 0,50,200] [--sizes 64K,1M,8M,64M] [--runs 3]
                     [--parts 1,4,8] [--clients curl,aria2c,axel,wget2,rapello]
                     [--link relay|tun] [--rapello-bin PATH] [--out DIR] [--smoke]

--link relay (the default) holds bytes in bench/relay.py, which accepts a
connection at once: a client's connection is made at once, and only its
first bytes wait a round trip. --link tun (root, ip and /dev/net/tun) runs
every client in a network namespace of its own per RTT, joined to nginx by
bench/link.py, which holds every packet RTT/2 each way: the TCP handshake
takes its round trip as on a real link, and TCP's slow start runs over it,
for every client alike. Its RTT 0 rows stay on 127.0.0.1.

Every output is checked by SHA-256. Wall and CPU seconds (user + system of
the client) are medians over the runs. "+RTT" is (wall - curl's wall) / RTT:
the round trips a client spends beyond curl's one connection. A last row set
has nginx's limit_rate per connection (4 MiB/s, 8 MiB, 50 ms), where the
ideal is size / (N x rate) plus the round trips of one request.

axel has no option for a CA file: it runs with --insecure over https.
wget2 runs over HTTP/1.1 (--no-http2), as every other client's parts do:
its one HTTP/2 connection through the relay took minutes for 8 MiB. It runs
with one connection, but for the rate-limited row, where its 8 threads ask
for one mebibyte each (--chunk-size 1M).
Exit status: 0 when every run gave the right bytes, 1 otherwise, 2 on a
usage error, 3 when nginx, openssl or curl is missing.
"""
import argparse
import hashlib
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
RATE_MIB = 4  # limit_rate of the throttled rows


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def size_bytes(text):
    units = {"K": 1024, "M": 1024 * 1024, "G": 1024 * 1024 * 1024}
    if text[-1].upper() in units:
        return int(text[:-1]) * units[text[-1].upper()]
    return int(text)


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def make_ca(work, ips=("127.0.0.1",)):
    def run(*args):
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    ca_key, ca = os.path.join(work, "ca.key"), os.path.join(work, "ca.pem")
    key, csr, cert = (os.path.join(work, n) for n in ("srv.key", "srv.csr", "srv.pem"))
    ext = os.path.join(work, "ext.cnf")
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key,
        "-out", ca, "-days", "2", "-subj", "/CN=latency bench CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
        "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("subjectAltName=" + ",".join(f"IP:{ip}" for ip in ips) +
                "\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
        "-out", cert, "-days", "2", "-extfile", ext)
    return ca, cert, key


def start_nginx(work, www, cert, key, http_port, https_port, hosts=("127.0.0.1",)):
    conf = os.path.join(work, "nginx.conf")
    tmp = os.path.join(work, "tmp")
    os.makedirs(tmp, exist_ok=True)
    with open(conf, "w") as f:
        f.write(f"""worker_processes 1;
daemon off;
master_process off;
pid {work}/nginx.pid;
error_log {work}/error.log warn;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {tmp}/body; proxy_temp_path {tmp}/proxy;
  fastcgi_temp_path {tmp}/fcgi; uwsgi_temp_path {tmp}/uwsgi; scgi_temp_path {tmp}/scgi;
  sendfile on;
  server {{
    {" ".join(f"listen {h}:{http_port};" for h in hosts)} root {www};
    location /slow/ {{ alias {www}/; limit_rate {RATE_MIB}m; }}
  }}
  server {{
    {" ".join(f"listen {h}:{https_port} ssl http2;" for h in hosts)} root {www};
    ssl_certificate {cert}; ssl_certificate_key {key};
    ssl_protocols TLSv1.2 TLSv1.3; ssl_session_cache shared:SSL:1m;
    location /slow/ {{ alias {www}/; limit_rate {RATE_MIB}m; }}
  }}
}}
""")
    proc = subprocess.Popen(["nginx", "-p", work, "-c", conf, "-e", os.path.join(work, "error.log")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for_port(http_port)
    wait_for_port(https_port)
    return proc


def wait_for_port(port, limit_s=10):
    end = time.monotonic() + limit_s
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


def start_relay(upstream, rtt_ms):
    port = free_port()
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "relay.py"), str(port),
                             str(upstream), str(rtt_ms)], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    if proc.stdout.readline().strip() != "ready":
        raise RuntimeError("the relay did not start")
    return proc, port


def start_link(namespace, index, rtt_ms):
    subprocess.run(["ip", "netns", "add", namespace], check=True)
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "link.py"), namespace, str(index),
                             str(rtt_ms)], stdout=subprocess.PIPE, text=True)
    if proc.stdout.readline().strip() != "ready":
        raise RuntimeError("the link did not start")
    return proc


def command(client, n, url, out, ca, rapello_bin):
    https = url.startswith("https")
    if client == "curl":
        return ["curl", "-s", "-f", "-o", out] + (["--cacert", ca] if https else []) + [url]
    if client == "aria2c":
        return ["aria2c", "-q", f"-x{n}", f"-s{n}", "-k1M", "--allow-overwrite=true",
                "--auto-file-renaming=false", "--file-allocation=none", "--console-log-level=error",
                "-d", os.path.dirname(out), "-o", os.path.basename(out)] + \
            ([f"--ca-certificate={ca}"] if https else []) + [url]
    if client == "axel":
        return ["axel", "-q", "-n", str(n), "-o", out] + (["--insecure"] if https else []) + [url]
    if client == "wget2":
        return ["wget2", "-q", "--no-http2", f"--max-threads={n}", "--chunk-size=1M" if n > 1 else "--chunk-size=0",
                "-O", out] + ([f"--ca-certificate={ca}"] if https else []) + [url]
    return [rapello_bin, url, out, "--parts", str(n), "--quiet"] + \
        (["--ca-certificate", ca] if https else [])


def timed(cmd, limit_s):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    try:
        rc = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            timeout=limit_s).returncode
    except subprocess.TimeoutExpired:
        rc = -1
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return rc, wall, cpu


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--rtts", default="0,50,200")
    p.add_argument("--sizes", default="64K,1M,8M,64M")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--parts", default="1,4,8")
    p.add_argument("--clients", default="curl,aria2c,axel,wget2,rapello")
    p.add_argument("--link", choices=("relay", "tun"), default="relay")
    p.add_argument("--rapello-bin", default=os.path.join(ROOT, "build", "rapello"))
    p.add_argument("--out", default=os.path.join(HERE, "out-latency"))
    p.add_argument("--smoke", action="store_true", help="a tiny run that proves the script works")
    a = p.parse_args()
    if a.smoke:
        a.rtts, a.sizes, a.runs, a.parts = "20", "64K,2M", 1, "1,4"
    for tool in ("nginx", "openssl", "curl"):
        if shutil.which(tool) is None:
            print(f"latency: {tool} is missing", file=sys.stderr)
            return 3
    clients = [c for c in a.clients.split(",") if c == "rapello" or shutil.which(c)]
    if "rapello" in clients and not os.access(a.rapello_bin, os.X_OK):
        print(f"latency: no rapello at {a.rapello_bin} (scripts/run.sh builds one)", file=sys.stderr)
        return 3
    rtts = [int(x) for x in a.rtts.split(",")]
    sizes = a.sizes.split(",")
    parts = [int(x) for x in a.parts.split(",")]

    os.makedirs(a.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="latency.", dir=a.out)
    www = os.path.join(work, "www")
    os.makedirs(www)
    digests = {}
    for s in sizes + ["8M"]:
        path = os.path.join(www, f"f{s}.bin")
        if not os.path.exists(path):
            with open(path, "wb") as f:
                f.write(os.urandom(size_bytes(s)))
        digests[s] = sha256(path)
    # Where each RTT's clients run (a namespace, or none) and whom they ask.
    linked = [rtt for rtt in rtts if rtt != 0] if a.link == "tun" else []
    server_ips = {rtt: f"10.77.{i + 1}.2" for i, rtt in enumerate(linked)}
    ca, cert, key = make_ca(work, ["127.0.0.1"] + list(server_ips.values()))
    http_port, https_port = free_port(), free_port()
    procs, namespaces = [], []
    rows, failures = [], 0
    try:
        relays, hosts, inside = {}, {}, {}
        for i, rtt in enumerate(linked):
            namespaces.append(f"latency-{os.getpid()}-{rtt}")
            procs.append(start_link(namespaces[-1], i + 1, rtt))
            relays[rtt], hosts[rtt] = (http_port, https_port), server_ips[rtt]
            inside[rtt] = ["ip", "netns", "exec", namespaces[-1]]
        procs.insert(0, start_nginx(work, www, cert, key, http_port, https_port,
                                    ["127.0.0.1"] + list(server_ips.values())))
        for rtt in rtts:
            if rtt in relays:
                continue
            hosts[rtt], inside[rtt] = "127.0.0.1", []
            if rtt == 0:
                relays[rtt] = (http_port, https_port)
                continue
            h, hp = start_relay(http_port, rtt)
            s, sp = start_relay(https_port, rtt)
            procs += [h, s]
            relays[rtt] = (hp, sp)
        plan = []
        for rtt in rtts:
            for scheme in ("http", "https"):
                for s in sizes:
                    for c in clients:
                        for n in ([1] if c in ("curl", "wget2") else parts):
                            plan.append((rtt, scheme, s, "", c, n))
        slow_rtt = 50 if 50 in relays else rtts[-1]
        for c in clients:
            # wget2's threads ask for a mebibyte each: 8 of them here.
            for n in ([1] if c == "curl" else [8]):
                plan.append((slow_rtt, "https", "8M", "/slow", c, n))
        out = os.path.join(work, "out.bin")
        for rtt, scheme, s, prefix, c, n in plan:
            port = relays[rtt][0 if scheme == "http" else 1]
            url = f"{scheme}://{hosts[rtt]}:{port}{prefix}/f{s}.bin"
            walls, cpus, ok = [], [], True
            for _ in range(a.runs):
                for name in os.listdir(work):
                    if name.startswith("out.bin"):
                        os.remove(os.path.join(work, name))
                rc, wall, cpu = timed(inside[rtt] + command(c, n, url, out, ca, a.rapello_bin), 300)
                good = rc == 0 and os.path.exists(out) and sha256(out) == digests[s]
                ok = ok and good
                walls.append(wall)
                cpus.append(cpu)
            failures += 0 if ok else 1
            rows.append((rtt, scheme, s + (" at 4 MiB/s per conn" if prefix else ""), c, n,
                         statistics.median(walls), statistics.median(cpus), ok))
    finally:
        for proc in procs:
            proc.terminate()
        for proc in procs:
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
        for namespace in namespaces:
            subprocess.run(["ip", "netns", "delete", namespace], check=False)
        shutil.rmtree(work, ignore_errors=True)

    curl_wall = {(r[0], r[1], r[2]): r[5] for r in rows if r[3] == "curl"}
    lines = [f"Command: `bench/latency.py {' '.join(sys.argv[1:])}`; {a.runs} run(s) per row, "
             f"medians; latency by {a.link}; "
             f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}.", "",
             "| RTT ms | scheme | file | client | N | wall s | CPU s | +RTT vs curl | exact |",
             "|--:|---|---|---|--:|--:|--:|--:|---|"]
    for rtt, scheme, s, c, n, wall, cpu, ok in rows:
        base = curl_wall.get((rtt, scheme, s))
        extra = "–" if base is None or rtt == 0 else f"{(wall - base) / (rtt / 1000):+.1f}"
        lines.append(f"| {rtt} | {scheme} | {s} | {c} | {n} | {wall:.3f} | {cpu:.3f} | {extra} | "
                     f"{'ok' if ok else 'WRONG'} |")
    text = "\n".join(lines) + "\n"
    print(text)
    with open(os.path.join(a.out, "latency.md"), "w") as f:
        f.write(text)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
