"""Command line: devcloud serve | submit | eprint | config-xml | sample-pdf."""

import argparse
import base64
import json
import mimetypes
import os
import sys
import urllib.error
import urllib.parse
import urllib.request
from xml.sax.saxutils import escape

from .httpbase import MAX_BODY
from .pdf import one_page_pdf
from .server import serve_until_signal


MIB = 1024 * 1024


def _endpoints(args):
    try:
        with open(os.path.join(args.state_dir, "endpoints.json")) as src:
            return json.load(src)
    except (OSError, ValueError) as err:
        sys.stderr.write("devcloud %s: no running devcloud in %s (%s)\n"
                         % (args.command, args.state_dir, err))
        return None


def _config_xml(args):
    """The connector's config.xml settings that point it at this devcloud."""
    endpoints = _endpoints(args)
    if endpoints is None:
        return 2
    values = [("cloudprint_service_url", endpoints["cloudprint_url"]),
              ("tavexeprint_service_url", endpoints["eprint_url"]),
              ("signin_url", endpoints["signin_url"]),
              ("ca_file", endpoints["ca_file"])]
    if args.plugin_config_path:
        values.append(("plugin_config_path", args.plugin_config_path))
    xmpp = [("host", endpoints["xmpp_host"]), ("port", str(endpoints["xmpp_port"])),
            ("auth_namespace", endpoints["xmpp_auth_namespace"]),
            ("push_channel", endpoints["push_channel"])]
    lines = ['<?xml version="1.0" encoding="utf-8"?>', "<config>"]
    lines += ["  <%s>%s</%s>" % (k, escape(v), k) for k, v in values]
    lines += ["  <xmpp>"] + ["    <%s>%s</%s>" % (k, escape(v), k) for k, v in xmpp] + ["  </xmpp>"]
    if args.webui_port:
        lines += ["  <webui>", "    <port>%d</port>" % args.webui_port, "  </webui>"]
    if args.log_level:
        lines += ["  <log>", "    <level>%s</level>" % escape(args.log_level), "  </log>"]
    lines.append("</config>")
    sys.stdout.write("\n".join(lines) + "\n")
    return 0


def _admin_post(args, route, body):
    """POSTs body (a JSON object, or its encoded bytes) to the admin API and prints the answer, a
    line of its own."""
    endpoints = _endpoints(args)
    if endpoints is None:
        return 2
    data = body if isinstance(body, bytes) else json.dumps(body).encode("utf-8")
    request = urllib.request.Request(endpoints["admin_url"] + route, data=data,
                                     headers={"Content-Type": "application/json"}, method="POST")
    try:
        with urllib.request.urlopen(request, timeout=30) as answer:
            sys.stdout.write(answer.read().decode("utf-8").rstrip("\n") + "\n")
    except urllib.error.HTTPError as err:
        text = err.read().decode("utf-8", "replace")
        try:
            text = json.loads(text)["error"]
        except (ValueError, KeyError, TypeError):
            pass
        sys.stderr.write("devcloud %s: %s\n" % (args.command, text.rstrip("\n")))
        return 1
    except OSError as err:
        sys.stderr.write("devcloud %s: %s\n" % (args.command, err))
        return 1
    return 0


def _eprint(args):
    if args.withdraw:
        body = {"enabled": False}
    else:
        body = {"email_address": args.address}
    return _admin_post(args, "/eprint/" + urllib.parse.quote(args.printer, safe=""), body)


def _submit(args):
    try:
        ticket = json.loads(args.ticket) if args.ticket else {}
    except ValueError as err:
        sys.stderr.write("devcloud submit: --ticket is not JSON: %s\n" % err)
        return 2
    try:
        with open(args.file, "rb") as doc:
            document = doc.read()
    except OSError as err:
        sys.stderr.write("devcloud submit: %s\n" % err)
        return 2
    content_type = args.content_type or mimetypes.guess_type(args.file)[0] or "application/pdf"
    body = {"printer": args.printer, "title": args.title or os.path.basename(args.file),
            "content_type": content_type,
            "document_base64": base64.b64encode(document).decode("ascii"),
            "ticket": ticket, "tags": args.tag or []}
    data = json.dumps(body).encode("utf-8")
    if len(data) > MAX_BODY:
        # Sent, it would be refused unread, and the refusal lost to a broken pipe.
        sys.stderr.write("devcloud submit: %s is %.1f MiB (%d bytes); devcloud takes a document of "
                         "up to about %d MiB (a request to it is at most %d MiB, and the document "
                         "goes in it Base64-encoded, a third larger)\n"
                         % (args.file, len(document) / MIB, len(document),
                            MAX_BODY * 3 // 4 // MIB, MAX_BODY // MIB))
        return 2
    return _admin_post(args, "/jobs", data)


def _sample_pdf(args):
    try:
        with open(args.file, "wb") as out:
            out.write(one_page_pdf(args.text))
    except OSError as err:
        sys.stderr.write("devcloud sample-pdf: %s\n" % err)
        return 1
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(prog="devcloud", description=__doc__)
    sub = parser.add_subparsers(dest="command", required=True)
    serve = sub.add_parser("serve", help="run every service until SIGTERM or SIGINT")
    serve.add_argument("--state-dir", required=True)
    serve.add_argument("--user", help="account e-mail address (default tester@devcloud.test)")
    serve.add_argument("--password", help="account password (default: a random one, see "
                                          "endpoints.json)")
    serve.add_argument("--verbose", action="store_true", help="log every request on stderr")
    serve.add_argument("--captcha-over-http", action="store_true",
                       help="serve captcha pictures over plain http on loopback and name them by "
                            "that absolute URL, so that a browser shows them without trusting the "
                            "test CA")
    serve.add_argument("--keepalive-timeout", type=float, metavar="SECONDS",
                       help="close kept connections idle for longer than this, like nginx's "
                            "keepalive_timeout (a request arriving on one goes unanswered)")
    submit = sub.add_parser("submit", help="queue a job on a running devcloud")
    submit.add_argument("--state-dir", required=True)
    submit.add_argument("--printer", required=True, help="printer id or name")
    submit.add_argument("--ticket", help="the job ticket as JSON")
    submit.add_argument("--tag", action="append", help="a job tag (repeatable)")
    submit.add_argument("--title")
    submit.add_argument("--content-type")
    submit.add_argument("file")
    eprint = sub.add_parser("eprint", help="give a printer an e-mail address, or withdraw it, "
                                           "as the e-mail print service does")
    eprint.add_argument("--state-dir", required=True)
    eprint.add_argument("--printer", required=True, help="printer id or name")
    change = eprint.add_mutually_exclusive_group(required=True)
    change.add_argument("--address", help="the address to enable")
    change.add_argument("--withdraw", action="store_true", help="disable the printer's address")
    config = sub.add_parser("config-xml", help="print a connector config.xml that points at a "
                                               "running devcloud")
    config.add_argument("--state-dir", required=True)
    config.add_argument("--webui-port", type=int, help="also set the web user interface port")
    config.add_argument("--log-level", choices=["trace", "debug", "info", "warning", "error", "critical"],
                        help="also set the connector's log level")
    config.add_argument("--plugin-config-path", help="also set the device plug-in configuration "
                                                     "(testbed/plugin/demo-config writes one)")
    sample = sub.add_parser("sample-pdf", help="write a one-page PDF to print")
    sample.add_argument("--text", default="Skyrelay test page",
                        help="the line the page shows (ASCII)")
    sample.add_argument("file")
    args = parser.parse_args(argv)
    if args.command == "serve":
        try:
            if args.keepalive_timeout is not None and args.keepalive_timeout < 0:
                raise ValueError("--keepalive-timeout must not be negative")
            return serve_until_signal(args.state_dir, args.user, args.password, args.verbose,
                                      args.captcha_over_http, args.keepalive_timeout)
        except ValueError as err:
            parser.error(str(err))
    if args.command == "config-xml":
        return _config_xml(args)
    if args.command == "sample-pdf":
        return _sample_pdf(args)
    if args.command == "eprint":
        return _eprint(args)
    return _submit(args)
