// One management connection: the session's bytes moved over the channel. Requests may be sent
// ahead (send) and their answers taken later (await), each answer waited for at most the
// response time limit; every operation of the interface is one such pair. Owns everything it
// hands out until it is closed.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client_session.h"
#include "records.h"
#include "transport.h"
#include "zlclient.h"

namespace com {
namespace zelto {
namespace management {

// The response time limit in milliseconds (0: none) from ZL_MANAGEMENT_TIMEOUT, in whole
// seconds, 30 when unset or empty. Throws GenericComponentManagementException for a value that
// is no number of seconds.
int64_t responseLimitFromEnvironment();

// A refusal that offers a second try (ClientSession::offersAgain): a component met through its
// authority names a new key with a certificate, or takes the certificate the client did not
// send. The connect checks what it offers and tries once more.
// When the component keeps the connection open for it ("again"), the connection comes with the
// refusal, for the second hello to go on it.
class OfferedAgain : public generic_component::GenericComponentKeyException {
  public:
    OfferedAgain(const std::string& text, ErrorMessage refusal, std::unique_ptr<Channel> open)
        : GenericComponentKeyException(text),
          refusal_(std::move(refusal)),
          open_(std::make_shared<std::unique_ptr<Channel>>(std::move(open))) {}
    const ErrorMessage& refusal() const { return refusal_; }
    // The open connection, taken once; null when the component closed it.
    std::unique_ptr<Channel> takeChannel() const { return std::move(*open_); }

  private:
    ErrorMessage refusal_;
    // Shared: an exception may be copied as it is thrown and caught; one holder takes it.
    std::shared_ptr<std::unique_ptr<Channel>> open_;
};

class ManagementConnection final : public generic_component::GenericComponentManagement {
  public:
    // Performs `session`'s handshake on `channel` within `deadline` (the response limit and the
    // overall limit apply too), with `calls` sent right behind the client's last handshake
    // message. Throws GenericComponentManagementException when the component is refused or
    // refuses us. A fault of the stream behind a good welcome is no failure of the handshake: the
    // calls under way report it. With `deferWelcome`, no calls and no key, only the hello goes
    // out here: the first call follows it at once, and the welcome is read with that call's
    // answer, the handshake's failures becoming that call's.
    ManagementConnection(std::unique_ptr<Channel> channel, ClientSession session,
                         int64_t responseLimitMs, const Deadline& deadline,
                         const std::vector<generic_component::GenericComponentCall>& calls = {},
                         bool deferWelcome = false);
    ~ManagementConnection() = default;

    // Sends a request (as soon as the bound on requests under way allows) and returns its id.
    uint32_t send(const char* op, const Json& args);
    // Waits for the answer to `id` at most the response limit; on a timeout the request is
    // given up and its late answer dropped. Throws the connection's failure; a protocol fault
    // of the component ends the connection, and every later call reports the same fault.
    Response await(uint32_t id);

    bool ping() override;
    bool deepPing() override;
    uint32_t getPID() override;
    double getVMemory() override;
    double getPMemory() override;
    void shutdown(const char* reason) override;
    uint64_t getUptime() override;
    const char* getName() override;
    const char* getType() override;
    uint64_t getPhysicalId() override;
    uint64_t getLogicalId() override;
    generic_component::GenericComponentLogLevel getLogLevel() override;
    void setLogLevel(generic_component::GenericComponentLogLevel level) override;
    const char* getComponentVersion() override;
    const char* getProductVersion() override;
    const char* getBuildNumber() override;
    const char* getBuildPlatform() override;
    std::string getHostname() override;
    const char* getUsername() override;
    const char* getCurrentDirectory() override;
    uint32_t getPort() override;
    std::string doRequest(const std::string& type, const std::vector<std::string>& args,
                          const std::string& body) override;
    uint32_t getProtocolVersion() override;
    const generic_component::GenericComponentInfo* getInfo(const char* category,
                                                           bool refresh) override;
    generic_component::GenericComponentConnections* getConnections() override;
    bool disconnectSender(message::ComponentIDTuple id, const char* reason) override;
    bool disconnectReceiver(message::ComponentIDTuple id, const char* reason) override;
    const generic_component::GenericComponentRevocationSummary* setRevocationList(
        const std::string& list) override;
    const generic_component::GenericComponentRevocationLists* getRevocationLists() override;

  private:
    // A request sent ahead at connect time whose answer an operation has not taken yet.
    struct Announced {
        const char* op;
        Json args;
        uint32_t id;
    };

    // Reads until the welcome has come, within `deadline` and the overall limit, then sends what
    // waited for it.
    void handshake(const Deadline& deadline);
    std::string handshakeTimeoutText(const Deadline& limit) const;
    // With the welcome deferred: completes the handshake within the limits it would have had
    // at connect.
    void completeHandshake();
    void announce(const generic_component::GenericComponentCall& call);
    // Waits until `id` is answered. With `text`, an answer the session takes the quick way
    // (ClientSession::takeTextAnswer) ends the wait at once: true, and `text` points into the
    // read buffer until the next read. False: the answer is in the session.
    bool wait(uint32_t id, std::string_view* text);
    // Writes what the session has to send, then reads once and feeds the session; true when
    // `text` is given and took the answer to `textFor` the quick way instead.
    bool exchange(const Deadline& deadline, const std::string& timeoutText,
                  int firstWaitMs = Channel::kTimeLeftUnknown, uint32_t textFor = 0,
                  std::string_view* text = nullptr);
    [[noreturn]] void failed();
    // The answer to `op` with `args`: the announced request's when there is one, else a new one.
    Response call(const char* op, const Json& args);
    // A text result kept until the connection closes.
    const char* keep(const char* op, std::string_view text);
    const char* keptText(const char* op);

    std::unique_ptr<Channel> channel_;
    ClientSession session_;
    int64_t responseLimitMs_;
    int64_t connectLimitMs_;  // the connect's own limit (0: none), for a deferred welcome
    std::string timeout_;     // the timeout text of an answer, made once: every request needs it
    std::string outgoing_;    // bytes on their way to the socket, the buffer reused
    std::deque<Announced> announced_;
    bool welcomeDeferred_ = false;  // the hello is out; the welcome is read by the first call

    std::deque<std::string> texts_;
    // Per operation (one of the op:: names, a handful): repeats share storage.
    std::vector<std::pair<const char*, const std::string*>> lastText_;
    std::array<char, 16384> buffer_;  // what one read brings
    std::vector<std::unique_ptr<ConnectionsView>> connections_;
    std::vector<std::unique_ptr<InfoView>> infos_;
    std::map<std::string, const InfoView*> infoByCategory_;
    std::vector<std::unique_ptr<RevocationListsView>> revocationLists_;
    // The lists taken, each with the texts its summary points into.
    std::deque<
        std::pair<RevocationListRecord, generic_component::GenericComponentRevocationSummary>>
        takenLists_;
};

}  // namespace management
}  // namespace zelto
}  // namespace com
