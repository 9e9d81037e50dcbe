#pragma once

// Throw-away TLS identities made at run time, so no key is ever checked in.

#include <string>

#include "fake_dxtrade/fake_server.hpp"

namespace fake_dxtrade {

struct TestCertificates {
    std::string ca_pem;   // the root a client must be told to trust
    TlsIdentity server;   // for 127.0.0.1 and localhost, signed by that root
};

// A fresh root and a server certificate it signs; empty texts on failure.
TestCertificates make_test_certificates();

// A server certificate that is its own issuer, as an untrusted server shows.
TlsIdentity make_self_signed_identity();

}  // namespace fake_dxtrade
