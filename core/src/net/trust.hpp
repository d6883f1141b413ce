#pragma once
// The system's certificate store as OpenSSL's default paths give it, read once and shared by the TLS contexts
// that trust it alone. Reading the bundle costs tens of milliseconds each time; a program makes several clients
// at start, and each used to read it again. The store is read again only when the bundle file changed (another
// file, size or modification time), so a client made later still trusts what the file says then.
#include <openssl/types.h>

namespace corvelle::net {

// The shared store with one more reference for the caller (X509_STORE_free gives it back), or null when OpenSSL
// cannot make it. Any thread; a caller that comes while it is being read waits for that reading.
X509_STORE* system_trust_store();

// Reads the store on a thread of its own, so a program's start (its toolkit, its window) runs beside the
// reading instead of after it.
void preload_system_trust();

}  // namespace corvelle::net
