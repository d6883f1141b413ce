#include "net/websocket.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

namespace corvelle::net {

std::string_view fault_name(WsFault fault) {
  switch (fault) {
    case WsFault::other: return "other";
    case WsFault::bad_url: return "bad_url";
    case WsFault::unreachable: return "unreachable";
    case WsFault::io: return "io";
    case WsFault::timeout: return "timeout";
    case WsFault::tls: return "tls";
    case WsFault::refused: return "refused";
    case WsFault::protocol: return "protocol";
    case WsFault::bad_text: return "bad_text";
    case WsFault::too_big: return "too_big";
    case WsFault::peer_closed: return "peer_closed";
    case WsFault::ended: return "ended";
    case WsFault::dropped: return "dropped";
    case WsFault::closed: return "closed";
    case WsFault::cancelled: return "cancelled";
  }
  return "other";
}

std::optional<std::size_t> count_pem_certificates(std::string_view pem) {
  // A length that does not fit BIO's int would wrap, and a negative one makes it read up to a NUL.
  if (pem.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return std::nullopt;
  std::size_t n = 0;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!cert) break;
    X509_free(cert);
    ++n;
  }
  // The loop ends at the end of the text (PEM_R_NO_START_LINE) or at a block that cannot be read.
  unsigned long err = ERR_peek_last_error();
  bool clean_end = ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  if (!clean_end || n == 0) return std::nullopt;
  return n;
}

void throw_exception_from_error(WsError const& e, boost::source_location const&) {
  throw std::runtime_error(e.text());
}

}  // namespace corvelle::net
