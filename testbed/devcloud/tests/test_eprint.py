import json
import subprocess
import sys
import unittest

from devcloudlib import digest
from tests.harness import DEVCLOUD, DevCloudCase, multipart

REGISTER_KEY = digest.md5_variant("Desk" + "00:11:22:33:44:55" + "usb")


class EPrintTest(DevCloudCase):
    def post(self, action, parts):
        ctype, body = multipart(parts)
        answer = self.request("POST", self.ep["eprint_url"] + "/" + action, body,
                              {"Content-Type": ctype})
        self.assertEqual(200, answer.status, answer.body)
        return answer.json()

    def register(self, printer_id, key=REGISTER_KEY):
        return self.post("register", [("printerTsn", "0000000"), ("registerKey", key),
                                      ("printerId", printer_id), ("PID", "1a2b"),
                                      ("printerModel", "")])

    def retrieve(self, printer_id, key=None):
        return self.post("retrieve", [("printerId", printer_id),
                                      ("retrieveKey", key or digest.retrieve_key(REGISTER_KEY))])

    def test_register_retrieve_enable_update_delete(self):
        self.assertFalse(self.retrieve("p-1")["success"])
        self.assertTrue(self.register("p-1")["success"])
        found = self.retrieve("p-1")
        self.assertEqual((True, False), (found["success"], found["enabled"]))

        status, entry = self.admin("POST", "/eprint/p-1", {"email_address": "desk@print.test"})
        self.assertEqual(200, status)
        found = self.retrieve("p-1")
        self.assertEqual((True, "desk@print.test"), (found["enabled"], found["emailAddress"]))
        self.assertTrue(found["addressEnabledTime"])

        self.assertTrue(self.post("update", [("registerKey", REGISTER_KEY), ("printerId", "p-1"),
                                             ("printerTsn", "SN1"), ("PID", "1a2b"),
                                             ("printerModel", "M")])["success"])
        reg = self.admin("GET", "/eprint")[1]["registrations"]
        self.assertEqual([("p-1", "SN1", "M")],
                         [(r["printerId"], r["printerTsn"], r["printerModel"]) for r in reg
                          if r["printerId"] == "p-1"])

        deleted = self.post("delete", [("printerId", "p-1"),
                                       ("deleteKey", digest.delete_key(REGISTER_KEY))])
        self.assertTrue(deleted["success"])
        self.assertFalse(self.retrieve("p-1")["success"])

    def test_wrong_keys_are_refused(self):
        self.register("p-2")
        other = digest.md5_variant("other")
        self.assertFalse(self.retrieve("p-2", digest.retrieve_key(other))["success"])
        self.assertFalse(self.retrieve("p-2", REGISTER_KEY)["success"])  # not Base64 of the key
        self.assertFalse(self.post("delete", [("printerId", "p-2"),
                                              ("deleteKey", digest.delete_key(other))])["success"])
        self.assertFalse(self.post("update", [("registerKey", other), ("printerId", "p-2")])
                         ["success"])
        self.assertTrue(self.retrieve("p-2")["success"])

    def test_new_register_key_starts_a_fresh_registration(self):
        self.register("p-3")
        self.admin("POST", "/eprint/p-3", {"email_address": "old@print.test"})
        new_key = digest.md5_variant("Desk" + "66:77:88:99:aa:bb" + "usb")
        self.assertTrue(self.register("p-3", new_key)["success"])
        found = self.retrieve("p-3", digest.retrieve_key(new_key))
        self.assertEqual((True, False, ""), (found["success"], found["enabled"],
                                             found["emailAddress"]))

    def test_enabling_and_disabling_queue_the_tagged_job_for_the_printer(self):
        token = self.tokens()["print_token"]
        printer = DevCloudCase.register(self, token, name="Desk", proxy="proxy-eprint")
        self.register(printer["id"])
        fetch = "fetch?printerid=" + printer["id"]
        cases = [({"email_address": "desk@print.test"}, "QUEN Enabled", b"desk@print.test"),
                 ({"enabled": False}, "QUEN Disabled", b"is off")]
        for change, tag, notice in cases:
            with self.subTest(tag):
                status, answer = self.admin("POST", "/eprint/" + printer["id"], change)
                self.assertEqual(200, status, answer)
                listed = self.cloud(fetch, token).json()
                self.assertTrue(listed["success"], listed)
                job = [j for j in listed["jobs"] if j["id"] == answer["job"]]
                self.assertEqual(1, len(job), listed)
                self.assertEqual(([tag], "application/pdf"), (job[0]["tags"], job[0]["contentType"]))
                # A printable page, which the connector prints and reports as it does any job.
                document = self.cloud(job[0]["fileUrl"], token).body
                self.assertTrue(document.startswith(b"%PDF-1.4"))
                self.assertIn(notice, document)
                self.assertTrue(self.cloud("control?jobid=%s&status=DONE" % answer["job"],
                                           token).json()["success"])
        # An address of a printer that the cloud does not list has no printer to tell.
        self.register("p-5")
        status, answer = self.admin("POST", "/eprint/p-5", {"email_address": "x@print.test"})
        self.assertEqual((200, None), (status, answer["job"]))

    def test_eprint_command_takes_the_printer_name(self):
        token = self.tokens()["print_token"]
        printer = DevCloudCase.register(self, token, name="Shelf", proxy="proxy-eprint-cli")
        self.register(printer["id"])

        def command(*args):
            return subprocess.run([sys.executable, DEVCLOUD, "eprint", "--state-dir",
                                   self.state_dir] + list(args), capture_output=True, text=True)

        cases = [(["--printer", "Shelf", "--address", "shelf@print.test"], True, "QUEN Enabled"),
                 (["--printer", "Shelf", "--withdraw"], False, "QUEN Disabled"),
                 (["--printer", printer["id"], "--address", "again@print.test"], True,
                  "QUEN Enabled")]
        for args, enabled, tag in cases:
            with self.subTest(args=args):
                done = command(*args)
                self.assertEqual(0, done.returncode, done.stderr)
                self.assertTrue(done.stdout.endswith("}\n"), done.stdout)
                answer = json.loads(done.stdout)
                self.assertEqual((printer["id"], enabled), (answer["printerId"], answer["enabled"]))
                self.assertEqual([tag], self.admin("GET", "/jobs/" + answer["job"])[1]["tags"])
        unknown = command("--printer", "No_Such_Queue", "--withdraw")
        self.assertEqual(1, unknown.returncode)
        self.assertIn("not registered with the e-mail print service", unknown.stderr)
        self.assertEqual(2, command("--printer", "Shelf").returncode)  # neither address nor withdraw

    def test_malformed_requests(self):
        self.assertFalse(self.post("register", [("printerId", "p-4")])["success"])
        self.assertFalse(self.post("retrieve", [])["success"])
        self.assertEqual(405, self.request("GET", self.ep["eprint_url"] + "/retrieve").status)
        self.assertEqual(404, self.request("POST", self.ep["eprint_url"] + "//register").status)
        bad = self.request("POST", self.ep["eprint_url"] + "/register", b"x",
                           {"Content-Type": "text/plain"})
        self.assertEqual(400, bad.status)
        self.assertEqual(404, self.admin("POST", "/eprint/unknown", {"email_address": "a@b"})[0])


if __name__ == "__main__":
    unittest.main()
