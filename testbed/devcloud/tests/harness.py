"""Starts a devcloud process for a test class and speaks to it with plain requests."""

import base64
import http.client
import json
import os
import selectors
import signal
import ssl
import subprocess
import sys
import tempfile
import unittest
import urllib.parse
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
DEVCLOUD = os.path.join(os.path.dirname(HERE), "devcloud")


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    @property
    def text(self):
        return self.body.decode("utf-8")


def multipart(parts):
    """Encodes [(name, value[, content type])] as multipart/form-data; answers (content type, body)."""
    boundary = "----devcloudtest" + uuid.uuid4().hex
    out = []
    for part in parts:
        name, value = part[0], part[1]
        if isinstance(value, str):
            value = value.encode("utf-8")
        head = 'Content-Disposition: form-data; name="%s"\r\n' % name
        if len(part) > 2 and part[2]:
            head += "Content-Type: %s\r\n" % part[2]
        out.append(b"--" + boundary.encode() + b"\r\n" + head.encode() + b"\r\n" + value + b"\r\n")
    out.append(b"--" + boundary.encode() + b"--\r\n")
    return "multipart/form-data; boundary=" + boundary, b"".join(out)


class DevCloudCase(unittest.TestCase):
    """Runs one devcloud for the whole class (argument list in SERVE_ARGS)."""

    SERVE_ARGS = []

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="devcloud-test.")
        cls.state_dir = cls.tmp.name
        cls.proc = subprocess.Popen([sys.executable, DEVCLOUD, "serve", "--state-dir", cls.state_dir]
                                    + cls.SERVE_ARGS, stdout=subprocess.PIPE)
        # devcloud writes its "serving" line once endpoints.json is in place.
        with selectors.DefaultSelector() as sel:
            sel.register(cls.proc.stdout, selectors.EVENT_READ)
            ready = sel.select(timeout=30) and cls.proc.stdout.readline().startswith(b"devcloud:")
        if not ready:
            cls.proc.kill()
            cls.proc.wait()
            cls.tmp.cleanup()
            raise RuntimeError("devcloud did not start")
        with open(os.path.join(cls.state_dir, "endpoints.json")) as src:
            cls.ep = json.load(src)
        cls.ssl = ssl.create_default_context(cafile=cls.ep["ca_file"])

    @classmethod
    def tearDownClass(cls):
        cls.proc.send_signal(signal.SIGTERM)
        try:
            cls.proc.wait(10)
        except subprocess.TimeoutExpired:
            cls.proc.kill()
            cls.proc.wait()
        cls.proc.stdout.close()
        cls.tmp.cleanup()

    # ---- plain requests --------------------------------------------------------------------------

    def request(self, method, url, body=None, headers=None):
        split = urllib.parse.urlsplit(url)
        if split.scheme == "https":
            conn = http.client.HTTPSConnection(split.hostname, split.port, context=self.ssl,
                                               timeout=30)
        else:
            conn = http.client.HTTPConnection(split.hostname, split.port, timeout=30)
        target = split.path + ("?" + split.query if split.query else "")
        try:
            conn.request(method, target, body=body, headers=headers or {})
            resp = conn.getresponse()
            return Answer(resp.status, resp.headers, resp.read())
        finally:
            conn.close()

    def admin(self, method, path, obj=None):
        body = json.dumps(obj).encode() if obj is not None else None
        answer = self.request(method, self.ep["admin_url"] + path, body,
                              {"Content-Type": "application/json"})
        return answer.status, answer.json()

    def tokens(self):
        status, answer = self.admin("POST", "/tokens", {})
        self.assertEqual(200, status)
        return answer

    def cloud(self, action, token, parts=None, headers=None, method=None):
        """A cloud print request with the connector's headers; parts go as a multipart POST."""
        hdrs = {"Authorization": "GoogleLogin auth=" + token, "X-CloudPrint-Proxy": "Chrome"}
        hdrs.update(headers or {})
        body = None
        if parts is not None:
            hdrs["Content-Type"], body = multipart(parts)
        url = action if action.startswith("https://") else self.ep["cloudprint_url"] + "/" + action
        return self.request(method or ("POST" if parts is not None else "GET"), url, body, hdrs)

    def register(self, token, name="Printer", proxy="proxy-1", extra=()):
        answer = self.cloud("register", token, [("proxy", proxy), ("printer", name),
                                                ("description", "desc"), ("status", "online")]
                            + list(extra) + [("capabilities", "*PPD-Adobe: \"4.3\"",
                                              "application/pagemaker"), ("capsHash", "caps-1")])
        self.assertEqual(200, answer.status, answer.body)
        return answer.json()["printers"][0]

    def queue(self, printer, document=b"%PDF-1.4 doc", **extra):
        job = {"printer": printer, "document_base64": base64.b64encode(document).decode()}
        job.update(extra)
        status, answer = self.admin("POST", "/jobs", job)
        self.assertEqual(200, status, answer)
        return answer["id"]
