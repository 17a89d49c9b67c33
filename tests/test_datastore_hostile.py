"""The datastore against a hostile loopback server and crafted manifests: every
request ends within its deadline and size cap, the cache keeps only images
and cannot be poisoned or raced, entries stay where they belong, and every
failure is a DatastoreError or a skipped entry. 127.0.0.1 only; each server
handler is bounded in bytes and time."""

import base64
import http.server
import io
import json
import os
import socket
import stat
import struct
import threading
import time
import zlib

import pytest
from PIL import Image

from veltrix.converter.plugin_api import datasets
from veltrix.converter.plugin_api.datasets import DatastoreError, get_cached_dataset


def png(colour=(10, 20, 30), size=(4, 4)):
    out = io.BytesIO()
    Image.new("RGB", size, colour).save(out, format="PNG")
    return out.getvalue()


def bomb():
    """A valid PNG header claiming 60000 x 60000 pixels: a few bytes on the wire."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", 60000, 60000, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(b"\0" * 64)) + chunk(b"IEND", b"")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


@pytest.fixture
def hostile(tmp_path, monkeypatch):
    monkeypatch.setattr(datasets, "CACHE_DIR", str(tmp_path / "cache"))
    monkeypatch.setattr(datasets, "TIMEOUT", 1.0)
    monkeypatch.setattr(datasets, "MAX_MANIFEST_BYTES", 4096)
    monkeypatch.setattr(datasets, "MAX_IMAGE_BYTES", 65536)
    state = {"log": [], "broken": set(), "manifest": {}, "auth": {}}
    stop = threading.Event()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def send(self, body, status=200, length=None, kind="image/png"):
            self.send_response(status)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body) if length is None else length))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            path = self.path
            state["log"].append(path)
            state["auth"][path] = self.headers.get("Authorization")
            name = path.rsplit("/", 1)[-1]
            if path.startswith("/hop/"):  # /hop/N/rest: N + 1 redirects on the way to /rest
                _, _, hops, rest = path.split("/", 3)
                self.send_response(302)
                self.send_header("Location", "/hop/%d/%s" % (int(hops) - 1, rest) if int(hops) else "/" + rest)
                self.send_header("Content-Length", "0")
                self.end_headers()
            elif path.startswith("/private/") and state["auth"][path] != "Basic " + base64.b64encode(
                    b"alice:s3cr\xc3\xa9t").decode():
                self.send(b"", status=401)
            elif "/away/" in path:  # to the same server under another name
                self.send_response(302)
                self.send_header("Location", "http://localhost:%d/%s" % (self.server.server_address[1],
                                                                         path.split("/away/", 1)[1]))
                self.send_header("Content-Length", "0")
                self.end_headers()
            elif name in state["manifest"]:
                self.send(json.dumps(state["manifest"][name]).encode(), kind="application/json")
            elif name == "drip":  # one byte at a time, forever (bounded here at 20 s)
                self.send_response(200)
                self.end_headers()
                for _ in range(100):
                    if stop.wait(0.2):
                        return
                    self.wfile.write(b"x")
                    self.wfile.flush()
            elif name == "endless":  # no length, bytes without end (bounded here at 64 MiB)
                self.send_response(200)
                self.send_header("Connection", "close")
                self.end_headers()
                for _ in range(1024):
                    if stop.is_set():
                        return
                    self.wfile.write(b"{" * 65536)
            elif name == "unsized.png":  # no length: read until the server closes
                self.send_response(200)
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(png())
                self.close_connection = True
            elif name == "short":  # announces more than it sends
                self.send(png()[:20], length=1000)
                self.close_connection = True
            elif name in state["broken"]:  # an HTML error page with status 200, until it recovers
                self.send(b"<html>busy</html>", kind="text/html")
            elif name == "bomb.png":
                self.send(bomb())
            elif name == "slow.png":
                time.sleep(0.2)
                self.send(png((1, 2, 3)))
            elif name.endswith(".png"):
                self.send(png())
            else:
                self.send(b"", status=404)

        def log_message(self, *args):
            pass

    httpd = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    state["url"] = "http://127.0.0.1:%d" % httpd.server_address[1]
    yield state
    stop.set()
    httpd.shutdown()
    httpd.server_close()


def load(reference, shape=(4, 4, 3)):
    args = {"datastore_server": reference, "input_shape": list(shape), "batch_size": 1}
    return list(get_cached_dataset("detection", "boxes", args).build_train_dataset())


def serve(hostile, name, images):
    hostile["manifest"][name] = {"images": images}
    return hostile["url"] + "/m/" + name


@pytest.mark.parametrize("entry, message", [
    ("drip", "timed out"),
    ("endless", "more than the limit of 65536 bytes"),
    ("short", "20 of 1000 announced bytes received"),
])
def test_every_image_request_is_bounded(hostile, entry, message):
    started = time.monotonic()
    with pytest.raises(DatastoreError, match=message):
        load(serve(hostile, "set", [entry]))
    assert time.monotonic() - started < 3


@pytest.mark.parametrize("path, message", [("/x/drip", "timed out"), ("/x/endless", "more than the limit of 4096")])
def test_every_manifest_request_is_bounded(hostile, path, message):
    started = time.monotonic()
    with pytest.raises(DatastoreError, match=message) as info:
        load(hostile["url"] + path)
    assert hostile["url"] + path in str(info.value) and time.monotonic() - started < 3


def test_the_cache_keeps_only_images_and_asks_again(hostile):
    url = serve(hostile, "set", ["a.png", "b.png"])
    hostile["broken"].add("b.png")
    assert len(load(url)) == 1  # b is an HTML page: skipped, not cached
    hostile["broken"].clear()
    assert len(load(url)) == 2  # the server recovered: b is asked for again
    assert hostile["log"].count("/m/b.png") == 2 and hostile["log"].count("/m/a.png") == 1
    # a corrupt copy in the cache is replaced from the server
    (cached,) = [p for p in (hostile_cache(hostile)).iterdir() if not p.name.startswith(".")][:1]
    cached.write_bytes(b"corrupt")
    assert len(load(url)) == 2


def hostile_cache(hostile):
    from pathlib import Path
    (folder,) = Path(datasets.CACHE_DIR).iterdir()
    return folder


def test_concurrent_runs_share_one_cache(hostile):
    url = serve(hostile, "set", ["slow.png"] * 1 + ["c%d.png" % i for i in range(6)])
    results, errors = [], []

    def run():
        try:
            results.append(len(load(url)))
        except Exception as exc:  # noqa: B902 - any error is the failure
            errors.append(exc)
    threads = [threading.Thread(target=run) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert errors == [] and results == [7] * 4
    assert not [p for p in hostile_cache(hostile).iterdir() if p.name.endswith(".part")]
    assert len(load(url)) == 7


def test_planted_links_are_never_followed(hostile, tmp_path):
    url = serve(hostile, "set", ["a.png"])
    load(url)
    folder = hostile_cache(hostile)
    (cached,) = list(folder.iterdir())
    victim = tmp_path / "victim.txt"
    victim.write_text("precious")
    decoy = tmp_path / "decoy.png"
    decoy.write_bytes(png((255, 255, 255)))
    for target in (victim, decoy):
        cached.unlink()
        cached.symlink_to(target)
        (batch,) = load(url)
        assert tuple(batch.numpy()[0, 0, 0]) == (10, 20, 30)  # from the server, not the decoy
        assert victim.read_text() == "precious" and not cached.is_symlink()
    assert hostile["log"].count("/m/a.png") == 3


# image, the limit set to the image's own size plus `over`, images loaded or the error
@pytest.mark.parametrize("entry, limit, over, outcome", [
    ("a.png", "MAX_IMAGE_BYTES", 0, 1),
    ("a.png", "MAX_IMAGE_BYTES", -1, "bytes announced, more than the limit of"),
    ("unsized.png", "MAX_IMAGE_BYTES", 0, 1),
    ("unsized.png", "MAX_IMAGE_BYTES", -1, "more than the limit of"),
    ("a.png", "MAX_IMAGE_PIXELS", 0, 1),
    ("a.png", "MAX_IMAGE_PIXELS", -1, 0),
])
def test_limits_admit_exactly_their_size(hostile, monkeypatch, entry, limit, over, outcome):
    monkeypatch.setattr(datasets, limit, (len(png()) if limit == "MAX_IMAGE_BYTES" else 4 * 4) + over)
    if isinstance(outcome, int):
        assert len(load(serve(hostile, "set", [entry]))) == outcome
    else:
        with pytest.raises(DatastoreError, match=outcome):
            load(serve(hostile, "set", [entry]))


def test_a_decompression_bomb_is_skipped(hostile):
    assert len(load(serve(hostile, "set", ["bomb.png", "a.png"]))) == 1


@pytest.mark.parametrize("manifest, message", [
    ("[" * 100000 + "]" * 100000, "Malformed datastore manifest"),
    ('{"images": "a.png"}', "Malformed datastore manifest"),
    ("\xff\xfe", "Malformed datastore manifest"),
])
def test_hostile_json_is_a_datastore_error(tmp_path, manifest, message):
    project = tmp_path / "p.veltrix"
    project.write_bytes(manifest.encode("latin-1"))
    with pytest.raises(DatastoreError, match=message):
        load(str(project))


def test_odd_remote_entries_are_skipped(hostile):
    port = hostile["url"].rsplit(":", 1)[1]
    entries = ["x:local.png", "file:///etc/passwd", "\ud800.png", "a\x00.png", "http://[::1/x.png", "ftp://h/a.png",
               "HTTP://127.0.0.1:%s/m/upper.png" % port, "ok.png"]
    assert len(load(serve(hostile, "set", entries))) == 2
    assert "/m/upper.png" in hostile["log"] and "/m/ok.png" in hostile["log"]


def test_a_local_project_stays_in_its_folder(tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret.png").write_bytes(png((9, 9, 9)))
    project = tmp_path / "project"
    project.mkdir()
    (project / "good.png").write_bytes(png())
    (project / "link.png").symlink_to(outside / "secret.png")
    (project / "huge.png").write_bytes(png() + b"\0" * (70 << 20))
    os.mkfifo(project / "fifo.png")
    entries = ["../outside/secret.png", str(outside / "secret.png"), "link.png", "/dev/zero", "fifo.png", "huge.png",
               "missing.png", "a\x00b.png", "good.png"]
    (project / "set.kelp").write_text(json.dumps({"images": entries}))
    started = time.monotonic()
    got = load(str(project / "set.kelp"))
    assert len(got) == 1 and tuple(got[0].numpy()[0, 0, 0]) == (10, 20, 30)
    assert time.monotonic() - started < 5


def test_the_cache_follows_the_platform_conventions(tmp_path):
    import subprocess
    import sys
    code = "from veltrix.converter.plugin_api import datasets; print(datasets.CACHE_DIR)"
    env = dict(os.environ, XDG_CACHE_HOME=str(tmp_path / "xdg"))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True).stdout
    assert out.strip() == str(tmp_path / "xdg" / "veltrix-converter" / "datastore")


@pytest.mark.parametrize("hops, message", [
    (datasets.MAX_REDIRECTS, None),
    (datasets.MAX_REDIRECTS + 1, "more than 5 redirects"),
])
def test_redirects_up_to_the_limit_and_entries_from_where_the_manifest_was(hostile, hops, message):
    hostile["manifest"]["set"] = {"images": ["a.png"]}
    url = hostile["url"] + "/hop/%d/m/set" % (hops - 1)
    if message:
        with pytest.raises(DatastoreError, match=message):
            load(url)
        return
    assert len(load(url)) == 1
    # relative to where the manifest was read from, not to the URL first asked
    assert hostile["log"][-1] == "/m/a.png" and len(hostile["log"]) == hops + 2


def test_credentials_go_to_their_own_origin_only_and_are_never_shown(hostile):
    port = hostile["url"].rsplit(":", 1)[1]
    hostile["manifest"]["set"] = {"images": ["a.png", "http://localhost:%s/m/b.png" % port, "away/m/c.png"]}
    secret = "http://alice:s3cr%C3%A9t@127.0.0.1:" + port
    assert len(load(secret + "/private/set")) == 3
    assert hostile["auth"]["/private/set"] == hostile["auth"]["/private/a.png"] == "Basic YWxpY2U6czNjcsOpdA=="
    assert hostile["auth"]["/m/b.png"] is None and hostile["auth"]["/m/c.png"] is None  # another host
    for url, error in ((secret + "/private/missing", "HTTP Error 404"),
                       ("http://alice:wrong@127.0.0.1:%s/private/set" % port, "HTTP Error 401"),
                       (secret + "/hop/9/m/set", "more than 5 redirects")):
        with pytest.raises(DatastoreError, match=error) as info:
            load(url)
        assert "s3cr" not in str(info.value) and "wrong" not in str(info.value) and "alice:***@" in str(info.value)


@pytest.mark.parametrize("reference, shown", [
    ("http://alice:s3cret@host/m.json", "http://alice:***@host/m.json"),
    ("https://alice:p@ss:w@rd@host:8080/m?x=1#y", "https://alice:***@host:8080/m?x=1#y"),
    ("http://alice@host/m.json", "http://alice@host/m.json"),
    ("http://host/a@b:c", "http://host/a@b:c"),
    ("HTTP://u:p@host?q=a@b", "HTTP://u:***@host?q=a@b"),
    ("project/set.veltrix", "project/set.veltrix"),
])
def test_what_a_message_shows_of_a_datastore(reference, shown):
    from veltrix.converter.plugin_api.helpers import SampleSource
    assert datasets.redact(reference) == shown
    if reference.startswith("http://"):  # what the SUCCESS line says samples came from
        assert SampleSource({"samples": reference}, [1, 4, 4, 3], 1, "").name == shown


def _crafted_folder(folder, tmp_path):
    crafted = tmp_path / "crafted"
    folder.rename(crafted)
    for item in crafted.iterdir():
        item.write_bytes(png((255, 255, 255)))
    return crafted


@pytest.mark.parametrize("plant", [
    "a link to a folder of crafted files",
    "a folder of someone else's",
    "a file of someone else's",
])
def test_the_cache_trusts_only_the_users_own_folders_and_files(hostile, tmp_path, plant):
    url = serve(hostile, "set", ["a.png"])
    load(url)
    root = tmp_path / "cache"
    (folder,) = root.iterdir()
    assert [stat.S_IMODE(p.stat().st_mode) for p in (root, folder)] == [0o700, 0o700]
    if "someone else's" in plant and os.getuid() != 0:
        pytest.skip("only root can give a file to someone else")
    if plant == "a link to a folder of crafted files":
        folder.symlink_to(_crafted_folder(folder, tmp_path))
    elif plant == "a folder of someone else's":
        _crafted_folder(folder, tmp_path).rename(folder)
        os.chown(folder, 65534, 65534)
    else:
        for item in folder.iterdir():
            item.write_bytes(png((255, 255, 255)))
            os.chown(item, 65534, 65534)
    (batch,) = load(url)
    assert tuple(batch.numpy()[0, 0, 0]) == (10, 20, 30)  # from the server, not the crafted copy
    assert hostile["log"].count("/m/a.png") == 2


DDS_UNKNOWN_PIXEL_FORMAT = (b"DDS " + struct.pack("<7I", 124, 0x1007, 4, 4, 0, 0, 0) + b"\0" * 44
                            + struct.pack("<8I", 32, 0x80000000, 0, 0, 0, 0, 0, 0) + struct.pack("<5I", 0x1000, 0, 0, 0, 0)
                            + b"\0" * 64)  # Pillow raises NotImplementedError


@pytest.mark.parametrize("raised", [None, OverflowError("BitsPerSample 134"), RuntimeError, KeyboardInterrupt])
def test_whatever_pillow_raises_skips_and_counts_the_image(tmp_path, monkeypatch, raised):
    (tmp_path / "a.png").write_bytes(png())
    (tmp_path / "odd.dds").write_bytes(DDS_UNKNOWN_PIXEL_FORMAT)
    (tmp_path / "p.kelp").write_text(json.dumps({"images": ["a.png", "odd.dds", "missing.png", "a.png"]}))
    real = Image.open

    def open_image(fp, *args, **kwargs):
        if raised is not None and fp.getvalue().startswith(b"DDS "):
            raise raised
        return real(fp, *args, **kwargs)
    monkeypatch.setattr(datasets.Image, "open", open_image)
    args = {"datastore_server": str(tmp_path / "p.kelp"), "input_shape": [4, 4, 3], "batch_size": 1}
    dataset = get_cached_dataset("detection", "boxes", args).build_train_dataset()
    if raised is KeyboardInterrupt:
        with pytest.raises(KeyboardInterrupt):
            list(dataset)
        return
    assert len(list(dataset)) == 2 and dataset.skipped == 2


def test_name_resolution_is_within_the_deadline(hostile, monkeypatch):
    release, finished = threading.Event(), threading.Event()

    def slow_resolver(*args, **kwargs):
        release.wait(30)  # a resolver that answers late (released at the end of the test)
        finished.set()
        raise socket.gaierror(-3, "the resolver answered too late")
    monkeypatch.setattr(datasets.socket, "getaddrinfo", slow_resolver)
    monkeypatch.setattr(datasets, "TIMEOUT", 0.3)
    try:
        with pytest.raises(DatastoreError, match="timed out$"):
            load("http://datastore.example/m/set")
        assert not finished.is_set()  # the deadline ended the request, not the resolver's answer
    finally:
        release.set()
