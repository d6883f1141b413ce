#pragma once
// How the errors of libsecret, GDBus and GIO map onto the kinds of keychain failure. Kept apart from
// keychain_store.hpp so that only the keychain code and its tests see GLib.
#include "store/keychain_store.hpp"

#include <glib.h>

namespace corvelle::store {

KeychainFailure keychain_failure_of(GError const* error);

}  // namespace corvelle::store
