"""The cloud print service: /cloudprint/list, register, update, delete, fetch, control, and the ticket
and document downloads of queued jobs."""

import re
import urllib.parse

from . import digest
from .httpbase import Handler, json_body
from .state import JOB_STATES, PRINT_SERVICE, now_ms

PREFIX = "/cloudprint"
AUTH_PREFIX = "GoogleLogin auth="
NOT_FOUND = (404, "text/html; charset=UTF-8", b"<html><body>Error 404</body></html>\n")
LIST_KEYS = ("id", "name", "description", "proxy", "status", "capsHash", "tags", "type",
             "createTime", "updateTime", "accessTime")


def printer_json(printer):
    return {key: printer[key] for key in LIST_KEYS}


class CloudPrintHandler(Handler):
    service = "cloudprint"

    # ---- answers ---------------------------------------------------------------------------------

    def _request_echo(self, request, user):
        params = {}
        for key, value in request.query:
            params.setdefault(key, []).append(value)
        for key, value, _ in request.form:
            if key not in ("capabilities", "defaults"):
                params.setdefault(key, []).append(value.decode("utf-8", "replace"))
        return {"time": "0", "users": [user], "params": params, "user": user}

    def _answer(self, request, user, success, message, **extra):
        obj = {"success": success, "message": message, "request": self._request_echo(request, user)}
        obj.update(extra)
        return 200, "application/json; charset=UTF-8", json_body(obj)

    def _failure(self, request, user, message, code):
        return self._answer(request, user, False, message, errorCode=code)

    # ---- authentication --------------------------------------------------------------------------

    def _authenticate(self, request):
        """The signed-in user, or an error answer."""
        auth = request.headers.get("Authorization")
        if not auth or not auth.startswith(AUTH_PREFIX) or not auth[len(AUTH_PREFIX):]:
            return None, (401, "text/html; charset=UTF-8",
                          b"<html><body><h1>Unauthorized</h1><p>Error 401</p></body></html>\n",
                          {"WWW-Authenticate": 'GoogleLogin realm="https://www.google.com/accounts/'
                                               'ClientLogin", service="cloudprint"'})
        user = self.server.store.token_user(auth[len(AUTH_PREFIX):].strip(), PRINT_SERVICE)
        if user is None:
            return None, (403, "text/html; charset=UTF-8",
                          b"<html><body><h1>Forbidden</h1><p>Error 403: token invalid</p>"
                          b"</body></html>\n")
        if not request.headers.get("X-CloudPrint-Proxy"):
            return None, (403, "text/html; charset=UTF-8",
                          b"<html><body><h1>Forbidden</h1><p>Error 403: X-CloudPrint-Proxy header "
                          b"required</p></body></html>\n")
        return user, None

    # ---- routing ---------------------------------------------------------------------------------

    def route(self, request):
        if not request.path.startswith(PREFIX + "/"):
            return 404, "text/plain", b"Not found\n"
        action = request.path[len(PREFIX) + 1:]
        handler = {
            "list": self._list, "register": self._register, "update": self._update,
            "delete": self._delete, "fetch": self._fetch, "control": self._control,
            "ticket": self._ticket, "download": self._download,
        }.get(action)
        if handler is None:
            return NOT_FOUND
        user, error = self._authenticate(request)
        if error:
            return error
        with self.server.store.lock:
            return handler(request, user)

    # ---- printers --------------------------------------------------------------------------------

    def _list(self, request, user):
        proxy = request.arg("proxy")
        if not proxy:
            return self._failure(request, user, "Missing parameter: proxy", 400)
        printers = [printer_json(p) for p in self.server.store.printers.values()
                    if p["owner"] == user and p["proxy"] == proxy]
        return self._answer(request, user, True, "Printers listed.", printers=printers)

    def _apply_fields(self, printer, request):
        """Writes the printer fields that the form carries; answers an error text or None."""
        for key in ("proxy", "description", "status", "capsHash"):
            value = request.field(key)
            if value is not None:
                printer[key] = value
        name = request.field("printer")
        if name is not None:
            # The name arrives form-decoded: "+" stands for a blank, "%2b" for a plus sign.
            printer["name"] = urllib.parse.unquote_plus(name)
        raw, ctype = request.field_raw("capabilities")
        if raw is not None:
            printer["capabilities_raw"] = raw
            printer["capabilities"] = raw.decode("utf-8", "replace")
            printer["capabilitiesContentType"] = ctype or ""
        raw, ctype = request.field_raw("defaults")
        if raw is not None:
            printer["defaults"] = raw.decode("utf-8", "replace")
            printer["defaultsContentType"] = ctype or ""
        for pattern in request.fields("remove_tag"):
            try:
                regex = re.compile(pattern)
            except re.error:
                return "Invalid remove_tag pattern: %s" % pattern
            printer["tags"] = [t for t in printer["tags"] if not regex.fullmatch(t)]
        for tag in request.fields("tag"):
            if tag not in printer["tags"]:
                printer["tags"].append(tag)
        return None

    def _register(self, request, user):
        if request.method != "POST":
            return self._failure(request, user, "Registration needs a POST form.", 400)
        missing = [name for name in ("proxy", "printer", "capabilities")
                   if not request.field(name)]
        if missing:
            return self._failure(request, user, "Missing parameter: " + ", ".join(missing), 400)
        printer = {"tags": [], "owner": user}
        error = self._apply_fields(printer, request)
        if error:
            return self._failure(request, user, error, 400)
        if "capsHash" not in printer:
            printer["capsHash"] = digest.md5_variant(printer.get("capabilities_raw", b""))
        stored = self.server.store.add_printer(user, printer)
        return self._answer(request, user, True, "Printer registered successfully.",
                            printers=[printer_json(stored)])

    def _printer_arg(self, request, user):
        printer_id = request.arg("printerid")
        if not printer_id:
            return None, self._failure(request, user, "Missing parameter: printerid", 400)
        printer = self.server.store.printer_of(user, printer_id)
        if printer is None:
            return None, self._failure(request, user, "Unknown printer.", 404)
        return printer, None

    def _update(self, request, user):
        printer, error = self._printer_arg(request, user)
        if error:
            return error
        changed = dict(printer)
        changed["tags"] = list(printer["tags"])
        text = self._apply_fields(changed, request)
        if text:
            return self._failure(request, user, text, 400)
        changed["updateTime"] = now_ms()
        printer.update(changed)
        return self._answer(request, user, True, "Printer updated successfully.")

    def _delete(self, request, user):
        printer, error = self._printer_arg(request, user)
        if error:
            return error
        self.server.store.delete_printer(printer["id"])
        return self._answer(request, user, True, "Printer deleted successfully.")

    # ---- jobs ------------------------------------------------------------------------------------

    def _job_urls(self, job):
        base = "https://%s:%d%s" % (self.server.public_host, self.server.port, PREFIX)
        return (job.get("fileUrl") or base + "/download?id=" + urllib.parse.quote(job["id"]),
                job.get("ticketUrl") or base + "/ticket?jobid=" + urllib.parse.quote(job["id"]))

    def _fetch(self, request, user):
        printer, error = self._printer_arg(request, user)
        if error:
            return error
        printer["accessTime"] = now_ms()
        jobs = []
        for job in self.server.store.jobs.values():
            if job["printerid"] == printer["id"] and job["status"] == "QUEUED":
                job["fetches"] += 1
                file_url, ticket_url = self._job_urls(job)
                jobs.append({"id": job["id"], "printerid": job["printerid"], "title": job["title"],
                             "contentType": job["contentType"], "fileUrl": file_url,
                             "ticketUrl": ticket_url, "createTime": job["createTime"],
                             "updateTime": job["updateTime"], "status": job["status"],
                             "tags": list(job["tags"]), "ownerId": job["owner"], "message": ""})
        if not jobs:
            return self._failure(request, user, "No print job available on specified printer.", 413)
        return self._answer(request, user, True, "Print jobs fetched.", jobs=jobs)

    def _control(self, request, user):
        job_id = request.arg("jobid")
        if not job_id:
            return self._failure(request, user, "Missing parameter: jobid", 400)
        job = self.server.store.job_of(user, job_id)
        if job is None:
            return self._failure(request, user, "Unknown job.", 404)
        status = (request.arg("status") or "").upper()
        if status not in JOB_STATES:
            return self._failure(request, user, "Invalid job status: %s" % request.arg("status"),
                                 400)
        job["status"] = status
        job["reported"].append(status.lower())
        job["updateTime"] = now_ms()
        return self._answer(request, user, True, "Print job updated successfully.")

    def _ticket(self, request, user):
        job = self.server.store.job_of(user, request.arg("jobid") or "")
        if job is None:
            return NOT_FOUND
        return 200, "application/json; charset=UTF-8", job["ticket"].encode("utf-8")

    def _download(self, request, user):
        job = self.server.store.job_of(user, request.arg("id") or "")
        if job is None:
            return NOT_FOUND
        job["downloads"] += 1
        served = job.get("servedContentType")
        if served is None:
            served = job["contentType"] or "application/octet-stream"
        return 200, served, job["document"]
