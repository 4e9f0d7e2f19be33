// The owner of the precompiled headers (see the top CMakeLists.txt): nothing of its own.
