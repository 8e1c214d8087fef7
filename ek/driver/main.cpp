// The ek executable: one link, then the process ends with its status.
#include "ek/driver/ekmain.h"
#include "support/alloc.h"

int main(int argc, char** argv) { exit_with_cleanups(ek_link(argc, argv)); }
