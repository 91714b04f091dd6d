// Every bound and pace of one device's run, in one table that a view hands
// to the engine: how often it looks, how long each wait may last as a
// whole, and the ranges the views accept for the settings a user chooses.
// transfer/README.md ("Limits") lists each value with what it bounds; a
// test holds that table to these constants.
#pragma once

#include "transfer/socket_limits.h"

namespace upgrade {

// A setting's accepted values and its default, for every view alike.
struct Range {
    int min;
    int max;
    int fallback;
    bool holds(int value) const { return value >= min && value <= max; }
};

// Devices upgraded at a time in one run.
inline constexpr Range kParallelRange{1, 64, 4};
// A number of devices that ends or holds back a run (--canary,
// --max-failures); the fallback, 0, is none (a window's field shows it).
inline constexpr Range kDeviceCountRange{1, 100000, 0};
// Seconds the came-back check may take (--back-within).
inline constexpr Range kBackWithinRange{1, 86400, 180};

struct RunLimits {
    int tickMs = 1000;          // how often a waiting step looks at its job
    int pollPauseMs = 5000;     // pause after each listing of "/tmp"
    // One deadline for each wait in "/tmp" (the archive or the done marker,
    // then the done marker), whatever each listing costs: every listing in
    // it is capped at the time left.
    int waitMs = 250000;
    int resetPauseMs = 5000;    // least time between storing the reset request and the verdict
    bool pauseAfterSeen = true; // a listing that saw its name still pauses before the next step
    // One deadline for the whole came-back check after the reset.
    int backWithinMs = kBackWithinRange.fallback * 1000;
    // Every exchange with the device (transfer/socket_limits.h): each job's
    // and each direct login's sockets carry these.
    transfer::FtpLimits ftp = transfer::kDeviceLimits;
};

// The dialog's pace: one look a second, a listing every 5 s, for 250 s.
inline constexpr RunLimits kDialogLimits{};

// As fast as the device allows: a look every 200 ms, a listing a second,
// each wait about four minutes, no pause once a listing has seen its file,
// none after the reset.
inline constexpr RunLimits kFollowLimits{200, 1000, 240000, 0, false,
                                         kBackWithinRange.fallback * 1000};

}  // namespace upgrade
