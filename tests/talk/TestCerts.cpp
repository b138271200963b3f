/*
 * Builds a throw-away CA and one server certificate in memory with OpenSSL, and returns both
 * certificates and the server key as PEM text. Make generates two P-256 keys. It creates the
 * self-signed CA first, then a server certificate that is signed by the CA key and names its
 * issuer from the CA's subject. Pem serialises through a memory BIO. WriteCaFile puts the CA PEM
 * into a fresh temporary file for clients that read a CA path.
 */
#include "TestCerts.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace {

// One deleter serves all three OpenSSL types by overload, so each unique_ptr frees its object with
// the matching free call.
struct Deleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(X509* x) const { X509_free(x); }
  void operator()(BIO* b) const { BIO_free(b); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter>;
using CertPtr = std::unique_ptr<X509, Deleter>;

// The context gives issuer and subject, which the "hash" subject key identifier needs. A value
// OpenSSL's config syntax rejects throws, and the extension is freed once it has been added.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// With no issuer the certificate signs itself, acting as its own issuer name source, and `key`
// signs it. Version 2 is X.509 v3, since the field counts from zero. The certificate is valid from
// an hour ago to seven days ahead, and only a non-CA certificate gets serverAuth and the SAN.
CertPtr MakeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, bool ca,
                 const std::string& san, long serial) {
  CertPtr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  AddExt(cert.get(), signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  AddExt(cert.get(), signer, NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  if (!ca) {
    AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    AddExt(cert.get(), signer, NID_subject_alt_name, san);
  }
  AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

std::string Pem(X509* cert) {
  std::unique_ptr<BIO, Deleter> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string Pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, Deleter> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

// The CA must exist before the server certificate, which takes the CA's subject as issuer and its
// key as signer. Serials 1 and 2 keep the two certificates apart.
TestCerts TestCerts::Make(const std::string& dns_name) {
  KeyPtr ca_key(EVP_EC_gen("P-256"));
  KeyPtr server_key(EVP_EC_gen("P-256"));
  CertPtr ca = MakeCert(ca_key.get(), "Skyrelay test CA", nullptr, nullptr, true, "", 1);
  CertPtr server = MakeCert(server_key.get(), dns_name, ca.get(), ca_key.get(), false,
                            "DNS:" + dns_name + ",IP:127.0.0.1", 2);
  TestCerts out;
  out.ca_pem = Pem(ca.get());
  out.server_cert_pem = Pem(server.get());
  out.server_key_pem = Pem(server_key.get());
  return out;
}

// mkstemp fills in the XXXXXX in place and creates the file, so the name is unique. An unset or
// empty TMPDIR falls back to /tmp. Nothing here removes the file.
std::string TestCerts::WriteCaFile() const {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/skyrelay-test-ca-XXXXXX";
  int fd = mkstemp(path.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  close(fd);
  std::ofstream(path) << ca_pem;
  return path;
}
