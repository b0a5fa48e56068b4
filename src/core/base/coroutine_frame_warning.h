// Included by the files whose coroutines GCC 12 warns about wrongly. Once
// both are inlined it pairs Asio's coroutine-frame allocation (aligned_alloc
// inside its recycling allocator) with the frame's operator delete, and
// warns about a mismatch that is not there: the frame's own operator delete
// hands the memory back to that same allocator. Turned off for the including
// file only, so everywhere else the warning still catches real mismatches.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
