#ifndef SKYRELAY_TESTS_TALK_TESTCERTS_H
#define SKYRELAY_TESTS_TALK_TESTCERTS_H

#include <string>

// A throw-away test CA and one server certificate it signed, made in memory for the tests.
struct TestCerts {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;

  // The server certificate names `dns_name` and 127.0.0.1.
  static TestCerts Make(const std::string& dns_name);
  // Writes the CA certificate to a temporary file and returns its path.
  std::string WriteCaFile() const;
};

#endif  // SKYRELAY_TESTS_TALK_TESTCERTS_H
