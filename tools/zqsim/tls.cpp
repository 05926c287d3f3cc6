#include "tls.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <ctime>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

namespace zqsim {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The File returned closes the stream when it goes out of scope, including when a later step
// throws.
File open_file(const std::string& path, const char* mode) {
  File file(std::fopen(path.c_str(), mode));
  if (!file) throw std::runtime_error(fmt::format("Cannot open {}", path));
  return file;
}

// The issuer in the context supplies the key identifier that an authority key identifier extension
// copies; without an issuer, the certificate is treated as its own issuer. The extension is added
// as a copy, so this one is freed.
void add_extension(X509* certificate, int nid, const std::string& value, X509* issuer = nullptr) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer != nullptr ? issuer : certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (extension == nullptr) throw std::runtime_error("Cannot build the certificate's extensions");
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// A fresh key and an unsigned certificate for it, valid from an hour ago for
// 30 days, with the subject O=zqsim, CN=common_name.
TlsIdentity new_identity(const char* common_name) {
  TlsIdentity identity;
  identity.key = EVP_EC_gen("P-256");
  identity.certificate = X509_new();
  if (identity.key == nullptr || identity.certificate == nullptr) throw std::runtime_error("Cannot make a TLS key");
  X509* certificate = identity.certificate;
  // A version value of 2 means X.509 v3, which is needed to carry extensions.
  X509_set_version(certificate, 2);
  // Random serials: certificates made in the same second must still differ.
  BIGNUM* serial = BN_new();
  // A 64-bit random number; BN_RAND_TOP_ANY lets its top bits be zero.
  BN_rand(serial, 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(certificate));
  BN_free(serial);
  // Backdated one hour, so a clock that runs behind by less than that still finds the certificate
  // valid.
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 30L * 24 * 3600);
  X509_set_pubkey(certificate, identity.key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("zqsim"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                             0);
  return identity;
}

std::string subject_alt_names(const std::vector<std::string>& addresses) {
  std::string names = "DNS:localhost,IP:127.0.0.1";
  for (const auto& address : addresses)
    if (address != "127.0.0.1") names += ",IP:" + address;
  return names;
}

}  // namespace

TlsIdentity make_test_ca() {
  TlsIdentity ca = new_identity("zqsim test CA");
  // Self-issued: the issuer and the subject are the same name.
  X509_set_issuer_name(ca.certificate, X509_get_subject_name(ca.certificate));
  add_extension(ca.certificate, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.certificate, NID_key_usage, "critical,keyCertSign,cRLSign");
  // The hash identifier that keyid:always in issued server certificates copies.
  add_extension(ca.certificate, NID_subject_key_identifier, "hash");
  if (X509_sign(ca.certificate, ca.key, EVP_sha256()) == 0) throw std::runtime_error("Cannot sign the CA certificate");
  return ca;
}

TlsIdentity load_or_make_ca(const std::string& certificate_file, const std::string& key_file) {
  const bool have_certificate = std::filesystem::exists(certificate_file);
  const bool have_key = std::filesystem::exists(key_file);
  // Both files present means reuse, one alone is an error, and neither means a new CA.
  if (have_certificate && have_key) return load_identity(certificate_file, key_file);
  if (have_certificate || have_key)
    throw std::runtime_error(fmt::format("Only one of {} and {} exists: give both or neither", certificate_file,
                                         key_file));
  TlsIdentity ca = make_test_ca();
  save_certificate(ca, certificate_file);
  // O_EXCL refuses a key file that appeared meanwhile, and mode 0600 lets only the owner read the
  // key.
  const int fd = ::open(key_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error(fmt::format("Cannot create {}", key_file));
  // On success the stream owns fd, so fd is closed by hand only when fdopen fails.
  File out(::fdopen(fd, "w"));
  if (!out) {
    ::close(fd);
    throw std::runtime_error(fmt::format("Cannot create {}", key_file));
  }
  // Written without a cipher, so the key is stored unencrypted.
  if (PEM_write_PrivateKey(out.get(), ca.key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw std::runtime_error("Cannot write " + key_file);
  return ca;
}

TlsIdentity issue_server_certificate(const TlsIdentity& ca, const std::vector<std::string>& addresses) {
  TlsIdentity identity = new_identity("localhost");
  X509* certificate = identity.certificate;
  // The issuer name must equal the CA's subject for a client to chain the certificate to the CA.
  X509_set_issuer_name(certificate, X509_get_subject_name(ca.certificate));
  add_extension(certificate, NID_subject_alt_name, subject_alt_names(addresses), ca.certificate);
  add_extension(certificate, NID_basic_constraints, "critical,CA:FALSE", ca.certificate);
  add_extension(certificate, NID_key_usage, "critical,digitalSignature", ca.certificate);
  add_extension(certificate, NID_ext_key_usage, "serverAuth", ca.certificate);
  // keyid:always fails unless the CA certificate in the context has a subject key identifier.
  add_extension(certificate, NID_authority_key_identifier, "keyid:always", ca.certificate);
  // Signed with the CA's key, not with the certificate's own key.
  if (X509_sign(certificate, ca.key, EVP_sha256()) == 0) throw std::runtime_error("Cannot sign the certificate");
  return identity;
}

TlsIdentity make_self_signed(const std::vector<std::string>& addresses) {
  TlsIdentity identity = new_identity("localhost");
  X509* certificate = identity.certificate;
  X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
  add_extension(certificate, NID_subject_alt_name, subject_alt_names(addresses));
  // Its own issuer: a client can trust it as the authority of the device.
  add_extension(certificate, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(certificate, NID_key_usage, "critical,digitalSignature,keyCertSign");
  if (X509_sign(certificate, identity.key, EVP_sha256()) == 0) throw std::runtime_error("Cannot sign the certificate");
  return identity;
}

TlsIdentity load_identity(const std::string& certificate_file, const std::string& key_file) {
  TlsIdentity identity;
  // The temporary File closes only at the end of the statement, after the read.
  identity.certificate = PEM_read_X509(open_file(certificate_file, "r").get(), nullptr, nullptr, nullptr);
  if (identity.certificate == nullptr) throw std::runtime_error(certificate_file + ": no PEM certificate");
  identity.key = PEM_read_PrivateKey(open_file(key_file, "r").get(), nullptr, nullptr, nullptr);
  if (identity.key == nullptr) throw std::runtime_error(key_file + ": no PEM private key");
  // Confirms that the key matches the certificate's public key.
  if (X509_check_private_key(identity.certificate, identity.key) != 1)
    throw std::runtime_error(fmt::format("{} does not belong to {}", key_file, certificate_file));
  return identity;
}

void save_certificate(const TlsIdentity& identity, const std::string& file) {
  // Mode "w" replaces any existing file.
  File out = open_file(file, "w");
  if (PEM_write_X509(out.get(), identity.certificate) != 1) throw std::runtime_error("Cannot write " + file);
}

}  // namespace zqsim
