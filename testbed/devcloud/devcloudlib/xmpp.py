"""The XMPP push service: stream, STARTTLS, SASL with the "X-GOOGLE-TOKEN" mechanism, resource
binding with a generated resource, session, "google:push" subscriptions, and push messages whose data
is the Base64 printer id, sent when a job is queued for a subscribed proxy."""

import asyncio
import base64
import binascii
import re
import secrets
import sys
import threading
import xml.etree.ElementTree as ET
import xml.parsers.expat
from xml.sax.saxutils import escape, quoteattr

from .state import XMPP_SERVICE

NS_STREAM = "http://etherx.jabber.org/streams"
NS_CLIENT = "jabber:client"
NS_TLS = "urn:ietf:params:xml:ns:xmpp-tls"
NS_SASL = "urn:ietf:params:xml:ns:xmpp-sasl"
NS_BIND = "urn:ietf:params:xml:ns:xmpp-bind"
NS_SESSION = "urn:ietf:params:xml:ns:xmpp-session"
NS_STANZAS = "urn:ietf:params:xml:ns:xmpp-stanzas"
NS_STREAMS_ERR = "urn:ietf:params:xml:ns:xmpp-streams"
NS_PUSH = "google:push"
NS_PING = "urn:xmpp:ping"
MECHANISM = "X-GOOGLE-TOKEN"
MAX_AUTH_FAILURES = 3
MAX_STANZA = 1024 * 1024


class XmlError(Exception):
    pass


class StreamParser:
    """Incremental reader of one XML stream: yields ("open", attrs), ("stanza", element) and
    ("close", None) events. Document types and entity declarations are refused."""

    def __init__(self):
        self.events = []
        self.depth = 0
        self.stack = []
        self.size = 0
        p = xml.parsers.expat.ParserCreate(namespace_separator=" ")
        p.StartElementHandler = self._start
        p.EndElementHandler = self._end
        p.CharacterDataHandler = self._text
        p.StartDoctypeDeclHandler = self._refuse
        p.EntityDeclHandler = self._refuse
        self.parser = p

    @staticmethod
    def _name(raw):
        if " " in raw:
            ns, local = raw.split(" ", 1)
            return "{%s}%s" % (ns, local)
        return raw

    def _refuse(self, *args):
        raise XmlError("document types are not allowed")

    def _start(self, name, attrs):
        attrs = {self._name(k): v for k, v in attrs.items()}
        if self.depth == 0:
            self.events.append(("open", (self._name(name), attrs)))
        else:
            element = ET.Element(self._name(name), attrs)
            if self.stack:
                self.stack[-1].append(element)
            self.stack.append(element)
        self.depth += 1

    def _end(self, name):
        self.depth -= 1
        if self.depth == 0:
            self.events.append(("close", None))
        else:
            element = self.stack.pop()
            if not self.stack:
                self.size = 0
                self.events.append(("stanza", element))

    def _text(self, data):
        if self.stack:
            element = self.stack[-1]
            if len(element):
                element[-1].tail = (element[-1].tail or "") + data
            else:
                element.text = (element.text or "") + data

    def feed(self, data):
        self.size += len(data)
        if self.size > MAX_STANZA:
            raise XmlError("stanza too large")
        try:
            self.parser.Parse(data, False)
        except xml.parsers.expat.ExpatError as err:
            raise XmlError(str(err))
        events, self.events = self.events, []
        return events


def _tag(ns, local):
    return "{%s}%s" % (ns, local)


class Session:
    def __init__(self, server, reader, writer):
        self.server = server
        self.reader = reader
        self.writer = writer
        self.tls = False
        self.user = None
        self.jid = None
        self.subscriptions = []
        self.auth_failures = 0
        self.parser = StreamParser()
        self.closed = False
        self.header_sent = False
        self.received = 0  # bytes of XML read from the client (after TLS: the plain text)
        peer = writer.get_extra_info("peername")
        self.peer = "%s:%s" % peer[:2] if peer else "?"

    # ---- output ----------------------------------------------------------------------------------

    def send(self, text):
        if self.closed:
            return
        if self.server.verbose:
            sys.stderr.write("devcloud xmpp %s <- %s\n" % (self.peer, text))
        self.writer.write(text.encode("utf-8"))

    def stream_header(self):
        self.header_sent = True
        self.send("<?xml version='1.0' encoding='UTF-8'?><stream:stream from=%s id=%s "
                  'version="1.0" xmlns:stream="%s" xmlns="%s">'
                  % (quoteattr(self.server.domain), quoteattr(secrets.token_hex(8)), NS_STREAM,
                     NS_CLIENT))

    def stream_error(self, condition):
        if not self.header_sent:
            self.stream_header()
        self.send('<stream:error><%s xmlns="%s"/></stream:error></stream:stream>'
                  % (condition, NS_STREAMS_ERR))
        self.close()

    def close(self):
        if not self.closed:
            self.closed = True
            self.writer.close()

    def abort(self):
        """Drops the connection at once, without an orderly close."""
        self.closed = True
        self.writer.transport.abort()

    def iq_reply(self, iq, payload="", kind="result"):
        # What the answer confirms (a bound resource, a subscription) is visible to the admin API
        # before the client can read the answer.
        self.server.store.publish_session(id(self), self.info())
        attrs = ' type="%s"' % kind
        if iq.get("id") is not None:
            attrs += " id=" + quoteattr(iq.get("id"))
        if self.jid:
            attrs += " to=" + quoteattr(self.jid)
        to = iq.get("to")
        if to:
            attrs += " from=" + quoteattr(to)
        self.send("<iq%s>%s</iq>" % (attrs, payload))

    def iq_error(self, iq, condition, kind="cancel"):
        self.iq_reply(iq, '<error type="%s"><%s xmlns="%s"/></error>'
                      % (kind, condition, NS_STANZAS), "error")

    def push(self, channel, sender, data):
        self.send('<message from=%s to=%s id=%s><push xmlns="%s" channel=%s><data>%s</data>'
                  '</push></message>'
                  % (quoteattr(sender), quoteattr(self.jid), quoteattr(secrets.token_hex(6)),
                     NS_PUSH, quoteattr(channel), base64.b64encode(data).decode("ascii")))

    # ---- input -----------------------------------------------------------------------------------

    async def run(self):
        try:
            while not self.closed:
                data = await self.reader.read(65536)
                if not data:
                    break
                self.received += len(data)
                if self.server.verbose:
                    # The SASL auth text carries the token: never written out.
                    shown = re.sub(rb"(<(?:[\w-]+:)?auth\b[^>]*>)[^<]*", rb"\1***", data)
                    sys.stderr.write("devcloud xmpp %s -> %r\n" % (self.peer, shown))
                try:
                    events = self.parser.feed(data)
                except XmlError:
                    self.stream_error("not-well-formed")
                    break
                for kind, value in events:
                    if self.closed:
                        break
                    await self.on_event(kind, value)
                if not self.closed:
                    self.server.store.publish_session(id(self), self.info())
        except (ConnectionError, OSError, asyncio.IncompleteReadError):
            pass
        finally:
            self.server.forget(self)
            self.server.store.publish_session(id(self), None)
            self.close()

    async def on_event(self, kind, value):
        if kind == "open":
            await self.on_open(*value)
        elif kind == "close":
            self.send("</stream:stream>")
            self.close()
        else:
            await self.on_stanza(value)

    async def on_open(self, name, attrs):
        self.stream_header()
        if name != _tag(NS_STREAM, "stream"):
            return self.stream_error("invalid-namespace")
        if attrs.get("to", "").lower() != self.server.domain:
            return self.stream_error("host-unknown")
        if await self.apply_fault("features"):
            return None
        mechanisms = ('<mechanisms xmlns="%s"><mechanism>X-OAUTH2</mechanism>'
                      '<mechanism>%s</mechanism></mechanisms>' % (NS_SASL, MECHANISM))
        if not self.tls:
            features = '<starttls xmlns="%s"><required/></starttls>%s' % (NS_TLS, mechanisms)
        elif self.user is None:
            features = mechanisms
        else:
            features = ('<bind xmlns="%s"/><session xmlns="%s"/>' % (NS_BIND, NS_SESSION))
        self.send("<stream:features>%s</stream:features>" % features)

    async def apply_fault(self, step, el=None):
        """Applies an injected fault for step; answers whether it replaced the normal handling."""
        fault = self.server.store.take_fault("/xmpp/" + step)
        if not fault:
            return False
        if fault.get("delay_ms"):
            await asyncio.sleep(fault["delay_ms"] / 1000.0)
        if fault.get("drop"):
            self.abort()
            return True
        if fault.get("body") is not None:
            if step == "features":
                self.send("<stream:features>%s</stream:features>" % fault["body"])
            else:
                self.send(fault["body"])
            return True
        if fault.get("status") is None:
            return False
        if step == "features":
            self.stream_error("internal-server-error")
        elif step == "starttls":
            self.send('<failure xmlns="%s"/></stream:stream>' % NS_TLS)
            self.close()
        elif step == "auth":
            self.send('<failure xmlns="%s"><not-authorized/></failure>' % NS_SASL)
            self.count_failure()
        else:
            self.iq_error(el, "internal-server-error", "wait")
        return True

    async def on_stanza(self, el):
        if await self.apply_fault(self.step_of(el), el):
            return None
        if not self.tls:
            if el.tag != _tag(NS_TLS, "starttls"):
                return self.stream_error("policy-violation")
            self.send('<proceed xmlns="%s"/>' % NS_TLS)
            await self.writer.drain()
            try:
                await self.writer.start_tls(self.server.ssl_context)
            except (OSError, ConnectionError, asyncio.TimeoutError) as err:
                if self.server.verbose:
                    sys.stderr.write("devcloud xmpp: TLS handshake failed: %s\n" % err)
                self.close()
                return None
            self.tls = True
            self.parser = StreamParser()
            return None
        if self.user is None:
            return self.on_auth(el)
        if el.tag == _tag(NS_CLIENT, "iq"):
            return self.on_iq(el)
        # Presence and messages from the client are accepted and go nowhere.
        return None

    def step_of(self, el):
        """The name under which faults for this stanza are injected: starttls, auth, bind,
        session, subscribe, ping, or the stanza's own name."""
        if not self.tls:
            return "starttls"
        if self.user is None:
            return "auth"
        if el.tag == _tag(NS_CLIENT, "iq") and len(el):
            return el[0].tag.rsplit("}", 1)[-1]
        return el.tag.rsplit("}", 1)[-1]

    def on_auth(self, el):
        if el.tag != _tag(NS_SASL, "auth"):
            return self.stream_error("not-authorized")
        if el.get("mechanism") != MECHANISM:
            self.send('<failure xmlns="%s"><invalid-mechanism/></failure>' % NS_SASL)
            return self.count_failure()
        user = self.check_token(el)
        if user is None:
            self.send('<failure xmlns="%s"><not-authorized/></failure>' % NS_SASL)
            return self.count_failure()
        self.user = user
        self.send('<success xmlns="%s"/>' % NS_SASL)
        self.parser = StreamParser()
        return None

    def count_failure(self):
        self.auth_failures += 1
        if self.auth_failures >= MAX_AUTH_FAILURES:
            self.send("</stream:stream>")
            self.close()

    def check_token(self, el):
        """The account that the auth element proves, or None."""
        try:
            raw = base64.b64decode((el.text or "").strip(), validate=True)
            _authzid, jid, token = raw.split(b"\0")
            jid = jid.decode("utf-8")
            token = token.decode("utf-8")
        except (binascii.Error, ValueError, UnicodeDecodeError):
            return None
        service = el.get(_tag(self.server.auth_namespace, "service"), "mail")
        if service != XMPP_SERVICE:
            return None
        user = self.server.store.token_user(token, XMPP_SERVICE)
        if user is None or "/" in jid or jid.lower() != user.lower():
            return None
        return user

    def on_iq(self, iq):
        kind = iq.get("type")
        if kind in ("result", "error"):
            return None
        if kind not in ("get", "set") or iq.get("id") is None:
            return self.iq_error(iq, "bad-request", "modify")
        child = iq[0] if len(iq) else None
        tag = child.tag if child is not None else None
        if kind == "set" and tag == _tag(NS_BIND, "bind"):
            if self.jid is not None:
                return self.iq_error(iq, "not-allowed")
            resource = (child.findtext(_tag(NS_BIND, "resource")) or "").strip()
            self.jid = "%s/%s%s" % (self.user, resource, secrets.token_hex(4).upper())
            return self.iq_reply(iq, '<bind xmlns="%s"><jid>%s</jid></bind>'
                                 % (NS_BIND, escape(self.jid)))
        if kind == "set" and tag == _tag(NS_SESSION, "session"):
            return self.iq_reply(iq)
        if self.jid is None:
            return self.iq_error(iq, "not-authorized", "auth")
        if kind == "get" and tag == _tag(NS_PING, "ping"):
            store = self.server.store
            with store.lock:
                store.pings += 1
                answer = store.answer_pings
                store.changed.notify_all()
            return self.iq_reply(iq) if answer else None
        if kind == "set" and tag == _tag(NS_PUSH, "subscribe"):
            to = iq.get("to")
            if to and to.lower() != self.user.lower():
                return self.iq_error(iq, "forbidden", "auth")
            items = child.findall(_tag(NS_PUSH, "item"))
            if not items or any(not item.get("channel") for item in items):
                return self.iq_error(iq, "bad-request", "modify")
            for item in items:
                entry = {"channel": item.get("channel"), "from": item.get("from", "")}
                if entry not in self.subscriptions:
                    self.subscriptions.append(entry)
            return self.iq_reply(iq)
        return self.iq_error(iq, "service-unavailable")

    def info(self):
        return {"peer": self.peer, "tls": self.tls, "user": self.user, "jid": self.jid,
                "subscriptions": list(self.subscriptions), "received": self.received}


class XmppServer:
    """Runs the XMPP service on its own thread with an asyncio loop."""

    def __init__(self, store, ssl_context, domain, auth_namespace, host="127.0.0.1", verbose=False):
        self.store = store
        self.ssl_context = ssl_context
        self.domain = domain
        self.host = host
        self.verbose = verbose
        self.auth_namespace = auth_namespace
        self.port = None
        self.loop = None
        self.thread = None
        self.server = None
        self.sessions_ = set()

    def start(self):
        ready = threading.Event()
        failure = []

        def run():
            self.loop = asyncio.new_event_loop()
            asyncio.set_event_loop(self.loop)
            try:
                self.server = self.loop.run_until_complete(
                    asyncio.start_server(self._accept, self.host, 0))
                self.port = self.server.sockets[0].getsockname()[1]
            except Exception as err:  # reported to the starting thread
                failure.append(err)
                ready.set()
                return
            ready.set()
            self.loop.run_forever()
            self.loop.close()

        self.thread = threading.Thread(target=run, daemon=True, name="devcloud-xmpp")
        self.thread.start()
        ready.wait()
        if failure:
            raise failure[0]
        self.store.push_hub = self
        return self

    async def _accept(self, reader, writer):
        self.store.count_connection("xmpp")
        session = Session(self, reader, writer)
        self.sessions_.add(session)
        await session.run()

    def forget(self, session):
        self.sessions_.discard(session)

    def _call(self, fn, timeout=10):
        """Runs fn on the loop thread and returns its result."""
        async def wrapper():
            return fn()
        return asyncio.run_coroutine_threadsafe(wrapper(), self.loop).result(timeout)

    def push(self, user, channel, sender, data):
        return self.push_raw(user, channel, sender, data)

    def push_raw(self, user, channel, sender, data, subscribed_only=True):
        """Pushes data on channel from sender to the bound sessions of user (to every one of them
        when subscribed_only is false)."""
        def deliver():
            count = 0
            for session in list(self.sessions_):
                if not session.jid or session.user != user or session.closed:
                    continue
                if subscribed_only and {"channel": channel, "from": sender} not in \
                        session.subscriptions:
                    continue
                session.push(channel, sender, data)
                count += 1
            return count
        return self._call(deliver)

    def drop_all(self):
        def drop():
            count = 0
            for session in list(self.sessions_):
                session.abort()
                self.store.publish_session(id(session), None)
                count += 1
            self.sessions_.clear()
            return count
        return self._call(drop)

    def stop(self):
        if self.loop is None:
            return
        if self.store.push_hub is self:
            self.store.push_hub = None
        try:
            self.drop_all()
        except Exception:
            pass
        self.loop.call_soon_threadsafe(self.server.close)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)
