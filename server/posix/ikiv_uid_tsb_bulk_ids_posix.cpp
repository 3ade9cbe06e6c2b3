// POSIX: the identifier of IKivUidTsbBulk, from its interface definition (on Windows widl
// generates this definition).
#include "server/ikiv_uid_tsb_bulk.h"

extern "C" const IID IID_IKivUidTsbBulk = KIV_IID_IKIVUIDTSBBULK_INIT;
