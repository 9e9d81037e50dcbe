#pragma once

// Throw-away TLS identities made at run time, so no key is ever checked in.

#include <string>

#include "fake_dxtrade/fake_server.hpp"

namespace fake_dxtrade {

struct TestCertificates {
    std::string ca_pem;   // the root a client must be told to trust
    TlsIdentity server;   // for 127.0.0.1 and localhost, signed by that root
};

// What is wrong with the server certificate a root signs.
enum class CertificateFlaw { None, Expired, OtherHost };

// A fresh root and a server certificate it signs, for 127.0.0.1 and
// localhost unless `flaw` says otherwise; empty texts on failure.
TestCertificates make_test_certificates(CertificateFlaw flaw = CertificateFlaw::None);

// A server certificate that is its own issuer, as an untrusted server shows.
TlsIdentity make_self_signed_identity();

}  // namespace fake_dxtrade
