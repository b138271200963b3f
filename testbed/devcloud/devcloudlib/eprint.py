"""The maker's e-mail print service: /register, /retrieve, /update and /delete under its base path.
A printer is named by its cloud printer id and proven by the keys derived from its register key: the
retrieve key is the Base64 form of the register key, the delete key its Ascii85 form."""

import secrets

from . import digest
from .httpbase import Handler, json_body
from .state import now_ms

PREFIX = "/eprint"


def _answer(success, message, **extra):
    obj = {"success": success, "message": message}
    obj.update(extra)
    return 200, "application/json; charset=UTF-8", json_body(obj)


def _same(a, b):
    return secrets.compare_digest(a.encode("utf-8"), b.encode("utf-8"))


class EPrintHandler(Handler):
    service = "eprint"

    def route(self, request):
        if not request.path.startswith(PREFIX + "/"):
            return 404, "text/plain", b"Not found\n"
        action = request.path[len(PREFIX) + 1:]
        handler = {"register": self._register, "retrieve": self._retrieve,
                   "update": self._update, "delete": self._delete}.get(action)
        if handler is None:
            return 404, "text/plain", b"Not found\n"
        if request.method != "POST":
            return 405, "text/plain", b"Method not allowed\n", {"Allow": "POST"}
        with self.server.store.lock:
            return handler(request, self.server.store.eprint)

    @staticmethod
    def _need(request, names):
        missing = [n for n in names if not request.field(n)]
        if missing:
            return _answer(False, "Missing parameter: " + ", ".join(missing))
        return None

    def _register(self, request, registry):
        error = self._need(request, ("printerId", "registerKey"))
        if error:
            return error
        printer_id = request.field("printerId")
        entry = registry.get(printer_id)
        key = request.field("registerKey")
        if entry is None or not _same(entry["registerKey"], key):
            # A new printer, or one whose keys changed (another queue name, MAC address or
            # connection): the registration starts afresh without an address.
            entry = {"printerId": printer_id, "registerKey": key, "enabled": False,
                     "emailAddress": "", "addressEnabledTime": "", "registerTime": now_ms()}
            registry[printer_id] = entry
        entry["printerTsn"] = request.field("printerTsn") or ""
        entry["PID"] = request.field("PID") or ""
        entry["printerModel"] = request.field("printerModel") or ""
        entry["updateTime"] = now_ms()
        return _answer(True, "Printer registered.")

    def _retrieve(self, request, registry):
        error = self._need(request, ("printerId", "retrieveKey"))
        if error:
            return error
        entry = registry.get(request.field("printerId"))
        if entry is None or not _same(digest.retrieve_key(entry["registerKey"]),
                                      request.field("retrieveKey")):
            return _answer(False, "Printer not registered.")
        return _answer(True, "Printer found.", enabled=entry["enabled"],
                       emailAddress=entry["emailAddress"],
                       addressEnabledTime=entry["addressEnabledTime"])

    def _update(self, request, registry):
        error = self._need(request, ("printerId", "registerKey"))
        if error:
            return error
        entry = registry.get(request.field("printerId"))
        if entry is None or not _same(entry["registerKey"], request.field("registerKey")):
            return _answer(False, "Printer not registered.")
        for name in ("printerTsn", "PID", "printerModel"):
            value = request.field(name)
            if value is not None:
                entry[name] = value
        entry["updateTime"] = now_ms()
        return _answer(True, "Printer updated.")

    def _delete(self, request, registry):
        error = self._need(request, ("printerId", "deleteKey"))
        if error:
            return error
        printer_id = request.field("printerId")
        entry = registry.get(printer_id)
        if entry is None or not _same(digest.delete_key(entry["registerKey"]),
                                      request.field("deleteKey")):
            return _answer(False, "Printer not registered.")
        del registry[printer_id]
        return _answer(True, "Printer deleted.")
