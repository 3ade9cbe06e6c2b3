"""The store through the flat C API (capi/kiv_uid_tsb_c.h) from Python's ctypes, as a
foreign-function caller uses it: the system's python3 and its standard library only.

    python3 ctypes_test.py LIBKIVUIDTSBC LIBKIVUIDTSBIF64

Runs under cmake/posix-run.sh (a private machine root). The component is registered by its own
DllRegisterServer, then created through the class loader by KivUidTsbCreate.
"""
import ctypes
import sys
import unittest

S_OK, S_FALSE = 0, 1
E_INVALIDARG = ctypes.c_int32(0x80070057).value
E_POINTER = ctypes.c_int32(0x80004003).value
REGDB_E_CLASSNOTREG = ctypes.c_int32(0x80040154).value

C_API, SERVER = sys.argv[1], sys.argv[2]
api = ctypes.CDLL(C_API)
P, U64, I32, DBL = ctypes.c_void_p, ctypes.c_uint64, ctypes.c_int32, ctypes.c_double
PU64 = ctypes.POINTER(ctypes.c_uint64)
for name, args in {
    "KivUidTsbCreate": [ctypes.POINTER(P)],
    "KivUidTsbGetUidCount": [P, ctypes.POINTER(I32)],
    "KivUidTsbGetDeletedUidCount": [P, ctypes.POINTER(I32)],
    "KivUidTsbAddUid": [P, I32, ctypes.c_char_p, DBL, DBL, PU64],
    "KivUidTsbGetUidList": [P, ctypes.POINTER(PU64), ctypes.POINTER(ctypes.c_size_t)],
    "KivUidTsbGetDeletedUidList": [P, ctypes.POINTER(PU64), ctypes.POINTER(ctypes.c_size_t)],
    "KivUidTsbFindUid": [P, I32, ctypes.c_char_p, DBL, PU64],
    "KivUidTsbGetUidInfo": [P, U64, ctypes.POINTER(I32), ctypes.POINTER(ctypes.c_void_p),
                            ctypes.POINTER(DBL), ctypes.POINTER(DBL)],
    "KivUidTsbDeleteUid": [P, U64, I32],
    "KivUidTsbIsUidDeleted": [P, U64, ctypes.POINTER(I32)],
    "KivUidTsbDeleteUids": [P, PU64, ctypes.c_size_t, I32],
    "KivUidTsbUpdateUid": [P, U64, I32, ctypes.c_char_p, DBL, PU64],
    "KivUidTsbSetUidState": [P, U64, I32, I32],
    "KivUidTsbFlush": [P],
}.items():
    getattr(api, name).argtypes = args
    getattr(api, name).restype = I32
api.KivUidTsbRelease.argtypes = [P]
api.KivUidTsbRelease.restype = None
api.KivUidTsbFree.argtypes = [P]
api.KivUidTsbFree.restype = None

T1 = 46024 + (3 * 3600 + 4 * 60 + 5) / 86400  # 2026-01-02 03:04:05 UTC, by arithmetic
KEPT_T1 = 46024.12783564815  # the same second as the data file keeps it and gives it back
T2 = 46387.5


class Store:
    """A handle and the calls in Python's terms: (result, value)."""

    def __init__(self):
        self.handle = P()
        self.created = api.KivUidTsbCreate(ctypes.byref(self.handle))

    def close(self):
        api.KivUidTsbRelease(self.handle)

    def add(self, kind, name, t1=T1, t2=T2):
        out = U64()
        return api.KivUidTsbAddUid(self.handle, kind, name, t1, t2, ctypes.byref(out)), out.value

    def find(self, kind, name, t1=T1):
        out = U64()
        return api.KivUidTsbFindUid(self.handle, kind, name, t1, ctypes.byref(out)), out.value

    def info(self, uid):
        kind, name, t1, t2 = I32(), ctypes.c_void_p(), DBL(), DBL()
        hr = api.KivUidTsbGetUidInfo(self.handle, uid, ctypes.byref(kind), ctypes.byref(name),
                                     ctypes.byref(t1), ctypes.byref(t2))
        text = ctypes.string_at(name.value).decode("utf-8") if name.value else None
        api.KivUidTsbFree(name)
        return hr, (kind.value, text, t1.value, t2.value)

    def ids(self, deleted=False):
        data, count = PU64(), ctypes.c_size_t()
        call = api.KivUidTsbGetDeletedUidList if deleted else api.KivUidTsbGetUidList
        hr = call(self.handle, ctypes.byref(data), ctypes.byref(count))
        got = [data[i] for i in range(count.value)]
        api.KivUidTsbFree(ctypes.cast(data, P))
        return hr, got

    def count(self, deleted=False):
        out = I32()
        call = api.KivUidTsbGetDeletedUidCount if deleted else api.KivUidTsbGetUidCount
        return call(self.handle, ctypes.byref(out)), out.value

    def is_deleted(self, uid):
        out = I32()
        return api.KivUidTsbIsUidDeleted(self.handle, uid, ctypes.byref(out)), out.value


class CApiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        unregistered = Store()
        assert unregistered.created == REGDB_E_CLASSNOTREG, hex(unregistered.created)
        server = ctypes.CDLL(SERVER)
        server.DllRegisterServer.restype = I32
        assert server.DllRegisterServer() == S_OK

    def setUp(self):
        self.store = Store()
        self.assertEqual(S_OK, self.store.created)

    def tearDown(self):
        self.store.close()

    def test_adds_finds_reads_deletes_and_lists(self):
        s = self.store
        hr, first = s.add(7, "photo ü €".encode("utf-8"))
        self.assertEqual(S_OK, hr)
        self.assertNotEqual(0, first)
        self.assertEqual((S_FALSE, first), s.add(7, "photo ü €".encode("utf-8")),
                         "the same key again finds the record")
        self.assertEqual((S_OK, first), s.find(7, "photo ü €".encode("utf-8")))
        self.assertEqual((S_FALSE, 0), s.find(7, b"nothing"))
        self.assertEqual((S_OK, (7, "photo ü €", KEPT_T1, T2)), s.info(first))
        hr, second = s.add(8, b"second")
        hr, third = s.add(8, b"third")
        self.assertEqual((S_OK, [first, second, third]), s.ids())
        self.assertEqual((S_OK, 3), s.count())

        self.assertEqual(S_OK, api.KivUidTsbDeleteUid(s.handle, first, 0))
        self.assertEqual((S_OK, 1), s.is_deleted(first))
        self.assertEqual((S_OK, [first]), s.ids(deleted=True))
        self.assertEqual((S_OK, 1), s.count(deleted=True))
        self.assertEqual(S_OK, api.KivUidTsbSetUidState(s.handle, first, 1, 0), "restored")
        self.assertEqual((S_OK, 0), s.is_deleted(first))
        self.assertEqual((S_FALSE, []), s.ids(deleted=True))
        both = (ctypes.c_uint64 * 2)(second, third)
        self.assertEqual(S_OK, api.KivUidTsbDeleteUids(s.handle, both, 2, 1), "purged")
        self.assertEqual((S_OK, [first]), s.ids())
        out = U64()
        self.assertEqual(S_OK, api.KivUidTsbUpdateUid(s.handle, first, 9, b"renamed", T1,
                                                      ctypes.byref(out)))
        self.assertEqual(first, out.value)
        self.assertEqual((S_OK, (9, "renamed", KEPT_T1, T2)), s.info(first))
        self.assertLessEqual(0, api.KivUidTsbFlush(s.handle))

    def test_every_identifier_bit_crosses(self):
        # No record has these (the store hands out small ones): the full 64 bits reach it, and
        # none is taken for another identifier or refused.
        for uid in (2**53 + 1, 2**63, 2**64 - 1):
            self.assertEqual((S_FALSE, 0), self.store.is_deleted(uid), uid)

    def test_bad_arguments_are_their_codes(self):
        s = self.store
        self.assertEqual(E_INVALIDARG, s.add(7, b"")[0], "an empty name")
        self.assertEqual(E_INVALIDARG, s.add(7, b"\xff\xfe")[0], "a name that is not UTF-8")
        self.assertEqual(E_INVALIDARG, s.add(7, b"\xed\xa0\x80")[0], "an encoded surrogate")
        self.assertEqual(E_INVALIDARG, api.KivUidTsbDeleteUid(s.handle, 0, 0), "id 0")
        self.assertEqual(E_INVALIDARG, api.KivUidTsbDeleteUids(s.handle, None, 0, 0),
                         "an empty list")
        self.assertEqual(E_POINTER, api.KivUidTsbGetUidCount(s.handle, None))
        self.assertEqual(E_POINTER, api.KivUidTsbFlush(None))
        self.assertEqual(E_POINTER, api.KivUidTsbGetUidInfo(s.handle, 1, None, None, None, None))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
