/*
 * Turns decoded records into the pointer-based structures that callers read. Each view first moves
 * the record into itself, then fills its vectors with pointers into that stored record, so the
 * order of these steps matters. After construction the getters only hand out addresses of what the
 * constructor built.
 */
#include "records.h"

#include <utility>

namespace com {
namespace zelto {
namespace generic_component {
// Out of line so that the class has one home for its vtable.
GenericComponentConnections::~GenericComponentConnections() = default;
}  // namespace generic_component

namespace management {

namespace {
// Stores pointers, not copies of the texts: `in` must be part of the view's own record_, as a
// temporary would leave name and fromHost dangling.
void fill(generic_component::GenericComponentConnection& out, const ConnectionRecord& in) {
    out.name = in.name.c_str();
    out.fromHost = in.fromHost.c_str();
    out.fromPort = in.fromPort;
    out.firstId = in.firstId;
    out.secondId = in.secondId;
}
}  // namespace

ConnectionsView::ConnectionsView(ConnectionsRecord record) : record_(std::move(record)) {
    // record_ is not changed after this point, so the pointers into it stay valid.
    senders_.resize(record_.senders.size());
    for (std::size_t i = 0; i < senders_.size(); ++i) fill(senders_[i], record_.senders[i]);
    receivers_.resize(record_.receivers.size());
    listening_.resize(record_.receivers.size());
    for (std::size_t i = 0; i < receivers_.size(); ++i) {
        const ReceiverRecord& in = record_.receivers[i];
        fill(receivers_[i], in);
        receivers_[i].slow = in.slow;
        receivers_[i].disconnectIfSlow = in.disconnectIfSlow;
        for (const std::string& name : in.listeningOn) listening_[i].push_back(name.c_str());
        // Must precede data() below, since push_back may move the array. A receiver without names
        // gets an array holding just the null.
        listening_[i].push_back(nullptr);
        receivers_[i].listeningOn = listening_[i].data();
    }
}

const generic_component::GenericComponentSender* ConnectionsView::getSender(int index) const {
    // With two senders, 0 and 1 give an element; -1 and 2 give null.
    if (index < 0 || static_cast<std::size_t>(index) >= senders_.size()) return nullptr;
    return &senders_[static_cast<std::size_t>(index)];
}

const generic_component::GenericComponentReceiver* ConnectionsView::getReceiver(int index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= receivers_.size()) return nullptr;
    return &receivers_[static_cast<std::size_t>(index)];
}

InfoView::InfoView(InfoRecord record) : record_(std::move(record)) {
    tuples_.reserve(record_.tuples.size());
    for (const auto& t : record_.tuples) tuples_.emplace_back(&t.first, &t.second);
    // Takes addresses in a second pass, once tuples_ has stopped growing and its elements no
    // longer move.
    for (const InfoTupleView& t : tuples_) pointers_.push_back(&t);
    pointers_.push_back(nullptr);
}

}  // namespace management
}  // namespace zelto
}  // namespace com
