// The listings of a component's connections and of its component-specific info. The printers
// only read the records, which stay the client library's.
#pragma once

#include <ostream>

#include "zlclient.h"

// Name, the "    from host:port" line when there is a port, and the "    with ids a/b" line.
std::ostream& operator<<(std::ostream& stream,
                         const com::zelto::generic_component::GenericComponentConnection* c);
// "Sender: " and the connection, then two empty lines.
std::ostream& operator<<(std::ostream& stream,
                         const com::zelto::generic_component::GenericComponentSender* sender);
// "Receiver: " and the connection, then what it listens on and how it behaves when slow.
std::ostream& operator<<(std::ostream& stream,
                         const com::zelto::generic_component::GenericComponentReceiver* receiver);

namespace com {
namespace zelto {
namespace generic_component {

// The category line, then one line per entry.
std::ostream& operator<<(std::ostream& stream, const GenericComponentInfo* info);
// One entry: four blanks, "key"="value"; quotation marks inside are written as they are.
std::ostream& operator<<(std::ostream& stream, const GenericComponentInfoTuple* tuple);

}  // namespace generic_component
}  // namespace zelto
}  // namespace com
