#!/usr/bin/env python3
"""Model-based test of the room service: random sequences of members' calls
and faults (nodes killed, the database hung, commits held, rooms routed
elsewhere) against two nodes on PostgreSQL behind nginx and one on SQLite,
each answer checked against a model of what the service promised.

    model_test.py --service build/service/tamber-service --seed 1 --steps 40 --examples 12

A failure prints the shortest sequence of rules Hypothesis found that breaks
a promise, as Python calls on the state machine."""
import argparse
import glob
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

SKIP = 77  # ctest's SKIP_RETURN_CODE


def missing(what):
    # On CI a missing dependency fails the run rather than passing it quietly.
    print(f"model_test: {what}", file=sys.stderr)
    sys.exit(1 if os.environ.get("CI") == "true" else SKIP)


try:
    from hypothesis import HealthCheck, Phase, Verbosity, seed, settings
    from hypothesis.stateful import run_state_machine_as_test
    import psycopg2  # noqa: F401
except ImportError as e:
    missing(f"{e.name} is not installed (python3-hypothesis, python3-psycopg2)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--service", required=True)
    parser.add_argument("--site", default=os.path.join(HERE, "..", "..", "service", "deploy", "nginx-tamber.conf"))
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--steps", type=int, default=40, help="most rules in one sequence")
    parser.add_argument("--examples", type=int, default=10, help="sequences to run")
    parser.add_argument("--leave-out", action="append", default=[], metavar="RULE",
                        help="a rule not to run (repeatable), to look past a fault known already")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    if not os.path.exists("/usr/sbin/nginx"):
        missing("nginx is not installed (nginx-light)")
    if not glob.glob("/usr/lib/postgresql/*/bin/initdb"):
        missing("PostgreSQL's server is not installed (postgresql)")

    from cluster import Cluster
    from room_machine import machine_for

    started = time.monotonic()
    cluster = Cluster(os.path.abspath(args.service), os.path.abspath(args.site))
    try:
        machine = seed(args.seed)(machine_for(cluster, args.leave_out))
        run_state_machine_as_test(machine, settings=settings(
            max_examples=args.examples, stateful_step_count=args.steps, deadline=None, database=None,
            suppress_health_check=list(HealthCheck), print_blob=True,
            phases=[Phase.explicit, Phase.generate, Phase.shrink],
            verbosity=Verbosity.debug if args.verbose else Verbosity.normal))
    finally:
        for what, n in sorted(cluster.stats.items()):
            print(f"  {n:6d}  {what}")
        print(f"  {cluster.steps:6d}  steps, each sequence's start counted as one")
        cluster.close()
    print(f"model_test: seed {args.seed}, {args.examples} sequences of up to {args.steps} rules passed "
          f"in {time.monotonic() - started:.0f} s")


if __name__ == "__main__":
    main()
