// The translation unit that builds the precompiled headers the test
// executables share (see tests/CMakeLists.txt); it holds no code.
