#pragma once

#include <string>

#include <openssl/x509_vfy.h>

namespace upstream {

// Adds the certificates (and revocation lists) of the PEM file at `path` to `store`, as
// OpenSSL's own file lookup does, reading the file once. What is wrong with the file, or ""
// when nothing is: it must be a regular file whose PEM blocks all parse, at least one of them a
// certificate. Nothing is added from a file that is refused.
std::string addTrustedCas(X509_STORE* store, const std::string& path);

}  // namespace upstream
