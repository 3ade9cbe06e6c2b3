/* The record store for plain C callers and foreign-function interfaces (Python's ctypes, Go's
   cgo, Rust's extern "C"): libKivUidTsbC.so, POSIX. No C++ here.

   A store handle is the process's one shared component object (CLSID_KivUidTsb), created
   through the class loader from the registration (the component library's own
   DllRegisterServer writes it, as `kivuid register` does). Every call is the IKivUidTsb
   method of the same name in flat form, with its checks and results:
     - results are the interface's HRESULT codes as int32_t: 0 S_OK, 1 S_FALSE (nothing
       found, nothing changed), negative for a failure (E_INVALIDARG 0x80070057, E_POINTER
       0x80004003, E_OUTOFMEMORY 0x8007000E, a system error as 0x8007xxxx);
     - identifiers are uint64_t, every value up to 2^64-1 exactly; 0 is never handed out;
     - names are NUL-terminated UTF-8 (NULL is the empty name); a name that is not UTF-8 is
       E_INVALIDARG;
     - times are OLE automation dates: days from 1899-12-30 00:00 UTC as a double;
     - a name or list handed out belongs to the caller and is given back with KivUidTsbFree;
       out-parameters are cleared (0, NULL, 0.0) before the first check that can fail.
   A handle may be used from any thread at once. */
#ifndef KIV_UID_TSB_C_H
#define KIV_UID_TSB_C_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KivUidTsbStore KivUidTsbStore;

/* A handle to the shared store: REGDB_E_CLASSNOTREG (0x80040154) when the component is not
   registered, else the class loader's or the component's failure. */
int32_t KivUidTsbCreate(KivUidTsbStore** store);
/* Gives the handle back (the store ends with its last handle); NULL does nothing. The handle
   is not used afterwards: it then names nothing. */
void KivUidTsbRelease(KivUidTsbStore* store);
/* Frees a name or an identifier list that a call handed out, once; NULL does nothing. */
void KivUidTsbFree(void* result);

int32_t KivUidTsbGetUidCount(KivUidTsbStore* store, int32_t* count);
int32_t KivUidTsbGetDeletedUidCount(KivUidTsbStore* store, int32_t* count);
/* S_OK with a new identifier, or S_FALSE with that of the record of the same kind, name and
   time1. */
int32_t KivUidTsbAddUid(KivUidTsbStore* store, int32_t kind, const char* name, double time1,
                        double time2, uint64_t* id);
/* The live (or deleted) identifiers in ascending order as *count elements at *ids (NULL
   and 0, result S_FALSE, when there are none). */
int32_t KivUidTsbGetUidList(KivUidTsbStore* store, uint64_t** ids, size_t* count);
int32_t KivUidTsbGetDeletedUidList(KivUidTsbStore* store, uint64_t** ids, size_t* count);
int32_t KivUidTsbFindUid(KivUidTsbStore* store, int32_t kind, const char* name, double time1,
                         uint64_t* id);
/* Any of the outputs may be NULL (not all four); *name is UTF-8, freed by KivUidTsbFree. */
int32_t KivUidTsbGetUidInfo(KivUidTsbStore* store, uint64_t id, int32_t* kind, char** name,
                            double* time1, double* time2);
int32_t KivUidTsbDeleteUid(KivUidTsbStore* store, uint64_t id, int32_t purge);
int32_t KivUidTsbIsUidDeleted(KivUidTsbStore* store, uint64_t id, int32_t* deleted);
/* count elements at ids; an empty list is E_INVALIDARG. */
int32_t KivUidTsbDeleteUids(KivUidTsbStore* store, const uint64_t* ids, size_t count,
                            int32_t purge);
/* A NULL idOut is E_INVALIDARG, as in the interface. */
int32_t KivUidTsbUpdateUid(KivUidTsbStore* store, uint64_t id, int32_t kind, const char* name,
                           double time1, uint64_t* idOut);
/* mask 1: state 0 restores a deleted record, state 1 deletes it. */
int32_t KivUidTsbSetUidState(KivUidTsbStore* store, uint64_t id, int32_t mask, int32_t state);
int32_t KivUidTsbFlush(KivUidTsbStore* store);

#ifdef __cplusplus
}
#endif

#endif
