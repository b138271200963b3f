import unittest
import urllib.parse

from tests.harness import DevCloudCase


class SignInTest(DevCloudCase):
    SERVE_ARGS = ["--user", "alice@example.test", "--password", "pa ss+word"]

    def login(self, password, service="cloudprint", **extra):
        fields = {"accountType": "HOSTED_OR_GOOGLE", "Email": "alice@example.test",
                  "Passwd": password, "service": service, "source": "TavexCloudPrint_1.0"}
        fields.update(extra)
        return self.request("POST", self.ep["signin_url"], urllib.parse.urlencode(fields).encode(),
                            {"Content-Type": "application/x-www-form-urlencoded"})

    @staticmethod
    def values(answer):
        return dict(line.split("=", 1) for line in answer.text.splitlines() if "=" in line)

    def test_endpoints_name_the_account(self):
        self.assertEqual(("alice@example.test", "pa ss+word", "example.test"),
                         (self.ep["user"], self.ep["password"], self.ep["xmpp_domain"]))

    def test_tokens_for_both_services_work_where_they_belong(self):
        print_answer = self.login("pa ss+word")
        self.assertEqual(200, print_answer.status)
        self.assertEqual(["SID", "LSID", "Auth"], list(self.values(print_answer)))
        self.assertTrue(print_answer.text.endswith("\n"))
        print_token = self.values(print_answer)["Auth"]
        self.assertEqual(200, self.cloud("list?proxy=p", print_token).status)
        xmpp_token = self.values(self.login("pa ss+word", "chromiumsync"))["Auth"]
        self.assertEqual(403, self.cloud("list?proxy=p", xmpp_token).status)

    def test_bad_password_then_captcha(self):
        self.admin("POST", "/signin/captcha", {"required": False})
        bad = self.login("wrong")
        self.assertEqual((403, "BadAuthentication"), (bad.status, self.values(bad)["Error"]))
        self.login("wrong")
        challenge = self.values(self.login("wrong"))
        self.assertEqual("CaptchaRequired", challenge["Error"])
        self.assertEqual("Captcha?ctoken=" + challenge["CaptchaToken"], challenge["CaptchaUrl"])

        image = self.request("GET", self.ep["signin_url"].rsplit("/", 1)[0] + "/"
                             + challenge["CaptchaUrl"])
        self.assertEqual((200, "image/png"), (image.status, image.headers["Content-Type"]))
        self.assertTrue(image.body.startswith(b"\x89PNG\r\n\x1a\n"))

        # The right password alone is not enough while the captcha is pending.
        again = self.values(self.login("pa ss+word"))
        self.assertEqual("CaptchaRequired", again["Error"])
        answer = self.admin("GET", "/signin/captcha?user=alice@example.test")[1]["answer"]
        wrong = self.login("pa ss+word", logintoken=again["CaptchaToken"], logincaptcha="x")
        self.assertEqual("CaptchaRequired", self.values(wrong)["Error"])
        token = self.values(wrong)["CaptchaToken"]
        answer = self.admin("GET", "/signin/captcha?user=alice@example.test")[1]["answer"]
        ok = self.login("pa ss+word", logintoken=token, logincaptcha=answer)
        self.assertEqual(200, ok.status, ok.text)
        self.assertEqual(200, self.login("pa ss+word", "chromiumsync").status)

    def test_malformed_and_unknown(self):
        self.admin("POST", "/signin/captcha", {"required": False})
        self.assertEqual("ServiceDisabled", self.values(self.login("pa ss+word", "mail"))["Error"])
        self.assertEqual(405, self.request("GET", self.ep["signin_url"]).status)
        empty = self.request("POST", self.ep["signin_url"], b"",
                             {"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual("BadAuthentication", self.values(empty)["Error"])
        self.assertEqual(404, self.request("GET", self.ep["signin_url"].rsplit("/", 1)[0]
                                           + "/Captcha?ctoken=nope").status)

    def test_request_log_masks_password(self):
        self.login("pa ss+word")
        log = self.admin("GET", "/requests")[1]["requests"]
        self.assertNotIn("pa ss+word", str(log))
        entry = [r for r in log if r["service"] == "signin"][-1]
        self.assertIn({"name": "Passwd", "value": "***", "content_type": None}, entry["form"])


class CaptchaOverHttpTest(DevCloudCase):
    SERVE_ARGS = ["--captcha-over-http"]

    def test_challenge_names_a_plain_loopback_picture_and_nothing_else_is_served_there(self):
        self.admin("POST", "/signin/captcha", {"required": True})
        fields = {"Email": self.ep["user"], "Passwd": self.ep["password"], "service": "cloudprint"}
        answer = self.request("POST", self.ep["signin_url"], urllib.parse.urlencode(fields).encode(),
                              {"Content-Type": "application/x-www-form-urlencoded"})
        url = SignInTest.values(answer)["CaptchaUrl"]
        self.assertTrue(url.startswith(self.ep["captcha_base"]), url)
        self.assertTrue(url.startswith("http://127.0.0.1:"), url)
        self.assertEqual(url, self.admin("GET", "/signin/captcha")[1]["url"])
        image = self.request("GET", url)
        self.assertEqual((200, "image/png"), (image.status, image.headers["Content-Type"]))
        # The plain server takes no sign-in: a password never travels in the clear.
        self.assertEqual(404, self.request("POST", self.ep["captcha_base"] + "ClientLogin",
                                           urllib.parse.urlencode(fields).encode(),
                                           {"Content-Type": "application/x-www-form-urlencoded"})
                         .status)
        self.assertEqual(404, self.request("GET", self.ep["captcha_base"]
                                           + "Captcha?ctoken=nope").status)


if __name__ == "__main__":
    unittest.main()
