// One device found by a discovery search, and the reading of its reply.
// Free of the GUI toolkit: texts are 8-bit strings in the local code page.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace discovery {

// Search kinds (bit values of the chooser's searchKinds as well).
constexpr int kHelloSearch = 1;  // "hello_quelvardo", text replies
constexpr int kFindSearch = 2;   // "FIND", binary replies

// A node of a singly linked list of devices, in the order in which their
// senders' first datagrams arrived. Each record owns the rest of the list;
// the head is owned by a DeviceList.
struct DeviceRecord {
    // Most characters each text field keeps.
    static constexpr std::size_t kAddressMax = 15;
    static constexpr std::size_t kDescriptionMax = 49;
    static constexpr std::size_t kVersionMax = 22;
    static constexpr std::size_t kModelMax = 6;
    static constexpr std::size_t kPanelVersionMax = 5;
    static constexpr std::size_t kExtraMax = 11;

    std::string address;       // sender's IPv4 address, dotted decimal, no port
    std::string description;   // third field of a text reply
    std::string version;       // "Kest/G " + fourth field, or "Kest/S"
    std::string model;         // second field of a text reply
    std::string panelVersion;  // first field of a text reply
    std::string extra;         // fifth field, or the binary reply's number
    // Card that the first datagram came in on ("eth0"), noted by searchDevices;
    // empty when unknown. Not part of the reply.
    std::string interfaceName;
    std::unique_ptr<DeviceRecord> next;

    DeviceRecord() = default;
    DeviceRecord(const DeviceRecord&) = delete;
    DeviceRecord& operator=(const DeviceRecord&) = delete;
    // Releases the records that follow one by one, so that a long list
    // does not unwind recursively.
    ~DeviceRecord();
};

// Head of a record list; empty when nothing answered.
using DeviceList = std::unique_ptr<DeviceRecord>;

// Number of records in a list.
std::size_t countRecords(const DeviceList& head);

// Appends a record for one reply from `address` unless the list already
// holds a record with that address.
//   reply/length: the datagram as received (it need not be terminated; its
//   text ends at its first zero byte or at `length`); nothing past `length`
//   is read.
//   kind: kHelloSearch reads a text reply "panel|model|description|version|
//   extra" (line feeds dropped, each field cut to its maximum; missing
//   fields stay empty); kFindSearch reads bytes 23 and 24 as a big-endian
//   number into `extra` (bytes the datagram lacks count as 0). A reply that
//   begins with "err", or any other kind, gives a record with only its
//   address.
// Returns 1 when a record was appended, 0 when the address was already
// present (the list is unchanged).
int parseReply(DeviceList& head, const char* address, const char* reply, std::size_t length,
               int kind);

}  // namespace discovery
