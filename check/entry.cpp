/*
 * Hands the command line to checkMain and returns its exit status.
 */
#include "check/check.hpp"

int main(int argc, char** argv) { return vesnaro::check::checkMain(argc, argv); }
