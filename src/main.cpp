#include "src/main.hpp"

namespace vesnaro::launcher {

int mainEntry(int, char**) { return 0; }

}  // namespace vesnaro::launcher
