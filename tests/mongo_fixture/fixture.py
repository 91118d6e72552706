#!/usr/bin/python3
"""A small MongoDB wire-protocol server for the tests of the "mongo" store.

It speaks enough of the protocol for a driver to connect, authenticate and
run the commands that the store uses, and keeps its documents in memory:

  * framing: OP_QUERY (only the legacy handshake, answered with OP_REPLY) and
    OP_MSG with kind-0 bodies and kind-1 document sequences;
  * handshake: hello / isMaster / ismaster, with saslSupportedMechs and
    speculativeAuthenticate;
  * authentication: SCRAM-SHA-1 and SCRAM-SHA-256 (RFC 5802, RFC 7677) on
    "admin", verifying the client's proof and signing the server's answer;
  * commands: ping, buildInfo, listDatabases, find, getMore, killCursors,
    insert, update (replacement, with upsert), endSessions;
  * what a real standalone server checks: authentication before data
    commands, namespace validity, lsid shape, no transaction numbers.

On top of that it checks what the store must send: every find carries
readConcern {level: "local"}, every update writeConcern {w: 1} without j
(inserts come from the tests' own clients too; the tests read what the
store's inserts carried with twFixtureLastCommand). An insert of an _id
already in the collection fails that document with the server's
duplicate-key write error (code 11000), as the unique _id index of a real
server does.
A request that breaks these rules gets an error reply, so a store that
drifts fails its tests.

Test hooks:
  * collections whose names begin with "tw_fail_find" answer find, update and insert
    with a server error; those beginning with "tw_fail_getmore" return one
    document in the first batch and fail the getMore; those beginning with
    "tw_nofilter" answer find with every document, ignoring the filter;
  * SIGUSR1 makes the server stop answering (connections stay open, requests
    are read and dropped); --stall starts it that way;
  * command twFixtureDump: <collection> (on the collection's database) gives
    the stored documents as the server holds them;
  * command twFixtureLastCommand: <collection>, name: <command> gives the
    last such command received for that collection.

Usage: fixture.py --port N [--port-file PATH] [--user NAME] [--stall] [-v]
The password of --user is read from the environment variable
TW_MONGO_FIXTURE_PASS, so it never appears on a command line.
"""

import argparse
import base64
import datetime
import functools
import hashlib
import hmac
import os
import signal
import socket
import socketserver
import struct
import sys
import threading
import uuid

import bson
from bson.binary import Binary, UuidRepresentation
from bson.codec_options import CodecOptions
from bson.int64 import Int64
from bson.objectid import ObjectId
from pymongo.saslprep import saslprep

OP_REPLY = 1
OP_QUERY = 2004
OP_MSG = 2013
MAX_MESSAGE = 48000000
MAX_WIRE_VERSION = 13

CODEC = CodecOptions(uuid_representation=UuidRepresentation.STANDARD)

VERBOSE = False
STALLED = threading.Event()


def log(*args):
    if VERBOSE:
        print("mongo-fixture:", *args, file=sys.stderr, flush=True)


class CommandError(Exception):
    def __init__(self, code, code_name, message):
        super().__init__(message)
        self.code = code
        self.code_name = code_name
        self.message = message

    def reply(self):
        return {"ok": 0.0, "errmsg": self.message, "code": self.code, "codeName": self.code_name}


def auth_failed():
    return CommandError(18, "AuthenticationFailed", "Authentication failed.")


# ---------------------------------------------------------------- SCRAM

class ScramCredential:
    """Server-side SCRAM keys of one user for one mechanism (RFC 5802 sec. 3)."""

    def __init__(self, mechanism, user, password):
        if mechanism == "SCRAM-SHA-1":
            self.hash_name, salt_len, self.iterations = "sha1", 16, 10000
            # MongoDB's SCRAM-SHA-1 takes the hex MD5 of "user:mongo:password"
            # as the password.
            secret = hashlib.md5(("%s:mongo:%s" % (user, password)).encode()).hexdigest().encode()
        else:
            self.hash_name, salt_len, self.iterations = "sha256", 28, 15000
            secret = saslprep(password).encode()
        self.salt = os.urandom(salt_len)
        salted = hashlib.pbkdf2_hmac(self.hash_name, secret, self.salt, self.iterations)
        client_key = self.hmac(salted, b"Client Key")
        self.stored_key = hashlib.new(self.hash_name, client_key).digest()
        self.server_key = self.hmac(salted, b"Server Key")

    def hmac(self, key, msg):
        return hmac.new(key, msg, self.hash_name).digest()


def parse_attributes(text):
    attrs = {}
    for part in text.split(","):
        if len(part) < 2 or part[1] != "=":
            raise auth_failed()
        attrs.setdefault(part[0], part[2:])
    return attrs


def unescape_username(name):
    # RFC 5802: "=2C" stands for "," and "=3D" for "="; any other "=" is bad.
    out, i = [], 0
    while i < len(name):
        if name[i] == "=":
            code = name[i:i + 3]
            if code == "=2C":
                out.append(",")
            elif code == "=3D":
                out.append("=")
            else:
                raise auth_failed()
            i += 3
        else:
            out.append(name[i])
            i += 1
    return "".join(out)


class ScramConversation:
    def __init__(self, users, mechanism, payload):
        if mechanism not in ("SCRAM-SHA-1", "SCRAM-SHA-256"):
            raise CommandError(334, "MechanismUnavailable",
                               "Received authentication for mechanism %s which is unknown or not enabled" % mechanism)
        text = payload.decode("utf-8", "strict")
        # gs2 header: no channel binding ("n") or not supported by the server
        # ("y"); no authzid.
        if not (text.startswith("n,,") or text.startswith("y,,")):
            raise auth_failed()
        self.gs2_header = text[:3]
        self.client_first_bare = text[3:]
        attrs = parse_attributes(self.client_first_bare)
        if "n" not in attrs or "r" not in attrs or "m" in attrs:
            raise auth_failed()
        self.user = unescape_username(attrs["n"])
        creds = users.get(self.user)
        if creds is None:
            raise auth_failed()
        self.cred = creds[mechanism]
        self.nonce = attrs["r"] + base64.b64encode(os.urandom(24)).decode()
        self.server_first = "r=%s,s=%s,i=%d" % (self.nonce, base64.b64encode(self.cred.salt).decode(),
                                                self.cred.iterations)
        self.step = 1

    def first(self):
        return self.server_first.encode()

    def final(self, payload):
        if self.step != 1:
            raise auth_failed()
        self.step = 2
        text = payload.decode("utf-8", "strict")
        head, sep, proof_part = text.rpartition(",p=")
        if not sep:
            raise auth_failed()
        attrs = parse_attributes(head)
        if base64.b64decode(attrs.get("c", "")) != self.gs2_header.encode() or attrs.get("r") != self.nonce:
            raise auth_failed()
        proof = base64.b64decode(proof_part, validate=True)
        auth_message = ",".join([self.client_first_bare, self.server_first, head]).encode()
        signature = self.cred.hmac(self.cred.stored_key, auth_message)
        if len(proof) != len(signature):
            raise auth_failed()
        client_key = bytes(a ^ b for a, b in zip(proof, signature))
        if not hmac.compare_digest(hashlib.new(self.cred.hash_name, client_key).digest(), self.cred.stored_key):
            raise auth_failed()
        server_signature = self.cred.hmac(self.cred.server_key, auth_message)
        return ("v=" + base64.b64encode(server_signature).decode()).encode()


# ---------------------------------------------------------------- documents

MISSING = object()


def bracket(v):
    # Canonical type order for comparisons; values of different brackets
    # never match a range operator.
    if v is None:
        return 1
    if isinstance(v, bool):
        return 8
    if isinstance(v, (int, float)):
        return 2
    if isinstance(v, str):
        return 3
    if isinstance(v, dict):
        return 4
    if isinstance(v, list):
        return 5
    if isinstance(v, (bytes, Binary, uuid.UUID)):
        return 6
    if isinstance(v, ObjectId):
        return 7
    if isinstance(v, datetime.datetime):
        return 9
    return 10


def binary_parts(v):
    if isinstance(v, uuid.UUID):
        return 4, v.bytes
    if isinstance(v, Binary):
        return v.subtype, bytes(v)
    return 0, bytes(v)


def compare(a, b):
    ba, bb = bracket(a), bracket(b)
    if ba != bb:
        return -1 if ba < bb else 1
    if ba == 3:
        # Strings compare by their UTF-8 bytes, as the server does without a
        # collation.
        a, b = a.encode("utf-8", "surrogateescape"), b.encode("utf-8", "surrogateescape")
    elif ba == 6:
        sa, da = binary_parts(a)
        sb, db = binary_parts(b)
        a, b = (len(da), sa, da), (len(db), sb, db)
    elif ba in (4, 5):
        a, b = bson.encode({"v": a}, codec_options=CODEC), bson.encode({"v": b}, codec_options=CODEC)
    elif ba == 7:
        a, b = a.binary, b.binary
    elif ba in (1, 10):
        return 0
    return (a > b) - (a < b)


def id_key(v):
    return bson.encode({"v": v}, codec_options=CODEC) if bracket(v) != 2 else ("num", float(v))


def is_operator_doc(v):
    return isinstance(v, dict) and len(v) > 0 and all(k.startswith("$") for k in v)


def matches_value(value, cond):
    if is_operator_doc(cond):
        for op, operand in cond.items():
            if op == "$eq":
                ok = value is not MISSING and bracket(value) == bracket(operand) and compare(value, operand) == 0
            elif op in ("$gt", "$gte", "$lt", "$lte"):
                if value is MISSING or bracket(value) != bracket(operand):
                    return False
                c = compare(value, operand)
                ok = {"$gt": c > 0, "$gte": c >= 0, "$lt": c < 0, "$lte": c <= 0}[op]
            else:
                raise CommandError(2, "BadValue", "fixture: unsupported query operator %s" % op)
            if not ok:
                return False
        return True
    return value is not MISSING and bracket(value) == bracket(cond) and compare(value, cond) == 0


def check_filter(flt):
    if not isinstance(flt, dict):
        raise CommandError(14, "TypeMismatch", "\"filter\" had the wrong type. Expected object")
    for field, cond in flt.items():
        if field.startswith("$") or "." in field:
            raise CommandError(2, "BadValue", "fixture: unsupported filter field %s" % field)
        if is_operator_doc(cond):
            matches_value(MISSING, cond)  # rejects unknown operators


def matches(doc, flt):
    return all(matches_value(doc.get(field, MISSING), cond) for field, cond in flt.items())


def project(doc, projection):
    if not projection:
        return doc
    fields = {k: v for k, v in projection.items() if k != "_id"}
    keep_id = bool(projection.get("_id", True))
    # {_id: 1} alone includes only _id; {_id: 0} alone excludes it.
    inclusion = any(bool(v) for v in fields.values()) or (not fields and keep_id)
    out = {}
    for k, v in doc.items():
        if k == "_id":
            if keep_id:
                out[k] = v
        elif inclusion:
            if bool(fields.get(k, False)):
                out[k] = v
        elif k not in fields:
            out[k] = v
    return out


def shell_repr(v):
    """A value as the server writes it in error texts: strings in double quotes."""
    if isinstance(v, str):
        return '"%s"' % v.replace("\\", "\\\\").replace('"', '\\"')
    return repr(v)


def equality_id(flt):
    if "_id" not in flt:
        return MISSING
    cond = flt["_id"]
    if is_operator_doc(cond):
        return cond.get("$eq", MISSING) if len(cond) == 1 else MISSING
    return cond


# ---------------------------------------------------------------- server state

class State:
    def __init__(self, users):
        self.lock = threading.Lock()
        self.users = users
        self.dbs = {}            # db -> collection -> {id_key: doc} in insertion order
        self.last = {}           # (db, coll, command name) -> command document
        self.cursors = {}        # id -> (ns, [docs])
        self.sessions = set()
        self.next_cursor = 1000
        self.next_connection = 1

    def connection_id(self):
        with self.lock:
            self.next_connection += 1
            return self.next_connection

    def collection(self, db, coll, create=False):
        if create:
            return self.dbs.setdefault(db, {}).setdefault(coll, {})
        return self.dbs.get(db, {}).get(coll, {})


def check_namespace(db, coll):
    if not isinstance(coll, str):
        raise CommandError(73, "InvalidNamespace", "collection name has invalid type %s" % type(coll).__name__)
    bad_db = not db or any(c in db for c in "/\\. \"$\0")
    if bad_db or not coll or "\0" in coll or "$" in coll:
        raise CommandError(73, "InvalidNamespace", "Invalid namespace specified '%s.%s'" % (db, coll))


def fail_requested(db, coll):
    if coll.startswith("tw_fail_find"):
        raise CommandError(96, "OperationFailed", "fixture: failure requested for %s.%s" % (db, coll))


class Connection:
    def __init__(self, state):
        self.state = state
        self.id = state.connection_id()
        self.user = None
        self.conversations = {}
        self.next_conversation = 1

    # -------------------------------------------------- dispatch

    def run(self, cmd, legacy=False):
        try:
            return self.dispatch(cmd, legacy)
        except CommandError as e:
            log("error", e.code, e.message)
            return e.reply()
        except Exception as e:  # a bug or an undecodable value: answer, never hang
            log("internal error", repr(e))
            return {"ok": 0.0, "errmsg": "fixture: internal error: %s" % e, "code": 1, "codeName": "InternalError"}

    def dispatch(self, cmd, legacy):
        if not cmd:
            raise CommandError(59, "CommandNotFound", "no such command: ''")
        name = next(iter(cmd))
        db = cmd.get("$db", "admin") if not legacy else "admin"
        log("conn", self.id, "db", db, "command", name)
        self.check_session(cmd)
        handler = {
            "hello": self.hello, "isMaster": self.hello, "ismaster": self.hello,
            "saslStart": self.sasl_start, "saslContinue": self.sasl_continue,
            "ping": self.ping, "buildInfo": self.build_info, "buildinfo": self.build_info,
            "endSessions": self.end_sessions,
            "listDatabases": self.list_databases, "find": self.find, "getMore": self.get_more,
            "killCursors": self.kill_cursors, "insert": self.insert, "update": self.update,
            "delete": self.delete, "listCollections": self.list_collections,
            "twFixtureDump": self.dump, "twFixtureLastCommand": self.last_command,
        }.get(name)
        if handler is None:
            raise CommandError(59, "CommandNotFound", "no such command: '%s'" % name)
        open_commands = ("hello", "isMaster", "ismaster", "saslStart", "saslContinue", "ping",
                         "buildInfo", "buildinfo", "endSessions")
        if name not in open_commands and self.user is None:
            raise CommandError(13, "Unauthorized", "command %s requires authentication" % name)
        return handler(name, db, cmd)

    def check_session(self, cmd):
        if "lsid" in cmd:
            lsid = cmd["lsid"]
            if not isinstance(lsid, dict) or not isinstance(lsid.get("id"), uuid.UUID):
                raise CommandError(40414, "IDLFailedToParse", "fixture: lsid must be {id: UUID}")
            with self.state.lock:
                self.state.sessions.add(lsid["id"])
        if "txnNumber" in cmd or "startTransaction" in cmd or "autocommit" in cmd:
            raise CommandError(20, "IllegalOperation",
                               "Transaction numbers are only allowed on a replica set member or mongos")

    # -------------------------------------------------- handshake and auth

    def hello(self, name, db, cmd):
        reply = {
            "helloOk": True,
            "isWritablePrimary" if name == "hello" else "ismaster": True,
            "maxBsonObjectSize": 16 * 1024 * 1024,
            "maxMessageSizeBytes": MAX_MESSAGE,
            "maxWriteBatchSize": 100000,
            "localTime": datetime.datetime.now(datetime.timezone.utc),
            "logicalSessionTimeoutMinutes": 30,
            "connectionId": self.id,
            "minWireVersion": 0,
            "maxWireVersion": MAX_WIRE_VERSION,
            "readOnly": False,
            "ok": 1.0,
        }
        mechs = cmd.get("saslSupportedMechs")
        if isinstance(mechs, str):
            _, _, user = mechs.partition(".")
            if mechs.startswith("admin.") and user in self.state.users:
                reply["saslSupportedMechs"] = ["SCRAM-SHA-1", "SCRAM-SHA-256"]
        speculative = cmd.get("speculativeAuthenticate")
        if isinstance(speculative, dict) and "saslStart" in speculative:
            try:
                reply["speculativeAuthenticate"] = self.sasl_start("saslStart", speculative.get("db", ""), speculative)
                del reply["speculativeAuthenticate"]["ok"]
            except CommandError:
                pass  # the client falls back to a normal conversation
        return reply

    def sasl_start(self, name, db, cmd):
        if db != "admin":
            raise auth_failed()
        payload = cmd.get("payload")
        if not isinstance(payload, (bytes, Binary)):
            raise auth_failed()
        conv = ScramConversation(self.state.users, cmd.get("mechanism"), bytes(payload))
        conv.skip_empty = bool((cmd.get("options") or {}).get("skipEmptyExchange", False))
        cid = self.next_conversation
        self.next_conversation += 1
        self.conversations[cid] = conv
        return {"conversationId": cid, "done": False, "payload": conv.first(), "ok": 1.0}

    def sasl_continue(self, name, db, cmd):
        cid = cmd.get("conversationId")
        conv = self.conversations.get(cid)
        payload = cmd.get("payload")
        if conv is None or not isinstance(payload, (bytes, Binary)):
            raise auth_failed()
        if conv.step == 2:
            # The empty closing exchange of clients that do not skip it.
            del self.conversations[cid]
            self.user = conv.user
            return {"conversationId": cid, "done": True, "payload": b"", "ok": 1.0}
        try:
            final = conv.final(bytes(payload))
        except (CommandError, ValueError):
            del self.conversations[cid]
            raise auth_failed()
        if conv.skip_empty:
            del self.conversations[cid]
            self.user = conv.user
        return {"conversationId": cid, "done": conv.skip_empty, "payload": final, "ok": 1.0}

    # -------------------------------------------------- plain commands

    def ping(self, name, db, cmd):
        return {"ok": 1.0}

    def build_info(self, name, db, cmd):
        return {"version": "5.0.0", "versionArray": [5, 0, 0, 0], "maxBsonObjectSize": 16 * 1024 * 1024, "ok": 1.0}

    def end_sessions(self, name, db, cmd):
        ids = cmd.get(name)
        if not isinstance(ids, list):
            raise CommandError(14, "TypeMismatch", "endSessions takes an array of session ids")
        with self.state.lock:
            for lsid in ids:
                if isinstance(lsid, dict):
                    self.state.sessions.discard(lsid.get("id"))
        return {"ok": 1.0}

    def list_databases(self, name, db, cmd):
        if db != "admin":
            raise CommandError(13, "Unauthorized", "listDatabases may only be run against the admin database.")
        flt = cmd.get("filter", {})
        if not isinstance(flt, dict):
            raise CommandError(14, "TypeMismatch", "\"filter\" had the wrong type. Expected object")
        with self.state.lock:
            names = sorted(n for n, colls in self.state.dbs.items() if colls)
        names = [n for n in names if matches({"name": n}, flt)]
        if cmd.get("nameOnly"):
            return {"databases": [{"name": n} for n in names], "ok": 1.0}
        return {"databases": [{"name": n, "sizeOnDisk": Int64(4096), "empty": False} for n in names],
                "totalSize": Int64(4096 * len(names)), "ok": 1.0}

    def record(self, db, coll, name, cmd):
        with self.state.lock:
            self.state.last[(db, coll, name)] = cmd

    # -------------------------------------------------- reads

    def find(self, name, db, cmd):
        coll = cmd[name]
        check_namespace(db, coll)
        self.record(db, coll, name, cmd)
        if cmd.get("readConcern") != {"level": "local"}:
            raise CommandError(2, "BadValue", "fixture: find must carry readConcern {level: \"local\"}, got %r"
                               % (cmd.get("readConcern"),))
        fail_requested(db, coll)
        flt = cmd.get("filter", {})
        check_filter(flt)
        projection = cmd.get("projection")
        if projection is not None and not isinstance(projection, dict):
            raise CommandError(14, "TypeMismatch", "\"projection\" had the wrong type. Expected object")
        if "sort" in cmd and cmd["sort"] not in ({}, {"_id": 1}):
            raise CommandError(2, "BadValue", "fixture: only sort {_id: 1} is supported")
        if coll.startswith("tw_nofilter"):
            flt = {}  # a misbehaving server: everything comes back
        with self.state.lock:
            docs = [d for d in self.state.collection(db, coll).values() if matches(d, flt)]
        if "_id" in flt or "sort" in cmd:
            # Served from the _id index: ascending _id order.
            docs.sort(key=functools.cmp_to_key(lambda a, b: compare(a["_id"], b["_id"])))
        skip = int(cmd.get("skip", 0) or 0)
        limit = abs(int(cmd.get("limit", 0) or 0))
        docs = docs[skip:]
        if limit:
            docs = docs[:limit]
        docs = [project(d, projection) for d in docs]
        batch = int(cmd.get("batchSize", 101) or 101)
        if coll.startswith("tw_fail_getmore"):
            batch = 1
        single = bool(cmd.get("singleBatch", False))
        first, rest = docs[:batch], docs[batch:]
        cursor_id = 0
        if rest and not single:
            with self.state.lock:
                self.state.next_cursor += 1
                cursor_id = self.state.next_cursor
                self.state.cursors[cursor_id] = ("%s.%s" % (db, coll), rest)
        return {"cursor": {"firstBatch": first, "id": Int64(cursor_id), "ns": "%s.%s" % (db, coll)}, "ok": 1.0}

    def get_more(self, name, db, cmd):
        cursor_id = cmd[name]
        coll = cmd.get("collection")
        check_namespace(db, coll)
        ns = "%s.%s" % (db, coll)
        with self.state.lock:
            entry = self.state.cursors.get(cursor_id)
            if entry is None or entry[0] != ns:
                raise CommandError(43, "CursorNotFound", "cursor id %d not found" % cursor_id)
            if coll.startswith("tw_fail_getmore"):
                del self.state.cursors[cursor_id]
                raise CommandError(96, "OperationFailed", "fixture: getMore failure requested for %s" % ns)
            docs = entry[1]
            batch = int(cmd.get("batchSize", 0) or 0) or len(docs)
            out, rest = docs[:batch], docs[batch:]
            if rest:
                self.state.cursors[cursor_id] = (ns, rest)
            else:
                del self.state.cursors[cursor_id]
                cursor_id = 0
        return {"cursor": {"nextBatch": out, "id": Int64(cursor_id), "ns": ns}, "ok": 1.0}

    def kill_cursors(self, name, db, cmd):
        killed, missing = [], []
        with self.state.lock:
            for cid in cmd.get("cursors", []):
                (killed if self.state.cursors.pop(cid, None) is not None else missing).append(cid)
        return {"cursorsKilled": killed, "cursorsNotFound": missing, "cursorsAlive": [], "cursorsUnknown": [],
                "ok": 1.0}

    # -------------------------------------------------- writes

    def insert(self, name, db, cmd):
        coll = cmd[name]
        check_namespace(db, coll)
        self.record(db, coll, name, cmd)
        fail_requested(db, coll)
        n, errors = 0, []
        with self.state.lock:
            table = self.state.collection(db, coll, create=True)
            for i, doc in enumerate(cmd.get("documents", [])):
                if "_id" not in doc:
                    doc = dict([("_id", ObjectId())] + list(doc.items()))
                key = id_key(doc["_id"])
                if key in table:
                    errors.append({"index": i, "code": 11000, "keyPattern": {"_id": 1}, "keyValue": {"_id": doc["_id"]},
                                   "errmsg": "E11000 duplicate key error collection: %s.%s index: _id_ dup key: "
                                   "{ _id: %s }" % (db, coll, shell_repr(doc["_id"]))})
                    if cmd.get("ordered", True):
                        break
                    continue
                table[key] = doc
                n += 1
        reply = {"n": n, "ok": 1.0}
        if errors:
            reply["writeErrors"] = errors
        return reply

    def delete(self, name, db, cmd):
        coll = cmd[name]
        check_namespace(db, coll)
        self.record(db, coll, name, cmd)
        self.check_write_concern(name, cmd)
        fail_requested(db, coll)
        n = 0
        for stmt in cmd.get("deletes", []):
            q = stmt.get("q")
            if not isinstance(q, dict):
                raise CommandError(9, "FailedToParse", "BSON field 'delete.deletes.q' is missing or not an object")
            check_filter(q)
            if stmt.get("limit") != 1:
                raise CommandError(9, "FailedToParse", "fixture: only deletes with limit 1 are supported")
            with self.state.lock:
                table = self.state.collection(db, coll)
                found = [d for d in table.values() if matches(d, q)]
                found.sort(key=functools.cmp_to_key(lambda a, b: compare(a["_id"], b["_id"])))
                if found:
                    del table[id_key(found[0]["_id"])]
                    n += 1
        return {"n": n, "ok": 1.0}

    def list_collections(self, name, db, cmd):
        check_namespace(db, "x")
        with self.state.lock:
            names = sorted(c for c, docs in self.state.dbs.get(db, {}).items())
        batch = [{"name": n, "type": "collection"} if cmd.get("nameOnly") else
                 {"name": n, "type": "collection", "options": {}, "info": {"readOnly": False}} for n in names]
        return {"cursor": {"firstBatch": batch, "id": Int64(0), "ns": "%s.$cmd.listCollections" % db}, "ok": 1.0}

    def check_write_concern(self, name, cmd):
        wc = cmd.get("writeConcern")
        if not isinstance(wc, dict) or wc.get("w") != 1 or "j" in wc:
            raise CommandError(2, "BadValue", "fixture: %s must carry writeConcern {w: 1} without j, got %r"
                               % (name, wc))

    def update(self, name, db, cmd):
        coll = cmd[name]
        check_namespace(db, coll)
        self.record(db, coll, name, cmd)
        self.check_write_concern(name, cmd)
        fail_requested(db, coll)
        n = modified = 0
        upserted, errors = [], []
        for i, stmt in enumerate(cmd.get("updates", [])):
            try:
                result = self.update_one(db, coll, stmt)
            except CommandError as e:
                errors.append({"index": i, "code": e.code, "errmsg": e.message})
                if cmd.get("ordered", True):
                    break
                continue
            n += 1
            modified += result[0]
            if result[1] is not MISSING:
                upserted.append({"index": i, "_id": result[1]})
        reply = {"n": n, "nModified": modified, "ok": 1.0}
        if upserted:
            reply["upserted"] = upserted
        if errors:
            reply["writeErrors"] = errors
        return reply

    def update_one(self, db, coll, stmt):
        q, u = stmt.get("q"), stmt.get("u")
        if not isinstance(q, dict):
            raise CommandError(9, "FailedToParse", "BSON field 'update.updates.q' is missing or not an object")
        check_filter(q)
        if not isinstance(u, dict) or any(k.startswith("$") for k in u):
            raise CommandError(9, "FailedToParse", "fixture: only replacement updates are supported")
        if stmt.get("multi"):
            raise CommandError(9, "FailedToParse", "multi update is not supported for replacement-style update")
        with self.state.lock:
            table = self.state.collection(db, coll, create=True)
            found = [d for d in table.values() if matches(d, q)]
            found.sort(key=functools.cmp_to_key(lambda a, b: compare(a["_id"], b["_id"])))
            if found:
                old = found[0]
                if "_id" in u and compare(u["_id"], old["_id"]) != 0:
                    raise CommandError(66, "ImmutableField",
                                       "After applying the update, the (immutable) field '_id' was found to have been "
                                       "altered to _id: %r" % (u["_id"],))
                new = dict([("_id", old["_id"])] + [(k, v) for k, v in u.items() if k != "_id"])
                changed = bson.encode(new, codec_options=CODEC) != bson.encode(old, codec_options=CODEC)
                table[id_key(old["_id"])] = new
                return (1 if changed else 0), MISSING
            if not stmt.get("upsert"):
                return 0, MISSING
            new_id = u.get("_id", MISSING)
            if new_id is MISSING:
                new_id = equality_id(q)
            if new_id is MISSING:
                new_id = ObjectId()
            new = dict([("_id", new_id)] + [(k, v) for k, v in u.items() if k != "_id"])
            table[id_key(new_id)] = new
            return 0, new_id

    # -------------------------------------------------- test hooks

    def dump(self, name, db, cmd):
        coll = cmd[name]
        check_namespace(db, coll)
        with self.state.lock:
            docs = list(self.state.collection(db, coll).values())
        return {"documents": docs, "ok": 1.0}

    def last_command(self, name, db, cmd):
        coll = cmd[name]
        with self.state.lock:
            last = self.state.last.get((db, coll, cmd.get("name", "find")))
        return {"command": last, "ok": 1.0}


# ---------------------------------------------------------------- framing

def read_exact(sock, n):
    buf = bytearray()
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise EOFError
        buf += chunk
    return bytes(buf)


def cstring(data, pos):
    end = data.index(b"\0", pos)
    return data[pos:end].decode("utf-8"), end + 1


def decode_doc(data, pos):
    (size,) = struct.unpack_from("<i", data, pos)
    if size < 5 or pos + size > len(data):
        raise ValueError("bad document length")
    return bson.decode(data[pos:pos + size], codec_options=CODEC), pos + size


def parse_op_msg(body):
    (flags,) = struct.unpack_from("<I", body, 0)
    if flags & 0xFFFC:
        raise ValueError("unknown required OP_MSG flag bits %#x" % flags)
    end = len(body) - (4 if flags & 1 else 0)
    pos, cmd, seqs = 4, None, {}
    while pos < end:
        kind = body[pos]
        pos += 1
        if kind == 0:
            if cmd is not None:
                raise ValueError("two kind-0 sections")
            cmd, pos = decode_doc(body, pos)
        elif kind == 1:
            (size,) = struct.unpack_from("<i", body, pos)
            stop = pos + size
            ident, p = cstring(body, pos + 4)
            docs = []
            while p < stop:
                d, p = decode_doc(body, p)
                docs.append(d)
            seqs.setdefault(ident, []).extend(docs)
            pos = stop
        else:
            raise ValueError("unknown OP_MSG section kind %d" % kind)
    if cmd is None:
        raise ValueError("OP_MSG without a body")
    for ident, docs in seqs.items():
        if ident in cmd:
            raise ValueError("field %s both in the body and as a sequence" % ident)
        cmd[ident] = docs
    return flags, cmd


def frame(request_id, response_to, opcode, payload):
    return struct.pack("<iiii", 16 + len(payload), request_id, response_to, opcode) + payload


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn = Connection(self.server.state)
        next_id = 1
        try:
            while True:
                length, request_id, _, opcode = struct.unpack("<iiii", read_exact(sock, 16))
                if length < 16 or length > MAX_MESSAGE:
                    log("bad message length", length)
                    return
                body = read_exact(sock, length - 16)
                if STALLED.is_set():
                    continue  # read and drop: the client waits in vain
                if opcode == OP_QUERY:
                    _, pos = struct.unpack_from("<i", body, 0)[0], 4
                    coll, pos = cstring(body, pos)
                    pos += 8  # numberToSkip, numberToReturn
                    query, _ = decode_doc(body, pos)
                    if "$query" in query:
                        query = query["$query"]
                    name = next(iter(query), "")
                    if coll != "admin.$cmd" or name not in ("isMaster", "ismaster", "hello"):
                        reply = CommandError(352, "UnsupportedOpQueryCommand",
                                             "Unsupported OP_QUERY command: %s" % name).reply()
                    else:
                        reply = conn.run(query, legacy=True)
                    payload = struct.pack("<iqii", 0, 0, 0, 1) + bson.encode(reply, codec_options=CODEC)
                    sock.sendall(frame(next_id, request_id, OP_REPLY, payload))
                elif opcode == OP_MSG:
                    flags, cmd = parse_op_msg(body)
                    reply = conn.run(cmd)
                    if flags & 2:
                        continue  # moreToCome: the client expects no answer
                    payload = struct.pack("<I", 0) + b"\0" + bson.encode(reply, codec_options=CODEC)
                    sock.sendall(frame(next_id, request_id, OP_MSG, payload))
                else:
                    log("unsupported opcode", opcode)
                    return
                next_id += 1
        except (EOFError, ConnectionError):
            pass
        except (ValueError, struct.error, bson.errors.BSONError) as e:
            log("closing connection after a malformed message:", e)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128


def main():
    global VERBOSE
    parser = argparse.ArgumentParser(description="MongoDB wire-protocol test server")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    parser.add_argument("--user", help="user on admin; password from TW_MONGO_FIXTURE_PASS")
    parser.add_argument("--stall", action="store_true", help="never answer")
    parser.add_argument("-v", "--verbose", action="store_true")
    args = parser.parse_args()
    VERBOSE = args.verbose

    users = {}
    if args.user is not None:
        password = os.environ.get("TW_MONGO_FIXTURE_PASS")
        if password is None:
            print("mongo-fixture: --user needs TW_MONGO_FIXTURE_PASS in the environment", file=sys.stderr)
            return 2
        users[args.user] = {m: ScramCredential(m, args.user, password) for m in ("SCRAM-SHA-1", "SCRAM-SHA-256")}
    if args.stall:
        STALLED.set()
    def stall(*_):
        STALLED.set()
        # Tests wait for this line before they count on the silence.
        print("mongo-fixture: stalled", file=sys.stderr, flush=True)

    signal.signal(signal.SIGUSR1, stall)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))

    server = Server(("127.0.0.1", args.port), Handler)
    server.state = State(users)
    port = server.server_address[1]
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % port)
        os.replace(tmp, args.port_file)
    print("mongo-fixture: listening on 127.0.0.1:%d" % port, file=sys.stderr, flush=True)
    server.serve_forever(poll_interval=0.2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
