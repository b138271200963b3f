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
                    one_offs = [(i, e) for i, e in timeline(plan)
                                if e[0] not in ("fault", "xmpp_drop")]
                    self.assertEqual(sorted(ONE_OFFS), sorted(e for _, e in one_offs))
                    # A revoke is followed by its sign-in, a cupsd stop by its start, with
                    # nothing between.
                    kinds = [e[0] for _, e in one_offs]
                    for opener, closer in (("revoke", "signin"), ("cups_stop", "cups_start")):
                        for at, kind in enumerate(kinds):
                            if kind == opener:
                                self.assertEqual(closer, kinds[at + 1], kinds)
                    # The last tenth of the jobs runs free of faults of any kind.
                    self.assertLess(max(i for i, _ in timeline(plan)), jobs * 0.9)
                    self.assertTrue(all(0 <= j["printer"] < 10 for j in plan["jobs"]))

    def test_the_newer_kinds_come_as_asked_in_turn_with_the_others(self):
        for seed in range(20):
            with self.subTest(seed=seed):
                plan = soak.make_plan(seed, 200, 4, 0.15, 0.03, 0.2, 1, 1, 1)
                one_offs = [e for _, e in timeline(plan) if e[0] not in ("fault", "xmpp_drop")]
                kinds = [e[0] for e in one_offs]
                self.assertEqual(sorted(kinds), sorted([e[0] for e in ONE_OFFS] + [
                    "storm", "hold_queues", "cups_wipe", "kill_download"]))
                self.assertEqual("cups_wipe", kinds[kinds.index("hold_queues") + 1])
                storm = next(e for e in one_offs if e[0] == "storm")
                self.assertTrue(10 <= storm[1] <= 20 and storm[2] in (500, 502, 503), storm)
                titled = [j for j in plan["jobs"] if "title" in j]
                self.assertTrue(10 <= len(titled) <= 70, len(titled))
                self.assertEqual({soak.DUP_TITLE}, {j["title"] for j in titled})
                # The jobs' printers and pauses, drawn as before the newer kinds.
                older = soak.make_plan(seed, 200, 4, 0.15, 0.03)
                self.assertEqual([(j["printer"], j["pause"]) for j in older["jobs"]],
                                 [(j["printer"], j["pause"]) for j in plan["jobs"]])

    def test_the_newest_kinds_come_as_asked_and_leave_the_rest_of_the_plan(self):
        for seed in range(20):
            with self.subTest(seed=seed):
                plan = soak.make_plan(seed, 200, 4, 0.15, 0.03, 0.2, 1, 1, 1, 1, 1, 1)
                one_offs = [e for _, e in timeline(plan) if e[0] not in ("fault", "xmpp_drop")]
                kinds = [e[0] for e in one_offs]
                for kind in ("kill_failed_list", "busy_journal", "hold_queue", "delete_queue"):
                    self.assertEqual(1, kinds.count(kind), kinds)
                held = next(e for e in one_offs if e[0] == "hold_queue")
                self.assertEqual(("delete_queue", held[1]), one_offs[one_offs.index(held) + 1])
                self.assertTrue(0 <= held[1] < 4, held)
                busy = next(e for e in one_offs if e[0] == "busy_journal")
                self.assertTrue(10 <= busy[1] <= 25, busy)
                older = soak.make_plan(seed, 200, 4, 0.15, 0.03, 0.2, 1, 1, 1)
                self.assertEqual([(j["printer"], j["pause"], j.get("title")) for j in older["jobs"]],
                                 [(j["printer"], j["pause"], j.get("title")) for j in plan["jobs"]])

    def test_cups_pauses_come_as_asked_and_leave_the_rest_of_the_plan(self):
        for seed in range(20):
            with self.subTest(seed=seed):
                plan = soak.make_plan(seed, 200, 4, 0.15, 0.03, 0.2, 1, 1, 1, 1, 1, 1, 2, (35, 40))
                pauses = [e for _, e in timeline(plan) if e[0] == "cups_pause"]
                self.assertEqual(2, len(pauses), pauses)
                self.assertTrue(all(35 <= e[1] <= 40 for e in pauses), pauses)
                older = soak.make_plan(seed, 200, 4, 0.15, 0.03, 0.2, 1, 1, 1, 1, 1, 1)
                self.assertEqual([(j["printer"], j["pause"], j.get("title")) for j in older["jobs"]],
                                 [(j["printer"], j["pause"], j.get("title")) for j in plan["jobs"]])

    def test_stale_lists_come_as_asked_and_leave_the_rest_of_the_plan(self):
        for seed in range(20):
            with self.subTest(seed=seed):
                plan = soak.make_plan(seed, 200, 4, 0.15, 0.03, 0.2, 1, 1, 1, 1, 1, 1, 1, (35, 40), 2)
                stale = [e for _, e in timeline(plan) if e[0] == "stale_list"]
                self.assertEqual(2, len(stale), stale)
                self.assertTrue(all(0 <= e[1] < 4 for e in stale), stale)
                older = soak.make_plan(seed, 200, 4, 0.15, 0.03, 0.2, 1, 1, 1, 1, 1, 1, 1, (35, 40))
                self.assertEqual([(j["printer"], j["pause"], j.get("title")) for j in older["jobs"]],
                                 [(j["printer"], j["pause"], j.get("title")) for j in plan["jobs"]])

    def test_cloud_outages_come_as_asked_and_leave_the_rest_of_the_plan(self):
        for seed in range(20):
            with self.subTest(seed=seed):
                plan = soak.make_plan(seed, 200, 4, 0.15, 0.03, 0.2, 1, 1, 1, 1, 1, 1, 1, (35, 40),
                                      cloud_outages=2, outage_seconds=(90, 150))
                outages = [e for _, e in timeline(plan) if e[0] == "cloud_outage"]
                self.assertEqual(2, len(outages), outages)
                self.assertTrue(all(90 <= e[1] <= 150 and e[2] in (500, 502, 503) for e in outages),
                                outages)
                older = soak.make_plan(seed, 200, 4, 0.15, 0.03, 0.2, 1, 1, 1, 1, 1, 1, 1, (35, 40))
                self.assertEqual([(j["printer"], j["pause"], j.get("title")) for j in older["jobs"]],
                                 [(j["printer"], j["pause"], j.get("title")) for j in plan["jobs"]])

    def test_journal_waits_are_read_per_printer(self):
        text = ("Printer Soak_01 waited 1500 ms for room in the job journal\n"
                "Printer Soak_02 waited 20 ms for room in the job journal\n"
                "Printer Soak_01 waited 300 ms for room in the job journal\n")
        self.assertEqual({"Soak_01": 1.5, "Soak_02": 0.02}, soak.journal_waits(text))


class VerdictTest(unittest.TestCase):
    def test_outcomes_from_printed_copies_and_cloud_states(self):
        plan = {"seed": 3, "jobs": [{"index": i, "printer": i % 2} for i in range(17)], "events": {}}
        queues = ["Soak_01", "Soak_02"]
        # job -> (intact outputs, damaged outputs as queue/CUPS id, cloud state, expected outcome)
        cases = {
            0: (["Soak_01/1"], [], "DONE", "once"),
            1: ([], [], "ERROR", "lost"),
            2: (["Soak_01/2", "Soak_01/9"], [], "DONE", "dup"),
            3: (["Soak_02/3"], [], "IN_PROGRESS", "stuck"),
            4: (["Soak_01/4"], [], "ERROR", "stuck"),
            5: (["Soak_02/5"], [], "QUEUED", "stuck"),
            6: ([], [], None, "lost"),
            7: ([], ["Soak_02/10"], "DONE", "lost"),
            8: (["Soak_01/12"], ["Soak_01/11"], "DONE", "dup"),
            # Held in CUPS when its spool was emptied: an honest "error" is all there is to do; a
            # "done" for a job never printed is a lie, and one printed again must be done.
            9: ([], [], "ERROR", "excused"),
            10: ([], [], "DONE", "lost"),
            11: (["Soak_02/1"], [], "IN_PROGRESS", "stuck"),
            # In a queue when it was deleted: deleted at the cloud with its printer.
            12: ([], [], "DELETED", "excused"),
            # Printed just before a stop of cupsd without history: the end no read could see. Only
            # "error" for a job printed once is that; "done" is once, and in progress is stuck.
            13: (["Soak_01/13"], [], "ERROR", "unseen"),
            14: (["Soak_02/14"], [], "IN_PROGRESS", "stuck"),
            # Written out as its queue was held, then put back by CUPS and lost with the spool: CUPS
            # had not printed it. Printed twice all the same is a duplicate.
            15: (["Soak_01/15"], [], "ERROR", "excused"),
            16: (["Soak_02/16", "Soak_02/17"], [], "ERROR", "dup"),
        }

        def output(name, data, title):
            os.makedirs(os.path.join(out, os.path.dirname(name)), exist_ok=True)
            for suffix, content in ((".data", data), (".title", title)):
                with open(os.path.join(out, name + suffix), "wb") as f:
                    f.write(content)

        with tempfile.TemporaryDirectory() as out:
            for index, (whole, spoilt, _, _) in cases.items():
                text = soak.marker(3, index)
                for name in whole:
                    output(name, soak.make_pdf(text), text.encode())
                for name in spoilt:
                    output(name, b"%PDF-1.4 cut short", text.encode())
            output("Soak_02/7", b"{not a document}", b"someone else's job")
            intact, damaged, strays = soak.scan_printed(out)
        cloud = {i: {"cloud_status": c[2], "reported": [c[2].lower()]}
                 for i, c in cases.items() if c[2]}
        unseen = {soak.marker(3, 13), soak.marker(3, 14)}
        tally, details = soak.classify(plan, queues, intact, damaged, cloud, {6: "printer gone"},
                                       {9, 10, 11, 12}, unseen, {15, 16})
        self.assertEqual({"once": 1, "lost": 4, "dup": 3, "stuck": 5, "excused": 3, "unseen": 1}, tally)
        self.assertEqual(["Soak_02/7"], strays)
        outcomes = {int(line.split()[1][-5:]): line.split()[0] for line in details}
        self.assertEqual({i: c[3] for i, c in cases.items() if c[3] not in ("once", "excused")},
                         outcomes)
        self.assertIn("printed 2 (Soak_01/2 Soak_01/9)", details[1])
        self.assertIn("printed 1 (Soak_01/12), damaged 1 (Soak_01/11)",
                      next(line for line in details if "-00008 " in line))
        self.assertIn("; printer gone", details[5])

    def test_an_end_within_a_read_of_a_cupsd_stop_is_unseen(self):
        with tempfile.TemporaryDirectory() as out:
            os.makedirs(os.path.join(out, "Soak_01"))
            intact = {}
            for index, at in enumerate((1000.0, 999.7, 998.0, 1000.2)):
                path = os.path.join(out, "Soak_01", "%d.data" % index)
                open(path, "wb").close()
                os.utime(path, (at, at))
                intact[soak.marker(3, index)] = {("Soak_01", str(index))}
            intact[soak.marker(3, 9)] = {("Soak_01", "0"), ("Soak_02", "1")}  # printed twice
            stops = [(1000.0, 1000.3)]
            # At the stop, a read before it, long before it, while it stopped.
            self.assertEqual({soak.marker(3, i) for i in (0, 1, 3)},
                             soak.ended_before_stops(out, intact, stops))


if __name__ == "__main__":
    unittest.main()
