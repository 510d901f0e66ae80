/*
 * Prints a component's connections and info entries as indented text. The sender and receiver
 * printers write a heading, hand the shared part to the connection printer and add their own
 * ending; the info printer likewise hands each entry to the entry printer. Texts from the
 * component go through escapeControls() first, and lists are read up to their null pointer.
 */
#include "listings.h"

#include "zlcommon/control_escape.h"

using zl::escapeControls;

using com::zelto::generic_component::GenericComponentConnection;
using com::zelto::generic_component::GenericComponentReceiver;
using com::zelto::generic_component::GenericComponentSender;

std::ostream& operator<<(std::ostream& stream, const GenericComponentConnection* c) {
    // Every text here is the component's: control characters are shown, not obeyed.
    stream << escapeControls(c->name) << std::endl;
    // With port 0 the host is left out too, even if it is set.
    if (c->fromPort != 0) {
        stream << "    from " << escapeControls(c->fromHost) << ":" << c->fromPort << std::endl;
    }
    stream << "    with ids " << c->firstId << "/" << c->secondId << std::endl;
    return stream;
}

std::ostream& operator<<(std::ostream& stream, const GenericComponentSender* sender) {
    // The cast selects the connection printer; without it this operator would call itself without
    // end.
    stream << "Sender: " << static_cast<const GenericComponentConnection*>(sender);
    // The connection has already ended its last line, so these two give two empty lines.
    stream << std::endl << std::endl;
    return stream;
}

std::ostream& operator<<(std::ostream& stream, const GenericComponentReceiver* receiver) {
    stream << "Receiver: " << static_cast<const GenericComponentConnection*>(receiver);
    stream << "    listening on ";
    if (receiver->listeningOn[0] == nullptr) {
        stream << "(all)";
    } else {
        for (const char* const* name = receiver->listeningOn; *name != nullptr; ++name) {
            if (name != receiver->listeningOn) stream << ", ";
            stream << '"' << escapeControls(*name) << '"';
        }
    }
    stream << std::endl;
    stream << "    " << (receiver->slow ? "Slow" : "Not slow") << ". "
           << (receiver->disconnectIfSlow ? "Will disconnect if slow" : "Will block if slow")
           << std::endl;
    return stream;
}

namespace com {
namespace zelto {
namespace generic_component {

std::ostream& operator<<(std::ostream& stream, const GenericComponentInfo* info) {
    stream << "Category \"" << escapeControls(info->getCategory()) << "\"\n";
    for (const GenericComponentInfoTuple* const* t = info->getTuples(); *t != nullptr; ++t) {
        // Picks the entry printer below. With no overload for the type in sight, the stream would
        // print the pointer's address instead.
        stream << *t;
    }
    return stream;
}

std::ostream& operator<<(std::ostream& stream, const GenericComponentInfoTuple* tuple) {
    stream << "    \"" << escapeControls(tuple->getKey()) << "\"=\""
           << escapeControls(tuple->getValue()) << "\"\n";
    return stream;
}

}  // namespace generic_component
}  // namespace zelto
}  // namespace com
