/*
 * Splits the address given to --remove-component into host and port, lets the identity library
 * take the matching lines out of the known-components file, and puts the outcome into words.
 * removeComponentLines does not look at the result of the split, so options.removeComponent has to
 * be an address that splitComponentAddress accepts before it is called.
 */
#include "known_removal.h"

#include <ostream>
#include <stdexcept>
#include <vector>

#include "probectl/options.h"
#include "zlclient.h"
#include "zlcommon/control_escape.h"
#include "zlidentity/known_components_file.h"

namespace management = com::zelto::management;

namespace {

bool plainHost(const std::string& host) {
    if (host.empty()) return false;
    for (const char c : host) {
        // Without the cast, bytes above 0x7f would be negative where char is signed, and the
        // comparison with 0x20 would refuse them.
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f || c == '[' || c == ']' || c == '#' || c == '@') {
            return false;
        }
    }
    return true;
}

}  // namespace

bool splitComponentAddress(const std::string& text, std::string* host, uint16_t* port) {
    std::string name;
    std::string number;
    if (!text.empty() && text[0] == '[') {
        // For "[::1]:15903" close is 4, so the name is the 3 characters "::1" and the number
        // starts at 6. A bracketed name without a colon, as in "[gw]:1", is refused below.
        const std::size_t close = text.find("]:");
        if (close == std::string::npos) return false;
        name = text.substr(1, close - 1);
        number = text.substr(close + 2);
        if (name.find(':') == std::string::npos) return false;
    } else {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string::npos) return false;
        name = text.substr(0, colon);
        number = text.substr(colon + 1);
        // "::1:15903" is cut at its last colon and leaves "::1"; a colon still in the name means
        // an IPv6 address without brackets.
        if (name.find(':') != std::string::npos) return false;
    }
    *port = management::portNumber(number);
    *host = name;
    // Both outputs are already written when this gives false, so a caller must go by the result
    // and not by their values.
    return *port != 0 && plainHost(name);
}

int removeComponentLines(std::ostream& out, std::ostream& err) {
    std::string host;
    uint16_t port = 0;
    splitComponentAddress(options.removeComponent, &host, &port);
    const std::string address = management::componentAddress(host, port);
    try {
        const std::string path = com::zelto::generic_component::knownComponentsFile();
        const management::RemovedComponents removed =
            management::removeKnownComponent(path, host, port);
        if (removed.lines.empty()) {
            out << "No line of " << address << " in " << path
                << (removed.fileExists ? ": the file is left as it was" : ": there is no such file")
                << '\n';
        } else {
            // linesText takes records and not numbers, so each removed line number is wrapped in a
            // record with nothing else filled in.
            std::vector<management::KnownComponent> lines(removed.lines.size());
            for (std::size_t i = 0; i < lines.size(); ++i) lines[i].line = removed.lines[i];
            out << "Removed " << removed.lines.size()
                << (removed.lines.size() == 1 ? " line" : " lines") << " of " << address << " from "
                << path << " (" << management::linesText(lines) << ")\n";
        }
        out.flush();
        return 0;
    } catch (const std::exception& e) {
        err << "probectl: " << zl::escapeControls(e.what()) << std::endl;
        return 2;
    }
}
