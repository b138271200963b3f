import base64
import re
import threading
import socket
import ssl
import unittest

from tests.harness import DevCloudCase

STREAM = ("<?xml version='1.0'?><stream:stream to='%s' xml:lang='en' version='1.0' "
          "xmlns:stream='http://etherx.jabber.org/streams' xmlns='jabber:client'>")
AUTH_NS = "http://www.google.com/talk/protocol/auth"


class XmppClient:
    """A bare XMPP client that writes stanzas as text and waits for patterns in what it reads."""

    def __init__(self, case):
        self.case = case
        self.sock = socket.create_connection((case.ep["xmpp_host"], case.ep["xmpp_port"]), 10)
        self.buffer = ""

    def send(self, text):
        self.sock.sendall(text.encode())

    def expect(self, pattern):
        """Reads until pattern matches the text read since the last expect; answers the match."""
        while True:
            match = re.search(pattern, self.buffer, re.S)
            if match:
                self.buffer = self.buffer[match.end():]
                return match
            data = self.sock.recv(65536)
            if not data:
                raise AssertionError("connection closed while waiting for %r; read %r"
                                     % (pattern, self.buffer))
            self.buffer += data.decode()

    def closed(self):
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    return True
                self.buffer += data.decode()
        except (ConnectionError, ssl.SSLError):
            return True

    def open_stream(self):
        """Sends a stream header; answers the content of the features that follow."""
        self.send(STREAM % self.case.ep["xmpp_domain"])
        return self.expect("<stream:features>(.*?)</stream:features>").group(1)

    def starttls(self, before_restart=lambda: None):
        self.case.assertIn("<starttls", self.open_stream())
        self.send("<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>")
        self.expect("<proceed")
        self.sock = self.case.ssl.wrap_socket(self.sock,
                                              server_hostname=self.case.ep["xmpp_domain"])
        before_restart()
        return self.open_stream()

    def auth(self, token, jid=None, service="chromiumsync"):
        jid = jid or self.case.ep["user"]
        text = base64.b64encode(b"\0" + jid.encode() + b"\0" + token.encode()).decode()
        service_attr = " auth:service='%s'" % service if service else ""
        self.send("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='X-GOOGLE-TOKEN'"
                  "%s auth:allow-generated-jid='true' auth:client-uses-full-bind-result='true' "
                  "xmlns:auth='%s'>%s</auth>" % (service_attr, AUTH_NS, text))
        return self.expect("<(success|failure)[^>]*?(/>|>.*?</failure>)").group(0)

    def sign_in(self, token):
        self.starttls()
        self.case.assertIn("<success", self.auth(token))
        self.case.assertIn("<bind ", self.open_stream())
        self.send("<iq type='set' id='b1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
                  "<resource>chrome-sync</resource></bind></iq>")
        jid = self.expect("<iq [^>]*id=\"b1\".*?<jid>([^<]*)</jid>").group(1)
        self.send("<iq type='set' id='s1'><session xmlns='urn:ietf:params:xml:ns:xmpp-session'/></iq>")
        self.expect("<iq type=\"result\" id=\"s1\"")
        return jid

    def subscribe(self, channel, sender, iq_id="sub1"):
        self.send("<iq type='set' to='%s' id='%s'><subscribe xmlns='google:push'>"
                  "<item channel='%s' from='%s'/></subscribe></iq>"
                  % (self.case.ep["user"], iq_id, channel, sender))
        return self.expect("<iq type=\"(result|error)\" id=\"%s\"" % iq_id).group(1)

    def close(self):
        self.sock.close()


class XmppTest(DevCloudCase):
    def client(self):
        c = XmppClient(self)
        self.addCleanup(c.close)
        return c

    def test_sign_in_subscribe_and_receive_push_for_queued_job(self):
        token = self.tokens()
        printer = self.register(token["print_token"], name="Pushed", proxy="proxy-push")
        c = self.client()
        features = c.starttls()
        self.assertIn("<mechanism>X-GOOGLE-TOKEN</mechanism>", features)
        self.assertNotIn("starttls", features)
        self.assertIn("<success", c.auth(token["xmpp_token"]))
        self.assertIn("<bind ", c.open_stream())
        c.send("<iq type='set' id='b1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
               "<resource>chrome-sync</resource></bind></iq>")
        jid = c.expect("<jid>([^<]*)</jid>").group(1)
        self.assertRegex(jid, "^" + re.escape(self.ep["user"]) + "/chrome-sync.+")
        channel = self.ep["push_channel"] + "/proxy/proxy-push"
        self.assertEqual("result", c.subscribe(channel, self.ep["push_channel"]))
        status, sessions = self.admin("GET", "/xmpp/sessions?timeout_ms=0&channel=" + channel)
        self.assertIn({"channel": channel, "from": self.ep["push_channel"]},
                      [sub for s in sessions["sessions"] for sub in s["subscriptions"]])

        status, answer = self.admin("POST", "/jobs", {"printer": printer["id"]})
        self.assertEqual(1, answer["pushed"])
        message = c.expect("<message [^>]*>.*?</message>").group(0)
        self.assertIn("from=\"%s\"" % self.ep["push_channel"], message)
        self.assertIn("<push xmlns=\"google:push\" channel=\"%s\">" % channel, message)
        data = re.search("<data>([^<]*)</data>", message).group(1)
        self.assertEqual(printer["id"], base64.b64decode(data).decode())

    def test_push_reaches_only_the_subscribed_channel(self):
        token = self.tokens()
        printer = self.register(token["print_token"], name="Other", proxy="proxy-other")
        c = self.client()
        c.sign_in(token["xmpp_token"])
        c.subscribe(self.ep["push_channel"] + "/proxy/proxy-else", self.ep["push_channel"])
        status, answer = self.admin("POST", "/jobs", {"printer": printer["id"]})
        self.assertEqual(0, answer["pushed"])

    def test_refused_tokens_get_sasl_failure(self):
        token = self.tokens()
        cases = {
            "unknown token": ("not-a-token", None, "chromiumsync"),
            "print token": (token["print_token"], None, "chromiumsync"),
            "other account": (token["xmpp_token"], "someone@devcloud.test", "chromiumsync"),
            "no service attribute": (token["xmpp_token"], None, None),
        }
        for name, (value, jid, service) in cases.items():
            with self.subTest(name):
                c = self.client()
                c.starttls()
                self.assertIn("<not-authorized/>", c.auth(value, jid, service))

    def test_revoked_token_is_refused(self):
        token = self.tokens()
        self.admin("POST", "/revoke", {})
        c = self.client()
        c.starttls()
        self.assertIn("<failure", c.auth(token["xmpp_token"]))

    def test_stream_needs_tls_and_well_formed_xml(self):
        c = self.client()
        c.open_stream()
        c.send("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='X-GOOGLE-TOKEN'>x</auth>")
        c.expect("<policy-violation")
        self.assertTrue(c.closed())

        c = self.client()
        c.send(STREAM % self.ep["xmpp_domain"] + "<a><b></a>")
        c.expect("<not-well-formed")
        self.assertTrue(c.closed())

        c = self.client()
        c.send("this is not xml")
        c.expect("<stream:stream .*<not-well-formed")
        self.assertTrue(c.closed())

        c = self.client()
        c.send(STREAM % "elsewhere.example")
        c.expect("<host-unknown")

    def test_injected_xmpp_faults(self):
        token = self.tokens()["xmpp_token"]
        self.admin("POST", "/faults", {"path": "/xmpp/subscribe", "status": 500})
        c = self.client()
        c.sign_in(token)
        channel = self.ep["push_channel"] + "/proxy/p"
        self.assertEqual("error", c.subscribe(channel, self.ep["push_channel"], "f1"))
        self.assertEqual("result", c.subscribe(channel, self.ep["push_channel"], "f2"))

        self.admin("POST", "/faults", {"path": "/xmpp/auth", "status": 401})
        c = self.client()
        c.starttls()
        self.assertIn("<not-authorized/>", c.auth(token))

        self.admin("POST", "/faults", {"path": "/xmpp/bind", "drop": True})
        c = self.client()
        with self.assertRaises(AssertionError):
            c.sign_in(token)

        # Features without the token mechanism: the body replaces what the features offer.
        features = self.client().starttls(before_restart=lambda: self.admin(
            "POST", "/faults", {"path": "/xmpp/features", "body":
                                "<mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
                                "<mechanism>PLAIN</mechanism></mechanisms>"}))
        self.assertIn("PLAIN", features)
        self.assertNotIn("X-GOOGLE-TOKEN", features)

        self.admin("POST", "/faults", {"path": "/xmpp/starttls", "status": 500})
        c = self.client()
        c.open_stream()
        c.send("<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>")
        c.expect("<failure xmlns=\"urn:ietf:params:xml:ns:xmpp-tls\"/>")
        self.assertTrue(c.closed())

    def test_admin_push_with_chosen_channel_and_sender(self):
        c = self.client()
        c.sign_in(self.tokens()["xmpp_token"])
        c.subscribe(self.ep["push_channel"] + "/proxy/adm", self.ep["push_channel"])
        status, answer = self.admin("POST", "/xmpp/push", {"proxy": "adm", "data": "printer-9"})
        self.assertEqual(1, answer["pushed"])
        self.assertIn(base64.b64encode(b"printer-9").decode(), c.expect("</message>").string)
        status, answer = self.admin("POST", "/xmpp/push", {"channel": "evil/channel",
                                                           "from": "evil.example", "data": "x",
                                                           "unsubscribed_too": True})
        self.assertGreaterEqual(answer["pushed"], 1)
        message = c.expect("<message [^>]*>.*?</message>").group(0)
        self.assertIn('from="evil.example"', message)

    def test_pings_are_answered_until_told_not_to_and_counted(self):
        c = self.client()
        c.sign_in(self.tokens()["xmpp_token"])
        ping = ("<iq type='get' id='%s' to='" + self.ep["xmpp_domain"]
                + "'><ping xmlns='urn:xmpp:ping'/></iq>")
        before = self.admin("GET", "/xmpp/ping")[1]["pings"]
        received = lambda: max(s["received"] for s in self.admin("GET", "/xmpp/sessions")[1]["sessions"])
        before_ping = received()
        c.send(ping % "p1")
        c.expect("<iq type=\"result\" id=\"p1\"")
        self.assertGreaterEqual(received() - before_ping, len(ping % "p1"))
        self.addCleanup(self.admin, "POST", "/xmpp/ping", {"answer": True})
        self.assertEqual(200, self.admin("POST", "/xmpp/ping", {"answer": False})[0])
        c.send(ping % "p2")
        status, answer = self.admin("GET", "/xmpp/ping?timeout_ms=10000&min_count=%d" % (before + 2))
        self.assertEqual((before + 2, False), (answer["pings"], answer["answer"]))
        # Still connected and still answering other requests, but the ping got nothing.
        self.assertEqual("result", c.subscribe(self.ep["push_channel"] + "/proxy/pp",
                                               self.ep["push_channel"], "after"))
        self.assertNotIn('id="p2"', c.buffer)
        self.assertEqual(400, self.admin("POST", "/xmpp/ping", {"answer": "no"})[0])

    def test_connections_are_counted_per_service(self):
        before = self.admin("GET", "/connections")[1]["connections"]
        self.client().open_stream()
        self.client().open_stream()
        token = self.tokens()["print_token"]
        self.cloud("list?proxy=counted", token)
        after = self.admin("GET", "/connections")[1]["connections"]
        self.assertEqual(before.get("xmpp", 0) + 2, after["xmpp"])
        self.assertEqual(before.get("cloudprint", 0) + 1, after["cloudprint"])
        self.assertNotIn("admin", after)

    def test_admin_drop_closes_sessions(self):
        c = self.client()
        jid = c.sign_in(self.tokens()["xmpp_token"])
        self.assertIn(jid, [s["jid"] for s in self.admin("GET", "/xmpp/sessions")[1]["sessions"]])
        status, answer = self.admin("POST", "/xmpp/drop", {})
        self.assertGreaterEqual(answer["dropped"], 1)
        self.assertTrue(c.closed())
        self.assertEqual([], self.admin("GET", "/xmpp/sessions")[1]["sessions"])

    def test_admin_waits_for_a_subscription(self):
        c = self.client()
        c.sign_in(self.tokens()["xmpp_token"])
        channel = self.ep["push_channel"] + "/proxy/waited"
        answers = []
        waiter = threading.Thread(target=lambda: answers.append(self.admin(
            "GET", "/xmpp/sessions?timeout_ms=20000&channel=" + channel)))
        waiter.start()
        c.subscribe(channel, self.ep["push_channel"])
        waiter.join()
        self.assertIn(channel, [sub["channel"] for s in answers[0][1]["sessions"]
                                for sub in s["subscriptions"]])


if __name__ == "__main__":
    unittest.main()
