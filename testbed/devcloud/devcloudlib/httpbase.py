"""What the emulator's HTTP services share: the threaded server (optionally TLS), request parsing
(query, url-encoded and multipart forms), injected faults and the request log."""

import email.parser
import email.policy
import http.server
import json
import socket
import ssl
import sys
import threading
import time
import traceback
import urllib.parse

from .state import masked_headers

MAX_BODY = 64 * 1024 * 1024
SOCKET_TIMEOUT = 30


class BadRequest(Exception):
    pass


class Request:
    """One parsed request: method, path, query pairs, form parts and raw body."""

    def __init__(self, method, path, query, headers, body):
        self.method = method
        self.path = path
        self.query = query            # list of (name, value)
        self.headers = headers
        self.body = body
        self.form = []                # list of (name, bytes value, content type or None)

    def arg(self, name):
        """First value of name in the query, then in the form; None when absent."""
        for key, value in self.query:
            if key == name:
                return value
        return self.field(name)

    def field(self, name):
        for key, value, _ in self.form:
            if key == name:
                return value.decode("utf-8", "replace")
        return None

    def field_raw(self, name):
        for key, value, ctype in self.form:
            if key == name:
                return value, ctype
        return None, None

    def fields(self, name):
        return [value.decode("utf-8", "replace") for key, value, _ in self.form if key == name]


def parse_form(content_type, body):
    """Parts of a multipart/form-data or application/x-www-form-urlencoded body."""
    if not body:
        return []
    ctype = (content_type or "").split(";", 1)[0].strip().lower()
    if ctype == "application/x-www-form-urlencoded":
        try:
            text = body.decode("utf-8")
        except UnicodeDecodeError:
            raise BadRequest("form body is not UTF-8")
        return [(k, v.encode("utf-8"), None)
                for k, v in urllib.parse.parse_qsl(text, keep_blank_values=True)]
    if ctype == "multipart/form-data":
        if "boundary=" not in content_type:
            raise BadRequest("multipart body without boundary")
        head = b"MIME-Version: 1.0\r\nContent-Type: " + content_type.encode("latin-1") + b"\r\n\r\n"
        message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head + body)
        if not message.is_multipart():
            boundary = (message.get_boundary() or "").encode("latin-1")
            if boundary and body.strip() == b"--" + boundary + b"--":
                return []  # a form without parts
            raise BadRequest("malformed multipart body")
        parts = []
        for part in message.iter_parts():
            name = part.get_param("name", header="content-disposition")
            if name is None:
                raise BadRequest("multipart part without a name")
            payload = part.get_payload(decode=True)
            if payload is None:
                payload = b""
            part_type = part.get("Content-Type")
            parts.append((str(name), payload, str(part_type) if part_type is not None else None))
        if message.defects and not parts:
            raise BadRequest("malformed multipart body")
        return parts
    raise BadRequest("unsupported content type %r" % content_type)


def json_body(obj):
    return json.dumps(obj, indent=1).encode("utf-8")


class Handler(http.server.BaseHTTPRequestHandler):
    """Base of the service handlers; a subclass sets service and implements route(request), which
    answers (status, content type, body bytes[, extra headers])."""

    protocol_version = "HTTP/1.1"
    service = "http"
    timeout = SOCKET_TIMEOUT
    form_secrets = ()        # form fields whose values the request log masks
    # A service reads its POST and PUT bodies as forms, records each request and takes the faults
    # injected for its paths; the admin API does none of these.
    uses_forms = True
    logs_requests = True
    takes_faults = True

    def log_message(self, fmt, *args):
        if getattr(self.server, "verbose", False):
            sys.stderr.write("devcloud %s: %s\n" % (self.service, fmt % args))

    def _read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            chunks = []
            total = 0
            while True:
                line = self.rfile.readline(1024)
                try:
                    size = int(line.split(b";", 1)[0].strip(), 16)
                except ValueError:
                    raise BadRequest("bad chunk size")
                if size == 0:
                    while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                        pass
                    break
                total += size
                if total > MAX_BODY:
                    raise BadRequest("body too large: devcloud takes at most %d MiB"
                                     % (MAX_BODY // (1024 * 1024)))
                chunks.append(self.rfile.read(size))
                self.rfile.readline(1024)
            return b"".join(chunks)
        length = self.headers.get("Content-Length")
        if length is None:
            return b""
        try:
            length = int(length)
        except ValueError:
            raise BadRequest("bad Content-Length")
        if length < 0:
            raise BadRequest("bad Content-Length")
        if length > MAX_BODY:
            raise BadRequest("body too large: %d bytes, devcloud takes at most %d MiB"
                             % (length, MAX_BODY // (1024 * 1024)))
        return self.rfile.read(length)

    def _dispatch(self):
        split = urllib.parse.urlsplit(self.path)
        path = split.path
        query = urllib.parse.parse_qsl(split.query, keep_blank_values=True)
        store = self.server.store
        entry = {"service": self.service, "method": self.command, "path": path,
                 "query": split.query, "headers": masked_headers(self.headers),
                 "form": [], "time": time.time()}
        try:
            body = self._read_body()
            request = Request(self.command, path, query, self.headers, body)
            if self.command in ("POST", "PUT") and self.uses_forms:
                request.form = parse_form(self.headers.get("Content-Type"), body)
        except BadRequest as err:
            if self.logs_requests:
                store.log_request(entry)
            self.close_connection = True
            return self.send(400, "text/plain", ("Bad request: %s\n" % err).encode())
        entry["form"] = [{"name": name,
                          "value": "***" if name in self.form_secrets
                          else value.decode("utf-8", "replace"),
                          "content_type": ctype} for name, value, ctype in request.form]
        if self.logs_requests:
            store.log_request(entry)

        fault = store.take_fault(path, split.query) if self.takes_faults else None
        # A fault "after" the request lets the service carry it out and then spoils the answer; a
        # trickle sends the service's own answer slowly.
        after = bool(fault and (fault.get("after") or fault.get("trickle_bps") or "list_first" in fault))
        if fault and not after and self._take_effect(fault):
            return None
        try:
            answer = self.route(request)
        except BadRequest as err:
            answer = (400, "text/plain", ("Bad request: %s\n" % err).encode())
        except Exception:  # an emulator bug must not end the server
            traceback.print_exc()
            answer = (500, "text/plain", b"Internal error\n")
        store.touch()
        if after and self._take_effect(fault, answer):
            return None
        return self.send(*answer)

    def _take_effect(self, fault, answer=None):
        """Delays, drops the connection or answers as the fault says; answers whether the
        fault took the place of the service's answer."""
        if fault.get("delay_ms"):
            time.sleep(fault["delay_ms"] / 1000.0)
        if fault.get("endless"):
            self._send_endless(fault.get("body") or "x")
            return True
        if fault.get("trickle_bps") and answer is not None:
            self._send_trickle(answer, int(fault["trickle_bps"]))
            return True
        if "list_first" in fault and answer is not None:
            return self._send_listing_first(answer, fault["list_first"])
        if fault.get("drop"):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return True
        if fault.get("status") is not None:
            text = fault.get("body")
            if text is None:
                text = "injected fault %d\n" % fault["status"]
            self.send(int(fault["status"]), fault.get("content_type", "text/plain"), text.encode("utf-8"))
            return True
        if fault.get("body") is not None:
            self.send(200, fault.get("content_type", "application/json"), fault["body"].encode("utf-8"))
            return True
        return False

    def _send_listing_first(self, answer, printers):
        """A stale list answer: the service's own answer, with these printers listed before its
        own; an answer that lists no printers is sent as it is."""
        status, content_type, body = answer[:3]
        try:
            obj = json.loads(body)
        except ValueError:
            return False
        if status != 200 or not isinstance(obj, dict) or not isinstance(obj.get("printers"), list):
            return False
        obj["printers"] = list(printers) + obj["printers"]
        self.send(status, content_type, json.dumps(obj).encode("utf-8"))
        return True

    def send(self, status, content_type, body, headers=None):
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        return None

    def _send_endless(self, text):
        """200 with a body that never ends (no length, the connection closes after it): the text
        again and again until the client goes away."""
        self.close_connection = True
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        block = (text * (65536 // len(text) + 1)).encode("utf-8")
        try:
            while True:
                self.wfile.write(block)
        except OSError:
            pass

    def _send_trickle(self, answer, bytes_per_second):
        """The answer with its length announced, its body sent a few bytes at a time at the rate."""
        status, content_type, body = answer[0], answer[1], answer[2]
        self.close_connection = True
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        step = max(1, bytes_per_second // 4)
        try:
            for start in range(0, len(body), step):
                self.wfile.write(body[start:start + step])
                self.wfile.flush()
                time.sleep(step / float(bytes_per_second))
        except OSError:
            pass

    def handle_one_request(self):
        # A server that closes kept connections idle for longer than its time-out (nginx's
        # keepalive_timeout): the close is made to meet the next request on the connection, which
        # goes unanswered, as when the server's close crosses a client's request on the way. A
        # client that offers no request a connection idle that long never sees it.
        limit = self.server.store.keepalive_timeout if self.logs_requests else None
        answered_at = getattr(self, "_answered_at", None)
        if limit is not None and answered_at is not None:
            try:
                arrived = bool(self.rfile.peek(1))
            except OSError:
                arrived = False
            if not arrived:
                self.close_connection = True
                return
            if time.monotonic() - answered_at > limit:
                self.server.store.count_idle_close(self.service)
                self.close_connection = True
                return
        super().handle_one_request()
        self._answered_at = time.monotonic()

    def do_GET(self):
        self._dispatch()

    do_POST = do_PUT = do_DELETE = do_HEAD = do_GET

    def route(self, request):
        return 404, "text/plain", b"Not found\n"


class Server(http.server.ThreadingHTTPServer):
    """A threaded HTTP server on 127.0.0.1 and a free port; with an SSL context it speaks HTTPS, the
    handshake running in the request's own thread."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, handler, store, ssl_context=None, verbose=False, host="127.0.0.1", port=0):
        super().__init__((host, port), handler)
        self.store = store
        self.ssl_context = ssl_context
        self.verbose = verbose
        self.thread = None

    def finish_request(self, request, client_address):
        request.settimeout(SOCKET_TIMEOUT)
        # The handler writes an answer's head and body separately: without this, on a kept-alive
        # connection the body waits for the client's delayed acknowledgement (about 40 ms).
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.RequestHandlerClass.logs_requests:  # a service, not the admin API
            self.store.count_connection(self.RequestHandlerClass.service)
        if self.ssl_context is None:
            return super().finish_request(request, client_address)
        try:
            conn = self.ssl_context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as err:
            if self.verbose:
                sys.stderr.write("devcloud: TLS handshake failed: %s\n" % err)
            return None
        try:
            self.RequestHandlerClass(conn, client_address, self)
        finally:
            try:
                conn.close()
            except OSError:
                pass
        return None

    def handle_error(self, request, client_address):
        if self.verbose:
            super().handle_error(request, client_address)

    @property
    def port(self):
        return self.server_address[1]

    def start(self):
        self.thread = threading.Thread(target=self.serve_forever, kwargs={"poll_interval": 0.05},
                                       daemon=True, name="devcloud-http")
        self.thread.start()
        return self

    def stop(self):
        self.shutdown()
        self.server_close()
