"""The account sign-in service: ClientLogin at /accounts/ClientLogin and the captcha images that a
"CaptchaRequired" answer points to (/accounts/Captcha?ctoken=...)."""

import struct
import zlib

from .httpbase import Handler
from .state import CAPTCHA_AFTER_FAILURES, SIGNIN_SERVICES

PREFIX = "/accounts/"

# 3x5 pixel digits for the captcha image.
_DIGITS = {
    "0": ("111", "101", "101", "101", "111"), "1": ("010", "110", "010", "010", "111"),
    "2": ("111", "001", "111", "100", "111"), "3": ("111", "001", "111", "001", "111"),
    "4": ("101", "101", "111", "001", "001"), "5": ("111", "100", "111", "001", "111"),
    "6": ("111", "100", "111", "101", "111"), "7": ("111", "001", "010", "010", "010"),
    "8": ("111", "101", "111", "101", "111"), "9": ("111", "101", "111", "001", "111"),
}


def captcha_png(text, scale=8):
    """A grey-scale PNG showing text in large block digits."""
    width = (len(text) * 4 + 1) * scale
    height = 7 * scale
    rows = []
    for y in range(height):
        cy = y // scale - 1
        row = bytearray(b"\x00")  # filter type: none
        for x in range(width):
            cx = x // scale - 1
            on = False
            if 0 <= cy < 5 and cx >= 0 and cx % 4 != 3 and cx // 4 < len(text):
                on = _DIGITS.get(text[cx // 4], _DIGITS["0"])[cy][cx % 4] == "1"
            row.append(0x20 if on else 0xF0)
        rows.append(bytes(row))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(b"".join(rows))) + chunk(b"IEND", b""))


class SignInHandler(Handler):
    service = "signin"
    form_secrets = ("Passwd",)

    def route(self, request):
        if request.path == PREFIX + "ClientLogin":
            if request.method != "POST":
                return 405, "text/plain", b"Method not allowed\n", {"Allow": "POST"}
            return self._client_login(request)
        if request.path == PREFIX + "ErrorMsg":
            return 200, "text/plain", b"The sign-in was refused; see the Error= line of the answer.\n"
        if request.path == PREFIX + "Captcha":
            return self._captcha_picture(request)
        return 404, "text/plain", b"Not found\n"

    def _captcha_picture(self, request):
        answer = self.server.store.captcha_answer_for_token(request.arg("ctoken") or "")
        if answer is None:
            return 404, "text/plain", b"Not found\n"
        return 200, "image/png", captcha_png(answer)

    def _error(self, code, extra=""):
        url = "https://%s:%d%sErrorMsg" % (self.server.public_host, self.server.port, PREFIX)
        return 403, "text/plain", ("Url=%s\nError=%s\n%s" % (url, code, extra)).encode("utf-8")

    def _captcha_challenge(self, user):
        token = self.server.store.new_captcha(user)
        return self._error("CaptchaRequired", "CaptchaToken=%s\nCaptchaUrl=%s\n"
                           % (token, self.server.store.captcha_url(token)))

    def _client_login(self, request):
        store = self.server.store
        user = request.field("Email") or ""
        password = request.field("Passwd") or ""
        service = request.field("service") or ""
        with store.lock:
            state = store.captcha_state(user)
            if state["required"]:
                token = request.field("logintoken") or ""
                answer = request.field("logincaptcha") or ""
                if not (token and token == state["token"]
                        and answer.strip().lower() == state["answer"].lower()):
                    return self._captcha_challenge(user)
            if not store.check_password(user, password):
                state["failures"] += 1
                if state["failures"] >= CAPTCHA_AFTER_FAILURES:
                    return self._captcha_challenge(user)
                return self._error("BadAuthentication")
            store.clear_captcha(user)
            if service not in SIGNIN_SERVICES:
                return self._error("ServiceDisabled")
        token = store.issue_token(user, service)
        sid = store.issue_token(user, "sid")
        lsid = store.issue_token(user, "lsid")
        return 200, "text/plain", ("SID=%s\nLSID=%s\nAuth=%s\n" % (sid, lsid, token)).encode()


class CaptchaPictureHandler(SignInHandler):
    """Plain http on loopback, captcha pictures only: no password ever travels here."""

    def route(self, request):
        if request.path == PREFIX + "Captcha" and request.method == "GET":
            return self._captcha_picture(request)
        return 404, "text/plain", b"Not found\n"
