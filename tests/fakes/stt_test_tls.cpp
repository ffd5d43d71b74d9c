/*
 * Builds a two-level certificate chain in memory: a self-signed authority first, then a server
 * certificate signed with the authority's key. The authority's certificate is also written to a
 * temporary PEM file, so a client can be told to trust it.
 */
#include "fakes/stt_test_tls.hpp"

#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace fakes {

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "test TLS set-up failed: %s\n", what);
    std::abort();
}

EVP_PKEY* new_key() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) fail("key");
    return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The "hash" identifier is computed from the subject's public key, so the certificate must
    // have its key before extensions are added.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext || !X509_add_ext(cert, ext, -1)) fail("extension");
    X509_EXTENSION_free(ext);
}

// A null issuer makes the certificate sign itself, with its own name and key.
X509* new_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca) {
    X509* cert = X509_new();
    // Versions count from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Starting an hour in the past tolerates small clock differences.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                               0);
    X509* signer = issuer ? issuer : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(signer));
    if (ca) {
        add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_extension(cert, signer, NID_subject_key_identifier, "hash");
    } else {
        add_extension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        // Clients match the host against these names, and FakeServer::url() uses the IP form.
        add_extension(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        add_extension(cert, signer, NID_ext_key_usage, "serverAuth");
    }
    // Signing comes last because the signature covers all the fields set above.
    if (!X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256())) fail("sign");
    return cert;
}

}  // namespace

TestTls::TestTls() {
    ca_key_ = new_key();
    ca_cert_ = new_cert(ca_key_, "Loopback Test Authority", nullptr, nullptr, 1, true);
    server_key_ = new_key();
    server_cert_ = new_cert(server_key_, "127.0.0.1", ca_cert_, ca_key_, 2, false);

    char path[] = "/tmp/loopback-ca-XXXXXX";
    // mkstemp rewrites the X's in place, so path then holds the real file name.
    int fd = mkstemp(path);
    if (fd < 0) fail("temp file");
    FILE* f = fdopen(fd, "w");
    if (!f || !PEM_write_X509(f, ca_cert_)) fail("write CA");
    // Closes the descriptor too, and flushes the PEM text before anyone opens the file.
    std::fclose(f);
    ca_file_ = path;
}

TestTls::~TestTls() {
    if (!ca_file_.empty()) ::unlink(ca_file_.c_str());
    X509_free(server_cert_);
    EVP_PKEY_free(server_key_);
    X509_free(ca_cert_);
    EVP_PKEY_free(ca_key_);
}

}  // namespace fakes
