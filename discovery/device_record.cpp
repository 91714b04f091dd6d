#include "discovery/device_record.h"

#include <cstring>

namespace discovery {

DeviceRecord::~DeviceRecord() {
    std::unique_ptr<DeviceRecord> rest = std::move(next);
    while (rest) rest = std::move(rest->next);
}

std::size_t countRecords(const DeviceList& head) {
    std::size_t count = 0;
    for (const DeviceRecord* r = head.get(); r != nullptr; r = r->next.get()) ++count;
    return count;
}

namespace {

// The first `max` characters of `field`.
std::string cut(const std::string& field, std::size_t max) { return field.substr(0, max); }

// Text reply: five fields separated by "|"; the fifth is the whole rest and
// may hold "|" itself. Fields the reply lacks stay empty.
void readTextReply(DeviceRecord& record, const char* reply, std::size_t length) {
    std::string text;
    text.reserve(length);
    for (std::size_t i = 0; i < length && reply[i] != '\0'; ++i) {
        if (reply[i] != '\n') text.push_back(reply[i]);
    }

    std::string fields[5];
    int present = 0;
    std::size_t start = 0;
    for (; present < 4; ++present) {
        const std::size_t bar = text.find('|', start);
        if (bar == std::string::npos) break;
        fields[present] = text.substr(start, bar - start);
        start = bar + 1;
    }
    // The text after the last separator read is the next field: a field
    // closed by the end of the text, or the fifth field with the whole rest.
    if (!text.empty() || present > 0) {
        fields[present] = text.substr(start);
        ++present;
    }

    record.panelVersion = cut(fields[0], DeviceRecord::kPanelVersionMax);
    record.model = cut(fields[1], DeviceRecord::kModelMax);
    record.description = cut(fields[2], DeviceRecord::kDescriptionMax);
    if (present >= 4) {
        static const std::string label = "Kest/G ";
        record.version = label + cut(fields[3], DeviceRecord::kVersionMax - label.size());
    }
    record.extra = cut(fields[4], DeviceRecord::kExtraMax);
}

// Binary reply: bytes 23 and 24 form a big-endian number.
void readBinaryReply(DeviceRecord& record, const char* reply, std::size_t length) {
    const unsigned high = length > 23 ? static_cast<unsigned char>(reply[23]) : 0;
    const unsigned low = length > 24 ? static_cast<unsigned char>(reply[24]) : 0;
    record.version = "Kest/S";
    record.extra = std::to_string(high * 256 + low);
}

}  // namespace

int parseReply(DeviceList& head, const char* address, const char* reply, std::size_t length,
               int kind) {
    const std::string key = cut(address, DeviceRecord::kAddressMax);
    DeviceList* tail = &head;
    for (; *tail; tail = &(*tail)->next) {
        if ((*tail)->address == key) return 0;
    }

    auto record = std::make_unique<DeviceRecord>();
    record->address = key;
    const bool isError = length >= 3 && std::memcmp(reply, "err", 3) == 0;
    if (!isError) {
        if (kind == kHelloSearch) {
            readTextReply(*record, reply, length);
        } else if (kind == kFindSearch) {
            readBinaryReply(*record, reply, length);
        }
    }
    *tail = std::move(record);
    return 1;
}

}  // namespace discovery
