// Running a connection's requests: in place for what the component answers at once, on the
// worker pool for everything else, and taking the workers' answers back on the I/O thread.
#include <unistd.h>

#include <memory>
#include <mutex>

#include "agent_impl.h"

namespace com {
namespace zelto {
namespace agent {

using namespace management;

namespace {

// The outcome of an operation as the audit trail states it.
std::string outcome(const std::string& failure) {
    return failure.empty() ? std::string("ok") : "failed: " + failure;
}

}  // namespace

// Starts the connection's next request, if it has one. True when it was answered in place (the
// answer is in `out`); otherwise the connection is busy until a worker's answer comes back.
bool Agent::Impl::dispatchNext(Connection& c) {
    const Request* next = c.session.peekRequest();
    if (next == nullptr) return false;
    // Whether a request changes state matters for a monitor's role and for the audit trail
    // only; queries, the bulk of the traffic, are not audited.
    const ClientIdentity& client = c.session.client();
    const bool admin = client.role == ClientRole::kAdmin;
    const bool changesState =
        (!admin || options_.audit) && !isReadOnlyRequest(*next, readOnlyRequest_);
    if (changesState && !admin) {
        refuseForRole(c, *next, now_);
        return true;
    }
    c.busy = true;
    uint64_t id = c.id;
    const bool audited = changesState && options_.audit;
    if (!isTrustOperation(next->op) && handler_.answersAtOnce(next->op)) {
        // Straight into the connection's output: no copy of the answer, and no allocation
        // once the buffer has grown to an answer's size.
        const std::size_t start = c.out.size();
        std::string failure;
        AnswerMode mode = answerOperation(handler_, *next, port_, c.out, &failure);
        if (audited) audit(auditOperation(client, c.peer, *next, outcome(failure)));
        c.session.dropRequest();
        count(&Counters::requests);
        answered(c, start, mode, now_);
        return true;
    }
    Request request;
    c.session.nextRequest(request);
    uint16_t port = port_;
    // The worker words the audit line once the operation is done: who asked is as it was now.
    std::shared_ptr<const ClientIdentity> asker;
    if (audited) asker = std::make_shared<const ClientIdentity>(client);
    pool_.post([this, id, port, asker, peer = audited ? c.peer : std::string(),
                request = std::move(request)] {
        Answer answer{id, std::string(), AnswerMode::kNormal};
        std::string failure;
        if (isTrustOperation(request.op))
            answerTrustOperation(request, answer.frame, failure);
        else
            answer.mode = answerOperation(handler_, request, port, answer.frame, &failure);
        if (asker) audit(auditOperation(*asker, peer, request, outcome(failure)));
        {
            std::lock_guard<std::mutex> lock(answersMutex_);
            answers_.push_back(std::move(answer));
        }
        uint64_t one = 1;
        ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
        (void)ignored;
    });
    return false;
}

void Agent::Impl::takeAnswers(Clock::time_point now) {
    std::vector<Answer> answers;
    {
        std::lock_guard<std::mutex> lock(answersMutex_);
        answers.swap(answers_);
    }
    for (Answer& a : answers) {
        count(&Counters::requests);
        auto it = connections_.find(a.connection);
        if (it == connections_.end()) continue;
        deliver(*it->second, a, now);
        settle(*it->second);
    }
}

void Agent::Impl::refuseForRole(Connection& c, const Request& request, Clock::time_point now) {
    const ClientIdentity& client = c.session.client();
    audit(auditOperation(client, c.peer, request, "refused: needs the admin role"));
    const std::size_t start = c.out.size();
    appendFrame(c.out, makeFailure(request.id, permissionDeniedText(request, client)));
    c.session.dropRequest();
    count(&Counters::requests);
    c.busy = true;  // answered() ends it
    answered(c, start, AnswerMode::kNormal, now);
}

// Queues a finished operation's answer for sending. The caller settles the connection.
void Agent::Impl::deliver(Connection& c, Answer& a, Clock::time_point now) {
    const std::size_t start = c.out.size();
    c.out += a.frame;
    answered(c, start, a.mode, now);
}

// The answer's frame is in `out` from `start` on: the connection may go on.
void Agent::Impl::answered(Connection& c, std::size_t start, AnswerMode mode,
                           Clock::time_point now) {
    c.busy = false;
    if (!c.session.seal(c.out, start)) {
        c.out.resize(start);
        c.closing = true;
    }
    if (mode == AnswerMode::kCutHalfway) {
        c.out.resize(start + (c.out.size() - start) / 2);
        c.closing = true;
    }
    setDeadline(c, now + (c.closing ? options_.handshakeTimeout : options_.idleTimeout));
}

}  // namespace agent
}  // namespace zelto
}  // namespace com
