#pragma once

#include <string>

#include "common/error.hpp"

struct sqlite3;

namespace zelmorant::sqlite {

// Payload of every error raised by SQLite itself: its (extended) result code.
// The error's message is SQLite's own text.
struct SqliteError {
    int code = 0;  // extended result code, e.g. SQLITE_CONSTRAINT_UNIQUE

    int primary() const { return code & 0xff; }
};

// The error of the last failed call on `db`, with SQLite's message.
Error last_error(sqlite3* db, int rc);
// An error for a result code without a connection to ask.
Error code_error(int rc);

// The SQLite result code carried by an error, or 0 when it carries none.
int error_code(const Error& error);

}  // namespace zelmorant::sqlite
