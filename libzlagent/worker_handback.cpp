// Running a connection's requests: in place for what the component answers at once, on the
// worker pool for everything else, and taking the workers' answers back on the I/O thread.
#include <unistd.h>

#include <mutex>

#include "agent_impl.h"

namespace com {
namespace zelto {
namespace agent {

using namespace management;

namespace {

// Runs `request` against the component and encodes its answer to connection `id`.
Answer answerTo(ComponentHandler& handler, const Request& request, uint64_t id, uint16_t port) {
    Answer answer{id, std::string(), AnswerMode::kNormal};
    answer.mode = answerOperation(handler, request, port, answer.frame);
    return answer;
}

}  // namespace

// Starts the connection's next request, if it has one. True when it was answered in place (the
// answer is in `out`); otherwise the connection is busy until a worker's answer comes back.
bool Agent::Impl::dispatchNext(Connection& c) {
    const Request* next = c.session.peekRequest();
    if (next == nullptr) return false;
    c.busy = true;
    uint64_t id = c.id;
    if (handler_.answersAtOnce(next->op)) {
        // Straight into the connection's output: no copy of the answer, and no allocation
        // once the buffer has grown to an answer's size.
        const std::size_t start = c.out.size();
        AnswerMode mode = answerOperation(handler_, *next, port_, c.out);
        c.session.dropRequest();
        count(&Counters::requests);
        answered(c, start, mode, now_);
        return true;
    }
    Request request;
    c.session.nextRequest(request);
    uint16_t port = port_;
    pool_.post([this, id, port, request = std::move(request)] {
        Answer answer = answerTo(handler_, request, id, port);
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
