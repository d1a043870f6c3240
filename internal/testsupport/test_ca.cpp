/*
 * Makes a certificate authority with OpenSSL and issues server certificates from it. New generates
 * a key, self-signs a certificate through MakeCert, keeps both as PEM text and writes the
 * certificate alone to a temporary file for clients. IssueServerCert parses that text back and
 * signs a certificate for a new key with it. OpenSSL objects are held in unique_ptrs, so an early
 * return frees them, and failures come back as errors with the prefix "test CA: ".
 */
#include "internal/testsupport/test_ca.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <utility>

namespace kavel::testsupport {

namespace {

// One overload for each OpenSSL type, so a single deleter serves every unique_ptr here.
struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter>;
using Cert = std::unique_ptr<X509, Deleter>;
using Bio = std::unique_ptr<BIO, Deleter>;

core::Error Fail(const char* what) { return core::Error::New(std::string("test CA: ") + what); }

core::Result<std::string> ToPEM(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return Fail("cannot write certificate");
  char* data = nullptr;
  // `data` points into memory that the BIO owns, so the text is copied out by length before the
  // BIO is freed on return.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

core::Result<std::string> ToPEM(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase are given, so the key is written unencrypted and KeyFromPEM can
  // read it without asking for one.
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail("cannot write key");
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// Null when the text cannot be parsed. The BIO reads `pem` in place without copying it, so the
// string must live until the read is done.
Cert CertFromPEM(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

Key KeyFromPEM(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// A certificate for `key` named `common_name`, valid from an hour ago for a week, with the
// given extensions; self-signed when `issuer` is null.
Cert MakeCert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
              std::initializer_list<std::pair<int, const char*>> extensions) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  unsigned char serial[16];
  // A random serial keeps certificates of the same issuer apart without a counter to store.
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  serial[0] &= 0x7F;  // positive
  std::unique_ptr<BIGNUM, Deleter> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) == nullptr)
    return nullptr;
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The version field counts from zero: 2 means X.509 v3, which extensions require. The validity
  // runs from 3600 s before now, so that a clock slightly behind still accepts it, to 604800 s
  // after. Without an issuer, the certificate's own subject name doubles as the issuer name, so
  // the subject has to be filled in first.
  if (X509_set_version(cert.get(), 2) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600) == nullptr ||
      X509_set_pubkey(cert.get(), key) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) != 1) {
    return nullptr;
  }
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Gives the extension code its issuer and subject: "hash" is worked out from the subject's
  // public key, and "keyid:always" copies the issuer's key identifier. The public key must
  // therefore be set already, and the authority must carry a subject key identifier.
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    std::unique_ptr<X509_EXTENSION, Deleter> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    // X509_add_ext adds a copy, so `ext` still frees its own.
    if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1) return nullptr;
  }
  // Signing comes last because the signature covers all the fields and extensions above. X509_sign
  // returns the signature's size, or 0 on failure.
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

}  // namespace

core::Result<std::shared_ptr<const TestCA>> TestCA::New() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) return Fail("cannot make key");
  Cert cert = MakeCert(key.get(), "kavel test CA", nullptr, nullptr,
                       {{NID_basic_constraints, "critical,CA:TRUE"},
                        {NID_key_usage, "critical,keyCertSign,cRLSign"},
                        {NID_subject_key_identifier, "hash"}});
  if (!cert) return Fail("cannot make certificate");

  // The constructor is private, which rules out make_shared. Owned from here on, the object is
  // cleaned up by its destructor on every later error.
  std::shared_ptr<TestCA> ca(new TestCA());
  auto cert_pem = ToPEM(cert.get());
  auto key_pem = ToPEM(key.get());
  if (!cert_pem) return cert_pem.error();
  if (!key_pem) return key_pem.error();
  ca->cert_pem_ = *cert_pem;
  ca->key_pem_ = *key_pem;

  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string path = (dir / "kavel-test-ca-XXXXXX.pem").string();
  // The 4 is the length of ".pem": mkstemps fills in the X's before that suffix, creates the file
  // and opens it.
  int fd = mkstemps(path.data(), 4);
  if (fd < 0) return Fail("cannot create CA file");
  ca->ca_file_ = path;  // removed by the destructor from here on
  std::string_view rest = ca->cert_pem_;
  // write may take fewer bytes than it is offered, so the loop goes on with what is left.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) {
      ::close(fd);
      return Fail("cannot write CA file");
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return Fail("cannot write CA file");
  return std::shared_ptr<const TestCA>(std::move(ca));
}

core::Result<std::shared_ptr<const TestCA>> TestCA::Shared() {
  // A function-local static is initialized once even when several threads arrive together. A
  // failure is kept as well: later calls return the same error and do not try again.
  static const core::Result<std::shared_ptr<const TestCA>> shared = New();
  return shared;
}

TestCA::~TestCA() {
  // The path is empty when New failed before it had created the file.
  if (!ca_file_.empty()) ::unlink(ca_file_.c_str());
}

core::Result<TestCA::ServerCert> TestCA::IssueServerCert() const {
  Cert ca_cert = CertFromPEM(cert_pem_);
  Key ca_key = KeyFromPEM(key_pem_);
  if (!ca_cert || !ca_key) return Fail("cannot read authority");
  Key key(EVP_EC_gen("P-256"));
  if (!key) return Fail("cannot make key");
  // A leaf certificate that cannot sign others. Both the DNS name and the IP address are listed
  // because clients match the host in the URL against these entries, an address against IP
  // entries.
  Cert cert = MakeCert(key.get(), "localhost", ca_cert.get(), ca_key.get(),
                       {{NID_basic_constraints, "critical,CA:FALSE"},
                        {NID_key_usage, "critical,digitalSignature"},
                        {NID_ext_key_usage, "serverAuth"},
                        {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                        {NID_subject_key_identifier, "hash"},
                        {NID_authority_key_identifier, "keyid:always"}});
  if (!cert) return Fail("cannot make server certificate");
  auto cert_pem = ToPEM(cert.get());
  auto key_pem = ToPEM(key.get());
  if (!cert_pem) return cert_pem.error();
  if (!key_pem) return key_pem.error();
  return ServerCert{*cert_pem, *key_pem};
}

}  // namespace kavel::testsupport
