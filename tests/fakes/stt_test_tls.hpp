// A throw-away certificate authority and a loopback server certificate (127.0.0.1 and
// localhost) made with OpenSSL at test time, for HTTPS fakes.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

namespace fakes {

class TestTls {
public:
    TestTls();  // aborts the test binary when OpenSSL fails
    ~TestTls();
    TestTls(const TestTls&) = delete;
    TestTls& operator=(const TestTls&) = delete;

    X509* server_cert() const { return server_cert_; }
    EVP_PKEY* server_key() const { return server_key_; }
    // A PEM file holding the authority's certificate (removed by the destructor).
    const std::string& ca_file() const { return ca_file_; }

private:
    EVP_PKEY* ca_key_ = nullptr;
    X509* ca_cert_ = nullptr;
    EVP_PKEY* server_key_ = nullptr;
    X509* server_cert_ = nullptr;
    std::string ca_file_;
};

}  // namespace fakes
