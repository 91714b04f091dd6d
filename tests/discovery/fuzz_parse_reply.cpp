// libFuzzer target for the reading of discovery replies. The first input
// byte picks the search kind, the rest is the datagram, handed over in a
// buffer of exactly its size. Besides the sanitizers' checks it traps when
// a record breaks the field limits or the list's rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "discovery/device_record.h"

using discovery::DeviceList;
using discovery::DeviceRecord;

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int kind = data[0] % 4;  // 0 and 3: kinds the search does not know
    const char* reply = reinterpret_cast<const char*>(data + 1);
    const std::size_t length = size - 1;

    DeviceList list;
    check(discovery::parseReply(list, "10.213.0.11", reply, length, kind) == 1);
    check(discovery::parseReply(list, "10.213.0.11", reply, length, kind) == 0);
    check(discovery::parseReply(list, "10.213.0.111", reply, length, kind) == 1);
    check(discovery::countRecords(list) == 2);

    const DeviceRecord& r = *list;
    check(r.address == "10.213.0.11" && list->next->address == "10.213.0.111");
    check(r.panelVersion.size() <= DeviceRecord::kPanelVersionMax);
    check(r.model.size() <= DeviceRecord::kModelMax);
    check(r.description.size() <= DeviceRecord::kDescriptionMax);
    check(r.version.size() <= DeviceRecord::kVersionMax);
    check(r.extra.size() <= DeviceRecord::kExtraMax);

    const bool isError = length >= 3 && reply[0] == 'e' && reply[1] == 'r' && reply[2] == 'r';
    const std::string fields[] = {r.panelVersion, r.model, r.description, r.version, r.extra};
    if (isError || (kind != discovery::kHelloSearch && kind != discovery::kFindSearch)) {
        for (const auto& f : fields) check(f.empty());
    } else if (kind == discovery::kHelloSearch) {
        for (const auto& f : fields) {
            check(f.find('\n') == std::string::npos && f.find('\0') == std::string::npos);
        }
        check(r.version.empty() || startsWith(r.version, "Kest/G "));
    } else {
        check(r.version == "Kest/S");
        check(!r.extra.empty() && std::strtoul(r.extra.c_str(), nullptr, 10) <= 65535u);
        check(r.panelVersion.empty() && r.model.empty() && r.description.empty());
    }
    return 0;
}
