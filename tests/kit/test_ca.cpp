/*
 * Makes a certificate authority in memory and issues server certificates signed by it, so TLS
 * tests need no files or outside authority. The authority is created on the first call of
 * instance() and then shared by the whole process. Both kinds of certificate start in new_cert(),
 * receive an issuer name and extensions, and are signed last. A failing OpenSSL step that is
 * checked ends in an exception carrying the library's error text.
 */
#include "kit/test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <memory>
#include <mutex>
#include <stdexcept>

namespace corvelle::kit {
namespace {

// One deleter with an overload per OpenSSL type, so the three aliases below and the extension
// pointer release their objects on exceptions too.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;
using Bio = std::unique_ptr<BIO, Free>;

[[noreturn]] void fail(const char* what) {
  char buf[256] = {};
  // Takes the earliest error in OpenSSL's queue, which is usually the cause of the later ones.
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  throw std::runtime_error(std::string("test CA: ") + what + ": " + buf);
}

// For OpenSSL functions that return 1 on success. X509_sign returns the signature's size instead,
// so its callers compare with 0.
void check(int ok, const char* what) {
  if (ok != 1) fail(what);
}

Key new_key() {
  Key k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!k) fail("key generation");
  return k;
}

bool is_ip(const std::string& s) {
  // 16 bytes hold an IPv6 address, the larger of the two forms.
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context lets computed values work: "hash" reads the subject's key, and "keyid" reads the
  // issuer's key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext) fail("extension");
  // X509_add_ext stores a copy, so ext still owns and frees the original.
  check(X509_add_ext(cert, ext.get(), -1), "add extension");
}

// A certificate valid from a day ago for 30 days, with a random serial.
Cert new_cert(EVP_PKEY* key, const std::string& cn) {
  Cert c(X509_new());
  if (!c) fail("certificate");
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  check(X509_set_version(c.get(), 2), "version");
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial), "serial");
  // Clears the top bit, so the number encodes as a positive integer without an extra leading zero
  // byte: 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 30L * 24 * 3600);
  check(X509_set_pubkey(c.get(), key), "public key");
  X509_NAME* name = X509_get_subject_name(c.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                   -1, 0),
        "subject");
  return c;
}

std::string cert_pem(X509* c) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), c), "write certificate");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the BIO, so they are copied before it is freed on return.
  return std::string(data, static_cast<std::size_t>(n));
}

std::string key_pem(EVP_PKEY* k) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), k, nullptr, nullptr, 0, nullptr, nullptr), "write key");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

struct TestCa::Impl {
  Key key;
  Cert cert;
  std::string pem;
};

TestCa::TestCa() : impl_(new Impl) {
  impl_->key = new_key();
  impl_->cert = new_cert(impl_->key.get(), "Test CA of this run");
  X509* c = impl_->cert.get();
  check(X509_set_issuer_name(c, X509_get_subject_name(c)), "issuer");
  add_ext(c, c, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must come before the authority identifier: this certificate is its own issuer, and "keyid"
  // copies the identifier added here.
  add_ext(c, c, NID_subject_key_identifier, "hash");
  add_ext(c, c, NID_authority_key_identifier, "keyid:always");
  // Signing comes last because the signature covers the name and the extensions; a later change
  // would invalidate it.
  if (X509_sign(c, impl_->key.get(), EVP_sha256()) == 0) fail("sign CA");
  impl_->pem = cert_pem(c);
}

TestCa::~TestCa() { delete impl_; }

TestCa& TestCa::instance() {
  static TestCa ca;
  return ca;
}

const std::string& TestCa::ca_pem() const { return impl_->pem; }

CertKey TestCa::issue(std::vector<std::string> names_or_ips) const {
  // The first name becomes the common name below, so an empty list has to be refused before
  // front() is called.
  if (names_or_ips.empty()) throw std::invalid_argument("test CA: a certificate needs at least one name");
  Key key = new_key();
  Cert c = new_cert(key.get(), names_or_ips.front());
  X509* ca = impl_->cert.get();
  check(X509_set_issuer_name(c.get(), X509_get_subject_name(ca)), "issuer");
  std::string san;
  for (const auto& n : names_or_ips) {
    if (!san.empty()) san += ",";
    san += (is_ip(n) ? "IP:" : "DNS:") + n;
  }
  add_ext(c.get(), ca, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(c.get(), ca, NID_key_usage, "critical,digitalSignature");
  add_ext(c.get(), ca, NID_ext_key_usage, "serverAuth");
  add_ext(c.get(), ca, NID_subject_alt_name, san);
  add_ext(c.get(), ca, NID_subject_key_identifier, "hash");
  add_ext(c.get(), ca, NID_authority_key_identifier, "keyid:always");
  // Signed with the authority's key, not the new one, so a client that trusts ca_pem() accepts the
  // chain.
  if (X509_sign(c.get(), impl_->key.get(), EVP_sha256()) == 0) fail("sign certificate");
  return CertKey{cert_pem(c.get()), key_pem(key.get())};
}

}  // namespace corvelle::kit
