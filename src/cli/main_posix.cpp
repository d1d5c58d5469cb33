/*
 * Passes the arguments on unconverted; the returned status becomes the process's exit status.
 */
#include "rapello/cli.h"

int main(int argc, char** argv) { return rapello::rapello_main(argc, argv); }
