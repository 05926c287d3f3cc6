/*
 * Wraps one OpenSSL EVP context for SHA-256: the constructor starts the digest or throws, update
 * feeds the pieces in order, and hex finishes it.
 */
#include "digest.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace zqsim {

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("Cannot start a SHA-256 digest");
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::update(const void* data, std::size_t size) { EVP_DigestUpdate(context_, data, size); }

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_, digest, &length);
  std::string text;
  // SHA-256 gives 32 bytes, so the text has 64 characters.
  for (unsigned int i = 0; i < length; ++i) text += fmt::format("{:02x}", digest[i]);
  return text;
}

}  // namespace zqsim
