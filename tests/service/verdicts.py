"""Whether an answer is one the service may give in the state the cluster is
in, and the poll's promise: a member's next poll brings every change made
since their last revision, once the database answers."""
import time

from room_model import IN, LEFT, MAYBE_LEFT, Fault

# The page polls every 2.4 s; a change must reach it by its next poll. One
# more period leaves room for a loaded machine.
GRACE = 2 * 2.4
RETRY = 0.1


class Verdicts:
    def __init__(self, cluster):
        self.cluster = cluster

    def judge(self, answer, path, what):
        """No answer, or a 5xx, only where a fault the model made explains it."""
        c = self.cluster
        site = c.site_of(path)
        if answer.status is None:
            if answer.timed_out:
                raise Fault(f"{what}: no answer within the page's limit")
            if path == "front" and not c.front_may_fail():
                raise Fault(f"{what}: the front failed ({answer.failure}) with every node up")
            if path != "front" and c.nodes[path].running:
                raise Fault(f"{what}: a running node failed the call ({answer.failure})")
            return
        if answer.status < 500:
            return
        if not answer.from_service:
            if not (path == "front" and c.front_may_fail()):
                raise Fault(f"{what}: {answer} from the front with every node up")
            return
        if answer.status == 503 and answer.error == "storage_unavailable" and not c.db_answering(site):
            return
        raise Fault(f"{what}: {answer} while the database answers")

    @staticmethod
    def uncertain(answer):
        """A write answered so may have landed or not."""
        return answer.status is None or answer.status >= 500

    def poll_until_current(self, machine, client, path):
        """Polls as the page does; when the answer lacks a change the model
        knows of, polls again until the change is as old as the grace allows,
        and fails then."""
        room, member = client.room, client.member
        site = room.site
        while True:
            since = client.view["revision"] if client.view else 0
            answer = machine._call(client.wire, path, "GET", f"/api/room?since={since}", client.token)
            where = f"poll of {member.name!r} via {path} since {since}"
            lag = self._read(machine, client, answer, since, where)
            if lag is None or not self.cluster.db_answering(site):
                return
            reason, changed_at = lag
            deadline = max(changed_at, self.cluster.settled[site]) + GRACE
            if time.monotonic() > deadline:
                raise Fault(f"{where}: {reason}, and the poll still lacks it {GRACE} s later")
            time.sleep(RETRY)

    def _read(self, machine, client, answer, since, where):
        """Checks one poll's answer; returns what it still lacks, if anything,
        with when that became known."""
        room, member = client.room, client.member
        if member.state == LEFT:
            if answer.status in (200, 204):
                return (f"{member.name!r} left, yet was served the room ({answer.status})", member.left_at)
            if answer.status != 401 and not self.uncertain(answer) and answer.status != 429:
                raise Fault(f"{where}: {answer} to a member who left")
            return None
        if answer.status == 401:
            if member.state == MAYBE_LEFT and answer.error == "session_required":
                member.has_left(time.monotonic())
                return None
            raise Fault(f"{where}: a member was refused: {answer}")
        if answer.status == 200:
            record = answer.body
            if not isinstance(record, dict) or not isinstance(record.get("revision"), int):
                raise Fault(f"{where}: answered {answer}")
            if record["revision"] <= since:
                raise Fault(f"{where}: answered revision {record['revision']}, not newer than {since}")
            room.check(record, member, where)
            machine._apply(client, record)
        elif answer.status not in (204, 429) and not self.uncertain(answer):
            raise Fault(f"{where}: answered {answer}")
        if member.state != IN or self.uncertain(answer) or answer.status == 429:
            return None
        held = client.view["revision"] if client.view else 0
        if held < room.top:
            return f"it holds revision {held}, while the room reached {room.top} before", room.top_at
        shown = {m["id"] for m in client.view["members"]}
        for m in room.members:
            if m.state == LEFT and m.id in shown:
                return f"it still lists {m.name!r}, who left", m.left_at
        return None
