/*
 * Hands the whole start-up and run to run_sonvara and returns its status.
 */
#include "startup.h"

int main(int argc, char** argv) { return sonvara::run_sonvara(argc, argv); }
