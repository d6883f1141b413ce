/*
 * Splits a token pair into the session record and the access token record, each with its own
 * expiry.
 */
#include "cloud/records_session.hpp"

namespace corvelle::cloud {

StoredSession StoredSession::from(TokenPair const& pair) {
  return StoredSession{pair.refresh_token, pair.refresh_token_expires_at, pair.session_id, pair.user.id};
}

AccessToken AccessToken::from(TokenPair const& pair) {
  return AccessToken{pair.access_token, pair.access_token_expires_at};
}

}  // namespace corvelle::cloud
