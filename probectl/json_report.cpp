#include "json_report.h"

#include <variant>

#include "zlidentity/validity.h"

using com::zelto::generic_component::GenericComponentConnection;
using com::zelto::generic_component::GenericComponentConnections;
using com::zelto::generic_component::GenericComponentInfo;
using com::zelto::generic_component::GenericComponentLogLevel;
using com::zelto::generic_component::GenericComponentReceiver;
using com::zelto::generic_component::GenericComponentRevocationLists;
using com::zelto::generic_component::GenericComponentRevocationSummary;
using com::zelto::generic_component::logLevelToString;
using Json = nlohmann::ordered_json;

namespace {

// IDs are 64-bit: as strings, so that no reader rounds them to a double.
Json idText(uint64_t id) {
    return std::to_string(id);
}

// The fields that senders and receivers share; connections() adds a receiver's own fields to this
// entry.
Json connection(const GenericComponentConnection& c) {
    return Json{{"name", c.name},
                {"fromHost", c.fromHost},
                {"fromPort", c.fromPort},
                {"firstId", idText(c.firstId)},
                {"secondId", idText(c.secondId)}};
}

Json connections(const GenericComponentConnections& all) {
    Json senders = Json::array();
    for (int i = 0; i < all.getNumSenders(); ++i) senders.push_back(connection(*all.getSender(i)));
    Json receivers = Json::array();
    for (int i = 0; i < all.getNumReceivers(); ++i) {
        const GenericComponentReceiver& r = *all.getReceiver(i);
        Json entry = connection(r);
        Json listeningOn = Json::array();
        // The list ends at a null pointer, so a receiver whose list holds only that gets an empty
        // array.
        for (const char* const* name = r.listeningOn; *name != nullptr; ++name) {
            listeningOn.push_back(*name);
        }
        entry["listeningOn"] = std::move(listeningOn);
        entry["slow"] = r.slow;
        entry["disconnectIfSlow"] = r.disconnectIfSlow;
        receivers.push_back(std::move(entry));
    }
    return Json{{"senders", std::move(senders)}, {"receivers", std::move(receivers)}};
}

// One category's entries as an object; a key that repeats keeps its last value.
Json infoEntries(const GenericComponentInfo& info) {
    Json entries = Json::object();
    for (auto t = info.getTuples(); *t != nullptr; ++t) entries[(*t)->getKey()] = (*t)->getValue();
    return entries;
}

// Numbers are 64-bit: as decimal strings, as IDs are.
Json revocationSummary(const GenericComponentRevocationSummary& list) {
    return Json{{"authority", list.authority},
                {"number", idText(list.number)},
                {"serials", list.serials},
                {"keys", list.keys}};
}

Json revocationLists(const GenericComponentRevocationLists& held) {
    Json lists = Json::array();
    for (int i = 0; i < held.getNumLists(); ++i) {
        const auto& list = *held.getList(i);
        Json entry = revocationSummary(list);
        entry["issuedAt"] = com::zelto::management::formatUtcTime(list.issuedAt);
        lists.push_back(std::move(entry));
    }
    return lists;
}

struct ValueJson {
    const Action& action;
    Json operator()(std::monostate) const { return true; }  // a command that was carried out
    Json operator()(bool b) const { return b; }
    Json operator()(uint64_t n) const { return action.idValue ? idText(n) : Json(n); }
    Json operator()(double d) const { return d; }
    Json operator()(const std::string& s) const { return s; }
    Json operator()(GenericComponentLogLevel level) const { return logLevelToString(level); }
    Json operator()(const GenericComponentConnections* all) const { return connections(*all); }
    Json operator()(const GenericComponentInfo* info) const { return infoEntries(*info); }
    Json operator()(const GenericComponentRevocationSummary* list) const {
        return revocationSummary(*list);
    }
    Json operator()(const GenericComponentRevocationLists* held) const {
        return revocationLists(*held);
    }
};

}  // namespace

void JsonReport::addResults(const std::vector<ActionResult>& results) {
    for (const ActionResult& result : results) {
        const Action& action = *result.call.action;
        switch (result.outcome) {
            case ActionResult::Outcome::kDone:
                if (action.shape == ActionShape::kRevocationList) {
                    addListResult(action, std::visit(ValueJson{action}, result.value));
                } else if (action.shape == ActionShape::kInfo) {
                    const auto* info = std::get<const GenericComponentInfo*>(result.value);
                    values_[action.key][info->getCategory()] = infoEntries(*info);
                } else {
                    values_[action.key] = std::visit(ValueJson{action}, result.value);
                }
                break;
            case ActionResult::Outcome::kFailed:
                // A refused list keeps its place in the array, as null.
                if (action.shape == ActionShape::kRevocationList)
                    addListResult(action, Json(nullptr));
                addError(action.key, result.error);
                break;
            case ActionResult::Outcome::kAborted:
                // Listed by the top-level handler, which reports it with the stage's message.
                break;
        }
    }
}

void JsonReport::addListResult(const Action& action, Json value) {
    // The calls are made in file order, one each.
    Json& lists = values_[action.key];
    if (!lists.is_array()) lists = Json::array();
    lists.push_back(std::move(value));
}

void JsonReport::addError(const std::string& action, const std::string& message) {
    errors_.push_back(Json{{"action", action}, {"message", message}});
}

void JsonReport::write(std::ostream& out) const {
    Json object = Json::object();
    for (const Action& action : actionTable()) {
        if (!action.asked()) continue;
        auto value = values_.find(action.key);
        // An action without an entry here has failed or was not reached, and shows as null.
        object[action.key] = value != values_.end() ? *value : Json(nullptr);
    }
    object["errors"] = errors_;
    // The replace handler matters: the library's default one throws on bytes that are not valid
    // UTF-8.
    out << object.dump(2, ' ', true, Json::error_handler_t::replace) << '\n';
}
