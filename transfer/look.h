// What one look at a device found. Kept apart so that the engine and the
// views can carry it without the job thread's headers.
#pragma once

// What one look at the device found: a listing searched for a name, or a
// file read. A look that could not be made is never taken for a miss.
enum class Look {
    Seen,    // listed; or the file was read
    Absent,  // the whole listing was read and does not name it; or the device refuses the file
    Failed,  // could not look: no connection or login, a refused or cut listing, no reply in time
};
const char* describe(Look look);
