import http.client
import json
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse
import xml.etree.ElementTree as ET

from tests.harness import DEVCLOUD, DevCloudCase


class CloudPrintTest(DevCloudCase):
    def setUp(self):
        self.token = self.tokens()["print_token"]

    def test_requests_are_checked_for_token_and_proxy_header(self):
        xmpp_token = self.tokens()["xmpp_token"]
        cases = [
            ("no authorization", {"Authorization": ""}, 401),
            ("other scheme", {"Authorization": "Bearer " + self.token}, 401),
            ("unknown token", {"Authorization": "GoogleLogin auth=nope"}, 403),
            ("token of another service", {"Authorization": "GoogleLogin auth=" + xmpp_token}, 403),
            ("no proxy header", {"X-CloudPrint-Proxy": ""}, 403),
            ("both headers", {}, 200),
        ]
        for name, headers, status in cases:
            with self.subTest(name):
                answer = self.cloud("list?proxy=p", self.token, headers=headers)
                self.assertEqual(status, answer.status, answer.body)

    def test_second_account_has_its_own_printers_and_jobs(self):
        status, _ = self.admin("POST", "/accounts", {"user": "second@devcloud.test", "password": "pw"})
        self.assertEqual(200, status)
        self.assertEqual(409, self.admin("POST", "/accounts", {"user": "second@devcloud.test",
                                                               "password": "pw"})[0])
        self.assertEqual(400, self.admin("POST", "/accounts", {"user": "third@devcloud.test"})[0])
        status, second = self.admin("POST", "/tokens", {"user": "second@devcloud.test"})
        self.assertEqual((200, "second@devcloud.test"), (status, second["user"]))
        mine = self.register(self.token, name="Shared", proxy="proxy-two")
        job = self.queue(mine["id"])
        other = second["print_token"]
        self.assertEqual([], self.cloud("list?proxy=proxy-two", other).json()["printers"])
        answer = self.cloud("control?jobid=%s&status=DONE" % job, other).json()
        self.assertEqual((False, "Unknown job.", 404), (answer["success"], answer["message"], answer["errorCode"]))
        answer = self.cloud("fetch?printerid=" + mine["id"], other).json()
        self.assertEqual((False, "Unknown printer.", 404), (answer["success"], answer["message"], answer["errorCode"]))

    def test_register_list_update_delete(self):
        printer = self.register(self.token, name="A%2bB", proxy="proxy-reg",
                                extra=[("tag", "__cp__a=1"), ("tag", "__cp__tagshash=h1")])
        self.assertEqual("A+B", printer["name"])
        self.assertEqual(["__cp__a=1", "__cp__tagshash=h1"], printer["tags"])
        self.register(self.token, name="Elsewhere", proxy="proxy-other")

        listed = self.cloud("list?proxy=proxy-reg", self.token).json()
        self.assertTrue(listed["success"])
        self.assertEqual([printer["id"]], [p["id"] for p in listed["printers"]])
        self.assertEqual("caps-1", listed["printers"][0]["capsHash"])

        update = "update?printerid=" + printer["id"]
        self.assertTrue(self.cloud(update, self.token, [("status", "offline")]).json()["success"])
        self.assertTrue(self.cloud(update, self.token, [
            ("remove_tag", "__cp__.*"), ("tag", "__cp__b=2"), ("tag", "__cp__tagshash=h2"),
            ("capabilities", "*PPD new", "application/pagemaker"), ("capsHash", "caps-2"),
            ("defaults", "{}", "application/json")]).json()["success"])
        self.assertTrue(self.cloud(update, self.token).json()["success"])  # GET without form
        status, stored = self.admin("GET", "/printers/" + printer["id"])
        self.assertEqual(("offline", "caps-2", "*PPD new", "{}", "A+B"),
                         (stored["status"], stored["capsHash"], stored["capabilities"],
                          stored["defaults"], stored["name"]))
        self.assertEqual(["__cp__b=2", "__cp__tagshash=h2"], stored["tags"])

        self.assertTrue(self.cloud("delete?printerid=" + printer["id"], self.token).json()["success"])
        self.assertEqual([], self.cloud("list?proxy=proxy-reg", self.token).json()["printers"])
        again = self.cloud("delete?printerid=" + printer["id"], self.token).json()
        self.assertFalse(again["success"])

    def test_admin_shows_hashes_computed_the_connector_way(self):
        from devcloudlib import digest
        caps = "*PPD-Adobe: \"4.3\""
        printer = self.register(self.token, name="Hashed", extra=[("tag", "__cp__b=2"),
                                                                   ("tag", "__cp__a=1")])
        status, stored = self.admin("GET", "/printers/" + printer["id"])
        self.assertEqual(digest.md5_variant(caps), stored["computed_caps_hash"])
        self.assertEqual(digest.md5_variant("a1b2"), stored["computed_tags_hash"])

    def test_admin_made_printer_is_listed_for_its_proxy(self):
        status, made = self.admin("POST", "/printers", {"name": "Gone", "proxy": "proxy-made",
                                                        "capsHash": "c", "tags": ["__cp__x=1"]})
        self.assertEqual(200, status, made)
        listed = self.cloud("list?proxy=proxy-made", self.token).json()["printers"]
        self.assertEqual([(made["id"], "Gone", "c", ["__cp__x=1"])],
                         [(p["id"], p["name"], p["capsHash"], p["tags"]) for p in listed])
        self.assertEqual(400, self.admin("POST", "/printers", {"name": "NoProxy"})[0])

    def test_register_refuses_incomplete_forms(self):
        for missing in ("proxy", "printer", "capabilities"):
            with self.subTest(missing):
                parts = [(n, "v") for n in ("proxy", "printer", "capabilities") if n != missing]
                answer = self.cloud("register", self.token, parts)
                self.assertEqual(200, answer.status)
                self.assertFalse(answer.json()["success"])
        bad = self.cloud("register", self.token, headers={"Content-Type": "multipart/form-data"},
                         method="POST")
        self.assertFalse(bad.json()["success"])
        broken = self.request("POST", self.ep["cloudprint_url"] + "/register", b"--x\r\nnonsense",
                              {"Authorization": "GoogleLogin auth=" + self.token,
                               "X-CloudPrint-Proxy": "Chrome",
                               "Content-Type": "multipart/form-data"})
        self.assertEqual(400, broken.status)
        self.assertEqual(404, self.cloud("nosuchaction", self.token).status)

    def test_fetch_download_and_control(self):
        printer = self.register(self.token, name="Jobs", proxy="proxy-jobs")
        fetch = "fetch?printerid=%s&deb=poll" % printer["id"]
        empty = self.cloud(fetch, self.token).json()
        self.assertFalse(empty["success"])
        self.assertEqual(self.ep["user"], empty["request"]["user"])

        job_id = self.queue(printer["id"], b"\x89PNG data", title="Photo", content_type="image/png",
                            ticket={"PageSize": "A4"}, tags=["From Tavex ePrint", "x"])
        jobs = self.cloud(fetch, self.token).json()
        self.assertTrue(jobs["success"])
        self.assertEqual(1, len(jobs["jobs"]))
        job = jobs["jobs"][0]
        self.assertEqual((job_id, "Photo", "image/png", ["From Tavex ePrint", "x"]),
                         (job["id"], job["title"], job["contentType"], job["tags"]))
        document = self.cloud(job["fileUrl"], self.token, headers={"Accept": "image/png"})
        self.assertEqual((200, b"\x89PNG data", "image/png"),
                         (document.status, document.body, document.headers["Content-Type"]))
        ticket = self.cloud(job["ticketUrl"], self.token)
        self.assertEqual({"PageSize": "A4"}, ticket.json())
        self.assertEqual(403, self.cloud(job["fileUrl"], "bad-token").status)

        self.assertEqual("queued", self.admin("GET", "/jobs/" + job_id)[1]["status"])
        control = "control?jobid=%s&status=" % job_id
        self.assertTrue(self.cloud(control + "in_progress", self.token).json()["success"])
        self.assertFalse(self.cloud(fetch, self.token).json()["success"])  # no longer queued
        self.assertFalse(self.cloud(control + "unknown", self.token).json()["success"])
        self.assertTrue(self.cloud(control + "done", self.token).json()["success"])
        status, stored = self.admin("GET", "/jobs/%s?status=done&timeout_ms=5000" % job_id)
        self.assertEqual(("done", ["in_progress", "done"]), (stored["status"], stored["reported"]))
        self.assertFalse(self.cloud("control?jobid=nope&status=done", self.token).json()["success"])

    def test_admin_waits_for_a_reported_status(self):
        printer = self.register(self.token, name="Waited", proxy="proxy-wait")
        job_id = self.queue(printer["id"])
        answers = []
        waiter = threading.Thread(target=lambda: answers.append(self.admin(
            "GET", "/jobs/%s?status=error&timeout_ms=20000" % job_id)))
        waiter.start()
        self.cloud("control?jobid=%s&status=error" % job_id, self.token)
        waiter.join()
        self.assertEqual("error", answers[0][1]["status"])
        status, answer = self.admin("GET", "/requests?path=/cloudprint/control&min_count=1"
                                           "&timeout_ms=20000")
        self.assertEqual(1, len([r for r in answer["requests"] if job_id in r["query"]]))

    def test_job_urls_and_served_type_can_be_chosen(self):
        printer = self.register(self.token, name="Chosen", proxy="proxy-chosen")
        other = self.ep["cloudprint_url"].replace("127.0.0.1", "localhost")
        job_id = self.queue(printer["id"], content_type="image/jpeg", served_content_type="",
                            file_url=other + "/download?id=ignored", ticket_url=other + "/t")
        job = self.cloud("fetch?printerid=" + printer["id"], self.token).json()["jobs"][0]
        self.assertEqual((other + "/download?id=ignored", other + "/t"),
                         (job["fileUrl"], job["ticketUrl"]))
        document = self.cloud("download?id=" + job_id, self.token)
        self.assertIsNone(document.headers["Content-Type"])

    def test_injected_faults(self):
        printer = self.register(self.token, name="Faulty", proxy="proxy-fault")
        fetch = "fetch?printerid=" + printer["id"]
        self.admin("POST", "/faults", {"path": "/cloudprint/fetch", "status": 500, "count": 2})
        self.assertEqual([500, 500, 200],
                         [self.cloud(fetch, self.token).status for _ in range(3)])
        self.admin("POST", "/faults", {"path": "/cloudprint/fetch", "body": "<html>oops</html>"})
        self.assertEqual(b"<html>oops</html>", self.cloud(fetch, self.token).body)
        self.admin("POST", "/faults", {"path": "/cloudprint/fetch", "delay_ms": 50, "status": 401})
        self.assertEqual(401, self.cloud(fetch, self.token).status)
        self.admin("POST", "/faults", {"path": "/cloudprint/", "drop": True})
        with self.assertRaises(OSError):
            self.cloud(fetch, self.token)
        self.assertEqual(200, self.cloud(fetch, self.token).status)
        for bad in ({"path": "x", "status": 500}, {"path": "/a"}, {"path": "/a", "status": "500"},
                    {"path": "/a", "status": 500, "count": 0}):
            with self.subTest(bad=bad):
                self.assertEqual(400, self.admin("POST", "/faults", bad)[0])

    def test_a_stale_list_answer_lists_given_printers_first(self):
        own = self.register(self.token, name="Real", proxy="proxy-stale")
        stale = {"id": "stale-1", "name": "Real", "proxy": "proxy-stale"}
        self.assertEqual(200, self.admin("POST", "/faults", {"path": "/cloudprint/list",
                                                           "list_first": [stale]})[0])
        listed = self.cloud("list?proxy=proxy-stale", self.token).json()["printers"]
        self.assertEqual(["stale-1", own["id"]], [p["id"] for p in listed])
        # One answer only; an answer without a list of printers is sent as it is.
        listed = self.cloud("list?proxy=proxy-stale", self.token).json()["printers"]
        self.assertEqual([own["id"]], [p["id"] for p in listed])
        self.admin("POST", "/faults", {"path": "/cloudprint/list", "list_first": [stale]})
        refused = self.cloud("list", self.token).json()
        self.assertEqual((False, None), (refused["success"], refused.get("printers")))
        for bad in ({"path": "/cloudprint/list", "list_first": "x"},
                    {"path": "/cloudprint/list", "list_first": ["x"]}):
            with self.subTest(bad=bad):
                self.assertEqual(400, self.admin("POST", "/faults", bad)[0])

    def test_endless_and_trickling_answers_for_one_job(self):
        printer = self.register(self.token, name="Slow", proxy="proxy-slow")
        slow = self.queue(printer["id"], b"%PDF-1.4 slow")
        other = self.queue(printer["id"], b"%PDF-1.4 other")
        base = self.ep["cloudprint_url"]
        self.admin("POST", "/faults", {"path": "/cloudprint/download?id=" + slow, "trickle_bps": 40})
        self.admin("POST", "/faults", {"path": "/cloudprint/ticket", "endless": True, "body": "ab"})
        self.assertEqual(b"%PDF-1.4 other", self.cloud(base + "/download?id=" + other, self.token).body)
        self.assertEqual(b"%PDF-1.4 slow", self.cloud(base + "/download?id=" + slow, self.token).body)
        split = urllib.parse.urlsplit(base)
        conn = http.client.HTTPSConnection(split.hostname, split.port, context=self.ssl, timeout=30)
        conn.request("GET", split.path + "/ticket?jobid=" + slow,
                     headers={"Authorization": "GoogleLogin auth=" + self.token})
        answer = conn.getresponse()
        self.assertEqual((200, b"abab"), (answer.status, answer.read(4)))
        self.assertEqual(1 << 20, len(answer.read(1 << 20)))  # and on, until the client leaves
        conn.close()
        self.assertEqual(400, self.admin("POST", "/faults", {"path": "/a", "trickle_bps": 0})[0])

    def test_a_kept_connection_idle_past_the_keepalive_timeout_meets_a_close(self):
        for bad in ({"timeout_ms": "200"}, {"timeout_ms": -1}, {"timeout_ms": True}):
            with self.subTest(bad=bad):
                self.assertEqual(400, self.admin("POST", "/keepalive", bad)[0])
        split = urllib.parse.urlsplit(self.ep["cloudprint_url"])
        closed = self.admin("GET", "/connections")[1]["idle_closed"].get("cloudprint", 0)
        self.assertEqual(200, self.admin("POST", "/keepalive", {"timeout_ms": 300})[0])
        headers = {"Authorization": "GoogleLogin auth=" + self.token, "X-CloudPrint-Proxy": "Chrome"}
        conn = http.client.HTTPSConnection(split.hostname, split.port, context=self.ssl, timeout=30)
        try:
            for _ in range(2):  # back to back: kept
                conn.request("GET", split.path + "/list?proxy=idle", headers=headers)
                answer = conn.getresponse()
                answer.read()
                self.assertEqual(200, answer.status)
            time.sleep(0.6)  # the idle time itself is what is tested
            conn.request("GET", split.path + "/list?proxy=idle", headers=headers)
            with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
                conn.getresponse()
        finally:
            conn.close()
            self.admin("POST", "/keepalive", {"timeout_ms": None})
        self.assertEqual(closed + 1,
                         self.admin("GET", "/connections")[1]["idle_closed"]["cloudprint"])

    def test_a_fault_after_the_request_spoils_only_the_answer(self):
        printer = self.register(self.token, name="Answerless", proxy="proxy-after")
        # fault on the report -> what the client gets, what the cloud has recorded
        cases = [
            ({"drop": True}, OSError, []),
            ({"drop": True, "after": True}, OSError, ["in_progress"]),
            ({"status": 503, "after": True}, 503, ["in_progress"]),
            ({"body": "<html>", "after": True}, b"<html>", ["in_progress"]),
            ({"delay_ms": 20, "after": True}, 200, ["in_progress"]),
        ]
        for fault, answer, reported in cases:
            with self.subTest(fault=fault):
                job_id = self.queue(printer["id"])
                self.admin("POST", "/faults", dict(fault, path="/cloudprint/control"))
                control = "control?jobid=%s&status=in_progress" % job_id
                if answer is OSError:
                    with self.assertRaises(OSError):
                        self.cloud(control, self.token)
                else:
                    got = self.cloud(control, self.token)
                    self.assertEqual(answer, got.body if isinstance(answer, bytes) else got.status)
                self.assertEqual(reported, self.admin("GET", "/jobs/" + job_id)[1]["reported"])
        self.assertEqual(400, self.admin("POST", "/faults", {"path": "/a", "drop": True,
                                                             "after": 1})[0])

    def test_a_fault_with_a_lifetime_lapses_unused(self):
        printer = self.register(self.token, name="Passing", proxy="proxy-passing")
        fetch = "fetch?printerid=" + printer["id"]
        self.admin("DELETE", "/faults")
        self.admin("POST", "/faults", {"path": "/cloudprint/fetch", "status": 503, "for_ms": 1})
        self.admin("POST", "/faults", {"path": "/cloudprint/list", "status": 500,
                                       "for_ms": 600000})
        time.sleep(0.02)  # the first one's lifetime passes; no event to wait for
        self.assertEqual(["/cloudprint/list"], [f["path"] for f in self.admin("GET", "/faults")[1]
                                                ["faults"]])
        self.assertEqual(200, self.cloud(fetch, self.token).status)
        self.assertEqual(500, self.cloud("list?proxy=proxy-passing", self.token).status)
        self.assertEqual(400, self.admin("POST", "/faults", {"path": "/a", "drop": True,
                                                             "for_ms": 0})[0])

    def test_faults_that_take_every_nth_request_share_a_path(self):
        printer = self.register(self.token, name="Mixed", proxy="proxy-mixed")
        fetch = "fetch?printerid=" + printer["id"]
        self.admin("DELETE", "/faults")
        # The first of every three requests is dropped, the first of every two of the rest answered
        # 503 as HTML: dropped, 503, passed, dropped, 503, passed.
        self.admin("POST", "/faults", {"path": "/cloudprint/fetch", "drop": True, "every": 3,
                                       "count": 100})
        self.admin("POST", "/faults", {"path": "/cloudprint/fetch", "status": 503, "every": 2,
                                       "count": 100, "content_type": "text/html"})
        seen = []
        for _ in range(6):
            try:
                answer = self.cloud(fetch, self.token)
                seen.append((answer.status, answer.headers["Content-Type"]))
            except OSError:
                seen.append("dropped")
        self.assertEqual(["dropped", (503, "text/html"), (200, "application/json; charset=UTF-8")] * 2, seen)
        self.admin("DELETE", "/faults")
        for bad in ({"every": 0}, {"every": "2"}, {"content_type": 1}):
            with self.subTest(bad=bad):
                self.assertEqual(400, self.admin("POST", "/faults", dict(bad, path="/a",
                                                                         status=500))[0])

    def test_request_log_keeps_form_order_and_masks_token(self):
        self.admin("DELETE", "/requests")
        self.register(self.token, name="Logged", proxy="proxy-log")
        self.cloud("list?proxy=proxy-log", self.token)
        status, log = self.admin("GET", "/requests?service=cloudprint&path=/cloudprint/reg")
        self.assertEqual(1, len(log["requests"]))
        entry = log["requests"][0]
        self.assertEqual(["proxy", "printer", "description", "status", "capabilities", "capsHash"],
                         [f["name"] for f in entry["form"]])
        self.assertEqual("application/pagemaker", entry["form"][4]["content_type"])
        self.assertEqual("GoogleLogin auth=***", entry["headers"]["Authorization"])
        self.assertNotIn(self.token, str(log))

    def test_submit_command_queues_a_job(self):
        printer = self.register(self.token, name="Shell", proxy="proxy-shell")
        path = self.state_dir + "/doc.pdf"
        with open(path, "wb") as out:
            out.write(b"%PDF-1.4 shell")
        out = subprocess.run([sys.executable, DEVCLOUD, "submit", "--state-dir", self.state_dir,
                              "--printer", "Shell", path, "--ticket", '{"copies": "2"}',
                              "--tag", "t1"], capture_output=True, text=True, check=True).stdout
        self.assertTrue(out.endswith("}\n"), out)  # a line of its own in a shell
        job = self.admin("GET", "/jobs/" + json.loads(out)["id"])[1]
        self.assertEqual((printer["id"], "application/pdf", ["t1"], "doc.pdf"),
                         (job["printer"], job["content_type"], job["tags"], job["title"]))


    def test_config_xml_command_points_the_connector_here(self):
        out = subprocess.run([sys.executable, DEVCLOUD, "config-xml", "--state-dir",
                              self.state_dir, "--webui-port", "18000", "--log-level", "info",
                              "--plugin-config-path", "/tmp/p&q/configuration.plist"],
                             capture_output=True, text=True, check=True).stdout
        root = ET.fromstring(out)
        self.assertEqual("config", root.tag)
        self.assertEqual((self.ep["cloudprint_url"], self.ep["eprint_url"], self.ep["signin_url"],
                          self.ep["ca_file"], str(self.ep["xmpp_port"]), "18000", "info",
                          "/tmp/p&q/configuration.plist"),
                         (root.findtext("cloudprint_service_url"),
                          root.findtext("tavexeprint_service_url"), root.findtext("signin_url"),
                          root.findtext("ca_file"), root.findtext("xmpp/port"),
                          root.findtext("webui/port"), root.findtext("log/level"),
                          root.findtext("plugin_config_path")))


class CommandsBeforeTheSignInTest(DevCloudCase):
    """A devcloud of its own: no connector has registered a printer yet."""

    def run_command(self, *args):
        return subprocess.run([sys.executable, DEVCLOUD, args[0], "--state-dir", self.state_dir]
                              + list(args[1:]), capture_output=True, text=True)

    def test_a_printer_not_there_says_where_printers_come_from_and_a_large_document_its_size(self):
        path = self.state_dir + "/doc.pdf"
        with open(path, "wb") as out:
            out.write(b"%PDF-1.4 early")
        sign_in = ("; the connector registers its printers after its sign-in: sign in on its web "
                   "user interface, wait until the page lists the printers, and try again\n")
        cases = [
            ("submit", ["submit", "--printer", "Tavex_AiO_500", path],
             "devcloud submit: no printer with id or name 'Tavex_AiO_500': devcloud has no "
             "printers yet" + sign_in),
            ("eprint", ["eprint", "--printer", "Tavex_AiO_500", "--address", "a@eprint.test"],
             "devcloud eprint: printer 'Tavex_AiO_500' is not registered with the e-mail print "
             "service: devcloud has no printers yet" + sign_in),
        ]
        for name, args, said in cases:
            with self.subTest(name):
                done = self.run_command(*args)
                self.assertEqual((1, "", said), (done.returncode, done.stdout, done.stderr))
        self.register(self.tokens()["print_token"], name="Shell", proxy="proxy-early")
        done = self.run_command("submit", "--printer", "Other", path)
        self.assertEqual((1, "devcloud submit: no printer with id or name 'Other': devcloud has "
                             "'Shell'" + sign_in), (done.returncode, done.stderr))
        # Base64 makes a document of 48 MiB and a byte more than a request may carry: refused
        # before it is sent, with its size and the limit, not with a broken pipe.
        size = 48 * 1024 * 1024 + 1
        with open(path, "wb") as out:
            out.truncate(size)
        done = self.run_command("submit", "--printer", "Shell", path)
        self.assertEqual((2, "devcloud submit: %s is 48.0 MiB (%d bytes); devcloud takes a document "
                             "of up to about 48 MiB (a request to it is at most 64 MiB, and the "
                             "document goes in it Base64-encoded, a third larger)\n" % (path, size)),
                         (done.returncode, done.stderr))
        self.assertEqual([], self.admin("GET", "/jobs")[1]["jobs"])


if __name__ == "__main__":
    unittest.main()
