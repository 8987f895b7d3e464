#!/usr/bin/python3
"""A small Secret Service on the session bus, for the keyring-dialog tests.

Two collections: "login" (the default alias, starts locked) and "other"
(unlocked); Reset("empty") leaves only "other" and no default alias, as a
service with no keyring yet. Transfer by "plain" or
"dh-ietf1024-sha256-aes128-cbc-pkcs7". An Unlock of a locked object, and
CreateCollection, answer with a prompt whose Prompt call does what the test
set with SetPromptMode: "cancel" (Completed, dismissed), "accept" (unlocks
or creates, Completed with the paths), "never" (no answer until
CompletePrompts) or "fail" (the Prompt call fails); SetPromptDelay makes the
Prompt call answer late. A prompt's dialog counts as open from its Prompt
call until it completes (answered, cancelled or dismissed); the Prompt call
takes the prompter's bus name, as the desktop's prompter does when it
starts, and DropPrompter gives it up, as a prompter that went away. The test's own
interface (org.zelmorant.Test.FakeSecrets at /org/zelmorant/test) resets
the store, adds items, locks and unlocks collections, sends the signals of
other programs' changes, and counts the calls.
"""

import os
import sys

import dbus
import dbus.bus
import dbus.mainloop.glib
import dbus.service
from cryptography.hazmat.primitives import hashes, padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from gi.repository import GLib

BUS_NAME = "org.freedesktop.secrets"
PROMPTER_NAME = "org.gnome.keyring.SystemPrompter"
ROOT = "/org/freedesktop/secrets"
SERVICE = "org.freedesktop.Secret.Service"
COLLECTION = "org.freedesktop.Secret.Collection"
ITEM = "org.freedesktop.Secret.Item"
PROMPT = "org.freedesktop.Secret.Prompt"
SESSION = "org.freedesktop.Secret.Session"
PROPS = "org.freedesktop.DBus.Properties"
TEST = "org.zelmorant.Test.FakeSecrets"
DH = "dh-ietf1024-sha256-aes128-cbc-pkcs7"
# The 1024-bit MODP group of RFC 2409, generator 2.
P = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF",
    16,
)


class Failed(dbus.exceptions.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.Failed"


class IsLocked(dbus.exceptions.DBusException):
    _dbus_error_name = "org.freedesktop.Secret.Error.IsLocked"


class NoSession(dbus.exceptions.DBusException):
    _dbus_error_name = "org.freedesktop.Secret.Error.NoSession"


class Store:
    def __init__(self, bus):
        self.bus = bus
        self.collections = {}
        self.items = {}
        self.sessions = {}
        self.prompts = {}
        self.serial = 0
        self.default = None
        self.service = Service(self)
        self.reset("locked")

    def reset(self, layout):
        for prompt in self.prompts.values():
            prompt.done = True
            prompt.remove_from_connection()
        for item in self.items.values():
            item.remove_from_connection()
        for collection in self.collections.values():
            collection.remove_from_connection()
        self.collections, self.items, self.prompts = {}, {}, {}
        self.default = None
        self.mode = "never"
        self.delay_ms = 0
        self.stats = {"unlock": 0, "prompt": 0, "create": 0, "dismiss": 0, "open": 0, "max_open": 0}
        names = (("login", True), ("other", False)) if layout == "locked" else (("other", False),)
        for name, locked in names:
            self.add_collection(name, locked)
        if layout == "locked":
            self.set_default(self.collections[ROOT + "/collection/login"])

    def add_collection(self, name, locked):
        c = Collection(self, name, locked)
        self.collections[c.path] = c
        return c

    def set_default(self, collection):
        if self.default is not None:
            self.default.remove_from_connection(path=ROOT + "/aliases/default")
        self.default = collection
        collection.add_to_connection(self.bus, ROOT + "/aliases/default")

    def opened(self):
        self.stats["open"] += 1
        self.stats["max_open"] = max(self.stats["max_open"], self.stats["open"])

    def next_id(self):
        self.serial += 1
        return self.serial

    def locked(self, path):
        if path in self.collections:
            return self.collections[path].is_locked
        if path in self.items:
            return self.items[path].collection.is_locked
        return False


class PropertiesObject(dbus.service.Object):
    def properties(self, interface):
        return {}

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        props = self.properties(interface)
        if name not in props:
            raise Failed("no such property")
        return props[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties(interface)

    @dbus.service.method(PROPS, in_signature="ssv")
    def Set(self, interface, name, value):
        raise Failed("read-only")

    @dbus.service.signal(PROPS, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass


class Session(dbus.service.Object):
    def __init__(self, store, path, key):
        super().__init__(store.bus, path)
        self.store = store
        self.path = path
        self.key = key

    def seal(self, value):
        if self.key is None:
            return dbus.ByteArray(b""), dbus.ByteArray(value)
        iv = os.urandom(16)
        padder = padding.PKCS7(128).padder()
        data = padder.update(value) + padder.finalize()
        enc = Cipher(algorithms.AES(self.key), modes.CBC(iv)).encryptor()
        return dbus.ByteArray(iv), dbus.ByteArray(enc.update(data) + enc.finalize())

    def open(self, iv, sealed):
        if self.key is None:
            return bytes(sealed)
        dec = Cipher(algorithms.AES(self.key), modes.CBC(bytes(iv))).decryptor()
        data = dec.update(bytes(sealed)) + dec.finalize()
        unpadder = padding.PKCS7(128).unpadder()
        return unpadder.update(data) + unpadder.finalize()

    @dbus.service.method(SESSION)
    def Close(self):
        self.store.sessions.pop(self.path, None)
        self.remove_from_connection()


class Item(PropertiesObject):
    def __init__(self, store, collection, attributes, secret):
        self.path = "%s/%d" % (collection.path, store.next_id())
        super().__init__(store.bus, self.path)
        self.store = store
        self.collection = collection
        self.attributes = dict(attributes)
        self.secret = secret

    def properties(self, interface):
        return {
            "Locked": dbus.Boolean(self.collection.is_locked),
            "Attributes": dbus.Dictionary(self.attributes, signature="ss"),
            "Label": dbus.String("item"),
        }

    @dbus.service.method(ITEM, out_signature="o")
    def Delete(self):
        if self.collection.is_locked:
            raise IsLocked("locked")
        del self.store.items[self.path]
        self.remove_from_connection()
        self.store.service.ItemDeleted(self.path)
        return dbus.ObjectPath("/")


class Collection(PropertiesObject):
    SUPPORTS_MULTIPLE_OBJECT_PATHS = True

    def __init__(self, store, name, locked):
        self.path = "%s/collection/%s" % (ROOT, name)
        super().__init__(store.bus, self.path)
        self.store = store
        self.is_locked = locked

    def properties(self, interface):
        items = [p for p, i in self.store.items.items() if i.collection is self]
        return {
            "Locked": dbus.Boolean(self.is_locked),
            "Label": dbus.String(self.path.rsplit("/", 1)[1]),
            "Items": dbus.Array(items, signature="o"),
        }

    def set_locked(self, locked, signals="both"):
        self.is_locked = locked
        if signals in ("both", "properties"):
            self.PropertiesChanged(COLLECTION, {"Locked": dbus.Boolean(locked)}, [])
        if signals in ("both", "changed"):
            self.store.service.CollectionChanged(self.path)

    @dbus.service.signal(COLLECTION, signature="o")
    def ItemCreated(self, path):
        pass

    @dbus.service.method(COLLECTION, in_signature="a{sv}(oayays)b", out_signature="oo")
    def CreateItem(self, properties, secret, replace):
        if self.is_locked:
            raise IsLocked("locked")
        session = self.store.sessions.get(secret[0])
        if session is None:
            raise NoSession("no session")
        value = session.open(secret[1], secret[2])
        attributes = dict(properties.get(ITEM + ".Attributes", {}))
        for path, item in list(self.store.items.items()):
            if replace and item.collection is self and item.attributes == attributes:
                item.secret = value
                return dbus.ObjectPath(path), dbus.ObjectPath("/")
        item = Item(self.store, self, attributes, value)
        self.store.items[item.path] = item
        return dbus.ObjectPath(item.path), dbus.ObjectPath("/")


class Prompt(dbus.service.Object):
    """Unlocks `objects`, or, when `create` is set, makes a collection named
    `create` the default one."""

    def __init__(self, store, objects, create=None):
        self.path = "%s/prompt/p%d" % (ROOT, store.next_id())
        super().__init__(store.bus, self.path)
        self.store = store
        self.objects = objects
        self.create = create
        self.done = False
        self.open = False

    def complete(self, dismissed):
        if self.done:
            return
        self.done = True
        if self.open:
            self.open = False
            self.store.stats["open"] -= 1
        result = []
        if not dismissed and self.create is not None:
            collection = self.store.add_collection(self.create, False)
            self.store.set_default(collection)
            self.store.service.CollectionCreated(collection.path)
            result = dbus.ObjectPath(collection.path, variant_level=1)
        elif not dismissed:
            for path in self.objects:
                target = self.store.collections.get(path) or getattr(self.store.items.get(path), "collection", None)
                if target is not None and target.is_locked:
                    target.set_locked(False)
                result.append(dbus.ObjectPath(path))
            result = dbus.Array(result, signature="o", variant_level=1)
        else:
            result = dbus.Array([], signature="o", variant_level=1)
        self.Completed(dbus.Boolean(dismissed), result)

    @dbus.service.method(PROMPT, in_signature="s", async_callbacks=("reply", "error"))
    def Prompt(self, window_id, reply, error):
        self.store.stats["prompt"] += 1
        mode = self.store.mode
        if mode == "fail":
            error(Failed("the prompt could not be shown"))
            return
        if not self.done and not self.open:
            self.open = True
            self.store.opened()
        self.store.bus.request_name(PROMPTER_NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)

        def answer():
            reply()
            if mode in ("cancel", "accept"):
                GLib.idle_add(lambda: self.complete(mode == "cancel") and False)
            return False

        if self.store.delay_ms:
            GLib.timeout_add(self.store.delay_ms, answer)
        else:
            answer()

    @dbus.service.method(PROMPT)
    def Dismiss(self):
        self.store.stats["dismiss"] += 1
        GLib.idle_add(lambda: self.complete(True) and False)

    @dbus.service.signal(PROMPT, signature="bv")
    def Completed(self, dismissed, result):
        pass


class Service(PropertiesObject):
    def __init__(self, store):
        super().__init__(store.bus, ROOT)
        self.store = store

    def properties(self, interface):
        return {"Collections": dbus.Array(list(self.store.collections), signature="o")}

    @dbus.service.method(SERVICE, in_signature="sv", out_signature="vo")
    def OpenSession(self, algorithm, argument):
        path = "%s/session/s%d" % (ROOT, self.store.next_id())
        if algorithm == "plain":
            session = Session(self.store, path, None)
            output = dbus.String("", variant_level=1)
        elif algorithm == DH:
            theirs = int.from_bytes(bytes(argument), "big")
            mine = int.from_bytes(os.urandom(64), "big") % (P - 3) + 2
            shared = pow(theirs, mine, P).to_bytes(128, "big")
            key = HKDF(algorithm=hashes.SHA256(), length=16, salt=None, info=b"").derive(shared)
            session = Session(self.store, path, key)
            output = dbus.ByteArray(pow(2, mine, P).to_bytes(128, "big"))
            output = dbus.Array(output, signature="y", variant_level=1)
        else:
            raise dbus.exceptions.DBusException("unsupported", name="org.freedesktop.DBus.Error.NotSupported")
        self.store.sessions[path] = session
        return output, dbus.ObjectPath(path)

    @dbus.service.method(SERVICE, in_signature="a{ss}", out_signature="aoao")
    def SearchItems(self, attributes):
        wanted = dict(attributes)
        unlocked, locked = [], []
        for path, item in self.store.items.items():
            if all(item.attributes.get(k) == v for k, v in wanted.items()):
                (locked if item.collection.is_locked else unlocked).append(dbus.ObjectPath(path))
        return dbus.Array(unlocked, signature="o"), dbus.Array(locked, signature="o")

    @dbus.service.method(SERVICE, in_signature="aoo", out_signature="a{o(oayays)}")
    def GetSecrets(self, items, session_path):
        session = self.store.sessions.get(session_path)
        if session is None:
            raise NoSession("no session")
        out = {}
        for path in items:
            item = self.store.items.get(path)
            if item is None or item.collection.is_locked:
                continue
            iv, sealed = session.seal(item.secret)
            out[path] = (dbus.ObjectPath(session_path), iv, sealed, dbus.String("text/plain"))
        return dbus.Dictionary(out, signature="o(oayays)")

    @dbus.service.method(SERVICE, in_signature="ao", out_signature="aoo")
    def Unlock(self, objects):
        self.store.stats["unlock"] += 1
        done = [p for p in objects if not self.store.locked(p)]
        waiting = [p for p in objects if self.store.locked(p)]
        if not waiting:
            return dbus.Array(done, signature="o"), dbus.ObjectPath("/")
        prompt = Prompt(self.store, waiting)
        self.store.prompts[prompt.path] = prompt
        return dbus.Array(done, signature="o"), dbus.ObjectPath(prompt.path)

    @dbus.service.method(SERVICE, in_signature="a{sv}s", out_signature="oo")
    def CreateCollection(self, properties, alias):
        self.store.stats["create"] += 1
        if alias == "default" and self.store.default is not None:
            return dbus.ObjectPath(self.store.default.path), dbus.ObjectPath("/")
        label = str(properties.get(COLLECTION + ".Label", "keyring"))
        name = "".join(c if c.isalnum() else "_" for c in label) or "keyring"
        prompt = Prompt(self.store, [], create=name)
        self.store.prompts[prompt.path] = prompt
        return dbus.ObjectPath("/"), dbus.ObjectPath(prompt.path)

    @dbus.service.method(SERVICE, in_signature="s", out_signature="o")
    def ReadAlias(self, name):
        if name == "default" and self.store.default is not None:
            return dbus.ObjectPath(self.store.default.path)
        return dbus.ObjectPath("/")

    @dbus.service.signal(SERVICE, signature="o")
    def CollectionCreated(self, path):
        pass

    @dbus.service.signal(SERVICE, signature="o")
    def CollectionChanged(self, path):
        pass

    @dbus.service.signal(SERVICE, signature="o")
    def CollectionDeleted(self, path):
        pass

    @dbus.service.signal(SERVICE, signature="o")
    def ItemCreated(self, path):
        pass

    @dbus.service.signal(SERVICE, signature="o")
    def ItemDeleted(self, path):
        pass


class Control(dbus.service.Object):
    def __init__(self, store):
        super().__init__(store.bus, "/org/zelmorant/test")
        self.store = store

    def collection(self, name):
        path = "%s/collection/%s" % (ROOT, name)
        if path not in self.store.collections:
            raise Failed("no such collection")
        return self.store.collections[path]

    @dbus.service.method(TEST, in_signature="s")
    def Reset(self, layout):
        self.store.reset(layout)

    @dbus.service.method(TEST, in_signature="s")
    def SetPromptMode(self, mode):
        self.store.mode = mode

    @dbus.service.method(TEST, in_signature="u")
    def SetPromptDelay(self, milliseconds):
        self.store.delay_ms = int(milliseconds)

    @dbus.service.method(TEST, in_signature="s", out_signature="o")
    def StoreOther(self, collection):
        """Another program stores an item in `collection`, with the signals
        a service sends for it."""
        c = self.collection(collection)
        item = Item(self.store, c, {"program": "other", "n": str(self.store.next_id())}, b"x")
        self.store.items[item.path] = item
        c.ItemCreated(item.path)
        c.PropertiesChanged(COLLECTION, {"Items": c.properties(COLLECTION)["Items"]}, [])
        self.store.service.CollectionChanged(c.path)
        return dbus.ObjectPath(item.path)

    @dbus.service.method(TEST, in_signature="s")
    def CreateOther(self, name):
        """Another program makes a collection that the default alias does not name."""
        c = self.store.add_collection("%s%d" % (name, self.store.next_id()), False)
        self.store.service.CollectionCreated(c.path)

    @dbus.service.method(TEST, in_signature="s")
    def MakeDefault(self, name):
        """A new collection, named by the default alias."""
        c = self.store.add_collection("%s%d" % (name, self.store.next_id()), False)
        self.store.set_default(c)
        self.store.service.CollectionCreated(c.path)

    @dbus.service.method(TEST)
    def OtherPrompt(self):
        """Another program's prompt, cancelled."""
        prompt = Prompt(self.store, [])
        prompt.complete(True)

    @dbus.service.method(TEST)
    def Reown(self):
        """The service's name gets an owner anew."""
        bus = self.store.bus
        bus.release_name(BUS_NAME)
        bus.request_name(BUS_NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)

    @dbus.service.method(TEST)
    def DropPrompter(self):
        """The prompter goes away; its dialogs never complete."""
        self.store.bus.release_name(PROMPTER_NAME)

    @dbus.service.method(TEST, in_signature="s")
    def DeleteCollection(self, name):
        """Another program deletes a collection; its prompts never complete."""
        c = self.collection(name)
        for path, item in list(self.store.items.items()):
            if item.collection is c:
                del self.store.items[path]
                item.remove_from_connection()
        if self.store.default is c:
            c.remove_from_connection(path=ROOT + "/aliases/default")
            self.store.default = None
        del self.store.collections[c.path]
        c.remove_from_connection()
        self.store.service.CollectionDeleted(c.path)

    @dbus.service.method(TEST, in_signature="sbs")
    def SetLockedWith(self, collection, locked, signals):
        self.collection(collection).set_locked(locked, signals)

    @dbus.service.method(TEST, in_signature="sa{ss}s", out_signature="o")
    def AddItem(self, collection, attributes, secret):
        item = Item(self.store, self.collection(collection), attributes, secret.encode())
        self.store.items[item.path] = item
        return dbus.ObjectPath(item.path)

    @dbus.service.method(TEST, in_signature="b")
    def CompletePrompts(self, dismissed):
        for prompt in list(self.store.prompts.values()):
            prompt.complete(dismissed)

    @dbus.service.method(TEST, out_signature="uu")
    def Counts(self):
        return dbus.UInt32(self.store.stats["unlock"]), dbus.UInt32(self.store.stats["prompt"])

    @dbus.service.method(TEST, out_signature="a{si}")
    def Stats(self):
        return dbus.Dictionary(self.store.stats, signature="si")


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    store = Store(bus)
    Control(store)
    # The name last: a client that sees its owner finds every object there.
    _name = dbus.service.BusName(BUS_NAME, bus, do_not_queue=True)
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
