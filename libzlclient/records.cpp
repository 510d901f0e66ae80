/*
 * Turns parsed records into the pointer-based structures callers read, and checks the JSON of a
 * revocation list summary on its way into a record. Each view takes its record over by move, then
 * builds structures whose C strings and pointers lead into that stored record, so what a caller
 * gets lives no longer than the view. The JSON side works field by field and stops at the first
 * bad one, naming it in an error text.
 */
#include "records.h"

#include <utility>

#include "zlwire/messages.h"

namespace com {
namespace zelto {
namespace generic_component {
// Out of line so that the class has one home for its vtable.
GenericComponentConnections::~GenericComponentConnections() = default;
GenericComponentRevocationLists::~GenericComponentRevocationLists() = default;
}  // namespace generic_component

namespace management {

namespace {
// Copies the numbers but only borrows the texts: `out` is good only while `in` stays alive,
// unmoved and unchanged.
void fill(generic_component::GenericComponentConnection& out, const ConnectionRecord& in) {
    out.name = in.name.c_str();
    out.fromHost = in.fromHost.c_str();
    out.fromPort = in.fromPort;
    out.firstId = in.firstId;
    out.secondId = in.secondId;
}
}  // namespace

// The record is moved into place before a pointer is taken, since a short string may keep its
// characters inside the string object itself.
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
        // Ends the list for readers that get no length: two names give three entries, and no names
        // give just the null. The address is taken only after this last push_back, which may move
        // the array.
        listening_[i].push_back(nullptr);
        receivers_[i].listeningOn = listening_[i].data();
    }
}

// Valid indexes run from 0 to the size less one; others give null, so with two senders a caller
// can count up and stop at index 2.
const generic_component::GenericComponentSender* ConnectionsView::getSender(int index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= senders_.size()) return nullptr;
    return &senders_[static_cast<std::size_t>(index)];
}

const generic_component::GenericComponentReceiver* ConnectionsView::getReceiver(int index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= receivers_.size()) return nullptr;
    return &receivers_[static_cast<std::size_t>(index)];
}

InfoView::InfoView(InfoRecord record) : record_(std::move(record)) {
    // Without the reserve, a growing `tuples_` could move its elements. Their addresses are
    // collected in a second loop, once all are in place.
    tuples_.reserve(record_.tuples.size());
    for (const auto& t : record_.tuples) tuples_.emplace_back(&t.first, &t.second);
    for (const InfoTupleView& t : tuples_) pointers_.push_back(&t);
    pointers_.push_back(nullptr);
}

namespace {

// Refuses a missing field, a negative number, a fraction or a quoted number, and leaves `out`
// untouched then.
bool countField(const Json& result, const char* name, uint64_t& out, std::string& error) {
    const auto field = result.find(name);
    if (field == result.end() || !field->is_number_unsigned()) {
        error = std::string("\"") + name + "\" is not a count";
        return false;
    }
    out = field->get<uint64_t>();
    return true;
}

// 64-bit values travel as decimal texts, so that no reader rounds them to a double.
bool decimalField(const Json& result, const char* name, uint64_t& out, std::string& error) {
    // As a double, 9007199254740993 would turn into 9007199254740992.
    const auto field = result.find(name);
    if (field == result.end() || !field->is_string() ||
        !parseUint64Text(field->get_ref<const std::string&>(), out)) {
        error = std::string("\"") + name + "\" is not a decimal text";
        return false;
    }
    return true;
}

}  // namespace

bool revocationSummaryFromJson(const Json& result, bool withIssuedAt, RevocationListRecord& out,
                               std::string& error) {
    if (!result.is_object()) {
        error = "not an object";
        return false;
    }
    const auto authority = result.find("authority");
    if (authority == result.end() || !authority->is_string()) {
        error = "\"authority\" is not a text";
        return false;
    }
    out.authority = authority->get<std::string>();
    // Handed out as a C string, which would end at a NUL and hide the rest.
    if (out.authority.find('\0') != std::string::npos) {
        error = "\"authority\" holds a NUL";
        return false;
    }
    // The chain ends at the first failure, so `error` names that field and `out` may be partly
    // filled. Without `withIssuedAt`, `out.issuedAt` keeps the value it came with.
    return decimalField(result, "number", out.number, error) &&
           countField(result, "serials", out.serials, error) &&
           countField(result, "keys", out.keys, error) &&
           (!withIssuedAt || decimalField(result, "issuedAt", out.issuedAt, error));
}

RevocationListsView::RevocationListsView(std::vector<RevocationListRecord> records)
    : records_(std::move(records)) {
    // records_ is not changed after this point, so the pointers into it stay valid.
    lists_.resize(records_.size());
    for (std::size_t i = 0; i < records_.size(); ++i) {
        const RevocationListRecord& in = records_[i];
        lists_[i].authority = in.authority.c_str();
        lists_[i].number = in.number;
        lists_[i].serials = in.serials;
        lists_[i].keys = in.keys;
        lists_[i].issuedAt = in.issuedAt;
    }
}

}  // namespace management
}  // namespace zelto
}  // namespace com
