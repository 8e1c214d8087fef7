// The ek executable: everything happens in ek_main.
#include "ek/driver/ekmain.h"

int main(int argc, char** argv) { return ek_main(argc, argv); }
