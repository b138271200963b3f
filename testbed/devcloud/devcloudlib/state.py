"""The emulator's state: accounts, tokens, printers, jobs, e-mail print registrations, injected faults
and the request log. Everything is kept in memory and guarded by one lock."""

import collections
import secrets
import threading
import time
import uuid

from . import digest

JOB_STATES = ("QUEUED", "IN_PROGRESS", "DONE", "ERROR")
PRINT_SERVICE = "cloudprint"
XMPP_SERVICE = "chromiumsync"
SIGNIN_SERVICES = (PRINT_SERVICE, XMPP_SERVICE)
CAPTCHA_AFTER_FAILURES = 3
REQUEST_LOG_LIMIT = 20000
# Printers come only from a connector: after its sign-in it registers each of its CUPS queues.
PRINTERS_COME_WITH_SIGN_IN = ("%s; the connector registers its printers after its sign-in: sign in "
                              "on its web user interface, wait until the page lists the printers, "
                              "and try again")


def now_ms():
    return str(int(time.time() * 1000))


def masked_headers(headers):
    out = {}
    for name, value in headers.items():
        if name.lower() == "authorization":
            scheme = value.split("=", 1)[0] + "=" if "=" in value else value.split(" ", 1)[0]
            value = scheme + "***"
        elif name.lower() in ("cookie", "proxy-authorization"):
            value = "***"
        out[name] = value
    return out


class Store:
    def __init__(self, user, password, push_channel):
        self.lock = threading.RLock()
        self.users = {user: password}
        self.push_channel = push_channel
        self.tokens = {}          # token -> {"user", "service", "revoked"}
        self.captcha = {}         # user -> {"required", "failures", "token", "answer"}
        self.captcha_base = ""    # where captcha pictures are named from; "" = beside ClientLogin
        self.printers = collections.OrderedDict()
        self.jobs = collections.OrderedDict()
        self.eprint = collections.OrderedDict()
        self.faults = []
        self.requests = []
        self.push_hub = None      # set by the XMPP service: push(user, channel, sender, data)
        self.xmpp_sessions = collections.OrderedDict()  # session key -> what the admin API shows
        self.changed = threading.Condition(self.lock)
        self._next_job = 1
        self.connections = collections.Counter()  # service -> connections accepted
        # Seconds after which a kept connection counts as closed by the server (None: never), and
        # service -> requests that arrived on such a connection and went unanswered.
        self.keepalive_timeout = None
        self.idle_closed = collections.Counter()
        self.answer_pings = True  # false: XMPP pings go unanswered, as from a dead server
        self.pings = 0            # XMPP pings received

    # ---- waiting for changes ---------------------------------------------------------------------

    def touch(self):
        """Wakes every admin request that waits for a change."""
        with self.lock:
            self.changed.notify_all()

    def wait_for(self, predicate, timeout):
        """Waits (at most timeout seconds) until predicate(), called under the lock, holds."""
        with self.lock:
            return self.changed.wait_for(predicate, timeout)

    def publish_session(self, key, info):
        with self.lock:
            if info is None:
                self.xmpp_sessions.pop(key, None)
            else:
                self.xmpp_sessions[key] = info
            self.changed.notify_all()

    # ---- accounts and tokens -------------------------------------------------------------------

    def check_password(self, user, password):
        with self.lock:
            return user in self.users and secrets.compare_digest(self.users[user], password)

    def issue_token(self, user, service):
        token = secrets.token_urlsafe(48)
        with self.lock:
            self.tokens[token] = {"user": user, "service": service, "revoked": False}
        return token

    def token_user(self, token, service):
        """The user of a valid, unrevoked token issued for service; None otherwise."""
        with self.lock:
            info = self.tokens.get(token)
            if info is None or info["revoked"] or info["service"] != service:
                return None
            return info["user"]

    def revoke_tokens(self):
        with self.lock:
            count = 0
            for info in self.tokens.values():
                if not info["revoked"]:
                    info["revoked"] = True
                    count += 1
            return count

    def default_user(self):
        """The account meant when an admin request names none: the first one."""
        return next(iter(self.users))

    def clear_captcha(self, user):
        """Forgets the account's sign-in failures and any captcha it was asked."""
        with self.lock:
            self.captcha_state(user).update(required=False, failures=0, token="", answer="")

    def captcha_state(self, user):
        with self.lock:
            return self.captcha.setdefault(user, {"required": False, "failures": 0, "token": "",
                                                  "answer": ""})

    def new_captcha(self, user):
        with self.lock:
            state = self.captcha_state(user)
            state["required"] = True
            state["token"] = secrets.token_urlsafe(24)
            state["answer"] = "".join(secrets.choice("0123456789") for _ in range(5))
            return state["token"]

    def captcha_url(self, token):
        """The CaptchaUrl of a challenge: relative to the sign-in folder, or absolute when the
        pictures are served over plain http (a browser need not trust the test CA to show them)."""
        return self.captcha_base + "Captcha?ctoken=" + token

    def captcha_answer_for_token(self, token):
        with self.lock:
            for state in self.captcha.values():
                if state["token"] and secrets.compare_digest(state["token"], token):
                    return state["answer"]
            return None

    # ---- printers --------------------------------------------------------------------------------

    def add_printer(self, owner, fields):
        with self.lock:
            stamp = now_ms()
            printer = {
                "id": str(uuid.uuid4()),
                "name": "", "description": "", "proxy": "", "status": "", "capsHash": "",
                "capabilities": "", "capabilitiesContentType": "", "defaults": "",
                "defaultsContentType": "", "tags": [], "owner": owner, "type": "GOOGLE",
                "createTime": stamp, "updateTime": stamp, "accessTime": stamp,
            }
            printer.update(fields)
            self.printers[printer["id"]] = printer
            return dict(printer)

    def printer_of(self, owner, printer_id):
        with self.lock:
            printer = self.printers.get(printer_id)
            if printer is None or printer["owner"] != owner:
                return None
            return printer

    def find_printer(self, id_or_name):
        """Admin look-up by id, then by name. Returns (printer, error)."""
        with self.lock:
            if id_or_name in self.printers:
                return self.printers[id_or_name], None
            named = [p for p in self.printers.values() if p["name"] == id_or_name]
            if not named:
                return None, "no printer with id or name %r: %s" % (id_or_name,
                                                                   self.printers_here())
            if len(named) > 1:
                return None, "more than one printer is named %r; use its id" % id_or_name
            return named[0], None

    def printers_here(self):
        """What a look-up that found nothing tells: the printers there are, and where they come
        from."""
        names = sorted(repr(p["name"]) for p in self.printers.values())
        if not names:
            return (PRINTERS_COME_WITH_SIGN_IN % "devcloud has no printers yet")
        shown = ", ".join(names[:10]) + (", ..." if len(names) > 10 else "")
        return PRINTERS_COME_WITH_SIGN_IN % ("devcloud has " + shown)

    def delete_printer(self, printer_id):
        with self.lock:
            self.printers.pop(printer_id, None)
            for job in self.jobs.values():
                if job["printerid"] == printer_id and job["status"] == "QUEUED":
                    job["status"] = "DELETED"

    @staticmethod
    def admin_printer(printer):
        out = dict(printer)
        connector_tags = {}
        for tag in printer["tags"]:
            if tag.startswith("__cp__") and not tag.startswith("__cp__tagshash"):
                name, _, value = tag[len("__cp__"):].partition("=")
                connector_tags[name] = value
        out["computed_caps_hash"] = digest.md5_variant(printer.get("capabilities_raw", b""))
        out["computed_tags_hash"] = digest.tags_hash(connector_tags) if connector_tags else ""
        out.pop("capabilities_raw", None)
        return out

    # ---- jobs ------------------------------------------------------------------------------------

    def add_job(self, printer, title, content_type, document, ticket_text, tags):
        with self.lock:
            job_id = "job-%d-%s" % (self._next_job, secrets.token_hex(4))
            self._next_job += 1
            stamp = now_ms()
            job = {"id": job_id, "printerid": printer["id"], "title": title,
                   "contentType": content_type, "document": document, "ticket": ticket_text,
                   "tags": list(tags), "status": "QUEUED", "reported": [], "owner": printer["owner"],
                   "createTime": stamp, "updateTime": stamp, "fetches": 0, "downloads": 0}
            self.jobs[job_id] = job
            return job

    def job_of(self, owner, job_id):
        with self.lock:
            job = self.jobs.get(job_id)
            if job is None or job["owner"] != owner or job["status"] == "DELETED":
                return None
            return job

    @staticmethod
    def admin_job(job):
        reported = job["reported"]
        return {"id": job["id"], "printer": job["printerid"], "title": job["title"],
                "content_type": job["contentType"], "tags": list(job["tags"]),
                "status": reported[-1] if reported else "queued",
                "cloud_status": job["status"], "reported": list(reported),
                "fetches": job["fetches"], "downloads": job["downloads"],
                "create_time": job["createTime"], "update_time": job["updateTime"]}

    def notify_job(self, printer):
        """Pushes the printer id on its proxy's channel to every subscribed session of its owner."""
        hub = self.push_hub
        if hub is None:
            return 0
        channel = self.push_channel + "/proxy/" + printer["proxy"]
        return hub.push(printer["owner"], channel, self.push_channel, printer["id"].encode("utf-8"))

    # ---- faults ----------------------------------------------------------------------------------

    def add_fault(self, fault):
        if "for_ms" in fault:
            fault["_until"] = time.monotonic() + fault["for_ms"] / 1000.0
        with self.lock:
            self.faults.append(fault)

    def live_faults(self):
        """The injected faults still waiting for their requests; those whose time passed lapse."""
        with self.lock:
            now = time.monotonic()
            self.faults[:] = [f for f in self.faults if f.get("_until", now) >= now]
            return [{k: v for k, v in f.items() if not k.startswith("_")} for f in self.faults]

    def take_fault(self, path, query=""):
        """A fault path with a "?" is matched against the path and its query (one job's download).
        A fault with "every": n takes the first of every n requests that reach it; the others go on
        to the next fault (or the service)."""
        target = path + "?" + query if query else path
        with self.lock:
            self.live_faults()
            for fault in self.faults:
                if (target if "?" in fault["path"] else path).startswith(fault["path"]):
                    seen = fault.get("_seen", 0)
                    fault["_seen"] = seen + 1
                    if seen % fault.get("every", 1):
                        continue
                    fault["count"] -= 1
                    if fault["count"] <= 0:
                        self.faults.remove(fault)
                    return {k: v for k, v in fault.items() if not k.startswith("_")}
            return None

    # ---- connections -----------------------------------------------------------------------------

    def count_connection(self, service):
        with self.lock:
            self.connections[service] += 1
            self.changed.notify_all()

    def count_idle_close(self, service):
        with self.lock:
            self.idle_closed[service] += 1
            self.changed.notify_all()

    # ---- request log -----------------------------------------------------------------------------

    def log_request(self, entry):
        with self.lock:
            self.changed.notify_all()
            self.requests.append(entry)
            if len(self.requests) > REQUEST_LOG_LIMIT:
                del self.requests[:len(self.requests) - REQUEST_LOG_LIMIT]
