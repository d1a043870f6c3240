#pragma once

#include <memory>
#include <string>

#include "internal/core/result.h"

namespace kavel::testsupport {

// A throwaway certificate authority (ECDSA P-256), made in memory at start. Its certificate
// is written to a PEM file that clients are told to trust (a client option or
// SSL_CERT_FILE); the file is removed when the authority is destroyed.
class TestCA {
 public:
  // A fresh authority with its own file.
  static core::Result<std::shared_ptr<const TestCA>> New();
  // The one authority of the process, made on first use; HTTPS fakes use it unless told
  // otherwise, so one SSL_CERT_FILE covers all of them.
  static core::Result<std::shared_ptr<const TestCA>> Shared();

  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;
  ~TestCA();

  const std::string& CAFile() const { return ca_file_; }
  const std::string& CertPEM() const { return cert_pem_; }

  struct ServerCert {
    std::string cert_pem;
    std::string key_pem;
  };
  // A server certificate for 127.0.0.1 and localhost signed by this authority.
  core::Result<ServerCert> IssueServerCert() const;

 private:
  TestCA() = default;
  std::string cert_pem_;
  std::string key_pem_;
  std::string ca_file_;
};

}  // namespace kavel::testsupport
