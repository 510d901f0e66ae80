/*
 * Turns a revocation file into the binary lists a run hands over, and formats the component's
 * answers as text lines. loadRevocationLists fills a file-scope vector that pushedRevocationLists
 * exposes by reference, so loading has to come before reading. The two writers share their head
 * and count helpers, so a list just taken and a list held read alike.
 */
#include "revocation_lists.h"

#include <exception>

#include "probectl/options.h"
#include "zlcommon/control_escape.h"
#include "zlidentity/identity_file.h"
#include "zlidentity/revocation.h"
#include "zlidentity/validity.h"

using com::zelto::generic_component::GenericComponentRevocationList;
using com::zelto::generic_component::GenericComponentRevocationLists;
using com::zelto::generic_component::GenericComponentRevocationSummary;
namespace management = com::zelto::management;

namespace {

std::vector<std::string> lists;

void writeHead(std::ostream& out, const GenericComponentRevocationSummary& list) {
    out << "Revocation list " << list.number << " of authority "
        << zl::escapeControls(list.authority);
}

void writeCounts(std::ostream& out, const GenericComponentRevocationSummary& list) {
    out << list.serials << " serials, " << list.keys << " keys";
}

}  // namespace

const std::vector<std::string>& pushedRevocationLists() {
    return lists;
}

bool loadRevocationLists(std::string* problem) {
    // Cleared before anything can fail, so a false return leaves no list of an earlier file to
    // hand over.
    lists.clear();
    const std::string path = options.revocationListFile;
    management::RevocationFile file;
    try {
        file = management::readRevocationFile(path);
    } catch (const std::exception& e) {
        *problem = e.what();
        return false;
    }
    if (file.lists.empty()) {
        *problem = "revocation file " + path + ": it holds no list";
        return false;
    }
    // Serialized one by one, since a file may hold several lists back to back.
    for (const management::RevocationList& list : file.lists)
        lists.push_back(management::serializeRevocationList(list));
    return true;
}

void writeTakenList(std::ostream& out, const GenericComponentRevocationSummary& list) {
    writeHead(out, list);
    out << " in force: ";
    writeCounts(out, list);
    out << std::endl;
}

void writeHeldLists(std::ostream& out, const GenericComponentRevocationLists& held) {
    // Without a list the loop below does not run, so this line is the whole output.
    if (held.getNumLists() == 0) out << "Revocation lists: none" << std::endl;
    for (int i = 0; i < held.getNumLists(); ++i) {
        const GenericComponentRevocationList& list = *held.getList(i);
        writeHead(out, list);
        out << ": ";
        writeCounts(out, list);
        out << ", issued " << management::formatUtcTime(list.issuedAt) << std::endl;
    }
}
