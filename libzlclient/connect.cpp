// The library's entry points: opening and closing management connections.
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "certified_component.h"
#include "known_components.h"
#include "management_connection.h"
#include "time_limit.h"
#include "zlidentity/certified_components.h"
#include "zlidentity/validity.h"

namespace com {
namespace zelto {
namespace generic_component {

using management::Channel;
using management::ClientSession;
using management::ConnectFailure;
using management::Deadline;
using management::ManagementConnection;
using management::OfferedAgain;

namespace {

// Connects to `name`:`port` within `deadline`, the earlier of the connect's own and the overall
// limit; a connect that the overall limit cut short says so, as every wait does.
int connectWithin(const std::string& name, unsigned short port, const Deadline& ownDeadline) {
    const Deadline overall = management::overallDeadline();
    try {
        return management::connectSocket(name, port, Deadline::earlier(ownDeadline, overall));
    } catch (const ConnectFailure&) {
        if (overall.before(ownDeadline) && overall.expired()) {
            throw ConnectFailure(management::overallTimeoutText());
        }
        throw;
    }
}

// A hello without a key on a connection of its own, read until the component welcomes or
// refuses it: a keyed component names its public key in the refusal, which is how a client
// learns the key of a component it has not met. Nothing but the hello is sent.
// A component of version 4 offers its key instead of refusing, and waits for one more hello on
// the same connection: with `keep`, that connection is handed back in it for the handshake.
ClientSession askForKey(const std::string& name, unsigned short port, const std::string& endpoint,
                        const Deadline& ownDeadline, int64_t responseLimitMs,
                        std::unique_ptr<Channel>* keep = nullptr) {
    ClientSession session(endpoint);
    auto open = std::make_unique<Channel>(connectWithin(name, port, ownDeadline), endpoint);
    Channel& channel = *open;
    const Deadline limit = Deadline::earlier(ownDeadline, Deadline::after(responseLimitMs));
    const Deadline overall = management::overallDeadline();
    const bool overallFirst = overall.before(limit);
    const Deadline& deadline = overallFirst ? overall : limit;
    const std::string timeout =
        overallFirst ? management::overallTimeoutText()
                     : "timed out after " + management::secondsText(limit.limitMs()) +
                           " waiting for the component at " + endpoint + " to answer the handshake";
    std::string hello;
    session.takeOutput(hello);
    if (!channel.write(hello, deadline, timeout)) session.closed();
    char buffer[4096];
    while (!session.welcomed() && !session.failed()) {
        const std::size_t n = channel.read(buffer, sizeof buffer, deadline, timeout);
        if (n == 0) {
            session.closed();
        } else {
            session.feed(buffer, n);
        }
    }
    if (keep != nullptr && session.refusal() != nullptr && session.refusal()->offer)
        *keep = std::move(open);
    return session;
}

// The key a component named when asked without one; `noKeyText` when it welcomed the hello.
management::IdentityKey namedKey(const ClientSession& asked, const std::string& endpoint,
                                 const std::string& noKeyText) {
    if (asked.welcomed()) throw GenericComponentManagementException(noKeyText);
    const management::ErrorMessage* refusal = asked.refusal();
    if (refusal != nullptr && refusal->hasComponentKey) return refusal->componentKey;
    if (refusal != nullptr) {
        throw GenericComponentManagementException("the component at " + endpoint +
                                                  " refused the connection without naming its "
                                                  "key: " +
                                                  refusal->message);
    }
    throw GenericComponentManagementException(asked.failure());
}

// The client's identity: its key pair and, when it has one, its certificate.
struct ClientCredentials {
    management::IdentityKeyPair key;
    std::optional<std::string> certificate;  // binary
};

std::optional<ClientCredentials> clientCredentials() {
    std::optional<management::IdentityKeyPair> key = management::clientKeyFromEnvironment();
    if (!key) return std::nullopt;
    ClientCredentials credentials{*key, std::nullopt};
    credentials.certificate =
        management::clientCertificate(*management::clientKeyPath(), key->publicKey);
    return credentials;
}

// Whether `certificate` (base64, as it travels and is cached) lets the client accept a component
// at `name`:`port`; its key in `key`, or the reason in `why`.
bool acceptOffered(const std::string& certificate, const management::KnownComponents& known,
                   const std::string& name, unsigned short port, management::IdentityKey& key,
                   std::string& why) {
    std::string binary;
    try {
        binary = management::certificateFromBase64(certificate);
    } catch (const management::IdentityError& e) {
        why = std::string("it is not base64 of a certificate: ") + e.what();
        return false;
    }
    return management::acceptComponentCertificate(binary, name, port, known,
                                                  management::clientRevocations(),
                                                  management::wallClockSeconds(), key, why);
}

// Keeps the certificate of a component met through an authority, so that the next run needs no
// round trip to fetch it. A cache that cannot be written costs that round trip only: it is told,
// not fatal.
void remember(const std::string& name, unsigned short port, const std::string& certificate) {
    try {
        management::recordCertifiedComponent(
            management::certifiedComponentsPath(),
            {management::componentAddress(name, port), certificate});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "warning: cannot keep the component's certificate: %s\n", e.what());
    }
}

// The key that the certificate of `refusal` (a key offer or a refusal naming another key)
// certifies for `name`:`port`, kept in the cache for the next run; throws when it cannot be
// accepted, or certifies another key than the one the component names.
management::IdentityKey certifiedKeyOf(const management::ErrorMessage& refusal,
                                       const management::KnownComponents& known,
                                       const std::string& name, unsigned short port,
                                       const std::string& endpoint) {
    const auto refused = [&](const std::string& why) {
        return GenericComponentKeyException(
            "the component at " + endpoint +
            " offers a certificate that cannot be accepted: " + why);
    };
    std::string why;
    management::IdentityKey certified;
    if (!acceptOffered(refusal.componentCertificate, known, name, port, certified, why))
        throw refused(why);
    if (!refusal.hasComponentKey || refusal.componentKey != certified) {
        throw refused("it certifies the key " + management::fingerprint(certified) +
                      ", not the one the component names");
    }
    remember(name, port, refusal.componentCertificate);
    return certified;
}

// The keys of a handshake towards the component the known-components file records for
// `name`:`port`. One it does not list is asked for its key, which is refused, or with accept-new
// recorded first.
// `open`: the connection on which the component offered its key, when it did (version 4), for
// the handshake to go on on it.
management::SessionKeys pinnedKeys(const ClientCredentials& client, const std::string& name,
                                   unsigned short port, const std::string& endpoint,
                                   const Deadline& ownDeadline, int64_t responseLimitMs,
                                   std::unique_ptr<Channel>& open) {
    management::SessionKeys keys;
    keys.client = client.key;
    keys.knownFile = management::knownComponentsPath();
    const management::KnownComponents known = management::readKnownComponents(keys.knownFile);
    const std::vector<const management::KnownComponent*> recorded = known.findAll(name, port);
    keys.holdsCertificate = client.certificate.has_value();
    if (recorded.size() == 1) {
        keys.component = recorded.front()->key;
        keys.knownLine = recorded.front()->line;
        return keys;
    }
    if (!recorded.empty()) {
        // Several keys (a component re-keyed with an overlap): the handshake is made towards one,
        // so the component is asked which it holds, at the cost of a round trip while the
        // overlap lasts.
        const ClientSession asked =
            askForKey(name, port, endpoint, ownDeadline, responseLimitMs, &open);
        const management::IdentityKey offered =
            namedKey(asked, endpoint, management::keylessComponentText(endpoint));
        const management::KnownLookup found = known.lookup(name, port, offered);
        if (found.status != management::KnownStatus::kKnown) {
            throw GenericComponentKeyException(
                management::changedKeysText(endpoint, keys.knownFile, found, offered));
        }
        keys.component = offered;
        keys.knownLine = found.line;
        return keys;
    }
    const bool covered = management::authorityCovers(known, name, port);
    if (covered) {
        // Met before through its authority: its certificate is checked again, with no round trip.
        const management::CertifiedComponents cache =
            management::readCertifiedComponents(management::certifiedComponentsPath());
        std::string why;
        const management::CertifiedComponent* entry = cache.find(name, port);
        if (entry != nullptr &&
            acceptOffered(entry->certificate, known, name, port, keys.component, why)) {
            keys.certified = true;
            keys.certificate = client.certificate.value_or(std::string());
            return keys;
        }
    }
    const ClientSession asked =
        askForKey(name, port, endpoint, ownDeadline, responseLimitMs, &open);
    const management::ErrorMessage* refusal = asked.refusal();
    if (covered && refusal != nullptr && !refusal->componentCertificate.empty()) {
        keys.component = certifiedKeyOf(*refusal, known, name, port, endpoint);
        keys.certified = true;
        keys.certificate = client.certificate.value_or(std::string());
        return keys;
    }
    const management::IdentityKey offered =
        namedKey(asked, endpoint, management::keylessComponentText(endpoint));
    if (!management::acceptNewComponents()) {
        throw GenericComponentKeyException(
            management::unknownComponentText(endpoint, name, port, keys.knownFile, offered));
    }
    keys.knownLine = management::recordComponent(keys.knownFile, endpoint, name, port, offered);
    keys.component = offered;
    return keys;
}

// The keys of the second try that a refusal offered (OfferedAgain): the component's new
// certified key, or the same key with the client's certificate.
management::SessionKeys keysOffered(const ClientCredentials& client, management::SessionKeys keys,
                                    const management::ErrorMessage& refusal,
                                    const std::string& name, unsigned short port,
                                    const std::string& endpoint) {
    if (!refusal.componentCertificate.empty() && refusal.hasComponentKey &&
        refusal.componentKey != keys.component) {
        keys.component = certifiedKeyOf(refusal, management::readKnownComponents(keys.knownFile),
                                        name, port, endpoint);
    }
    keys.certificate = client.certificate.value_or(std::string());
    return keys;
}

// `deferWelcome`: see ManagementConnection. No connect uses it today: a caller of the one-call
// connects relies on them to throw when the component refuses the handshake, and with it the
// refusal would reach only the first call.
GenericComponentManagement* openConnection(const char* host, unsigned short port,
                                           const Deadline& ownDeadline,
                                           const std::vector<GenericComponentCall>& calls,
                                           bool deferWelcome) {
    const Deadline overall = management::overallDeadline();
    if (overall.expired()) throw ConnectFailure(management::overallTimeoutText());
    const std::string name = host == nullptr ? "" : host;
    // Both are read before connecting so that a bad setting is reported even when the
    // component is down.
    const int64_t responseLimitMs = management::responseLimitFromEnvironment();
    const std::optional<ClientCredentials> client = clientCredentials();
    const std::string endpoint = management::endpointText(name, port);
    // Without a key the hello is made before connecting, so that it follows the connect at once:
    // a component flooded with connections that never speak gives the slots of the silent ones
    // to newcomers. With one it is made once the calls are known, to carry the first flight.
    if (!client) {
        auto channel = std::make_unique<Channel>(connectWithin(name, port, ownDeadline), endpoint);
        return new ManagementConnection(std::move(channel), ClientSession(endpoint),
                                        responseLimitMs, ownDeadline, calls, deferWelcome);
    }
    std::unique_ptr<Channel> open;
    management::SessionKeys keys =
        pinnedKeys(*client, name, port, endpoint, ownDeadline, responseLimitMs, open);
    try {
        auto channel =
            open ? std::move(open)
                 : std::make_unique<Channel>(connectWithin(name, port, ownDeadline), endpoint);
        return new ManagementConnection(std::move(channel), ClientSession(keys, endpoint),
                                        responseLimitMs, ownDeadline, calls, deferWelcome);
    } catch (const OfferedAgain& again) {
        // Once: a second refusal of the same kind is the end.
        keys = keysOffered(*client, keys, again.refusal(), name, port, endpoint);
        keys.secondTry = true;
        std::unique_ptr<Channel> channel = again.takeChannel();
        if (!channel)
            channel = std::make_unique<Channel>(connectWithin(name, port, ownDeadline), endpoint);
        return new ManagementConnection(std::move(channel), ClientSession(keys, endpoint),
                                        responseLimitMs, ownDeadline, calls, deferWelcome);
    }
}

}  // namespace

GenericComponentManagement* connectToGenericComponent(const char* host, unsigned short port) {
    try {
        return openConnection(host, port, Deadline::never(), {}, false);
    } catch (const ConnectFailure&) {
        return nullptr;
    }
}

GenericComponentManagement* connectToGenericComponentWithTimeout(const char* host,
                                                                 unsigned short port,
                                                                 unsigned milliseconds) {
    return openConnection(host, port, Deadline::after(milliseconds), {}, false);
}

GenericComponentManagement* connectToGenericComponentWithTimeout(
    const char* host, unsigned short port, unsigned milliseconds,
    const std::vector<GenericComponentCall>& calls) {
    return openConnection(host, port, Deadline::after(milliseconds), calls, false);
}

GenericComponentKeyScan scanComponentKey(const char* host, unsigned short port,
                                         unsigned milliseconds) {
    const Deadline overall = management::overallDeadline();
    if (overall.expired()) throw ConnectFailure(management::overallTimeoutText());
    const std::string name = host == nullptr ? "" : host;
    const int64_t responseLimitMs = management::responseLimitFromEnvironment();
    const std::string endpoint = management::endpointText(name, port);
    const Deadline ownDeadline =
        milliseconds == 0 ? Deadline::never() : Deadline::after(milliseconds);
    const ClientSession asked = askForKey(name, port, endpoint, ownDeadline, responseLimitMs);
    const management::IdentityKey key =
        namedKey(asked, endpoint,
                 "the component at " + endpoint + " has no key: it accepts clients without one");
    GenericComponentKeyScan scan;
    scan.address = management::componentAddress(name, port);
    scan.fingerprint = management::fingerprint(key);
    scan.knownComponentLine = management::knownComponentLine(name, port, key);
    return scan;
}

void disconnectFromGenericComponent(GenericComponentManagement* connection) {
    delete static_cast<ManagementConnection*>(connection);
}

}  // namespace generic_component
}  // namespace zelto
}  // namespace com
