"""The soak program's own logic: the seeded plan and the verdict over printed outputs."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import soak  # noqa: E402

ONE_OFFS = [("revoke",), ("signin",), ("cups_stop",), ("cups_start",), ("cups_stop",),
            ("cups_start",), ("restart", "TERM"), ("restart", "KILL")]


def timeline(plan):
    return [(index, event) for index in sorted(plan["events"]) for event in plan["events"][index]]


class PlanTest(unittest.TestCase):
    def test_the_seed_alone_decides_the_plan(self):
        first = soak.make_plan(7, 100, 4, 0.15, 0.03)
        self.assertEqual(first, soak.make_plan(7, 100, 4, 0.15, 0.03))
        self.assertNotEqual(first, soak.make_plan(8, 100, 4, 0.15, 0.03))

    def test_every_disruption_comes_once_and_ends_before_the_next(self):
        for seed in range(20):
            for jobs in (100, 1000):
                with self.subTest(seed=seed, jobs=jobs):
                    plan = soak.make_plan(seed, jobs, 10, 0.15, 0.03)
                    one_offs = [(i, e) for i, e in timeline(plan) if e[0] not in ("fault", "xmpp_drop")]
                    self.assertEqual(sorted(ONE_OFFS), sorted(e for _, e in one_offs))
                    # A revoke is followed by its sign-in, a cupsd stop by its start, nothing between.
                    kinds = [e[0] for _, e in one_offs]
                    for opener, closer in (("revoke", "signin"), ("cups_stop", "cups_start")):
                        for at, kind in enumerate(kinds):
                            if kind == opener:
                                self.assertEqual(closer, kinds[at + 1], kinds)
                    # The last tenth of the jobs runs free of faults of any kind.
                    self.assertLess(max(i for i, _ in timeline(plan)), jobs * 0.9)
                    self.assertTrue(all(0 <= j["printer"] < 10 for j in plan["jobs"]))


class VerdictTest(unittest.TestCase):
    def test_outcomes_from_printed_copies_and_cloud_states(self):
        plan = {"seed": 3, "jobs": [{"index": i, "printer": i % 2} for i in range(7)], "events": {}}
        queues = ["Soak_01", "Soak_02"]
        # job -> (outputs as queue/CUPS id, cloud state, expected outcome)
        cases = {
            0: (["Soak_01/1"], "DONE", "once"),
            1: ([], "ERROR", "lost"),
            2: (["Soak_01/2", "Soak_01/9"], "DONE", "dup"),
            3: (["Soak_02/3"], "IN_PROGRESS", "stuck"),
            4: (["Soak_01/4"], "ERROR", "stuck"),
            5: (["Soak_02/5"], "QUEUED", "stuck"),
            6: ([], None, "lost"),
        }
        with tempfile.TemporaryDirectory() as out:
            for index, (outputs, _, _) in cases.items():
                for output in outputs:
                    os.makedirs(os.path.join(out, os.path.dirname(output)), exist_ok=True)
                    with open(os.path.join(out, output + ".data"), "wb") as data:
                        data.write(soak.make_pdf(soak.marker(3, index)))
            with open(os.path.join(out, "Soak_02", "7.data"), "wb") as data:
                data.write(b"{not a document}")
            with open(os.path.join(out, "Soak_02", "7.options"), "w") as data:
                data.write("PageSize=A4")
            printed, strays = soak.scan_printed(out)
        cloud = {i: {"cloud_status": c[1], "reported": [c[1].lower()]}
                 for i, c in cases.items() if c[1]}
        tally, details = soak.classify(plan, queues, printed, cloud, {6: "printer gone"})
        self.assertEqual({"once": 1, "lost": 2, "dup": 1, "stuck": 3}, tally)
        self.assertEqual(["Soak_02/7.data"], strays)
        outcomes = {int(line.split()[1][-5:]): line.split()[0] for line in details}
        self.assertEqual({i: c[2] for i, c in cases.items() if c[2] != "once"}, outcomes)
        self.assertIn("printed 2 (Soak_01/2 Soak_01/9)", details[1])
        self.assertTrue(details[-1].endswith("; printer gone"), details[-1])


if __name__ == "__main__":
    unittest.main()
