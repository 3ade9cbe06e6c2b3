// POSIX: the interface and class identifiers, from the interface definition (on Windows widl
// generates these definitions).
#include "server/ikiv_uid_tsb.h"

extern "C" const IID IID_IKivUidTsb = KIV_IID_IKIVUIDTSB_INIT;
extern "C" const CLSID CLSID_KivUidTsb = KIV_CLSID_KIVUIDTSB_INIT;
