#pragma once
// SHA-256 of a file that arrives in pieces, so that what a device received
// can be checked without keeping it.
#include <cstddef>
#include <string>

#include <openssl/evp.h>

namespace zqsim {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  // Lower-case hex of the digest; ends the computation.
  std::string hex();

 private:
  EVP_MD_CTX* context_;
};

}  // namespace zqsim
