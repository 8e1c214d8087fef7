// Start-up and the outer sequence of a link.
#pragma once

int ek_main(int argc, char** argv);
