#include "lib/sqlite/error.hpp"

#include <sqlite3.h>

namespace zelmorant::sqlite {

Error last_error(sqlite3* db, int rc) {
    const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    // The connection's code may lag when the failure came from a call that
    // does not record it (e.g. a refused bind on a finalized statement).
    if ((code & 0xff) != (rc & 0xff)) code = rc;
    return Error::with_payload(text != nullptr ? text : sqlite3_errstr(rc), SqliteError{code});
}

Error code_error(int rc) {
    return Error::with_payload(sqlite3_errstr(rc), SqliteError{rc});
}

int error_code(const Error& error) {
    const auto* info = error.payload<SqliteError>();
    return info != nullptr ? info->code : 0;
}

}  // namespace zelmorant::sqlite
