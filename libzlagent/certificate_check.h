// Clients admitted by an authority's certificate rather than a line of their own: what a
// component holds to decide (its own certificate, the authorities' revocation lists, its time
// floor and clock), the decision on a certificate in message 1, and the check of an admitted
// client again when the clients file or a revocation list changes. Pure code; the session and
// the agent call it on the I/O thread.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "libzlagent/access.h"
#include "zlidentity/certificate.h"
#include "zlidentity/identity.h"
#include "zlidentity/revocation.h"
#include "zlidentity/validity.h"
#include "zlwire/crypto.h"

namespace com {
namespace zelto {
namespace agent {

// Seconds since 1970-01-01T00:00:00Z on the component's wall clock.
using WallSeconds = std::function<uint64_t()>;

struct CertificateTrust {
    // The component's own certificate (binary), shown in its key refusals; empty: none.
    std::string componentCertificate;
    // One list per authority, as the revocation file and setRevocationList gave them.
    management::RevocationFile revocations;
    // The real time is known to be at least this: the program's release date, and the issue
    // time of every list in force.
    uint64_t timeFloor = 0;
    WallSeconds now = management::wallClockSeconds;

    // The floor raised to the lists' issue times.
    void raiseFloorToLists();

    // Certificates whose signature verified, by the digest of their text (base64) as they
    // travel: a client seen before costs neither a second verification nor the decoding and
    // reading of its certificate again. Only the I/O thread uses it; a copy of the trust (a new
    // list) keeps it, a trust made anew (a reload) starts empty.
    //
    // The digest is the text's SipHash-128 under a key of this trust's own, made at random and
    // kept by its copies: without the key no peer can make two texts meet, and it costs a seventh
    // of the SHA-256 of the text that every handshake of a certified client paid (0.08 against
    // 0.57 us for a client certificate's 244 characters). (Two texts that met would still be
    // judged by the certificate remembered, and only for the key it certifies, which the
    // handshake has proved.)
    using TextDigest = std::array<uint8_t, 16>;
    TextDigest digestOf(const std::string& text) const;
    const management::Certificate* verifiedBefore(const TextDigest& digest) const;
    void rememberVerified(const TextDigest& digest,
                          const management::Certificate& certificate) const;

    // What is remembered of a verified certificate: the certificate as read, and the fingerprint
    // of the key it certifies, which every admission by it writes into the client's identity.
    struct Verified {
        management::Certificate certificate;
        std::string keyFingerprint;
    };
    const Verified* verifiedEntry(const TextDigest& digest) const;
    // The entry of `digest`, made from `certificate` unless there is one; valid until the entry
    // makes room for another (kMaxRemembered later entries).
    const Verified& rememberVerifiedEntry(const TextDigest& digest,
                                          management::Certificate certificate) const;

  private:
    static constexpr std::size_t kMaxRemembered = 1024;
    // Only digests of certificates whose signature verified get in, and the peer cannot choose
    // a digest without the key: their first bytes spread them well enough.
    struct DigestHash {
        std::size_t operator()(const TextDigest& digest) const;
    };
    std::array<uint8_t, 16> digestKey_ = randomDigestKey();
    static std::array<uint8_t, 16> randomDigestKey();
    // The order they were verified in, the oldest first to make room, and the same set to look
    // up: every handshake of a certified client looks up, and a scan of 1,024 cost as much.
    mutable std::deque<TextDigest> verified_;
    mutable std::unordered_map<TextDigest, Verified, DigestHash> verifiedSet_;
};

// The agent's own operations on its trust (getRevocationLists, setRevocationList), which it
// answers itself rather than the component's handler.
bool isTrustOperation(const std::string& op);

// The binary of a revocation list as it travels (standard base64 with padding); throws
// IdentityError("the list is not base64").
std::string revocationListFromBase64(const std::string& text);
// The arguments of a setRevocationList as the audit trail writes them: the list's authority and
// number, not the list.
std::string revocationListArgs(const management::Json& args);

// The certificate frame that a client of version 4 puts at the head of message 1's payload,
// {"certificate":"<base64>","type":"certificate"}: when the first frame is one, its certificate's
// text (the base64, not decoded yet) goes to `certificate`, the frame is taken off `payload` and
// `found` is true. False, with `error` the reason, for a first frame of that type whose
// "certificate" is no text.
bool takeCertificateFrame(std::string& payload, std::string& certificate, bool& found,
                          std::string& error);

// Admits the client whose static key is `clientStatic` by `certificate` (its base64 text): true
// with `client` set (name, role and fingerprint; certified, serial and authority); false with `why`
// the reason that follows "authentication failed: the client's certificate ".
bool admitByCertificate(const std::string& certificate, const management::IdentityKey& clientStatic,
                        const management::AcceptedClients& clients, const CertificateTrust& trust,
                        ClientIdentity& client, std::string& why);

// Why the connection of a client no longer admitted ends: in the audit trail's words, and in
// the error frame the client is told.
struct Dismissal {
    std::string audited;  // "closed: certificate revoked"
    std::string told;     // "closed: the client's certificate was revoked"
};

// Whether a client admitted by its certificate is still admitted under `clients` and `trust`
// (after a reload or a newer revocation list): none when it is.
std::optional<Dismissal> dismissalOf(const ClientIdentity& client,
                                     const management::AcceptedClients& clients,
                                     const CertificateTrust& trust);

}  // namespace agent
}  // namespace zelto
}  // namespace com
