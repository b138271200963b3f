/*
 * Entry point: passes the arguments to RunMain and returns its result.
 */
#include "app/Master.h"

int main(int argc, char** argv) { return RunMain(argc, argv); }
