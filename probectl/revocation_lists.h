// --setRevocationList and --getRevocationLists: the lists of the file read once before the run
// connects, and their lines.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "zlclient.h"

// The lists of options.revocationListFile, each in its binary form, in file order; filled by
// loadRevocationLists.
const std::vector<std::string>& pushedRevocationLists();

// Reads options.revocationListFile with the identity library's reader: every list parsed and
// its signature checked, at most one per authority. False with `problem` naming the file and
// the reason ("revocation file F: ..."); a file without a list is refused as well, since
// pushing it would do nothing. Forgets the lists of an earlier call.
bool loadRevocationLists(std::string* problem);

// "Revocation list N of authority SHA256:... in force: N serials, N keys": what the component
// took. The authority comes from the component: its control characters are escaped.
void writeTakenList(std::ostream& out,
                    const com::zelto::generic_component::GenericComponentRevocationSummary& list);

// One line per list the component holds,
// "Revocation list N of authority SHA256:...: N serials, N keys, issued YYYY-MM-DDTHH:MM:SSZ",
// or "Revocation lists: none".
void writeHeldLists(std::ostream& out,
                    const com::zelto::generic_component::GenericComponentRevocationLists& lists);
