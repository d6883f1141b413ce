#pragma once
// Random version-4 UUIDs from the system's cryptographic generator.
#include <array>
#include <cstdint>
#include <string>

namespace corvelle::util {

using Uuid = std::array<std::uint8_t, 16>;

// A new random version-4 UUID. Throws std::runtime_error only when the generator cannot be seeded.
Uuid uuid_v4();

// The 32 lower-case hexadecimal digits without hyphens ("simple" form).
std::string uuid_simple(Uuid const& u);

// The 36-character hyphenated lower-case form.
std::string uuid_hyphenated(Uuid const& u);

}  // namespace corvelle::util
