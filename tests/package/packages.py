"""Finding the two Debian packages that scripts/package.sh made, and reading
what is inside them without installing them."""

import glob
import os
import subprocess
import tempfile

PACKAGE_DIR = os.environ.get("TAMBER_PACKAGE_DIR", "")
NAMES = ("tamber", "tamber-service")


def deb_path(name):
    """The one .deb of package `name` in TAMBER_PACKAGE_DIR."""
    found = glob.glob(os.path.join(PACKAGE_DIR, f"{name}_*.deb"))
    if len(found) != 1:
        raise AssertionError(
            f"expected one {name}_*.deb in {PACKAGE_DIR!r} (bash scripts/package.sh), found {found}")
    return found[0]


def field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", deb, name], check=True, capture_output=True,
                          text=True).stdout.strip()


def files(deb):
    """Paths of the regular files and links the package holds, as installed."""
    listing = subprocess.run(["dpkg-deb", "-c", deb], check=True, capture_output=True,
                             text=True).stdout
    paths = set()
    for line in listing.splitlines():
        if line.startswith("d"):
            continue
        path = line.split(None, 5)[5].split(" -> ")[0]
        paths.add(path[1:] if path.startswith("./") else path)
    return paths


def control_file(deb, name):
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run(["dpkg-deb", "-e", deb, tmp], check=True)
        path = os.path.join(tmp, name)
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return f.read()


class Unpacked:
    """A package's files unpacked into a temporary folder."""

    def __init__(self, deb):
        self._tmp = tempfile.TemporaryDirectory()
        self.root = self._tmp.name
        subprocess.run(["dpkg-deb", "-x", deb, self.root], check=True)

    def path(self, installed):
        return os.path.join(self.root, installed.lstrip("/"))

    def read(self, installed, mode="r"):
        with open(self.path(installed), mode) as f:
            return f.read()

    def close(self):
        self._tmp.cleanup()
