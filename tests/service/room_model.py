"""What the service must show: rooms, members, cards and invites as the calls
so far leave them, with what is known for sure and what may or may not have
happened (a write that got no answer, or a 503, may have landed anyway).

Every record the service sends is checked against it; a breach raises Fault."""
import json
import time

MAX_MEMBERS = 8
FIELDS = ("name", "status", "text", "photo")

IN, LEFT, MAYBE_LEFT, MAYBE_IN = "in", "left", "maybe left", "maybe in"


class Fault(AssertionError):
    pass


class Card:
    """One field of a member's card: the value last acknowledged (or seen
    landing) with its revision, and values sent since whose fate is unknown."""

    def __init__(self, value, revision):
        self.value, self.revision, self.maybe = value, revision, []

    def acknowledged(self, value, revision):
        self.value, self.revision, self.maybe = value, revision, []

    def attempted(self, value):
        self.maybe.append(value)

    def observe(self, value, revision, where):
        if revision < self.revision or value == self.value:
            return
        if value in self.maybe:
            # That write landed after all; earlier unknown ones are history.
            self.maybe = self.maybe[self.maybe.index(value) + 1:]
            self.value, self.revision = value, revision
            return
        raise Fault(f"{where}: shows {short(value)} at revision {revision}, but the last acknowledged "
                    f"value (revision {self.revision}) is {short(self.value)}"
                    + (f" and unanswered writes sent since were {[short(v) for v in self.maybe]}"
                       if self.maybe else ""))


def short(value):
    text = json.dumps(value, ensure_ascii=False)
    return text if len(text) <= 40 else text[:30] + f"…({len(text)} chars)"


class Member:
    def __init__(self, room, name, invite=None):
        self.room = room
        self.id = None
        self.name = name  # as enrolled; unique, so an unanswered join can be recognised
        self.invite = invite
        self.state = MAYBE_IN
        self.joined = None  # revision of the acknowledged enrolment
        self.left_at = None  # when the leave was acknowledged, or first seen
        self.absent_from = None  # lowest revision seen without them after leaving
        self.cards = {}

    def enrolled(self, record, name):
        self.state = IN
        self.joined = record["revision"]
        me = next(m for m in record["members"] if m["id"] == record["me"])
        self.id = me["id"]
        self.cards = {f: Card(me[f], record["revision"]) for f in FIELDS}
        if me["name"] != name:
            raise Fault(f"enrolled as {short(name)}, the card says {short(me['name'])}")

    def has_left(self, when):
        self.state = LEFT
        self.left_at = when

    def __repr__(self):
        return f"{self.name!r} ({self.state})"


class Invite:
    def __init__(self, room, maker, code):
        self.room, self.maker, self.code = room, maker, code
        self.used_by = []  # members known to have joined with it
        self.attempts = []  # joins with it whose answer was lost

    def __repr__(self):
        return f"invite by {self.maker.name!r}"


class Room:
    def __init__(self, site, record):
        self.site = site
        self.id = record["id"]
        self.title = record["title"]
        self.members = []
        self.invites = []
        self.top = record["revision"]  # highest revision anyone was shown
        self.top_at = time.monotonic()
        self.seen = {}  # revision -> what it held, as any member was shown it

    def learn(self, revision):
        """A revision the room has reached, known from the database."""
        if revision > self.top:
            self.top, self.top_at = revision, time.monotonic()

    def bounds(self):
        """Fewest and most members the room may hold now."""
        low = sum(1 for m in self.members if m.state == IN)
        high = low + sum(1 for m in self.members if m.state in (MAYBE_LEFT, MAYBE_IN))
        return low, high

    def check(self, record, me, where):
        """Checks a record shown to member `me` against everything known, and
        learns from it what the unanswered calls did."""
        rev = record.get("revision")
        members = record.get("members")
        if record.get("id") != self.id or not isinstance(rev, int) or not isinstance(members, list):
            raise Fault(f"{where}: not this room's record: {short(record)}")
        if record.get("title") != self.title:
            raise Fault(f"{where}: the title became {short(record.get('title'))}")
        if record.get("me") != me.id:
            raise Fault(f"{where}: `me` is {record.get('me')!r}, the caller is {me.id!r}")
        if len(members) > MAX_MEMBERS:
            raise Fault(f"{where}: {len(members)} members at revision {rev}")
        ids = [m["id"] for m in members]
        if len(set(ids)) != len(ids):
            raise Fault(f"{where}: a member listed twice at revision {rev}")
        content = json.dumps([record["title"], members], sort_keys=True, ensure_ascii=False)
        if self.seen.setdefault(rev, content) != content:
            raise Fault(f"{where}: revision {rev} was shown before with other content: was "
                        f"{short(json.loads(self.seen[rev]))}, now {short(json.loads(content))}")
        if rev > self.top:
            self.top, self.top_at = rev, time.monotonic()
        by_id = {m["id"]: m for m in members}
        known = set()
        for m in self.members:
            if m.id is None and m.state == MAYBE_IN:
                shown = [c for c in members if c["name"] == m.name]
                if shown:
                    # A join whose answer was lost did land.
                    m.id, m.state = shown[0]["id"], IN
                    m.cards = {f: Card(shown[0][f], rev) for f in FIELDS}
                    m.joined = rev
                    self._used(m.invite, m, where)
            if m.id is None:
                continue
            known.add(m.id)
            card = by_id.get(m.id)
            if card is None:
                self._absent(m, rev, where)
                continue
            if m.state == LEFT and m.absent_from is not None and rev >= m.absent_from:
                raise Fault(f"{where}: {m.name!r} is back at revision {rev} after leaving "
                            f"(gone at {m.absent_from})")
            if m.state in (IN, MAYBE_LEFT):
                for f in FIELDS:
                    m.cards[f].observe(card[f], rev, f"{where}: {m.name!r}'s {f}")
        strangers = [c["name"] for c in members if c["id"] not in known]
        if strangers:
            raise Fault(f"{where}: members nobody enrolled: {strangers}")

    def _absent(self, m, rev, where):
        if m.state == IN and m.joined is not None and rev >= m.joined:
            raise Fault(f"{where}: {m.name!r}, enrolled at revision {m.joined}, is missing at {rev}")
        if m.state == MAYBE_LEFT and m.joined is not None and rev > m.joined:
            # Only a leave takes a member out: the unanswered one landed.
            m.has_left(time.monotonic())
        if m.state == LEFT and (m.absent_from is None or rev < m.absent_from):
            if m.joined is None or rev > m.joined:
                m.absent_from = rev

    def _used(self, invite, member, where):
        if invite is None:
            return
        invite.used_by.append(member)
        if len(invite.used_by) > 1:
            raise Fault(f"{where}: {invite!r} let in {invite.used_by!r}: an invite works once")

    def joined(self, invite, member, where):
        self._used(invite, member, where)
