#pragma once
// The certificate and key of the devices' HTTPS listeners.
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace zqsim {

// Owned for the whole run; the TLS listeners keep pointers to both.
struct TlsIdentity {
  X509* certificate = nullptr;
  EVP_PKEY* key = nullptr;
};

// A throw-away self-signed certificate (EC P-256, valid from an hour ago for
// 30 days) naming localhost and every given IPv4 address, as devices carry.
// Throws std::runtime_error.
TlsIdentity make_self_signed(const std::vector<std::string>& addresses);

// Reads a PEM certificate and key. Throws std::runtime_error.
TlsIdentity load_identity(const std::string& certificate_file, const std::string& key_file);

// Writes the certificate (not the key) as PEM, for clients that want to trust it.
void save_certificate(const TlsIdentity& identity, const std::string& file);

// A throw-away certificate authority (EC P-256, valid from an hour ago for
// 30 days) for the firmware server: clients trust it (a CA bundle) and keep
// verifying certificates. Throws std::runtime_error.
TlsIdentity make_test_ca();

// The test CA kept in two files, so that clients trust it once for many
// runs: read when both files exist, made and written (the key readable by
// its owner only) when neither does. Throws std::runtime_error.
TlsIdentity load_or_make_ca(const std::string& certificate_file, const std::string& key_file);

// A server certificate signed by `ca`, naming localhost and the given IPv4
// addresses. Throws std::runtime_error.
TlsIdentity issue_server_certificate(const TlsIdentity& ca, const std::vector<std::string>& addresses);

}  // namespace zqsim
