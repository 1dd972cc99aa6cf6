#!/usr/bin/env python3
"""Every writing command waits for another writer's lock, as a host is
promised, instead of failing at once.

The host's whole cycle (scripts/host-cycle, with the stand-in model) runs on
a copy of the example vault. The first time it runs each writing command,
another connection holds the database's write lock ("BEGIN IMMEDIATE", a
writer's transaction in progress) for LOCKED_SECONDS: the command must wait
for it and succeed. At the same moment, on a copy of the vault as it stands
then, the same request meets a lock held for longer than the busy timeout:
it must answer the fixed busy error, and only after waiting about as long as
the timeout.

usage: writers_wait_test.py CORE
"""
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import types

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUSY = "Another vellicord command is writing to this vault. Wait for it to finish and retry."
BUSY_TIMEOUT = 5.0
LOCKED_SECONDS = 1.0
# Every command that writes to the database, and interlink-apply, which
# holds its write lock while it rewrites page files. (read-synthesis-state
# writes only a missing readiness row, which the cycle never leaves:
# evidence-for stores one first. The unit tests cover that write.)
WRITERS = {
    "scan", "record-sketch", "plan", "evidence-for", "read-coverage-planning-input", "validate-claim-coverage",
    "write-synthesis-result", "publish", "freeze-page", "unfreeze-page", "apply-blocked-action",
    "structural-auto", "structural-execute", "interlink-apply",
}


def load_host_cycle():
    module = types.ModuleType("host_cycle")
    path = os.path.join(TOP, "scripts", "host-cycle")
    with open(path) as f:
        module.__file__ = path
        exec(compile(f.read(), path, "exec"), module.__dict__)
    return module


class HeldLock:
    """Another connection's write transaction on `db`, from start() until
    `seconds` later."""

    def __init__(self, db, seconds):
        self.db, self.seconds = db, seconds
        self.taken = threading.Event()
        self.error = None
        self.thread = threading.Thread(target=self._hold)

    def _hold(self):
        try:
            con = sqlite3.connect(self.db, isolation_level=None, timeout=30)
            con.execute("BEGIN IMMEDIATE")
        except sqlite3.Error as e:
            self.error = e
            self.taken.set()
            return
        self.taken.set()
        time.sleep(self.seconds)
        con.execute("ROLLBACK")
        con.close()

    def __enter__(self):
        self.thread.start()
        self.taken.wait()
        if self.error:
            self.thread.join()
            raise self.error
        return self

    def __exit__(self, *exc):
        self.thread.join()


def run(core, command, request, vault):
    started = time.monotonic()
    out = subprocess.run([core, command], input=json.dumps(request), capture_output=True, text=True, cwd=vault)
    return out, time.monotonic() - started


def db_of(vault):
    return os.path.join(vault, ".vellicord", "vellicord.db")


def main(argv):
    if len(argv) != 2:
        sys.exit(__doc__)
    core_binary = os.path.abspath(argv[1])
    cycle = load_host_cycle()
    scratch = tempfile.mkdtemp(prefix="vellicord-writers-wait-")
    failures, probes, waited = [], [], {}
    lock = threading.Lock()

    def fail(text):
        with lock:
            failures.append(text)

    def probe_timeout(command, request, copy):
        with HeldLock(db_of(copy), BUSY_TIMEOUT + 1.5):
            out, elapsed = run(core_binary, command, request, copy)
        try:
            message = json.loads(out.stdout).get("message")
        except ValueError:
            message = None
        if out.returncode != 1 or message != BUSY:
            fail(f"{command} under a lock held past the timeout: exit {out.returncode}, {out.stdout}{out.stderr}")
        elif elapsed < BUSY_TIMEOUT - 0.5:
            fail(f"{command} answered busy after {elapsed:.2f} s, before the {BUSY_TIMEOUT:.0f} s timeout")

    class LockedCore(cycle.Core):
        def __call__(self, command, request, echo=True, expect_error=False, env=None):
            if command not in WRITERS or command in waited or env:
                return super().__call__(command, request, echo, expect_error, env)
            copy = os.path.join(scratch, f"timeout-{command}")
            shutil.copytree(self.vault, copy)
            probe = threading.Thread(target=probe_timeout, args=(command, request, copy))
            probe.start()
            probes.append(probe)
            with HeldLock(db_of(self.vault), LOCKED_SECONDS):
                started = time.monotonic()
                response = super().__call__(command, request, echo, expect_error)
                waited[command] = time.monotonic() - started
            if waited[command] < LOCKED_SECONDS - 0.1:
                fail(f"{command} finished in {waited[command]:.2f} s while the lock was held for {LOCKED_SECONDS} s")
            return response

    vault = os.path.join(scratch, "vault")
    shutil.copytree(os.path.join(TOP, "examples", "vault"), vault)
    # The first command creates the database; the cycle's scan then finds
    # one to wait on.
    out, _ = run(core_binary, "status-report", {}, vault)
    if out.returncode != 0:
        sys.exit(f"status-report on the new vault failed: {out.stdout}{out.stderr}")
    core = LockedCore(core_binary, vault)
    model = cycle.load_model()
    stdout = sys.stdout
    sys.stdout = open(os.devnull, "w")  # the cycle's own narration
    try:
        cycle.first_cycle(core, model, vault)
        cycle.second_cycle(core, model, vault)
    finally:
        sys.stdout.close()
        sys.stdout = stdout
        for probe in probes:
            probe.join()
    shutil.rmtree(scratch, ignore_errors=True)

    for command in sorted(WRITERS - waited.keys()):
        failures.append(f"{command} was never run by the cycle")
    for command, seconds in sorted(waited.items()):
        print(f"{command:<30} waited and succeeded in {seconds:.2f} s")
    for text in failures:
        print(f"FAIL {text}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main(sys.argv)
