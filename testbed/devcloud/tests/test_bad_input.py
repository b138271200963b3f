import json
import socket
import ssl
import unittest
import urllib.parse

from tests.harness import DevCloudCase

GARBAGE = [
    b"\x00\xff\xfe garbage\r\n\r\n",
    b"GET\r\n\r\n",
    b"POST /cloudprint/register HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
    b"POST /eprint/register HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",
    b"POST /jobs HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
    b"GET /" + b"a" * 70000 + b" HTTP/1.1\r\n\r\n",
    b"<?xml version='1.0'?><!DOCTYPE x [<!ENTITY a 'aaaa'>]><x>&a;</x>",
    b"<stream:stream xmlns:stream='http://etherx.jabber.org/streams' to='devcloud.test'>"
    b"<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>\x16\x03\x01garbage",
]


class BadInputTest(DevCloudCase):
    def ports(self):
        hosts = [("https", self.ep["cloudprint_url"]), ("http", self.ep["eprint_url"]),
                 ("https", self.ep["signin_url"]), ("http", self.ep["admin_url"])]
        ports = [(scheme, urllib.parse.urlsplit(url).port) for scheme, url in hosts]
        return ports + [("xmpp", self.ep["xmpp_port"])]

    def test_garbage_on_every_port_leaves_every_service_answering(self):
        for scheme, port in self.ports():
            for data in GARBAGE:
                with self.subTest(scheme=scheme, data=data[:30]):
                    sock = socket.create_connection(("127.0.0.1", port), 5)
                    try:
                        if scheme == "https":
                            try:
                                sock = self.ssl.wrap_socket(sock, server_hostname="127.0.0.1")
                            except (ssl.SSLError, OSError):
                                continue
                        sock.sendall(data)
                        sock.shutdown(socket.SHUT_WR)
                        while sock.recv(65536):
                            pass
                    except (ConnectionError, ssl.SSLError, socket.timeout):
                        pass
                    finally:
                        sock.close()
        # A TLS port spoken to in plain text, and the other way round.
        for port in (urllib.parse.urlsplit(self.ep["cloudprint_url"]).port, self.ep["xmpp_port"]):
            sock = socket.create_connection(("127.0.0.1", port), 5)
            sock.sendall(b"GET / HTTP/1.1\r\n\r\n")
            sock.close()
        token = self.tokens()["print_token"]
        self.assertEqual(200, self.cloud("list?proxy=p", token).status)
        self.assertEqual(405, self.request("GET", self.ep["eprint_url"] + "/retrieve").status)
        self.assertEqual(405, self.request("GET", self.ep["signin_url"]).status)

    def test_admin_refuses_malformed_json(self):
        cases = [
            ("POST", "/jobs", b"{not json"),
            ("POST", "/jobs", b"[1, 2]"),
            ("POST", "/jobs", json.dumps({"printer": ""}).encode()),
            ("POST", "/jobs", json.dumps({"printer": "x", "document_base64": "%%%"}).encode()),
            ("POST", "/jobs", json.dumps({"printer": "x", "tags": "t"}).encode()),
            ("POST", "/eprint/x", json.dumps({"email_address": 5}).encode()),
            ("POST", "/printers", json.dumps({"name": ["n"], "proxy": "p"}).encode()),
            ("POST", "/xmpp/push", json.dumps({"data": "x"}).encode()),
        ]
        for method, path, body in cases:
            with self.subTest(path=path, body=body):
                answer = self.request(method, self.ep["admin_url"] + path, body)
                self.assertEqual(400, answer.status, answer.body)
                self.assertIn("error", answer.json())
        self.assertEqual(404, self.admin("POST", "/jobs", {"printer": "nobody"})[0])
        self.assertEqual(404, self.admin("GET", "/nothing")[0])


if __name__ == "__main__":
    unittest.main()
