"""Starts every service on 127.0.0.1 and free ports and writes DIR/endpoints.json."""

import json
import os
import re
import secrets
import signal
import sys
import threading

from . import tls
from .admin import AdminHandler
from .cloudprint import CloudPrintHandler
from .eprint import EPrintHandler
from .httpbase import Server
from .signin import CaptchaPictureHandler, SignInHandler
from .state import Store

DEFAULT_USER = "tester@devcloud.test"
PUSH_CHANNEL = "cloudprint.google.com"
AUTH_NAMESPACE = "http://www.google.com/talk/protocol/auth"
HOST = "127.0.0.1"


class DevCloud:
    def __init__(self, state_dir, user=DEFAULT_USER, password=None, verbose=False,
                 captcha_over_http=False):
        local, _, domain = user.rpartition("@")
        if not local or not re.fullmatch(r"[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?"
                                         r"(\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*", domain):
            raise ValueError("the user must be an e-mail address (name@domain), not %r" % user)
        self.state_dir = os.path.abspath(state_dir)
        self.user = user
        self.password = password if password else secrets.token_urlsafe(12)
        self.xmpp_domain = domain.lower()
        self.verbose = verbose
        self.captcha_over_http = captcha_over_http
        self.store = Store(user, self.password, PUSH_CHANNEL)
        self.servers = []
        self.xmpp = None
        self.endpoints = None

    @property
    def endpoints_path(self):
        return os.path.join(self.state_dir, "endpoints.json")

    def start(self):
        os.makedirs(self.state_dir, mode=0o700, exist_ok=True)
        ca_file, cert_file, key_file = tls.make_certificates(
            os.path.join(self.state_dir, "tls"), ["localhost", self.xmpp_domain])
        context = tls.server_context(cert_file, key_file)

        def serve(handler, ssl_context):
            server = Server(handler, self.store, ssl_context, self.verbose, HOST)
            server.public_host = HOST
            self.servers.append(server.start())
            return server

        cloud = serve(CloudPrintHandler, context)
        eprint = serve(EPrintHandler, None)
        signin = serve(SignInHandler, context)
        admin = serve(AdminHandler, None)
        if self.captcha_over_http:
            pictures = serve(CaptchaPictureHandler, None)
            self.store.captcha_base = "http://%s:%d/accounts/" % (HOST, pictures.port)
        from . import xmpp
        self.xmpp = xmpp.XmppServer(self.store, context, self.xmpp_domain, AUTH_NAMESPACE, HOST,
                                    self.verbose)
        self.xmpp.start()
        self.endpoints = {
            "cloudprint_url": "https://%s:%d/cloudprint" % (HOST, cloud.port),
            "eprint_url": "http://%s:%d/eprint" % (HOST, eprint.port),
            "signin_url": "https://%s:%d/accounts/ClientLogin" % (HOST, signin.port),
            "xmpp_host": HOST,
            "xmpp_port": self.xmpp.port,
            "xmpp_domain": self.xmpp_domain,
            "xmpp_auth_namespace": AUTH_NAMESPACE,
            "push_channel": PUSH_CHANNEL,
            "ca_file": ca_file,
            "admin_url": "http://%s:%d" % (HOST, admin.port),
            "captcha_base": self.store.captcha_base,
            "user": self.user,
            "password": self.password,
            "pid": os.getpid(),
        }
        tmp = self.endpoints_path + ".tmp"
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as out:
            json.dump(self.endpoints, out, indent=2)
            out.write("\n")
        os.replace(tmp, self.endpoints_path)
        return self.endpoints

    def stop(self):
        try:
            os.unlink(self.endpoints_path)
        except OSError:
            pass
        stoppers = [threading.Thread(target=server.stop) for server in self.servers]
        if self.xmpp:
            stoppers.append(threading.Thread(target=self.xmpp.stop))
        for thread in stoppers:
            thread.start()
        for thread in stoppers:
            thread.join()
        self.servers = []
        self.xmpp = None


def serve_until_signal(state_dir, user, password, verbose, captcha_over_http=False,
                       keepalive_timeout=None):
    cloud = DevCloud(state_dir, user or DEFAULT_USER, password, verbose, captcha_over_http)
    cloud.store.keepalive_timeout = keepalive_timeout
    # Every thread started from here on inherits the blocked signals; the main thread takes them
    # with sigwait, so a stop request is handled at once.
    stop_signals = {signal.SIGTERM, signal.SIGINT}
    # Started with SIGINT ignored (in the background of a script that stops it with SIGTERM), a
    # Ctrl-C meant for that script does not stop it.
    if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
        stop_signals.discard(signal.SIGINT)
    signal.pthread_sigmask(signal.SIG_BLOCK, stop_signals)
    try:
        cloud.start()
    except Exception:
        cloud.stop()
        raise
    sys.stdout.write("devcloud: serving; endpoints in %s\n" % cloud.endpoints_path)
    sys.stdout.flush()
    try:
        signal.sigwait(stop_signals)
    finally:
        cloud.stop()
    return 0
