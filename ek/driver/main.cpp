// The ek executable: one link, then the process ends with its status.
#include "ek/driver/ekmain.h"

int main(int argc, char** argv) { ek_link_and_exit(argc, argv); }
