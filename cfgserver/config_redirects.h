// The call manager's redirect tables as the configuration protocol edits them (commands 11-18).
#pragma once

#include "cfgserver/config_protocol_parts.h"
#include "services/call_manager.h"

namespace varn {

// Adapts a tAutoCallManager to the redirect interface that the protocol sees, passing each request
// straight through and converting external records between raw bytes and tExtRedirect on the way.
// It keeps no table of its own, only a reference, so the manager must outlive this object. The two
// listings number their entries by position at the moment of the call, so an index taken from an
// earlier listing may name another entry once the tables have changed.
class TCallManagerRedirects : public ConfigRedirectsPart {
public:
    explicit TCallManagerRedirects(tAutoCallManager& manager) : cm_(manager) {}

    std::vector<ExtEntry> ExtRedirects() override {
        std::vector<ExtEntry> out;
        // Numbering starts at 0 and follows the manager's order: three entries are listed as 0, 1
        // and 2.
        int32_t index = 0;
        for (const tExtRedirect& r : cm_.ExtRedirects()) out.push_back({index++, r.ToBytes()});
        return out;
    }
    std::vector<IntEntry> IntRedirects() override {
        std::vector<IntEntry> out;
        int32_t index = 0;
        for (const auto& [source, target] : cm_.IntRedirects()) out.push_back({index++, source, target});
        return out;
    }
    int32_t AddExtRedirectShort(std::string_view record13) override { return cm_.AddExtRedirectShort(record13); }
    int32_t AddExtRedirect(std::string_view record74) override {
        auto rec = tExtRedirect::FromBytes(record74);
        // A record that FromBytes refuses never reaches the manager; -1 falls under the
        // interface's "below 0 on failure".
        return rec ? cm_.AddExtRedirect(*rec) : -1;
    }
    int32_t AddIntRedirect(int32_t source, int32_t target) override { return cm_.AddIntRedirect(source, target); }
    bool DeleteExtRedirect(int32_t index) override { return cm_.DeleteExtRedirect(index); }
    bool DeleteIntRedirect(int32_t index) override { return cm_.DeleteIntRedirect(index); }
    bool UpdateExtRedirectShort(int32_t index, std::string_view record13) override {
        return cm_.UpdateExtRedirectShort(index, record13);
    }
    bool UpdateExtRedirect(int32_t index, std::string_view record74) override {
        auto rec = tExtRedirect::FromBytes(record74);
        // The test of rec comes first, so an unreadable record gives false without being
        // dereferenced.
        return rec && cm_.UpdateExtRedirect(index, *rec);
    }
    bool UpdateIntRedirect(int32_t index, int32_t source, int32_t target) override {
        return cm_.UpdateIntRedirect(index, {source, target});
    }

private:
    tAutoCallManager& cm_;
};

}  // namespace varn
