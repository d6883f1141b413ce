#pragma once
// A certificate authority made fresh for each test run, so TLS tests check real certificate chains
// without any key material in the repository. Clients trust it by adding ca_pem() to their TLS context.
#include <string>
#include <vector>

namespace corvelle::kit {

struct CertKey {
  std::string cert_pem;  // leaf certificate, PEM
  std::string key_pem;   // its private key (PKCS#8), PEM
};

class TestCa {
 public:
  // The run's CA (EC P-256, created on first use, thread-safe).
  static TestCa& instance();

  // The CA certificate in PEM form, to hand to a client as an extra trusted CA.
  const std::string& ca_pem() const;

  // A server certificate signed by this CA whose subjectAltName lists each entry: IP literals
  // ("127.0.0.1", "::1") as iPAddress, everything else as dNSName. The first entry is also the CN.
  CertKey issue(std::vector<std::string> names_or_ips) const;

  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;
  ~TestCa();

 private:
  TestCa();
  struct Impl;
  Impl* impl_;
};

}  // namespace corvelle::kit
