// --remove-component: rids the known-components file of an address's lines, as ssh-keygen -R
// does known_hosts, for a component that is gone or re-keyed for good.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

// "host:port" or "[IPv6 address]:port" (port 1 to 65535) into its parts; false when `text` is
// neither.
bool splitComponentAddress(const std::string& text, std::string* host, uint16_t* port);

// Removes every line of options.removeComponent from the known-components file the connects read
// and tells `out` how many and from which file, or that none was there (the file then left
// untouched). Failures go to `err`. The exit status: 0, or 2 when the file could not be read or
// replaced (it is then as it was).
int removeComponentLines(std::ostream& out, std::ostream& err);
