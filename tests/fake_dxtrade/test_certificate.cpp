/*
 * Generates P-256 keys and X.509 certificates in memory for TLS tests and returns them as PEM
 * text. It makes either a root CA plus a server certificate signed by it, or one self-signed
 * localhost identity. The server certificate can carry a flaw: an expired validity window, or
 * names for another host. OpenSSL objects are owned through unique_ptr deleters so every early
 * return frees them, and any failure yields a default-constructed result.
 */
#include "fake_dxtrade/test_certificate.hpp"

#include <memory>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace fake_dxtrade {

namespace {

struct KeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct CertFree { void operator()(X509* c) const { X509_free(c); } };
struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key new_key() { return Key(EVP_EC_gen("P-256")); }

bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    // No config database is used, so extension values must be complete strings.
    X509V3_set_ctx_nodb(&ctx);
    // Setting issuer and subject lets extensions that refer to either resolve against these
    // certificates.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    // X509_add_ext stores its own copy, so the local extension is freed whether or not adding
    // succeeded.
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// issuer and issuer_key null: self-signed.
Cert new_cert(EVP_PKEY* key, const char* common_name, bool is_ca, X509* issuer, EVP_PKEY* issuer_key,
              long serial, CertificateFlaw flaw = CertificateFlaw::None) {
    Cert cert(X509_new());
    if (!cert) return nullptr;
    // Version field 2 marks an X509v3 certificate, which the extensions below require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    const bool expired = flaw == CertificateFlaw::Expired;
    // Normally valid from an hour ago to a day ahead; the Expired flaw moves the window to 48
    // through 24 hours ago, so it has already ended.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), expired ? -48L * 3600 : -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), expired ? -24L * 3600 : 24L * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    // With no issuer the certificate names itself as issuer and is signed with its own key below.
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    bool ok = true;
    if (is_ca) {
        ok = ok && add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        ok = ok && add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        ok = ok && add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        const char* names = flaw == CertificateFlaw::OtherHost ? "DNS:elsewhere.example" : "DNS:localhost,IP:127.0.0.1";
        ok = ok && add_extension(cert.get(), signer, NID_subject_alt_name, names);
        ok = ok && add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    }
    // A failed extension or signature drops the certificate entirely rather than returning it
    // unsigned.
    if (!ok || X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) return nullptr;
    return cert;
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // Copies the memory BIO's bytes; an empty BIO gives an empty string.
    return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

std::string cert_pem(X509* cert) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
    return bio_text(bio.get());
}

std::string key_pem(EVP_PKEY* key) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    // The private key is written without a cipher or passphrase.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
    return bio_text(bio.get());
}

}  // namespace

TestCertificates make_test_certificates(CertificateFlaw flaw) {
    Key ca_key = new_key();
    Key server_key = new_key();
    if (!ca_key || !server_key) return {};
    // The CA always gets serial 1 and no flaw; only the server certificate carries the flaw.
    Cert ca = new_cert(ca_key.get(), "fake dxTrade test root", true, nullptr, nullptr, 1);
    if (!ca) return {};
    Cert server = new_cert(server_key.get(), flaw == CertificateFlaw::OtherHost ? "elsewhere.example" : "localhost",
                           false, ca.get(), ca_key.get(), 2, flaw);
    if (!server) return {};
    // CA PEM first, then the server's certificate and key PEMs.
    return {cert_pem(ca.get()), {cert_pem(server.get()), key_pem(server_key.get())}};
}

TlsIdentity make_self_signed_identity() {
    Key key = new_key();
    if (!key) return {};
    Cert cert = new_cert(key.get(), "localhost", false, nullptr, nullptr, 3);
    if (!cert) return {};
    return {cert_pem(cert.get()), key_pem(key.get())};
}

}  // namespace fake_dxtrade
