// --scan-key: the first contact with a component, as ssh-keyscan makes it. It asks the component
// for its public key without a key of its own and prints the line that records it.
#pragma once

#include <iosfwd>

// Asks the component at options.host:options.port for its key and writes its known-components
// line to `out` and "# HOST:PORT SHA256:..." to `err`, for the operator to check the fingerprint
// before appending the line. A failure goes to `err`. The exit status: 0; 1 when the component
// cannot be reached, accepts clients without a key or names none; 2 when the --timeout limit
// cut the run short.
int scanKey(std::ostream& out, std::ostream& err);
