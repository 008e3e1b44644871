/*
 * Hands the arguments to mainEntry, which ends the process itself.
 */
#include "src/main.hpp"

int main(int argc, char** argv) { return vesnaro::launcher::mainEntry(argc, argv); }
