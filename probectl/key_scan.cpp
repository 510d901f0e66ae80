/*
 * Fetches the component's key through the client library and keeps the two results apart: the line
 * to record goes to `out`, the address and fingerprint to `err`, so redirecting `out` into a file
 * adds the line alone.
 */
#include "key_scan.h"

#include <ostream>

#include "probectl/options.h"
#include "zlclient.h"
#include "zlcommon/control_escape.h"

namespace generic_component = com::zelto::generic_component;

int scanKey(std::ostream& out, std::ostream& err) {
    try {
        const generic_component::GenericComponentKeyScan scan = generic_component::scanComponentKey(
            options.host, static_cast<unsigned short>(options.port), 0);
        out << scan.knownComponentLine;
        out.flush();
        err << "# " << scan.address << ' ' << scan.fingerprint << std::endl;
        return 0;
    } catch (const generic_component::GenericComponentManagementException& e) {
        // The text may carry what the component sent: shown, never obeyed, by the terminal.
        err << "probectl: " << zl::escapeControls(e.what()) << std::endl;
        const std::string text = e.what();
        // rfind from position 0 matches a prefix only. The status 2 hangs on this wording, so the
        // two must change together.
        return text.rfind("timed out: the overall time limit", 0) == 0 ? 2 : 1;
    }
}
