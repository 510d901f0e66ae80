// The records the client hands out for getConnections() and getInfo(): built from the decoded
// result, they own every text their raw pointers point into. They stay valid, unchanged, until
// the connection that made them is closed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zlclient.h"
#include "zlwire/operations.h"

namespace com {
namespace zelto {
namespace management {

class ConnectionsView final : public generic_component::GenericComponentConnections {
  public:
    explicit ConnectionsView(ConnectionsRecord record);
    int getNumSenders() const override { return static_cast<int>(senders_.size()); }
    const generic_component::GenericComponentSender* getSender(int index) const override;
    int getNumReceivers() const override { return static_cast<int>(receivers_.size()); }
    const generic_component::GenericComponentReceiver* getReceiver(int index) const override;

  private:
    ConnectionsRecord record_;  // owns the texts
    std::vector<generic_component::GenericComponentSender> senders_;
    std::vector<generic_component::GenericComponentReceiver> receivers_;
    // One null-terminated pointer array per receiver, for listeningOn.
    std::vector<std::vector<const char*>> listening_;
};

class InfoTupleView final : public generic_component::GenericComponentInfoTuple {
  public:
    InfoTupleView(const std::string* key, const std::string* value) : key_(key), value_(value) {}
    const char* getKey() const override { return key_->c_str(); }
    const char* getValue() const override { return value_->c_str(); }

  private:
    const std::string* key_;
    const std::string* value_;
};

class InfoView final : public generic_component::GenericComponentInfo {
  public:
    explicit InfoView(InfoRecord record);
    const char* getCategory() const override { return record_.category.c_str(); }
    const generic_component::GenericComponentInfoTuple* const* getTuples() const override {
        return pointers_.data();
    }

  private:
    InfoRecord record_;
    std::vector<InfoTupleView> tuples_;
    std::vector<const generic_component::GenericComponentInfoTuple*> pointers_;  // null-ended
};

// One revocation list as the component summed it up; the authority text is owned here.
struct RevocationListRecord {
    std::string authority;
    uint64_t number = 0;
    uint64_t serials = 0;
    uint64_t keys = 0;
    uint64_t issuedAt = 0;
};

// The result of setRevocationList ({authority, keys, number, serials}), or one entry of
// getRevocationLists (with issuedAt as well). False with `error` saying what is wrong: a field
// missing or of another type, a number that is no decimal text, an authority with a NUL.
bool revocationSummaryFromJson(const Json& result, bool withIssuedAt, RevocationListRecord& out,
                               std::string& error);

class RevocationListsView final : public generic_component::GenericComponentRevocationLists {
  public:
    explicit RevocationListsView(std::vector<RevocationListRecord> records);
    int getNumLists() const override { return static_cast<int>(lists_.size()); }
    const generic_component::GenericComponentRevocationList* getList(int index) const override {
        return &lists_.at(static_cast<std::size_t>(index));
    }

  private:
    std::vector<RevocationListRecord> records_;  // owns the texts
    std::vector<generic_component::GenericComponentRevocationList> lists_;
};

}  // namespace management
}  // namespace zelto
}  // namespace com
