#pragma once
// The public root certificate authorities the realtime channel trusts, carried by the program itself: the
// web root set of Debian's ca-certificates package (its mozilla folder), read when the program is built.
// The machine's configured certificate store, which may hold local additions, is never used for it.
#include <cstddef>
#include <string_view>

namespace corvelle::realtime {

// Every root certificate, PEM, one after the other.
std::string_view web_roots_pem();

// How many certificates web_roots_pem() holds, as counted when the program was built.
std::size_t web_roots_count();

}  // namespace corvelle::realtime
