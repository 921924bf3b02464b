#!/usr/bin/env python3
"""A small Stratum pool for tests and local runs, on the loopback interface only.

It answers mining.subscribe and mining.authorize, sends a share difficulty and jobs (the header
alternately as four integers, as 64 hex digits and as four hex strings; millisecond timestamps)
and checks every mining.submit by recomputing the hash with the project's own hash helper
(zylhash-tool) and testing it against the target of the difficulty. A valid share is answered
with result true, a bad one with error [23, ...], a share for a job it never sent with [21, ...].

Its port is printed on standard output ("listening 127.0.0.1 <port>") and, with --port-file,
written to that file. It ends by itself after --max-seconds, or when its parent process goes away.
With --log every line received and sent and every share verdict is appended as one JSON object.

Fault modes for tests of the miner: hostile lines (--hostile), lines cut into single bytes
(--split-bytes) or ended by CRLF (--crlf), connections dropped mid-line or reset (--drop-mode),
ended at once (--refuse-first), gone silent (--silent-after), no more reading after authorize
(--stop-reading; SIGUSR1 then shuts down its sending side), the first job late (--job-delay), the
authorize reply held back behind the first share (--hold-authorize), forced verdicts (--verdict
stale or odd, --stale-above), an extranonce (--extranonce) and TLS (--tls-cert/--tls-key).
"""

import argparse
import asyncio
import ipaddress
import json
import os
import random
import signal
import socket
import ssl
import struct
import sys
import time
from fractions import Fraction

BASE_TARGET = 0xFFFF << 208
TWO_256 = 1 << 256


def target_of(difficulty):
    """floor(0xFFFF * 2^208 / difficulty) for the exact value of the double; None when unusable.
    Like the miner, a quotient that does not fit 256 bits keeps its low 256 bits."""
    if not (difficulty > 0) or difficulty == float("inf"):
        return None
    return (Fraction(BASE_TARGET) / Fraction(difficulty)).__floor__() % TWO_256


def default_hash_tool():
    env = os.environ.get("ZYL_HASH_TOOL")
    if env:
        return env
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    return os.path.join(root, "build", "tests", "zylhash-tool")


class HashTool:
    """One long-running zylhash-tool process; requests are serialised."""

    def __init__(self, path):
        self.path = path
        self.proc = None
        self.lock = asyncio.Lock()

    async def start(self):
        self.proc = await asyncio.create_subprocess_exec(
            self.path, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)

    async def hash(self, header_hex, timestamp, nonce):
        async with self.lock:
            self.proc.stdin.write(f"{header_hex} {timestamp} {nonce}\n".encode())
            await self.proc.stdin.drain()
            line = await self.proc.stdout.readline()
        return line.decode().strip()

    async def stop(self):
        if self.proc and self.proc.returncode is None:
            self.proc.stdin.close()
            try:
                await asyncio.wait_for(self.proc.wait(), 2)
            except asyncio.TimeoutError:
                self.proc.kill()
                await self.proc.wait()


class Log:
    def __init__(self, path, start):
        self.file = open(path, "a", encoding="utf-8") if path else None
        self.start = start

    def write(self, **event):
        if not self.file:
            return
        event["t"] = round(time.monotonic() - self.start, 4)
        self.file.write(json.dumps(event, sort_keys=True) + "\n")
        self.file.flush()


# Lines a broken or hostile pool might send; none of them is a reply, so none may credit a share.
MALFORMED_LINES = [
    b"this is not json",
    b"",
    b"{\"id\": null, \"method\": \"mining.notify\", \"params\": \"x\"}",
    b"{\"id\": null, \"method\": \"mining.notify\", \"params\": [\"bad\", [1, 2, 3], 1]}",
    b"{\"id\": null, \"method\": \"mining.notify\", \"params\": [\"bad\", \"abc\", 1]}",
    b"{\"id\": null, \"method\": \"mining.set_difficulty\", \"params\": [\"512\"]}",
    b"{\"id\": null, \"method\": \"mining.unknown\", \"params\": []}",
    b"{\"id\": null, \"method\": \"mining.ping\"}\r",
    b"{\"id\": null, \"method\": \"mining.no\x00tify\", \"params\": []}",
    b"{" + b"\"x\": 1, " * 6000 + b"\"end\": 1}",  # longer than the miner's 32 KiB line buffer
    b"{\"id\": null, \"method\": \"mining.notify\", \"params\": [" + b"[" * 40 + b"]" * 40 + b"]}",
]

U64 = (1 << 64) - 1

# With --hostile, after MALFORMED_LINES: numbers out of range in every field, and jobs the miner must
# drop. No line is a reply. The difficulties end with one that leaves no target before any job comes, so
# the pool and the miner agree that nothing may be submitted until the next usable difficulty.
HOSTILE_LINES = [
    b"\x00\x01\x02\xff\xfe binary garbage \x7f",
    b"{\"id\":null,\"method\":\"mining.set_difficulty\",\"params\":[1e400]}",
    b"{\"id\":null,\"method\":\"mining.set_difficulty\",\"params\":[-1e400]}",
    b"{\"id\":null,\"method\":\"mining.set_difficulty\",\"params\":[NaN]}",
    b"{\"id\":null,\"method\":\"mining.set_difficulty\",\"params\":[18446744073709551616]}",
    b"{\"id\":null,\"method\":\"mining.set_difficulty\",\"params\":[-9223372036854775809]}",
    b"{\"id\":null,\"method\":\"mining.set_difficulty\",\"params\":[4.9e-324]}",
    b"{\"id\":null,\"method\":\"mining.set_difficulty\",\"params\":[0]}",
    b"{\"id\":null,\"method\":\"set_extranonce\",\"params\":[\"" + b"9" * 400 + b"\"]}",
    b"{\"id\":null,\"method\":\"set_extranonce\",\"params\":[1e400]}",
    b"{\"id\":null,\"method\":\"mining.notify\",\"params\":[\"x1\",[1,2,3,1e30],1]}",
    b"{\"id\":null,\"method\":\"mining.notify\",\"params\":[\"x3\",[1,2,3,4,5],1]}",
    b"{\"id\":null,\"method\":\"mining.notify\",\"params\":[\"x4\",\"" + b"f" * 63 + b"\",1]}",
    b"{\"id\":null,\"method\":\"mining.notify\",\"params\":[\"x5\",\"" + b"g" * 64 + b"\",1]}",
    b"{\"id\":null,\"method\":\"mining.notify\",\"params\":[\"x6\",[\"zz\",\"1\",\"2\",\"3\"],1]}",
    b"{\"id\":null,\"method\":\"mining.notify\",\"params\":[7,[1,2,3,4],1]}",
    b"{\"id\":null,\"method\":\"mining.notify\",\"params\":[\"x7\",[1,2,3,4],\"1\"]}",
    b"{\"id\":null,\"method\":\"mining.notify\",\"params\":[\"x8\",true,1]}",
    b"{\"id\":null,\"method\":\"mining.notify\",\"params\":[\"" + b"x" * 20000 + b"\"]}",
    b"{\"id\":null,\"method\":\"client.reconnect\",\"params\":[\"127.0.0.1\",1,0]}",
]

# Then jobs with numbers at or past the ends of their ranges, whose meaning the miner defines: the
# header words and the timestamp as the miner takes them. Each is mined to a share before the next.
HOSTILE_JOBS = [
    ("[-1,18446744073709551615,0,9223372036854775807]", [0, U64, 0, (1 << 63) - 1], "-5", 0),
    ('[" -1","0x10","ffffffffffffffffffff","+7zz"]', [U64, 16, U64, 7], "1.8e19", 18000000000000000000),
    ("[0,0,0,0]", [0, 0, 0, 0], "18446744073709551615", U64),
    ("[1,2,3,4]", [1, 2, 3, 4], "1e400", 0),  # a timestamp that is not finite counts as 0
]



# With --verdict odd, shares are answered in turn with these replies, each with the accepted, stale
# and rejected counts the miner's rules give it: error codes read as 32-bit integers (doubles truncated,
# numeric strings parsed, booleans 0 or 1, out-of-range values clamped), only a boolean result counted.
ODD_REPLIES = [
    ('{"id":1,"result":null,"error":[21.9,"Job not found",null]}', (0, 1, 0)),
    ('{"id":1,"result":null,"error":["20"]}', (0, 1, 0)),
    ('{"id":1,"result":null,"error":[9999999999,"x"]}', (0, 0, 1)),
    ('{"id":1,"result":null,"error":[-4294967275]}', (0, 0, 1)),
    ('{"id":1,"result":true,"error":[true]}', (1, 0, 1)),
    ('{"id":1,"result":"true","error":null}', (0, 0, 0)),
    ('{"id":1,"result":1}', (0, 0, 0)),
    ('{"id":1,"result":false,"error":[23,"Low difficulty share",null]}', (0, 0, 2)),
    ('{"id":1,"result":true,"error":{"code":21}}', (1, 0, 0)),
    ('[true]', (0, 0, 0)),
    ('{"id":1,"result":true,"error":null}', (1, 0, 0)),
]


def nonce_of(params):
    """The nonce of a mining.submit's params, or None when it is not there as hex text."""
    if not isinstance(params, list) or len(params) != 4 or not isinstance(params[2], str):
        return None
    try:
        return int(params[2], 16)
    except ValueError:
        return None


class Pool:
    def __init__(self, args):
        self.args = args
        self.start = time.monotonic()
        self.log = Log(args.log, self.start)
        self.tool = HashTool(args.hash_tool)
        self.rng = random.Random(args.seed)
        self.connections = 0
        self.live = set()       # the open connections, for SIGUSR1
        self.accepted = 0
        self.rejected = 0
        self.tls = None
        if args.tls_cert:
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls.load_cert_chain(args.tls_cert, args.tls_key)

    def write_stats(self):
        """Connections so far and shares accepted, for scripts that watch a long run."""
        if not self.args.stats_file:
            return
        tmp = self.args.stats_file + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(f"{self.connections} {self.accepted}\n")
        os.replace(tmp, self.args.stats_file)

    def say(self, text):
        if not self.args.quiet:
            print(text, flush=True)

    async def serve(self):
        await self.tool.start()
        try:
            await self.listen()
        finally:
            await self.tool.stop()

    async def listen(self):
        server = await asyncio.start_server(self.handle, self.args.host, self.args.port,
                                            limit=1 << 20)
        port = server.sockets[0].getsockname()[1]
        print(f"listening {self.args.host} {port}", flush=True)
        if self.args.port_file:
            tmp = self.args.port_file + ".tmp"
            with open(tmp, "w", encoding="utf-8") as f:
                f.write(f"{port}\n")
            os.replace(tmp, self.args.port_file)
        self.log.write(event="listening", port=port)
        parent = os.getppid()
        async with server:
            while time.monotonic() - self.start < self.args.max_seconds:
                if os.getppid() != parent:
                    break
                await asyncio.sleep(0.1)
        self.log.write(event="exit", accepted=self.accepted, rejected=self.rejected)

    async def handle(self, reader, writer):
        self.connections += 1
        self.write_stats()
        number = self.connections
        sock = writer.get_extra_info("socket")
        peer = writer.get_extra_info("peername")
        self.log.write(conn=number, event="connect", peer=str(peer[0]) if peer else None)
        if self.args.refuse_first < 0 or number <= self.args.refuse_first:
            self.log.write(conn=number, event="refused", mode=self.args.refuse_mode)
            if self.args.refuse_mode == "reset":
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                writer.transport.abort()
            else:
                writer.close()
            return
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.tls:
            try:
                await writer.start_tls(self.tls)
            except (ssl.SSLError, ConnectionError, OSError) as error:
                self.log.write(conn=number, event="tls-error", reason=str(error))
                writer.transport.abort()
                return
            self.log.write(conn=number, event="tls")
        conn = Connection(self, number, reader, writer)
        self.live.add(conn)
        try:
            await conn.run()
        except (ConnectionError, asyncio.IncompleteReadError, ssl.SSLError):
            pass
        except asyncio.CancelledError:
            pass  # the pool is shutting down; the connection just closes
        finally:
            self.live.discard(conn)
            conn.close("end")

    def send_fin(self):
        """SIGUSR1: every connection that stopped reading shuts down its sending side (over TLS a bare FIN,
        without close_notify) and keeps its socket open, still reading nothing."""
        for conn in list(self.live):
            if conn.stopped_reading and not conn.finned:
                conn.finned = True
                conn.log(event="fin")
                conn.writer.get_extra_info("socket").shutdown(socket.SHUT_WR)


class Connection:
    def __init__(self, pool, number, reader, writer):
        self.pool = pool
        self.args = pool.args
        self.number = number
        self.reader = reader
        self.writer = writer
        self.jobs = {}          # job id -> (header bytes, timestamp)
        self.seen = set()       # (job id, nonce) already credited
        self.target = None
        self.job_seq = 0
        self.tasks = []
        self.closed = False
        self.started = False
        self.released = False   # with --late-replies: replies are held until the first share
        self.held = []
        self.order = asyncio.Lock()
        self.opened = time.monotonic()
        self.shares = {}        # job id -> accepted shares for it
        self.first_byte_checked = False
        self.odd_answered = 0
        self.newest_job = None
        self.last_job = time.monotonic()
        self.stopped_reading = False
        self.finned = False

    def log(self, **event):
        self.pool.log.write(conn=self.number, **event)

    def close(self, why):
        if self.closed:
            return
        self.closed = True
        for task in self.tasks:
            task.cancel()
        self.log(event="disconnect", reason=why)
        self.writer.close()

    def silent(self):
        after = self.args.silent_after
        return after is not None and time.monotonic() - self.opened >= after

    async def send_raw(self, data):
        if self.closed or self.silent() or self.finned:
            return
        line = data + (b"\r\n" if self.args.crlf else b"\n")
        self.log(event="send", line=data.decode("utf-8", "replace"))
        if self.args.split_bytes:
            # One byte per write and segment: the miner must put every line together across reads.
            for i in range(len(line)):
                self.writer.write(line[i:i + 1])
                await self.writer.drain()
                await asyncio.sleep(0.0005)
        else:
            self.writer.write(line)
            await self.writer.drain()

    async def send(self, obj):
        await self.send_raw(json.dumps(obj, separators=(",", ":")).encode())

    async def run(self):
        peer = self.writer.get_extra_info("peername")
        self.pool.say(f"connection {self.number} from {peer}")
        if self.args.drop_after is not None:
            self.tasks.append(asyncio.ensure_future(self.drop_later(self.args.drop_after)))
        while not self.closed:
            if not self.first_byte_checked:
                # A client that does not open with JSON (a TLS hello on a plain pool) gets an error and
                # the connection is closed, as a strict pool does.
                first = await self.reader.read(1)
                if not first:
                    break
                self.first_byte_checked = True
                if first != b"{":
                    self.log(event="not-json", byte=first.hex())
                    await self.send({"id": None, "result": None, "error": [20, "Not JSON", None]})
                    self.close("not-json")
                    break
                line = first + await self.reader.readline()
            else:
                line = await self.reader.readline()
            if not line:
                break
            if not line.endswith(b"\n"):
                continue  # an unterminated tail is no message
            await self.on_line(line.rstrip(b"\r\n"))

    async def drop_later(self, seconds):
        await asyncio.sleep(seconds)
        self.pool.say(f"connection {self.number}: dropping after {seconds} s")
        mode = self.args.drop_mode
        if mode == "mid-line" and not self.closed:
            # Half a job line, then the end of the stream.
            self.writer.write(b"{\"id\":null,\"method\":\"mining.notify\",\"params\":[\"cut")
            await self.writer.drain()
        if mode == "reset" and not self.closed:
            sock = self.writer.get_extra_info("socket")
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.log(event="disconnect", reason="drop-after-reset")
            self.closed = True
            for task in self.tasks:
                if task is not asyncio.current_task():
                    task.cancel()
            self.writer.transport.abort()
            return
        self.close("drop-after")

    async def on_line(self, raw):
        text = raw.decode("utf-8", "replace")
        try:
            msg = json.loads(text)
        except ValueError:
            msg = None
        self.log(event="recv", line=text, json=msg)
        if not isinstance(msg, dict):
            return
        if (self.args.late_replies or self.args.hold_authorize) and not self.released:
            if self.args.hold_authorize and msg.get("method") == "mining.subscribe":
                async with self.order:
                    await self.dispatch(msg)
                return
            # Jobs go out at once, but every reply waits until the first share has come in.
            self.held.append(msg)
            if msg.get("method") == "mining.authorize":
                self.start_feed()
                self.tasks.append(asyncio.ensure_future(self.release_later(5.0)))
            if msg.get("method") == "mining.submit":
                await self.release()
            return
        async with self.order:
            await self.dispatch(msg)

    async def release_later(self, seconds):
        await asyncio.sleep(seconds)
        await self.release()

    async def release(self):
        if self.released:
            return
        self.released = True
        async with self.order:  # lines read meanwhile are answered after the held ones
            self.log(event="release", held=len(self.held))
            held, self.held = self.held, []
            for msg in held:
                await self.dispatch(msg)

    def start_feed(self):
        if not self.started:
            self.started = True
            self.tasks.append(asyncio.ensure_future(self.feed()))

    async def dispatch(self, msg):
        method = msg.get("method")
        req_id = msg.get("id")
        if method == "mining.subscribe":
            await self.send({"id": req_id, "result": [[["mining.set_difficulty", "1"],
                                                        ["mining.notify", "1"]], "00000000", 4],
                             "error": None})
            if self.args.extranonce is not None:
                await self.send({"id": None, "method": "set_extranonce", "params": [self.args.extranonce]})
        elif method == "mining.authorize":
            await self.send({"id": req_id, "result": True, "error": None})
            if self.args.stop_reading:
                # Nothing more leaves the socket's queue, so the miner's shares fill it and then its own.
                self.stopped_reading = True
                self.writer.transport.pause_reading()
                self.log(event="stopped-reading")
            if self.args.extranonce is not None and self.number == 1:
                # GPU threads read the extranonce when they start: the first connection only hands it
                # over, so every connection that mines has it from its start.
                self.close("extranonce-only")
                return
            self.start_feed()
        elif method == "mining.submit":
            await self.on_submit(req_id, msg.get("params"))
        else:
            await self.send({"id": req_id, "result": None, "error": [20, "Unknown method", None]})

    async def feed(self):
        if self.args.malformed or self.args.hostile:
            for line in MALFORMED_LINES:
                await self.send_raw(line)
        if self.args.hostile:
            for line in HOSTILE_LINES:
                await self.send_raw(line)
            await self.set_difficulty(self.args.difficulty)
            for number, (header_json, words, ts_json, ts) in enumerate(HOSTILE_JOBS):
                await self.hostile_job(f"h{self.number}-{number}", header_json, words, ts_json, ts)
        difficulty_sent = False
        if not self.args.no_difficulty and self.args.difficulty_delay <= 0:
            await self.set_difficulty(self.args.difficulty)
            difficulty_sent = True
        if self.args.job_delay > 0:
            await asyncio.sleep(self.args.job_delay)
        if not self.args.no_jobs:
            await self.new_job()
        started = time.monotonic()
        while not self.closed:
            await asyncio.sleep(0.05)
            now = time.monotonic()
            if (not difficulty_sent and not self.args.no_difficulty
                    and now - started >= self.args.difficulty_delay):
                await self.set_difficulty(self.args.difficulty)
                difficulty_sent = True
            # With --verdict odd the jobs stop once every odd reply has been used.
            out_of_replies = self.args.verdict == "odd" and self.odd_answered >= len(ODD_REPLIES)
            if (not self.args.no_jobs and self.args.job_interval > 0 and not out_of_replies
                    and now - self.last_job >= self.args.job_interval):
                await self.new_job()

    async def hostile_job(self, job_id, header_json, words, ts_json, ts):
        header = b"".join(w.to_bytes(8, "little") for w in words)
        signed_ts = ts - (1 << 64) if ts >= 1 << 63 else ts
        self.jobs[job_id] = (header, signed_ts)
        self.log(event="job", job_id=job_id, header=header.hex(), timestamp=signed_ts)
        await self.send_raw(f'{{"id":null,"method":"mining.notify","params":["{job_id}",{header_json},'
                            f'{ts_json}]}}'.encode())
        deadline = time.monotonic() + 20
        while not self.closed and not self.shares.get(job_id) and time.monotonic() < deadline:
            await asyncio.sleep(0.02)

    async def set_difficulty(self, difficulty):
        self.target = target_of(difficulty)
        self.log(event="difficulty", difficulty=difficulty,
                 target=None if self.target is None else f"{self.target:064x}")
        await self.send({"id": None, "method": "mining.set_difficulty", "params": [difficulty]})

    def header_param(self, header):
        fmt = self.args.header_format
        if fmt == "alternate":
            fmt = ("ints", "hex", "strings")[self.job_seq % 3]
        words = [int.from_bytes(header[8 * i:8 * i + 8], "little") for i in range(4)]
        if fmt == "ints":
            return words
        if fmt == "strings":
            return [f"{w:x}" for w in words]
        return header.hex()

    async def new_job(self):
        header = bytes(self.pool.rng.getrandbits(8) for _ in range(32))
        timestamp = int(time.time() * 1000)
        job_id = f"{self.args.job_prefix}{self.number}-{self.job_seq}"
        param = self.header_param(header)
        self.job_seq += 1
        self.jobs[job_id] = (header, timestamp)
        self.newest_job = job_id
        self.last_job = time.monotonic()
        self.log(event="job", job_id=job_id, header=header.hex(), timestamp=timestamp)
        await self.send({"id": None, "method": "mining.notify",
                         "params": [job_id, param, timestamp, True]})

    async def reply_error(self, req_id, code, text, **details):
        self.pool.rejected += 1
        self.log(event="share", verdict="error", code=code, reason=text, **details)
        self.pool.say(f"connection {self.number}: share rejected ({code} {text})")
        await self.send({"id": req_id, "result": None, "error": [code, text, None]})

    async def on_submit(self, req_id, params):
        if self.silent():
            self.log(event="share", verdict="silent", params=params)
            return
        nonce = nonce_of(params)
        if self.args.stale_above is not None and nonce is not None and nonce >= self.args.stale_above:
            self.log(event="share", verdict="error", code=21, reason="Job not found (forced)", params=params,
                     nonce=params[2])
            await self.send({"id": req_id, "result": None, "error": [21, "Job not found", None]})
            return
        if self.args.verdict == "odd":
            reply, counts = ODD_REPLIES[self.odd_answered % len(ODD_REPLIES)]
            self.odd_answered += 1
            self.log(event="share", verdict="odd", reply=reply, counts=list(counts), params=params)
            await self.send_raw(reply.encode())
            return
        if self.args.verdict == "stale":
            self.log(event="share", verdict="error", code=21, reason="Job not found (forced)", params=params)
            await self.send({"id": req_id, "result": None, "error": [21, "Job not found", None]})
            return
        if self.args.ignore_submits:
            self.log(event="share", verdict="ignored", params=params)
            return
        if self.args.drop_on_submit:
            self.log(event="share", verdict="dropped", params=params)
            self.close("drop-on-submit")
            return
        if (not isinstance(params, list) or len(params) != 4
                or not all(isinstance(p, str) for p in params)):
            await self.reply_error(req_id, 20, "Malformed share", params=params)
            return
        worker, job_id, nonce_hex, hash_hex = params
        details = {"worker": worker, "job_id": job_id, "nonce": nonce_hex, "hash": hash_hex}
        if job_id not in self.jobs:
            await self.reply_error(req_id, 21, "Job not found", **details)
            return
        if (len(nonce_hex) != 16 or len(hash_hex) != 64
                or any(c not in "0123456789abcdef" for c in nonce_hex + hash_hex)):
            await self.reply_error(req_id, 20, "Malformed share", **details)
            return
        header, timestamp = self.jobs[job_id]
        nonce = int(nonce_hex, 16)
        computed = await self.pool.tool.hash(header.hex(), timestamp, nonce)
        details["computed"] = computed
        if computed != hash_hex:
            await self.reply_error(req_id, 23, "Hash mismatch", **details)
            return
        if (job_id, nonce) in self.seen:
            await self.reply_error(req_id, 22, "Duplicate share", **details)
            return
        value = int.from_bytes(bytes.fromhex(hash_hex), "little")
        if self.target is None or value > self.target:
            await self.reply_error(req_id, 23, "Low difficulty share", **details)
            return
        self.seen.add((job_id, nonce))
        self.pool.accepted += 1
        self.pool.write_stats()
        self.shares[job_id] = self.shares.get(job_id, 0) + 1
        self.log(event="share", verdict="accepted", **details)
        self.pool.say(f"connection {self.number}: share accepted for job {job_id} (nonce {nonce})")
        await self.send({"id": req_id, "result": True, "error": None})
        # The miner leaves a job at its first share; the next job follows at once, so no thread waits.
        if self.args.job_on_share and job_id == self.newest_job and not self.args.no_jobs:
            await self.new_job()


def loopback_host(text):
    if not ipaddress.ip_address(text).is_loopback:
        raise argparse.ArgumentTypeError("the test pool listens on a loopback address only")
    return text


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--host", type=loopback_host, default="127.0.0.1")
    p.add_argument("--port", type=int, default=0, help="0 picks a free port")
    p.add_argument("--port-file", help="write the port here once listening")
    p.add_argument("--max-seconds", type=float, default=120.0, help="lifetime of the pool")
    p.add_argument("--difficulty", type=float, default=1e-5)
    p.add_argument("--difficulty-delay", type=float, default=0.0,
                   help="send the first job at once and the difficulty this many seconds later")
    p.add_argument("--no-difficulty", action="store_true")
    p.add_argument("--no-jobs", action="store_true")
    p.add_argument("--job-interval", type=float, default=0.0,
                   help="seconds between new jobs; 0 sends one job per connection")
    p.add_argument("--job-delay", type=float, default=0.0,
                   help="send the first job this many seconds after authorize (the difficulty at once)")
    p.add_argument("--stop-reading", action="store_true",
                   help="read nothing more after mining.authorize; jobs go on (SIGUSR1: then a FIN)")
    p.add_argument("--job-on-share", action="store_true",
                   help="send a new job as soon as a share for the newest job is accepted")
    p.add_argument("--job-prefix", default="j", help="job ids are <prefix><connection>-<n>")
    p.add_argument("--header-format", choices=["alternate", "ints", "hex", "strings"],
                   default="alternate")
    p.add_argument("--drop-after", type=float, help="close each connection after this many seconds")
    p.add_argument("--drop-mode", choices=["close", "reset", "mid-line"], default="close",
                   help="how --drop-after ends a connection: a close, a reset, or half a line and a close")
    p.add_argument("--refuse-first", type=int, default=0,
                   help="end the first N connections at once on accept (-1: every connection)")
    p.add_argument("--refuse-mode", choices=["close", "reset"], default="close")
    p.add_argument("--silent-after", type=float,
                   help="send nothing more (no reply, no job) this many seconds into a connection")
    p.add_argument("--verdict", choices=["check", "stale", "odd"], default="check",
                   help="stale: answer every share with error 21 without checking it; odd: with the "
                        "replies of ODD_REPLIES in turn, then send no more jobs")
    p.add_argument("--extranonce", help="send set_extranonce with this text after each subscribe reply; the "
                   "first connection then ends after authorize, without work")
    p.add_argument("--stale-above", type=lambda text: int(text, 0),
                   help="answer every share whose nonce is at least this with error 21, unchecked")
    p.add_argument("--hostile", action="store_true",
                   help="send hostile lines, then jobs with numbers at the ends of their ranges")
    p.add_argument("--split-bytes", action="store_true", help="send every line one byte at a time")
    p.add_argument("--crlf", action="store_true", help="end lines with CR LF")
    p.add_argument("--tls-cert", help="serve TLS with this PEM certificate (chain)")
    p.add_argument("--tls-key", help="the PEM key of --tls-cert")
    p.add_argument("--stats-file", help="keep '<connections> <accepted shares>' in this file")
    p.add_argument("--drop-on-submit", action="store_true",
                   help="close the connection at the first share, without a reply")
    p.add_argument("--late-replies", action="store_true",
                   help="send the jobs at authorize but hold every reply until the first share arrives")
    p.add_argument("--hold-authorize", action="store_true",
                   help="as --late-replies, but answer subscribe at once")
    p.add_argument("--ignore-submits", action="store_true",
                   help="read shares but never answer them")
    p.add_argument("--malformed", action="store_true",
                   help="send malformed lines before the difficulty")
    p.add_argument("--log", help="append a JSON line per event to this file")
    p.add_argument("--hash-tool", default=default_hash_tool())
    p.add_argument("--seed", type=int, default=None, help="seed of the job headers")
    p.add_argument("--quiet", action="store_true")
    args = p.parse_args()
    if not os.access(args.hash_tool, os.X_OK):
        sys.exit(f"test_pool: hash tool not found: {args.hash_tool} (build the project first)")

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    pool = Pool(args)
    task = loop.create_task(pool.serve())
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, task.cancel)
    loop.add_signal_handler(signal.SIGUSR1, pool.send_fin)
    try:
        loop.run_until_complete(task)
    except asyncio.CancelledError:
        pass
    finally:
        # Connections still open end here, so nothing is left pending when the loop closes.
        pending = asyncio.all_tasks(loop)
        for t in pending:
            t.cancel()
        if pending:
            loop.run_until_complete(asyncio.gather(*pending, return_exceptions=True))
        loop.close()


if __name__ == "__main__":
    main()
