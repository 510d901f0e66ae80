// The component's trust in authorities: its certificate and revocation lists at start and on a
// reload, the two operations that show and replace a revocation list, and putting a new set of
// keys in force.
#include <unistd.h>

#include <algorithm>

#include "agent_impl.h"
#include "zlidentity/identity_file.h"
#include "zlidentity/validity.h"
#include "zlwire/key_text.h"

namespace com {
namespace zelto {
namespace agent {

using namespace management;

namespace {

Json listSummary(const RevocationList& list) {
    return Json{{"authority", authorityFingerprint(list.authority)},
                {"issuedAt", uint64Text(list.issuedAt)},
                {"keys", list.keys.size()},
                {"number", uint64Text(list.number)},
                {"serials", list.serials.size()}};
}

// "audit: revocation list 7 of authority "fleet" SHA256:... in force: 3 serials, 0 keys".
std::string inForceLine(const RevocationList& list, const AcceptedClients& clients) {
    const ClientAuthority* authority = clients.findAuthority(list.authority);
    return "audit: revocation list " + std::to_string(list.number) + " of authority \"" +
           (authority ? authority->name : std::string("?")) + "\" " +
           authorityFingerprint(list.authority) +
           " in force: " + std::to_string(list.serials.size()) + " serials, " +
           std::to_string(list.keys.size()) + " keys";
}

}  // namespace

std::shared_ptr<CertificateTrust> Agent::Impl::loadTrust(const std::string& certificate) {
    auto trust = std::make_shared<CertificateTrust>();
    trust->componentCertificate = certificate;
    trust->timeFloor = options_.timeFloor != 0 ? options_.timeFloor : kReleaseTimeFloor;
    if (options_.wallClock) trust->now = options_.wallClock;
    if (!options_.revocationFile.empty()) {
        // A list of an authority the clients file does not trust revokes nothing here; it is
        // kept, so that a later line for that authority finds it.
        trust->revocations = readRevocationFile(options_.revocationFile, true);
    }
    trust->raiseFloorToLists();
    return trust;
}

void Agent::Impl::auditLists(const SessionKeys& keys) {
    if (!keys.trust) return;
    for (const RevocationList& list : keys.trust->revocations.lists)
        audit(inForceLine(list, keys.clients));
}

// Hands `fresh` to the I/O thread and waits until it is in force: connections it no longer
// admits have been ended by then. From any thread but the I/O thread.
void Agent::Impl::putInForce(std::shared_ptr<const SessionKeys> fresh) {
    std::unique_lock<std::mutex> lock(reloadMutex_);
    latestKeys_ = fresh;
    if (ioEnded_) return;
    const uint64_t generation = ++pendingKeys_.generation;
    pendingKeys_.keys = std::move(fresh);
    uint64_t one = 1;
    ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
    (void)ignored;
    reloadDone_.wait(lock, [&] { return appliedGeneration_ >= generation || ioEnded_; });
}

// getRevocationLists and setRevocationList, on a worker: the answer's frame into `out`; the
// failure's text into `failure` (empty on success).
void Agent::Impl::answerTrustOperation(const Request& request, std::string& out,
                                       std::string& failure) {
    std::lock_guard<std::mutex> oneAtATime(reloadCallMutex_);
    std::shared_ptr<const SessionKeys> current;
    {
        std::lock_guard<std::mutex> lock(reloadMutex_);
        current = latestKeys_;
    }
    if (request.op == op::kGetRevocationLists) {
        Json lists = Json::array();
        if (current && current->trust) {
            for (const RevocationList& list : current->trust->revocations.lists)
                lists.push_back(listSummary(list));
        }
        appendFrame(out, makeResult(request.id, Json{{"lists", std::move(lists)}}));
        return;
    }
    const auto refuse = [&](const std::string& why) {
        failure = "revocation list refused: " + why;
        appendFrame(out, makeFailure(request.id, failure));
    };
    if (!current) return refuse("the component has no key, and trusts no authority");
    if (options_.revocationFile.empty()) return refuse("the component has no revocation file");
    std::string text;
    if (!readString(request.args, "list", text))
        return refuse("the request has no \"list\" (a text)");
    RevocationList list;
    try {
        list = parseRevocationList(revocationListFromBase64(text));
    } catch (const IdentityError& e) {
        const std::string why = e.what();
        return refuse(why == "the list is not base64" ? why : "malformed: " + why);
    }
    if (current->clients.findAuthority(list.authority) == nullptr)
        return refuse("its authority " + authorityFingerprint(list.authority) +
                      " is not trusted here");
    if (!verifyRevocationList(list)) return refuse("the signature does not verify");
    RevocationFile lists = current->trust->revocations;
    auto same =
        std::find_if(lists.lists.begin(), lists.lists.end(),
                     [&](const RevocationList& held) { return held.authority == list.authority; });
    if (same != lists.lists.end() && list.number <= same->number) {
        return refuse("number " + std::to_string(list.number) +
                      " is not newer than the list in force (number " +
                      std::to_string(same->number) + ")");
    }
    if (same != lists.lists.end())
        *same = list;
    else
        lists.lists.push_back(list);
    try {
        writeRevocationFile(options_.revocationFile, serializeRevocationFile(lists));
    } catch (const std::exception& e) {
        return refuse(e.what());
    }
    auto trust = std::make_shared<CertificateTrust>(*current->trust);
    trust->revocations = std::move(lists);
    trust->raiseFloorToLists();
    auto fresh =
        std::make_shared<SessionKeys>(current->componentKey, current->clients, readOnlyRequest_);
    fresh->setTrust(std::move(trust));
    audit(inForceLine(list, current->clients));
    putInForce(fresh);
    appendFrame(out, makeResult(request.id, listSummary(list)));
}

}  // namespace agent
}  // namespace zelto
}  // namespace com
