/*
 * Turns the JSON text of a configuration into a SampleConfig and throws std::runtime_error at the
 * first mistake found. loadSampleConfig reads a file and passes its text to parseSampleConfig,
 * which goes through senders, receivers and info in that order. The small typed readers share one
 * convention: a missing key gives a default, a present key of the wrong type throws. Each gets the
 * place as text, such as "senders[1]", so the message can be composed where the mistake is found.
 * Unknown keys are ignored, and no state is kept between calls.
 */
#include "sample_config.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace zlsample {

using com::zelto::agent::ConnectionEntry;
using com::zelto::agent::ReceiverEntry;

using Json = nlohmann::ordered_json;

namespace {

[[noreturn]] void bad(const std::string& where, const std::string& what) {
    throw std::runtime_error(where + ": " + what);
}

std::string text(const Json& entry, const char* key, const std::string& where) {
    auto it = entry.find(key);
    if (it == entry.end()) return "";
    if (!it->is_string()) bad(where, std::string(key) + " must be a string");
    return it->get<std::string>();
}

bool flag(const Json& entry, const char* key, bool fallback, const std::string& where) {
    auto it = entry.find(key);
    if (it == entry.end()) return fallback;
    if (!it->is_boolean()) bad(where, std::string(key) + " must be true or false");
    return it->get<bool>();
}

// Accepts a JSON unsigned number or a string made of digits only, so -1, 1.5, "" and "+7" are all
// refused. A missing key reads as 0, which callers cannot tell from a written 0.
uint64_t number(const Json& entry, const char* key, uint64_t max, const std::string& where) {
    auto it = entry.find(key);
    if (it == entry.end()) return 0;
    uint64_t value = 0;
    if (it->is_number_unsigned()) {
        value = it->get<uint64_t>();
    } else if (it->is_string() && !it->get<std::string>().empty() &&
               it->get<std::string>().find_first_not_of("0123456789") == std::string::npos) {
        // strtoull leaves errno alone on success, so an old ERANGE has to be cleared first. On
        // overflow it returns the largest value, which would pass the check against max for an ID;
        // only errno tells the two apart.
        errno = 0;
        value = std::strtoull(it->get<std::string>().c_str(), nullptr, 10);
        if (errno == ERANGE) bad(where, std::string(key) + " is out of range");
    } else {
        bad(where, std::string(key) + " must be a non-negative whole number");
    }
    // Keeps the cast to uint16_t in readConnection lossless: port 70000 stops here instead of
    // wrapping to 4464.
    if (value > max) bad(where, std::string(key) + " is out of range");
    return value;
}

void readConnection(const Json& entry, const std::string& where, ConnectionEntry& out) {
    if (!entry.is_object()) bad(where, "must be an object");
    out.name = text(entry, "name", where);
    out.fromHost = text(entry, "fromHost", where);
    out.fromPort = static_cast<uint16_t>(number(entry, "fromPort", 65535, where));
    uint64_t all = std::numeric_limits<uint64_t>::max();
    out.firstId = number(entry, "firstId", all, where);
    out.secondId = number(entry, "secondId", all, where);
}

// The pointer leads into root, so it is valid only while root lives unchanged. A missing key gives
// nullptr, which the caller treats like an empty array.
const Json* list(const Json& root, const char* key) {
    auto it = root.find(key);
    if (it == root.end()) return nullptr;
    if (!it->is_array()) bad(key, "must be an array");
    return &*it;
}

}  // namespace

SampleConfig parseSampleConfig(const std::string& content) {
    Json root;
    try {
        root = Json::parse(content);
    } catch (const Json::exception& e) {
        // The library's exceptions do not derive from std::runtime_error, so without this
        // conversion they would pass the catch in loadSampleConfig and lose the file's name.
        bad("invalid JSON", e.what());
    }
    if (!root.is_object()) bad("configuration", "must be a JSON object");

    SampleConfig config;
    if (const Json* senders = list(root, "senders")) {
        for (size_t i = 0; i < senders->size(); ++i) {
            ConnectionEntry sender;
            readConnection((*senders)[i], "senders[" + std::to_string(i) + "]", sender);
            config.connections.senders.push_back(sender);
        }
    }
    if (const Json* receivers = list(root, "receivers")) {
        for (size_t i = 0; i < receivers->size(); ++i) {
            const Json& entry = (*receivers)[i];
            std::string where = "receivers[" + std::to_string(i) + "]";
            ReceiverEntry receiver;
            readConnection(entry, where, receiver);
            receiver.slow = flag(entry, "slow", false, where);
            // Unlike slow, this defaults to true: a receiver that says nothing is one to
            // disconnect when slow.
            receiver.disconnectIfSlow = flag(entry, "disconnectIfSlow", true, where);
            auto on = entry.find("listeningOn");
            if (on != entry.end()) {
                if (!on->is_array()) bad(where, "listeningOn must be an array of strings");
                for (const Json& name : *on) {
                    if (!name.is_string()) bad(where, "listeningOn must be an array of strings");
                    receiver.listeningOn.push_back(name.get<std::string>());
                }
            }
            config.connections.receivers.push_back(receiver);
        }
    }
    auto info = root.find("info");
    if (info != root.end()) {
        if (!info->is_object()) bad("info", "must be an object of categories");
        for (const auto& category : info->items()) {
            std::string where = "info." + category.key();
            // "categories" is the built-in list of all categories.
            if (category.key() == "categories") bad(where, "the name \"categories\" is reserved");
            if (!category.value().is_object()) bad(where, "must be an object of texts");
            InfoCategory out{category.key(), {}};
            for (const auto& entry : category.value().items()) {
                if (!entry.value().is_string()) bad(where + "." + entry.key(), "must be a string");
                // ordered_json iterates in the order of the text, so entries and categories keep
                // the file's order; plain nlohmann::json would sort them by key.
                out.entries.emplace_back(entry.key(), entry.value().get<std::string>());
            }
            config.info.push_back(std::move(out));
        }
    }
    return config;
}

SampleConfig loadSampleConfig(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read configuration " + path + ": " + strerror(errno));
    std::ostringstream content;
    content << in.rdbuf();
    try {
        return parseSampleConfig(content.str());
    } catch (const std::runtime_error& e) {
        // Puts the path before the parser's message, giving for example "configuration c.json:
        // senders: must be an array".
        throw std::runtime_error("configuration " + path + ": " + e.what());
    }
}

}  // namespace zlsample
