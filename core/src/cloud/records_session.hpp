#pragma once
// The session's records: what the service answers to a sign-in or refresh (`TokenPair`), the device-code
// start reply, and the two records kept in the credential store (`StoredSession` in the entry `session`,
// `AccessToken` in `session-access`), both written as compact JSON with their keys in declaration order.
#include "json/record.hpp"

#include <cstdint>
#include <string>

namespace corvelle::cloud {

struct TokenUser {
  std::string id;

  static constexpr auto json_spec() {
    return json::record<TokenUser>("TokenUser", json::required("id", &TokenUser::id));
  }
};

// The service's reply to a refresh and to a successful device-code poll.
struct TokenPair {
  std::string access_token;
  std::int64_t access_token_expires_at = 0;  // Unix ms
  std::string refresh_token;
  std::int64_t refresh_token_expires_at = 0;  // Unix ms
  std::string session_id;
  TokenUser user;

  static constexpr auto json_spec() {
    return json::record<TokenPair>(
        "TokenPair", json::required("accessToken", &TokenPair::access_token),
        json::required("accessTokenExpiresAt", &TokenPair::access_token_expires_at),
        json::required("refreshToken", &TokenPair::refresh_token),
        json::required("refreshTokenExpiresAt", &TokenPair::refresh_token_expires_at),
        json::required("sessionId", &TokenPair::session_id), json::required("user", &TokenPair::user));
  }
};

struct StoredSession {
  std::string refresh_token;
  std::int64_t refresh_token_expires_at = 0;  // Unix ms
  std::string session_id;
  std::string user_id;

  static StoredSession from(TokenPair const& pair);

  static constexpr auto json_spec() {
    return json::record<StoredSession>(
        "StoredSession", json::required("refreshToken", &StoredSession::refresh_token),
        json::required("refreshTokenExpiresAt", &StoredSession::refresh_token_expires_at),
        json::required("sessionId", &StoredSession::session_id), json::required("userId", &StoredSession::user_id));
  }
};

struct AccessToken {
  std::string access_token;
  std::int64_t access_token_expires_at = 0;  // Unix ms

  static AccessToken from(TokenPair const& pair);

  static constexpr auto json_spec() {
    return json::record<AccessToken>("AccessToken", json::required("accessToken", &AccessToken::access_token),
                                     json::required("accessTokenExpiresAt", &AccessToken::access_token_expires_at));
  }
};

// The reply of the device-code sign-in start.
struct DeviceStartResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::string verification_uri_complete;
  std::int64_t expires_in = 0;  // seconds
  std::int64_t interval = 0;    // seconds

  static constexpr auto json_spec() {
    return json::record<DeviceStartResponse>(
        "DeviceStartResponse", json::required("deviceCode", &DeviceStartResponse::device_code),
        json::required("userCode", &DeviceStartResponse::user_code),
        json::required("verificationUri", &DeviceStartResponse::verification_uri),
        json::required("verificationUriComplete", &DeviceStartResponse::verification_uri_complete),
        json::required("expiresIn", &DeviceStartResponse::expires_in),
        json::required("interval", &DeviceStartResponse::interval));
  }
};

}  // namespace corvelle::cloud
