// Test support for client certificates where their validity is not what a test is about: one
// valid from 1970 on that never expires, and the frame that carries it in front of message 1's
// first flight.
#pragma once

#include <cstdint>
#include <string>

#include "zlidentity/authority.h"
#include "zlidentity/certificate.h"
#include "zlidentity/identity.h"

namespace zltest {

com::zelto::management::Certificate clientCertificate(
    const com::zelto::management::IdentityKey& key, com::zelto::management::ClientRole role,
    const std::string& name, uint64_t serial);

// {"certificate":"<base64>","type":"certificate"} as a frame, `certificate` signed by
// `authority`.
std::string certificateFrame(const com::zelto::management::Certificate& certificate,
                             const com::zelto::management::AuthorityKeyPair& authority);

}  // namespace zltest
