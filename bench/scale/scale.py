#!/usr/bin/env python3
"""bench/scale: the service at scale, on the Linux 6.1 source tree (issues 41 and 42).

Drives the real orvaned (a temporary HOME, a free port, its own --data-dir, the zero-latency
fake_voyage embedder, rerank off) over trees built from Debian's linux-source-6.1 and over a small
corpus of this machine's real code, and prints every figure beside its anchor measured in the same
run (ctags -R, git status, a plain RocksDB rewrite of the same rows, a plain pass over the vectors)
and the aim of the issues. Writes all figures to a JSON file; `--compare A.json B.json` prints two
such files side by side. Standard library only. See bench/scale/run for the usage.
"""

import argparse
import base64
import datetime
import http.client
import json
import os
import random
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEFAULT_CACHE = os.path.join(os.path.expanduser("~"), ".cache", "orvane-bench")
TARBALL = "/usr/src/linux-source-6.1.tar.xz"
SRC_NAME = "linux-source-6.1"

SIZES = ["small", "10k", "28k", "all"]
PHASES = ["index", "nochange", "touch", "edit", "hot", "checkout", "query", "cap", "anchor"]
TOP_10K = ["kernel", "mm", "include", "lib", "fs", "net"]
TOP_28K = TOP_10K + ["arch", "tools", "sound"]
SMALL_FILES = 2389
SMALL_ROOTS = [  # (source folder, name in the tree, extensions)
    ("/usr/lib/python3.11", "python3.11", (".py",)),
    ("/usr/include/c++/12", "cxx12", (".h", ".tcc")),
    ("/usr/include/boost/asio", "asio", (".hpp", ".ipp", ".h")),
    (os.path.join(ROOT, "node_modules/@modelcontextprotocol/sdk/dist/esm"), "mcp-sdk-esm", (".js",)),
]
SMALL_FILL = ("/usr/lib/python3/dist-packages", "python3-dist-packages", (".py",))
# Definition files of widely called kernel helpers, with names to count their callers by.
HOT_CANDIDATES = [
    ("include/linux/err.h", ["IS_ERR", "PTR_ERR", "ERR_PTR", "IS_ERR_OR_NULL"]),
    ("include/linux/slab.h", ["kmalloc", "kzalloc", "kcalloc", "kmalloc_array", "kvmalloc"]),
    ("include/linux/spinlock.h", ["spin_lock", "spin_unlock", "spin_lock_irqsave", "spin_unlock_irqrestore"]),
    ("include/linux/list.h", ["list_add", "list_del", "list_add_tail", "list_empty", "INIT_LIST_HEAD"]),
]

QUERIES = [
    "allocate a page of memory", "spinlock acquire and release", "copy data from user space",
    "register a character device", "parse kernel command line options", "schedule a work item on a workqueue",
    "free memory allocated with kmalloc", "read a file into a buffer", "handle a page fault",
    "create a new network socket", "compute a crc32 checksum", "timer expiry callback",
    "mutex lock with interruptible wait", "reference counting get and put", "red black tree insert node",
    "hash table lookup by key", "send a packet over the network device", "mount a filesystem superblock",
    "write back dirty pages to disk", "inode permission check", "signal delivery to a process",
    "fork a new task and copy its state", "wait queue wake up sleeping processes", "RCU read side critical section",
    "atomic compare and exchange", "memory barrier for ordering writes", "print a kernel log message",
    "error pointer conversion", "string copy with bounded length", "sort an array with a comparison function",
    "bitmap find first zero bit", "radix tree or xarray store entry", "TCP congestion control algorithm",
    "IPv6 route lookup", "netfilter hook registration", "ext4 block allocation",
    "directory entry cache lookup", "open a file and return a file descriptor", "seq_file show callback",
    "sysfs attribute show and store", "module init and exit functions", "kernel thread creation",
    "CPU hotplug callback", "interrupt handler registration", "DMA mapping of a buffer",
    "parse a JSON message", "HTTP request handler", "regular expression compile",
    "asynchronous socket read with a completion handler", "iterator over a container",
]
MCP_QUERIES = QUERIES[:20]

CLK_TCK = os.sysconf("SC_CLK_TCK")


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def now_utc():
    return time.time()


def pct(values, p):
    if not values:
        return None
    v = sorted(values)
    k = (len(v) - 1) * p / 100.0
    lo = int(k)
    hi = min(lo + 1, len(v) - 1)
    return v[lo] + (v[hi] - v[lo]) * (k - lo)


def sh(cmd, cwd=None, check=True, capture=True, env=None):
    r = subprocess.run(cmd, cwd=cwd, shell=isinstance(cmd, str), check=False, env=env,
                       stdout=subprocess.PIPE if capture else subprocess.DEVNULL,
                       stderr=subprocess.PIPE if capture else subprocess.DEVNULL, text=True)
    if check and r.returncode != 0:
        raise RuntimeError(f"command failed ({r.returncode}): {cmd}\n{r.stderr if capture else ''}")
    return r.stdout if capture else ""


def timed(cmd, cwd=None):
    t0 = time.perf_counter()
    sh(cmd, cwd=cwd, capture=False, check=False)
    return time.perf_counter() - t0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def repo_id_of(path):
    return base64.urlsafe_b64encode(path.encode()).decode().rstrip("=")


def loadavg():
    with open("/proc/loadavg") as f:
        return f.read().split()[:3]


# ---- trees

GIT = ["git", "-c", "user.name=bench", "-c", "user.email=bench@localhost", "-c", "commit.gpgsign=false",
       "-c", "core.autocrlf=false"]


def unpack_source(cache):
    src = os.path.join(cache, SRC_NAME)
    if os.path.exists(os.path.join(src, ".orvane-bench-unpacked")):
        return src
    if not os.path.exists(TARBALL):
        raise SystemExit(f"{TARBALL} is missing: scripts/bootstrap --bench installs linux-source-6.1")
    log(f"unpacking {TARBALL} into {cache} (once)")
    tmp = os.path.join(cache, ".unpack.tmp")
    shutil.rmtree(tmp, ignore_errors=True)
    os.makedirs(tmp)
    sh(["tar", "-xJf", TARBALL, "-C", tmp])
    shutil.rmtree(src, ignore_errors=True)
    os.rename(os.path.join(tmp, SRC_NAME), src)
    os.rmdir(tmp)
    open(os.path.join(src, ".orvane-bench-unpacked"), "w").close()
    return src


def build_small(tree):
    picked = []
    for src, name, exts in SMALL_ROOTS:
        if not os.path.isdir(src):
            log(f"small corpus: {src} missing, skipped")
            continue
        for dirpath, dirnames, filenames in os.walk(src):
            dirnames[:] = sorted(d for d in dirnames if d not in ("__pycache__", "dist", "build", "node_modules"))
            for fn in filenames:
                p = os.path.join(dirpath, fn)
                if fn.endswith(exts) and os.path.isfile(p) and not os.path.islink(p):
                    picked.append((p, os.path.join(name, os.path.relpath(p, src))))
    picked.sort()
    # This machine's Python is a slim install: the rest comes from the distribution's Python packages.
    if len(picked) < SMALL_FILES and os.path.isdir(SMALL_FILL[0]):
        fill = []
        for dirpath, dirnames, filenames in os.walk(SMALL_FILL[0]):
            dirnames[:] = sorted(d for d in dirnames if d not in ("__pycache__", "dist", "build", "node_modules"))
            for fn in filenames:
                p = os.path.join(dirpath, fn)
                if fn.endswith(SMALL_FILL[2]) and os.path.isfile(p) and not os.path.islink(p):
                    fill.append((p, os.path.join(SMALL_FILL[1], os.path.relpath(p, SMALL_FILL[0]))))
        fill.sort()
        want = SMALL_FILES - len(picked)
        if len(fill) > want:
            step = len(fill) / want
            fill = [fill[int(i * step)] for i in range(want)]
        picked += fill
    if len(picked) > SMALL_FILES:
        step = len(picked) / SMALL_FILES
        picked = [picked[int(i * step)] for i in range(SMALL_FILES)]
    for p, rel in picked:
        dst = os.path.join(tree, rel)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        shutil.copyfile(p, dst)


def build_tree(size, tree, cache):
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(tree)
    if size == "small":
        build_small(tree)
    else:
        src = unpack_source(cache)
        if size == "all":
            sh(["cp", "-a", src + "/.", tree])
            os.remove(os.path.join(tree, ".orvane-bench-unpacked"))
            gi = os.path.join(tree, ".gitignore")
            with open(gi) as f:
                lines = f.read().split("\n")
            while lines and lines[-1] == "":
                lines.pop()
            if lines[-2:] == ["/*", "!/debian/"]:
                lines = lines[:-2]
            with open(gi, "w") as f:
                f.write("\n".join(lines) + "\n")
        else:
            for d in (TOP_10K if size == "10k" else TOP_28K):
                sh(["cp", "-a", os.path.join(src, d), tree])
    sh(GIT + ["init", "-q", "-b", "main"], cwd=tree)
    sh(GIT + ["add", "-A"], cwd=tree)
    sh(GIT + ["commit", "-q", "-m", "base"], cwd=tree)
    make_state_b(tree)


def comment_for(path):
    if path.endswith((".py", ".sh", ".pl", ".yaml", ".yml", ".toml", ".rb", ".tcl", ".r")):
        return "# orvane-bench edit\n"
    if path.endswith((".md", ".txt", ".rst", ".json", ".html", ".xml", ".svg", ".csv")):
        return None
    return "/* orvane-bench edit */\n"


def code_files(tree):
    out = sh(GIT + ["ls-files", "-z"], cwd=tree).split("\0")
    files = [f for f in out if f and comment_for(f) is not None and
             f.endswith((".c", ".h", ".py", ".hpp", ".js", ".cc", ".cpp", ".ipp", ".tcc", ".S", ".rs", ".sh"))]
    files.sort()
    return files


def append_line(tree, rel):
    with open(os.path.join(tree, rel), "a") as f:
        f.write(comment_for(rel) or "\n")


def make_state_b(tree):
    """Commits branch bench-b: 1,000 files edited, 100 added, 100 removed; leaves main checked out."""
    files = code_files(tree)
    rng = random.Random(4242)
    chosen = rng.sample(files, min(len(files), 1200))
    edited, removed = chosen[:1000], chosen[1000:1100]
    sources = chosen[1100:1200]
    sh(GIT + ["checkout", "-q", "-b", "bench-b"], cwd=tree)
    for rel in edited:
        append_line(tree, rel)
    for i, rel in enumerate(sources):
        base, ext = os.path.splitext(rel)
        with open(os.path.join(tree, rel), "rb") as f:
            body = f.read()
        with open(os.path.join(tree, f"{base}_bench_added_{i}{ext}"), "wb") as f:
            f.write(body)
    for rel in removed:
        os.remove(os.path.join(tree, rel))
    sh(GIT + ["add", "-A"], cwd=tree)
    sh(GIT + ["commit", "-q", "-m", "state b: 1000 edited, 100 added, 100 removed"], cwd=tree)
    sh(GIT + ["checkout", "-q", "main"], cwd=tree)


def tree_bytes(tree):
    out = sh(GIT + ["ls-files", "-z"], cwd=tree).split("\0")
    total = 0
    for f in out:
        if f:
            try:
                total += os.lstat(os.path.join(tree, f)).st_size
            except OSError:
                pass
    return total, len([f for f in out if f])


def walker_extensions():
    """The walker's indexable extensions, read from its source (src/indexing/walker.cc)."""
    try:
        with open(os.path.join(ROOT, "src", "indexing", "walker.cc")) as f:
            text = f.read()
        block = text[text.index("kExtensions[]"):]
        block = block[:block.index("};")]
        return set(re.findall(r'"([a-z0-9]+)"', block))
    except (OSError, ValueError):
        return set()


def indexable_bytes(tree):
    """Bytes and count of the git files the walker would take by extension (before its ignore rules)."""
    exts = walker_extensions()
    pruned = {"dist", "build", "target", "vendor", "__pycache__", "node_modules"}
    total = n = 0
    for f in sh(GIT + ["ls-files", "-z"], cwd=tree).split("\0"):
        if not f or f.rsplit(".", 1)[-1].lower() not in exts or "." not in os.path.basename(f):
            continue
        if pruned & set(f.split("/")[:-1]) or any(p.startswith(".") for p in f.split("/")):
            continue
        try:
            total += os.lstat(os.path.join(tree, f)).st_size
            n += 1
        except OSError:
            pass
    return total, n


def pick_hot_file(tree, size):
    if size == "small":
        return None, 0, []
    best = (None, -1, [])
    for rel, names in HOT_CANDIDATES:
        if not os.path.exists(os.path.join(tree, rel)):
            continue
        args = GIT + ["grep", "-l", "-w"]
        for n in names:
            args += ["-e", n]
        r = subprocess.run(args, cwd=tree, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        n_files = len([x for x in r.stdout.split("\n") if x])
        if n_files > best[1]:
            best = (rel, n_files, names)
    return best


# ---- the service

class Service:
    def __init__(self, binary, work, tree, voyage_port):
        self.binary = binary
        self.work = work
        self.tree = tree
        self.home = os.path.join(work, "home")
        self.data = os.path.join(work, "data")
        self.log_path = os.path.join(work, "orvaned.log")
        self.voyage_port = voyage_port
        self.proc = None
        self.port = None
        self.rid = repo_id_of(tree)
        self._samples = []
        self._sampling = False
        self.vector_cap_mb = None  # `vector_resident_cap_mb` of the settings file; None: the default
        self.start_off = 0  # the log's size when the service was last started

    def write_settings(self):
        d = os.path.join(self.home, ".tamsolk", "orvane")
        os.makedirs(d, exist_ok=True)
        s = {"version": 8, "repos": [self.tree],
             "embedding": {"provider": "voyage", "model": "voyage-code-3", "api_keys": ["pa-bench-key"],
                           "voyage_base_url": f"http://127.0.0.1:{self.voyage_port}/v1"},
             "llm": {"provider": "google", "rerank_model": "r", "api_keys": []}}
        if self.vector_cap_mb is not None:
            s["vector_resident_cap_mb"] = self.vector_cap_mb
        with open(os.path.join(d, "settings.json"), "w") as f:
            json.dump(s, f, indent=2)

    def start(self):
        self.write_settings()
        os.makedirs(self.data, exist_ok=True)
        self.port = free_port()
        env = dict(os.environ)
        env.update({"HOME": self.home, "NO_COLOR": "1", "ORVANE_LOG": "orvaned=info,warn"})
        self.logf = open(self.log_path, "ab")
        start_off = self.logf.tell()  # --keep appends to the last run's log
        self.start_off = start_off
        self.proc = subprocess.Popen([self.binary, "--port", str(self.port), "--data-dir", self.data], env=env,
                                     stdout=self.logf, stderr=subprocess.STDOUT, cwd=self.work)
        deadline = time.time() + 120
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"orvaned exited ({self.proc.returncode}); see {self.log_path}")
            with open(self.log_path, "rb") as f:
                f.seek(start_off)
                if b"Orvane listening" in f.read():
                    break
            time.sleep(0.05)
        else:
            raise RuntimeError("orvaned did not start")
        self.pid = self.proc.pid
        self._sampling = True
        self._sampler = threading.Thread(target=self._sample, daemon=True)
        self._sampler.start()

    def stop(self):
        if not self.proc:
            return
        self._sampling = False
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.logf.close()
        self.proc = None

    # /proc figures
    def cpu_s(self):
        with open(f"/proc/{self.pid}/stat") as f:
            rest = f.read().rsplit(")", 1)[1].split()
        return (int(rest[11]) + int(rest[12])) / CLK_TCK

    def status_kib(self, field):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return 0

    def rss_mib(self):
        return self.status_kib("VmRSS") / 1024.0

    def settled_rss_mib(self, shortest=12.0, longest=30.0):
        """The resident size once the service is idle: the allocator gives freed pages back over its
        decay period (10 s), in steps of its background thread that can be a second or more apart,
        so the size is read once that period is over and it has stopped falling for 2 s."""
        t0 = time.time()
        t_end = t0 + longest
        ref = self.rss_mib()  # the size when it last fell by more than 1 MiB
        steady_since = time.time()
        low = ref
        while time.time() < t_end:
            time.sleep(0.5)
            now = self.rss_mib()
            low = min(low, now)
            if now < ref - 1.0:
                ref = now
                steady_since = time.time()
            elif time.time() - steady_since >= 2.0 and time.time() - t0 >= shortest:
                break
        return low

    def hwm_mib(self):
        return self.status_kib("VmHWM") / 1024.0

    def _sample(self):
        while self._sampling:
            try:
                self._samples.append((time.time(), self.rss_mib()))
            except OSError:
                return
            time.sleep(0.1)

    def peak_rss_between(self, t0, t1):
        vals = [r for t, r in list(self._samples) if t0 <= t <= t1]
        return max(vals) if vals else None

    # HTTP
    def request(self, method, target, body=None, headers=None, timeout=3600):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        h = {"Host": f"127.0.0.1:{self.port}"}
        data = None
        if body is not None:
            data = body if isinstance(body, (bytes, str)) else json.dumps(body)
            h["Content-Type"] = "application/json"
        h.update(headers or {})
        c.request(method, target, body=data, headers=h)
        r = c.getresponse()
        payload = r.read()
        hdrs = {k.lower(): v for k, v in r.getheaders()}
        c.close()
        return r.status, hdrs, payload

    def get_json(self, target):
        st, _, body = self.request("GET", target)
        if st != 200:
            raise RuntimeError(f"GET {target}: {st} {body[:200]!r}")
        return json.loads(body)

    def status(self):
        return self.get_json(f"/api/repos/{self.rid}/status")

    # log
    def log_size(self):
        return os.path.getsize(self.log_path)

    def log_from(self, offset):
        with open(self.log_path, "rb") as f:
            f.seek(offset)
            return f.read().decode("utf-8", "replace")


LINE_RE = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d+)?Z)\s+(\w+)\s+([\w:]+): (.*)$")
FIELD_RE = re.compile(r"(?:^| )(\w+)=(\S*)")


def parse_log(text):
    out = []
    for line in text.split("\n"):
        m = LINE_RE.match(line)
        if not m:
            continue
        ts, level, target, rest = m.groups()
        first = re.search(r" \w+=", " " + rest)
        msg = rest if not first else rest[:max(0, first.start() - 1)].rstrip()
        fields = {}
        for k, v in FIELD_RE.findall(rest[len(msg):]):
            try:
                fields[k] = int(v)
            except ValueError:
                fields[k] = v
        t = datetime.datetime.strptime(ts[:26].rstrip("Z") if "." in ts else ts.rstrip("Z"),
                                       "%Y-%m-%dT%H:%M:%S.%f" if "." in ts else "%Y-%m-%dT%H:%M:%S")
        t = t.replace(tzinfo=datetime.timezone.utc).timestamp()
        out.append({"t": t, "level": level, "target": target, "msg": msg, "fields": fields})
    return out


STAGE_MSGS = ("PERF SUMMARY", "phase2", "incremental phase2", "incremental index", "Phase 2", "incremental Phase 2")


class SavingDict(dict):
    """The runs of a size: the result file is written again whenever one is added."""

    def __init__(self, save):
        super().__init__()
        self._save = save

    def __setitem__(self, key, value):
        super().__setitem__(key, value)
        self._save()


class Runner:
    """One tree: the service, its runs and the figures."""

    def __init__(self, args, size, svc, tree):
        self.args, self.size, self.svc, self.tree = args, size, svc, tree
        self.last_change = 0.0

    def settle(self):
        """Waits out the watcher's run of the last file changes (3 s debounce) and any run, and
        records that follow-up run (its change count and time from its 'incremental index' line)
        in the figures of the run before it."""
        wait = self.last_change + 4.5 - time.time()
        if wait > 0:
            time.sleep(wait)
        quiet_since = None
        while True:
            st = self.svc.status()
            if st["state"] != "indexing":
                quiet_since = quiet_since or time.time()
                if time.time() - quiet_since >= 0.7:
                    break
            else:
                quiet_since = None
            time.sleep(0.1)
        if getattr(self, "pending", None):
            res, off, end_t = self.pending
            self.pending = None
            later = [l for l in parse_log(self.svc.log_from(off)) if l["t"] > end_t]
            follow = []
            start = None
            for l in later:
                if l["msg"] == "incremental index":
                    start = l
                elif l["msg"] in ("indexing complete", "indexing failed"):
                    follow.append({"changes": start["fields"].get("changes") if start else None,
                                   "ms_from_incremental_index_line": round((l["t"] - start["t"]) * 1000, 1)
                                   if start else None})
                    start = None
            if follow:
                res["watcher_followup"] = follow

    def touch_mark(self):
        self.last_change = time.time()

    def index_run(self, label, before=None, during=None):
        """POST /api/repos/:id/index, then waits for the run's 'indexing complete' log line.
        Wall = that line's timestamp minus the moment before the POST."""
        self.settle()
        if before:
            before()
        off = self.svc.log_size()
        cpu0 = self.svc.cpu_s()
        t0 = time.time()
        st, _, body = self.svc.request("POST", f"/api/repos/{self.svc.rid}/index")
        if st != 202:
            raise RuntimeError(f"trigger {label}: {st} {body[:200]!r}")
        during_result = None
        if during:
            during_result = during(lambda: self._ended(off))
        end = None
        deadline = t0 + self.args.run_timeout
        while end is None:
            end = self._ended(off)
            if end is None:
                if time.time() > deadline:
                    raise RuntimeError(f"run {label} did not end within {self.args.run_timeout} s")
                time.sleep(0.01 if time.time() - t0 < 5 else 0.25)
        cpu1 = self.svc.cpu_s()
        lines = parse_log(self.svc.log_from(off))
        lines = [l for l in lines if l["t"] <= end["t"] + 0.001]
        stages = {}
        for l in lines:
            if l["msg"].startswith(STAGE_MSGS):
                stages[l["msg"]] = {k: v for k, v in l["fields"].items() if k != "repo"}
        wall = end["t"] - t0
        res = {"wall_s": round(wall, 4), "cpu_s": round(cpu1 - cpu0, 2), "ok": end["msg"] == "indexing complete",
               "indexed": end["fields"].get("indexed"), "stages": stages,
               "peak_rss_mib": self.svc.peak_rss_between(t0, end["t"] + 0.2)}
        if during_result is not None:
            res["during"] = during_result
        inc = stages.get("incremental index")
        if inc:
            res["changes"] = inc.get("changes")
        self.pending = (res, off, end["t"])
        getattr(self, "save", lambda: None)()
        log(f"  [{self.size}] {label}: {wall:.3f} s wall, {res['cpu_s']} s CPU"
            + ("" if res["ok"] else f" FAILED: {end['fields']}"))
        return res

    def _ended(self, off):
        for l in parse_log(self.svc.log_from(off)):
            if l["msg"] in ("indexing complete", "indexing failed") and l["fields"].get("repo") == self.tree:
                return l
        return None


# ---- queries

def timed_request(svc, method, target, body=None, headers=None):
    t0 = time.perf_counter()
    st, h, payload = svc.request(method, target, body, headers)
    ms = (time.perf_counter() - t0) * 1000
    return ms, st, h, payload


def api_queries(svc, tree, queries, answers=None):
    """Each query through /api/query (rerank off): latencies, timing fields, hit counts; the results
    themselves are appended to `answers` when given."""
    lat, timing, hits = [], {}, []
    for q in queries:
        ms, st, _, body = timed_request(svc, "POST", "/api/query", {"query": q, "repo": tree, "rerank": False})
        if st != 200:
            raise RuntimeError(f"/api/query: {st} {body[:300]!r}")
        ans = json.loads(body)
        lat.append(ms)
        for k, v in (ans.get("timing") or {}).items():
            timing.setdefault(k, []).append(v)
        hits.append(len(ans.get("results", [])))
        if answers is not None:
            answers.append(ans.get("results", []))
    return lat, timing, hits


class Mcp:
    def __init__(self, svc):
        self.svc = svc
        self.headers = {"Accept": "application/json, text/event-stream"}
        st, h, body = svc.request("POST", "/mcp", {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
            "protocolVersion": "2025-11-25", "capabilities": {}, "clientInfo": {"name": "bench-scale", "version": "1"}}},
            self.headers)
        if st != 200:
            raise RuntimeError(f"mcp initialize: {st} {body[:200]!r}")
        self.headers["Mcp-Session-Id"] = h.get("mcp-session-id", "")
        svc.request("POST", "/mcp", {"jsonrpc": "2.0", "method": "notifications/initialized"}, self.headers)
        self.next_id = 2

    def call(self, tool, arguments):
        self.next_id += 1
        ms, st, _, body = timed_request(self.svc, "POST", "/mcp", {
            "jsonrpc": "2.0", "id": self.next_id, "method": "tools/call",
            "params": {"name": tool, "arguments": arguments}}, self.headers)
        text = body.decode("utf-8", "replace")
        if "data: " in text:
            text = text[text.index("data: ") + 6:].split("\n", 1)[0]
        msg = json.loads(text)
        if st != 200 or "error" in msg or msg.get("result", {}).get("isError"):
            raise RuntimeError(f"mcp {tool}: {st} {str(msg)[:300]}")
        text = msg["result"]["content"][0]["text"]
        if text.startswith("Error"):
            raise RuntimeError(f"mcp {tool}: {text[:300]}")
        return ms, text


def summary(lat):
    return {"n": len(lat), "p50_ms": round(pct(lat, 50), 2) if lat else None,
            "p95_ms": round(pct(lat, 95), 2) if lat else None}


def run_scan_anchor(anchor_bin, rows, dim=1024):
    if not anchor_bin or rows <= 0:
        return None
    out = sh([anchor_bin, "scan", str(rows), str(dim), "0"])
    return json.loads(out)


def query_phase(r, fig, anchor_bin):
    svc, tree = r.svc, r.tree
    stats = svc.get_json(f"/api/repos/{svc.rid}/index-stats")
    dim = stats.get("embedding_dim") or 1024
    fig["index_stats"] = {k: stats.get(k) for k in ("files", "chunks", "symbols", "embedding_dim", "db_path")}
    fig["vector_bytes"] = int(stats.get("chunks", 0)) * int(dim) * 4
    # Idle means idle with the shard resident: after a restart (--keep) the first search loads it.
    ms, st, _, _ = timed_request(svc, "POST", "/api/query", {"query": "warm up", "repo": tree, "rerank": False})
    fig["first_query_ms"] = round(ms, 1) if st == 200 else None
    fig["idle_rss_mib"] = round(svc.settled_rss_mib(), 1)
    q = {}
    t0 = time.time()
    lat, timing, hits = api_queries(svc, tree, QUERIES)
    q["api_query"] = summary(lat)
    q["api_query"]["timing_p50_ms"] = {k: pct(v, 50) for k, v in timing.items()}
    q["api_query"]["timing_p95_ms"] = {k: pct(v, 95) for k, v in timing.items()}
    q["api_query"]["mean_hits"] = statistics.mean(hits) if hits else 0
    mcp = Mcp(svc)
    lat = [mcp.call("codebase-retrieval", {"information_request": x, "workspace_full_path": tree})[0]
           for x in MCP_QUERIES]
    q["mcp_codebase_retrieval"] = summary(lat)
    files = svc.get_json(f"/api/repos/{svc.rid}/files")["files"]
    rng = random.Random(7)
    sample = rng.sample(files, min(20, len(files))) if files else []
    lat = []
    for i, f in enumerate(sample):
        rel = os.path.relpath(f["path"], tree) if os.path.isabs(f["path"]) else f["path"]
        lat.append(mcp.call("file-retrieval", {"workspace_full_path": tree, "file_path": rel,
                                               "information_request": QUERIES[i % len(QUERIES)]})[0])
    q["mcp_file_retrieval"] = summary(lat)
    views = {"files": f"/api/repos/{svc.rid}/files", "graph": f"/api/repos/{svc.rid}/graph",
             "index_stats": f"/api/repos/{svc.rid}/index-stats"}
    for name, target in views.items():
        lat = []
        for _ in range(20):
            ms, st, _, body = timed_request(svc, "GET", target)
            if st != 200:
                raise RuntimeError(f"{target}: {st}")
            lat.append(ms)
        q["view_" + name] = summary(lat)
    lat = []
    for f in sample:
        path = f["path"] if os.path.isabs(f["path"]) else os.path.join(tree, f["path"])
        ms, st, _, body = timed_request(svc, "GET", f"/api/repos/{svc.rid}/chunks?file="
                                        + urllib_quote(path))
        if st != 200:
            raise RuntimeError(f"chunks view: {st} {body[:200]!r}")
        lat.append(ms)
    q["view_chunks"] = summary(lat)
    t1 = time.time()
    fig["query_rss_mib"] = svc.peak_rss_between(t0, t1)
    fig["queries"] = q
    fig["plain_scan"] = run_scan_anchor(anchor_bin, int(stats.get("chunks", 0)), int(dim))
    log(f"  [{r.size}] queries: /api/query p50 {q['api_query']['p50_ms']} ms, p95 {q['api_query']['p95_ms']} ms; "
        f"MCP p50 {q['mcp_codebase_retrieval']['p50_ms']} ms; plain pass "
        f"{fig['plain_scan']['ms'] if fig['plain_scan'] else '-'} ms")


def urllib_quote(s):
    import urllib.parse
    return urllib.parse.quote(s, safe="")


def queries_during(svc, tree):
    """Returns a callback for Runner.index_run: /api/query in a loop until the run ends."""
    def during(ended):
        lat = []
        i = 0
        while ended() is None:
            ms, st, _, _ = timed_request(svc, "POST", "/api/query",
                                         {"query": QUERIES[i % len(QUERIES)], "repo": tree, "rerank": False})
            if st == 200:
                lat.append(ms)
            i += 1
        return summary(lat)
    return during


CAP_LOAD_LINE = "warm: installed vector shard"


def score_groups(results):
    """The hits of one answer as runs of equal score, each run's hits in a fixed order."""
    groups = []
    for h in results:
        text = json.dumps(h, sort_keys=True)
        if groups and groups[-1][0] == h.get("score"):
            groups[-1][1].append(text)
        else:
            groups.append((h.get("score"), [text]))
    return [(score, sorted(texts)) for score, texts in groups]


def compare_answers(queries, ref, got, root=""):
    """Per query, whether `got` equals `ref` (every result field, in order). Differing answers are
    counted apart when they hold the same hits and differ only in the order of equal scores, and when
    they differ only in that and in which hits of the last (equal) score made the cut. The first few
    differing answers (up to 10, and 3 that differ only in ties) are kept as their hits (file under
    `root`, lines, score)."""
    def hit(h):
        if not h:
            return "none"
        f = h.get("file") or ""
        f = os.path.relpath(f, root) if root and f.startswith(root + os.sep) else f
        return f"{f}:{h.get('line_start')}-{h.get('line_end')} {h.get('score')}"
    differ, ties_only, cut_ties, first, shown = [], [], [], None, []
    for i, q in enumerate(queries):
        a = ref[i] if i < len(ref) else None
        b = got[i] if i < len(got) else None
        if a == b:
            continue
        differ.append(i)
        ga, gb = score_groups(a or []), score_groups(b or [])
        only_ties = a is not None and b is not None and ga == gb
        if only_ties:
            ties_only.append(i)
        elif (a is not None and b is not None and len(a) == len(b) and len(ga) == len(gb) and ga
              and ga[:-1] == gb[:-1] and ga[-1][0] == gb[-1][0] and len(ga[-1][1]) == len(gb[-1][1])):
            cut_ties.append(i)
        if sum(1 for x in shown if x["only_in_ties"] == only_ties) < (3 if only_ties else 10):
            shown.append({"query": q, "only_in_ties": only_ties, "reference": [hit(h) for h in a or []],
                          "got": [hit(h) for h in b or []]})
        if first is None:
            if a is None or b is None:
                first = f"{q!r}: {'no reference answer' if a is None else 'no answer'}"
            else:
                k = next((j for j in range(max(len(a), len(b)))
                          if j >= len(a) or j >= len(b) or a[j] != b[j]), 0)
                first = (f"{q!r} hit {k + 1}: {hit(a[k] if k < len(a) else None)} against "
                         f"{hit(b[k] if k < len(b) else None)} over the cap ({len(a)} and {len(b)} hits)")
    return {"equal": not differ, "differing": len(differ), "differing_queries": [queries[i] for i in differ],
            "differing_only_in_ties": len(ties_only), "differing_only_in_ties_at_the_cut": len(cut_ties),
            "first_difference": first, "differences": shown}


def queries_after_restart(r):
    """The fixed queries on a service just started (the first of them loads the shard), with the
    resident sizes during and after them and the shard loads logged since the start."""
    svc = r.svc
    off = svc.start_off
    r.settle()
    answers = []
    t0 = time.time()
    lat, timing, _ = api_queries(svc, r.tree, QUERIES, answers)
    t1 = time.time()
    out = summary(lat)
    out["first_ms"] = round(lat[0], 1) if lat else None
    out["first_search_ms"] = (timing.get("search_ms") or [None])[0]
    out["timing_p50_ms"] = {k: pct(v, 50) for k, v in timing.items()}
    out["query_rss_mib"] = svc.peak_rss_between(t0, t1 + 0.2)
    out["idle_rss_mib"] = round(svc.settled_rss_mib(), 1)
    out["vmhwm_mib"] = round(svc.hwm_mib(), 1)  # since the start: the load and the queries
    loads = [l for l in parse_log(svc.log_from(off)) if l["msg"] == CAP_LOAD_LINE]
    out["loads"] = len(loads)
    out["loaded_counts"] = [l["fields"].get("count") for l in loads]
    return out, answers


def cap_phase(r, fig):
    """A shard larger than `vector_resident_cap_mb`. The service is restarted with the cap at about half
    the shard's float bytes; the fixed queries must still be answered from that shard, which is
    loaded once (a shard over the whole cap is installed all the same: only other shards are evicted
    for it), with the answers of the default cap, and the process must stay within vectors + 1 GiB.
    Then the default cap is restored and the service restarted, and the same queries asked again:
    those answers, from a shard loaded the same way, are the reference. The answers of the service
    as it was before (its shard as the index run left it) are compared too."""
    svc, tree = r.svc, r.tree
    r.settle()
    stats = svc.get_json(f"/api/repos/{svc.rid}/index-stats")
    dim = int(stats.get("embedding_dim") or 1024)
    chunks = int(stats.get("chunks") or 0)
    vbytes = chunks * dim * 4
    if not vbytes:
        log(f"  [{r.size}] cap: the index holds no vectors; skipped")
        return
    fig.setdefault("vector_bytes", vbytes)
    cap_mb = max(1, round(vbytes / 2 / 1048576))
    c = {"vector_bytes": vbytes, "shard_mib": round(vbytes / 1048576, 1), "cap_mb": cap_mb, "n": len(QUERIES)}
    fig["cap"] = c  # the answers' comparison comes last: a phase cut short prints no rows
    ms, st, _, _ = timed_request(svc, "POST", "/api/query", {"query": "warm up", "repo": tree, "rerank": False})
    if st != 200:
        raise RuntimeError(f"/api/query (warm up): {st}")
    before = []
    lat, _, _ = api_queries(svc, tree, QUERIES, before)
    c["before"] = summary(lat)
    # Where that shard came from: loaded from the database, or built and updated by index runs.
    seq = [l["msg"] for l in parse_log(svc.log_from(svc.start_off))
           if l["msg"] in (CAP_LOAD_LINE, "indexing complete")]
    c["before_shard"] = "loaded" if seq and seq[-1] == CAP_LOAD_LINE else "index runs"
    svc.stop()
    svc.vector_cap_mb = cap_mb
    try:
        svc.start()
        c["cap_mb_in_settings"] = svc.get_json("/api/config").get("vector_resident_cap_mb")
        c["capped"], capped = queries_after_restart(r)
    finally:
        svc.stop()
        svc.vector_cap_mb = None
        svc.start()
    # The default cap again; these queries also leave the shard resident, as it was before the phase.
    c["uncapped"], uncapped = queries_after_restart(r)
    c["answers"] = compare_answers(QUERIES, uncapped, capped, tree)
    c["answers_vs_before"] = compare_answers(QUERIES, before, capped, tree)
    getattr(r, "save", lambda: None)()
    a, cp, un = c["answers"], c["capped"], c["uncapped"]
    log(f"  [{r.size}] cap {cap_mb} MiB (shard {c['shard_mib']} MiB): {cp['loads']} load(s), answers "
        + ("equal" if a["equal"] else f"differ in {a['differing']} of {len(QUERIES)} queries ({a['first_difference']})")
        + f"; p50 {cp['p50_ms']} ms (uncapped {un['p50_ms']} ms), first {cp['first_ms']} ms "
        f"(uncapped {un['first_ms']} ms); RSS during queries {cp['query_rss_mib']} MiB")


# ---- one size

def measure_size(args, size, anchor_bin, voyage_port, results_dir, fig=None, save=lambda: None):
    work = os.path.join(args.cache, "work", size)
    tree = os.path.join(work, "tree")
    state_path = os.path.join(work, "state.json")
    state = {}
    if args.keep and os.path.exists(state_path):
        with open(state_path) as f:
            state = json.load(f)
    phases = set(args.only)
    fig = fig if fig is not None else {}
    fig["size"] = size
    have_index = args.keep and state.get("indexed") and os.path.isdir(os.path.join(work, "data"))
    if not have_index:
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        t = time.time()
        pristine = os.path.join(args.cache, "trees", size)
        if not os.path.exists(pristine + ".ready"):
            log(f"[{size}] building the tree in {pristine} (once)")
            build_tree(size, pristine, args.cache)
            open(pristine + ".ready", "w").close()
        log(f"[{size}] copying the tree to {tree}")
        sh(["cp", "-a", pristine, tree])
        log(f"[{size}] tree built in {time.time() - t:.0f} s")
        phases.add("index")
    else:
        log(f"[{size}] --keep: reusing {work}")
        # The last run's touches left files with new stamps and the same bytes: refreshed first, the
        # checkout leaves them alone, so the next no-change run finds no change.
        sh(GIT + ["update-index", "-q", "--refresh"], cwd=tree, check=False)
        sh(GIT + ["checkout", "-q", "-f", "main"], cwd=tree)
        sh(GIT + ["clean", "-q", "-fd"], cwd=tree)
    tree = os.path.realpath(tree)
    nbytes, nfiles = tree_bytes(tree)
    ib, ifiles = indexable_bytes(tree)
    fig["tree"] = {"path": tree, "git_files": nfiles, "all_mb": round(nbytes / 1e6, 1),
                   "mb": round(ib / 1e6, 1), "indexable_files_by_extension": ifiles}

    # Anchors on the same tree, in the same run.
    fig["ctags_s"] = round(timed(["ctags", "-R", "-f", os.path.join(work, "tags"), "."], cwd=tree), 3)
    sh(["git", "status", "--porcelain"], cwd=tree, check=False)
    gs = [timed("git status --porcelain >/dev/null", cwd=tree) for _ in range(3)]
    fig["git_status_s"] = round(statistics.median(gs), 4)
    log(f"[{size}] {nfiles} files, {fig['tree']['mb']} MB; ctags -R {fig['ctags_s']} s; "
        f"git status {fig['git_status_s'] * 1000:.0f} ms")

    svc = Service(args.binary, work, tree, voyage_port)
    r = Runner(args, size, svc, tree)
    r.save = save
    svc.start()
    try:
        runs = SavingDict(save)
        fig["runs"] = runs
        if "index" in phases:
            res = r.index_run("full index")
            res["peak_rss_mib"] = round(svc.hwm_mib(), 1)
            res["vmhwm_mib"] = res["peak_rss_mib"]
            runs["full"] = res
            state = {"indexed": True, "full": res, "mb": fig["tree"]["mb"]}
            with open(state_path, "w") as f:
                json.dump(state, f)
        elif state.get("full"):
            fig["full_from_earlier_run"] = True
            runs["full"] = state["full"]
        files = code_files(tree)
        rng = random.Random(99)
        if "nochange" in phases:
            runs["nochange"] = r.index_run("no-change run")
            # Then three more in turns with git status, each timed on the tree as the other left it:
            # the first run follows the full index, whose reads can push the tree's directory
            # entries out of the kernel's caches, where git status above was timed before it.
            walls, gsts = [], []
            for i in range(3):
                gsts.append(timed("git status --porcelain >/dev/null", cwd=tree))
                walls.append(r.index_run(f"no-change run, turn {i + 1}")["wall_s"])
            runs["nochange_turns"] = {"wall_s": round(statistics.median(walls), 4), "walls_s": walls,
                                      "git_status_s": round(statistics.median(gsts), 4), "git_status_all_s": gsts}
        if "touch" in phases:
            for n in (1, 100):
                picked = rng.sample(files, n)

                def touch(picked=picked):
                    t = time.time()
                    for rel in picked:
                        os.utime(os.path.join(tree, rel), (t, t))
                    r.touch_mark()
                runs[f"touch{n}"] = r.index_run(f"{n} touched", before=touch)
        if "query" in phases:
            query_phase(r, fig, anchor_bin)
        if "cap" in phases:
            cap_phase(r, fig)
        if "edit" in phases:
            picked = rng.sample(files, 100)

            def edit():
                for rel in picked:
                    append_line(tree, rel)
                r.touch_mark()
            during = queries_during(svc, tree) if "query" in phases else None
            runs["edit100"] = r.index_run("100 edited", before=edit, during=during)

            def revert():
                sh(GIT + ["checkout", "-q", "--"] + picked, cwd=tree)
                r.touch_mark()
            runs["edit100_revert"] = r.index_run("100 edited, reverted", before=revert)
        if "hot" in phases:
            hot, callers, names = pick_hot_file(tree, size)
            if hot:
                fig["hot_file"] = {"path": hot, "caller_files_by_grep": callers, "names": names}

                def edit_hot():
                    append_line(tree, hot)
                    r.touch_mark()
                runs["hot"] = r.index_run(f"hot file {hot} ({callers} files call it)", before=edit_hot)

                def revert_hot():
                    sh(GIT + ["checkout", "-q", "--", hot], cwd=tree)
                    r.touch_mark()
                runs["hot_revert"] = r.index_run("hot file reverted", before=revert_hot)

                # A line inserted above every definition: each symbol's lines move, the order of
                # the file's symbols does not.
                def shift_hot():
                    path = os.path.join(tree, hot)
                    with open(path, "rb") as f:
                        body = f.read()
                    with open(path, "wb") as f:
                        f.write((comment_for(hot) or "\n").encode() + body)
                    r.touch_mark()
                runs["hot_shift"] = r.index_run("hot file, a line inserted at its top", before=shift_hot)
                runs["hot_shift_revert"] = r.index_run("hot file reverted again", before=revert_hot)
        if "checkout" in phases:
            def co(branch):
                def f():
                    fig.setdefault("git_checkout_s", {})[branch] = round(
                        timed(GIT + ["checkout", "-q", branch], cwd=tree), 3)
                    r.touch_mark()
                return f
            runs["checkout_b"] = r.index_run("git checkout state b", before=co("bench-b"))
            runs["checkout_back"] = r.index_run("git checkout back", before=co("main"))
            r.settle()  # the watcher's own run resets the status counters while it runs
            st = svc.status()
            fig["after_checkout"] = {"indexed_files": st.get("indexed_files"), "total_files": st.get("total_files")}
        fig["runs"] = runs
        r.settle()
        fig["final_idle_rss_mib"] = round(svc.settled_rss_mib(), 1)
        db_path = (fig.get("index_stats") or {}).get("db_path")
        if not db_path:
            try:
                db_path = svc.get_json(f"/api/repos/{svc.rid}/index-stats").get("db_path")
            except Exception:
                db_path = None
    finally:
        svc.stop()
    if "anchor" in phases and anchor_bin and db_path:
        tmp = tempfile.mkdtemp(prefix="scale-anchor-", dir=work)
        try:
            fig["rocksdb_anchor"] = json.loads(sh([anchor_bin, "rocks", db_path, tmp]))
            log(f"  [{size}] plain RocksDB rewrite done")
            fig["store_anchor"] = json.loads(sh([anchor_bin, "store", db_path, tmp]))
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
        bad = [t for t, v in fig["store_anchor"]["tables"].items() if not v["check"]["ok"]]
        if bad:
            log(f"  [{size}] MISMATCH: the store-written {', '.join(bad)} differ from the service's database "
                "(see the table's check in the result file)")
        log(f"  [{size}] store batch writes of the same rows done")
    return fig


# ---- the table

def service_write_rates(fig):
    full = (fig.get("runs") or {}).get("full") or {}
    st = full.get("stages") or {}
    perf = st.get("PERF SUMMARY full_rebuild") or {}
    s3 = st.get("PERF SUMMARY streaming_index stage3") or {}
    anchor = (fig.get("rocksdb_anchor") or {}).get("tables") or {}
    out = {}

    def rate(rows, ms):
        return rows / (ms / 1000.0) if rows and ms else None
    out["symbol"] = rate(perf.get("symbols") or s3.get("symbols"), perf.get("stage3_sym_ms") or s3.get("sym_ms"))
    out["raw_edge"] = rate(perf.get("edges") or s3.get("edges"),
                           perf.get("stage3_rawedge_ms") or s3.get("rawedge_ms"))
    out["file_meta"] = rate(perf.get("files") or s3.get("files"),
                            perf.get("stage3_filemeta_ms") or s3.get("filemeta_ms"))
    out["chunk"] = rate(perf.get("chunks") or s3.get("chunks"),
                        perf.get("stage3_chunk_db_ms") or s3.get("chunk_db_ms"))
    calls_rows = (anchor.get("calls") or {}).get("rows")
    ram = st.get("phase2(ram): rebuilt calls indexes synchronously") or {}
    calls_ms = ram.get("relate_write_ms") or perf.get("phase2_ms")
    out["calls"] = rate(calls_rows, calls_ms)
    return out


def store_rate_rows(fig, t):
    """The store's own batch writes of table t beside plain RocksDB's batches of the same keys and bytes
    written right after them, both without a final flush (bench/scale/rocksdb_anchor.cc, mode store)."""
    st = ((fig.get("store_anchor") or {}).get("tables") or {}).get(t)
    if not st:
        return []
    pl = (st.get("plain") or {}).get("rows_per_s")
    po = (st.get("plain_store_order") or {}).get("rows_per_s")
    out = []
    chk = st["check"]
    mark = "" if chk["ok"] else " MISMATCH"

    def row(name, rate):
        # The aim compares with the same keys written in the store's order and batches; the
        # key-ordered copy is the lower bound a sorted load (an ingestion) could reach.
        ratio = po / rate if (po and rate) else None
        sorted_ratio = pl / rate if (pl and rate) else None
        anchor = f"plain, store's order {po:,.0f} rows/s ({ratio:.2f}x)" if ratio else "plain, store's order -"
        if sorted_ratio:
            anchor += f"; key order {pl:,.0f} ({sorted_ratio:.2f}x)"
        out.append((name, (f"{rate:,.0f} rows/s" if rate else "-") + mark, anchor, "<= 3x plain",
                    verdict(ratio <= 3) if ratio else "-"))
    if t == "calls":
        row("  calls store writes + index rebuild", st.get("rows_per_s_with_rebuild"))
        out.append(("  calls store writes, indexes dropped", f"{st['rows_per_s']:,.0f} rows/s" + mark,
                     f"{st['rows']:,} rows in {fmt_s(st['s'])}; index rebuild {fmt_s(st['index_rebuild_s'])}",
                     "", ""))
    else:
        row(f"  {t} store batch writes", st["rows_per_s"])
    if not chk["ok"]:
        src, got = chk["source"], chk["written"]
        out.append((f"  {t} CHECK FAILED",
                    f"written {got['records']} records, {sum(got['index_entries'].values())} index entries",
                    f"source {src['records']} records, {sum(src['index_entries'].values())} index entries",
                    "" if chk["counts_equal"] else "counts differ",
                    "" if chk["contents_equal"] else "contents differ"))
    return out


def fmt_s(v):
    if v is None:
        return "-"
    return f"{v * 1000:.0f} ms" if v < 1 else f"{v:.2f} s"


def fmt_ms(v):
    return "-" if v is None else (f"{v:.1f} ms" if v < 1000 else f"{v / 1000:.2f} s")


def verdict(ok):
    return "-" if ok is None else ("aim met" if ok else "NOT MET")


def print_table(fig, small_fig):
    size = fig["size"]
    rows = []  # (figure, value, anchor, aim, verdict)
    runs = fig.get("runs") or {}
    full = runs.get("full")
    ctags, gst = fig.get("ctags_s"), fig.get("git_status_s")
    mb = fig["tree"]["mb"]
    if not fig.get("vector_bytes"):
        perf = (((fig.get("runs") or {}).get("full") or {}).get("stages") or {}).get("PERF SUMMARY full_rebuild") or {}
        if perf.get("chunks"):
            fig["vector_bytes_estimated"] = perf["chunks"] * 1024 * 4
    vbytes = fig.get("vector_bytes") or fig.get("vector_bytes_estimated")
    vb_mib = vbytes / 1048576 if vbytes else None
    if full:
        w = full["wall_s"]
        spm = w / mb if mb else None
        rows.append(("full index (wall)", fmt_s(w), f"ctags -R {fmt_s(ctags)}  ({w / ctags:.1f}x)",
                     "<= 8x ctags", verdict(w <= 8 * ctags)))
        small_spm = None
        if small_fig and (small_fig.get("runs") or {}).get("full"):
            small_spm = small_fig["runs"]["full"]["wall_s"] / small_fig["tree"]["mb"]
        if size != "small":
            rows.append(("full index s per MB", f"{spm:.3f}",
                         f"small {small_spm:.3f} ({spm / small_spm:.1f}x)" if small_spm else "small: not run",
                         "<= 1.5x small", verdict(spm <= 1.5 * small_spm) if small_spm else "-"))
        else:
            rows.append(("full index s per MB", f"{spm:.3f}", "", "", ""))
        rows.append(("full index CPU", fmt_s(full["cpu_s"]), "", "", ""))
        vb = f"vectors {vb_mib:.0f} MiB" if vb_mib else "vectors ?"
        rows.append(("full index peak RSS", f"{full['peak_rss_mib']:.0f} MiB", vb, "<= vectors + 1 GiB",
                     verdict(full["peak_rss_mib"] <= vb_mib + 1024) if vb_mib else "-"))
        perf = (full.get("stages") or {}).get("PERF SUMMARY full_rebuild") or {}
        if perf:
            rows.append(("  stage 3 / phase 2", f"{perf.get('stage3_total_ms', 0) / 1000:.1f} s / "
                         f"{perf.get('phase2_ms', 0) / 1000:.1f} s",
                         f"sym {perf.get('stage3_sym_ms', 0) / 1000:.1f} s, edges "
                         f"{perf.get('stage3_rawedge_ms', 0) / 1000:.1f} s, meta {perf.get('stage3_filemeta_ms', 0) / 1000:.1f} s, "
                         f"chunks {perf.get('stage3_chunk_ms', 0) / 1000:.1f} s", "", ""))
            if "shard_build_ms" in perf:
                rows.append(("  after phase 2", f"shard {perf['shard_build_ms'] / 1000:.1f} s",
                             f"file count {perf.get('file_count_ms', 0) / 1000:.1f} s", "", ""))
            rows.append(("  rows", f"{perf.get('files')} files", f"{perf.get('chunks')} chunks, {perf.get('symbols')} "
                         f"symbols, {perf.get('edges')} edges", "", ""))
    fw = full["wall_s"] if full else None

    def run_row(key, name, aim_txt, aim_fn, anchor_txt=""):
        res = runs.get(key)
        if not res:
            return
        v = res["wall_s"]
        ok = aim_fn(v) if aim_fn else None
        extra = f" ({v / fw:.2f}x full)" if fw and key not in ("nochange", "nochange_turns", "touch1") else ""
        rows.append((name, fmt_s(v) + extra + ("" if res.get("ok", True) else " FAILED"), anchor_txt, aim_txt,
                     verdict(ok)))
        fu = res.get("watcher_followup")
        if res.get("changes") is not None or fu:
            rows.append(("  changes; watcher's own run after", f"{res.get('changes')} changed",
                         "; ".join((f"{x['changes']} changed, {fmt_ms(x['ms_from_incremental_index_line'])}"
                                    if x["changes"] is not None else "no change")
                                   for x in (fu or [])) or "none", "", ""))
    run_row("nochange", "no-change run", "<= git status", lambda v: v <= gst, f"git status {fmt_s(gst)}")
    nt = runs.get("nochange_turns")
    if nt:
        run_row("nochange_turns", "no-change run, in turns (median of 3)", "<= git status",
                lambda v: v <= nt["git_status_s"], f"git status in the same turns {fmt_s(nt['git_status_s'])}")
    run_row("touch1", "1 touched file", "<= git status + 100 ms", lambda v: v <= gst + 0.1, f"git status {fmt_s(gst)}")
    run_row("touch100", "100 touched files", "<= 0.2x full", (lambda v: v <= 0.2 * fw) if fw else None)
    run_row("edit100", "100 edited files", "<= 0.3x full", (lambda v: v <= 0.3 * fw) if fw else None)
    if fig.get("hot_file"):
        hf = fig["hot_file"]
        run_row("hot", f"hot file edited", "<= 0.05x full", (lambda v: v <= 0.05 * fw) if fw else None,
                f"{hf['path']}: {hf['caller_files_by_grep']} files")
        for key, name in (("hot", "hot file edited"), ("hot_shift", "hot file, line inserted at top")):
            if key != "hot":
                run_row(key, name, "<= 0.05x full", (lambda v: v <= 0.05 * fw) if fw else None)
            hs = ((runs.get(key) or {}).get("stages") or {}).get("incremental phase2: timings")
            if hs:
                rows.append(("  resolve set", f"{hs.get('set_raw_edges')} raw edges",
                             f"set {hs.get('resolve_set_ms')} ms, scan {hs.get('scan_ms')} ms, resolve "
                             f"{hs.get('resolve_ms')} ms, delete {hs.get('delete_ms')} ms, write {hs.get('write_ms')} ms",
                             "", ""))
    gco = fig.get("git_checkout_s") or {}
    run_row("checkout_b", "git checkout to state b", "(stays current)", None,
            f"git checkout {fmt_s(gco.get('bench-b'))}")
    run_row("checkout_back", "git checkout back", "(stays current)", None, f"git checkout {fmt_s(gco.get('main'))}")
    if fig.get("after_checkout"):
        ac = fig["after_checkout"]
        rows.append(("  indexed after checkout", f"{ac['indexed_files']} files", f"total {ac['total_files']}", "", ""))

    # write rates
    anchor = fig.get("rocksdb_anchor")
    if anchor:
        svc = service_write_rates(fig)
        for t in ("symbol", "raw_edge", "file_meta", "chunk", "calls"):
            a = (anchor["tables"].get(t) or {}).get("rows_per_s")
            s = svc.get(t)
            held = t == "raw_edge" and not s and ((full.get("stages") or {}).get(
                "PERF SUMMARY streaming_index stage3") or {}).get("ram_edges_overflowed") in (0, "false")
            rows.append((f"write rate {t} (in service)",
                         f"{s:,.0f} rows/s" if s else ("- (held in RAM)" if held else "-"),
                         f"plain RocksDB {a:,.0f} rows/s" if a else "-", ">= 1/3 plain",
                         verdict(s >= a / 3) if (s and a) else "-"))
            rows.extend(store_rate_rows(fig, t))
        sc = anchor["scan"]
        rows.append(("full scan (plain RocksDB)", f"{sc['keys_per_s']:,.0f} keys/s", f"{sc['mb_per_s']} MB/s",
                     "", ""))

    # queries
    q = fig.get("queries")
    ps = fig.get("plain_scan")
    pass_ms = ps["ms"] if ps else None
    if q:
        aq = q["api_query"]
        t50 = aq.get("timing_p50_ms") or {}
        if pass_ms is not None:
            rows.append(("vector search_ms p50", fmt_ms(t50.get("search_ms")),
                         f"plain pass {pass_ms:.1f} ms ({ps['gb_per_s']} GB/s, {ps['threads']} thr)",
                         "<= 2x pass", verdict(t50.get("search_ms") is not None and t50["search_ms"] <= 2 * pass_ms)))
        for key, name in (("api_query", "/api/query"), ("mcp_codebase_retrieval", "MCP codebase-retrieval")):
            s = q[key]
            rows.append((f"{name} p50", fmt_ms(s["p50_ms"]), f"pass {fmt_ms(pass_ms)}", "<= pass + 30 ms",
                         verdict(s["p50_ms"] <= pass_ms + 30) if pass_ms is not None else "-"))
            rows.append((f"{name} p95", fmt_ms(s["p95_ms"]), "", "<= pass + 100 ms",
                         verdict(s["p95_ms"] <= pass_ms + 100) if pass_ms is not None else "-"))
        rows.append(("  timing p50 (ms)", ", ".join(f"{k.replace('_ms', '')} {v:g}" for k, v in t50.items()),
                     f"end to end {fmt_ms(aq['p50_ms'])}", "", ""))
        for key, name in (("mcp_file_retrieval", "MCP file-retrieval"), ("view_files", "view files"),
                          ("view_chunks", "view chunks"), ("view_graph", "view call graph"),
                          ("view_index_stats", "view index stats")):
            s = q.get(key)
            if s and s["n"]:
                rows.append((f"{name} p50 / p95", f"{fmt_ms(s['p50_ms'])} / {fmt_ms(s['p95_ms'])}", "",
                             "p50 <= 50 ms", verdict(s["p50_ms"] <= 50)))
        during = (runs.get("edit100") or {}).get("during")
        if during and during["n"]:
            rows.append(("/api/query p50 during 100-edit run", fmt_ms(during["p50_ms"]) + f" (n={during['n']})",
                         f"idle {fmt_ms(aq['p50_ms'])}", "<= 2x idle", verdict(during["p50_ms"] <= 2 * aq["p50_ms"])))
        vb = f"vectors {vb_mib:.0f} MiB" if vb_mib is not None else ""
        if fig.get("first_query_ms") is not None:
            rows.append(("  first query (loads the shard if not resident)", fmt_ms(fig["first_query_ms"]), "", "", ""))
        rows.append(("idle RSS (shard resident)", f"{fig['idle_rss_mib']:.0f} MiB", vb, "<= vectors + 250 MiB",
                     verdict(fig["idle_rss_mib"] <= vb_mib + 250) if vb_mib is not None else "-"))
        if fig.get("query_rss_mib"):
            rows.append(("RSS during queries", f"{fig['query_rss_mib']:.0f} MiB", vb, "<= vectors + 1 GiB",
                         verdict(fig["query_rss_mib"] <= vb_mib + 1024) if vb_mib is not None else "-"))
        st = fig.get("index_stats") or {}
        rows.append(("  index", f"{st.get('files')} files", f"{st.get('chunks')} chunks x {st.get('embedding_dim')} "
                     f"dim = {fig.get('vector_bytes', 0) / 1e6:.0f} MB of vectors", "", ""))

    cap = fig.get("cap")
    if cap and cap.get("answers"):
        cvb = cap["vector_bytes"] / 1048576
        cp, un, bf = cap["capped"], cap["uncapped"], cap["before"]
        read_back = cap.get("cap_mb_in_settings")
        rows.append(("shard over the cap: cap", f"{cap['cap_mb']} MiB" + (
                     "" if read_back == cap["cap_mb"] else f" (settings read back: {read_back})"),
                     f"shard {cvb:.0f} MiB of floats", "< shard",
                     verdict(cap["cap_mb"] * 1048576 < cap["vector_bytes"] and read_back == cap["cap_mb"])))
        rows.append(("shard over the cap: loads", str(cp["loads"]),
                     f"'{CAP_LOAD_LINE}' lines after the restart; default cap {un['loads']}", "1",
                     verdict(cp["loads"] == 1)))

        def equal_text(a):
            if a["equal"]:
                return "yes"
            why = []
            if a.get("differing_only_in_ties"):
                why.append(f"{a['differing_only_in_ties']} only in the order of equal scores")
            if a.get("differing_only_in_ties_at_the_cut"):
                why.append(f"{a['differing_only_in_ties_at_the_cut']} also in which hits of the last, equal score made the cut")
            return f"no: {a['differing']} of {cap['n']} differ" + (f" ({'; '.join(why)})" if why else "")
        a = cap["answers"]
        rows.append(("shard over the cap: answers equal uncapped", equal_text(a),
                     f"{cap['n']} queries, all result fields in order; default cap, after a restart too", "yes",
                     verdict(a["equal"])))
        if not a["equal"] and a.get("first_difference"):
            # In the last column, which widens no other.
            rows.append(("  first difference", "", "", "", a["first_difference"]))
        b = cap.get("answers_vs_before")
        if b:
            rows.append(("  equal to the answers before the restart", equal_text(b),
                         "default cap, the shard " + ("loaded from the database" if cap.get("before_shard") == "loaded"
                                                      else "as the index runs left it"), "", ""))
        q_rss = cp.get("query_rss_mib")
        rows.append(("RSS during queries over the cap", f"{q_rss:.0f} MiB" if q_rss else "-",
                     f"vectors {cvb:.0f} MiB; default cap {un['query_rss_mib'] or 0:.0f} MiB", "<= vectors + 1 GiB",
                     verdict(q_rss <= cvb + 1024) if q_rss else "-"))
        rows.append(("  idle RSS after them; VmHWM since the restart", f"{cp['idle_rss_mib']:.0f} MiB; "
                     f"{cp['vmhwm_mib']:.0f} MiB", f"default cap {un['idle_rss_mib']:.0f} MiB; {un['vmhwm_mib']:.0f} MiB",
                     "", ""))
        rows.append(("/api/query p50 over the cap", fmt_ms(cp["p50_ms"]),
                     f"uncapped {fmt_ms(un['p50_ms'])} (before the restart {fmt_ms(bf['p50_ms'])})", "", ""))
        rows.append(("  p95 over the cap", fmt_ms(cp["p95_ms"]),
                     f"uncapped {fmt_ms(un['p95_ms'])} (before the restart {fmt_ms(bf['p95_ms'])})", "", ""))
        rows.append(("  first query over the cap (loads the shard)", fmt_ms(cp["first_ms"]),
                     f"uncapped {fmt_ms(un['first_ms'])}; search {fmt_ms(cp.get('first_search_ms'))} / "
                     f"{fmt_ms(un.get('first_search_ms'))}", "", ""))

    title = (f"== bench/scale {size}: {fig['tree']['git_files']} files in git "
             f"({fig['tree'].get('all_mb', mb)} MB), indexable by extension "
             f"{fig['tree'].get('indexable_files_by_extension', '?')} files, {mb} MB (the MB of s per MB)"
             + (" (full index from an earlier run)" if fig.get("full_from_earlier_run") else ""))
    print(title)
    widths = [max(len(str(r[i])) for r in rows + [("figure", "value", "anchor", "aim", "")]) for i in range(5)]
    hdr = ("figure", "value", "anchor", "aim", "")
    for r in [hdr] + rows:
        print("  " + "  ".join(str(c).ljust(widths[i]) for i, c in enumerate(r)).rstrip())
    print("  runs: triggered by POST /api/repos/:repo_id/index, timed from the POST to the timestamp of the "
          "service's 'indexing complete' log line")
    print()


# ---- compare

def flatten(d, prefix=""):
    out = {}
    if isinstance(d, dict):
        for k, v in d.items():
            out.update(flatten(v, f"{prefix}.{k}" if prefix else k))
    elif isinstance(d, (int, float)) and not isinstance(d, bool):
        out[prefix] = d
    return out


def compare(a_path, b_path):
    with open(a_path) as f:
        a = json.load(f)
    with open(b_path) as f:
        b = json.load(f)
    print(f"A: {a_path}  commit {a['meta'].get('commit')}  {a['meta'].get('binary')}")
    print(f"B: {b_path}  commit {b['meta'].get('commit')}  {b['meta'].get('binary')}")
    interesting = re.compile(r"(wall_s|cpu_s|peak_rss_mib|p50_ms|p95_ms|_rss_mib|ctags_s|git_status_s|rows_per_s|"
                             r"keys_per_s|timing_p50_ms|stage3_total_ms|phase2_ms|_ms$|\.ms$|vector_bytes|chunks|files)")
    for size in SIZES:
        fa, fb = a["sizes"].get(size), b["sizes"].get(size)
        if not fa and not fb:
            continue
        print(f"== {size}")
        xa, xb = flatten(fa or {}), flatten(fb or {})
        keys = [k for k in sorted(set(xa) | set(xb)) if interesting.search(k) and ".fields." not in k]
        w = max([len(k) for k in keys] + [10])
        print(f"  {'figure'.ljust(w)}  {'A':>14}  {'B':>14}  {'B/A':>7}")
        for k in keys:
            va, vb = xa.get(k), xb.get(k)
            ratio = f"{vb / va:.2f}x" if (va and vb is not None) else ""
            fa_ = "-" if va is None else f"{va:,.3f}".rstrip("0").rstrip(".")
            fb_ = "-" if vb is None else f"{vb:,.3f}".rstrip("0").rstrip(".")
            print(f"  {k.ljust(w)}  {fa_:>14}  {fb_:>14}  {ratio:>7}")
        print()


# ---- main

def small_baseline(result, cache):
    """The small corpus's full index: from this result, else from the last run kept in CACHE."""
    small = result["sizes"].get("small")
    if small and (small.get("runs") or {}).get("full"):
        return small
    path = os.path.join(cache, "work", "small", "state.json")
    if os.path.exists(path):
        with open(path) as f:
            st = json.load(f)
        if st.get("mb") and st.get("full"):
            return {"runs": {"full": st["full"]}, "tree": {"mb": st["mb"]}}
    return None


def find(build, candidates):
    for c in candidates:
        p = os.path.join(build, c)
        if os.path.isfile(p) and os.access(p, os.X_OK):
            return os.path.abspath(p)
    return None


def source_commit(start):
    """The commit the measured binary was built from: the build folder's CMake source (a `.commit`
    file there names it for an exported tree), else the git checkout holding `start`."""
    d = os.path.abspath(start)
    source = None
    while d != "/":
        cache = os.path.join(d, "CMakeCache.txt")
        if os.path.exists(cache):
            with open(cache) as f:
                for line in f:
                    if line.startswith("CMAKE_HOME_DIRECTORY:"):
                        source = line.split("=", 1)[1].strip()
            break
        d = os.path.dirname(d)
    source = source or os.path.abspath(start)
    marker = os.path.join(source, ".commit")
    if os.path.exists(marker):
        with open(marker) as f:
            return f.read().strip(), False, source
    commit = sh(["git", "-C", source, "rev-parse", "HEAD"], check=False).strip()
    dirty = sh(["git", "-C", source, "status", "--porcelain", "--untracked-files=no"], check=False).strip() != ""
    return commit or "unknown", dirty, source


def start_voyage(binary):
    p = subprocess.Popen([binary, "--port", "0", "--dim", "1024"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         text=True)
    line = p.stdout.readline()
    m = re.search(r"listening on (\d+)", line)
    if not m:
        p.kill()
        raise RuntimeError(f"fake_voyage did not start: {line!r}")
    return p, int(m.group(1))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"), help="the CMake build folder")
    ap.add_argument("--sizes", default="small,10k", help="comma list of small,10k,28k,all (default small,10k)")
    ap.add_argument("--only", default=",".join(PHASES), help="comma list of " + ",".join(PHASES))
    ap.add_argument("--keep", action="store_true", help="reuse the tree and indexed data dir of an earlier run")
    ap.add_argument("--binary", help="the orvaned to measure (default BUILD/src/main/orvaned)")
    ap.add_argument("--cache", default=os.environ.get("ORVANE_BENCH_CACHE", DEFAULT_CACHE),
                    help="cache folder: the unpacked source, work trees, results (default ~/.cache/orvane-bench)")
    ap.add_argument("--json", help="where to write the figures (default CACHE/results/scale-DATE-COMMIT.json)")
    ap.add_argument("--run-timeout", type=float, default=4 * 3600, help="seconds one index run may take")
    ap.add_argument("--compare", nargs=2, metavar=("A.json", "B.json"), help="print two result files side by side")
    ap.add_argument("--table", metavar="RESULT.json", help="print the tables of a result file (e.g. a run cut short)")
    args = ap.parse_args()
    if args.compare:
        compare(*args.compare)
        return
    if args.table:
        with open(args.table) as f:
            result = json.load(f)
        m = result["meta"]
        print(f"bench/scale at {m.get('commit', '?')[:12]}, binary {m.get('binary')}, load average "
              f"{' '.join(m.get('loadavg_start', []))} at start ({m.get('nproc')} cores)\n")
        small = small_baseline(result, args.cache)
        for size in SIZES:
            if size in result["sizes"]:
                print_table(result["sizes"][size], small)
        return
    args.sizes = [s.strip() for s in args.sizes.split(",") if s.strip()]
    args.only = [s.strip() for s in args.only.split(",") if s.strip()]
    for s in args.sizes:
        if s not in SIZES:
            ap.error(f"unknown size {s}")
    for p in args.only:
        if p not in PHASES:
            ap.error(f"unknown phase {p}")
    args.binary_given = bool(args.binary)
    args.binary = os.path.abspath(args.binary) if args.binary else find(args.build, ["src/main/orvaned", "orvaned"])
    voyage_bin = find(args.build, ["tests/fakes/fake_voyage"])
    anchor_bin = find(args.build, ["bench/scale/scale_anchor"])
    if not args.binary or not voyage_bin:
        raise SystemExit(f"orvaned or fake_voyage not found under {args.build}: build the targets orvaned, "
                         "fake_voyage and scale_anchor")
    if not anchor_bin:
        log("scale_anchor not built: the plain RocksDB and vector-pass anchors are skipped")
    commit, dirty, source = source_commit(args.build if not args.binary_given else os.path.dirname(args.binary))
    meta = {"commit": commit, "worktree_dirty": dirty, "source": source, "binary": args.binary, "started": datetime.datetime.now().isoformat(),
            "host": socket.gethostname(), "nproc": os.cpu_count(), "loadavg_start": loadavg(),
            "sizes": args.sizes, "phases": args.only}
    os.makedirs(os.path.join(args.cache, "results"), exist_ok=True)
    out_path = args.json or os.path.join(
        args.cache, "results", f"scale-{datetime.datetime.now():%Y%m%d-%H%M%S}-{commit[:10]}.json")
    result = {"meta": meta, "sizes": {}}
    vp, vport = start_voyage(voyage_bin)
    try:
        for size in args.sizes:
            la = loadavg()
            fig = {"loadavg_start": la}
            result["sizes"][size] = fig

            def save():
                with open(out_path, "w") as f:
                    json.dump(result, f, indent=1)
            measure_size(args, size, anchor_bin, vport, os.path.dirname(out_path), fig, save)
            fig["loadavg_end"] = loadavg()
            result["sizes"][size] = fig
            with open(out_path, "w") as f:
                json.dump(result, f, indent=1)
    finally:
        vp.terminate()
        vp.wait()
    meta["loadavg_end"] = loadavg()
    with open(out_path, "w") as f:
        json.dump(result, f, indent=1)
    print(f"bench/scale at {commit[:12]}{' (+local changes)' if dirty else ''}, binary {args.binary}, "
          f"load average {' '.join(meta['loadavg_start'])} at start, {' '.join(meta['loadavg_end'])} at end "
          f"({meta['nproc']} cores)\n")
    small = small_baseline(result, args.cache)
    for size in args.sizes:
        print_table(result["sizes"][size], small)
    print(f"figures written to {out_path}")


if __name__ == "__main__":
    main()
