/*
 * Loads a PEM file into an OpenSSL trust store in two passes over its parsed blocks, the first
 * looking for a certificate and the second adding, and returns any problem as text, which
 * TlsContext's constructor throws.
 */
#include "upstream/trusted_cas.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

namespace upstream {

std::string addTrustedCas(X509_STORE* store, const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return "cannot read the file";
  // Checked before the open, because opening a FIFO for reading would block until a writer came.
  if (!S_ISREG(status.st_mode)) return "not a regular file";
  BIO* file = BIO_new_file(path.c_str(), "r");
  if (file == nullptr) {
    ERR_clear_error();
    return "cannot read the file";
  }
  // OpenSSL refuses a file with one bad block whole: so does this, before adding anything.
  STACK_OF(X509_INFO)* blocks = PEM_X509_INFO_read_bio(file, nullptr, nullptr, nullptr);
  BIO_free(file);
  ERR_clear_error();
  if (blocks == nullptr) return "a PEM block in it does not parse";
  std::string problem = "holds no PEM certificate";
  for (int i = 0; i < sk_X509_INFO_num(blocks); ++i) {
    if (sk_X509_INFO_value(blocks, i)->x509 != nullptr) problem.clear();
  }
  for (int i = 0; problem.empty() && i < sk_X509_INFO_num(blocks); ++i) {
    const X509_INFO* block = sk_X509_INFO_value(blocks, i);
    if ((block->x509 != nullptr && X509_STORE_add_cert(store, block->x509) != 1) ||
        (block->crl != nullptr && X509_STORE_add_crl(store, block->crl) != 1)) {
      problem = "cannot be added to the trusted certificates";
    }
  }
  // The store holds its own references to what was added, so freeing the blocks leaves those
  // entries valid.
  sk_X509_INFO_pop_free(blocks, X509_INFO_free);
  ERR_clear_error();
  return problem;
}

}  // namespace upstream
