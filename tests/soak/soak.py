#!/usr/bin/env python3
"""Soak of the whole connector: N cloud jobs over M printers under faults drawn from a fixed seed.

Drives the real skyrelay binary in test mode against devcloud and a private cupsd with its test
backend, the way the whole-connector tests do (config.xml pointing at devcloud, a private home owned
by "nobody", the web UI's sign-in). While the jobs go in, it injects what the seed chose: HTTP
faults (5xx, dropped connections, answers lost after the request was carried out, delays, malformed
bodies), XMPP drops, a token revoke followed by a new sign-in, cupsd stops and starts on the same
folder, and connector restarts by SIGTERM and SIGKILL; and the kinds where a title or a CUPS job id
would pass for a job's identity: jobs sharing one title, a 5xx storm of 10-20 s on status reports
while jobs (and their pushes) keep coming, cupsd back on an empty spool (ids from 1 again; held,
never printed jobs lost with it) while the journal still holds ids, and a SIGKILL in the middle of a
document's download (whose temporary folder the next start must remove), a SIGKILL after which the
next start's first job lists fail with an answer that echoes the request (only the service's "no
print job available" answer is an empty queue), another process holding the journal's database for
10-25 s (its writes fail, a start meanwhile cannot read it), and a queue deleted in CUPS with jobs in
it (then added again, a new printer at the cloud), and cupsd paused (SIGSTOP) for 35-75 s while
jobs come and the connector runs (it accepts connections and answers none, so requests are cut as
unreachable); a restart (SIGTERM) whose first cloud list answer lists first, for one of its queues,
a stale printer (an id the cloud no longer has, with the queue's name): the printer the connector
registered for the queue must keep serving it; the cloud's downloads failing for 90-150 s while jobs come (tickets and documents
answered 5xx or their connections dropped: a passing failure, which costs time and never a job); and the job journal near its bound: config.xml sets a bound a little above the jobs normally open at once, so that bursts
(a storm, whose reports end no job, the catch-up after a restart, held queues) fill it, and new jobs
wait at the cloud until one ends. After a fault-free drain it counts each job's printed copies in
the backend's output folders (every document carries its job's marker) and reads its last state at
devcloud:

    once   printed exactly once and "done" at the cloud
    lost   never printed intact
    dup    printed more than once (distinct CUPS jobs; a damaged document, known by its job's
           title, counts as a printout)
    stuck  printed once but not "done" at the cloud (still queued or in progress, or "error")
    unseen printed once and "error", on a cupsd without job history that the soak stopped within
           a read (READ_WINDOW s) of the end of that printout: the end no read could see, as the
           README says; its own line, neither passed nor failed
    excused  held unprinted in CUPS when its spool was emptied (or written out by the backend as
             its queue was held, but put back by CUPS and still held then), or in its queue when that was
             deleted, and reported "error" (or deleted at the cloud with its printer): counted as
             passed, outside the four figures below

and prints `SOAK jobs=N once=N lost=N dup=N stuck=N`, the longest time a queue had no printer of this
proxy at the cloud (queues deleted and added again aside; above the registration back-off's bound of
300 s the soak fails), the connector's RSS at start and end, how
many log lines name a request cut as CUPS silent (with cupsd pauses), how often its log said the
journal was full, the longest wait for room in the journal per printer, and
`soak: N passed, N failed`. With --no-history cupsd keeps no job history: every job is dropped as
soon as it ends, and its end is known only from what the connector learned then. Exit status: 0 when lost,
dup and stuck are 0; 1 when not; 2 when the test bed could not be set up. The plan (which job comes
when, which fault before which job) depends on the seed alone; the program ends within
--max-seconds.

Runs as root (the private cupsd needs it); the connector runs as "nobody".
"""

import argparse
import base64
import json
import os
import pwd
import random
import re
import selectors
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.error
import urllib.parse
import urllib.request
from xml.sax.saxutils import escape

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
DEVCLOUD = os.path.join(SOURCE, "testbed", "devcloud", "devcloud")
CUPS = os.path.join(SOURCE, "testbed", "cups")
sys.path.insert(0, os.path.join(SOURCE, "testbed", "devcloud"))
from devcloudlib.pdf import one_page_pdf as make_pdf  # noqa: E402
NOBODY = "nobody"
# DELETED: queued at the cloud when its printer was deleted there (its queue left CUPS).
FINAL = ("DONE", "ERROR", "DELETED")
# What the connector logs, once per printer and episode, when its job journal takes no new job.
JOURNAL_FULL = "The job journal is full"
# What it logs when a printer that waited for room in the journal takes a job again.
JOURNAL_WAIT = re.compile(r"Printer (\S+) waited (\d+) ms for room in the job journal")
# A request the connector cut because CUPS was silent for its stall limit (a pause of cupsd).
CUPS_SILENT = "CUPS did not answer within"



class SetupError(Exception):
    """The test bed could not be brought up; no verdict on the connector."""


def log(text):
    sys.stdout.write("soak: %s\n" % text)
    sys.stdout.flush()


# ---- the plan ------------------------------------------------------------------------------------

# Malformed answers with status 200, per path.
BAD_BODIES = {
    "/cloudprint/fetch": '{"success": true, "jobs": [{"id": ',
    "/cloudprint/control": "<html>not json</html>",
    "/cloudprint/ticket": "{ticket",
    "/cloudprint/download": "%PDF-1.4 cut short",
    "/cloudprint/list": '{"success": true, "printers": 7}',
}
FAULT_PATHS = sorted(BAD_BODIES)


DUP_TITLE = "report.pdf"


def make_plan(seed, jobs, printers, fault_rate, xmpp_drop_rate, dup_title_rate=0.0, storms=0,
              cups_wipes=0, download_kills=0, failed_lists=0, busy_journals=0, queue_deletions=0,
              cups_pauses=0, pause_seconds=(35, 75), stale_lists=0, cloud_outages=0,
              outage_seconds=(90, 150)):
    """What happens, from the seed alone: per job its printer and the pause before it, and the
    events run before given jobs. Events: ("fault", spec), ("xmpp_drop",), ("revoke",),
    ("signin",), ("cups_stop",), ("cups_start",), ("restart", "TERM" or "KILL"), and the kinds
    that a title or a CUPS job id taken for an identity fails: ("storm", seconds, status) (5xx on
    every status report while pushes go on), ("hold_queues",) then ("cups_wipe",) (CUPS keeps the
    jobs that come in between unprinted, then comes back on an empty spool, ids from 1),
    ("kill_download",) (SIGKILL while a document downloads); and ("kill_failed_list",) (SIGKILL,
    then failed job lists), ("busy_journal", seconds) (another process holds the journal's
    database), ("hold_queue", printer) then ("delete_queue", printer) (jobs wait in one queue,
    which is then deleted and added again), ("cups_pause", seconds) (cupsd stopped with SIGSTOP,
    continued after that long while jobs come), ("stale_list", printer) (a restart whose first list
    answer lists a stale printer for that printer's queue first), ("cloud_outage", seconds, status)
    (the cloud's ticket and document downloads fail that long, 5xx and dropped connections, while
    jobs come). A job whose plan has "title" is queued under that title
    (the same for all of them) instead of its marker."""
    rng = random.Random(seed)
    plan = {"seed": seed, "jobs": [], "events": {}}
    for index in range(jobs):
        plan["jobs"].append({"index": index, "printer": rng.randrange(printers),
                             "pause": rng.uniform(0.5, 1.5)})
    # The newer kinds draw from a stream of their own: without them a seed's plan is as before.
    extra = random.Random(seed * 7919 + 1)
    for job in plan["jobs"]:
        if extra.random() < dup_title_rate:
            job["title"] = DUP_TITLE

    def add(index, event):
        plan["events"].setdefault(index, []).append(event)

    # The one-off disruptions take turns in their own slices of 10%..85% of the run, so that one
    # ends (a new sign-in, a cupsd start) before the next begins.
    disruptions = [("revoke", "signin"), ("cups_stop", "cups_start"), ("cups_stop", "cups_start"),
                   ("restart:TERM", None), ("restart:KILL", None)]
    rng.shuffle(disruptions)
    newer = ([("storm", None)] * storms + [("hold_queues", "cups_wipe")] * cups_wipes
             + [("kill_download", None)] * download_kills)
    for kind in newer:
        disruptions.insert(extra.randrange(len(disruptions) + 1), kind)
    # And the newest from yet another stream: without them the plan is as before too.
    newest = random.Random(seed * 7919 + 2)
    for kind in ([("kill_failed_list", None)] * failed_lists + [("busy_journal", None)] * busy_journals
                 + [("hold_queue", "delete_queue")] * queue_deletions):
        disruptions.insert(newest.randrange(len(disruptions) + 1), kind)
    # The pauses from a stream of their own as well.
    paused = random.Random(seed * 7919 + 3)
    for kind in [("cups_pause", None)] * cups_pauses:
        disruptions.insert(paused.randrange(len(disruptions) + 1), kind)
    # And the stale lists from one more.
    staled = random.Random(seed * 7919 + 4)
    for kind in [("stale_list", None)] * stale_lists:
        disruptions.insert(staled.randrange(len(disruptions) + 1), kind)
    # And the cloud's outages too.
    outaged = random.Random(seed * 7919 + 5)
    for kind in [("cloud_outage", None)] * cloud_outages:
        disruptions.insert(outaged.randrange(len(disruptions) + 1), kind)
    low, high = int(jobs * 0.10), int(jobs * 0.85)
    width = max((high - low) // len(disruptions), 1)
    for slot, (first, second) in enumerate(disruptions):
        start = min(low + slot * width + rng.randrange(max(width // 2, 1)), jobs - 1)
        kind = tuple(first.split(":"))
        follow = (second,) if second else None
        if kind == ("storm",):
            kind = ("storm", extra.randint(10, 20), extra.choice((500, 502, 503)))
        elif kind == ("busy_journal",):
            kind = ("busy_journal", newest.randint(10, 25))
        elif kind == ("cups_pause",):
            kind = ("cups_pause", paused.randint(pause_seconds[0], pause_seconds[1]))
        elif kind == ("stale_list",):
            kind = ("stale_list", staled.randrange(printers))
        elif kind == ("cloud_outage",):
            kind = ("cloud_outage", outaged.randint(outage_seconds[0], outage_seconds[1]),
                    outaged.choice((500, 502, 503)))
        elif kind == ("hold_queue",):
            printer = newest.randrange(printers)
            kind, follow = ("hold_queue", printer), ("delete_queue", printer)
        add(start, kind)
        if follow and follow[0] == "delete_queue":
            # Held long enough for jobs to gather in the queue, deleted before the next slot.
            room = max(low + (slot + 1) * width - start - 1, 2)
            add(min(start + newest.randint(max(room // 2, 2), room), jobs - 1), follow)
        elif follow:
            add(min(start + rng.randint(2, max(width // 2, 2)), jobs - 1), follow)
    for index in range(high):
        if rng.random() < fault_rate:
            path = rng.choice(FAULT_PATHS)
            kind = rng.choice(("status", "drop", "lost_answer", "delay", "body"))
            # A passing fault: one that finds no request in its time lapses rather than piling
            # up on a path seldom asked (a registration's list).
            spec = {"path": path, "count": rng.randint(1, 3), "for_ms": rng.randint(2000, 10000)}
            if kind == "status":
                spec["status"] = rng.choice((500, 502, 503))
            elif kind == "drop":
                spec["drop"] = True
            elif kind == "lost_answer":
                spec.update(drop=True, after=True)
            elif kind == "delay":
                spec["delay_ms"] = rng.randint(200, 3000)
            else:
                spec["body"] = BAD_BODIES[path]
            add(index, ("fault", spec))
        if rng.random() < xmpp_drop_rate:
            add(index, ("xmpp_drop",))
    return plan


def plan_summary(plan):
    counts = {}
    for events in plan["events"].values():
        for event in events:
            name = event[0] if event[0] != "restart" else "sig" + event[1].lower()
            counts[name] = counts.get(name, 0) + 1
    titled = sum(1 for job in plan["jobs"] if "title" in job)
    if titled:
        counts["dup_title"] = titled
    return " ".join("%s=%d" % (k, counts[k]) for k in sorted(counts))


def marker(seed, index):
    return "soak-%d-%05d" % (seed, index)


# ---- the parts -----------------------------------------------------------------------------------

def end_process(proc, sig, timeout):
    """Sends sig and waits; answers the exit status (None when it had to be killed)."""
    if proc.poll() is not None:
        return proc.returncode
    proc.send_signal(sig)
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return None


class DevCloud:
    def __init__(self, folder):
        self.folder = folder
        self.proc = subprocess.Popen([sys.executable, DEVCLOUD, "serve", "--state-dir", folder],
                                     stdout=subprocess.PIPE, stderr=open(folder + ".err", "wb"))
        with selectors.DefaultSelector() as sel:
            sel.register(self.proc.stdout, selectors.EVENT_READ)
            ready = sel.select(timeout=60) and self.proc.stdout.readline().startswith(b"devcloud:")
        if not ready:
            self.stop()
            raise SetupError("devcloud did not start (see %s.err)" % folder)
        with open(os.path.join(folder, "endpoints.json")) as src:
            self.endpoints = json.load(src)
        self.admin_url = self.endpoints["admin_url"]

    def admin(self, method, path, body=None, timeout=30):
        data = json.dumps(body).encode("utf-8") if body is not None else None
        request = urllib.request.Request(self.admin_url + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as answer:
                return answer.status, json.loads(answer.read().decode("utf-8"))
        except urllib.error.HTTPError as err:
            return err.code, json.loads(err.read().decode("utf-8") or "{}")

    def save_record(self, path):
        """Writes what devcloud saw (requests, jobs, printers) for the one who reads a failure."""
        record = {}
        try:
            for name in ("requests", "jobs", "printers"):
                record[name] = self.admin("GET", "/" + name)[1].get(name)
        except (OSError, ValueError) as err:
            record["error"] = str(err)
        with open(path, "w") as out:
            json.dump(record, out, indent=1)

    def stop(self):
        end_process(self.proc, signal.SIGTERM, 30)


class Cups:
    def __init__(self, folder, queues, history=True):
        self.folder = folder
        # Without history cupsd drops each job as soon as it ends (PreserveJobHistory No).
        self.history = history
        self.running = False
        self.paused = False
        self.stopped_at = time.monotonic()
        self.stops = []  # (wall-clock time the stop began, and ended)
        self.generation = 0
        self.server = os.path.join(folder, "cups.sock")
        self.start()
        for name in queues:
            self.add_queue(name)

    def add_queue(self, name):
        self._run([os.path.join(CUPS, "add-queue"), self.folder, name, "Tavex", "AiO 500"])

    def _run(self, argv):
        done = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)
        if done.returncode != 0:
            raise SetupError("%s failed: %s"
                             % (" ".join(argv), done.stderr.decode(errors="replace")))

    def pause(self, paused):
        """Stops cupsd where it stands (SIGSTOP: it accepts connections and answers none), or lets
        it go on."""
        try:
            with open(os.path.join(self.folder, "cupsd.pid")) as f:
                os.kill(int(f.read().strip()), signal.SIGSTOP if paused else signal.SIGCONT)
        except (OSError, ValueError):
            pass
        self.paused = paused

    def start(self):
        # The folder keeps its queues and pending jobs: a start on it is a restart of that server.
        self._run([os.path.join(CUPS, "start"), self.folder, "--bare", "--owner", str(os.getpid())]
                  + ([] if self.history else ["--no-history"]))
        self.running = True

    def stop(self):
        if self.paused:
            self.pause(False)
        began = time.time()
        subprocess.run([os.path.join(CUPS, "stop"), self.folder], timeout=60)
        self.stops.append((began, time.time()))
        self.running = False
        self.stopped_at = time.monotonic()

    def client(self, argv):
        """A CUPS client command against this server; answers its standard output."""
        env = dict(os.environ, CUPS_SERVER=self.server)
        done = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=60)
        return done.stdout.decode(errors="replace")

    def hold(self, queues, held):
        """Stops (or starts again) the queues' printing; they still take jobs."""
        for name in queues:
            self.client(["cupsdisable" if held else "cupsenable", name])

    def pending(self):
        """The jobs CUPS has not finished, one line each."""
        return [line for line in self.client(["lpstat", "-o"]).splitlines() if line.strip()]

    def wipe(self):
        """Stops cupsd, empties its spool and job cache (the next job is 1 again), keeps what was
        printed (renamed, so that new outputs with the same ids do not overwrite it), starts it."""
        self.stop()
        self.generation += 1
        out = os.path.join(self.folder, "out")
        for queue in os.listdir(out):
            folder = os.path.join(out, queue)
            for name in os.listdir(folder):
                if not name.startswith("g"):
                    os.rename(os.path.join(folder, name),
                              os.path.join(folder, "g%d-%s" % (self.generation, name)))
        spool = os.path.join(self.folder, "spool")
        for name in os.listdir(spool):
            if os.path.isfile(os.path.join(spool, name)):
                os.remove(os.path.join(spool, name))
        for name in ("job.cache", "job.cache.O"):
            try:
                os.remove(os.path.join(self.folder, "cache", name))
            except FileNotFoundError:
                pass
        self.start()

    def downtime(self):
        """Seconds from the last stop to now."""
        return time.monotonic() - self.stopped_at

    def printed(self):
        return scan_printed(os.path.join(self.folder, "out"))


def scan_printed(out):
    """What the test backend printed under out/QUEUE/: {marker: set of (queue, CUPS job id)} for
    intact documents, the same for damaged ones (a CUPS job titled with a marker whose document
    lacks it), and the outputs that belong to no job. A CUPS job printed again by CUPS itself
    (after a restart) keeps its id and so counts once."""
    intact, damaged, strays = {}, {}, []
    pattern = re.compile(rb"soak-\d+-\d+")
    for queue in sorted(os.listdir(out)) if os.path.isdir(out) else []:
        for name in sorted(os.listdir(os.path.join(out, queue))):
            if not name.endswith(".data"):
                continue
            base = os.path.join(out, queue, name[:-5])
            copy = (queue, name[:-5])
            with open(base + ".data", "rb") as data:
                match = pattern.search(data.read())
            if match:
                intact.setdefault(match.group().decode(), set()).add(copy)
                continue
            try:
                with open(base + ".title", "rb") as title:
                    match = pattern.match(title.read().strip())
            except OSError:
                match = None
            if match:
                damaged.setdefault(match.group().decode(), set()).add(copy)
            else:
                strays.append("%s/%s" % copy)
    return intact, damaged, strays


# How long before a stop of cupsd (without job history) a job's end may come and no read of the
# connector see it: one read (a quarter second), and the time the stop takes to reach cupsd.
READ_WINDOW = 0.5


def ended_before_stops(out, intact, stops, window=READ_WINDOW):
    """The markers printed exactly once whose printout (its output file's time: the job ended just
    after) came within window seconds before a stop of cupsd, or while it stopped."""
    unseen = set()
    for text, copies in intact.items():
        if len(copies) != 1:
            continue
        queue, name = next(iter(copies))
        try:
            at = os.stat(os.path.join(out, queue, name + ".data")).st_mtime
        except OSError:
            continue
        if any(began - window <= at <= ended for began, ended in stops):
            unseen.add(text)
    return unseen


def journal_waits(log_text):
    """The longest wait for room in the job journal per printer, in seconds, from the log."""
    longest = {}
    for printer, ms in JOURNAL_WAIT.findall(log_text):
        longest[printer] = max(longest.get(printer, 0.0), int(ms) / 1000.0)
    return longest


def classify(plan, queues, intact, damaged, cloud_jobs, unqueued, wiped=frozenset(),
             unseen_ends=frozenset(), requeued=frozenset()):
    """Each planned job's outcome from its printed copies and its cloud record (by plan index):
    lost without an intact copy, dup with more than one printout (damaged ones count), stuck when
    printed once but not "done". A job that CUPS dropped unprinted (wiped: held when its spool was
    emptied, or in a queue that was deleted) and that ended "error" (or deleted at the cloud with
    its printer), printing nothing, is excused: it could do no more. So is one printed once whose
    CUPS job CUPS stopped and put back when its queue was held, just as the backend had written it
    out, and still held when its spool was emptied (requeued): CUPS itself had not printed it, and
    would have printed it again. One printed once and "error"
    whose end came within a read of a stop of cupsd without history (unseen_ends: markers) is
    unseen. Answers the tally and a line for each job not printed once."""
    tally = {"once": 0, "lost": 0, "dup": 0, "stuck": 0, "excused": 0, "unseen": 0}
    details = []
    for job in plan["jobs"]:
        index = job["index"]
        text = marker(plan["seed"], index)
        copies = intact.get(text, set())
        spoilt = damaged.get(text, set())
        cloud = cloud_jobs.get(index, {})
        state = cloud.get("cloud_status", "none")
        if not copies and not spoilt and index in wiped and state in ("ERROR", "DELETED"):
            outcome = "excused"
        elif index in requeued and len(copies | spoilt) == 1 and state in ("ERROR", "DELETED"):
            outcome = "excused"
        elif not copies:
            outcome = "lost"
        elif len(copies | spoilt) > 1:
            outcome = "dup"
        elif state == "ERROR" and text in unseen_ends:
            outcome = "unseen"
        elif state != "DONE":
            outcome = "stuck"
        else:
            outcome = "once"
        tally[outcome] += 1
        if outcome not in ("once", "excused"):
            details.append("%s %s on %s: printed %d (%s)%s, cloud %s, reported %s, downloads %s%s"
                           % (outcome, text, queues[job["printer"]], len(copies),
                              " ".join("%s/%s" % c for c in sorted(copies)) or "-",
                              ", damaged %d (%s)" % (len(spoilt), " ".join(
                                  "%s/%s" % c for c in sorted(spoilt))) if spoilt else "", state,
                              ",".join(cloud.get("reported", [])) or "-",
                              cloud.get("downloads", "-"),
                              "; " + unqueued[index] if index in unqueued else ""))
    return tally, details


class Connector:
    """The skyrelay binary in test mode in a private home, as "nobody" when run by root."""

    def __init__(self, binary, home, cloud, cups_server, web_port, journal_bound=0):
        self.binary = binary
        self.home = home
        self.web_port = web_port
        self.cups_server = cups_server
        self.count = 0
        self.proc = None
        self.inbox = None
        os.makedirs(home)
        os.chmod(home, 0o755)
        # Its own, so that what a killed run leaves there can be seen.
        self.tmpdir = os.path.join(home, "tmp")
        os.makedirs(self.tmpdir)
        shutil.copy(cloud.endpoints["ca_file"], os.path.join(home, "ca.pem"))
        ep = cloud.endpoints
        values = [("cloudprint_service_url", ep["cloudprint_url"]),
                  ("tavexeprint_service_url", ep["eprint_url"]),
                  ("signin_url", ep["signin_url"]),
                  ("ca_file", os.path.join(home, "ca.pem")),
                  ("plugin_config_path", os.path.join(home, "no-plugins.plist"))]
        xmpp = [("host", ep["xmpp_host"]), ("port", str(ep["xmpp_port"])),
                ("auth_namespace", ep["xmpp_auth_namespace"]), ("push_channel", ep["push_channel"])]
        lines = ['<?xml version="1.0" encoding="utf-8"?>', "<config>"]
        lines += ["<%s>%s</%s>" % (k, escape(v), k) for k, v in values]
        lines += ["<log><level>debug</level></log>", "<webui><port>%d</port></webui>" % web_port]
        lines += ["<xmpp>"] + ["<%s>%s</%s>" % (k, escape(v), k) for k, v in xmpp] + ["</xmpp>"]
        if journal_bound:
            lines.append("<journal><max_entries>%d</max_entries></journal>" % journal_bound)
        lines.append("</config>")
        with open(self.config_file, "w") as out:
            out.write("\n".join(lines) + "\n")
        self._give_away(home)

    @property
    def config_file(self):
        return os.path.join(self.home, "config.xml")

    @staticmethod
    def _give_away(path):
        if os.geteuid() != 0:
            return
        user = pwd.getpwnam(NOBODY)
        for root, dirs, files in os.walk(path):
            for name in dirs + files:
                os.chown(os.path.join(root, name), user.pw_uid, user.pw_gid)
        os.chown(path, user.pw_uid, user.pw_gid)

    def start(self, timeout):
        """Starts a process and waits until it serves its web UI."""
        self.count += 1
        if self.inbox:
            self.inbox.close()
        notify_path = os.path.join(self.home, "notify.%d" % self.count)
        # It stays bound for the process's life: the connector also says when it stops.
        self.inbox = inbox = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        inbox.bind(notify_path)
        os.chmod(notify_path, 0o777)
        env = {"HOME": self.home, "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
               "XDG_STATE_HOME": os.path.join(self.home, "state"),
               "SKYRELAY_CONFIG_FILE": self.config_file, "CUPS_SERVER": self.cups_server,
               "USER": NOBODY if os.geteuid() == 0 else "tester", "NOTIFY_SOCKET": notify_path,
               "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                env[name] = os.environ[name]
        env["TMPDIR"] = self.tmpdir

        def drop_privileges():
            os.setsid()
            if os.geteuid() == 0:
                become_nobody()

        stdout = open(os.path.join(self.home, "stdout.%d" % self.count), "wb")
        self.proc = subprocess.Popen([self.binary, "-t"], env=env, stdout=stdout,
                                     stderr=subprocess.STDOUT, preexec_fn=drop_privileges,
                                     cwd=self.home)
        stdout.close()
        end = time.monotonic() + timeout
        inbox.settimeout(0.5)
        try:
            while time.monotonic() < end:
                try:
                    if inbox.recv(1024) == b"READY=1":
                        return
                except socket.timeout:
                    if self.proc.poll() is not None:
                        raise SetupError("the connector ended with %s before serving"
                                         % self.proc.returncode)
            raise SetupError("the connector did not start serving within %ds" % timeout)
        finally:
            inbox.settimeout(0)

    def stop(self, sig, timeout):
        """Sends sig and waits; answers the exit code (None when it had to be killed)."""
        code = end_process(self.proc, sig, timeout) if self.proc else None
        if self.inbox:
            self.inbox.close()
            self.inbox = None
        return code

    def log_text(self):
        """Everything the connector wrote into its log files so far."""
        folder = os.path.join(self.home, "state", "tavex-cloud-print", "log")
        text = []
        for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
            with open(os.path.join(folder, name), "rb") as src:
                text.append(src.read().decode("utf-8", "replace"))
        return "".join(text)

    def temp_folders(self):
        return {name for name in os.listdir(self.tmpdir) if name.startswith("VXL.")}

    def journal_files(self):
        folder = os.path.join(self.home, "state", "tavex-cloud-print")
        return sorted(os.path.join(folder, name) for name in os.listdir(folder)
                      if name.startswith("jobs-") and name.endswith(".db")) if os.path.isdir(folder) else []


    def rss_kib(self):
        try:
            with open("/proc/%d/status" % self.proc.pid) as status:
                for line in status:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1])
        except OSError:
            pass
        return -1

    def web(self, method, path, form=None):
        """A request to the web UI as its own pages make it: (status, parsed JSON or None)."""
        origin = "http://127.0.0.1:%d" % self.web_port
        data = urllib.parse.urlencode(form).encode() if form is not None else None
        request = urllib.request.Request(origin + path, data=data, method=method,
                                         headers={"Origin": origin, "Content-Type":
                                                  "application/x-www-form-urlencoded"})
        try:
            with urllib.request.urlopen(request, timeout=60) as answer:
                body = answer.read().decode("utf-8", "replace")
                try:
                    return answer.status, json.loads(body)
                except ValueError:
                    return answer.status, None
        except (urllib.error.URLError, OSError) as err:
            return getattr(err, "code", 0), None

    def sign_in(self, user, password):
        status, answer = self.web("POST", "/enableGCP", {"username": user, "password": password})
        return status == 200 and isinstance(answer, dict) and answer.get("GCPEnabled") is True


def become_nobody():
    user = pwd.getpwnam(NOBODY)
    os.setgroups([])
    os.setgid(user.pw_gid)
    os.setuid(user.pw_uid)


def hold_database(path, seconds):
    """Another process (as nobody when run by root) holding the SQLite database's write lock for
    seconds; answers its pid."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            if os.geteuid() == 0:
                become_nobody()  # sqlite3 is imported already: nobody may not read root's Python
            db = sqlite3.connect(path, isolation_level=None, timeout=30)
            db.execute("BEGIN IMMEDIATE")
            time.sleep(seconds)
            db.execute("ROLLBACK")
            db.close()
            code = 0
        finally:
            os._exit(code)
    return pid


def end_holder(pid, timeout):
    """Waits for a holder to end, killing it after timeout; answers whether it held and let go."""
    end = time.monotonic() + timeout
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
        if time.monotonic() >= end:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return False
        time.sleep(0.2)


def nobody_can_run(binary):
    """Whether the user nobody may run binary and read the webroot beside it."""
    pid = os.fork()
    if pid == 0:
        try:
            become_nobody()
            webroot = os.path.join(os.path.dirname(binary), "webroot")
            os._exit(0 if os.access(binary, os.X_OK) and os.access(webroot, os.X_OK) else 1)
        except BaseException:
            os._exit(2)
    return os.waitpid(pid, 0)[1] == 0


def reachable_binary(binary, work):
    """The binary itself, or, when nobody cannot reach the build (a checkout under a private
    folder), a link or copy of it and its webroot in the run's folder."""
    if os.geteuid() != 0 or nobody_can_run(binary):
        return binary
    folder = os.path.join(work, "bin")
    os.makedirs(folder)
    copy = os.path.join(folder, "skyrelay")
    # The proxy auto-configuration evaluator and the document reader live beside the binary.
    helpers = [os.path.join(os.path.dirname(binary), name) for name in ("skyrelay-pac", "skyrelay-pdfbox")]
    for source, target in [(binary, copy)] + [(h, os.path.join(folder, os.path.basename(h))) for h in helpers]:
        if not os.path.exists(source):
            continue
        try:
            os.link(source, target)
        except OSError:
            shutil.copy2(source, target)
    shutil.copytree(os.path.join(os.path.dirname(binary), "webroot"),
                    os.path.join(folder, "webroot"))
    if not nobody_can_run(copy):
        raise SetupError("the user nobody cannot reach %s: point TMPDIR at a folder every user "
                         "can enter" % folder)
    return copy


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


# ---- the run -------------------------------------------------------------------------------------

class Soak:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.queues = ["Soak_%02d" % (i + 1) for i in range(args.printers)]
        self.plan = plan_of(args)
        self.deadline = time.monotonic() + args.max_seconds
        self.cloud = self.cups = self.connector = None
        self.proxy_id = ""
        self.printer_ids = {}
        self.job_ids = {}        # plan index -> cloud job id
        self.unqueued = {}       # plan index -> why it could not be queued
        self.rss_start = self.rss_end = -1
        self.exit_codes = []
        self.storm_until = 0.0       # a 5xx storm on status reports lasts until then
        self.paused_until = 0.0      # cupsd is stopped (SIGSTOP) until then
        self.kill_in_download = False
        self.held = False            # the queues print nothing until the wipe
        self.wiped = set()           # plan indices of the jobs CUPS lost unprinted with its spool
        self.requeued = set()        # ... and of those it lost after putting them back (see classify)
        self.dropped = set()         # plan indices of the jobs unprinted in a queue when it was deleted
        self.holders = []            # processes holding the journal's database
        self.readded = set()         # queues deleted and added again
        self.left_behind = 0         # temporary folders a killed run left that a start kept
        self.stale_count = 0
        self.unserved_since = {}     # queue -> when it was first seen without a cloud printer
        self.longest_unserved = {}   # queue -> the longest such spell, in seconds
        self.served_look = 0.0

    def left(self, cap):
        return max(min(cap, self.deadline - time.monotonic()), 1)

    def set_up(self):
        self.cloud = DevCloud(os.path.join(self.work, "cloud"))
        self.cups = Cups(os.path.join(self.work, "cups"), self.queues, not self.args.no_history)
        self.connector = Connector(reachable_binary(self.args.binary, self.work),
                                   os.path.join(self.work, "home"), self.cloud, self.cups.server,
                                   free_port(), self.args.journal_bound)
        self.connector.start(self.left(60))
        ep = self.cloud.endpoints
        if not self.connector.sign_in(ep["user"], ep["password"]):
            raise SetupError("the web UI's sign-in failed")
        _, config = self.connector.web("GET", "/queryConfig")
        self.proxy_id = (config or {}).get("ProxyId", "")
        if not self.proxy_id:
            raise SetupError("the web UI shows no proxy id")
        self.resolve_printers(set(self.queues), self.left(60))
        missing = set(self.queues) - set(self.printer_ids)
        if missing:
            raise SetupError("not registered in time: %s" % ", ".join(sorted(missing)))
        channel = urllib.parse.quote("%s/proxy/%s" % (ep["push_channel"], self.proxy_id), safe="")
        self.cloud.admin("GET", "/xmpp/sessions?channel=%s&timeout_ms=%d"
                         % (channel, int(self.left(30) * 1000)), timeout=self.left(30) + 5)
        self.rss_start = self.connector.rss_kib()

    def resolve_printers(self, names, timeout):
        """Finds the cloud ids of this proxy's printers with the given names (waiting inside
        devcloud for new printers until timeout)."""
        end = time.monotonic() + timeout
        count = 0
        while True:
            wait_ms = int(max(min(end - time.monotonic(), 10), 0) * 1000)
            _, answer = self.cloud.admin("GET", "/printers?min_count=%d&timeout_ms=%d"
                                         % (count + 1, wait_ms), timeout=wait_ms / 1000 + 30)
            printers = answer.get("printers", [])
            count = len(printers)
            for name in names:
                mine = [p["id"] for p in printers
                        if p["proxy"] == self.proxy_id and p["name"] == name]
                if len(mine) == 1:
                    self.printer_ids[name] = mine[0]
            if names <= set(self.printer_ids) or time.monotonic() >= end:
                return

    def queue_job(self, job):
        name = self.queues[job["printer"]]
        text = marker(self.args.seed, job["index"])
        body = {"title": job.get("title", text), "content_type": "application/pdf",
                "document_base64": base64.b64encode(make_pdf(text)).decode("ascii"),
                "ticket": {"PageSize": "A4"}}
        names = [name]
        if name in self.readded:
            # Until the connector registers the queue added back (its printer cache and its check of
            # the printer set look again once a minute), the job goes to the next queue.
            names.append(self.queues[(job["printer"] + 1) % len(self.queues)])
        for name in names:
            for attempt in range(2):
                body["printer"] = self.printer_ids.get(name, name)
                status, answer = self.cloud.admin("POST", "/jobs", body)
                if status == 200:
                    self.job_ids[job["index"]] = answer["id"]
                    return
                # The printer left the cloud (or has a twin, or its queue was deleted and added
                # again): look for this proxy's one again.
                self.printer_ids.pop(name, None)
                if attempt == 0:
                    self.resolve_printers({name}, self.left(5 if name in self.readded else 30))
        self.unqueued[job["index"]] = "%s could not be queued: %s" % (text, answer.get("error"))

    def restart(self, sig):
        code = self.connector.stop(sig, self.left(30))
        self.exit_codes.append(("TERM" if sig == signal.SIGTERM else "KILL", code))
        if sig == signal.SIGTERM and code != 0:
            log("event: SIGTERM ended the connector with %s" % code)
        left = self.connector.temp_folders()
        try:
            self.connector.start(self.left(60))
        except SetupError as err:
            # The connector's own fault: the jobs from here on show what it cost.
            log("event: restart failed: %s" % err)
        kept = left & self.connector.temp_folders()
        if kept:
            self.left_behind += len(kept)
            log("event: the start kept the temporary folders a killed run left: %s"
                % " ".join(sorted(kept)))

    def caught_up(self, timeout):
        """Waits until the connector has taken every job queued so far (or as many as its journal
        holds while the queues hold them) and every job printed so far is final at the cloud;
        answers whether it came to that."""
        end = time.monotonic() + timeout
        pushed = 0.0
        while True:
            intact, _, _ = self.cups.printed()
            indices = {int(text.rsplit("-", 1)[1]) for text in intact}
            wanted = {self.job_ids[i] for i in indices if i in self.job_ids}
            _, answer = self.cloud.admin("GET", "/jobs")
            states = {j["id"]: j["cloud_status"] for j in answer.get("jobs", [])}
            taken = all(states.get(job_id) != "QUEUED" for job_id in self.job_ids.values())
            if not taken and self.held and self.args.journal_bound:
                # Held jobs that fill the journal end no sooner than the spool's wipe: the rest
                # waits at the cloud until then.
                taken = len(self.cups.pending()) >= self.args.journal_bound
            if taken and all(states.get(job_id) in FINAL for job_id in wanted):
                return True
            if time.monotonic() >= end:
                log("event: still waiting for %s" % " ".join(sorted(
                    "%s:%s" % (job_id, states.get(job_id)) for job_id in
                    set(self.job_ids.values()) if states.get(job_id) == "QUEUED"
                    or (job_id in wanted and states.get(job_id) not in FINAL))))
                return False
            if not taken and time.monotonic() - pushed > 2:
                # A job whose fetch met a fault waits for the next push: no new job brings one.
                waiting = {j["printer"] for j in answer.get("jobs", [])
                           if j["id"] in states and j["cloud_status"] == "QUEUED"}
                for printer in waiting:
                    self.cloud.admin("POST", "/xmpp/push", {"proxy": self.proxy_id, "data": printer})
                pushed = time.monotonic()
            time.sleep(0.5)

    def kill_during_download(self):
        """SIGKILL while a document downloads (devcloud holds that download), then a start."""
        stall = {"path": "/cloudprint/download", "delay_ms": 60001, "count": 1, "for_ms": 30000}
        self.cloud.admin("POST", "/faults", stall)
        end = time.monotonic() + self.left(30)
        while time.monotonic() < end:
            _, answer = self.cloud.admin("GET", "/faults")
            if not any(f.get("delay_ms") == 60001 for f in answer.get("faults", [])):
                break
            time.sleep(0.2)
        else:
            log("event: no download came within 30s; killing all the same")
        self.restart(signal.SIGKILL)
        log("event: kill_download")

    def run_event(self, event):
        kind = event[0]
        note = ""
        if kind not in ("fault", "xmpp_drop") and time.monotonic() < self.storm_until:
            # One disruption at a time: the storm ends first (jobs went on coming during it).
            time.sleep(self.storm_until - time.monotonic())
        if kind not in ("fault", "xmpp_drop"):
            self.end_pause(True)  # and so does a pause of cupsd
        if kind == "cups_pause":
            self.cups.pause(True)
            self.paused_until = time.monotonic() + event[1]
        if kind == "storm":
            self.cloud.admin("POST", "/faults", {"path": "/cloudprint/control", "status": event[2],
                                                 "count": 1000000, "for_ms": event[1] * 1000})
            self.storm_until = time.monotonic() + event[1]
        elif kind == "hold_queues":
            self.cups.hold(self.queues, True)
            self.held = True
        elif kind == "cups_wipe":
            # What CUPS printed is reported before the connector stops, and every job queued so
            # far is in CUPS or still queued at the cloud (a journal full of held jobs): only the
            # jobs held in the queues are lost with the spool, and those were never printed.
            waited = time.monotonic()
            if not self.caught_up(self.left(60)):
                note = " (printed jobs not all reported first)"
            note += " after %.0fs catching up" % (time.monotonic() - waited)
            self.connector.stop(signal.SIGTERM, self.left(30))
            pending = self.cups.pending()
            held = len(pending)
            intact, _, _ = self.cups.printed()
            # A job that the backend wrote out as its queue was held is stopped and put back by
            # CUPS, which would print it again: CUPS had not printed it.
            still_held = {tuple(line.split()[0].rsplit("-", 1)) for line in pending}
            self.requeued |= {index for index in self.job_ids
                              if intact.get(marker(self.args.seed, index), set()) & still_held}
            _, answer = self.cloud.admin("GET", "/jobs")
            states = {j["id"]: j["cloud_status"] for j in answer.get("jobs", [])}
            self.wiped |= {index for index, job_id in self.job_ids.items()
                           if states.get(job_id) == "IN_PROGRESS"
                           and marker(self.args.seed, index) not in intact}
            self.cups.wipe()
            self.cups.hold(self.queues, False)
            self.held = False
            note += " with %d held jobs" % held
            try:
                self.connector.start(self.left(60))
            except SetupError as err:
                log("event: restart failed: %s" % err)
        elif kind == "kill_download":
            self.kill_in_download = True
            return
        elif kind == "kill_failed_list":
            # Failures that echo the request, as the service answers them, on the next start's
            # first job lists.
            failure = json.dumps({"success": False, "message": "Internal error.", "errorCode": 500,
                                  "request": {"user": self.cloud.endpoints["user"], "params": {}}})
            self.cloud.admin("POST", "/faults", {"path": "/cloudprint/fetch", "body": failure,
                                                 "count": 2 * len(self.queues), "for_ms": 15000})
            self.restart(signal.SIGKILL)
        elif kind == "stale_list":
            # The id of a printer the cloud does not have (as one deleted earlier), with the queue's
            # name and this proxy id, listed first in the next start's first list answer.
            self.stale_count += 1
            stale = {"id": "stale-%d-%d" % (self.args.seed, self.stale_count),
                     "name": self.queues[event[1]], "proxy": self.proxy_id, "description": "",
                     "status": "", "capsHash": "", "tags": []}
            code = self.connector.stop(signal.SIGTERM, self.left(30))
            self.exit_codes.append(("TERM", code))
            self.cloud.admin("POST", "/faults", {"path": "/cloudprint/list", "list_first": [stale],
                                                 "count": 1, "for_ms": 60000})
            try:
                self.connector.start(self.left(60))
            except SetupError as err:
                log("event: restart failed: %s" % err)
        elif kind == "busy_journal":
            files = self.connector.journal_files()
            if files:
                self.holders.append(hold_database(files[0], event[1]))
            else:
                note = " (no journal yet)"
        elif kind == "hold_queue":
            self.cups.hold([self.queues[event[1]]], True)
        elif kind == "delete_queue":
            name = self.queues[event[1]]
            intact, _, _ = self.cups.printed()
            self.dropped |= {index for index in self.job_ids
                             if self.plan["jobs"][index]["printer"] == event[1]
                             and marker(self.args.seed, index) not in intact}
            note = " with %d jobs in CUPS" % len(self.cups.pending())
            self.cups.client(["lpadmin", "-x", name])
            # Added again once the connector let the printer go at the cloud (a new printer then).
            gone_id = self.printer_ids.get(name)
            end = time.monotonic() + self.left(30)
            while time.monotonic() < end:
                _, answer = self.cloud.admin("GET", "/printers")
                if not any(p["id"] == gone_id for p in answer.get("printers", [])):
                    break
                time.sleep(0.2)
            else:
                note += " (its printer stayed at the cloud)"
            self.cups.add_queue(name)
            self.readded.add(name)
        elif kind == "cloud_outage":
            # Other disruptions go on meanwhile. A third of the tickets get through, so documents
            # are asked for and fail as well; a job waits at the cloud however long this lasts.
            for spec in ({"path": "/cloudprint/ticket", "drop": True, "every": 3},
                         {"path": "/cloudprint/ticket", "status": event[2], "every": 2},
                         {"path": "/cloudprint/download", "drop": True, "every": 2},
                         {"path": "/cloudprint/download", "status": event[2]}):
                self.cloud.admin("POST", "/faults", dict(spec, count=1000000, for_ms=event[1] * 1000))
        elif kind == "fault":
            self.cloud.admin("POST", "/faults", event[1])
        elif kind == "xmpp_drop":
            self.cloud.admin("POST", "/xmpp/drop")
        elif kind == "revoke":
            self.cloud.admin("POST", "/revoke")
        elif kind == "signin":
            ep = self.cloud.endpoints
            if not self.connector.sign_in(ep["user"], ep["password"]):
                log("event: the new sign-in failed")
        elif kind == "cups_stop":
            self.cups.stop()
        elif kind == "cups_start":
            self.cups.start()
            note = " after %.1fs down" % self.cups.downtime()
        elif kind == "restart":
            self.restart(signal.SIGTERM if event[1] == "TERM" else signal.SIGKILL)
        if kind != "fault":
            log("event: %s%s" % (" ".join(str(e) for e in event), note))

    def end_pause(self, wait):
        """Continues a paused cupsd once its time is over (waiting for that when asked)."""
        if not self.cups or not self.cups.paused:
            return
        if wait and time.monotonic() < self.paused_until:
            time.sleep(self.paused_until - time.monotonic())
        if time.monotonic() >= self.paused_until:
            self.cups.pause(False)
            log("event: cupsd continued")

    def watch_served(self):
        """Notes, about once a second, each queue that has no printer of this proxy at the cloud,
        and how long that lasted (queues deleted and added again aside)."""
        now = time.monotonic()
        if now - self.served_look < 1:
            return
        self.served_look = now
        status, answer = self.cloud.admin("GET", "/printers")
        if status != 200:
            return
        served = {p["name"] for p in answer.get("printers", []) if p.get("proxy") == self.proxy_id}
        for name in self.queues:
            if name in served or name in self.readded:
                self.unserved_since.pop(name, None)
                continue
            since = self.unserved_since.setdefault(name, now)
            self.longest_unserved[name] = max(self.longest_unserved.get(name, 0), now - since)

    def feed(self):
        for job in self.plan["jobs"]:
            self.watch_served()
            self.end_pause(False)
            if time.monotonic() >= self.deadline:
                self.unqueued[job["index"]] = "not queued: out of time"
                continue
            for event in self.plan["events"].get(job["index"], []):
                self.run_event(event)
            self.queue_job(job)
            if self.kill_in_download:
                self.kill_in_download = False
                self.kill_during_download()
            # Pacing of the load, not a wait for an event.
            time.sleep(job["pause"] / self.args.rate)
        self.end_pause(True)
        if not self.cups.running:
            self.cups.start()
        if self.held:
            self.cups.hold(self.queues, False)
        for holder in self.holders:
            if not end_holder(holder, self.left(60)):
                log("event: the process holding the journal's database failed")
        self.holders = []

    def drain(self):
        """Waits, free of faults, until every queued job is final at the cloud or the drain time
        is over; answers the jobs as devcloud knows them."""
        self.cloud.admin("DELETE", "/faults")
        end = min(time.monotonic() + self.args.drain_seconds, self.deadline)
        wanted = set(self.job_ids.values())
        while True:
            _, answer = self.cloud.admin("GET", "/jobs")
            jobs = {j["id"]: j for j in answer.get("jobs", []) if j["id"] in wanted}
            self.watch_served()
            if all(j["cloud_status"] in FINAL for j in jobs.values()) or time.monotonic() >= end:
                return jobs
            time.sleep(0.5)

    def verdict(self, cloud_jobs):
        intact, damaged, strays = self.cups.printed()
        by_index = {index: cloud_jobs.get(job_id, {}) for index, job_id in self.job_ids.items()}
        unseen = set()
        if self.args.no_history:
            unseen = ended_before_stops(os.path.join(self.cups.folder, "out"), intact, self.cups.stops)
        tally, details = classify(self.plan, self.queues, intact, damaged, by_index, self.unqueued,
                                  self.wiped | self.dropped, unseen, self.requeued)
        damaged_count = sum(len(copies) for copies in damaged.values())
        return tally, details, strays, damaged_count


# A little above the jobs open at once at the soak's usual rate (up to about 15 at 4 a second, whose
# "done" reports go in passes a few seconds apart): bursts fill it.
JOURNAL_BOUND = 20
# The registration back-off's longest pause (5 s doubling to 5 minutes): no queue may have gone
# without a cloud printer for longer.
UNSERVED_BOUND = 300


def journal_note(args):
    if not args.journal_bound:
        return "journal bound: the connector's default"
    return "journal bound: %d jobs (config.journal.max_entries)" % args.journal_bound


def plan_of(args):
    return make_plan(args.seed, args.jobs, args.printers, args.fault_rate, args.xmpp_drop_rate,
                     args.dup_title_rate, args.storms, args.cups_wipes, args.download_kills,
                     args.failed_lists, args.busy_journals, args.queue_deletions, args.cups_pauses,
                     pause_range(args.cups_pause_seconds), args.stale_lists, args.cloud_outages,
                     pause_range(args.cloud_outage_seconds))


def pause_range(text):
    low, _, high = text.partition("-")
    return int(low), int(high or low)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", default=None,
                        help="the skyrelay binary (default: $SKYRELAY_BINARY_DIR/bin/skyrelay)")
    parser.add_argument("--jobs", type=int, default=100)
    parser.add_argument("--printers", type=int, default=4)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--rate", type=float, default=4.0, help="jobs queued per second")
    parser.add_argument("--fault-rate", type=float, default=0.15,
                        help="chance of an HTTP fault before each job")
    parser.add_argument("--xmpp-drop-rate", type=float, default=0.03,
                        help="chance of an XMPP drop before each job")
    parser.add_argument("--dup-title-rate", type=float, default=0.2,
                        help="chance that a job shares its title (%s) with others" % DUP_TITLE)
    parser.add_argument("--storms", type=int, default=1,
                        help="5xx storms of 10-20 s on status reports, while jobs come")
    parser.add_argument("--cups-wipes", type=int, default=1,
                        help="cupsd restarts on an empty spool (connector stopped, held jobs lost)")
    parser.add_argument("--download-kills", type=int, default=1,
                        help="SIGKILLs of the connector while a document downloads")
    parser.add_argument("--failed-lists", type=int, default=1,
                        help="SIGKILLs of the connector after which its first job lists fail")
    parser.add_argument("--busy-journals", type=int, default=1,
                        help="10-25 s spells of another process holding the journal's database")
    parser.add_argument("--queue-deletions", type=int, default=1,
                        help="queues deleted in CUPS with jobs in them (then added again)")
    parser.add_argument("--cups-pauses", type=int, default=1,
                        help="spells of cupsd stopped with SIGSTOP while jobs come")
    parser.add_argument("--cups-pause-seconds", default="35-75",
                        help="how long each pause lasts, LOW-HIGH seconds (past the connector's 30 s "
                             "without progress, after which a request counts as CUPS unreachable)")
    parser.add_argument("--stale-lists", type=int, default=1,
                        help="restarts whose first list answer lists a stale printer for a queue first")
    parser.add_argument("--cloud-outages", type=int, default=1,
                        help="spells of the cloud's ticket and document downloads failing (5xx, dropped "
                             "connections) while jobs come")
    parser.add_argument("--cloud-outage-seconds", default="90-150",
                        help="how long each outage lasts, LOW-HIGH seconds")
    parser.add_argument("--journal-bound", type=int, default=JOURNAL_BOUND,
                        help="the connector's job journal bound (config.journal.max_entries); "
                             "0 leaves the connector's default")
    parser.add_argument("--drain-seconds", type=float, default=90,
                        help="fault-free time for the last jobs to end")
    parser.add_argument("--no-history", action="store_true",
                        help="run cupsd without job history (PreserveJobHistory No): each job is "
                             "dropped as soon as it ends")
    parser.add_argument("--max-seconds", type=float, default=240, help="bound of the whole run")
    parser.add_argument("--work-dir", help="parent of the run's folder (default $TMPDIR or /tmp)")
    parser.add_argument("--keep", action="store_true", help="keep the run's folder")
    parser.add_argument("--plan", action="store_true", help="print the plan and exit")
    args = parser.parse_args(argv)
    if args.binary is None:
        args.binary = os.path.join(os.environ.get("SKYRELAY_BINARY_DIR", ""), "bin", "skyrelay")
    args.binary = os.path.abspath(args.binary)
    if args.jobs < 1 or args.printers < 1 or args.rate <= 0:
        parser.error("--jobs, --printers and --rate must be positive")
    if args.journal_bound < 0:
        parser.error("--journal-bound must be 0 or positive")
    for option, text in (("--cups-pause-seconds", args.cups_pause_seconds),
                         ("--cloud-outage-seconds", args.cloud_outage_seconds)):
        try:
            low, high = pause_range(text)
        except ValueError:
            low, high = -1, -1
        if not 0 < low <= high:
            parser.error("%s must be LOW-HIGH, 0 < LOW <= HIGH" % option)

    if args.plan:
        plan = plan_of(args)
        print(journal_note(args))
        for index in range(args.jobs):
            for event in plan["events"].get(index, []):
                print("before job %d: %s" % (index, json.dumps(event)))
        return 0
    if os.geteuid() != 0:
        log("must run as root (the private cupsd needs it)")
        print("soak: 0 passed, %d failed" % args.jobs)
        return 2
    if not os.access(args.binary, os.X_OK):
        log("no connector binary at %s" % args.binary)
        print("soak: 0 passed, %d failed" % args.jobs)
        return 2

    # Short: the cupsd socket lives in this folder.
    work = tempfile.mkdtemp(prefix="soak.", dir=args.work_dir)
    os.chmod(work, 0o755)
    soak = Soak(args, work)
    log("seed=%d jobs=%d printers=%d folder=%s" % (args.seed, args.jobs, args.printers, work))
    log("plan: %s; %s; cupsd %s" % (plan_summary(soak.plan), journal_note(args),
                                     "without job history" if args.no_history else "with job history"))
    started = time.monotonic()
    code = 2
    passed = 0
    unseen = 0  # neither passed nor failed
    try:
        soak.set_up()
        log("connector serving, signed in, %d printers registered; RSS %d KiB"
            % (len(soak.printer_ids), soak.rss_start))
        soak.feed()
        log("%d jobs queued in %.0fs; draining" % (len(soak.job_ids), time.monotonic() - started))
        cloud_jobs = soak.drain()
        soak.rss_end = soak.connector.rss_kib()
        if soak.connector.proc.poll() is not None:
            log("the connector ended by itself with %s" % soak.connector.proc.returncode)
        tally, details, strays, damaged = soak.verdict(cloud_jobs)
        for line in details[:100]:
            log(line)
        if len(details) > 100:
            log("... %d more" % (len(details) - 100))
        if damaged:
            log("%d printouts of a job's title carry a damaged document" % damaged)
        if strays:
            log("printed, but of no job: %s" % " ".join(strays[:20]))
        print("SOAK jobs=%d once=%d lost=%d dup=%d stuck=%d"
              % (args.jobs, tally["once"], tally["lost"], tally["dup"], tally["stuck"]))
        log("connector RSS start=%d KiB end=%d KiB; restarts %s; %.0fs"
            % (soak.rss_start, soak.rss_end,
               " ".join("SIG%s->%s" % (s, c) for s, c in soak.exit_codes) or "none",
               time.monotonic() - started))
        if args.cups_pauses:
            # A pause outlasts the cut: 0 lines only when no request met it (no job came meanwhile).
            log("cupsd paused %d times; %d log lines name a request cut as CUPS silent"
                % (args.cups_pauses, soak.connector.log_text().count(CUPS_SILENT)))
        if args.journal_bound:
            full = soak.connector.log_text().count(JOURNAL_FULL)
            log("the journal was full %d times (printer episodes; bound %d)%s"
                % (full, args.journal_bound, "" if full else ": the bound was never met"))
            waits = journal_waits(soak.connector.log_text())
            log("longest wait for room in the journal per printer: %s"
                % (" ".join("%s=%.1fs" % (p, waits[p]) for p in sorted(waits)) or "none"))
        if tally["excused"]:
            log("%d jobs that CUPS lost unprinted (with its spool, or with a deleted queue) ended "
                "\"error\" or deleted (not counted against the connector)" % tally["excused"])
        if tally["unseen"]:
            log("%d jobs printed once ended \"error\": cupsd, without job history, was stopped "
                "within %.1fs of their end, before a read could see it (the README's limit; neither "
                "passed nor failed)" % (tally["unseen"], READ_WINDOW))
        passed = tally["once"] + tally["excused"]
        unseen = tally["unseen"]
        code = 0 if tally["lost"] == tally["dup"] == tally["stuck"] == 0 else 1
        longest = max(soak.longest_unserved.values(), default=0.0)
        log("longest time a queue had no cloud printer: %.1fs%s" % (longest, "".join(
            " %s=%.1fs" % (name, spell) for name, spell in sorted(soak.longest_unserved.items()))))
        if longest > UNSERVED_BOUND:
            log("a queue had no cloud printer for longer than the registration back-off's %ds"
                % UNSERVED_BOUND)
            code = 1
        if soak.left_behind:
            log("%d temporary folders of killed runs were not removed by the next start"
                % soak.left_behind)
            code = 1
    except SetupError as err:
        log("test bed: %s" % err)
    except Exception:  # a fault of this program: no verdict, but the parts still stop
        traceback.print_exc(file=sys.stdout)
    finally:
        for holder in soak.holders:
            end_holder(holder, 0)
        if soak.connector:
            soak.connector.stop(signal.SIGTERM, 30)
        if soak.cups:
            soak.cups.stop()
        if soak.cloud:
            if code != 0 or args.keep:
                soak.cloud.save_record(os.path.join(work, "cloud-record.json"))
            soak.cloud.stop()
        if code == 0 and not args.keep:
            shutil.rmtree(work, ignore_errors=True)
        else:
            log("kept %s (connector log under home/state/tavex-cloud-print/log, devcloud's "
                "requests and jobs in cloud-record.json)" % work)
        print("soak: %d passed, %d failed" % (passed, args.jobs - passed - unseen))
    return code


if __name__ == "__main__":
    sys.exit(main())
