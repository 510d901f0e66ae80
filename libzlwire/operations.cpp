/*
 * Turns connection, info, disconnect and request data into JSON and back, and maps operation names
 * to numbers. The writers build the JSON value directly, and the matching readers check the
 * presence and type of the fields, fill the caller's outputs and return false with an error text
 * at the first mismatch. Outputs are filled along the way, so after a false return they may hold
 * part of the input. Ids of 64 bits travel as texts, and connection and info texts that hold a NUL
 * are refused on reading.
 */
#include "zlwire/operations.h"

#include "zlwire/messages.h"

namespace com {
namespace zelto {
namespace management {

namespace {

// An open-addressing table of the names: a name's slot comes from its length and two of its
// bytes, collisions take the next free slot, and a lookup compares the one name it lands on.
class OperationTable {
  public:
    // The number stored with a name is its index in kOperationNames. Probing for a free slot ends
    // because the table has more slots than names, and a name must not be empty, since start()
    // reads its last byte.
    OperationTable() {
        for (int i = 0; i < kOperationCount; ++i) {
            const std::string_view name = kOperationNames[i];
            std::size_t slot = start(name);
            while (slots_[slot].number >= 0) slot = (slot + 1) % kSlots;
            slots_[slot] = Slot{name, i};
        }
    }
    // An empty name is turned away first, because start() would read a middle and a last byte that
    // do not exist.
    int find(std::string_view name) const {
        if (name.empty()) return -1;
        // Names are not removed from the table, so reaching a free slot proves that the name is
        // absent. The loop has no other bound: in a full table, a search for an unknown name would
        // not end.
        for (std::size_t slot = start(name);; slot = (slot + 1) % kSlots) {
            const Slot& s = slots_[slot];
            if (s.number < 0) return -1;
            if (s.name == name) return s.number;
        }
    }

  private:
    static constexpr std::size_t kSlots = 64;  // a power of two, well above the operations
    static std::size_t start(std::string_view name) {
        const auto middle = static_cast<unsigned char>(name[name.size() / 2]);
        const auto last = static_cast<unsigned char>(name.back());
        // Worked through for the text "ping": 4 * 31 + 110 ('n', at index 2) * 7 + 103 ('g') =
        // 997, and 997 % 64 gives slot 37.
        return (name.size() * 31 + middle * 7 + last) % kSlots;
    }
    struct Slot {
        std::string_view name;
        // A negative number marks a free slot; stored numbers start at 0.
        int number = -1;
    };
    Slot slots_[kSlots];
};

// As texts the ids survive JSON readers that keep numbers as doubles, which are exact only up to
// 2^53. The same fields serve senders and receivers.
Json connectionToJson(const ConnectionRecord& c) {
    return Json{{"name", c.name},
                {"fromHost", c.fromHost},
                {"fromPort", c.fromPort},
                {"firstId", uint64Text(c.firstId)},
                {"secondId", uint64Text(c.secondId)}};
}

// False, with kNulInTextError, when `text` holds a NUL.
bool noNul(const std::string& text, std::string& error) {
    // The search covers the full length of the string, so a NUL in the middle is found. Read as a
    // C string, such a text would end early.
    if (text.find('\0') == std::string::npos) return true;
    error = kNulInTextError;
    return false;
}

bool connectionFromJson(const Json& j, ConnectionRecord& out, std::string& error) {
    uint32_t port = 0;
    if (!readString(j, "name", out.name) || !readString(j, "fromHost", out.fromHost) ||
        !readUint32(j, "fromPort", port) || port > 65535 ||
        !readUint64Text(j, "firstId", out.firstId) ||
        !readUint64Text(j, "secondId", out.secondId)) {
        error = "connection entry lacks a valid name, fromHost, fromPort, firstId or secondId";
        return false;
    }
    // The range check above leaves 0 to 65535, so the cast loses nothing; without it 65536 would
    // turn into port 0.
    out.fromPort = static_cast<uint16_t>(port);
    return noNul(out.name, error) && noNul(out.fromHost, error);
}

// An empty array is accepted and gives an empty list. `out` keeps its old content when the field
// is missing or is no array, but a non-string item returns false with the items before it already
// stored.
bool stringList(const Json& object, const char* name, std::vector<std::string>& out) {
    if (!object.is_object()) return false;
    const auto it = object.find(name);
    if (it == object.end() || !it->is_array()) return false;
    out.clear();
    for (const Json& item : *it) {
        if (!item.is_string()) return false;
        out.push_back(item.get<std::string>());
    }
    return true;
}

// `out` points into `object` rather than to a copy, so it is valid only while that object lives
// and is not changed.
bool arrayField(const Json& object, const char* name, const Json*& out) {
    if (!object.is_object()) return false;
    const auto it = object.find(name);
    if (it == object.end() || !it->is_array()) return false;
    out = &*it;
    return true;
}

}  // namespace

// An unknown name gives false, so true means a known operation that is not in kChanging. A new
// operation that changes the component must be added to that list, or it will be reported as
// read-only.
bool isReadOnlyOperation(std::string_view name) {
    static constexpr std::string_view kChanging[] = {
        op::kShutdown,         op::kSetLogLevel,        op::kDoRequest,
        op::kDisconnectSender, op::kDisconnectReceiver, op::kSetRevocationList};
    if (operationNumber(name) < 0) return false;
    for (std::string_view changing : kChanging)
        if (name == changing) return false;
    return true;
}

// The table is built on the first call, which C++ guarantees to happen once even with several
// threads, and is only read afterwards. Unknown and empty names give -1.
int operationNumber(std::string_view name) {
    static const OperationTable kTable;
    return kTable.find(name);
}

Json connectionsToJson(const ConnectionsRecord& connections) {
    // Starting from an array makes an empty list come out as []; a default-constructed value would
    // stay null, which connectionsFromJson refuses.
    Json senders = Json::array();
    for (const ConnectionRecord& s : connections.senders) senders.push_back(connectionToJson(s));
    Json receivers = Json::array();
    for (const ReceiverRecord& r : connections.receivers) {
        Json j = connectionToJson(r);
        j["slow"] = r.slow;
        j["disconnectIfSlow"] = r.disconnectIfSlow;
        j["listeningOn"] = r.listeningOn;
        receivers.push_back(std::move(j));
    }
    return Json{{"senders", std::move(senders)}, {"receivers", std::move(receivers)}};
}

bool connectionsFromJson(const Json& result, ConnectionsRecord& out, std::string& error) {
    const Json* senders = nullptr;
    const Json* receivers = nullptr;
    if (!arrayField(result, "senders", senders) || !arrayField(result, "receivers", receivers)) {
        error = "connections result lacks the \"senders\" and \"receivers\" arrays";
        return false;
    }
    // The reset comes after both arrays are found, so a result without them leaves `out`
    // untouched. A bad entry further down returns false with the entries before it already in
    // `out`.
    out = ConnectionsRecord();
    for (const Json& s : *senders) {
        ConnectionRecord record;
        if (!connectionFromJson(s, record, error)) return false;
        out.senders.push_back(std::move(record));
    }
    for (const Json& r : *receivers) {
        ReceiverRecord record;
        if (!connectionFromJson(r, record, error)) return false;
        if (!readBool(r, "slow", record.slow) ||
            !readBool(r, "disconnectIfSlow", record.disconnectIfSlow) ||
            !stringList(r, "listeningOn", record.listeningOn)) {
            error = "receiver entry lacks a valid slow, disconnectIfSlow or listeningOn";
            return false;
        }
        // connectionFromJson has checked just the name and the host for NULs, so the listener
        // names need their own pass.
        for (const std::string& name : record.listeningOn) {
            if (!noNul(name, error)) return false;
        }
        out.receivers.push_back(std::move(record));
    }
    return true;
}

Json infoToJson(const InfoRecord& info) {
    Json tuples = Json::array();
    // An array of key and value objects, unlike a single object, keeps the order of the tuples and
    // any repeated key.
    for (const auto& t : info.tuples) tuples.push_back(Json{{"key", t.first}, {"value", t.second}});
    return Json{{"category", info.category}, {"tuples", std::move(tuples)}};
}

bool infoFromJson(const Json& result, InfoRecord& out, std::string& error) {
    const Json* tuples = nullptr;
    if (!readString(result, "category", out.category) || !arrayField(result, "tuples", tuples)) {
        error = "info result lacks a valid \"category\" or \"tuples\"";
        return false;
    }
    if (!noNul(out.category, error)) return false;
    out.tuples.clear();
    for (const Json& t : *tuples) {
        std::pair<std::string, std::string> entry;
        if (!readString(t, "key", entry.first) || !readString(t, "value", entry.second)) {
            error = "info entry lacks a valid \"key\" or \"value\"";
            return false;
        }
        if (!noNul(entry.first, error) || !noNul(entry.second, error)) return false;
        out.tuples.push_back(std::move(entry));
    }
    return true;
}

Json disconnectArgs(uint64_t firstId, uint64_t secondId, const std::string& reason) {
    return Json{
        {"firstId", uint64Text(firstId)}, {"secondId", uint64Text(secondId)}, {"reason", reason}};
}

// Fields are read from left to right, so a missing reason returns false with both ids already
// written.
bool parseDisconnectArgs(const Json& args, uint64_t& firstId, uint64_t& secondId,
                         std::string& reason, std::string& error) {
    if (!readUint64Text(args, "firstId", firstId) || !readUint64Text(args, "secondId", secondId) ||
        !readString(args, "reason", reason)) {
        error = "arguments need \"firstId\" and \"secondId\" (decimal texts) and \"reason\"";
        return false;
    }
    return true;
}

Json requestArgs(const std::string& requestType, const std::vector<std::string>& args,
                 const std::string& body) {
    return Json{{"requestType", requestType}, {"args", args}, {"body", body}};
}

// The "args" field must be there even for a request without arguments: stringList accepts [] but
// fails on a missing field.
bool parseRequestArgs(const Json& args, std::string& requestType, std::vector<std::string>& list,
                      std::string& body, std::string& error) {
    if (!readString(args, "requestType", requestType) || !stringList(args, "args", list) ||
        !readString(args, "body", body)) {
        error = "arguments need \"requestType\" (text), \"args\" (array of texts) and \"body\"";
        return false;
    }
    return true;
}

}  // namespace management
}  // namespace zelto
}  // namespace com
