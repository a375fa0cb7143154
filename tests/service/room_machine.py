"""The rules of the model: what members and faults do to the service, and after
each call what the answer must be. Hypothesis draws sequences of rules and,
on a failure, shortens the sequence and prints it."""
import base64
import os
import threading
import time

from hypothesis import strategies as st
from hypothesis.stateful import (Bundle, RuleBasedStateMachine, initialize, invariant, multiple,
                                 precondition, rule)

from cluster import PG, PG_PATHS, SQLITE
from room_model import IN, LEFT, MAX_MEMBERS, MAYBE_IN, MAYBE_LEFT, Fault, Invite, Member, Room
from ports import wait_until
from service_client import Wire
from verdicts import Verdicts

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")


def _photo(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return base64.b64encode(f.read()).decode()


PHOTOS = [_photo("photo-a.jpg"), _photo("photo-b.jpg")]

# Names from a PATCH never look like an enrolment's name ("Гость 12"), so an
# unanswered join can be recognised by its name alone.
changes = st.fixed_dictionaries({}, optional={
    "name": st.sampled_from(["Аня", "Борис", "Вера Павловна", "Dmitry"]),
    "status": st.sampled_from(["here", "busy", "away", "rest"]),
    "text": st.sampled_from(["", "Работаю", "ж" * 240, "в пути 🚲"]),
    "photo": st.sampled_from([None] + PHOTOS),
}).filter(bool)
pg_paths = st.sampled_from(PG_PATHS)


class Client:
    """One member's page: its session, its kept connections and the room
    record it holds."""

    def __init__(self, room, member, token, wire, record):
        self.room, self.member, self.token, self.wire = room, member, token, wire
        self.view = record

    def path(self, pg_path):
        return "s" if self.room.site == SQLITE else pg_path

    def __repr__(self):
        return f"<{self.member.name}>"


def machine_for(cluster, leave_out=()):
    """The state machine class, bound to one running cluster. Rules named in
    leave_out never run: a long run can look past a fault known already."""

    def wanted(name):
        return precondition(lambda self: name not in leave_out)

    class RoomService(RuleBasedStateMachine):
        clients = Bundle("clients")
        invites = Bundle("invites")

        def __init__(self):
            super().__init__()
            self.cluster = cluster
            self.verdicts = Verdicts(cluster)
            self.wires = []
            self.rooms = []
            self.clients_made = []

        def teardown(self):
            for w in self.wires:
                w.close()
            self.cluster.restore()

        # Helpers.

        def _wire(self):
            w = Wire(self.cluster.next_address())
            self.wires.append(w)
            return w

        def _call(self, wire, path, method, target, token=None, body=None):
            answer = wire.call(self.cluster.port(path), method, target, token, body)
            self._count(f"{method} {target.split('?')[0]}", answer)
            self.verdicts.judge(answer, path, f"{method} {target} via {path}")
            return answer

        def _count(self, what, answer):
            self.cluster.stats[f"{what} {answer.status or answer.failure}"
                               f"{' ' + answer.error if answer.error else ''}"] += 1

        def _enrolled(self, room, member, wire, answer, name, path):
            body = answer.body
            if not isinstance(body, dict) or not isinstance(body.get("token"), str) or "room" not in body:
                raise Fault(f"enrolment via {path} answered {answer}")
            member.enrolled(body["room"], name)
            client = Client(room, member, body["token"], wire, body["room"])
            self.clients_made.append(client)
            room.check(body["room"], member, f"enrolment of {name!r}")
            return client

        # Members.

        @initialize(target=clients, site=st.sampled_from([PG, SQLITE]))
        def first_room(self, site):
            return self.create(site, "front")

        @wanted("create")
        @rule(target=clients, site=st.sampled_from([PG, SQLITE]), path=pg_paths)
        def create(self, site, path):
            path = "s" if site == SQLITE else path
            wire = self._wire()
            name = self.cluster.next_name("Хозяин")
            answer = self._call(wire, path, "POST", "/api/rooms", body={"name": name, "title": "Комната"})
            if not answer.acknowledged:
                return multiple()
            room = Room(site, answer.body["room"])
            self.rooms.append(room)
            member = Member(room, name)
            room.members.append(member)
            return self._enrolled(room, member, wire, answer, name, path)

        @wanted("join")
        @rule(target=clients, invite=invites, path=pg_paths)
        def join(self, invite, path):
            client = self._join(invite, path)
            return client if client else multiple()

        def _join(self, invite, path):
            if invite.code is None:
                return None  # the service made no such invite
            room = invite.room
            path = "s" if room.site == SQLITE else path
            wire = self._wire()
            name = self.cluster.next_name("Гость")
            low, high = room.bounds()
            dead = bool(invite.used_by) or invite.maker.state == LEFT
            maybe_dead = bool(invite.attempts) or invite.maker.state == MAYBE_LEFT
            answer = self._call(wire, path, "POST", "/api/join", body={"name": name, "invite": invite.code})
            where = f"join of {name!r} with {invite!r}"
            if answer.acknowledged:
                if invite.used_by:
                    raise Fault(f"{where} was let in, but {invite.used_by!r} joined with it before")
                if invite.maker.state == LEFT:
                    raise Fault(f"{where} was let in, but its maker had left")
                if low >= MAX_MEMBERS:
                    raise Fault(f"{where} was let into a room of {low} members")
                member = Member(room, name, invite)
                room.members.append(member)
                client = self._enrolled(room, member, wire, answer, name, path)
                room.joined(invite, member, where)
                return client
            if answer.status == 410 and answer.error == "invite_unavailable":
                if not dead and not maybe_dead:
                    raise Fault(f"{where} refused the invite ({answer}), which was unused and whose maker is in")
            elif answer.status == 409 and answer.error == "room_full":
                if high < MAX_MEMBERS:
                    raise Fault(f"{where} refused as room_full with at most {high} members")
            elif self.verdicts.uncertain(answer):
                member = Member(room, name, invite)
                room.members.append(member)
                invite.attempts.append(member)
            elif answer.status != 429:
                raise Fault(f"{where}: unexpected answer {answer}")
            return None

        @wanted("invite")
        @rule(target=invites, client=clients, path=pg_paths)
        def invite(self, client, path):
            return self._invite(client, path) or self._no_invite(client)

        def _no_invite(self, client):
            # Rules give their bundles as many values whatever the service
            # answered, so that a sequence replays the same draws when a race
            # goes the other way.
            return Invite(client.room, client.member, None)

        def _invite(self, client, path):
            path = client.path(path)
            return self._invited(client, self._call(client.wire, path, "POST", "/api/invite", client.token))

        def _invited(self, client, answer):
            self._refused_if_left(client, answer, "an invite")
            if answer.acknowledged:
                code = answer.body.get("invite") if isinstance(answer.body, dict) else None
                if not isinstance(code, str) or len(code) != 32:
                    raise Fault(f"invite answered {answer}")
                inv = Invite(client.room, client.member, code)
                client.room.invites.append(inv)
                return inv
            return None

        @wanted("crowd")
        @rule(target=clients, client=clients, count=st.integers(2, 8), path=pg_paths)
        def crowd(self, client, count, path):
            """Several friends invited and joining one after another: a room
            reaches its limit within a short sequence."""
            joined = []
            for _ in range(count):
                inv = self._invite(client, path)
                if inv is None:
                    break
                member = self._join(inv, path)
                if member:
                    joined.append(member)
            return multiple(*joined)

        @wanted("patch")
        @rule(client=clients, change=changes, path=pg_paths)
        def patch(self, client, change, path):
            self._patch(client, change, client.path(path))

        def _patch(self, client, change, path):
            top = client.room.top
            answer = self._call(client.wire, path, "PATCH", "/api/profile", client.token, change)
            return self._patched(client, change, path, top, answer)

        def _patched(self, client, change, path, top, answer):
            room, member = client.room, client.member
            self._refused_if_left(client, answer, "a PATCH")
            where = f"PATCH {change} by {member.name!r} via {path}"
            if answer.acknowledged and member.state in (IN, MAYBE_LEFT):
                if answer.status == 204:
                    record = None
                    rev = top + 1
                else:
                    record = answer.body
                    rev = record.get("revision") if isinstance(record, dict) else None
                    if not isinstance(rev, int):
                        raise Fault(f"{where}: answered {answer}")
                    if rev <= top:
                        raise Fault(f"{where}: the change got revision {rev}, yet {top} was shown before")
                for f, v in change.items():
                    member.cards[f].acknowledged(v, rev)
                if record is not None:
                    room.check(record, member, where)
                    self._apply(client, record)
            elif member.state in (IN, MAYBE_LEFT) and self.verdicts.uncertain(answer):
                for f, v in change.items():
                    member.cards[f].attempted(v)
            return answer

        @wanted("poll")
        @rule(client=clients, path=pg_paths)
        def poll(self, client, path):
            self.verdicts.poll_until_current(self, client, client.path(path))

        @wanted("every_page_polls")
        @rule(path=pg_paths)
        def every_page_polls(self, path):
            """A poll period passes: every page polls, a page whose member
            left in another window too."""
            hung = 0
            for client in self.clients_made:
                if client.room.site == PG and not self.cluster.db_answering(PG):
                    # Each poll the database must answer waits out the
                    # nodes' limit: a few show what a hang does.
                    hung += 1
                    if hung > 3:
                        continue
                self.verdicts.poll_until_current(self, client, client.path(path))

        @wanted("leave")
        @rule(client=clients, path=pg_paths)
        def leave(self, client, path):
            path = client.path(path)
            self._left(client, self._call(client.wire, path, "DELETE", "/api/membership", client.token))

        def _left(self, client, answer):
            member = client.member
            self._refused_if_left(client, answer, "a leave")
            if answer.status == 204 and member.state != LEFT:
                member.has_left(time.monotonic())
            elif answer.status == 401 and member.state == MAYBE_LEFT:
                member.has_left(time.monotonic())
            elif self.verdicts.uncertain(answer) and member.state == IN:
                member.state = MAYBE_LEFT

        @wanted("two_windows")
        @rule(target=invites, client=clients, first=st.sampled_from(["patch", "invite", "leave"]),
              second=st.sampled_from(["patch", "invite", "leave"]), change=changes,
              path=pg_paths, other_path=pg_paths)
        def two_windows(self, client, first, second, change, path, other_path):
            """Two windows of one member call at once: the service keeps the
            calls' order whatever it is, and the answers tell it."""
            top = client.room.top
            wires = [client.wire, Wire(client.wire.address)]
            self.wires.append(wires[1])
            calls = [(first, client.path(path)), (second, client.path(other_path))]
            answers = [None, None]

            def send(i):
                what, where = calls[i]
                method, target, body = {"patch": ("PATCH", "/api/profile", change),
                                        "invite": ("POST", "/api/invite", None),
                                        "leave": ("DELETE", "/api/membership", None)}[what]
                answers[i] = wires[i].call(self.cluster.port(where), method, target, client.token, body)

            threads = [threading.Thread(target=send, args=(i,)) for i in (0, 1)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            for (what, where), answer in zip(calls, answers):
                self._count(what, answer)
                self.verdicts.judge(answer, where, f"{what} via {where} beside another window's call")
            # What the service took before the leave, the leave, then what it
            # refused after it.
            def order(i):
                what, answer = calls[i][0], answers[i]
                if what == "leave":
                    rank = 1 if answer.acknowledged else 2
                else:
                    rank = 0 if answer.acknowledged else 3
                rev = answer.body.get("revision", 0) if isinstance(answer.body, dict) else 0
                return rank, rev if isinstance(rev, int) else 0
            done = sorted(range(2), key=order)
            was_in = client.member.state != LEFT
            made = []
            for i in done:
                what, where = calls[i]
                if what == "patch":
                    self._patched(client, change, where, top, answers[i])
                elif what == "invite":
                    made.append(self._invited(client, answers[i]) or self._no_invite(client))
                elif was_in and client.member.state == LEFT and answers[i].status == 204:
                    pass  # both windows left at once, and both heard so
                else:
                    self._left(client, answers[i])
            return multiple(*made)

        def _refused_if_left(self, client, answer, what):
            """A member who left is refused whatever the node, since every
            write goes to the database."""
            if (client.member.state == LEFT and answer.status not in (401, 429)
                    and not self.verdicts.uncertain(answer)):
                raise Fault(f"{what} by {client.member.name!r}, who left, was answered {answer}")
            if answer.status == 401 and answer.error != "session_required":
                raise Fault(f"401 without session_required: {answer}")
            if answer.status == 401 and client.member.state == IN:
                raise Fault(f"{what} by {client.member.name!r}, a member, was refused: {answer}")

        def _apply(self, client, record):
            # The page takes a record of its room unless it is older.
            if client.view is None or record["revision"] >= client.view["revision"]:
                client.view = record

        # Faults.

        @wanted("kill_node")
        @rule(name=st.sampled_from(["a", "b", "s"]))
        def kill_node(self, name):
            if self.cluster.nodes[name].running:
                self.cluster.kill(name)

        @wanted("start_nodes")
        @precondition(lambda self: self.cluster.down and not self.cluster.pg.paused)
        @rule()
        def start_nodes(self):
            for name in sorted(self.cluster.down):
                self.cluster.start(name)

        @wanted("pause_database")
        @precondition(lambda self: not self.cluster.pg.paused)
        @rule()
        def pause_database(self):
            self.cluster.pause_db()

        @wanted("resume_database")
        @precondition(lambda self: self.cluster.pg.paused)
        @rule()
        def resume_database(self):
            self.cluster.resume_db()
            self._ask_database()

        def _ask_database(self):
            """What the database holds now is a change every member must get
            by their next poll, whatever the nodes answered meanwhile."""
            rooms = [r for r in self.rooms if r.site == PG]
            held = self.cluster.pg.revisions([r.id for r in rooms])
            for room in rooms:
                if room.id in held:
                    room.learn(held[room.id])

        @wanted("slow_commit")
        @precondition(lambda self: not self.cluster.pg.paused)
        @rule(client=clients, change=changes, path=pg_paths, watcher=clients, watch_path=pg_paths)
        def slow_commit(self, client, change, path, watcher, watch_path):
            """A write whose commit waits on a lock past the nodes' limit, and
            lands once the lock is let go; meanwhile another member polls."""
            if client.room.site != PG:
                return
            self.cluster.hold_commits()
            try:
                self._patch(client, change, path)
                self.verdicts.poll_until_current(self, watcher, watcher.path(watch_path))
            finally:
                self.cluster.release_commits()
            self._ask_database()

        @wanted("kill_while_committing")
        @precondition(lambda self: not self.cluster.pg.paused and not self.cluster.down)
        @rule(client=clients, change=changes, path=pg_paths)
        def kill_while_committing(self, client, change, path):
            """A node killed while its write waits at commit; the commit
            lands once the lock is let go, and the node starts again. Through
            the front, both nodes die, as the model cannot tell which one
            took the write."""
            if client.room.site != PG:
                return
            top = client.room.top
            answers = []
            self.cluster.hold_commits()
            try:
                sender = threading.Thread(target=lambda: answers.append(client.wire.call(
                    self.cluster.port(path), "PATCH", "/api/profile", client.token, change)))
                sender.start()
                # Unless it is answered first, as nginx does while it keeps
                # nodes out after an earlier fault.
                waiting = wait_until(lambda: answers or self.cluster.pg.commit_waiting(), 10)
                if waiting and not answers:
                    for name in (["a", "b"] if path == "front" else [path]):
                        self.cluster.kill(name)
                sender.join()
            finally:
                self.cluster.release_commits()
            if not waiting:
                raise Fault(f"PATCH via {path} was neither answered nor reached its commit in 10 s")
            self._count("PATCH /api/profile (node killed)", answers[0])
            self.verdicts.judge(answers[0], path, f"PATCH via {path} while its node was killed")
            self._patched(client, change, path, top, answers[0])
            for name in sorted(self.cluster.down):
                self.cluster.start(name)
            self._ask_database()

        @wanted("route")
        @rule(names=st.sampled_from([("a", "b"), ("a",), ("b",)]))
        def route(self, names):
            self.cluster.route(list(names))

        @invariant()
        def nodes_stay_up(self):
            self.cluster.steps += 1  # run after each rule, and once before the first
            for name, node in self.cluster.nodes.items():
                if node.proc is not None and node.proc.poll() is not None and not self.cluster.killed(name):
                    raise Fault(f"node {name} exited by itself with {node.proc.returncode}; see {node.log}")

    return RoomService
