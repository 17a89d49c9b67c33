"""A small datastore: representative images from a project file or a server.

A datastore is described by a manifest, a JSON object::

    {"images": ["images/cat.jpg", "images/dog.png", "https://example/x.jpg"]}

Each entry is a path or URL, relative to the manifest's own location.

* Local project: a file whose name ends in ".veltrix" or ".kelp" holding the
  manifest; image paths are relative to the folder of the project file and
  must stay inside it (after links are resolved). Only regular files are read.
* Server: an "http://" (or "https://") URL that answers GET with the manifest;
  image entries are http(s) URLs relative to the URL the manifest was read
  from (after redirects), and may name other hosts. A user name and password
  in a URL (``http://alice:secret@host/m.json``) are sent as HTTP Basic
  authentication to that URL's own scheme, host and port only (never to
  another host, a redirect's included), and every message shows the password
  as "***". Downloaded images are kept in a cache folder (``CACHE_DIR``, by
  default the platform's user cache folder, ``$XDG_CACHE_HOME`` or
  ``~/.cache`` on Linux, under ``veltrix-converter/datastore``), so a second
  pass over the same datastore does not fetch them again. Only bytes that
  decode as an image are cached; the cache folders are made mode 0700, are
  opened without following links, and only folders and files the current
  user owns are trusted (anything else: the server is asked, nothing kept).
  Deleting the folder clears the cache.

Every request has a total deadline (``TIMEOUT`` seconds, name resolution
included, however slowly the server sends) and a size cap
(``MAX_MANIFEST_BYTES``, ``MAX_IMAGE_BYTES``); an image whose decoded size
exceeds ``MAX_IMAGE_PIXELS`` is skipped. All five are module attributes a
caller may change.

``get_cached_dataset(task, p_type, arguments)`` returns a dataset whose
``build_train_dataset()`` yields one batch per image: an object whose
``numpy()`` is a float32 array of shape (1, height, width, channels), pixel
values 0 to 255, with height, width and channels from
``arguments["input_shape"]``. Classification requests are cropped to the
centre before resizing (the model sees the object, not stretched borders);
detection requests are resized whole (boxes stay where they are). An image
that cannot be decoded (whatever Pillow raises), and an entry that cannot be
used (outside the project, not a regular file, a scheme other than http(s), a
malformed URL), is skipped and counted in the dataset's ``skipped``.
Every failure to read the datastore itself raises ``DatastoreError`` naming
the file or URL.
"""

import base64
import hashlib
import http.client
import io
import json
import os
import socket
import ssl
import stat
import threading
import time
import urllib.parse

import numpy as np
from PIL import Image

TIMEOUT = 10.0                     # seconds for a whole request, connection to last byte
MAX_MANIFEST_BYTES = 4 << 20       # 4 MiB
MAX_IMAGE_BYTES = 64 << 20         # 64 MiB
MAX_IMAGE_PIXELS = 50_000_000      # decoded width x height
MAX_REDIRECTS = 5
PROJECT_SUFFIXES = (".veltrix", ".kelp")


def _default_cache_dir():
    try:
        from platformdirs import user_cache_dir
        base = user_cache_dir("veltrix-converter", appauthor=False)
    except ImportError:  # the XDG rule platformdirs follows on Linux
        base = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache"),
                            "veltrix-converter")
    return os.path.join(base, "datastore")


CACHE_DIR = _default_cache_dir()


class DatastoreError(Exception):
    """The datastore could not be read: the message says what and where."""


class _Unusable(Exception):
    """An entry of the manifest that cannot be used; it is skipped."""


def redact(reference):
    """`reference` as it may be shown: the password of an http(s) URL
    replaced by "***" (``http://alice:***@host/m.json``)."""
    if not isinstance(reference, str) or not _is_remote(reference):
        return reference
    scheme, rest = reference.split("://", 1)
    authority, sep, tail = rest.partition("/")
    tail = sep + tail
    for mark in "?#":  # an authority ends at the first of "/", "?", "#"
        if mark in authority:
            authority, moved = authority.split(mark, 1)
            tail = mark + moved + tail
    userinfo, at, host = authority.rpartition("@")
    if not at or ":" not in userinfo:
        return reference
    return "%s://%s:***@%s%s" % (scheme, userinfo.split(":", 1)[0], host, tail)


def _origin(parts):
    return (parts.scheme.lower(), (parts.hostname or "").lower(), parts.port)


def _credentials(parts):
    """The Authorization header a URL's own user name and password ask for."""
    if parts.username is None and parts.password is None:
        return None
    pair = "%s:%s" % (urllib.parse.unquote(parts.username or ""), urllib.parse.unquote(parts.password or ""))
    return "Basic " + base64.b64encode(pair.encode("utf-8")).decode("ascii")


# ------------------------------------------------------------ HTTP

class _Deadline:
    """Shuts the connection's socket when the deadline passes, whatever read
    is blocking then: a server that drips bytes never lets one read time out."""

    def __init__(self, conn, seconds):
        self.expired = threading.Event()

        def expire():
            self.expired.set()
            sock = conn.sock
            if sock is not None:
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        self.timer = threading.Timer(max(seconds, 0.0), expire)
        self.timer.daemon = True
        self.timer.start()


def _resolve(host, port, seconds):
    """getaddrinfo for a stream connection within `seconds`: the resolver
    cannot be interrupted, so it runs on a thread of its own that is left
    behind when the deadline passes."""
    found = {}
    done = threading.Event()

    def work():
        try:
            found["addresses"] = socket.getaddrinfo(host, port, 0, socket.SOCK_STREAM)
        except Exception as exc:  # noqa: B902 - handed to the caller below
            found["error"] = exc
        finally:
            done.set()
    threading.Thread(target=work, daemon=True, name="veltrix-datastore-resolver").start()
    if not done.wait(max(seconds, 0.0)):
        raise socket.timeout("timed out")
    if "error" in found:
        raise found["error"]
    return found["addresses"]


def _connector(addresses):
    """socket.create_connection to addresses resolved beforehand."""
    def connect(address, timeout=None, source_address=None):
        error = OSError("no address to connect to")
        for family, kind, proto, _, sockaddr in addresses:
            sock = socket.socket(family, kind, proto)
            try:
                sock.settimeout(timeout)
                if source_address:
                    sock.bind(source_address)
                sock.connect(sockaddr)
                return sock
            except OSError as exc:
                sock.close()
                error = exc
        raise error
    return connect


def _get(url, limit):
    """(body, the URL it was read from) of a GET on `url`: redirects followed
    (http(s) only, at most MAX_REDIRECTS), the whole request (name resolution
    included) within TIMEOUT, at most `limit` bytes, and exactly the
    announced length when there is one. The URL's own credentials go to its
    own origin only."""
    deadline = time.monotonic() + TIMEOUT
    first = urllib.parse.urlsplit(url)
    authorization = _credentials(first) if first.scheme.lower() in ("http", "https") else None
    for _ in range(MAX_REDIRECTS + 1):
        parts = urllib.parse.urlsplit(url)
        scheme = parts.scheme.lower()
        if scheme not in ("http", "https") or not parts.hostname:
            raise DatastoreError("Cannot read datastore %s: only http and https URLs are read" % redact(url))
        port = parts.port or (443 if scheme == "https" else 80)
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise socket.timeout("timed out")
        addresses = _resolve(parts.hostname, port, remaining)
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise socket.timeout("timed out")
        kind = http.client.HTTPSConnection if scheme == "https" else http.client.HTTPConnection
        extra = {"context": ssl.create_default_context()} if scheme == "https" else {}
        conn = kind(parts.hostname, port, timeout=remaining, **extra)
        conn._create_connection = _connector(addresses)
        guard = _Deadline(conn, remaining)
        headers = {"User-Agent": "veltrix-converter", "Accept-Encoding": "identity"}
        if authorization and _origin(parts) == _origin(first):
            headers["Authorization"] = authorization
        try:
            body = _exchange(conn, url, parts, limit, guard, headers)
        except (OSError, http.client.HTTPException):
            if guard.expired.is_set():
                raise socket.timeout("timed out") from None
            raise
        finally:
            guard.timer.cancel()
            conn.close()
        if guard.expired.is_set():
            raise socket.timeout("timed out")
        if isinstance(body, bytes):
            return body, url
        url = body  # a redirect
    raise DatastoreError("Cannot read datastore %s: more than %d redirects" % (redact(url), MAX_REDIRECTS))


def _exchange(conn, url, parts, limit, guard, headers):
    """One request: the body, or the URL a redirect points to."""
    target = urllib.parse.urlunsplit(("", "", parts.path or "/", parts.query, ""))
    conn.request("GET", target, headers=headers)
    response = conn.getresponse()
    if response.status in (301, 302, 303, 307, 308):
        location = response.getheader("Location")
        if not location:
            raise DatastoreError("Cannot read datastore %s: HTTP Error %d without a Location"
                                 % (redact(url), response.status))
        return urllib.parse.urljoin(url, location)
    if response.status != 200:
        raise DatastoreError("Cannot read datastore %s: HTTP Error %d: %s"
                             % (redact(url), response.status, response.reason))
    announced = response.getheader("Content-Length")
    length = int(announced) if announced and announced.strip().isdigit() else None
    if length is not None and length > limit:
        raise DatastoreError("Cannot read datastore %s: %d bytes announced, more than the limit of %d"
                             % (redact(url), length, limit))
    chunks, total = [], 0
    while not guard.expired.is_set():
        chunk = response.read1(min(65536, limit + 1 - total))
        if not chunk:
            break
        chunks.append(chunk)
        total += len(chunk)
        if total > limit:
            raise DatastoreError("Cannot read datastore %s: more than the limit of %d bytes" % (redact(url), limit))
    if guard.expired.is_set():
        raise socket.timeout("timed out")
    if length is not None and total != length:
        raise DatastoreError("Cannot read datastore %s: %d of %d announced bytes received"
                             % (redact(url), total, length))
    return b"".join(chunks)


def _fetch(url, limit):
    """(body, the URL it was read from); DatastoreError for every failure."""
    try:
        return _get(url, limit)
    except DatastoreError:
        raise
    except (OSError, http.client.HTTPException, ValueError, UnicodeError) as exc:
        if isinstance(exc, (socket.timeout, TimeoutError)):
            reason = "timed out"
        else:
            reason = exc.__class__.__name__ + (": %s" % exc if str(exc) else "")
        raise DatastoreError("Cannot read datastore %s: %s" % (redact(url), reason)) from exc


# -------------------------------------------------------- manifest

def _parse_manifest(data, where):
    try:
        manifest = json.loads(data)
    except (ValueError, UnicodeDecodeError, RecursionError) as exc:
        raise DatastoreError("Malformed datastore manifest %s: %s" % (redact(where), exc.__class__.__name__ if isinstance(
            exc, RecursionError) else exc)) from exc
    images = manifest.get("images") if isinstance(manifest, dict) else None
    if not isinstance(images, list) or not all(isinstance(i, str) for i in images):
        raise DatastoreError('Malformed datastore manifest %s: expected {"images": [paths or URLs]}' % redact(where))
    if not images:
        raise DatastoreError("Datastore %s lists no images" % redact(where))
    return images


def _is_remote(reference):
    return reference[:7].lower() == "http://" or reference[:8].lower() == "https://"


def _remote_entry(base, entry):
    """The absolute http(s) URL of a remote manifest's entry (scheme compared
    without regard to case, other characters percent-encoded as UTF-8);
    _Unusable otherwise."""
    if any(ord(c) < 32 or ord(c) == 127 for c in entry):
        raise _Unusable("control characters in a URL")
    try:
        entry.encode("utf-8")
        url = urllib.parse.urljoin(base, entry)
        parts = urllib.parse.urlsplit(url)
        parts.port  # noqa: B018 - raises for a malformed port
    except (ValueError, UnicodeError) as exc:
        raise _Unusable(str(exc)) from exc
    if parts.scheme.lower() not in ("http", "https") or not parts.hostname:
        raise _Unusable("not an http(s) URL")
    url = urllib.parse.urlunsplit((parts.scheme.lower(),) + tuple(parts)[1:])
    return urllib.parse.quote(url, safe=":/?#[]@!$&'()*+,;=%~")


def _read_regular(path, limit):
    """The bytes of a regular file, at most `limit`; _Unusable for anything
    else (a FIFO or device is never opened for reading, so it cannot hang)."""
    try:
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_NOCTTY", 0))
    except (OSError, ValueError) as exc:
        raise _Unusable(str(exc)) from exc
    with os.fdopen(fd, "rb") as f:
        info = os.fstat(f.fileno())
        if not stat.S_ISREG(info.st_mode):
            raise _Unusable("not a regular file")
        if info.st_size > limit:
            raise _Unusable("larger than %d bytes" % limit)
        data = f.read(limit + 1)
    if len(data) > limit:
        raise _Unusable("larger than %d bytes" % limit)
    return data


class _Source:
    """Where the images of one datastore come from."""

    def __init__(self, reference):
        if not isinstance(reference, str):
            raise DatastoreError("Not a datastore reference: %r" % (reference,))
        self.reference = reference
        if _is_remote(reference):
            data, self.base_url = _fetch(reference, MAX_MANIFEST_BYTES)
            self.images = _parse_manifest(data, reference)
            self.cache_root = CACHE_DIR
            self.cache = hashlib.sha256(reference.encode("utf-8", "surrogatepass")).hexdigest()[:16]
            self.base = None
        elif reference.endswith(PROJECT_SUFFIXES):
            try:
                data = _read_regular(reference, MAX_MANIFEST_BYTES)
            except _Unusable as exc:
                raise DatastoreError("Cannot read datastore project %s: %s" % (reference, exc)) from exc
            self.base = os.path.realpath(os.path.dirname(os.path.abspath(reference)))
            self.images = _parse_manifest(data, reference)
            self.cache = None
        else:
            raise DatastoreError("Not a datastore reference: %r (expected an http:// URL or a file ending in %s)"
                                 % (redact(reference), " or ".join(PROJECT_SUFFIXES)))

    def locate(self, entry):
        """Where an entry is: a path inside the project folder, or an http(s)
        URL; _Unusable when it is neither."""
        if self.cache is not None:
            return _remote_entry(self.base_url, entry)
        try:
            path = os.path.realpath(os.path.join(self.base, entry))
            inside = os.path.commonpath([path, self.base]) == self.base
        except (ValueError, TypeError) as exc:
            raise _Unusable(str(exc)) from exc
        if not inside:
            raise _Unusable("outside the project folder")
        return path

    def read(self, where, fresh=False):
        """(bytes, came from the cache) of a located entry; _Unusable when it
        cannot be used; DatastoreError when the server fails."""
        if self.cache is None:
            return _read_regular(where, MAX_IMAGE_BYTES), False
        if not fresh:
            data = self._cached(where)
            if data is not None:
                return data, True
        return _fetch(where, MAX_IMAGE_BYTES)[0], False

    # ---- the cache of a remote datastore

    def _cache_name(self, url):
        return hashlib.sha256(url.encode("utf-8", "surrogatepass")).hexdigest()

    def _open_cache(self, create):
        """A descriptor of this datastore's cache folder: a folder of the
        current user's inside CACHE_DIR (itself the current user's, which the
        user may have made a link), opened without following a link; None
        when there is none to trust (or to make, with `create`)."""
        try:
            if create:
                os.makedirs(os.path.dirname(os.path.abspath(self.cache_root)), exist_ok=True)
            root = _open_own_folder(self.cache_root, None, create, follow=True)
        except OSError:
            return None
        if root is None:
            return None
        try:
            return _open_own_folder(self.cache, root, create, follow=False)
        except OSError:
            return None
        finally:
            os.close(root)

    def _cached(self, url):
        """Cached bytes, only from a regular file of the current user's,
        never through a link."""
        folder = self._open_cache(create=False)
        if folder is None:
            return None
        try:
            fd = os.open(self._cache_name(url), os.O_RDONLY | _NOFOLLOW | getattr(os, "O_NONBLOCK", 0),
                         dir_fd=folder)
        except OSError:
            return None
        finally:
            os.close(folder)
        with os.fdopen(fd, "rb") as f:
            info = os.fstat(f.fileno())
            if not stat.S_ISREG(info.st_mode) or info.st_uid != os.getuid() or info.st_size > MAX_IMAGE_BYTES:
                return None
            return f.read(MAX_IMAGE_BYTES + 1)

    def forget(self, url):
        if self.cache is None:
            return
        folder = self._open_cache(create=False)
        if folder is not None:
            try:
                os.unlink(self._cache_name(url), dir_fd=folder)
            except OSError:
                pass
            finally:
                os.close(folder)

    def store(self, url, data):
        """Keep `data` (bytes that decoded as an image) under the URL's name:
        written to a new file of its own, created exclusively, then renamed
        over the final name, which replaces a link there instead of following
        it. Another run storing the same image at the same time is harmless:
        either complete copy may win the rename. Nothing is kept when the
        cache folder cannot be trusted."""
        if self.cache is None:
            return
        folder = self._open_cache(create=True)
        if folder is None:
            return
        partial = ".%s.part" % os.urandom(8).hex()
        try:
            fd = os.open(partial, os.O_WRONLY | os.O_CREAT | os.O_EXCL | _NOFOLLOW, 0o600, dir_fd=folder)
            with os.fdopen(fd, "wb") as f:
                f.write(data)
            os.replace(partial, self._cache_name(url), src_dir_fd=folder, dst_dir_fd=folder)
        except OSError:
            try:
                os.unlink(partial, dir_fd=folder)
            except OSError:
                pass
        finally:
            os.close(folder)


_NOFOLLOW = getattr(os, "O_NOFOLLOW", 0)


def _open_own_folder(name, dir_fd, create, follow):
    """A descriptor of the folder `name` (relative to `dir_fd` when given),
    made mode 0700 when missing and `create`; None when it is missing, a
    link (unless `follow`), not a folder, or not the current user's."""
    flags = os.O_RDONLY | getattr(os, "O_DIRECTORY", 0) | (0 if follow else _NOFOLLOW)
    try:
        fd = os.open(name, flags, dir_fd=dir_fd)
    except FileNotFoundError:
        if not create:
            return None
        try:
            os.mkdir(name, 0o700, dir_fd=dir_fd)
        except FileExistsError:
            pass  # another run made it meanwhile
        fd = os.open(name, flags, dir_fd=dir_fd)
    except OSError:
        return None  # a link (ELOOP), a file (ENOTDIR), or unreadable
    info = os.fstat(fd)
    if not stat.S_ISDIR(info.st_mode) or info.st_uid != os.getuid():
        os.close(fd)
        return None
    return fd


class _Batch:
    def __init__(self, array):
        self._array = array

    def numpy(self):
        return self._array


def _centre_crop(img, width, height):
    """The largest centred region of the target's aspect ratio."""
    w, h = img.size
    if w * height > h * width:
        new_w = max(1, round(h * width / height))
        left = (w - new_w) // 2
        return img.crop((left, 0, left + new_w, h))
    new_h = max(1, round(w * height / width))
    top = (h - new_h) // 2
    return img.crop((0, top, w, top + new_h))


class _Undecodable(Exception):
    pass


class _TrainDataset:
    """Iterable over the datastore's images; every iteration is a new pass.
    `skipped` counts the entries passed over (in every pass so far)."""

    def __init__(self, source, shape, crop):
        self.source, self.crop = source, crop
        self.height, self.width, self.channels = (int(v) for v in shape)
        self.skipped = 0

    def _prepare(self, data):
        try:
            return self._decode(data)
        except _Undecodable:
            raise
        except Exception as exc:  # noqa: B902 - Pillow raises many kinds; never KeyboardInterrupt
            raise _Undecodable("%s: %s" % (type(exc).__name__, exc)) from exc

    def _decode(self, data):
        with Image.open(io.BytesIO(data)) as img:
            w, h = img.size
            if w * h > MAX_IMAGE_PIXELS:
                raise _Undecodable("%dx%d pixels, more than %d" % (w, h, MAX_IMAGE_PIXELS))
            img.draft("RGB", (self.width, self.height))  # JPEG decodes at a reduced scale
            img = img.convert({1: "L", 3: "RGB", 4: "RGBA"}.get(self.channels, "RGB"))
            if self.crop:
                img = _centre_crop(img, self.width, self.height)
            img = img.resize((self.width, self.height))
        array = np.asarray(img, dtype=np.float32).reshape(1, self.height, self.width, self.channels)
        return _Batch(array)

    def __iter__(self):
        source = self.source
        for entry in source.images:
            try:
                where = source.locate(entry)
                data, cached = source.read(where)
                try:
                    batch = self._prepare(data)
                except _Undecodable:
                    if not cached:
                        self.skipped += 1
                        continue  # not an image: never cached, so asked for again next time
                    source.forget(where)  # a bad copy in the cache: ask the server again
                    data, cached = source.read(where, fresh=True)
                    batch = self._prepare(data)
            except (_Unusable, _Undecodable):
                self.skipped += 1
                continue
            if not cached:
                source.store(where, data)
            yield batch


class CachedDataset:
    def __init__(self, task, p_type, arguments):
        self.task, self.p_type, self.arguments = task, p_type, dict(arguments)
        shape = arguments["input_shape"]
        if len(shape) != 3:
            raise DatastoreError("input_shape must be height, width, channels; got %r" % (shape,))
        self.shape = tuple(shape)
        self.source = _Source(arguments["datastore_server"])

    def build_train_dataset(self):
        return _TrainDataset(self.source, self.shape, crop=self.task == "classification")


def get_cached_dataset(task, p_type, arguments):
    """The dataset of the datastore named by arguments["datastore_server"]."""
    if task not in ("classification", "detection"):
        raise DatastoreError("Unknown datastore task %r" % (task,))
    return CachedDataset(task, p_type, arguments)
