// A loadable library that is not a linker plugin: it has no entry point.
extern "C" __attribute__((visibility("default"))) int ek_test_not_a_plugin() { return 0; }
