#include "libzlagent/certificate_check.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "zlidentity/validity.h"
#include "zlwire/codec.h"
#include "zlwire/flat_message.h"
#include "zlwire/key_text.h"
#include "zlwire/operations.h"

namespace com {
namespace zelto {
namespace agent {

using namespace management;

bool isTrustOperation(const std::string& op) {
    return op == op::kSetRevocationList || op == op::kGetRevocationLists;
}

// Standard base64 with padding, the canonical form only.
std::string revocationListFromBase64(const std::string& text) {
    std::string binary(text.size() / 4 * 3 + 3, '\0');
    std::size_t size = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(&binary[0]), binary.size(), text.data(),
                          text.size(), nullptr, &size, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        throw IdentityError("the list is not base64");
    }
    binary.resize(size);
    return binary;
}

std::string revocationListArgs(const Json& args) {
    std::string text;
    try {
        if (readString(args, "list", text)) {
            const RevocationList list = parseRevocationList(revocationListFromBase64(text));
            return Json{{"authority", authorityFingerprint(list.authority)},
                        {"number", uint64Text(list.number)}}
                .dump();
        }
    } catch (const IdentityError&) {
    }
    return "{\"list\":\"(not a revocation list)\"}";
}

void CertificateTrust::raiseFloorToLists() {
    timeFloor = std::max(timeFloor, revocations.latestIssuedAt());
}

std::size_t CertificateTrust::DigestHash::operator()(const TextDigest& digest) const {
    std::size_t value;
    std::memcpy(&value, digest.data(), sizeof value);
    return value;
}

std::array<uint8_t, 16> CertificateTrust::randomDigestKey() {
    static_assert(crypto_shorthash_siphashx24_KEYBYTES == 16, "SipHash-128 key size");
    std::array<uint8_t, 16> key;
    randomBytes(key.data(), key.size());
    return key;
}

CertificateTrust::TextDigest CertificateTrust::digestOf(const std::string& text) const {
    static_assert(crypto_shorthash_siphashx24_BYTES == sizeof(TextDigest), "SipHash-128 size");
    TextDigest digest;
    crypto_shorthash_siphashx24(digest.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                text.size(), digestKey_.data());
    return digest;
}

const CertificateTrust::Verified* CertificateTrust::verifiedEntry(const TextDigest& digest) const {
    const auto found = verifiedSet_.find(digest);
    return found == verifiedSet_.end() ? nullptr : &found->second;
}

const Certificate* CertificateTrust::verifiedBefore(const TextDigest& digest) const {
    const Verified* entry = verifiedEntry(digest);
    return entry == nullptr ? nullptr : &entry->certificate;
}

const CertificateTrust::Verified& CertificateTrust::rememberVerifiedEntry(
    const TextDigest& digest, Certificate certificate) const {
    const auto found = verifiedSet_.find(digest);
    if (found != verifiedSet_.end()) return found->second;
    std::string keyFingerprint = fingerprint(certificate.key);
    // The oldest makes room before the new one goes in, so that the entry handed back stays.
    if (verified_.size() >= kMaxRemembered) {
        verifiedSet_.erase(verified_.front());
        verified_.pop_front();
    }
    verified_.push_back(digest);
    return verifiedSet_.emplace(digest, Verified{std::move(certificate), std::move(keyFingerprint)})
        .first->second;
}

void CertificateTrust::rememberVerified(const TextDigest& digest,
                                        const Certificate& certificate) const {
    rememberVerifiedEntry(digest, certificate);
}

namespace {

// The characters of standard base64 with its padding, which need no escape in JSON.
struct Base64Bytes {
    bool base64[256];
    constexpr Base64Bytes() : base64() {
        for (int c = 'A'; c <= 'Z'; ++c) base64[c] = true;
        for (int c = 'a'; c <= 'z'; ++c) base64[c] = true;
        for (int c = '0'; c <= '9'; ++c) base64[c] = true;
        base64[static_cast<unsigned char>('+')] = base64[static_cast<unsigned char>('/')] = true;
        base64[static_cast<unsigned char>('=')] = true;
    }
};
constexpr Base64Bytes kBase64Bytes;

// The frame as our clients write it, {"certificate":"<base64>","type":"certificate"}, read from
// its bytes: every certified handshake carries one, and the full JSON reader cost as much as
// the rest of the checks of a certificate seen before. Anything else (other spacing or key
// order, escapes) goes to the full reader, to the same result.
bool compactCertificateFrame(const char* data, std::size_t size, std::string& text) {
    static constexpr char kHead[] = "{\"certificate\":\"";
    static constexpr char kTail[] = "\",\"type\":\"certificate\"}";
    constexpr std::size_t kHeadSize = sizeof kHead - 1;
    constexpr std::size_t kTailSize = sizeof kTail - 1;
    if (size < kHeadSize + kTailSize || std::memcmp(data, kHead, kHeadSize) != 0 ||
        std::memcmp(data + size - kTailSize, kTail, kTailSize) != 0)
        return false;
    const char* begin = data + kHeadSize;
    const char* end = data + size - kTailSize;
    bool base64 = true;
    for (const char* p = begin; p != end; ++p)
        base64 &= kBase64Bytes.base64[static_cast<unsigned char>(*p)];
    if (!base64) return false;
    text.assign(begin, end);
    return true;
}

// The checks of a certificate whose signature is known good, every time it is presented: the
// role its authority may grant, its validity now, the authority's revocations.
bool admitVerified(const CertificateTrust::Verified& verified, const ClientAuthority& authority,
                   const CertificateTrust& trust, ClientIdentity& client, std::string& why) {
    const Certificate& certificate = verified.certificate;
    if (!authority.mayGrant(certificate.role)) {
        why = std::string("grants the ") + roleName(certificate.role) +
              " role, which authority \"" + authority.name + "\" may not grant here";
        return false;
    }
    const ValidityVerdict verdict = checkValidity(certificate, trust.now(), trust.timeFloor);
    if (!verdict.valid) {
        why = verdict.reason();
        return false;
    }
    if (const RevocationList* list = trust.revocations.find(certificate.authority)) {
        if (list->isRevoked(certificate.serial)) {
            why = "serial " + std::to_string(certificate.serial) + " is revoked by authority \"" +
                  authority.name + "\"";
            return false;
        }
        if (list->isRevoked(certificate.key)) {
            why = "key is revoked by authority \"" + authority.name + "\"";
            return false;
        }
    }
    client.keyed = true;
    client.key = certificate.key;
    client.name = certificate.name;
    client.fingerprint = verified.keyFingerprint;
    client.role = certificate.role;
    client.certified = true;
    client.serial = certificate.serial;
    client.authority = certificate.authority;
    client.authorityName = authority.name;
    return true;
}

}  // namespace

bool takeCertificateFrame(std::string& payload, std::string& certificate, bool& found,
                          std::string& error) {
    found = false;
    // Whatever is wrong with a first frame that is no certificate is the first flight's to say.
    if (payload.size() < kFrameHeaderBytes) return true;
    const auto* bytes = reinterpret_cast<const uint8_t*>(payload.data());
    const uint32_t size = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) |
                          (uint32_t{bytes[2]} << 8) | uint32_t{bytes[3]};
    if (size == 0 || size > payload.size() - kFrameHeaderBytes) return true;
    const char* frame = payload.data() + kFrameHeaderBytes;
    if (!compactCertificateFrame(frame, size, certificate)) {
        // A listed client's first flight begins with a request, in the flat shape our clients
        // write: its type is "request", which is all the full reader below would find out.
        Request request;
        if (readFlatRequest(frame, size, request)) return true;
        Json message;
        std::string ignored;
        if (!parsePayload(frame, size, message, ignored) || !message.is_object()) return true;
        const auto type = message.find("type");
        if (type == message.end() || !type->is_string() || *type != "certificate") return true;
        if (!readString(message, "certificate", certificate)) {
            found = true;
            error = "is malformed: its frame has no valid \"certificate\" (a text)";
            return false;
        }
    }
    found = true;
    payload.erase(0, kFrameHeaderBytes + size);
    return true;
}

bool admitByCertificate(const std::string& text, const IdentityKey& clientStatic,
                        const AcceptedClients& clients, const CertificateTrust& trust,
                        ClientIdentity& client, std::string& why) {
    const CertificateTrust::TextDigest digest = trust.digestOf(text);
    // A certificate seen before is judged as it was remembered, without a copy; one not seen is
    // read here and, once its signature verifies, judged as the cache holds it.
    const CertificateTrust::Verified* seen = trust.verifiedEntry(digest);
    Certificate read;
    if (seen == nullptr) {
        try {
            read = parseCertificate(certificateFromBase64(text));
        } catch (const IdentityError& e) {
            why = std::string("is malformed: ") + e.what();
            return false;
        }
    }
    const Certificate& certificate = seen != nullptr ? seen->certificate : read;
    if (certificate.kind != CertificateKind::kClient) {
        why = "is a component's certificate";
        return false;
    }
    if (certificate.key != clientStatic) {
        why = "is for another key (" + fingerprint(certificate.key) + ")";
        return false;
    }
    const ClientAuthority* authority = clients.findAuthority(certificate.authority);
    if (authority == nullptr) {
        why = "is signed by an authority not trusted here (" +
              authorityFingerprint(certificate.authority) + ")";
        return false;
    }
    if (seen == nullptr) {
        if (!verifyCertificateSignature(read)) {
            why = "does not verify: it is not signed by the authority it names";
            return false;
        }
        seen = &trust.rememberVerifiedEntry(digest, std::move(read));
    }
    return admitVerified(*seen, *authority, trust, client, why);
}

std::optional<Dismissal> dismissalOf(const ClientIdentity& client, const AcceptedClients& clients,
                                     const CertificateTrust& trust) {
    const ClientAuthority* authority = clients.findAuthority(client.authority);
    if (authority == nullptr || !authority->mayGrant(client.role)) {
        return Dismissal{"closed: authority no longer trusted",
                         "closed: the authority of the client's certificate is no longer trusted "
                         "here"};
    }
    if (const RevocationList* list = trust.revocations.find(client.authority)) {
        if (list->isRevoked(client.serial) || list->isRevoked(client.key))
            return Dismissal{"closed: certificate revoked",
                             "closed: the client's certificate was revoked"};
    }
    return std::nullopt;
}

}  // namespace agent
}  // namespace zelto
}  // namespace com
