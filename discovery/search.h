// The UDP broadcast search for devices on the local IPv4 network.
// Free of the GUI toolkit; runs on its caller's thread and blocks it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "discovery/device_record.h"

namespace discovery {

// How long a search listens for replies.
struct ListeningLimits {
    // Each wait for the next datagram, counted from the start of that wait:
    // listening ends once this long passes without any datagram arriving.
    int waitMs = 3000;
    // Bound on the whole listening phase, counted from the end of the probe:
    // a stream of datagrams less than waitMs apart cannot hold the caller
    // (the GUI thread) for longer than this.
    int overallMs = 30000;
};

// The limits that searchDevices uses (defaults above). Tests shorten them
// through setListeningLimits; the product never changes them.
ListeningLimits listeningLimits();
void setListeningLimits(const ListeningLimits& limits);

// One probe of a search: the card it went out on ("eth0"; empty when no
// card has the address the route chose) and its destination
// ("10.77.0.255", "255.255.255.255").
struct ProbeTarget {
    std::string card;
    std::string destination;
};

// Where a search sent its probe, for callers that tell the user.
struct ProbeReport {
    bool tried = false;               // the socket was ready and sending was tried
    std::vector<ProbeTarget> sent;    // the probes that left, in sending order
    std::vector<ProbeTarget> failed;  // those whose send failed
};

// How far a search reaches, and who hears where it went.
struct SearchScope {
    // Only these cards get a probe; empty: every card.
    std::vector<std::string> cards;
    // Called once, after the probes left and before listening starts.
    std::function<void(const ProbeReport&)> probed;
};

// Runs one search of the given kind:
//   kHelloSearch: "hello_quelvardo" from UDP port 7001 to port 7000;
//   kFindSearch:  "FIND" from UDP port 5001 to port 1460
//   (any other kind sends the hello probe and records addresses only).
// The probe goes out once on every card that is up, not loopback and can
// broadcast, for each of its IPv4 addresses: to the address's broadcast
// address, or where none is set (an address added without "brd") to its
// subnet's, address | ~netmask; a /31 or /32 address without one gets no
// probe. It also goes to 255.255.255.255 where a route allows it (the card
// it leaves through then gets no other probe), so a PC without a gateway
// or with several cards finds the devices on all of them. A send that
// fails is reported on standard error ("sendto 10.1.2.255 (eth1): ...")
// and the search goes on; only when no probe left at all does the search
// fail ("sendto: ...").
// Every datagram that reaches the local port while the search listens is
// traced on standard output ("select:%d", "received message: \"%s\"" with
// the text escaped by text::escaped, "listener: got packet from %s") and
// read by parseReply; a datagram over
// 2048 bytes gets only its "select:1" line and is not read. Each record
// notes the card its first datagram came in on. An empty result prints "ip.list null".
// Returns 1 with the new list stored in `head` (empty when nothing
// answered); 0 when the socket cannot be set up or no probe could be sent
// (reported on standard error), -1 when the local port cannot be bound
// ("bind failed: ..."). On failure `head` is left as it was.
int searchDevices(int kind, DeviceList& head);

// The same search, limited to `scope.cards` when they are given. `report`,
// when not null, receives where the probe went; `tried` with both lists
// empty means there was no card to send on. It is left empty (not
// `tried`) when the search failed before sending.
int searchDevices(int kind, DeviceList& head, const SearchScope& scope, ProbeReport* report);

}  // namespace discovery
