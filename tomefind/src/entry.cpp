/*
 * Passes the arguments to processMain, whose result becomes the exit status.
 */
#include "tomefind/src/main.h"

int main(int argc, char** argv) { return tomefind::processMain(argc, argv); }
