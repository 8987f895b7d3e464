// Linked into every test executable of a sanitizer build. OpenSSL frees its
// state when the process ends instead of from an exit handler: the tests'
// static runtimes join their threads after the exit handlers ran, and each
// thread's OpenSSL state (error queue, random generators), freed when the
// thread ends, would otherwise be gone already and reported as leaked.
#include <openssl/crypto.h>

namespace {

[[maybe_unused]] const bool kNoCleanupAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace
