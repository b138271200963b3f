import base64
import unittest

from devcloudlib import digest


class DigestTest(unittest.TestCase):
    def test_md5_variant_values(self):
        for text, expected in [
                ("", "e4c23762ff86027bed2823a2b4c59f3a"),
                ("abc", "7999dc759881fcaae8da648c8e4c9ec6"),
                ("x" * 56, "4a39777312d0ecdd162c920a9377094d"),
                ("x" * 64, "7271e794049143025eaf79088f91d4a9"),
                ("x" * 120, "c466a6214f96c3a8ba657a9080bdf608")]:
            with self.subTest(length=len(text)):
                self.assertEqual(expected, digest.md5_variant(text))

    def test_ascii85(self):
        for data, expected in [
                (b"", ""),
                (bytes(4), "<~z~>"),
                (bytes(80), "<~" + "z" * 20 + "~>"),
                (b"\x01", "<~!<~>"),
                (bytes(3), "<~!!!!~>")]:
            with self.subTest(data=data):
                self.assertEqual(expected, digest.ascii85_encode(data))
        lines = digest.ascii85_encode(b"\xff" * 80).split("\n")
        self.assertEqual(75, len(lines[0]))
        self.assertTrue(lines[0].startswith("<~") and lines[-1].endswith("~>"))

    def test_keys_of_a_register_key(self):
        key = digest.md5_variant("Desk" + "00:11:22:33:44:55" + "usb")
        self.assertEqual(key, base64.b64decode(digest.retrieve_key(key)).decode())
        delete = digest.delete_key(key)
        self.assertEqual(44, len(delete))
        self.assertEqual(key.encode(), base64.a85decode(delete, adobe=True))

    def test_tags_hash_joins_sorted_names_and_values(self):
        self.assertEqual(digest.md5_variant("aXbY"), digest.tags_hash({"b": "Y", "a": "X"}))


if __name__ == "__main__":
    unittest.main()
