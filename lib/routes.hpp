// Which of the system's own routes this build takes. On Linux VESNARO_LINUX_ROUTES is 1 unless
// the build sets VESNARO_PORTABLE_ROUTES (cmake -DVESNARO_PORTABLE_ROUTES=ON): that build leaves
// out openat2 and Linux's sendfile and takes macOS's routes where Linux has their calls, so the
// code macOS runs is exercised by the whole Linux suite.
#pragma once

#if defined(__linux__) && !defined(VESNARO_PORTABLE_ROUTES)
#define VESNARO_LINUX_ROUTES 1
#else
#define VESNARO_LINUX_ROUTES 0
#endif
