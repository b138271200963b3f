"""The admin API (plain HTTP on the loopback address), JSON in and out, for tests and the demo."""

import base64
import binascii
import json
import time
import urllib.parse

from .httpbase import Handler, json_body
from .pdf import one_page_pdf
from .state import PRINT_SERVICE, XMPP_SERVICE, Store


MAX_WAIT_MS = 120000
EPRINT_ENABLED_TAG = "QUEN Enabled"
EPRINT_DISABLED_TAG = "QUEN Disabled"


def _ok(obj, status=200):
    return status, "application/json", json_body(obj)


def _err(status, text):
    return status, "application/json", json_body({"error": text})


def _texts(value):
    return isinstance(value, list) and all(isinstance(t, str) for t in value)


class AdminHandler(Handler):
    service = "admin"
    uses_forms = False
    logs_requests = False
    takes_faults = False

    def _json(self, request):
        if not request.body:
            return {}
        try:
            obj = json.loads(request.body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            return None
        return obj if isinstance(obj, dict) else None

    def route(self, request):
        parts = [urllib.parse.unquote(p) for p in request.path.split("/") if p]
        method = request.method
        body = None
        if method == "POST":
            body = self._json(request)
            if body is None:
                return _err(400, "the body must be a JSON object")
        store = self.server.store
        key = (method, parts[0] if parts else "", len(parts))
        query = dict(request.query)
        try:
            wait = min(max(int(query.get("timeout_ms", "0")), 0), MAX_WAIT_MS) / 1000.0
            min_count = int(query.get("min_count", "0"))
        except ValueError:
            return _err(400, '"timeout_ms" and "min_count" must be numbers')
        if key == ("GET", "printers", 1):
            with store.lock:
                store.wait_for(lambda: len(store.printers) >= min_count, wait)
                return _ok({"printers": [Store.admin_printer(p) for p in store.printers.values()]})
        if key == ("POST", "printers", 1):
            return self._add_printer(body)
        if key == ("GET", "printers", 2):
            with store.lock:
                printer, error = store.find_printer(parts[1])
                if error:
                    return _err(404, error)
                return _ok(Store.admin_printer(printer))
        if key == ("POST", "jobs", 1):
            return self._queue_job(body)
        if key == ("GET", "jobs", 1):
            with store.lock:
                return _ok({"jobs": [Store.admin_job(j) for j in store.jobs.values()]})
        if key == ("GET", "jobs", 2):
            with store.lock:
                if "status" in query:
                    store.wait_for(lambda: parts[1] in store.jobs and Store.admin_job(
                        store.jobs[parts[1]])["status"] == query["status"], wait)
                job = store.jobs.get(parts[1])
                if job is None:
                    return _err(404, "no job %r" % parts[1])
                return _ok(Store.admin_job(job))
        if key == ("POST", "eprint", 2):
            return self._enable_eprint(parts[1], body)
        if key == ("GET", "eprint", 1):
            with store.lock:
                return _ok({"registrations": [dict(e) for e in store.eprint.values()]})
        if key == ("POST", "revoke", 1):
            return _ok({"revoked": store.revoke_tokens()})
        if key == ("POST", "accounts", 1):
            user, password = body.get("user"), body.get("password")
            if not isinstance(user, str) or not user or not isinstance(password, str) or not password:
                return _err(400, '"user" and "password" must be texts')
            with store.lock:
                if user in store.users:
                    return _err(409, "user %r exists" % user)
                store.users[user] = password
            return _ok({"user": user})
        if key == ("POST", "tokens", 1):
            user = body.get("user") or store.default_user()
            if user not in store.users:
                return _err(404, "no user %r" % user)
            return _ok({"user": user, "print_token": store.issue_token(user, PRINT_SERVICE),
                        "xmpp_token": store.issue_token(user, XMPP_SERVICE)})
        if key == ("POST", "faults", 1):
            return self._add_fault(body)
        if key == ("GET", "faults", 1):
            return _ok({"faults": store.live_faults()})
        if key == ("DELETE", "faults", 1):
            with store.lock:
                store.faults.clear()
            return _ok({})
        if key == ("POST", "xmpp", 2) and parts[1] == "drop":
            hub = store.push_hub
            return _ok({"dropped": hub.drop_all() if hub else 0})
        if key == ("POST", "xmpp", 2) and parts[1] == "push":
            return self._push(body)
        if key == ("GET", "xmpp", 2) and parts[1] == "sessions":
            def subscribed():
                return any(sub["channel"] == query["channel"]
                           for info in store.xmpp_sessions.values()
                           for sub in info["subscriptions"])
            with store.lock:
                if "channel" in query:
                    store.wait_for(subscribed, wait)
                return _ok({"sessions": list(store.xmpp_sessions.values())})
        if key == ("GET", "xmpp", 2) and parts[1] == "ping":
            with store.lock:
                store.wait_for(lambda: store.pings >= min_count, wait)
                return _ok({"answer": store.answer_pings, "pings": store.pings})
        if key == ("POST", "xmpp", 2) and parts[1] == "ping":
            if not isinstance(body.get("answer"), bool):
                return _err(400, '"answer" must be true or false')
            with store.lock:
                store.answer_pings = body["answer"]
                return _ok({"answer": store.answer_pings, "pings": store.pings})
        if key == ("GET", "connections", 1):
            with store.lock:
                return _ok({"connections": dict(store.connections),
                            "idle_closed": dict(store.idle_closed)})
        if key == ("POST", "keepalive", 1):
            timeout = body.get("timeout_ms")
            if timeout is not None and (isinstance(timeout, bool)
                                        or not isinstance(timeout, (int, float)) or timeout < 0):
                return _err(400, '"timeout_ms" must be a number of milliseconds or null')
            with store.lock:
                store.keepalive_timeout = None if timeout is None else timeout / 1000.0
                return _ok({"timeout_ms": timeout})
        if key == ("GET", "requests", 1):
            def matching():
                return [r for r in store.requests
                        if r["service"] == query.get("service", r["service"])
                        and r["path"].startswith(query.get("path", ""))]
            with store.lock:
                store.wait_for(lambda: len(matching()) >= min_count, wait)
                return _ok({"requests": matching()})
        if key == ("DELETE", "requests", 1):
            with store.lock:
                store.requests.clear()
            return _ok({})
        if key == ("GET", "signin", 2) and parts[1] == "captcha":
            user = dict(request.query).get("user") or store.default_user()
            with store.lock:
                state = dict(store.captcha_state(user))
            state["user"] = user
            state["url"] = store.captcha_url(state["token"]) if state["token"] else ""
            return _ok(state)
        if key == ("POST", "signin", 2) and parts[1] == "captcha":
            user = body.get("user") or store.default_user()
            if body.get("required", True):
                store.new_captcha(user)
            else:
                store.clear_captcha(user)
            with store.lock:
                return _ok(dict(store.captcha_state(user), user=user))
        return _err(404, "no admin action %s %s" % (method, request.path))

    def _queue_job(self, body):
        store = self.server.store
        target = body.get("printer")
        if not isinstance(target, str) or not target:
            return _err(400, '"printer" (an id or a name) is required')
        if "document_base64" in body:
            try:
                document = base64.b64decode(body["document_base64"], validate=True)
            except (binascii.Error, TypeError, ValueError):
                return _err(400, '"document_base64" is not Base64')
        elif "document_path" in body:
            try:
                with open(body["document_path"], "rb") as doc:
                    document = doc.read()
            except (OSError, TypeError) as err:
                return _err(400, "cannot read document_path: %s" % err)
        else:
            document = b"%PDF-1.4\n% devcloud empty document\n"
        ticket = body.get("ticket", {})
        tags = body.get("tags", [])
        if not _texts(tags):
            return _err(400, '"tags" must be a list of texts')
        title = body.get("title", "devcloud job")
        content_type = body.get("content_type", "application/pdf")
        if not isinstance(title, str) or not isinstance(content_type, str):
            return _err(400, '"title" and "content_type" must be texts')
        overrides = {}
        for name, key in (("file_url", "fileUrl"), ("ticket_url", "ticketUrl"),
                          ("served_content_type", "servedContentType")):
            if name in body:
                if not isinstance(body[name], str):
                    return _err(400, '"%s" must be a text' % name)
                overrides[key] = body[name]
        ticket_text = ticket if isinstance(ticket, str) else json.dumps(ticket)
        with store.lock:
            printer, error = store.find_printer(target)
            if error:
                return _err(404, error)
            job = store.add_job(printer, title, content_type, document, ticket_text, tags)
            job.update(overrides)
            printer = dict(printer)
        pushed = store.notify_job(printer)
        return _ok({"id": job["id"], "printer": printer["id"], "pushed": pushed})

    def _add_printer(self, body):
        store = self.server.store
        fields = {}
        for name in ("name", "proxy", "description", "status", "capsHash", "capabilities",
                     "defaults"):
            value = body.get(name, "")
            if not isinstance(value, str):
                return _err(400, '"%s" must be a text' % name)
            fields[name] = value
        tags = body.get("tags", [])
        if not _texts(tags):
            return _err(400, '"tags" must be a list of texts')
        if not fields["name"] or not fields["proxy"]:
            return _err(400, '"name" and "proxy" are required')
        owner = body.get("user") or store.default_user()
        if owner not in store.users:
            return _err(404, "no user %r" % owner)
        fields["tags"] = list(tags)
        fields["capabilities_raw"] = fields["capabilities"].encode("utf-8")
        printer = store.add_printer(owner, fields)
        return _ok(Store.admin_printer(printer))

    def _push(self, body):
        store = self.server.store
        hub = store.push_hub
        user = body.get("user") or store.default_user()
        channel = body.get("channel")
        if not channel and isinstance(body.get("proxy"), str):
            channel = store.push_channel + "/proxy/" + body["proxy"]
        sender = body.get("from", store.push_channel)
        data = body.get("data", "")
        if not all(isinstance(v, str) for v in (channel or None, sender, data)):
            return _err(400, '"channel" (or "proxy"), "from" and "data" must be texts')
        pushed = hub.push_raw(user, channel, sender, data.encode("utf-8"),
                              not body.get("unsubscribed_too", False)) if hub else 0
        return _ok({"pushed": pushed})

    def _enable_eprint(self, printer_id, body):
        store = self.server.store
        address = body.get("email_address")
        enabled = body.get("enabled", True)
        if enabled and (not isinstance(address, str) or not address):
            return _err(400, '"email_address" is required')
        with store.lock:
            unknown = ""
            if printer_id not in store.eprint:
                # A cloud printer's name stands for its id, as in POST /jobs.
                printer, unknown = store.find_printer(printer_id)
                if printer is not None:
                    printer_id = printer["id"]
            entry = store.eprint.get(printer_id)
            if entry is None:
                # Before the sign-in there is no printer at all: say where they come from.
                return _err(404, "printer %r is not registered with the e-mail print service%s"
                            % (printer_id, ": " + store.printers_here() if unknown else ""))
            entry["enabled"] = bool(enabled)
            if address:
                entry["emailAddress"] = address
            if enabled:
                entry["addressEnabledTime"] = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
            answer = dict(entry)
            # As the service does, the change reaches the printer as a tagged job, which makes
            # the connector fetch the printer's settings again; the job prints a notice page.
            printer = store.printers.get(printer_id)
            job = None
            if printer is not None:
                if enabled:
                    title = "E-mail printing enabled"
                    notice = "E-mail printing is on for this printer: " + entry["emailAddress"]
                else:
                    title = "E-mail printing disabled"
                    notice = "E-mail printing is off for this printer."
                job = store.add_job(printer, title, "application/pdf", one_page_pdf(notice), "{}",
                                    [EPRINT_ENABLED_TAG if enabled else EPRINT_DISABLED_TAG])
                printer = dict(printer)
            answer["job"] = job["id"] if job else None
        if printer is not None:
            store.notify_job(printer)
        return _ok(answer)

    def _add_fault(self, body):
        path = body.get("path")
        if not isinstance(path, str) or not path.startswith("/"):
            return _err(400, '"path" must be a path prefix beginning with "/"')
        fault = {"path": path, "count": body.get("count", 1)}
        for name, kind in (("status", int), ("delay_ms", int), ("drop", bool), ("body", str),
                           ("after", bool), ("for_ms", int), ("endless", bool), ("trickle_bps", int),
                           ("list_first", list), ("every", int), ("content_type", str)):
            if name in body:
                if not isinstance(body[name], kind) or (kind is int and isinstance(body[name], bool)):
                    return _err(400, '"%s" has the wrong type' % name)
                fault[name] = body[name]
        if not isinstance(fault["count"], int) or fault["count"] < 1:
            return _err(400, '"count" must be a positive number')
        if not any(k in fault for k in ("status", "delay_ms", "drop", "body", "endless", "trickle_bps",
                                        "list_first")):
            return _err(400, 'a fault needs "status", "delay_ms", "drop", "body", "endless", "trickle_bps"'
                             ' or "list_first"')
        if not all(isinstance(p, dict) for p in fault.get("list_first", [])):
            return _err(400, '"list_first" must be a list of printer objects')
        if fault.get("trickle_bps", 1) < 1:
            return _err(400, '"trickle_bps" must be a positive number')
        if fault.get("every", 1) < 1:
            return _err(400, '"every" must be a positive number')
        if fault.get("for_ms", 1) < 1:
            return _err(400, '"for_ms" must be a positive number')
        if "status" in fault and not 100 <= fault["status"] <= 599:
            return _err(400, '"status" must be an HTTP status')
        self.server.store.add_fault(fault)
        return _ok({"fault": fault})
